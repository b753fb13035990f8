// Spaces: what each connected browser and computer is doing, with their windows and tabs and
// small pictures of their screens. The service's `space_…` messages arrive as `space` events;
// the page's requests go out with SpaceSend; this computer's pictures come from SpaceShot.

import { call, callFlag, on } from "../bridge";
import { clear, h } from "../dom";
import type { Ctx, Screen } from "../screen";
import { lang, t } from "../texts";
import { button, note as noteBox } from "../ui";

type Obj = Record<string, unknown>;

// The parts of a space_state card the page reads. The service fixes id, kind, name and online;
// `self` (this computer), `running` and `waiting` (tasks that need the person) and `windows` are
// read when present.
interface Card {
  id: string;
  kind: string;
  name: string;
  online: boolean;
  self: boolean;
  running: number;
  waiting: number;
}

interface Tab {
  id: string;
  title: string;
  url: string;
  pinned: boolean;
}

interface Win {
  id: string;
  title: string;
  tabs: Tab[];
}

interface Thumb {
  data: string;
  at: number;
}

// Error codes of a picture that have a text of their own; any other counts as `failed`.
const SHOT_CODES = ["failed", "previews_off", "busy", "timeout", "offline", "not_found", "too_old"];

function shotCode(code: unknown): string {
  return typeof code === "string" && SHOT_CODES.includes(code) ? code : "failed";
}

const idText = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const count = (v: unknown): number => (typeof v === "number" && v > 0 ? Math.floor(v) : 0);

// Only pictures carried inside the message are shown: the page loads nothing from elsewhere.
function readThumb(data: unknown, at: unknown): Thumb | null {
  if (typeof data !== "string" || !/^data:image\/(jpeg|png|webp);base64,/.test(data)) return null;
  return { data, at: typeof at === "number" ? at : Date.now() };
}

function readCard(v: unknown): Card | null {
  if (typeof v !== "object" || v === null) return null;
  const o = v as Obj;
  const id = idText(o.id);
  if (id === "") return null;
  return {
    id,
    kind: o.kind === "computer" ? "computer" : "browser",
    name: typeof o.name === "string" ? o.name : id,
    online: o.online === true,
    self: o.self === true,
    running: count(o.running),
    waiting: count(o.waiting),
  };
}

function readWindows(v: unknown): Win[] | null {
  if (!Array.isArray(v)) return null;
  const out: Win[] = [];
  for (const w of v) {
    if (typeof w !== "object" || w === null) continue;
    const o = w as Obj;
    const tabs: Tab[] = [];
    for (const x of Array.isArray(o.tabs) ? o.tabs : []) {
      if (typeof x !== "object" || x === null) continue;
      const tb = x as Obj;
      tabs.push({
        id: idText(tb.id),
        title: typeof tb.title === "string" ? tb.title : "",
        url: typeof tb.url === "string" ? tb.url : "",
        pinned: tb.pinned === true,
      });
    }
    out.push({ id: idText(o.id), title: typeof o.title === "string" ? o.title : typeof o.app === "string" ? o.app : "", tabs });
  }
  return out;
}

