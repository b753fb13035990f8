// Connection status and computer-control setup.

import { call, callFlag, callJSON } from "../bridge";
import { clear, h } from "../dom";
import type { Ctx, Screen } from "../screen";
import type { DesktopInfo, WindowState } from "../state";
import { t } from "../texts";
import { actionRow, button, card, copyButton, kv, note, switchRow } from "../ui";
import { minuteText } from "../when";

// The service's web origin; a release build sets its own through the environment.
export const WEB_ORIGIN: string = import.meta.env.VITE_PELMORA_WEB_ORIGIN || "https://pelmora.test";

// The app's bundle identifier, as the privacy lists know it.
const BUNDLE_ID = "com.pelmora.app";

const GRANTS = ["physical", "terminal"] as const;

// A grant as the desktop state gives it ("on" or "off"): a kind that is not "off" is on.
export function grantOn(d: DesktopInfo, kind: string): boolean {
  return d.grants?.[kind] !== "off";
}

// Redraws `el` with `draw`, keeping the keyboard focus on the control of the same test id, so a
// state event that arrives while the person works a switch does not take the focus away.
export function redraw(el: HTMLElement, draw: () => void): void {
  const focused = document.activeElement instanceof HTMLElement && el.contains(document.activeElement) ? document.activeElement.dataset.testid : undefined;
  draw();
  if (focused) el.querySelector<HTMLElement>(`[data-testid="${focused}"]`)?.focus();
}

// Opens the web dashboard; a refusal shows beside the button.
export function dashboardButton(testid: string, label: string): HTMLElement {
  const err = h("span", { class: "inline-failed", role: "status", "data-testid": `${testid}-error` });
  const b = button(label, {
    testid,
    onclick: () => {
      err.textContent = "";
      call("Open", WEB_ORIGIN).catch(() => (err.textContent = t("error.general")));
    },
  });
  return h("div", { class: "actions" }, b, err);
}

// One confirmed action of this computer: the button, a confirmation, then the outcome.
function confirmed(id: "unpair" | "uninstall", op: "Unpair" | "Uninstall"): HTMLElement {
  const box = h("div", { class: "confirmed", "data-testid": id });
  const out = h("div", { "data-testid": `${id}-result` });
  const ask = h("div", { class: "note warn", hidden: true });
  const start = button(t(`computer.${id}`), { kind: "danger", testid: `${id}-start` });
  const yes = button(t(`computer.${id}.yes`), { kind: "danger", testid: `${id}-confirm` });
  const no = button(t("computer.cancel"), { testid: `${id}-cancel` });
  ask.append(h("span", {}, t(`computer.${id}.ask`)), yes, no);
  start.addEventListener("click", () => {
    clear(out);
    ask.hidden = false;
    start.hidden = true;
    no.focus();
  });
  no.addEventListener("click", () => {
    ask.hidden = true;
    start.hidden = false;
    start.focus();
  });
  yes.addEventListener("click", async () => {
    yes.disabled = true;
    no.disabled = true;
    const ok = await callFlag(op);
    yes.disabled = false;
    no.disabled = false;
    ask.hidden = true;
    start.hidden = false;
    clear(out);
    out.dataset.ok = String(ok);
    out.append(note(ok ? "ok" : "error", t(ok ? `computer.${id}.done` : `computer.${id}.failed`)));
  });
  box.append(actionRow(t(`computer.${id}.title`), t(`computer.${id}.about`), start), ask, out);
  return box;
}

// Disconnecting this computer and removing the application, shared with settings.
export function thisComputerCard(): HTMLElement {
  const c = card(t("computer.this.title"), confirmed("unpair", "Unpair"), confirmed("uninstall", "Uninstall"));
  c.dataset.testid = "this-computer";
  return c;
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
  return Number.isNaN(d.getTime()) ? at : minuteText(d);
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
    h("code", {}, e.command ?? ""),
    h("div", { class: "history-tags" }, [whenText(e.at), ...tags].filter((s) => s !== "").join(" · ")),
  );
}

