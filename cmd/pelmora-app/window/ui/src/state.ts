// The window state: Hello's object, with every `state` event merged in member by member, except
// `section`, which only Hello sets.

export type Section =
  | "quick"
  | "routines"
  | "devices"
  | "agent"
  | "spaces"
  | "computer"
  | "usage"
  | "settings";

// The menu's order.
export const SECTIONS: readonly Section[] = [
  "quick",
  "routines",
  "devices",
  "agent",
  "spaces",
  "computer",
  "usage",
  "settings",
];

export function isSection(s: unknown): s is Section {
  return typeof s === "string" && (SECTIONS as readonly string[]).includes(s);
}

export interface DesktopInfo {
  allowed: boolean;
  perm: string;
  engine: string;
  ax: string;
  screen: string;
  answered: boolean;
  setup: boolean;
  required: boolean;
  grants: Record<string, string>; // kind -> "on" or "off"
  grantKeys: string[];
}

export interface DeviceRow {
  id: string;
  name: string;
  os?: string;
  online: boolean;
  locked?: boolean;
  self?: boolean;
  brand?: string;
}

export interface Devices {
  browsers: DeviceRow[];
  computers: DeviceRow[];
}

export interface WindowState {
  chatHead: string;
  chatModels: Record<string, string>;
  desktop: DesktopInfo | null;
  devices: Devices | null;
  email: string;
  engines: string[];
  lang: string;
  mcpUrl: string;
  online: boolean;
  os: string;
  section: string;
  theme: string;
  version: string;
}

// The state when Hello fails: nothing known, offline, no computer control.
export function defaultState(viewLanguage: string): WindowState {
  return {
    chatHead: "",
    chatModels: {},
    desktop: null,
    devices: null,
    email: "",
    engines: [],
    lang: viewLanguage.toLowerCase().startsWith("ko") ? "ko" : "en",
    mcpUrl: "",
    online: false,
    os: "",
    section: "computer",
    theme: "",
    version: "",
  };
}

// Merges a `state` event into the state, member by member; `section` is kept.
export function mergeState(state: WindowState, patch: Partial<WindowState>): WindowState {
  const next = { ...state } as Record<string, unknown>;
  for (const [k, v] of Object.entries(patch)) {
    if (k === "section") continue;
    next[k] = v;
  }
  return next as unknown as WindowState;
}

// The language of the texts: English only when the state says so.
export function textLang(state: WindowState): "ko" | "en" {
  return state.lang === "en" ? "en" : "ko";
}
