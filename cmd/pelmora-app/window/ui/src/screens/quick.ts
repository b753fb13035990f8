// Quick automation: one chat view whose head picks who runs the prompt. A local engine runs it
// through the chat side's operations; the service's AI through the quick relay.

import { call, callJSON, errorCode, on } from "../bridge";
import { clear, h } from "../dom";
import { quickRelay, RelayError, relayErrorKey } from "../relay";
import type { Msg, RelayStatus } from "../relay";
import type { Ctx, Screen } from "../screen";
import type { DeviceRow, WindowState } from "../state";
import { lang, t } from "../texts";
import { button, field, filePicker, switchRow, tab, tabList } from "../ui";
import {
  base64,
  headName,
  heads,
  localRows,
  newChatId,
  refusalText,
  runErrorText,
  SERVER_HEAD,
  serverRows,
  shownItem,
  startHead,
} from "./quick_model";
import type { ChatRow, ShownItem } from "./quick_model";

interface EngineRow {
  id: string;
  ok: boolean | null;
  version?: string;
  detail?: string;
}

interface EnginesInfo {
  engines: string[];
  rows: EngineRow[];
  models: Record<string, { models?: { id: string; name?: string }[] }>;
  login: Record<string, string>;
  loggingIn: string[];
  checking: boolean;
  checked: boolean;
  updating: string[];
  updateFailed: Record<string, string>;
}

// An attachment waiting for the next prompt: what goes to the chat side or to the service.
interface Pending {
  name: string;
  local?: Record<string, unknown>;
  server?: Record<string, unknown>;
}

// A prompt on its way: shown, with Stop, before the bridge answers, because the run's events
// travel apart from that answer and often come first. It is taken back when refused. Until the
// other side shows it has the prompt (the chat side's `steered`, which comes before anything
// else it tells of the run, or the service's first event or state of the chat) it is not shown
// a second time, and while the answer is outstanding a list that still shows the chat idle does
// not end its run.
interface Outgoing {
  local: boolean;
  // The chat's id; for a new chat of a local engine empty until the chat side answers it.
  chatId: string;
  fresh: boolean;
  answered: boolean;
  item: ShownItem;
  // Events of chats that were not known while a new local chat waited for its id, in order.
  held: string[];
}

const VIEW_TYPES = new Set(["image/jpeg", "image/png", "image/webp", "image/gif"]);
const VIEW_MAX = 1_200_000;

class QuickScreen {
  private ctx!: Ctx;
  private head = SERVER_HEAD;
  private shown = false;
  private relay: RelayStatus = quickRelay.status;
  private info: EnginesInfo | null = null;
  private local: ChatRow[] = [];
  private server: ChatRow[] = [];
  private serverListed = false;
  private chatId = "";
  private items: ShownItem[] = [];
  private live = "";
  private running = false;
  private runStatus = "";
  private toOpen = "";
  private pending: Pending[] = [];
  private out: Outgoing | null = null;
  private attachSeq = 0;
  private target = "";
  private settings: { rev?: number; memoRev?: number; memo: string; done: boolean } | null = null;
  private settingsError = "error.general";

  private headsEl!: HTMLElement;
  private relayEl!: HTMLElement;
  private enginesEl!: HTMLElement;
  private listEl!: HTMLElement;
  private itemsEl!: HTMLElement;
  private errorEl!: HTMLElement;
  private input!: HTMLTextAreaElement;
  private sendBtn!: HTMLButtonElement;
  private stopBtn!: HTMLButtonElement;
  private deleteBtn!: HTMLButtonElement;
  private targetSel!: HTMLSelectElement;
  private modelSel!: HTMLSelectElement;
  private attachEl!: HTMLElement;
  private fileInput!: HTMLInputElement;
  private settingsEl!: HTMLElement;
  private modelField!: HTMLElement;
  private chatTitle!: HTMLElement;

  mount(root: HTMLElement, ctx: Ctx): void {
    this.ctx = ctx;
    this.head = startHead(ctx.state());
    this.build(root);

    quickRelay.onStatus((s) => {
      this.relay = s;
      this.renderRelay();
    });
    quickRelay.onMessage((m) => this.gotServer(m));
    on("chat", (text) => this.gotChatEvent(text));
    on("chats", (text) => {
      this.local = localRows(parse(text));
      this.afterLists();
    });
    on("engines", (text) => {
      const v = parse(text);
      if (v && typeof v === "object") this.info = v as EnginesInfo;
      this.renderEngines();
    });
    ctx.onOpenChat(() => this.wantOpen());
    ctx.onState((s) => this.gotState(s));
    this.wantOpen();
  }

  show(): void {
    const first = !this.shown;
    this.shown = true;
    void quickRelay.watch();
    if (first) {
      this.enterHead();
      void this.loadSettings();
    }
  }

  // ---- building ----