export function spacesScreen(): Screen {
  let ctx: Ctx;
  let shown = false;
  let cards: Card[] | null = null;
  let previews: boolean | null = null;
  const windows = new Map<string, Win[]>();
  const thumbs = new Map<string, Thumb>();
  const cardErrors = new Map<string, string>();
  let local: Thumb | null = null;
  // The card whose larger view was asked of the service.
  let largeFor = "";
  let shotBusy = false;
  let shotError = "";
  // Why spaces could not be opened, until the service's list comes.
  let watchError = false;
  let sendError = "";
  let noteEl: HTMLElement;
  let countsEl: HTMLElement;
  let cardsEl: HTMLElement;
  let viewEl: HTMLDialogElement;

  async function watch(want: boolean): Promise<void> {
    const ok = await callFlag("SpaceWatch", want);
    if (!want) return;
    // A list that came meanwhile answers for itself.
    watchError = !ok && shown && cards === null;
    render();
  }

  async function send(msg: Obj): Promise<void> {
    const ok = await callFlag("SpaceSend", JSON.stringify(msg));
    sendError = ok ? "" : ctx.state().online ? t("error.general") : t("error.offline");
    render();
  }

  function isSelf(c: Card): boolean {
    if (c.self) return true;
    const comps = ctx.state().devices?.computers ?? [];
    return c.kind === "computer" && comps.some((d) => d.self === true && d.id === c.id);
  }

  // One picture at a time: a second ask while one is out is dropped.
  async function shot(kind: "card" | "view"): Promise<void> {
    if (shotBusy) return;
    shotBusy = true;
    render();
    let code = "";
    let got: Thumb | null = null;
    try {
      const text = await call("SpaceShot", kind);
      const a = typeof text === "string" ? (JSON.parse(text) as Obj) : null;
      if (a && a.ok === true) {
        got = readThumb(a.data, a.at);
        if (!got) code = "failed";
      } else {
        code = shotCode(a?.error);
      }
    } catch {
      code = "failed";
    }
    shotBusy = false;
    shotError = code;
    if (got && kind === "card") local = got;
    render();
    if (got && kind === "view") showLarge(got, t("spaces.self"));
  }

  // The larger view, over the screen: as large as the window allows, closed with Close or Esc.
  function showLarge(thumb: Thumb, name: string): void {
    clear(viewEl);
    viewEl.append(
      h("div", { class: "card-head" }, h("h2", { id: "space-large-title" }, name), button(t("spaces.closeView"), { small: true, testid: "space-view-close", onclick: () => viewEl.close() })),
      picture(thumb, name, "space-view-large"),
    );
    if (!viewEl.open) viewEl.showModal();
  }

  function gotSpace(text: string): void {
    let m: Obj;
    try {
      m = JSON.parse(text) as Obj;
    } catch {
      return;
    }
    if (typeof m !== "object" || m === null) return;
    const id = idText(m.id);
    if (typeof m.error === "string" && m.error !== "" && id !== "") {
      cardErrors.set(id, shotCode(m.error));
      render();
      return;
    }
    switch (m.t) {
      case "space_state": {
        watchError = false;
        if (Array.isArray(m.cards)) {
          cards = m.cards.map(readCard).filter((c): c is Card => c !== null);
          for (const v of m.cards) {
            const c = readCard(v);
            const w = c && readWindows((v as Obj).windows);
            if (c && w) windows.set(c.id, w);
          }
        }
        if ("previews" in m) previews = m.previews === true;
        render();
        const self = cards?.find(isSelf);
        if (shown && previews && self && !local) void shot("card");
        return;
      }
      case "space_thumb": {
        const th = readThumb(m.data, m.at);
        if (th && id !== "") {
          thumbs.set(id, th);
          cardErrors.delete(id);
          render();
          if (largeFor === id) {
            largeFor = "";
            showLarge(th, cards?.find((c) => c.id === id)?.name ?? "");
          }
        }
        return;
      }
      case "space_tabs": {
        const w = readWindows(m.windows);
        if (w && id !== "") {
          windows.set(id, w);
          cardErrors.delete(id);
          render();
        }
        return;
      }
    }
  }

  // A picture, or in its place one line that says why there is none.
  function picture(th: Thumb | null, alt: string, testid: string, why = ""): HTMLElement {
    if (!th) {
      if (why !== "") return h("div", { class: "space-thumb empty failed", "data-testid": testid, role: "alert" }, h("span", { "data-testid": "space-shot-error" }, why));
      return h("div", { class: "space-thumb empty", "data-testid": testid }, previews === false ? t("spaces.previewsOff") : t("spaces.noPicture"));
    }
    return h(
      "figure",
      { class: "space-thumb", "data-testid": testid },
      h("img", { src: th.data, alt }),
      h("figcaption", { class: "muted" }, t("spaces.takenAt", { time: new Date(th.at).toLocaleTimeString(lang()) })),
    );
  }

  function windowsOf(c: Card): HTMLElement {
    const box = h("div", { class: "space-windows" });
    const ws = windows.get(c.id);
    if (!ws) return box;
    if (ws.length === 0) box.append(h("p", { class: "muted" }, t("spaces.noWindows")));
    for (const w of ws) {
      const el = h(
        "div",
        { class: "space-window", "data-testid": "space-window", "data-id": w.id },
        h(
          "div",
          { class: "row" },
          h("strong", {}, w.title || t("spaces.window")),
          button(t("spaces.front"), { small: true, testid: "space-front", onclick: () => void send({ t: "space_front", id: c.id, windowId: w.id }) }),
          button(t("spaces.closeAll"), { small: true, kind: "danger", testid: "space-close", onclick: () => void send({ t: "space_close", id: c.id, windowId: w.id }) }),
        ),
      );
      for (const tab of w.tabs) {
        el.append(
          h(
            "div",
            { class: "space-tab", "data-testid": "space-tab", "data-id": tab.id },
            h("span", { class: "space-tab-title", title: tab.url }, tab.title || tab.url),
            button(tab.pinned ? t("spaces.unpin") : t("spaces.pin"), {
              small: true,
              kind: "quiet",
              testid: "space-pin",
              onclick: () => void send({ t: "space_pin", id: c.id, windowId: w.id, tabId: tab.id, pinned: !tab.pinned }),
            }),
          ),
        );
      }
      box.append(el);
    }
    return box;
  }

  function cardEl(c: Card): HTMLElement {
    const self = isSelf(c);
    const status = [c.online ? t("spaces.online") : t("spaces.offline")];
    if (c.running) status.push(t("spaces.running", { n: c.running }));
    if (c.waiting) status.push(t("spaces.waiting", { n: c.waiting }));
    const el = h(
      "div",
      { class: "card space-card", "data-testid": "space-card", "data-id": c.id },
      h("div", { class: "card-head" }, h("h2", {}, c.name), self ? h("span", { class: "tag accent" }, t("spaces.self")) : null),
      h("div", { class: "muted" }, `${t(`spaces.kind.${c.kind}`)} · ${status.join(" · ")}`),
    );
    const err = cardErrors.get(c.id);
    if (err) el.append(noteBox("error", t(`spaces.shot.${err}`), "space-card-error"));
    if (self) {
      // A failure says so once: in the picture's place, or under the picture it leaves.
      const why = shotError ? t(`spaces.shot.${shotError}`) : "";
      el.append(picture(local, c.name, "space-local", why));
      if (why && local) el.append(noteBox("error", why, "space-shot-error"));
      const card = button(t("spaces.refreshPicture"), { small: true, testid: "space-shot-card", onclick: () => void shot("card") });
      const view = button(t("spaces.larger"), { small: true, testid: "space-shot-view", onclick: () => void shot("view") });
      // One picture at a time: the buttons say so while one is being taken.
      for (const b of [card, view]) b.setAttribute("aria-busy", String(shotBusy));
      el.append(h("div", { class: "actions" }, card, view));
    } else {
      el.append(picture(thumbs.get(c.id) ?? null, c.name, "space-thumb"));
      el.append(
        h(
          "div",
          { class: "actions" },
          button(t("spaces.refreshPicture"), { small: true, testid: "space-snap", disabled: !c.online, onclick: () => void send({ t: "space_snap", id: c.id }) }),
          button(t("spaces.larger"), {
            small: true,
            testid: "space-view",
            disabled: !c.online,
            onclick: () => {
              largeFor = c.id;
              void send({ t: "space_shot", id: c.id });
            },
          }),
        ),
      );
    }
    el.append(
      h("div", { class: "actions" }, button(t("spaces.showWindows"), { small: true, testid: "space-tabs", disabled: !c.online, onclick: () => void send({ t: "space_tabs", id: c.id }) })),
      windowsOf(c),
    );
    return el;
  }

  // One state at a time: the error of opening spaces, or the wait for the list, or the list.
  function render(): void {
    if (!cardsEl) return;
    clear(cardsEl);
    clear(countsEl);
    clear(noteEl);
    if (cards === null) {
      countsEl.hidden = true;
      if (watchError) {
        noteEl.append(noteBox("error", ctx.state().online ? t("spaces.watchFailed") : t("error.offline"), "spaces-note", () => void watch(true), "spaces-retry"));
      } else {
        cardsEl.append(h("p", { class: "muted", "data-testid": "spaces-loading" }, t("spaces.loading")));
      }
      return;
    }
    countsEl.hidden = false;
    if (sendError !== "") noteEl.append(noteBox("error", sendError, "spaces-note"));
    const running = cards.reduce((n, c) => n + c.running, 0);
    const waiting = cards.reduce((n, c) => n + c.waiting, 0);
    countsEl.append(
      h("span", { class: "tag accent", "data-testid": "spaces-running" }, t("spaces.running", { n: running })),
      h("span", { class: waiting > 0 ? "tag warn" : "tag", "data-testid": "spaces-waiting" }, t("spaces.waiting", { n: waiting })),
    );
    if (cards.length === 0) cardsEl.append(h("p", { class: "muted" }, t("spaces.empty")));
    for (const c of cards) cardsEl.append(cardEl(c));
  }

  return {
    mount(root, c) {
      ctx = c;
      noteEl = h("div", { "data-testid": "spaces-status" });
      countsEl = h("div", { class: "counts", "data-testid": "spaces-counts" });
      cardsEl = h("div", { class: "space-cards", "data-testid": "space-cards" });
      viewEl = h("dialog", { class: "space-large", "data-testid": "space-view-box", "aria-labelledby": "space-large-title" });
      viewEl.addEventListener("close", () => clear(viewEl));
      root.append(h("h1", {}, t("section.spaces")), h("p", { class: "lead" }, t("spaces.lead")), countsEl, noteEl, cardsEl, viewEl);
      on("space", (text) => gotSpace(text));
      ctx.onState(() => render());
      render();
    },
    show() {
      shown = true;
      void watch(true);
    },
    hide() {
      shown = false;
      largeFor = "";
      if (viewEl.open) viewEl.close();
      watchError = false;
      void watch(false);
    },
  };
}
