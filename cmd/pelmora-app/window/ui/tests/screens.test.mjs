// Every screen, filled with what the application and the development service send, in both
// themes: axe-core finds no contrast, name or role fault (WCAG 2.1 A and AA), and at the
// window's smallest size (720 × 520) nothing runs off the side. One browser context per theme.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { Harness, fixture } from "./harness.mjs";

const AXE = await readFile(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

// The faults of the page as it stands, by rule, with where they are. axe-core takes its turns
// through the page's timers, whose clock stands still: it is moved on by the least step until
// axe has answered (in practice one step, so no time-out of the page comes due meanwhile).
async function faults(p) {
  await p.page.evaluate(AXE);
  await p.page.evaluate(() => {
    window.__faults = null;
    window.axe.run(document, { runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa"] } }).then(
      (r) => (window.__faults = r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ") + " " + (n.failureSummary ?? "").split("\n")[1]).join(" | ")}`)),
      (e) => (window.__faults = [`axe: ${e}`]),
    );
  });
  let found;
  while ((found = await p.page.evaluate(() => window.__faults)) === null) await p.runFor(1);
  return found;
}

// Nothing wider than the window: neither the page nor the scrolling screen.
async function overflow(p) {
  return p.page.evaluate(() => {
    const out = [];
    const main = document.querySelector(".screen");
    if (document.documentElement.scrollWidth > window.innerWidth) out.push(`page ${document.documentElement.scrollWidth}`);
    if (main && main.scrollWidth > main.clientWidth + 1) {
      const wide = [...main.querySelectorAll("*")].filter((e) => e.getBoundingClientRect().right > main.getBoundingClientRect().right + 1 && e.offsetParent !== null);
      out.push(`screen ${main.scrollWidth}>${main.clientWidth}: ${wide.slice(0, 3).map((e) => e.dataset.testid || e.className || e.tagName).join(", ")}`);
    }
    return out;
  });
}

// A relay request of this kind answered with a fixture message carrying its reqId.
async function answerQuick(p, kind, kase) {
  await p.page.waitForFunction(
    (kind) => window.__bridge.log.some((c) => c.name === "QuickSend" && JSON.parse(c.args[0]).t === kind),
    kind,
  );
  const req = (await p.quickSent()).filter((m) => m.t === kind).at(-1);
  await p.quick({ ...fixture.quickMsg(kase), reqId: req.reqId });
}

// Shows a screen by the menu, then fills it.
const SCREENS = [
  ["computer", async () => {}],
  [
    "quick",
    async (p) => {
      await p.emit("quick", fixture.event("quick", "quick_ready"));
      await p.emit("quick", fixture.event("quick", "chat_state.chat"));
      await answerQuick(p, "quick_settings_get", "quick_settings");
      await p.page.locator('[data-chat="c1"]').click();
      await p.emit("quick", fixture.event("quick", "chat_state.chat"));
      await p.page.locator('[data-kind="assistant"]').first().waitFor();
    },
  ],
  [
    "quick",
    async (p) => {
      await p.page.getByTestId("quick-head-claude").click();
      await p.page.locator('[data-chat="chat-1"]').click();
      await p.page.locator('[data-kind="tool"]').waitFor();
    },
  ],
  ["routines", async (p) => answerQuick(p, "routine_list", "routines")],
  [
    "devices",
    async (p) => {
      await p.page.getByTestId("invite-open").click();
      await answerQuick(p, "invite_open", "invite");
      await p.page.getByTestId("invite-url").waitFor();
    },
  ],
  ["agent", async () => {}],
  [
    "spaces",
    async (p) => {
      await p.emit("space", fixture.event("space", "space_state"));
      await p.emit("space", fixture.event("space", "space_tabs"));
      await p.page.locator('[data-testid="space-local"] img').waitFor();
    },
  ],
  ["usage", async (p) => answerQuick(p, "account_get", "account")],
  ["settings", async () => {}],
];

describe("screens", () => {
  for (const theme of ["light", "dark"]) {
    test(`every screen in the ${theme} theme: no contrast, name or role fault, nothing wider than the smallest window`, async () => {
      const p = await h.open({ state: fixture.state("ready", { theme }) });
      await p.waitForCall("TakeOpenChat");
      assert.equal(await p.page.evaluate(() => document.documentElement.dataset.theme), theme);
      const found = [];
      const check = async (name) => {
        for (const f of await faults(p)) found.push(`${name}: ${f}`);
        await p.page.setViewportSize({ width: 720, height: 520 });
        for (const o of await overflow(p)) found.push(`${name} at 720 × 520: ${o}`);
        await p.page.setViewportSize({ width: 960, height: 680 });
      };
      for (const [section, fill] of SCREENS) {
        await p.page.locator(`[data-section="${section}"]`).click();
        await p.page.waitForSelector(`[data-screen="${section}"]:not([hidden])`);
        await fill(p);
        await check(section);
      }
      // Offline: the notes of a link that is down.
      await p.emit("state", fixture.event("state", "offline"));
      await p.page.locator('[data-section="devices"]').click();
      await p.page.getByTestId("devices-offline").waitFor();
      await check("devices offline");
      // The setup screen, alone.
      await p.emit("state", { desktop: fixture.desktop("setup") });
      await p.page.waitForSelector('[data-screen="setup"]:not([hidden])');
      await check("setup");
      assert.deepEqual(found, []);
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});
