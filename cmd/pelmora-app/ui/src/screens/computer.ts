// Connection status and computer-control setup.

import { call, callFlag, callJSON } from "../bridge";
import { clear, h } from "../dom";
import type { Ctx, Screen } from "../screen";
import type { DesktopInfo, WindowState } from "../state";
import { t } from "../texts";

// The service's web origin; a release build sets its own through the environment.
export const WEB_ORIGIN: string = import.meta.env.VITE_PELMORA_WEB_ORIGIN || "https://pelmora.test";

// The app's bundle identifier, as the privacy lists know it.
const BUNDLE_ID = "com.pelmora.app";

const GRANTS = ["physical", "terminal"] as const;

// A labelled on/off switch.
export function toggle(testid: string, label: string, on: boolean, change: (on: boolean, box: HTMLInputElement) => void): HTMLElement {
  const box = h("input", { type: "checkbox", role: "switch", "data-testid": testid });
  box.checked = on;
  box.addEventListener("change", () => change(box.checked, box));
  return h("label", { class: "pc-switch" }, h("span", {}, label), box);
}

function row(label: string, value: Node | string, testid?: string): HTMLElement {
  const v = h("span", testid ? { class: "pc-value", "data-testid": testid } : { class: "pc-value" });
  v.append(value);
  return h("div", { class: "pc-row" }, h("span", { class: "muted" }, label), v);
}

// Opens the web dashboard; a refusal shows under the button.
export function dashboardButton(testid: string, label: string): HTMLElement {
  const err = h("div", { class: "error", "data-testid": `${testid}-error` });
  const b = h("button", {
    type: "button",
    "data-testid": testid,
    onclick: () => {
      err.textContent = "";
      call("Open", WEB_ORIGIN).catch(() => (err.textContent = t("error.general")));
    },
  }, label);
  return h("div", {}, b, err);
}

// One confirmed action of this computer: the button, a confirmation, then the outcome.
function confirmed(
  id: "unpair" | "uninstall",
  op: "Unpair" | "Uninstall",
): HTMLElement {
  const box = h("div", { class: "pc-confirmed", "data-testid": id });
  const out = h("div", { "data-testid": `${id}-result` });
  const ask = h("div", { class: "pc-ask", hidden: true });
  const start = h("button", { type: "button", "data-testid": `${id}-start` }, t(`computer.${id}`));
  const yes = h("button", { type: "button", class: "pc-danger", "data-testid": `${id}-confirm` }, t(`computer.${id}.yes`));
  const no = h("button", { type: "button", "data-testid": `${id}-cancel` }, t("computer.cancel"));
  ask.append(h("p", {}, t(`computer.${id}.ask`)), yes, no);
  start.addEventListener("click", () => {
    out.textContent = "";
    out.className = "";
    ask.hidden = false;
    start.hidden = true;
  });
  no.addEventListener("click", () => {
    ask.hidden = true;
    start.hidden = false;
  });
  yes.addEventListener("click", async () => {
    yes.disabled = true;
    no.disabled = true;
    const ok = await callFlag(op);
    yes.disabled = false;
    no.disabled = false;
    ask.hidden = true;
    start.hidden = false;
    out.className = ok ? "pc-done" : "error";
    out.dataset.ok = String(ok);
    out.textContent = t(ok ? `computer.${id}.done` : `computer.${id}.failed`);
  });
  box.append(h("div", {}, h("strong", {}, t(`computer.${id}.title`))), h("p", { class: "muted" }, t(`computer.${id}.about`)), start, ask, out);
  return box;
}

// Disconnecting this computer and removing the application, shared with settings.
export function thisComputerCard(): HTMLElement {
  return h("div", { class: "card", "data-testid": "this-computer" }, h("h2", {}, t("computer.this.title")), confirmed("unpair", "Unpair"), confirmed("uninstall", "Uninstall"));
}

function permWord(v: string): string {
  return v === "granted" ? t("computer.perm.granted") : v === "denied" ? t("computer.perm.denied") : t("computer.perm.unknown");
}

interface HistoryEntry {
  at?: string;
  command?: string;
  cwd?: string;
  exit?: number;
  ms?: number;
  source?: string;
  action?: string;
  timed_out?: boolean;
  by?: string;
}

function seconds(ms: number): string {
  return (Math.round(ms / 100) / 10).toString();
}

function whenText(at: string | undefined): string {
  if (!at) return "";
  const d = new Date(at);
  return Number.isNaN(d.getTime()) ? at : d.toLocaleString();
}

// One line of the terminal history as the person reads it.
function historyItem(e: HistoryEntry): HTMLElement {
  const tags: string[] = [];
  if (e.action === "background") tags.push(t("computer.history.background"));
  if (e.action === "stop") {
    const by = e.by === "quit" || e.by === "update" || e.by === "off" ? e.by : "agent";
    tags.push(t(`computer.history.stop.${by}`));
  }
  if (typeof e.exit === "number") tags.push(t("computer.history.exit", { n: e.exit }));
  if (e.timed_out) tags.push(t("computer.history.timedOut"));
  if (e.action !== "background") tags.push(t("computer.history.seconds", { n: seconds(e.ms ?? 0) }));
  if (!e.by) tags.push(e.source === "quick" ? t("computer.history.byQuick") : t("computer.history.byAgent"));
  return h(
    "li",
    { "data-testid": "history-item", "data-action": e.action ?? "" },
    h("code", { class: "pc-command" }, e.command ?? ""),
    h("div", { class: "muted pc-tags" }, [whenText(e.at), ...tags].filter((s) => s !== "").join(" · ")),
  );
}