  private build(root: HTMLElement): void {
    this.headsEl = tabList(t("quick.heads"), "quick-heads");
    this.relayEl = h("div", { class: "note", role: "status", "data-testid": "quick-relay" });
    this.enginesEl = h("div", { class: "card engine-status", "data-testid": "quick-engines" });
    this.listEl = h("ul", { class: "chat-list", "aria-label": t("quick.history"), "data-testid": "quick-chats" });
    this.itemsEl = h("div", { class: "quick-items", role: "log", "aria-live": "polite", "data-testid": "quick-items" });
    this.errorEl = h("div", { class: "note error", role: "alert", "data-testid": "quick-error", hidden: true });
    this.input = h("textarea", { rows: 3, "data-testid": "quick-input", placeholder: t("quick.input"), "aria-label": t("quick.input") });
    this.input.addEventListener("keydown", (e) => this.inputKey(e));
    this.sendBtn = button(t("quick.send"), { kind: "primary", testid: "quick-send", onclick: () => void this.send() });
    this.stopBtn = button(t("quick.stop"), { kind: "danger", testid: "quick-stop", onclick: () => void this.stop() });
    this.deleteBtn = button(t("quick.delete"), { kind: "danger", small: true, testid: "quick-delete", onclick: () => void this.remove() });
    this.deleteBtn.classList.add("quiet");
    this.chatTitle = h("span", { class: "chat-title", "data-testid": "quick-chat-title" });
    this.targetSel = h("select", { "data-testid": "quick-target", onchange: () => (this.target = this.targetSel.value) });
    this.modelSel = h("select", { "data-testid": "quick-model", onchange: () => void this.setModel() });
    this.attachEl = h("ul", { class: "attached", "data-testid": "quick-attached" });
    this.fileInput = h("input", { type: "file", "data-testid": "quick-file", onchange: () => void this.attachFiles() });
    this.fileInput.multiple = true;
    this.settingsEl = h("div", { class: "card", "data-testid": "quick-settings" });
    this.modelField = field(t("quick.model"), this.modelSel);

    root.append(
      h("div", { class: "quick-top" }, h("h1", {}, t("section.quick")), this.headsEl),
      this.relayEl,
      this.enginesEl,
      h(
        "div",
        { class: "quick-body" },
        h(
          "aside",
          { class: "quick-side" },
          button(t("quick.new"), { testid: "quick-new", onclick: () => this.newChat() }),
          this.listEl,
        ),
        h(
          "div",
          { class: "quick-chat card" },
          h("div", { class: "chat-head" }, this.chatTitle, this.deleteBtn),
          this.itemsEl,
          this.errorEl,
          h(
            "div",
            { class: "composer" },
            this.attachEl,
            this.input,
            h("div", { class: "composer-bar" }, field(t("quick.target"), this.targetSel), this.modelField),
            h(
              "div",
              { class: "composer-actions" },
              filePicker(t("quick.attach"), this.fileInput),
              h("span", { class: "send-slot" }, this.sendBtn, this.stopBtn),
            ),
            h("p", { class: "muted composer-hint" }, t("quick.enterHint")),
          ),
        ),
      ),
      this.settingsEl,
    );
    this.renderHeads();
    this.renderRelay();
    this.renderTargets();
    this.renderSettings();
  }

  // Enter sends and Shift+Enter starts a new line; Ctrl or Cmd with Enter sends as well. An
  // input method that is still composing (a Korean syllable) keeps its Enter.
  private inputKey(e: KeyboardEvent): void {
    if (e.key !== "Enter" || e.isComposing || e.keyCode === 229 || e.shiftKey) return;
    e.preventDefault();
    if (!this.running && !this.sendBtn.disabled) void this.send();
  }

  private isLocal(): boolean {
    return this.head !== SERVER_HEAD;
  }

  // ---- heads ----

  private renderHeads(): void {
    clear(this.headsEl);
    for (const id of heads(this.ctx.state())) {
      const b = tab(headName(id), id === this.head, () => this.pickHead(id));
      b.dataset.testid = `quick-head-${id}`;
      b.dataset.head = id;
      this.headsEl.append(b);
    }
    document.body.dataset.quickMode = this.isLocal() ? "local" : "server";
  }

  private pickHead(id: string): void {
    if (id === this.head) return;
    this.setHead(id);
    void call("SetHead", id).catch(() => {});
  }

  private setHead(id: string): void {
    this.head = id;
    this.clearChat();
    this.renderHeads();
    this.enterHead();
  }

  private enterHead(): void {
    this.renderRelay();
    this.renderEngines();
    this.renderModels();
    this.renderList();
    this.renderChat();
    if (this.isLocal()) {
      void this.loadEngines(false);
      void this.loadLocalList();
    } else {
      void this.sync();
    }
  }

  private gotState(s: WindowState): void {
    if (!heads(s).includes(this.head)) this.setHead(startHead(s));
    else this.renderHeads();
    this.renderTargets();
    this.renderModels();
  }

