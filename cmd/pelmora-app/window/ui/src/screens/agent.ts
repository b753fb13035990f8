// Add to your agent: how to give other AI agents the service's tool endpoint (the state's
// mcpUrl). The texts are built here from the table below; the page only copies them and opens
// the agents' own settings pages.

import { call, errorCode } from "../bridge";
import { clear, h } from "../dom";
import type { Ctx, Screen } from "../screen";
import { t } from "../texts";
import { button, codeBlock, note as noteBox, tab, tabList } from "../ui";

interface Agent {
  id: string;
  // Commands to run by hand, built from the endpoint; none for agents set up in their own app.
  commands: (url: string) => string[];
  // A settings or help page of the agent, opened in the browser.
  link?: string;
  steps: number;
}

export const AGENTS: Agent[] = [
  {
    id: "claudecode",
    commands: (url) => [`claude mcp add --transport http pelmora ${url}`, "claude mcp list"],
    steps: 3,
  },
  {
    id: "codex",
    commands: (url) => [`codex mcp add pelmora --url ${url}`, "codex mcp login pelmora"],
    steps: 3,
  },
  {
    id: "chatgpt",
    commands: () => [],
    link: "https://chatgpt.com/#settings/Connectors",
    steps: 3,
  },
  {
    id: "claude",
    commands: () => [],
    link: "https://claude.ai/settings/connectors",
    steps: 3,
  },
  {
    id: "other",
    commands: () => [],
    steps: 2,
  },
];

// Known failures of the bridge's page openers have their own text.
const OPEN_ERRORS: Record<string, string> = { "열 수 없는 주소": "agent.error.address" };

export function agentScreen(): Screen {
  let ctx: Ctx;
  let chosen = AGENTS[0].id;
  let body: HTMLElement;
  let tabs: HTMLElement;
  let noteEl: HTMLElement;

  function note(text: string, error: boolean): void {
    clear(noteEl);
    if (text !== "") noteEl.append(noteBox(error ? "error" : "info", text, "agent-note"));
  }

  async function open(link: string): Promise<void> {
    try {
      await call("OpenLink", link);
      note("", false);
    } catch (e) {
      const key = OPEN_ERRORS[errorCode(e)];
      note(key ? t(key) : t("error.general"), true);
    }
  }

  function render(): void {
    clear(tabs);
    for (const a of AGENTS) {
      const b = tab(t(`agent.${a.id}.name`), a.id === chosen, () => {
        chosen = a.id;
        note("", false);
        render();
        tabs.querySelector<HTMLElement>(`[data-agent="${a.id}"]`)?.focus();
      });
      b.dataset.agent = a.id;
      tabs.append(b);
    }
    clear(body);
    const url = ctx.state().mcpUrl;
    if (!url) {
      body.append(h("p", { class: "muted", "data-testid": "agent-no-url" }, t("agent.noUrl")));
      return;
    }
    const a = AGENTS.find((x) => x.id === chosen) ?? AGENTS[0];
    const steps = h("ol", { class: "agent-steps" });
    for (let i = 1; i <= a.steps; i++) steps.append(h("li", {}, t(`agent.${a.id}.step${i}`, { url })));
    body.append(h("h2", {}, t(`agent.${a.id}.name`)), steps, h("h3", {}, t("agent.paste")), codeBlock(t(`agent.${a.id}.message`, { url }), "agent-message"));
    const cmds = a.commands(url);
    if (cmds.length > 0) body.append(h("h3", {}, t("agent.commands")), codeBlock(cmds.join("\n"), "agent-commands"));
    body.append(h("h3", {}, t("agent.address")), codeBlock(url, "agent-url"));
    body.append(h("h3", {}, t("agent.see")), h("p", { "data-testid": "agent-see" }, t(`agent.${a.id}.see`)));
    const link = a.link;
    if (link) {
      body.append(h("div", { class: "actions" }, button(t("agent.openSettings"), { kind: "primary", testid: "agent-open", onclick: () => void open(link) })));
    }
  }

  return {
    mount(root, c) {
      ctx = c;
      tabs = tabList(t("section.agent"), "agent-tabs");
      tabs.classList.add("agent-tabs");
      noteEl = h("div", { "data-testid": "agent-status" });
      body = h("div", { class: "card", role: "tabpanel", "data-testid": "agent-body" });
      root.append(h("h1", {}, t("section.agent")), h("p", { class: "lead" }, t("agent.intro")), tabs, noteEl, body);
      ctx.onState(() => render());
      render();
    },
  };
}