export function computerScreen(): Screen {
  let ctx: Ctx;
  let body: HTMLElement;
  let noticeSeen = true;
  const thisCard = thisComputerCard();
  const history = h("div", { "data-testid": "history" });
  const notify = h("div", { "data-testid": "notify" });
  const grantError = h("div", { class: "error", "data-testid": "grant-error" });

  let historyAsk = 0;
  async function loadHistory(): Promise<void> {
    // Only the newest answer is drawn.
    const n = ++historyAsk;
    let list: unknown;
    let failed = false;
    try {
      list = await callJSON<unknown>("TerminalHistory");
    } catch {
      failed = true;
    }
    if (n !== historyAsk) return;
    clear(history);
    if (failed) {
      history.append(h("p", { class: "error" }, t("error.general")), h("button", { type: "button", "data-testid": "history-retry", onclick: () => void loadHistory() }, t("action.retry")));
      return;
    }
    const entries = Array.isArray(list) ? (list.filter((e) => e && typeof e === "object") as HistoryEntry[]) : [];
    if (entries.length === 0) {
      history.append(h("p", { class: "muted", "data-testid": "history-empty" }, t("computer.history.empty")));
      return;
    }
    history.append(h("ul", { class: "pc-history" }, ...entries.map(historyItem)));
  }

  async function loadNotify(): Promise<void> {
    let v: unknown;
    try {
      v = await call("NotifyState");
    } catch {
      v = "unknown";
    }
    const word = v === "on" || v === "off" ? v : "unknown";
    clear(notify);
    notify.dataset.state = word;
    notify.append(h("p", {}, t(`computer.notify.${word}`)));
    if (word !== "on") {
      const err = h("div", { class: "error" });
      notify.append(
        h("button", {
          type: "button",
          "data-testid": "notify-open",
          onclick: () => void call("OpenNotifySettings").catch(() => (err.textContent = t("error.general"))),
        }, t("computer.notify.open")),
        err,
      );
    }
  }

  async function loadNotice(): Promise<void> {
    noticeSeen = await callFlag("TerminalNoticeSeen");
    render(ctx.state());
  }

  function desktopCard(d: DesktopInfo | null): HTMLElement {
    const card = h("div", { class: "card" }, h("h2", {}, t("computer.desktop.title")));
    if (!d) {
      card.append(h("p", { class: "muted", "data-testid": "desktop-none" }, t("computer.desktop.none")));
      return card;
    }
    card.append(toggle("desktop-switch", t("computer.desktop.switch"), d.allowed, (on) => void call("SetDesktop", on).catch(() => {})));
    if (d.allowed && d.engine !== "ready") card.append(h("p", { class: "muted", "data-testid": "engine" }, t("computer.desktop.engine")));
    card.append(row(t("computer.perm.ax"), permWord(d.ax), "perm-ax"), row(t("computer.perm.screen"), permWord(d.screen), "perm-screen"));
    return card;
  }

  function grantsCard(d: DesktopInfo): HTMLElement {
    const card = h("div", { class: "card", "data-testid": "grants" }, h("h2", {}, t("computer.grants.title")));
    for (const kind of GRANTS) {
      if (!d.grantKeys?.includes(kind)) continue;
      card.append(
        toggle(`grant-${kind}`, t(`computer.grant.${kind}`), d.grants?.[kind] === true, (on, box) => {
          grantError.textContent = "";
          call("SetGrant", kind, on).catch(() => {
            box.checked = !on;
            grantError.textContent = t("error.general");
          });
        }),
        h("p", { class: "muted" }, t(`computer.grant.${kind}.about`)),
      );
    }
    card.append(grantError);
    return card;
  }

  function noticeCard(): HTMLElement {
    return h(
      "div",
      { class: "card pc-notice", "data-testid": "terminal-notice" },
      h("p", {}, t("computer.notice.text")),
      h("button", {
        type: "button",
        "data-testid": "terminal-notice-close",
        onclick: () => {
          noticeSeen = true;
          void call("MarkTerminalNoticeSeen").catch(() => {});
          render(ctx.state());
        },
      }, t("computer.notice.close")),
    );
  }

  function render(s: WindowState): void {
    clear(body);
    const d = s.desktop;
    body.append(
      h(
        "div",
        { class: "card" },
        row(t("computer.account"), s.email || t("computer.account.none"), "email"),
        row(t("computer.link"), s.online ? t("status.online") : t("status.offline"), "link"),
        row(t("computer.version"), s.version || "—", "version"),
        dashboardButton("dashboard", t("computer.dashboard")),
      ),
      desktopCard(d),
    );
    if (d) {
      if (!noticeSeen && d.grantKeys?.includes("terminal")) body.append(noticeCard());
      body.append(grantsCard(d));
      body.append(
        h(
          "div",
          { class: "card" },
          h("div", { class: "pc-head" }, h("h2", {}, t("computer.history.title")), h("button", { type: "button", "data-testid": "history-refresh", onclick: () => void loadHistory() }, t("computer.history.refresh"))),
          history,
        ),
      );
    }
    body.append(
      h("div", { class: "card" }, h("h2", {}, t("computer.notify.title")), notify),
      h("div", { class: "card" }, h("p", { "data-testid": "login-start" }, t("computer.login"))),
      thisCard,
    );
  }

  return {
    mount(root, c) {
      ctx = c;
      body = h("div", { class: "pc-body" });
      root.append(h("h1", {}, t("section.computer")), body);
      render(ctx.state());
      ctx.onState((s) => render(s));
      void loadNotice();
    },
    show() {
      if (ctx) {
        void loadHistory();
        void loadNotify();
      }
    },
  };
}

