// The page's frame: the start sequence, the menu, the screens, the theme and the zoom keys.

import { call, callJSON, on } from "./bridge";
import { clear, h } from "./dom";
import { quickRelay } from "./relay";
import type { Ctx, Screen, Theme } from "./screen";
import { screens, setupScreen } from "./screens";
import { defaultState, isSection, mergeState, SECTIONS, textLang } from "./state";
import type { Section, WindowState } from "./state";
import { setLang, t } from "./texts";

const THEME_KEY = "pelmora.app.theme";
const THEMES: readonly Theme[] = ["light", "dark", "system"];

function isTheme(s: unknown): s is Theme {
  return typeof s === "string" && (THEMES as readonly string[]).includes(s);
}

function storedTheme(): string | null {
  try {
    return localStorage.getItem(THEME_KEY);
  } catch {
    return null;
  }
}

export class App {
  private state: WindowState = defaultState(navigator.language || "");
  private readonly stateFns = new Set<(s: WindowState) => void>();
  private readonly openFns = new Set<() => void>();
  private readonly zoomFns = new Set<(z: number) => void>();
  private current: Section = "computer";
  private openChat = "";
  private shownZoom = 0;
  private themeNow: Theme = "light";
  private setupLeft = false;
  private readonly mounted = new Map<string, { screen: Screen; root: HTMLElement }>();
  private nav!: HTMLElement;
  private main!: HTMLElement;
  private statusLine!: HTMLElement;
  private readonly dark = window.matchMedia("(prefers-color-scheme: dark)");

  constructor(private readonly root: HTMLElement) {}

  async start(): Promise<void> {
    // The page comes hidden (index.html) until its theme is known: the stored one at once, else
    // the state's, so the window's own background (the saved theme's colour) shows until then
    // rather than the light colours.
    const early = storedTheme();
    if (isTheme(early)) {
      this.applyTheme(early);
      document.documentElement.style.removeProperty("display");
    }
    try {
      const hello = await callJSON<WindowState>("Hello");
      // Hello sets every member, the section among them.
      this.state = { ...this.state, ...hello };
    } catch {
      // The default state stands.
    }
    setLang(textLang(this.state));
    this.applyTheme(this.startTheme());
    document.documentElement.style.removeProperty("display");
    this.dark.addEventListener("change", () => this.paintTheme());

    on("state", (text) => this.gotState(text));
    on("section", (name) => {
      if (isSection(name)) this.show(name);
    });
    on("open_chat", () => void this.askOpenChat());
    on("zoom", (text) => {
      const z = Number(text);
      if (z > 0) {
        this.shownZoom = z;
        for (const fn of [...this.zoomFns]) fn(z);
      }
    });
    quickRelay.listen();
    quickRelay.onStatus(() => this.renderNav());
    window.addEventListener("keydown", (e) => this.zoomKey(e));

    this.build();
    this.show(isSection(this.state.section) ? this.state.section : "computer");
    void this.askOpenChat();
    void quickRelay.watch();
  }

  private startTheme(): Theme {
    if (isTheme(this.state.theme)) return this.state.theme;
    const saved = storedTheme();
    return isTheme(saved) ? saved : "light";
  }

  private applyTheme(theme: Theme): void {
    this.themeNow = theme;
    this.paintTheme();
  }

  private paintTheme(): void {
    const dark = this.themeNow === "dark" || (this.themeNow === "system" && this.dark.matches);
    document.documentElement.dataset.theme = dark ? "dark" : "light";
  }

  private async askOpenChat(): Promise<void> {
    let id: unknown;
    try {
      id = await call("TakeOpenChat");
    } catch {
      return;
    }
    if (typeof id !== "string" || id === "") return;
    this.openChat = id;
    this.show("quick");
    for (const fn of [...this.openFns]) fn();
  }

  private gotState(text: string): void {
    let patch: Partial<WindowState>;
    try {
      patch = JSON.parse(text) as Partial<WindowState>;
    } catch {
      return;
    }
    const wasSetup = this.needsSetup();
    this.state = mergeState(this.state, patch);
    if (this.state.desktop && !this.state.desktop.setup) this.setupLeft = false;
    setLang(textLang(this.state));
    this.renderStatus();
    this.renderNav();
    if (wasSetup !== this.needsSetup()) this.show(this.current);
    for (const fn of [...this.stateFns]) fn(this.state);
  }