  // ---- relay status ----

  private renderRelay(): void {
    const show = !this.isLocal() && (this.relay === "unavailable" || this.relay === "waiting");
    this.relayEl.hidden = !show;
    this.relayEl.dataset.status = this.relay;
    this.relayEl.textContent = this.relay === "unavailable" ? t("quick.relay.unavailable") : t("quick.relay.waiting");
    this.relayEl.className = this.relay === "unavailable" ? "note error" : "note info";
  }

  // ---- engines (local mode) ----

  private async loadEngines(force: boolean): Promise<void> {
    try {
      this.info = await callJSON<EnginesInfo>(force ? "Recheck" : "Engines");
    } catch (e) {
      this.showError(t("error.general"), undefined, errorCode(e));
    }
    this.renderEngines();
    this.renderModels();
  }

  private renderEngines(): void {
    clear(this.enginesEl);
    this.enginesEl.hidden = !this.isLocal();
    if (!this.isLocal()) {
      this.renderSendable();
      return;
    }
    const engine = this.head;
    const info = this.info;
    const rows = (info?.rows ?? []).filter((r) => r && typeof r.id === "string" && r.id.startsWith(`${engine}_`));
    const ready = rows.length > 0 && rows.every((r) => r.ok === true);
    const status = !info || !info.checked ? t("quick.engine.checking") : ready ? t("quick.engine.ready") : t("quick.engine.notReady");
    this.enginesEl.dataset.ready = String(ready);
    this.renderSendable();
    this.enginesEl.append(
      h("strong", { "data-testid": "quick-engine-status" }, `${headName(engine)} · ${status}`),
      button(t("quick.engine.recheck"), { small: true, kind: "quiet", testid: "quick-recheck", onclick: () => void this.loadEngines(true) }),
    );
    const fixes = h("div", { class: "row" });
    for (const r of rows) {
      if (r.ok === true) continue;
      const action = this.fixFor(r);
      if (!action) continue;
      const b = button(t(`quick.fix.${action.slice(engine.length + 1)}`), { small: true, kind: "primary", testid: `quick-fix-${action}`, onclick: () => void this.fix(action) });
      b.dataset.fix = action;
      fixes.append(b);
    }
    const updating = info?.updating?.includes(engine) ?? false;
    if (updating) fixes.append(h("span", { class: "muted" }, t("quick.engine.updating")));
    else if (info?.updateFailed?.[engine] || rows.some((r) => r.id === `${engine}_install` && r.detail === "too_old")) {
      const action = `${engine}_update`;
      const b = button(t("quick.fix.update"), { small: true, kind: "primary", testid: `quick-fix-${action}`, onclick: () => void this.fix(action) });
      b.dataset.fix = action;
      fixes.append(b);
    }
    if (info?.loggingIn?.includes(engine)) fixes.append(h("span", { class: "muted" }, t("quick.engine.loggingIn")));
    // The log-in command means something only once the engine is installed.
    const installed = rows.some((r) => r.id === `${engine}_install` && r.ok === true);
    if (installed && info?.login?.[engine] && rows.some((r) => r.id === `${engine}_login` && r.ok !== true)) {
      fixes.append(h("code", { class: "quick-login" }, info.login[engine]));
    }
    this.enginesEl.append(fixes);
  }

  // The fix that a row that is not true asks for, when there is one.
  private fixFor(r: EngineRow): string {
    const engine = this.head;
    if (r.id === `${engine}_install`) return r.detail === "too_old" ? "" : `${engine}_install`;
    if (r.id === `${engine}_login`) return r.detail === "no_cli" ? "" : `${engine}_login`;
    if (r.id === "codex_probe" && engine === "codex") return "codex_probe";
    return "";
  }

  private async fix(action: string): Promise<void> {
    this.hideError();
    try {
      await call("Fix", action);
    } catch (e) {
      const code = errorCode(e);
      this.showError(code === "busy" ? t("quick.fix.busy") : t("error.general"));
    }
  }

  private renderModels(): void {
    clear(this.modelSel);
    this.modelField.hidden = !this.isLocal();
    if (!this.isLocal()) return;
    const models = this.info?.models?.[this.head]?.models ?? [];
    const chosen = this.ctx.state().chatModels?.[this.head] ?? "";
    this.modelSel.append(h("option", { value: "" }, t("quick.model.default")));
    for (const m of models) {
      if (!m || typeof m.id !== "string") continue;
      this.modelSel.append(h("option", { value: m.id }, m.name || m.id));
    }
    this.modelSel.value = chosen;
  }

  private async setModel(): Promise<void> {
    try {
      await call("SetModel", this.head, this.modelSel.value);
    } catch (e) {
      this.showError(t("error.general"), undefined, errorCode(e));
    }
  }

  // ---- chat lists ----