// One privacy permission of the setup: its button, done once granted, and a re-registration
// when it stays off although the person turned it on.
function permStep(kind: "ax" | "screen", value: string, out: HTMLElement): HTMLElement {
  const done = value === "granted";
  const step = h("li", { class: done ? "pc-step done" : "pc-step", "data-testid": `setup-${kind}`, "data-done": String(done) });
  step.append(h("strong", {}, t(`computer.perm.${kind}`)), h("p", { class: "muted" }, t(`computer.setup.${kind}.about`)));
  if (done) {
    clear(out);
    step.append(h("p", { class: "pc-done" }, t("computer.setup.done")));
    return step;
  }
  step.append(h("button", { type: "button", "data-testid": `setup-${kind}-open`, onclick: () => void call("OpenPermission", kind).catch(() => {}) }, t("computer.setup.open")));
  if (value === "denied") {
    const service = kind === "ax" ? "Accessibility" : "ScreenCapture";
    step.append(
      h("p", { class: "muted" }, t("computer.setup.stuck")),
      h("button", {
        type: "button",
        "data-testid": `setup-${kind}-reset`,
        onclick: async () => {
          clear(out);
          let answer: unknown;
          try {
            answer = await call("ResetPermission", kind);
          } catch {
            answer = "failed";
          }
          if (answer === "") {
            out.dataset.outcome = "done";
            out.append(h("p", {}, t("computer.setup.reset.done")));
            return;
          }
          if (answer === "granted") {
            out.dataset.outcome = "granted";
            out.append(h("p", {}, t("computer.setup.reset.granted")));
            return;
          }
          const line = `tccutil reset ${service} ${BUNDLE_ID}`;
          const copied = h("span", { class: "muted", "data-testid": `setup-${kind}-copied` });
          out.dataset.outcome = "line";
          out.append(
            h("p", {}, t("computer.setup.reset.line")),
            h("div", { class: "pc-line" }, h("code", { "data-testid": `setup-${kind}-line` }, line), h("button", {
              type: "button",
              "data-testid": `setup-${kind}-copy`,
              onclick: async () => {
                copied.textContent = (await callFlag("CopyText", line)) ? t("computer.copied") : t("error.general");
              },
            }, t("computer.copy")), copied),
          );
        },
      }, t("computer.setup.reset")),
      out,
    );
  }
  return step;
}

// Shown alone while computer control still needs setting up.
export function setupScreen(): Screen {
  return {
    mount(root, ctx) {
      const steps = h("ol", { class: "pc-steps" });
      // Kept across state events, so an answer stays while the permissions are checked again.
      const outs = {
        ax: h("div", { "data-testid": "setup-ax-reset-result" }),
        screen: h("div", { "data-testid": "setup-screen-reset-result" }),
      };
      const render = (s: WindowState): void => {
        clear(steps);
        const d = s.desktop;
        const allowed = d?.allowed === true;
        const allow = h("li", { class: allowed ? "pc-step done" : "pc-step", "data-testid": "setup-allow", "data-done": String(allowed) });
        allow.append(h("strong", {}, t("computer.setup.allow")), h("p", { class: "muted" }, t("computer.setup.allow.about")));
        if (allowed) allow.append(h("p", { class: "pc-done" }, t("computer.setup.done")));
        else allow.append(h("button", { type: "button", "data-testid": "setup-allow-button", onclick: () => void call("Allow").catch(() => {}) }, t("computer.setup.allow.button")));
        steps.append(allow);
        if (s.os === "darwin") steps.append(permStep("ax", d?.ax ?? "", outs.ax), permStep("screen", d?.screen ?? "", outs.screen));
      };
      root.append(
        h("h1", {}, t("setup.title")),
        steps,
        h("button", { type: "button", "data-testid": "setup-leave", onclick: () => ctx.leaveSetup() }, t("setup.leave")),
      );
      render(ctx.state());
      ctx.onState(render);
    },
  };
}
