// Connected devices: the browsers and computers of the window state's device lists, and the
// invite link that connects another one.

import { callFlag } from "../bridge";
import { clear, h } from "../dom";
import { quickRelay, relayErrorKey } from "../relay";
import type { Msg } from "../relay";
import type { Ctx, Screen } from "../screen";
import type { DeviceRow, Devices } from "../state";
import { lang, t } from "../texts";
import { button, card, copyButton, note as noteBox } from "../ui";
import { minuteText } from "../when";

// How often a waiting invite is looked at.
const POLL_MS = 3000;

// The parts of the service's `invite` message the page reads. `used` (or `status` "used") says a
// device joined with it; `status` "expired" or "revoked", or an `expiresAt` in the past (a time
// in milliseconds or a date text), ends it.
interface Invite {
  code: string;
  url: string;
  used: boolean;
  ended: boolean;
  expiresAt: number | null;
}

function readInvite(m: Msg): Invite | null {
  const src = (typeof m.invite === "object" && m.invite !== null ? m.invite : m) as Record<string, unknown>;
  if (typeof src.code !== "string" || src.code === "") return null;
  let expiresAt: number | null = null;
  if (typeof src.expiresAt === "number") expiresAt = src.expiresAt;
  else if (typeof src.expiresAt === "string" && !Number.isNaN(Date.parse(src.expiresAt))) expiresAt = Date.parse(src.expiresAt);
  const status = typeof src.status === "string" ? src.status : "";
  return {
    code: src.code,
    url: typeof src.url === "string" ? src.url : "",
    used: src.used === true || status === "used",
    ended: status === "expired" || status === "revoked" || (expiresAt !== null && expiresAt <= Date.now()),
    expiresAt,
  };
}

// The browsers' own names for the brands the service reports; another brand shows as it comes,
// with a capital letter.
const BRANDS: Record<string, string> = {
  arc: "Arc",
  brave: "Brave",
  chrome: "Chrome",
  chromium: "Chromium",
  edge: "Edge",
  firefox: "Firefox",
  opera: "Opera",
  safari: "Safari",
  samsung: "Samsung Internet",
  vivaldi: "Vivaldi",
  whale: "Whale",
};

export function brandName(brand: string): string {
  return BRANDS[brand.toLowerCase()] ?? brand.charAt(0).toUpperCase() + brand.slice(1);
}

function readDevices(m: Msg): Devices | null {
  if (!Array.isArray(m.browsers) && !Array.isArray(m.computers)) return null;
  return {
    browsers: Array.isArray(m.browsers) ? (m.browsers as DeviceRow[]) : [],
    computers: Array.isArray(m.computers) ? (m.computers as DeviceRow[]) : [],
  };
}