  private async loadLocalList(): Promise<void> {
    try {
      this.local = localRows(await callJSON<unknown>("Chats"));
    } catch (e) {
      this.showError(t("error.general"), () => void this.loadLocalList(), errorCode(e));
    }
    this.afterLists();
  }

  private rows(): ChatRow[] {
    return this.isLocal() ? this.local.filter((r) => r.engine === this.head) : this.server;
  }

  private afterLists(): void {
    const row = this.local.find((r) => r.id === this.chatId);
    // A list from before the chat side took the prompt on its way still shows the chat idle.
    const onItsWay = this.out?.local === true && this.out.chatId === this.chatId && !this.out.answered;
    if (row && this.isLocal() && !(onItsWay && !row.running)) {
      // The chat side tells a run's end by the list alone: the chat as stored then holds the
      // whole answer, so it is read again.
      const ended = this.running && !row.running;
      this.running = row.running;
      if (ended) {
        this.settleLive();
        void this.openLocal(row.id, true);
      }
    }
    this.renderList();
    this.renderChat();
    this.tryOpen();
  }

  private renderList(): void {
    clear(this.listEl);
    for (const r of this.rows()) {
      const b = h(
        "button",
        { type: "button", "data-chat": r.id, onclick: () => this.openChat(r.id) },
        h("span", {}, r.title || t("quick.untitled")),
        r.running ? h("span", { class: "tag accent" }, t("quick.running")) : null,
      );
      if (r.id === this.chatId) b.setAttribute("aria-current", "true");
      this.listEl.append(h("li", {}, b));
    }
  }

  // ---- opening a chat asked for from outside ----

  private wantOpen(): void {
    const id = this.ctx.takeOpenChat();
    if (id === "") return;
    this.toOpen = id;
    // Both lists are asked: the chat may be this computer's or the service's.
    if (heads(this.ctx.state()).length > 1) void this.loadLocalList();
    if (quickRelay.status !== "unavailable" || !this.serverListed) void quickRelay.send({ t: "chat_sync", lang: lang() });
    this.tryOpen();
  }

  private tryOpen(): void {
    const id = this.toOpen;
    if (id === "") return;
    const local = this.local.find((r) => r.id === id);
    if (local && heads(this.ctx.state()).includes(local.engine)) {
      this.toOpen = "";
      if (this.head !== local.engine) this.setHead(local.engine);
      this.openChat(id);
      return;
    }
    if (this.server.some((r) => r.id === id)) {
      this.toOpen = "";
      if (this.head !== SERVER_HEAD) this.setHead(SERVER_HEAD);
      this.openChat(id);
    }
  }

  // ---- the open chat ----

  private clearChat(): void {
    this.out = null;
    this.chatId = "";
    this.items = [];
    this.live = "";
    this.running = false;
    this.runStatus = "";
    this.hideError();
  }

  private newChat(): void {
    this.clearChat();
    this.renderList();
    this.renderChat();
    this.input.focus();
  }

  private openChat(id: string): void {
    this.clearChat();
    this.chatId = id;
    this.renderList();
    this.renderChat();
    if (this.isLocal()) void this.openLocal(id);
    else void this.sync();
  }

  private async openLocal(id: string, quietly = false): Promise<void> {
    try {
      const view = await callJSON<Record<string, unknown>>("ChatOpen", id);
      if (this.chatId !== id) return;
      this.items = Array.isArray(view.items) ? view.items.map(shownItem).filter((i): i is ShownItem => i !== null) : [];
      this.running = view.running === true;
      this.live = "";
    } catch (e) {
      // A re-read after a run keeps what is shown when it fails.
      if (!quietly) this.showError(t("error.general"), () => this.openChat(id), errorCode(e));
    }
    this.renderChat();
  }

  private renderChat(): void {
    clear(this.itemsEl);
    const local = this.isLocal();
    for (const it of this.items) this.itemsEl.append(this.itemView(it, local));
    if (this.runStatus && this.running) this.itemsEl.append(h("p", { class: "muted", "data-testid": "quick-run-status" }, t("quick.thinking")));
    if (this.live) this.itemsEl.append(h("div", { class: "bubble assistant", "data-testid": "quick-live" }, this.live));
    if (this.items.length === 0 && !this.live && !this.running) this.itemsEl.append(h("p", { class: "muted" }, t("quick.empty")));
    // While a run goes on, Stop takes Send's place.
    this.stopBtn.hidden = !this.running;
    this.sendBtn.hidden = this.running;
    this.deleteBtn.hidden = this.chatId === "";
    this.deleteBtn.disabled = this.running;
    this.chatTitle.textContent = this.chatId === "" ? t("quick.new") : (this.rows().find((r) => r.id === this.chatId)?.title || t("quick.untitled"));
    this.targetSel.parentElement!.hidden = false;
    this.renderAttached();
    this.itemsEl.scrollTop = this.itemsEl.scrollHeight;
  }

