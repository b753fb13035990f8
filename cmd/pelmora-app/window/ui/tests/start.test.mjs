import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, helloState } from "./harness.mjs";

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

const shown = (p) => p.page.evaluate(() => document.body.dataset.screen);
const menu = (p) =>
  p.page.evaluate(() => [...document.querySelectorAll("[data-section]")].map((b) => b.dataset.section));

describe("start", () => {
  test("Hello comes before TakeOpenChat and the first screen is the state's section", async () => {
    const p = await h.open();
    await p.waitForCall("TakeOpenChat");
    const names = await p.names();
    assert.ok(names.indexOf("Hello") < names.indexOf("TakeOpenChat"), names.join(","));
    assert.equal(await shown(p), "computer");
    assert.equal(await p.page.evaluate(() => document.documentElement.lang), "en");
    // Kept for a person to look at (not committed).
    // A picture waits for the page to paint, which runs on the page's clock: time flows again.
    await p.page.clock.resume();
    await p.page.screenshot({ path: "test-results/connection-status.png" });
    assert.deepEqual(p.errors, []);
    assert.deepEqual(p.outside, []);
    await p.close();
  });

  test("a failing Hello starts from the default state in the web view's language", async () => {
    for (const [locale, lang] of [["ko-KR", "ko"], ["en-US", "en"]]) {
      const p = await h.open({ answers: { Hello: { __error: "internal" } }, locale });
      await p.waitForCall("TakeOpenChat");
      assert.equal(await shown(p), "computer");
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), lang);
      assert.equal(await p.page.getByTestId("status").getAttribute("data-online"), "false");
      await p.close();
    }
  });

  test("the texts follow the state's language", async () => {
    for (const [lang, title] of [["ko", "연결 상태"], ["en", "Connection status"], ["fr", "연결 상태"]]) {
      const p = await h.open({ state: helloState({ lang }) });
      await p.waitForCall("TakeOpenChat");
      assert.equal(await p.page.locator('[data-section="computer"]').textContent(), title);
      await p.close();
    }
  });
});

describe("theme", () => {
  test("the state's theme, else the stored one, else light", async () => {
    const cases = [
      [{ theme: "dark" }, { "pelmora.app.theme": "light" }, "dark"],
      [{ theme: "" }, { "pelmora.app.theme": "dark" }, "dark"],
      [{ theme: "purple" }, undefined, "light"],
      [{ theme: "" }, undefined, "light"],
    ];
    for (const [over, storage, want] of cases) {
      const p = await h.open({ state: helloState(over), storage });
      await p.waitForCall("TakeOpenChat");
      assert.equal(await p.page.evaluate(() => document.documentElement.dataset.theme), want, JSON.stringify(over));
      await p.close();
    }
  });

  test("until Hello answers, the stored theme is painted, and with none no page at all", async () => {
    const painted = (p) =>
      p.page.evaluate(() => [document.documentElement.dataset.theme ?? "", getComputedStyle(document.documentElement).display]);
    for (const [storage, before] of [
      [{ "pelmora.app.theme": "dark" }, ["dark", "block"]],
      [undefined, ["", "none"]],
    ]) {
      const p = await h.open({ answers: { Hello: { __hold: true } }, state: helloState({ theme: "dark" }), storage });
      await p.waitForCall("Hello");
      assert.deepEqual(await painted(p), before, JSON.stringify(storage));
      await p.release("Hello", JSON.stringify(helloState({ theme: "dark" })));
      await p.waitForCall("TakeOpenChat");
      assert.deepEqual(await painted(p), ["dark", "block"]);
      await p.close();
    }
  });

  test("system follows the appearance", async () => {
    const p = await h.open({ state: helloState({ theme: "system" }) });
    await p.waitForCall("TakeOpenChat");
    await p.page.emulateMedia({ colorScheme: "dark" });
    await p.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    await p.page.emulateMedia({ colorScheme: "light" });
    await p.page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    await p.close();
  });
});

