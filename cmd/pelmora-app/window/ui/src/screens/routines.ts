// Routines: saved prompts that the service's AI runs on a chosen device. The list lives on the
// service (routine_list, routine_save, routine_delete through the quick relay); a run is a
// quick-automation chat_send that names the routine.

import { clear, h } from "../dom";
import { quickRelay, RelayError, relayErrorKey } from "../relay";
import type { Msg } from "../relay";
import type { Ctx, Screen } from "../screen";
import type { DeviceRow, WindowState } from "../state";
import { lang, t } from "../texts";
import { busy, button, card, field, note } from "../ui";

// A saved routine as the service keeps it; `target` is the device it last ran on, when any.
interface Routine {
  id: string;
  name: string;
  text: string;
  target?: { kind: string; id: string } | null;
}

function readRoutines(v: unknown): Routine[] | null {
  if (!Array.isArray(v)) return null;
  const out: Routine[] = [];
  for (const r of v) {
    if (typeof r !== "object" || r === null) continue;
    const o = r as Record<string, unknown>;
    if (typeof o.id !== "string" || o.id === "") continue;
    out.push({
      id: o.id,
      name: typeof o.name === "string" ? o.name : "",
      text: typeof o.text === "string" ? o.text : "",
      target: readTarget(o.target),
    });
  }
  return out;
}

function readTarget(v: unknown): { kind: string; id: string } | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Record<string, unknown>;
  if ((o.kind === "browser" || o.kind === "computer") && typeof o.id === "string" && o.id !== "") {
    return { kind: o.kind, id: o.id };
  }
  return null;
}

