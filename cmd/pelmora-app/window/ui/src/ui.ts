// The components every screen is built from; their look is in style.css.

import { callFlag } from "./bridge";
import { clear, h } from "./dom";
import { t } from "./texts";

export type ButtonKind = "primary" | "secondary" | "danger" | "quiet";

export interface ButtonOptions {
  kind?: ButtonKind;
  small?: boolean;
  testid?: string;
  onclick?: () => void;
  disabled?: boolean;
}

export function button(label: string, o: ButtonOptions = {}): HTMLButtonElement {
  const classes = [o.kind && o.kind !== "secondary" ? o.kind : "", o.small ? "small" : ""].filter(Boolean);
  const b = h("button", { type: "button" }, label);
  if (classes.length) b.className = classes.join(" ");
  if (o.testid) b.dataset.testid = o.testid;
  if (o.onclick) b.addEventListener("click", o.onclick);
  b.disabled = o.disabled === true;
  return b;
}

// Marks a button as waiting for its work: disabled, with a text that says so until done.
export function busy(b: HTMLButtonElement, on: boolean, label?: string): void {
  if (on) {
    b.dataset.label ??= b.textContent ?? "";
    if (label) b.textContent = label;
  } else if (b.dataset.label !== undefined) {
    b.textContent = b.dataset.label;
    delete b.dataset.label;
  }
  b.disabled = on;
  b.setAttribute("aria-busy", String(on));
}

// A labelled on/off switch: a checkbox with role="switch", so it is named by its label and
// flipped with Space. `change` gets the new value and the box, to put it back on a failure.
export function switchRow(
  testid: string,
  label: string,
  on: boolean,
  change: (on: boolean, box: HTMLInputElement) => void,
): HTMLElement {
  const box = h("input", { type: "checkbox", role: "switch", "data-testid": testid });
  box.checked = on;
  box.addEventListener("change", () => change(box.checked, box));
  return h("label", { class: "switch-row" }, h("span", {}, label), box);
}

// A choice of one among a few, shown side by side; the chosen one is pressed. The same look
// serves tab lists (`tabs`), so every such choice in the window reads alike.
export function segmented<T extends string>(
  label: string,
  options: { value: T; text: string; testid?: string }[],
  current: T,
  choose: (v: T) => void,
): HTMLElement {
  const group = h("div", { class: "segmented", role: "group", "aria-label": label });
  for (const o of options) {
    const b = h("button", { type: "button", "aria-pressed": String(o.value === current) }, o.text);
    if (o.testid) b.dataset.testid = o.testid;
    b.addEventListener("click", () => choose(o.value));
    group.append(b);
  }
  return group;
}

// A tab list in the segmented look; its tabs are added by the screen.
export function tabList(label: string, testid: string): HTMLElement {
  return h("div", { class: "segmented", role: "tablist", "aria-label": label, "data-testid": testid });
}

// A tab of a tab list: selected or not.
export function tab(text: string, selected: boolean, onclick: () => void): HTMLButtonElement {
  const b = h("button", { type: "button", role: "tab", "aria-selected": String(selected) }, text);
  b.addEventListener("click", onclick);
  return b;
}

// A labelled field around a control.
export function field(label: string, control: HTMLElement): HTMLElement {
  return h("label", { class: "field" }, h("span", {}, label), control);
}

// Labelled fields with buttons beside them: the buttons line up with the fields' controls, not
// with their labels.
export function fieldRow(...children: (Node | null | false | undefined)[]): HTMLElement {
  const el = h("div", { class: "field-row" });
  for (const c of children) if (c) el.append(c);
  return el;
}

// A button that opens the system's file chooser; the input itself stays focusable.
export function filePicker(label: string, input: HTMLInputElement): HTMLElement {
  input.classList.add("visually-hidden");
  input.tabIndex = 0;
  return h("label", { class: "btn file-picker" }, label, input);
}

export type NoteKind = "error" | "ok" | "warn" | "info";

// An inline message; with `retry` a button to try again beside it.
export function note(kind: NoteKind, text: string, testid?: string, retry?: () => void, retryTestid?: string): HTMLElement {
  const el = h("div", { class: `note ${kind}`, role: kind === "error" ? "alert" : "status" });
  el.append(h("span", testid ? { "data-testid": testid } : {}, text));
  if (retry) el.append(button(t("action.retry"), { small: true, testid: retryTestid, onclick: retry }));
  return el;
}

// A copy button whose outcome shows right under it, then goes again. The outcome takes no room
// of its own, so what is being copied keeps its width and the button its place.
export function copyButton(text: () => string, testid: string, label = t("action.copy")): HTMLElement {
  const said = h("span", { class: "copy-said inline-done", role: "status", "data-testid": `${testid}-said` });
  let timer = 0;
  const b = button(label, {
    small: true,
    testid,
    onclick: async () => {
      const ok = await callFlag("CopyText", text());
      window.clearTimeout(timer);
      said.className = ok ? "copy-said inline-done" : "copy-said inline-failed";
      said.textContent = ok ? t("action.copied") : t("action.copyFailed");
      timer = window.setTimeout(() => clear(said), 4000);
    },
  });
  return h("span", { class: "copy" }, b, said);
}

// Text to copy as code: it breaks only at spaces (never inside a command's words, such as after
// the hyphens of an option), a line that wraps is indented under its start, and the copy button
// gives the text exactly.
export function codeText(text: string, testid: string): HTMLElement {
  const pre = h("pre", { class: "code", "data-testid": testid });
  text.split("\n").forEach((line, i) => {
    if (i > 0) pre.append("\n");
    const el = h("span", { class: "code-row" });
    line.split(" ").forEach((word, j) => {
      if (j > 0) el.append(" ");
      if (word !== "") el.append(h("span", { class: "code-word" }, word));
    });
    pre.append(el);
  });
  return pre;
}

// Text in a box of its own with its copy button.
export function codeBlock(text: string, testid: string): HTMLElement {
  return h("div", { class: "code-block" }, codeText(text, testid), copyButton(() => text, `${testid}-copy`));
}

// A card, with a heading and actions beside it when given.
export function card(title: string | null, ...children: (Node | null | false | undefined)[]): HTMLElement {
  const el = h("div", { class: "card" });
  if (title !== null) el.append(h("h2", {}, title));
  for (const c of children) if (c) el.append(c);
  return el;
}

// A label and its value in one line of a card.
export function kv(label: string, value: Node | string, testid?: string): HTMLElement {
  const v = h("span", testid ? { "data-testid": testid } : {});
  v.append(value);
  return h("div", { class: "kv" }, h("span", {}, label), v);
}

// A line of a card that does something: its title and what it does, with the control beside.
export function actionRow(title: string, about: string, control: HTMLElement): HTMLElement {
  return h("div", { class: "action-row" }, h("div", {}, h("div", { class: "action-title" }, title), h("p", { class: "switch-about" }, about)), control);
}