  // A local engine that is known not to be ready takes no prompt: Send says so by being off.
  private renderSendable(): void {
    const info = this.info;
    const rows = (info?.rows ?? []).filter((r) => r && typeof r.id === "string" && r.id.startsWith(`${this.head}_`));
    const notReady = this.isLocal() && info?.checked === true && !(rows.length > 0 && rows.every((r) => r.ok === true));
    this.sendBtn.disabled = notReady;
  }

  private itemView(it: ShownItem, local: boolean): HTMLElement {
    if (it.kind === "error") {
      return h("div", { class: "bubble error", "data-testid": "quick-run-error", "data-code": it.code ?? "" }, runErrorText(it.code ?? "", local));
    }
    const el = h("div", { class: `bubble ${it.kind}`, "data-kind": it.kind }, it.text);
    if (it.kind === "tool") el.append(h("span", { class: "muted" }, it.ok === false ? ` ✕` : it.ok === true ? ` ✓` : " …"));
    if (it.stopped) el.append(h("span", { class: "muted" }, ` ${t("quick.stopped")}`));
    return el;
  }

  // Ends the streamed text as an item of its own.
  private settleLive(stopped = false): void {
    if (this.live) this.items.push({ kind: "assistant", text: this.live, stopped });
    this.live = "";
  }

  // ---- local events ----

  private gotChatEvent(text: string): void {
    const v = parse(text) as { chatId?: string; ev?: Record<string, unknown> } | null;
    if (!v || !this.isLocal() || !v.ev) return;
    const out = this.out;
    // A new chat's events may come before its id: kept until the chat side answers it.
    if (out?.local && out.chatId === "") {
      out.held.push(text);
      return;
    }
    if (v.chatId !== this.chatId) return;
    const ev = v.ev;
    switch (ev.type) {
      case "steered":
        if (out?.local && out.chatId === v.chatId) {
          // The chat side's own word for the prompt already shown.
          out.item.text = String(ev.text ?? "");
          this.out = null;
        } else {
          this.settleLive();
          this.items.push({ kind: "user", text: String(ev.text ?? "") });
        }
        this.running = true;
        break;
      case "text_delta":
        this.live += String(ev.text ?? "");
        this.running = true;
        break;
      case "tool_start":
        this.settleLive();
        this.items.push({ kind: "tool", text: [ev.name, ev.summary].filter(Boolean).join(" · "), ok: null });
        break;
      case "tool_end": {
        const open = [...this.items].reverse().find((i) => i.kind === "tool" && (i.ok === null || i.ok === undefined));
        if (open) open.ok = ev.ok === true;
        break;
      }
      case "error":
        this.settleLive();
        this.items.push({ kind: "error", text: "", code: String(ev.code ?? "") });
        this.running = false;
        break;
      case "done":
        this.settleLive();
        this.running = false;
        break;
      default:
        return;
    }
    this.renderChat();
  }

  // ---- service messages ----

  private gotServer(m: Msg): void {
    switch (m.t) {
      case "chat_event":
        this.gotServerEvent(m);
        break;
      case "chat_state":
        this.gotServerState(m);
        break;
      case "quick_settings":
        if (typeof m.reqId !== "string") this.gotSettings(m);
        break;
    }
  }

  private gotServerEvent(m: Msg): void {
    if (this.isLocal() || m.chatId !== this.chatId || !m.event || typeof m.event !== "object") return;
    // The service runs the chat: it has the prompt on its way.
    if (this.out && !this.out.local && this.out.chatId === m.chatId) this.out = null;
    const ev = m.event as Record<string, unknown>;
    switch (ev.type) {
      case "status":
        this.running = true;
        this.runStatus = String(ev.text ?? "");
        break;
      case "text_delta":
        this.running = true;
        this.runStatus = "";
        this.live += String(ev.text ?? "");
        break;
      case "done":
        this.settleLive(ev.stopped === true);
        this.running = false;
        this.runStatus = "";
        break;
      case "error":
        this.settleLive();
        this.items.push({ kind: "error", text: "", code: String(ev.error ?? ev.code ?? "internal") });
        this.running = false;
        this.runStatus = "";
        break;
      default:
        return;
    }
    this.renderChat();
  }

  private gotServerState(m: Msg): void {
    if (Array.isArray(m.chats)) {
      this.server = serverRows(m.chats);
      this.serverListed = true;
    }
    if (!this.isLocal() && typeof m.chatId === "string" && m.chatId === this.chatId && Array.isArray(m.items)) {
      if (this.out && !this.out.local && this.out.chatId === m.chatId) this.out = null;
      this.items = m.items.map(shownItem).filter((i): i is ShownItem => i !== null);
      this.live = "";
      const row = this.server.find((r) => r.id === this.chatId);
      this.running = row?.running ?? false;
      if (!this.running) this.runStatus = "";
    } else if (!this.isLocal() && this.chatId !== "") {
      const row = this.server.find((r) => r.id === this.chatId);
      const onItsWay = this.out !== null && this.out.chatId === this.chatId;
      if (row && !row.running && this.running && !this.live && !onItsWay) this.running = false;
    }
    if (!this.isLocal()) {
      this.renderList();
      this.renderChat();
    }
    this.tryOpen();
  }

