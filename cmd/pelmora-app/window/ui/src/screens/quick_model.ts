// Pure pieces of quick automation: heads, error texts, chat ids and the shapes the chat side and
// the service send. Kept apart from the screen so the rules read in one place.

import { t } from "../texts";
import type { WindowState } from "../state";

export const SERVER_HEAD = "pelmora";

// The heads in order: the service's AI, then the local engines the chat side reports.
export function heads(state: WindowState): string[] {
  const local = (state.engines ?? []).filter((e) => typeof e === "string" && e !== "" && e !== SERVER_HEAD);
  return [SERVER_HEAD, ...local];
}

export function startHead(state: WindowState): string {
  const all = heads(state);
  if (all.includes(state.chatHead)) return state.chatHead;
  return all.length > 1 ? all[1] : SERVER_HEAD;
}

// The names the person knows the heads by; the engines' own names stay as they are elsewhere.
const HEAD_NAMES: Record<string, string> = { claude: "My Claude", codex: "My ChatGPT" };

export function headName(head: string): string {
  if (head === SERVER_HEAD) return t("quick.head.pelmora");
  return HEAD_NAMES[head] ?? head;
}

const LOCAL_RUN_CODES = new Set([
  "cli_missing",
  "cli_logged_out",
  "cli_rate_limited",
  "model_unavailable",
  "guard_failed",
  "probe_failed",
  "timeout",
  "locked",
  "device_off",
  "busy",
  "server_not_ready",
  "server_restarted",
  "app_closed",
]);

const SERVER_RUN_CODES = new Set([
  "ai_resting",
  "chrome_offline",
  "busy",
  "locked",
  "timeout",
  "tool_limit",
  "refusal",
  "too_long",
  "attach_bad",
  "stuck",
  "compact_failed",
  "app_offline",
  "engine_retired",
  "internal",
]);

const SEND_REFUSALS = new Set(["busy", "too_many", "too_long", "missing", "closed"]);

// The text of a run that ended in error, by who ran it.
export function runErrorText(code: string, local: boolean): string {
  if (local) return t(LOCAL_RUN_CODES.has(code) ? `quick.run.local.${code}` : "quick.run.local.general");
  return t(`quick.run.ai.${SERVER_RUN_CODES.has(code) ? code : "internal"}`);
}

// The text of a prompt the chat side would not take.
export function refusalText(code: string): string {
  return SEND_REFUSALS.has(code) ? t(`quick.refuse.${code}`) : t("error.general");
}

export const CHAT_ID = /^[A-Za-z0-9_-]{1,64}$/;

// A fresh id for a new chat of the service: 16 random bytes, URL-safe Base64 without padding.
export function newChatId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

export function base64(buf: ArrayBuffer): string {
  const bytes = new Uint8Array(buf);
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(bin);
}

// One entry of a chat as the page shows it, from either side.
export interface ShownItem {
  kind: "user" | "assistant" | "tool" | "error";
  text: string;
  ok?: boolean | null;
  code?: string;
  stopped?: boolean;
}

// A row of the history, from either side.
export interface ChatRow {
  id: string;
  title: string;
  running: boolean;
  engine: string;
}

// The chat side's list rows (id, engine, model, title, updated, running).
export function localRows(v: unknown): ChatRow[] {
  if (!Array.isArray(v)) return [];
  const rows: ChatRow[] = [];
  for (const r of v) {
    if (!r || typeof r !== "object") continue;
    const o = r as Record<string, unknown>;
    if (typeof o.id !== "string" || o.id === "") continue;
    rows.push({
      id: o.id,
      title: typeof o.title === "string" ? o.title : "",
      running: o.running === true,
      engine: typeof o.engine === "string" ? o.engine : "",
    });
  }
  return rows;
}

// The service's list rows (chatId, title, running).
export function serverRows(v: unknown): ChatRow[] {
  if (!Array.isArray(v)) return [];
  const rows: ChatRow[] = [];
  for (const r of v) {
    if (!r || typeof r !== "object") continue;
    const o = r as Record<string, unknown>;
    if (typeof o.chatId !== "string" || o.chatId === "") continue;
    rows.push({
      id: o.chatId,
      title: typeof o.title === "string" ? o.title : "",
      running: o.running === true,
      engine: SERVER_HEAD,
    });
  }
  return rows;
}

function str(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// A stored item of either side; the chat side names the failure `code`, the service `error`.
export function shownItem(v: unknown): ShownItem | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  switch (o.kind) {
    case "user":
    case "assistant":
      return { kind: o.kind, text: str(o.text), stopped: o.stopped === true };
    case "tool": {
      const name = str(o.name);
      const summary = str(o.summary);
      return { kind: "tool", text: summary ? `${name} · ${summary}` : name, ok: typeof o.ok === "boolean" ? o.ok : null };
    }
    case "error":
      return { kind: "error", text: "", code: str(o.code) || str(o.error) || "internal" };
    default:
      return null;
  }
}
