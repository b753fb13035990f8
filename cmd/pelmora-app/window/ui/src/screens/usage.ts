// Usage: the service's weekly figures, as its `account` message gives them. The account source
// here is shared with settings, which shows the profile from the same message.

import { clear, h } from "../dom";
import { quickRelay, relayErrorKey } from "../relay";
import type { Msg } from "../relay";
import type { Screen } from "../screen";
import { t } from "../texts";
import { note } from "../ui";

type AccountStatus = "idle" | "loading" | "ready" | "failed";

// The last `account` message and whether asking for it is under way or failed.
class AccountSource {
  msg: Msg | null = null;
  status: AccountStatus = "idle";
  error = "";
  private readonly fns = new Set<() => void>();
  private listening = false;
  private asking = false;
  private got = 0;

  subscribe(fn: () => void): () => void {
    this.listen();
    this.fns.add(fn);
    return () => this.fns.delete(fn);
  }

  // Asks the service for the account; an answer without the request's id counts as well.
  async load(): Promise<void> {
    this.listen();
    if (this.asking) return;
    this.asking = true;
    const before = this.got;
    if (this.status !== "ready") this.set("loading");
    try {
      await quickRelay.request({ t: "account_get" });
    } catch (e) {
      if (this.got === before) {
        this.error = relayErrorKey(e);
        this.set("failed");
      }
    } finally {
      this.asking = false;
    }
  }

  private listen(): void {
    if (this.listening) return;
    this.listening = true;
    quickRelay.onMessage((m) => {
      if (m.t !== "account") return;
      this.msg = m;
      this.got++;
      this.set("ready");
    });
  }

  private set(s: AccountStatus): void {
    this.status = s;
    for (const fn of [...this.fns]) fn();
  }
}

export const account = new AccountSource();

// A value of the service shown as it stands: objects as rows of their members, lists as items.
export function figures(v: unknown): Node {
  if (Array.isArray(v)) return h("ul", { class: "list" }, ...v.map((x) => h("li", {}, figures(x))));
  if (v !== null && typeof v === "object") {
    return h(
      "dl",
      { class: "figures" },
      ...Object.entries(v as Record<string, unknown>).flatMap(([k, x]) => [h("dt", {}, k), h("dd", {}, figures(x))]),
    );
  }
  return document.createTextNode(v === null || v === undefined ? "" : String(v));
}

// The loading, failed-with-retry or ready view of one member of the account message.
export function accountPart(el: HTMLElement, member: string, emptyKey: string): void {
  clear(el);
  el.dataset.status = account.status;
  if (account.status === "failed") {
    el.append(note("error", t(account.error || "error.general"), undefined, () => void account.load(), "account-retry"));
    return;
  }
  const m = account.msg;
  if (!m) {
    el.append(h("p", { class: "muted" }, t("usage.loading")));
    return;
  }
  const v = m[member];
  if (v === undefined || v === null) {
    el.append(h("p", { class: "muted" }, t(emptyKey)));
    return;
  }
  el.append(figures(v));
}

export function usageScreen(): Screen {
  const body = h("div", { class: "card", "data-testid": "usage" });
  return {
    mount(root) {
      root.append(h("h1", {}, t("section.usage")), h("p", { class: "lead" }, t("usage.about")), body);
      account.subscribe(() => accountPart(body, "usage", "usage.none"));
      accountPart(body, "usage", "usage.none");
    },
    show() {
      void account.load();
    },
  };
}