export function devicesScreen(): Screen {
  let ctx: Ctx;
  let shown = false;
  let devices: Devices | null = null;
  let listEl: HTMLElement;
  let noteEl: HTMLElement;
  let inviteEl: HTMLElement;
  let invite: Invite | null = null;
  let pollTimer = 0;
  let polling = false;

  function note(text: string, error: boolean, retry?: () => void): void {
    clear(noteEl);
    if (text === "") return;
    noteEl.append(noteBox(error ? "error" : "info", text, "devices-note", retry, "devices-retry"));
  }

  function relayFailed(e: unknown, retry: () => void): void {
    note(t(relayErrorKey(e)), true, retry);
  }

  async function refresh(): Promise<void> {
    if (await callFlag("RefreshDevices")) note("", false);
    else note(t("error.general"), true, () => void refresh());
  }

  // While this computer's link is down the service cannot say which devices are connected:
  // the list is the last one, and only this computer is known to be offline.
  function row(kind: "browser" | "computer", d: DeviceRow, online: boolean): HTMLElement {
    const known = online || d.self === true;
    const on = online && d.online;
    const tags: HTMLElement[] = [
      h(
        "span",
        { class: on ? "tag ok" : "tag", "data-testid": "device-online", "data-state": known ? String(on) : "unknown" },
        !known ? t("devices.unknown") : on ? t("devices.online") : t("devices.offline"),
      ),
    ];
    if (d.locked) tags.push(h("span", { class: "tag warn", "data-testid": "device-locked" }, t("devices.locked")));
    if (d.self) tags.push(h("span", { class: "tag accent", "data-testid": "device-self" }, t("devices.self")));
    const kindText = t(`devices.kind.${kind}`) + (d.brand ? ` · ${brandName(d.brand)}` : "");
    return h(
      "div",
      { class: "device-row", "data-testid": "device", "data-id": d.id, "data-kind": kind },
      h("div", {}, h("div", { class: "device-name" }, d.name || d.id), h("div", { class: "muted" }, kindText)),
      h("div", { class: "tags" }, ...tags),
    );
  }

  function renderList(): void {
    clear(listEl);
    if (devices === null) {
      listEl.append(h("p", { class: "muted", "data-testid": "devices-none" }, t("devices.loading")));
      return;
    }
    const online = ctx.state().online;
    if (!online) listEl.append(noteBox("warn", t("devices.offlineNote"), "devices-offline"));
    const groups: ["browser" | "computer", DeviceRow[]][] = [
      ["browser", devices.browsers ?? []],
      ["computer", devices.computers ?? []],
    ];
    for (const [kind, rows] of groups) {
      const c = card(t(`devices.group.${kind}`));
      if (rows.length === 0) c.append(h("p", { class: "muted" }, t("devices.group.empty")));
      for (const d of rows) c.append(row(kind, d, online));
      listEl.append(c);
    }
  }

  // --- invites

  function stopPoll(): void {
    window.clearTimeout(pollTimer);
    pollTimer = 0;
  }

  function schedulePoll(): void {
    stopPoll();
    if (!shown || !invite || invite.used || invite.ended || polling) return;
    pollTimer = window.setTimeout(() => void poll(), POLL_MS);
  }

  async function poll(): Promise<void> {
    pollTimer = 0;
    if (!invite) return;
    const code = invite.code;
    polling = true;
    let m: Msg;
    try {
      m = await quickRelay.request({ t: "invite_view", code });
    } catch (e) {
      polling = false;
      if (invite?.code === code) relayFailed(e, () => {
        note("", false);
        void poll();
      });
      return;
    }
    polling = false;
    if (invite?.code !== code) return;
    gotInvite(m);
  }

  function gotInvite(m: Msg): void {
    if (typeof m.error === "string" && m.error !== "") {
      // The service no longer knows the invite: offer a new one.
      if (invite) invite = { ...invite, ended: true };
      stopPoll();
      note(t("devices.invite.failed"), true);
      renderInvite();
      return;
    }
    const next = readInvite(m);
    if (!next) return;
    const wasUsed = invite?.code === next.code && invite.used;
    // An answer that left before the invite was used must not bring its link back.
    if (wasUsed && !next.used) return;
    invite = next;
    renderInvite();
    if (next.used && !wasUsed) void refresh();
    schedulePoll();
  }

  async function ask(kind: "invite_open" | "invite_new"): Promise<void> {
    note("", false);
    let m: Msg;
    try {
      m = await quickRelay.request({ t: kind, lang: lang() });
    } catch (e) {
      relayFailed(e, () => void ask(kind));
      return;
    }
    if (typeof m.error === "string" && m.error !== "") {
      note(t("devices.invite.failed"), true, () => void ask(kind));
      return;
    }
    // No invite is open yet: make one.
    const got = readInvite(m);
    if ((!got || got.used || got.ended) && kind === "invite_open") {
      await ask("invite_new");
      return;
    }
    gotInvite(m);
  }

  async function revoke(): Promise<void> {
    if (!invite) return;
    const code = invite.code;
    let m: Msg;
    try {
      m = await quickRelay.request({ t: "invite_revoke", code });
    } catch (e) {
      relayFailed(e, () => void revoke());
      return;
    }
    if (typeof m.error === "string" && m.error !== "") {
      note(t("devices.invite.failed"), true, () => void revoke());
      return;
    }
    if (invite?.code === code) {
      invite = null;
      stopPoll();
      note(t("devices.invite.revoked"), false);
      renderInvite();
    }
  }

  function renderInvite(): void {
    clear(inviteEl);
    inviteEl.append(h("h2", {}, t("devices.invite.title")), h("p", { class: "muted" }, t("devices.invite.intro")));
    if (!invite || invite.ended) {
      if (invite?.ended) inviteEl.append(h("p", { class: "muted", "data-testid": "invite-ended" }, t("devices.invite.ended")));
      inviteEl.append(
        h("div", { class: "actions" }, button(t("devices.invite.open"), { kind: "primary", testid: "invite-open", onclick: () => void ask(invite?.ended ? "invite_new" : "invite_open") })),
      );
      return;
    }
    if (invite.used) {
      inviteEl.append(
        noteBox("ok", t("devices.invite.used"), "invite-used"),
        h("div", { class: "actions" }, button(t("devices.invite.another"), { testid: "invite-new", onclick: () => void ask("invite_new") })),
      );
      return;
    }
    const url = invite.url;
    inviteEl.append(
      h("div", { class: "code-line" }, h("code", { "data-testid": "invite-url" }, url), url !== "" ? copyButton(() => url, "invite-copy", t("devices.invite.copy")) : null),
      noteBox("warn", t("devices.invite.warning"), "invite-warning"),
    );
    if (invite.expiresAt !== null) {
      inviteEl.append(h("p", { class: "muted" }, t("devices.invite.expires", { date: minuteText(new Date(invite.expiresAt)) })));
    }
    inviteEl.append(
      h("p", { class: "muted", "data-testid": "invite-waiting" }, t("devices.invite.waiting")),
      h(
        "div",
        { class: "actions" },
        button(t("devices.invite.new"), { testid: "invite-new", onclick: () => void ask("invite_new") }),
        button(t("devices.invite.revoke"), { kind: "danger", testid: "invite-revoke", onclick: () => void revoke() }),
      ),
    );
  }

  return {
    mount(root, c) {
      ctx = c;
      devices = ctx.state().devices;
      listEl = h("div", { "data-testid": "devices-list" });
      noteEl = h("div", { "data-testid": "devices-status" });
      inviteEl = h("div", { class: "card", "data-testid": "invite" });
      root.append(
        h("div", { class: "screen-head" }, h("h1", {}, t("section.devices")), button(t("devices.refresh"), { testid: "devices-refresh", onclick: () => void refresh() })),
        h("p", { class: "lead" }, t("devices.lead")),
        noteEl,
        listEl,
        inviteEl,
      );
      ctx.onState((s) => {
        devices = s.devices;
        renderList();
      });
      quickRelay.onMessage((m) => {
        if (m.t === "devices") {
          const d = readDevices(m);
          if (d) {
            devices = d;
            renderList();
          }
        } else if (m.t === "invite" && typeof m.reqId !== "string" && invite && readInvite(m)?.code === invite.code) {
          // The service may tell on its own that the invite was used.
          gotInvite(m);
        }
      });
      renderList();
      renderInvite();
    },
    show() {
      shown = true;
      if (devices === null) void refresh();
      schedulePoll();
    },
    hide() {
      shown = false;
      stopPoll();
    },
  };
}