  private async sync(): Promise<void> {
    const msg: Msg = { t: "chat_sync", lang: lang() };
    if (this.chatId !== "") msg.chatId = this.chatId;
    if (!(await quickRelay.send(msg))) this.showError(this.sendFailed(), () => void this.sync());
  }

  // ---- targets ----

  private renderTargets(): void {
    const devices = this.ctx.state().devices;
    const keep = this.target;
    clear(this.targetSel);
    this.targetSel.append(h("option", { value: "" }, t("quick.target.smart")));
    const add = (kind: string, rows: DeviceRow[] | undefined) => {
      for (const d of rows ?? []) {
        if (!d || typeof d.id !== "string" || !d.online) continue;
        const label = `${d.name || d.id}${d.self ? ` (${t("quick.target.self")})` : ""}`;
        this.targetSel.append(h("option", { value: `${kind}:${d.id}` }, `${t(`quick.target.${kind}`)} · ${label}`));
      }
    };
    add("browser", devices?.browsers);
    add("computer", devices?.computers);
    this.targetSel.value = keep;
    if (this.targetSel.value !== keep) this.target = "";
  }

  private targetObject(): { kind: string; id: string } | null {
    const i = this.target.indexOf(":");
    if (i <= 0) return null;
    return { kind: this.target.slice(0, i), id: this.target.slice(i + 1) };
  }

  // ---- sending ----

  private async send(): Promise<void> {
    const text = this.input.value.trim();
    if (text === "" && this.pending.length === 0) return;
    this.hideError();
    const target = this.targetObject();
    const typed = this.input.value;
    const attached = this.pending;
    this.input.value = "";
    this.pending = [];
    const engine = this.head;
    if (this.isLocal()) {
      const out = this.showOutgoing(this.chatId, text, engine);
      const attachments = attached.map((p) => p.local).filter(Boolean);
      const model = this.ctx.state().chatModels?.[engine] ?? "";
      try {
        const id = await call(
          "ChatSend",
          out.chatId,
          engine,
          model,
          text,
          attachments.length ? JSON.stringify(attachments) : "",
          target ? JSON.stringify(target) : "",
        );
        this.localTaken(out, typeof id === "string" ? id : "");
      } catch (e) {
        this.takeBack(out, typed, attached, refusalText(errorCode(e)));
      }
      return;
    }
    // The service's chats take their id from the page, so the chat is known before it is sent.
    const out = this.showOutgoing(this.chatId === "" ? newChatId() : this.chatId, text, engine);
    const msg: Msg = { t: "chat_send", chatId: out.chatId, engine: SERVER_HEAD, text, lang: lang() };
    const attachments = attached.map((p) => p.server).filter(Boolean);
    if (attachments.length) msg.attachments = attachments;
    if (target) msg.target = target;
    if (!(await quickRelay.send(msg))) this.takeBack(out, typed, attached, this.sendFailed());
  }

  // Shows a prompt as sent and the chat as running, in the list too; the other side's lists and
  // events follow.
  private showOutgoing(chatId: string, text: string, engine: string): Outgoing {
    const fresh = this.chatId === "";
    const out: Outgoing = { local: this.isLocal(), chatId, fresh, answered: false, item: { kind: "user", text }, held: [] };
    if (fresh) this.items = [];
    this.chatId = chatId;
    this.settleLive();
    this.items.push(out.item);
    this.running = true;
    this.out = out;
    // In the list at once; the other side's own list replaces it.
    const rows = out.local ? this.local : this.server;
    const row = rows.find((r) => r.id === chatId);
    if (row && out.local) row.running = true;
    else if (!row && chatId !== "") rows.unshift({ id: chatId, title: text, running: true, engine });
    this.renderList();
    this.renderChat();
    return out;
  }

  // The chat side took a prompt: a new chat gets its id, and what it told meanwhile is read.
  private localTaken(out: Outgoing, id: string): void {
    out.answered = true;
    if (this.out === out && out.chatId === "") {
      if (id === "") {
        this.out = null;
      } else {
        out.chatId = id;
        this.chatId = id;
        if (!this.local.some((r) => r.id === id)) this.local.unshift({ id, title: out.item.text, running: true, engine: this.head });
        for (const text of out.held.splice(0)) this.gotChatEvent(text);
      }
    }
    this.afterLists();
    void this.loadLocalList();
  }