describe("sections", () => {
  test("section events switch the screen without reporting it; the person's switches are reported", async () => {
    const p = await h.open();
    await p.waitForCall("TakeOpenChat");
    await p.emit("section", "settings");
    assert.equal(await shown(p), "settings");
    await p.emit("section", "nowhere");
    assert.equal(await shown(p), "settings");
    assert.equal((await p.names()).includes("SetSection"), false);
    await p.page.locator('[data-section="devices"]').click();
    assert.equal(await shown(p), "devices");
    const set = await p.waitForCall("SetSection");
    assert.deepEqual(set.map((c) => c.args), [["devices"]]);
    await p.close();
  });

  test("each screen opens at its top", async () => {
    const p = await h.open();
    await p.waitForCall("TakeOpenChat");
    await p.page.setViewportSize({ width: 720, height: 520 });
    const top = () => p.page.evaluate(() => document.querySelector(".screen").scrollTop);
    for (const [from, to] of [["computer", "settings"], ["settings", "agent"], ["agent", "computer"]]) {
      await p.page.locator(`[data-section="${from}"]`).click();
      await p.page.evaluate(() => document.querySelector(".screen").scrollTo(0, 10000));
      assert.ok((await top()) > 0, `${from} scrolls`);
      await p.page.locator(`[data-section="${to}"]`).click();
      assert.equal(await top(), 0, `${to} after ${from}`);
    }
    await p.close();
  });

  test("the current screen is marked, and looks different from an entry under the pointer", async () => {
    const p = await h.open();
    await p.waitForCall("TakeOpenChat");
    const look = (s) =>
      p.page.locator(`[data-section="${s}"]`).evaluate((b) => {
        const c = getComputedStyle(b);
        return `${c.backgroundColor} ${c.color} ${c.fontWeight} ${c.boxShadow}`;
      });
    assert.equal(await p.page.locator('[aria-current="page"]').getAttribute("data-section"), "computer");
    await p.page.locator('[data-section="usage"]').hover();
    assert.notEqual(await look("usage"), await look("computer"));
    await p.page.locator('[data-section="usage"]').click();
    assert.equal(await p.page.locator('[aria-current="page"]').getAttribute("data-section"), "usage");
    await p.close();
  });

  test("state events merge member by member but never move the section", async () => {
    const p = await h.open();
    await p.waitForCall("TakeOpenChat");
    await p.emit("state", { online: false, section: "settings" });
    assert.equal(await p.page.getByTestId("status").getAttribute("data-online"), "false");
    assert.equal(await shown(p), "computer");
    await p.emit("state", { online: true });
    assert.equal(await p.page.getByTestId("status").getAttribute("data-online"), "true");
    await p.close();
  });

  test("routines are in the menu only while the quick relay is ready", async () => {
    const p = await h.open({ answers: { QuickWatch: true } });
    await p.waitForCall("QuickWatch");
    assert.equal((await menu(p)).includes("routines"), false);
    await p.emit("quick", { t: "quick_ready" });
    await p.page.waitForSelector('[data-section="routines"]');
    await p.close();
  });
});

describe("setup", () => {
  const setup = (on) => helloState({ desktop: { ...helloState().desktop, setup: on, required: on } });

  test("the setup screen stands alone until the person leaves it, and comes back only after setup ended once", async () => {
    const p = await h.open({ state: setup(true) });
    await p.waitForCall("TakeOpenChat");
    assert.equal(await shown(p), "setup");
    assert.equal(await p.page.locator(".side").isVisible(), false);
    await p.emit("section", "settings");
    assert.equal(await shown(p), "setup");

    await p.page.getByTestId("setup-leave").click();
    assert.equal(await shown(p), "computer");
    await p.emit("state", { desktop: setup(true).desktop });
    assert.equal(await shown(p), "computer");
    await p.emit("state", { desktop: setup(false).desktop });
    await p.emit("state", { desktop: setup(true).desktop });
    assert.equal(await shown(p), "setup");
    await p.close();
  });
});

describe("open chat", () => {
  test("a chat from TakeOpenChat opens quick automation, and again on every open_chat", async () => {
    const p = await h.open({ answers: { TakeOpenChat: { __seq: ["c1", ""] } } });
    await p.waitForCall("TakeOpenChat");
    await p.page.waitForFunction(() => document.body.dataset.screen === "quick");
    await p.emit("section", "settings");
    await p.setAnswer("TakeOpenChat", "c2");
    await p.emit("open_chat", "");
    await p.waitForCall("TakeOpenChat", 2);
    await p.page.waitForFunction(() => document.body.dataset.screen === "quick");
    await p.close();
  });
});