export function computerScreen(): Screen {
  let ctx: Ctx;
  let body: HTMLElement;
  let noticeSeen = true;
  const thisCard = thisComputerCard();
  const history = h("div", { class: "history", "data-testid": "history" });
  const notify = h("div", { "data-testid": "notify" });
  const grantError = h("div", { "data-testid": "grant-error" });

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
      history.append(note("error", t("error.general"), undefined, () => void loadHistory(), "history-retry"));
      return;
    }
    const entries = Array.isArray(list) ? (list.filter((e) => e && typeof e === "object") as HistoryEntry[]) : [];
    if (entries.length === 0) {
      history.append(h("p", { class: "muted", "data-testid": "history-empty" }, t("computer.history.empty")));
      return;
    }
    history.append(h("ul", { class: "list" }, ...entries.map(historyItem)));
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
      const err = h("span", { class: "inline-failed", role: "status" });
      notify.append(
        h(
          "div",
          { class: "actions" },
          button(t("computer.notify.open"), {
            testid: "notify-open",
            onclick: () => void call("OpenNotifySettings").catch(() => (err.textContent = t("error.general"))),
          }),
          err,
        ),
      );
    }
  }

  async function loadNotice(): Promise<void> {
    noticeSeen = await callFlag("TerminalNoticeSeen");
    render(ctx.state());
  }

  function desktopCard(d: DesktopInfo | null): HTMLElement {
    const c = card(t("computer.desktop.title"));
    if (!d) {
      c.append(h("p", { class: "muted", "data-testid": "desktop-none" }, t("computer.desktop.none")));
      return c;
    }
    c.append(
      switchRow("desktop-switch", t("computer.desktop.switch"), d.allowed, (on, box) => {
        box.disabled = true;
        void call("SetDesktop", on)
          .catch(() => (box.checked = !on))
          .finally(() => (box.disabled = false));
      }),
    );
    if (d.allowed && d.engine !== "ready") c.append(h("p", { class: "muted", "data-testid": "engine" }, t("computer.desktop.engine")));
    c.append(kv(t("computer.perm.ax"), permWord(d.ax), "perm-ax"), kv(t("computer.perm.screen"), permWord(d.screen), "perm-screen"));
    return c;
  }

  function grantsCard(d: DesktopInfo): HTMLElement {
    const c = card(t("computer.grants.title"));
    c.dataset.testid = "grants";
    for (const kind of GRANTS) {
      if (!d.grantKeys?.includes(kind)) continue;
      c.append(
        // One click is one change: the switch waits for the answer before it takes another.
        switchRow(`grant-${kind}`, t(`computer.grant.${kind}`), grantOn(d, kind), (on, box) => {
          clear(grantError);
          box.disabled = true;
          call("SetGrant", kind, on)
            .catch(() => {
              box.checked = !on;
              grantError.append(note("error", t("error.general")));
            })
            .finally(() => (box.disabled = false));
        }),
        h("p", { class: "switch-about" }, t(`computer.grant.${kind}.about`)),
      );
    }
    c.append(grantError);
    return c;
  }

  function noticeCard(): HTMLElement {
    return h(
      "div",
      { class: "note info", role: "status", "data-testid": "terminal-notice" },
      h("span", {}, t("computer.notice.text")),
      button(t("computer.notice.close"), {
        small: true,
        testid: "terminal-notice-close",
        onclick: () => {
          noticeSeen = true;
          void call("MarkTerminalNoticeSeen").catch(() => {});
          render(ctx.state());
        },
      }),
    );
  }

  // The notice that agents can run terminal commands means something only while they can.
  function noticeDue(d: DesktopInfo): boolean {
    return !noticeSeen && d.allowed && d.grantKeys?.includes("terminal") && grantOn(d, "terminal");
  }

  function render(s: WindowState): void {
    redraw(body, () => {
      clear(body);
      const d = s.desktop;
      body.append(
        card(
          t("computer.card.account"),
          kv(t("computer.account"), s.email || t("computer.account.none"), "email"),
          kv(t("computer.link"), s.online ? t("status.online") : t("status.offline"), "link"),
          kv(t("computer.version"), s.version || "—", "version"),
          h("p", { class: "muted", "data-testid": "login-start" }, t("computer.login")),
          dashboardButton("dashboard", t("computer.dashboard")),
        ),
      );
      if (d && noticeDue(d)) body.append(noticeCard());
      body.append(desktopCard(d));
      if (d) {
        body.append(grantsCard(d));
        body.append(
          h(
            "div",
            { class: "card" },
            h("div", { class: "card-head" }, h("h2", {}, t("computer.history.title")), button(t("computer.history.refresh"), { small: true, testid: "history-refresh", onclick: () => void loadHistory() })),
            history,
          ),
        );
      }
      body.append(card(t("computer.notify.title"), notify), thisCard);
    });
  }

  return {
    mount(root, c) {
      ctx = c;
      body = h("div");
      root.append(h("h1", {}, t("section.computer")), h("p", { class: "lead" }, t("computer.lead")), body);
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
function permStep(kind: "ax" | "screen", value: string, out: HTMLElement, next: boolean): HTMLElement {
  const done = value === "granted";
  const step = h("li", { class: done ? "card done" : "card", "data-testid": `setup-${kind}`, "data-done": String(done) });
  step.append(h("h2", {}, t(`computer.perm.${kind}`)), h("p", { class: "muted" }, t(`computer.setup.${kind}.about`)));
  if (done) {
    clear(out);
    step.append(h("p", { class: "inline-done" }, t("computer.setup.done")));
    return step;
  }
  // Only the next step to take is the primary one.
  step.append(h("div", { class: "actions" }, button(t("computer.setup.open"), { kind: next ? "primary" : "secondary", testid: `setup-${kind}-open`, onclick: () => void call("OpenPermission", kind).catch(() => {}) })));
  if (value === "denied") {
    const service = kind === "ax" ? "Accessibility" : "ScreenCapture";
    step.append(
      h("p", { class: "muted" }, t("computer.setup.stuck")),
      h(
        "div",
        { class: "actions" },
        button(t("computer.setup.reset"), {
          testid: `setup-${kind}-reset`,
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
              out.append(note("info", t("computer.setup.reset.done")));
              return;
            }
            if (answer === "granted") {
              out.dataset.outcome = "granted";
              out.append(note("ok", t("computer.setup.reset.granted")));
              return;
            }
            const line = `tccutil reset ${service} ${BUNDLE_ID}`;
            out.dataset.outcome = "line";
            out.append(
              h("p", {}, t("computer.setup.reset.line")),
              h("div", { class: "code-line" }, h("code", { "data-testid": `setup-${kind}-line` }, line), copyButton(() => line, `setup-${kind}-copy`)),
            );
          },
        }),
      ),
      out,
    );
  }
  return step;
}