  // A prompt the other side did not take: gone from the view unless the view moved on, and
  // back in the composer unless something new was put there meanwhile.
  private takeBack(out: Outgoing, typed: string, attached: Pending[], error: string): void {
    if (!out.local && out.fresh) this.server = this.server.filter((r) => r.id !== out.chatId);
    if (this.out === out) {
      this.out = null;
      this.items = this.items.filter((i) => i !== out.item);
      this.running = false;
      if (out.fresh) this.chatId = "";
    }
    if (this.input.value === "") this.input.value = typed;
    if (this.pending.length === 0) this.pending = attached;
    this.renderList();
    this.renderChat();
    this.showError(error);
    if (out.local) void this.loadLocalList();
  }

  private async stop(): Promise<void> {
    if (this.chatId === "") return;
    if (this.isLocal()) {
      await call("ChatStop", this.chatId).catch(() => {});
      return;
    }
    if (!(await quickRelay.send({ t: "chat_stop", chatId: this.chatId }))) this.showError(this.sendFailed());
  }

  private async remove(): Promise<void> {
    const id = this.chatId;
    if (id === "") return;
    if (this.isLocal()) {
      try {
        await call("ChatDelete", id);
      } catch (e) {
        const code = errorCode(e);
        this.showError(code === "busy" ? t("quick.delete.busy") : t("error.general"));
        return;
      }
      this.local = this.local.filter((r) => r.id !== id);
      this.newChat();
      void this.loadLocalList();
      return;
    }
    if (!(await quickRelay.send({ t: "chat_delete", chatId: id }))) {
      this.showError(this.sendFailed());
      return;
    }
    this.server = this.server.filter((r) => r.id !== id);
    this.newChat();
  }

  // ---- attachments ----

  private async attachFiles(): Promise<void> {
    const files = [...(this.fileInput.files ?? [])];
    this.fileInput.value = "";
    this.hideError();
    for (const f of files) {
      if (this.isLocal()) await this.attachLocal(f);
      else await this.attachServer(f);
    }
    this.renderAttached();
  }

  // The service's AI reads files the service stores: ask for a place, then put the file there.
  private async attachServer(f: File): Promise<void> {
    let answer: Msg;
    try {
      answer = await quickRelay.request({ t: "file_grant", name: f.name, type: f.type || "application/octet-stream", size: f.size });
    } catch (e) {
      this.showError(e instanceof RelayError ? t(relayErrorKey(e)) : t("error.general"), () => void this.retryAttach(f));
      return;
    }
    if (answer.ok !== true || typeof answer.url !== "string" || typeof answer.fileId !== "string") {
      this.showError(answer.error === "off" ? t("quick.attach.off") : t("quick.attach.failed"));
      return;
    }
    let url: URL;
    try {
      url = new URL(answer.url);
    } catch {
      this.showError(t("quick.attach.failed"));
      return;
    }
    if (url.protocol !== "https:" && url.protocol !== "http:") {
      this.showError(t("quick.attach.failed"));
      return;
    }
    try {
      const headers: Record<string, string> = { "content-type": f.type || "application/octet-stream" };
      if (typeof answer.ticket === "string" && answer.ticket !== "") headers.authorization = `Bearer ${answer.ticket}`;
      const res = await fetch(url.href, { method: "PUT", headers, body: f, credentials: "omit", referrerPolicy: "no-referrer" });
      if (!res.ok) throw new Error(String(res.status));
    } catch {
      this.showError(t("quick.attach.failed"), () => void this.retryAttach(f));
      return;
    }
    this.pending.push({ name: f.name, server: { fileId: answer.fileId, name: f.name, type: f.type, size: f.size } });
  }

  private async retryAttach(f: File): Promise<void> {
    this.hideError();
    if (this.isLocal()) await this.attachLocal(f);
    else await this.attachServer(f);
    this.renderAttached();
  }

  // A local engine sees images only; other picture types are converted by the service first.
  private async attachLocal(f: File): Promise<void> {
    let type = f.type.toLowerCase();
    let data: ArrayBuffer | null = await f.arrayBuffer();
    if (!VIEW_TYPES.has(type)) {
      if (!type.startsWith("image/")) {
        this.showError(t("quick.attach.imagesOnly"));
        return;
      }
      try {
        const answer = await quickRelay.request({ t: "chat_convert", name: f.name, type, data: base64(data) });
        const mime = typeof answer.type === "string" ? answer.type : typeof answer.mime === "string" ? answer.mime : "";
        if (answer.ok === false || typeof answer.data !== "string" || !VIEW_TYPES.has(mime)) throw new Error("bad");
        type = mime;
        data = Uint8Array.from(atob(answer.data), (c) => c.charCodeAt(0)).buffer;
      } catch (e) {
        this.showError(e instanceof RelayError ? t(relayErrorKey(e)) : t("quick.attach.failed"), e instanceof RelayError ? () => void this.retryAttach(f) : undefined);
        return;
      }
    }
    if (data.byteLength > VIEW_MAX) {
      this.showError(t("quick.attach.tooBig"));
      return;
    }
    let width = 0;
    let height = 0;
    try {
      const bmp = await createImageBitmap(new Blob([data], { type }));
      width = bmp.width;
      height = bmp.height;
      bmp.close();
    } catch {
      this.showError(t("quick.attach.failed"));
      return;
    }
    const id = `img-${++this.attachSeq % 1000}`;
    this.pending.push({
      name: f.name,
      local: { id, name: f.name, type: f.type.toLowerCase() || type, size: f.size, width, height, view: { mime: type, data: base64(data) } },
    });
  }