  private needsSetup(): boolean {
    return this.state.desktop?.setup === true && !this.setupLeft;
  }

  private ctx(): Ctx {
    return {
      state: () => this.state,
      onState: (fn) => {
        this.stateFns.add(fn);
        return () => this.stateFns.delete(fn);
      },
      go: (section) => this.choose(section),
      takeOpenChat: () => {
        const id = this.openChat;
        this.openChat = "";
        return id;
      },
      onOpenChat: (fn) => {
        this.openFns.add(fn);
        return () => this.openFns.delete(fn);
      },
      theme: () => this.themeNow,
      setTheme: (theme) => {
        try {
          localStorage.setItem(THEME_KEY, theme);
        } catch {
          // Kept for this page only.
        }
        this.applyTheme(theme);
        void call("SetTheme", theme).catch(() => {});
      },
      zoom: () => this.shownZoom,
      onZoom: (fn) => {
        this.zoomFns.add(fn);
        return () => this.zoomFns.delete(fn);
      },
      leaveSetup: () => {
        this.setupLeft = true;
        this.choose("computer");
      },
    };
  }

  private build(): void {
    clear(this.root);
    this.statusLine = h("div", { class: "status", role: "status", "data-testid": "status" });
    this.nav = h("nav", { class: "menu", "data-testid": "menu", "aria-label": t("app.name") });
    this.main = h("main", { class: "screen" });
    this.root.append(h("aside", { class: "side" }, h("div", { class: "brand" }, t("app.name")), this.nav, this.statusLine), this.main);
    this.renderNav();
    this.renderStatus();
  }

  private renderStatus(): void {
    quickRelay.online = this.state.online;
    this.statusLine.textContent = this.state.online ? t("status.online") : t("status.offline");
    this.statusLine.dataset.online = String(this.state.online);
  }

  private renderNav(): void {
    if (!this.nav) return;
    clear(this.nav);
    for (const s of SECTIONS) {
      if (s === "routines" && quickRelay.status !== "ready") continue;
      const b = h("button", { type: "button", "data-section": s, onclick: () => this.choose(s) }, t(`section.${s}`));
      if (s === this.current && !this.needsSetup()) b.setAttribute("aria-current", "page");
      this.nav.append(b);
    }
  }

  // A switch by the person: shown and reported.
  private choose(section: Section): void {
    this.show(section);
    void call("SetSection", section).catch(() => {});
  }

  private show(section: Section): void {
    this.current = section;
    const setup = this.needsSetup();
    document.body.classList.toggle("setup-alone", setup);
    const key = setup ? "setup" : section;
    for (const [k, m] of this.mounted) {
      if (k !== key && !m.root.hidden) {
        m.root.hidden = true;
        m.screen.hide?.();
      }
    }
    let m = this.mounted.get(key);
    if (!m) {
      const screen = setup ? setupScreen() : screens[section]();
      const root = h("section", { "data-screen": key });
      this.main.append(root);
      screen.mount(root, this.ctx());
      m = { screen, root };
      this.mounted.set(key, m);
    }
    m.root.hidden = false;
    // The screens share one scrolling area: each one opens at its top.
    if (document.body.dataset.screen !== key) this.main.scrollTop = 0;
    m.screen.show?.();
    document.body.dataset.screen = key;
    this.renderNav();
  }

  private zoomKey(e: KeyboardEvent): void {
    if (this.state.os !== "windows" || !e.ctrlKey) return;
    const step = e.key === "=" || e.key === "+" ? 1 : e.key === "-" ? -1 : e.key === "0" ? 0 : null;
    if (step === null) return;
    e.preventDefault();
    void call("ZoomBy", step)
      .then((z) => {
        if (typeof z === "number" && z > 0) {
          this.shownZoom = z;
          for (const fn of [...this.zoomFns]) fn(z);
        }
      })
      .catch(() => {});
  }
}