// A chat id the relay's run watch can follow: letters, digits, "_" and "-" only.
export function freshChatId(): string {
  const bytes = new Uint8Array(12);
  crypto.getRandomValues(bytes);
  return "r" + Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function devicesOf(s: WindowState): { kind: string; row: DeviceRow }[] {
  if (!s.devices) return [];
  return [
    ...(s.devices.browsers ?? []).map((row) => ({ kind: "browser", row })),
    ...(s.devices.computers ?? []).map((row) => ({ kind: "computer", row })),
  ];
}

export function routinesScreen(): Screen {
  let ctx: Ctx;
  let list: Routine[] | null = null;
  let editing: Routine | null = null;
  let listEl: HTMLElement;
  let statusEl: HTMLElement;
  let nameIn: HTMLInputElement;
  let textIn: HTMLTextAreaElement;
  let formTitle: HTMLElement;
  let saveBtn: HTMLButtonElement;
  let cancelBtn: HTMLButtonElement;
  let newBtn: HTMLButtonElement;
  let formEl: HTMLElement;
  // The form is open while the person writes a routine; with no routine yet it stays open, as
  // there is nothing else to do and nothing to go back to.
  let formOpen = false;
  const chosen = new Map<string, string>(); // routine id -> "kind:id" or "" for smart choice

  // Shows a failed step with a way to try it again: what did not answer, or what refused.
  function failed(e: unknown, retry: () => void, what = "error.general", timeout = "error.timeout"): void {
    clear(statusEl);
    const key = e instanceof RelayError ? (e.message === "timeout" ? timeout : relayErrorKey(e)) : what;
    statusEl.append(note("error", t(key), "routines-error", retry, "routines-retry"));
  }

  function said(text: string, error = false): void {
    clear(statusEl);
    statusEl.append(note(error ? "error" : "ok", text, error ? "routines-error" : "routines-note"));
  }

  // A relay request; the answer's `error` counts as a failure that the person may retry.
  async function ask(msg: Msg, retry: () => void, refused = "error.general", timeout = "error.timeout"): Promise<Msg | null> {
    let m: Msg;
    try {
      m = await quickRelay.request({ ...msg, lang: lang() });
    } catch (e) {
      failed(e, retry, refused, timeout);
      return null;
    }
    if (typeof m.error === "string" && m.error !== "") {
      failed(new Error(m.error), retry, refused);
      return null;
    }
    clear(statusEl);
    const fresh = readRoutines(m.routines);
    if (fresh) list = fresh;
    return m;
  }

  async function load(): Promise<void> {
    const m = await ask({ t: "routine_list" }, () => void load());
    if (m) render();
  }

  async function save(r: Routine): Promise<void> {
    const routine: Record<string, unknown> = { name: r.name, text: r.text };
    if (r.id) routine.id = r.id;
    if (r.target) routine.target = r.target;
    // The save can take a while: the button says so, and a second click waits for the first.
    busy(saveBtn, true, t("routines.saving"));
    statusEl.replaceChildren(note("info", t("routines.saving"), "routines-saving"));
    const m = await ask({ t: "routine_save", routine }, () => void save(r), "routines.save.refused", "routines.save.timeout");
    busy(saveBtn, false);
    if (!m) return;
    const id = typeof m.id === "string" && m.id !== "" ? m.id : r.id;
    if (!readRoutines(m.routines) && id) {
      const saved = { ...r, id };
      const rows = list ?? [];
      const at = rows.findIndex((x) => x.id === id);
      list = at >= 0 ? rows.map((x, i) => (i === at ? saved : x)) : [...rows, saved];
    }
    closeForm();
    said(t("routines.saved"));
    render();
    // The person is taken to what was saved, not left in a form that is gone.
    listEl.querySelector<HTMLElement>(`[data-testid="routine"][data-id="${CSS.escape(id)}"] .routine-name`)?.focus();
  }

  async function remove(id: string): Promise<void> {
    const m = await ask({ t: "routine_delete", id }, () => void remove(id));
    if (!m) return;
    if (!readRoutines(m.routines)) list = (list ?? []).filter((x) => x.id !== id);
    render();
  }

  async function run(r: Routine): Promise<void> {
    const msg: Msg = { t: "chat_send", chatId: freshChatId(), engine: "pelmora", text: r.text, lang: lang(), routineId: r.id };
    const pick = chosen.get(r.id) ?? "";
    if (pick !== "") {
      const at = pick.indexOf(":");
      msg.target = { kind: pick.slice(0, at), id: pick.slice(at + 1) };
    }
    if (await quickRelay.send(msg)) {
      clear(statusEl);
      ctx.go("quick");
    } else {
      failed(new RelayError(ctx.state().online ? "failed" : "offline"), () => void run(r));
    }
  }

  function deviceChoice(r: Routine): HTMLSelectElement {
    const sel = h("select", { "data-testid": "routine-target", onchange: () => chosen.set(r.id, sel.value) });
    sel.append(h("option", { value: "" }, t("routines.target.smart")));
    for (const { kind, row } of devicesOf(ctx.state())) {
      const label = row.online ? row.name : t("routines.target.offline", { name: row.name });
      sel.append(h("option", { value: `${kind}:${row.id}`, disabled: !row.online }, label));
    }
    if (!chosen.has(r.id) && r.target) chosen.set(r.id, `${r.target.kind}:${r.target.id}`);
    sel.value = chosen.get(r.id) ?? "";
    if (sel.value !== (chosen.get(r.id) ?? "")) sel.value = "";
    return sel;
  }

  function renderForm(): void {
    const alone = list !== null && list.length === 0 && editing === null;
    formEl.hidden = !formOpen && !alone;
    newBtn.hidden = !formEl.hidden;
    cancelBtn.hidden = alone;
  }

  function openForm(r: Routine | null): void {
    editing = r;
    nameIn.value = r?.name ?? "";
    textIn.value = r?.text ?? "";
    formTitle.textContent = t(r ? "routines.form.edit" : "routines.form.new");
    formOpen = true;
    renderForm();
    nameIn.focus();
  }

  function closeForm(): void {
    editing = null;
    nameIn.value = "";
    textIn.value = "";
    formTitle.textContent = t("routines.form.new");
    formOpen = false;
    renderForm();
  }

  function render(): void {
    renderForm();
    clear(listEl);
    if (list === null) {
      listEl.append(h("p", { class: "muted" }, t("routines.loading")));
      return;
    }
    if (list.length === 0) {
      listEl.append(h("p", { class: "muted", "data-testid": "routines-empty" }, t("routines.empty")));
      return;
    }
    for (const r of list) {
      const target = deviceChoice(r);
      target.setAttribute("aria-label", t("routines.target"));
      listEl.append(
        h(
          "div",
          { class: "card routine", "data-testid": "routine", "data-id": r.id },
          h("div", { class: "routine-name", tabindex: -1 }, r.name || t("routines.unnamed")),
          h("div", { class: "routine-text" }, r.text),
          h(
            "div",
            { class: "row" },
            target,
            button(t("routines.run"), { kind: "primary", testid: "routine-run", onclick: () => void run(r) }),
            button(t("routines.edit"), { testid: "routine-edit", onclick: () => edit(r) }),
            button(t("routines.delete"), { kind: "danger", testid: "routine-delete", onclick: () => void remove(r.id) }),
          ),
        ),
      );
    }
  }

  function edit(r: Routine): void {
    openForm(r);
  }

  function submit(): void {
    const name = nameIn.value.trim();
    const text = textIn.value.trim();
    if (name === "" || text === "") {
      said(t("routines.form.missing"), true);
      return;
    }
    const pick = editing ? chosen.get(editing.id) ?? "" : "";
    const at = pick.indexOf(":");
    const target = pick !== "" ? { kind: pick.slice(0, at), id: pick.slice(at + 1) } : editing?.target ?? null;
    void save({ id: editing?.id ?? "", name, text, target });
  }

  return {
    mount(root, c) {
      ctx = c;
      statusEl = h("div", { "data-testid": "routines-status" });
      listEl = h("div", { "data-testid": "routines-list" });
      nameIn = h("input", { type: "text", "data-testid": "routine-name", maxlength: 80 });
      textIn = h("textarea", { "data-testid": "routine-text", rows: 3 });
      formTitle = h("h2", {}, t("routines.form.new"));
      saveBtn = button(t("routines.save"), { kind: "primary", testid: "routine-save", onclick: () => submit() });
      newBtn = button(t("routines.form.new"), { testid: "routine-new", onclick: () => openForm(null) });
      cancelBtn = button(t("routines.cancel"), {
        testid: "routine-cancel",
        onclick: () => {
          const was = editing;
          closeForm();
          // Back to where the form was opened from.
          const from = was ? listEl.querySelector<HTMLElement>(`[data-id="${CSS.escape(was.id)}"] [data-testid="routine-edit"]`) : null;
          (from ?? newBtn).focus();
        },
      });
      formEl = card(
        null,
        formTitle,
        h("div", { class: "form" }, field(t("routines.form.name"), nameIn), field(t("routines.form.text"), textIn), h("div", { class: "row" }, saveBtn, cancelBtn)),
      );
      formEl.dataset.testid = "routine-form";
      root.append(
        h("div", { class: "screen-head" }, h("h1", {}, t("section.routines")), newBtn),
        h("p", { class: "lead" }, t("routines.intro")),
        statusEl,
        formEl,
        listEl,
      );
      // The service may also send the list on its own, after a change made elsewhere.
      quickRelay.onMessage((m) => {
        if (m.t !== "routines" || typeof m.reqId === "string") return;
        const fresh = readRoutines(m.routines);
        if (fresh) {
          list = fresh;
          render();
        }
      });
      ctx.onState(() => render());
      render();
    },
    show() {
      void load();
    },
  };
}
