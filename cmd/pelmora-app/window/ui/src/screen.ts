// What a screen gets from the page, and what it gives.

import type { Section, WindowState } from "./state";

export type Theme = "light" | "dark" | "system";

export interface Ctx {
  state(): WindowState;
  // Called with the new state after every `state` event.
  onState(fn: (s: WindowState) => void): () => void;
  // Switches the screen as the person asked (reported to the application).
  go(section: Section): void;
  // The chat an end-of-run notice asked to open, taken once; "" when none.
  takeOpenChat(): string;
  // Called when a chat to open arrived.
  onOpenChat(fn: () => void): () => void;
  theme(): Theme;
  setTheme(theme: Theme): void;
  // The zoom the window shows, 0 until known.
  zoom(): number;
  onZoom(fn: (z: number) => void): () => void;
  // Leaves the setup screen for the connection status.
  leaveSetup(): void;
}

export interface Screen {
  // Builds the screen into its root; called once, before it is first shown.
  mount(root: HTMLElement, ctx: Ctx): void;
  show?(): void;
  hide?(): void;
}
