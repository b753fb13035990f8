// The quick relay: the page's messages go to the service inside `quick` messages (QuickSend);
// the service's `quick` and `quick_ready` messages come back as the `quick` event. Shared by
// quick automation, routines, devices, usage and settings.

import { callFlag, on } from "./bridge";

export type Msg = Record<string, unknown> & { t?: string; reqId?: string };

// How long the relay may take to say it is ready, and a request to be answered.
export const READY_WAIT_MS = 5000;
export const REQUEST_WAIT_MS = 15000;

export type RelayStatus = "idle" | "waiting" | "ready" | "unavailable";

// A relay request that got no answer in time ("timeout"), or could not be sent: "offline"
// while the computer's link is down, else "failed".
export class RelayError extends Error {}

// The text of a relay request that failed, by why it failed.
export function relayErrorKey(e: unknown): string {
  if (!(e instanceof RelayError)) return "error.general";
  return e.message === "timeout" ? "error.timeout" : e.message === "offline" ? "error.offline" : "error.general";
}

class QuickRelay {
  status: RelayStatus = "idle";
  // The computer's link to the service, as the window state last said.
  online = true;
  private readonly listeners = new Set<(m: Msg) => void>();
  private readonly statusListeners = new Set<(s: RelayStatus) => void>();
  private readonly pending = new Map<string, { resolve: (m: Msg) => void; timer: number }>();
  private timer = 0;
  private seq = 0;
  private subscribed = false;

  // Subscribes to the service's quick messages; called once at start.
  listen(): void {
    if (this.subscribed) return;
    this.subscribed = true;
    on("quick", (text) => this.receive(text));
  }

  // Asks the service for the quick messages; unavailable when no quick_ready comes in time.
  async watch(): Promise<void> {
    this.listen();
    if (this.status !== "ready") this.setStatus("waiting");
    const ok = await callFlag("QuickWatch");
    if (!ok) {
      if (this.status !== "ready") this.setStatus("unavailable");
      return;
    }
    window.clearTimeout(this.timer);
    this.timer = window.setTimeout(() => {
      if (this.status !== "ready") this.setStatus("unavailable");
    }, READY_WAIT_MS);
  }

  send(msg: Msg): Promise<boolean> {
    return callFlag("QuickSend", JSON.stringify(msg));
  }

  // Sends a message with a fresh reqId and answers the service's message carrying it.
  request(msg: Msg, waitMs = REQUEST_WAIT_MS): Promise<Msg> {
    const reqId = `q${++this.seq}-${Date.now().toString(36)}`;
    return new Promise<Msg>((resolve, reject) => {
      const timer = window.setTimeout(() => {
        this.pending.delete(reqId);
        reject(new RelayError("timeout"));
      }, waitMs);
      this.pending.set(reqId, { resolve, timer });
      void this.send({ ...msg, reqId }).then((ok) => {
        if (ok) return;
        window.clearTimeout(timer);
        this.pending.delete(reqId);
        reject(new RelayError(this.online ? "failed" : "offline"));
      });
    });
  }

  // Every inner message of the service's `quick` messages.
  onMessage(fn: (m: Msg) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  onStatus(fn: (s: RelayStatus) => void): () => void {
    this.statusListeners.add(fn);
    return () => this.statusListeners.delete(fn);
  }

  private setStatus(s: RelayStatus): void {
    if (this.status === s) return;
    this.status = s;
    for (const fn of [...this.statusListeners]) fn(s);
  }

  private receive(text: string): void {
    let outer: Msg;
    try {
      outer = JSON.parse(text) as Msg;
    } catch {
      return;
    }
    if (outer.t === "quick_ready") {
      window.clearTimeout(this.timer);
      this.setStatus("ready");
      return;
    }
    if (outer.t !== "quick" || typeof outer.msg !== "object" || outer.msg === null) return;
    const m = outer.msg as Msg;
    if (typeof m.reqId === "string") {
      const p = this.pending.get(m.reqId);
      if (p) {
        this.pending.delete(m.reqId);
        window.clearTimeout(p.timer);
        p.resolve(m);
      }
    }
    for (const fn of [...this.listeners]) fn(m);
  }
}

export const quickRelay = new QuickRelay();