// Shown alone while computer control still needs setting up.
export function setupScreen(): Screen {
  return {
    mount(root, ctx) {
      const steps = h("ol", { class: "steps" });
      // Kept across state events, so an answer stays while the permissions are checked again.
      const outs = {
        ax: h("div", { "data-testid": "setup-ax-reset-result" }),
        screen: h("div", { "data-testid": "setup-screen-reset-result" }),
      };
      const render = (s: WindowState): void =>
        redraw(steps, () => {
          clear(steps);
          const d = s.desktop;
          const allowed = d?.allowed === true;
          const allow = h("li", { class: allowed ? "card done" : "card", "data-testid": "setup-allow", "data-done": String(allowed) });
          allow.append(h("h2", {}, t("computer.setup.allow")), h("p", { class: "muted" }, t("computer.setup.allow.about")));
          if (allowed) allow.append(h("p", { class: "inline-done" }, t("computer.setup.done")));
          else allow.append(h("div", { class: "actions" }, button(t("computer.setup.allow.button"), { kind: "primary", testid: "setup-allow-button", onclick: () => void call("Allow").catch(() => {}) })));
          steps.append(allow);
          if (s.os === "darwin") {
            const ax = d?.ax ?? "";
            steps.append(permStep("ax", ax, outs.ax, allowed), permStep("screen", d?.screen ?? "", outs.screen, allowed && ax === "granted"));
          }
        });
      root.append(
        h("h1", {}, t("setup.title")),
        h("p", { class: "lead" }, t("setup.lead")),
        steps,
        button(t("setup.leave"), { testid: "setup-leave", onclick: () => ctx.leaveSetup() }),
      );
      render(ctx.state());
      ctx.onState(render);
    },
  };
}