  private renderAttached(): void {
    clear(this.attachEl);
    this.pending.forEach((p, i) => {
      this.attachEl.append(
        h(
          "li",
          { "data-attached": p.name },
          p.name,
          " ",
          h("button", { type: "button", class: "quiet small", "aria-label": t("quick.attach.remove", { name: p.name }), onclick: () => { this.pending.splice(i, 1); this.renderAttached(); } }, "✕"),
        ),
      );
    });
  }

  // ---- standing note and end-of-run notices ----

  private async loadSettings(): Promise<void> {
    this.settingsEl.dataset.state = "loading";
    try {
      const m = await quickRelay.request({ t: "quick_settings_get", memo: true });
      this.gotSettings(m);
    } catch (e) {
      this.settingsError = relayErrorKey(e);
      this.settingsFailed(() => void this.loadSettings());
    }
  }

  private gotSettings(m: Msg): void {
    const s = (m.settings && typeof m.settings === "object" ? m.settings : {}) as Record<string, unknown>;
    const notify = (s.notify && typeof s.notify === "object" ? s.notify : {}) as Record<string, unknown>;
    const prev = this.settings;
    this.settings = {
      rev: typeof m.rev === "number" ? m.rev : prev?.rev,
      memoRev: typeof m.memoRev === "number" ? m.memoRev : prev?.memoRev,
      memo: typeof s.memo === "string" ? s.memo : (prev?.memo ?? ""),
      done: typeof notify.done === "boolean" ? notify.done : (prev?.done ?? true),
    };
    this.renderSettings();
  }

  private settingsFailed(retry: () => void): void {
    this.settingsEl.dataset.state = "failed";
    clear(this.settingsEl);
    this.settingsEl.append(
      h("h2", {}, t("quick.settings.title")),
      h(
        "div",
        { class: "note error", role: "alert" },
        h("span", { "data-testid": "quick-settings-error" }, t(this.settingsError)),
        button(t("action.retry"), { small: true, testid: "quick-settings-retry", onclick: retry }),
      ),
    );
  }

  private renderSettings(): void {
    clear(this.settingsEl);
    this.settingsEl.append(h("h2", {}, t("quick.settings.title")));
    const s = this.settings;
    if (!s) {
      this.settingsEl.append(h("p", { class: "muted" }, t("quick.settings.loading")));
      return;
    }
    this.settingsEl.dataset.state = "ready";
    const memo = h("textarea", { rows: 3, "data-testid": "quick-memo", placeholder: t("quick.memo.hint") });
    memo.value = s.memo;
    this.settingsEl.append(
      field(t("quick.memo"), memo),
      h("div", { class: "actions" }, button(t("quick.memo.save"), { testid: "quick-memo-save", onclick: () => void this.saveSettings({ memo: memo.value }) })),
      switchRow("quick-notify", t("quick.notify"), s.done, (on) => void this.saveSettings({ notify: { done: on } })),
    );
  }

  private async saveSettings(settings: Record<string, unknown>): Promise<void> {
    try {
      const m = await quickRelay.request({ t: "quick_settings_set", settings });
      this.gotSettings(m);
    } catch (e) {
      this.settingsError = relayErrorKey(e);
      this.settingsFailed(() => void this.saveSettings(settings));
    }
  }

  // ---- errors ----

  // A relay message that could not be sent: offline says so.
  private sendFailed(): string {
    return this.ctx.state().online ? t("error.general") : t("quick.offline");
  }

  private showError(text: string, retry?: () => void, _code?: string): void {
    clear(this.errorEl);
    this.errorEl.hidden = false;
    this.errorEl.append(h("span", { "data-testid": "quick-error-text" }, text));
    if (retry) {
      this.errorEl.append(
        button(t("action.retry"), {
          small: true,
          testid: "quick-retry",
          onclick: () => {
            this.hideError();
            retry();
          },
        }),
      );
    }
  }

  private hideError(): void {
    this.errorEl.hidden = true;
    clear(this.errorEl);
  }
}

function parse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function quickScreen(): Screen {
  const s = new QuickScreen();
  return {
    mount: (root, ctx) => s.mount(root, ctx),
    show: () => s.show(),
  };
}
