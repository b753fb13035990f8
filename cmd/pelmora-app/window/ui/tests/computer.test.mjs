import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, fixture, helloState } from "./harness.mjs";

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

const desktop = (over = {}) => fixture.desktop("ready", over);
const withDesktop = (over = {}, top = {}) => helloState({ desktop: desktop(over), ...top });
const text = (p, id) => p.page.getByTestId(id).textContent();
const argsOf = async (p, name) => (await p.calls()).filter((c) => c.name === name).map((c) => c.args);

async function openComputer(opts = {}) {
  const p = await h.open(opts);
  await p.waitForCall("TakeOpenChat");
  await p.page.waitForSelector('[data-screen="computer"]');
  return p;
}

async function done(p) {
  assert.deepEqual(p.errors, []);
  assert.deepEqual(p.outside, []);
  await p.close();
}

describe("this computer", () => {
  const UNPAIR_FAILED = "Could not disconnect. Please try again in a moment.";
  const UNINSTALL_FAILED = "Could not remove the app. Please delete Pelmora from the Applications folder by hand.";
  const cases = [
    ["unpair", "Unpair", true, "true", "This computer is disconnected."],
    ["unpair", "Unpair", false, "false", UNPAIR_FAILED],
    ["unpair", "Unpair", "yes", "false", UNPAIR_FAILED],
    ["unpair", "Unpair", { __error: "offline" }, "false", UNPAIR_FAILED],
    ["uninstall", "Uninstall", true, "true", "The app was removed."],
    ["uninstall", "Uninstall", false, "false", UNINSTALL_FAILED],
    ["uninstall", "Uninstall", { __error: "internal" }, "false", UNINSTALL_FAILED],
  ];
  for (const [id, op, answer, ok, want] of cases) {
    test(`${op} answering ${JSON.stringify(answer)} is done only after the confirmation and shows its outcome`, async () => {
      const p = await openComputer({ answers: { [op]: answer } });
      await p.page.getByTestId(`${id}-start`).click();
      await p.page.getByTestId(`${id}-cancel`).click();
      assert.equal((await p.names()).includes(op), false, "cancel must not act");
      await p.page.getByTestId(`${id}-start`).click();
      await p.page.getByTestId(`${id}-confirm`).click();
      await p.page.waitForSelector(`[data-testid="${id}-result"][data-ok="${ok}"]`);
      assert.equal(await text(p, `${id}-result`), want);
      assert.deepEqual(await argsOf(p, op), [[]]);
      await done(p);
    });
  }

  test("the outcome stays when a state event redraws the screen", async () => {
    const p = await openComputer({ answers: { Unpair: false } });
    await p.page.getByTestId("unpair-start").click();
    await p.page.getByTestId("unpair-confirm").click();
    await p.page.waitForSelector('[data-testid="unpair-result"][data-ok="false"]');
    await p.emit("state", { online: false });
    assert.equal(await text(p, "unpair-result"), UNPAIR_FAILED);
    await done(p);
  });
});

describe("connection status", () => {
  test("account, link, version and permission rows follow the state", async () => {
    const p = await openComputer({ state: withDesktop({ ax: "granted", screen: "denied", engine: "missing" }) });
    assert.equal(await text(p, "email"), "person@example.com");
    assert.equal(await text(p, "link"), "Connected");
    assert.equal(await text(p, "version"), "1.2.3");
    assert.equal(await text(p, "perm-ax"), "Granted");
    assert.equal(await text(p, "perm-screen"), "Denied");
    assert.equal(await p.page.getByTestId("engine").isVisible(), true);
    assert.match(await text(p, "login-start"), /starts by itself when you log in/);

    await p.emit("state", { online: false, email: "", desktop: desktop({ ax: "", screen: "unknown", engine: "ready" }) });
    assert.equal(await text(p, "link"), "Disconnected, reconnecting");
    assert.equal(await text(p, "email"), "Not known yet");
    assert.equal(await text(p, "perm-ax"), "Not checked yet");
    assert.equal(await text(p, "perm-screen"), "Not checked yet");
    assert.equal(await p.page.getByTestId("engine").count(), 0);
    await done(p);
  });

  test("a build without computer control says so and offers no switches", async () => {
    const p = await openComputer({ state: helloState({ desktop: null }) });
    await p.page.getByTestId("desktop-none").waitFor();
    assert.equal(await p.page.getByTestId("desktop-switch").count(), 0);
    assert.equal(await p.page.getByTestId("grants").count(), 0);
    await done(p);
  });

  test("the computer control switch calls SetDesktop with the new value", async () => {
    const p = await openComputer({ state: withDesktop({ allowed: true }) });
    await p.page.getByTestId("desktop-switch").click();
    assert.deepEqual(await argsOf(p, "SetDesktop"), [[false]]);
    await p.emit("state", { desktop: desktop({ allowed: false }) });
    assert.equal(await p.page.getByTestId("desktop-switch").isChecked(), false);
    await p.page.getByTestId("desktop-switch").click();
    assert.deepEqual(await argsOf(p, "SetDesktop"), [[false], [true]]);
    await done(p);
  });

  test("the dashboard opens the web origin through Open; a refusal is shown", async () => {
    const p = await openComputer({ answers: { Open: { __error: "열 수 없는 주소" } } });
    await p.page.getByTestId("dashboard").click();
    const [[url]] = await argsOf(p, "Open");
    assert.match(url, /^https:\/\//);
    await p.page.waitForFunction(() => document.querySelector('[data-testid="dashboard-error"]').textContent !== "");
    await done(p);
  });
});

describe("grants", () => {
  const cases = [
    [["physical", "terminal"], ["physical", "terminal"]],
    [["terminal"], ["terminal"]],
    [["terminal", "camera"], ["terminal"]],
    [[], []],
  ];
  for (const [keys, want] of cases) {
    test(`grantKeys ${JSON.stringify(keys)} offer ${JSON.stringify(want)}`, async () => {
      const p = await openComputer({ state: withDesktop({ grantKeys: keys, grants: { physical: "on", terminal: "off", camera: "on" } }) });
      const shown = await p.page.evaluate(() =>
        [...document.querySelectorAll('[data-testid^="grant-"]')].map((e) => e.dataset.testid).filter((t) => t !== "grant-error"),
      );
      assert.deepEqual(shown, want.map((k) => `grant-${k}`));
      await done(p);
    });
  }

  test("the switches show the grants as the application sends them, and one click changes a grant once", async () => {
    // As Hello gives it: physical "off", terminal "on".
    const p = await openComputer({ answers: { SetGrant: null } });
    assert.equal(await p.page.getByTestId("grant-physical").isChecked(), false);
    assert.equal(await p.page.getByTestId("grant-terminal").isChecked(), true);

    await p.page.getByTestId("grant-physical").click();
    await p.waitForCall("SetGrant");
    // The application's state after the change.
    await p.emit("state", fixture.event("state", "grantOn"));
    assert.equal(await p.page.getByTestId("grant-physical").isChecked(), true);
    await p.page.getByTestId("grant-physical").click();
    await p.waitForCall("SetGrant", 2);
    await p.emit("state", fixture.event("state", "grantOff"));
    assert.equal(await p.page.getByTestId("grant-physical").isChecked(), false);
    assert.deepEqual(await argsOf(p, "SetGrant"), [["physical", true], ["physical", false]]);

    // While the application has not answered, the switch takes no second click.
    await p.setAnswer("SetGrant", { __hold: true });
    await p.page.getByTestId("grant-terminal").click();
    await p.waitForCall("SetGrant", 3);
    assert.equal(await p.page.getByTestId("grant-terminal").isDisabled(), true);
    await p.page.getByTestId("grant-terminal").click({ force: true });
    await p.release("SetGrant", null);
    await p.page.locator('[data-testid="grant-terminal"]:not([disabled])').waitFor();
    assert.deepEqual((await argsOf(p, "SetGrant")).at(-1), ["terminal", false]);
    assert.equal((await argsOf(p, "SetGrant")).length, 3);
    await done(p);
  });

  test("a grant that fails is put back and says so; terminal warns about terminal apps", async () => {
    const p = await openComputer({ answers: { SetGrant: fixture.answer("SetGrant", "unknown") } });
    assert.match(await p.page.getByTestId("grants").textContent(), /also blocks terminal apps/);
    await p.page.getByTestId("grant-terminal").click();
    await p.page.getByTestId("grant-error").getByText("Something went wrong").waitFor();
    assert.equal(await p.page.getByTestId("grant-terminal").isChecked(), true);
    assert.deepEqual(await argsOf(p, "SetGrant"), [["terminal", false]]);
    await done(p);
  });

  test("the terminal notice shows until closed, not when already seen (only true counts as seen), and not while agents cannot run commands", async () => {
    const off = fixture.desktop("off");
    const noTerminal = desktop({ grants: { physical: "off", terminal: "off" } });
    const cases = [
      [false, undefined, 1],
      [true, undefined, 0],
      ["seen", undefined, 1],
      [{ __error: "internal" }, undefined, 1],
      [false, off, 0],
      [false, noTerminal, 0],
    ];
    for (const [seen, d, shown] of cases) {
      const p = await openComputer({ answers: { TerminalNoticeSeen: seen }, state: d ? withDesktop(d) : undefined });
      await p.waitForCall("TerminalNoticeSeen");
      await p.page.getByTestId("grants").waitFor();
      // The answer may land after the first drawing.
      await p.page.waitForFunction((n) => document.querySelectorAll('[data-testid="terminal-notice"]').length === n, shown);
      if (shown) {
        await p.page.getByTestId("terminal-notice-close").click();
        await p.waitForCall("MarkTerminalNoticeSeen");
        assert.equal(await p.page.getByTestId("terminal-notice").count(), 0);
        await p.emit("state", { online: true });
        assert.equal(await p.page.getByTestId("terminal-notice").count(), 0);
      }
      await done(p);
    }
  });
});

describe("the screen's rows", () => {
  test("starting at login is told with the app's facts, and rows that do something read alike", async () => {
    const p = await openComputer();
    const login = p.page.getByTestId("login-start");
    assert.equal(await login.evaluate((e) => e.closest(".card")?.querySelector("h2")?.textContent), "Account and link");
    assert.equal(await p.page.getByTestId("notify").evaluate((e) => e.closest(".card").querySelector('[data-testid="login-start"]')), null);
    // The titles of This computer's rows look as the switches' titles do.
    const look = (selector) => p.page.locator(selector).first().evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).fontWeight].join(" "));
    const switchTitle = await look(".switch-row > span");
    for (const id of ["unpair", "uninstall"]) assert.equal(await look(`[data-testid="${id}"] .action-title`), switchTitle, id);
    // Values start in one column, as the usage figures do.
    const lefts = await p.page.locator(".kv > :last-child").evaluateAll((els) => els.map((e) => [Math.round(e.getBoundingClientRect().left), getComputedStyle(e).textAlign]));
    assert.ok(lefts.length >= 3);
    for (const [left, align] of lefts) assert.deepEqual([left, align], [lefts[0][0], "start"]);
    await done(p);
  });
});

describe("terminal history", () => {
  const entries = [
    { at: "2026-12-16T10:00:00+09:00", command: "ls -la", cwd: "/", exit: 0, ms: 1520, source: "quick", action: "run" },
    { at: "2026-12-16T10:01:00Z", command: "sleep 100", cwd: "/", exit: -1, ms: 30000, source: "mcp", action: "run", timed_out: true },
    { at: "2026-12-16T10:02:00Z", command: "npm run dev", cwd: "/", ms: 0, source: "mcp", action: "background" },
    { at: "2026-12-16T10:03:00Z", command: "job-a", cwd: "/", exit: 143, ms: 200, action: "stop", by: "quit" },
    { at: "2026-12-16T10:04:00Z", command: "job-b", cwd: "/", ms: 6000, action: "stop", by: "update" },
    { at: "2026-12-16T10:05:00Z", command: "job-c", cwd: "/", exit: 0, ms: 10, action: "stop", by: "off" },
    { at: "2026-12-16T10:06:00Z", command: "job-d", cwd: "/", exit: 0, ms: 10, source: "mcp", action: "stop" },
  ];

  test("each entry shows its command, exit code, time-out, background, stop reason, who ran it and seconds", async () => {
    const p = await openComputer({ answers: { TerminalHistory: JSON.stringify(entries) } });
    await p.page.waitForFunction((n) => document.querySelectorAll('[data-testid="history-item"]').length === n, entries.length);
    const items = await p.page.evaluate(() =>
      [...document.querySelectorAll('[data-testid="history-item"]')].map((li) => ({
        command: li.querySelector("code").textContent,
        tags: li.querySelector(".history-tags").textContent,
      })),
    );
    assert.deepEqual(items.map((i) => i.command), entries.map((e) => e.command));
    const has = (i, ...parts) => parts.forEach((s) => assert.ok(items[i].tags.includes(s), `${items[i].tags} lacks ${s}`));
    const lacks = (i, ...parts) => parts.forEach((s) => assert.ok(!items[i].tags.includes(s), `${items[i].tags} has ${s}`));
    has(0, "Exit code 0", "1.5 s", "Quick automation");
    lacks(0, "Timed out", "Agent");
    has(1, "Exit code -1", "Timed out", "30 s", "Agent");
    has(2, "Background", "Agent");
    lacks(2, "Exit code", " s ·");
    has(3, "Stopped as the app quit", "Exit code 143", "0.2 s");
    lacks(3, "Agent", "Quick automation");
    has(4, "Stopped for an update", "6 s");
    lacks(4, "Exit code");
    has(5, "Stopped as terminal commands were switched off");
    has(6, "Stopped", "Agent");
    await done(p);
  });

  test("an empty history says so; a failed read offers to try again", async () => {
    const p = await openComputer({ answers: { TerminalHistory: "[]" } });
    await p.page.getByTestId("history-empty").waitFor();
    await p.setAnswer("TerminalHistory", { __error: "internal" });
    await p.page.getByTestId("history-refresh").click();
    await p.page.getByTestId("history-retry").waitFor();
    await p.setAnswer("TerminalHistory", JSON.stringify(entries.slice(0, 1)));
    await p.page.getByTestId("history-retry").click();
    await p.page.waitForFunction(() => document.querySelectorAll('[data-testid="history-item"]').length === 1);
    await done(p);
  });

  test("a command is shown as text, never as markup", async () => {
    const evil = [{ command: '<img src=x onerror="window.__pwned=1">', ms: 0, action: "run", exit: 0 }];
    const p = await openComputer({ answers: { TerminalHistory: JSON.stringify(evil) } });
    await p.page.getByTestId("history-item").waitFor();
    assert.equal(await p.page.locator('[data-testid="history"] img').count(), 0);
    assert.equal(await p.page.locator('[data-testid="history-item"] code').textContent(), evil[0].command);
    await done(p);
  });
});

describe("notifications", () => {
  const cases = [
    ["on", "on", false],
    ["off", "off", true],
    ["unknown", "unknown", true],
    ["maybe", "unknown", true],
    [true, "unknown", true],
    [{ __error: "internal" }, "unknown", true],
  ];
  for (const [answer, want, button] of cases) {
    test(`NotifyState ${JSON.stringify(answer)} shows ${want}`, async () => {
      const p = await openComputer({ answers: { NotifyState: answer } });
      await p.page.waitForSelector(`[data-testid="notify"][data-state="${want}"]`);
      assert.equal(await p.page.getByTestId("notify-open").count(), button ? 1 : 0);
      if (button) {
        await p.page.getByTestId("notify-open").click();
        await p.waitForCall("OpenNotifySettings");
      }
      await done(p);
    });
  }
});

describe("setup", () => {
  const setupState = (over, os = "darwin") =>
    withDesktop({ setup: true, required: true, allowed: false, answered: false, ax: "unknown", screen: "unknown", ...over }, { os });
  const steps = (p) =>
    p.page.evaluate(() => [...document.querySelectorAll('[data-screen="setup"] .steps > li')].map((s) => `${s.dataset.testid}:${s.dataset.done}`));

  test("on macOS: allow, then Accessibility and Screen Recording, each done once granted", async () => {
    const p = await h.open({ state: setupState({}) });
    await p.page.waitForSelector('[data-screen="setup"]');
    assert.deepEqual(await steps(p), ["setup-allow:false", "setup-ax:false", "setup-screen:false"]);
    await p.page.getByTestId("setup-allow-button").click();
    await p.waitForCall("Allow");
    await p.page.getByTestId("setup-ax-open").click();
    await p.page.getByTestId("setup-screen-open").click();
    assert.deepEqual(await argsOf(p, "OpenPermission"), [["ax"], ["screen"]]);

    await p.emit("state", { desktop: setupState({ allowed: true, answered: true, ax: "granted" }).desktop });
    assert.deepEqual(await steps(p), ["setup-allow:true", "setup-ax:true", "setup-screen:false"]);
    await p.emit("state", { desktop: setupState({ allowed: true, answered: true, ax: "granted", screen: "granted" }).desktop });
    assert.deepEqual(await steps(p), ["setup-allow:true", "setup-ax:true", "setup-screen:true"]);
    assert.equal(await p.page.getByTestId("setup-leave").isVisible(), true);
    await done(p);
  });

  test("elsewhere only the allow step", async () => {
    const p = await h.open({ state: setupState({}, "linux") });
    await p.page.waitForSelector('[data-screen="setup"]');
    assert.deepEqual(await steps(p), ["setup-allow:false"]);
    await done(p);
  });

  const resets = [
    ["ax", "", "done", null],
    ["ax", "failed", "line", "tccutil reset Accessibility com.pelmora.app"],
    ["ax", "unknown", "line", "tccutil reset Accessibility com.pelmora.app"],
    ["screen", "unsupported", "line", "tccutil reset ScreenCapture com.pelmora.app"],
    ["screen", { __error: "internal" }, "line", "tccutil reset ScreenCapture com.pelmora.app"],
    ["screen", "granted", "granted", null],
  ];
  for (const [kind, answer, outcome, line] of resets) {
    test(`ResetPermission ${kind} answering ${JSON.stringify(answer)} gives ${outcome}`, async () => {
      const p = await h.open({
        state: setupState({ allowed: true, answered: true, ax: "denied", screen: "denied" }),
        answers: { ResetPermission: answer, CopyText: true },
      });
      await p.page.getByTestId(`setup-${kind}-reset`).click();
      await p.page.waitForSelector(`[data-testid="setup-${kind}-reset-result"][data-outcome="${outcome}"]`);
      assert.deepEqual(await argsOf(p, "ResetPermission"), [[kind]]);
      const result = await text(p, `setup-${kind}-reset-result`);
      if (outcome === "done") assert.match(result, /add Pelmora to the list again/);
      if (line) {
        assert.equal(await text(p, `setup-${kind}-line`), line);
        await p.page.getByTestId(`setup-${kind}-copy`).click();
        await p.page.waitForFunction((id) => document.querySelector(`[data-testid="${id}"]`).textContent !== "", `setup-${kind}-copy-said`);
        assert.deepEqual(await argsOf(p, "CopyText"), [[line]]);
        assert.equal(await text(p, `setup-${kind}-copy-said`), "Copied.");
        // A re-check of the permissions must not wipe the line.
        await p.emit("state", { online: true });
        assert.equal(await text(p, `setup-${kind}-line`), line);
      } else {
        assert.equal(await p.page.getByTestId(`setup-${kind}-line`).count(), 0);
      }
      await done(p);
    });
  }

  test("a copy that fails says so", async () => {
    const p = await h.open({
      state: setupState({ allowed: true, answered: true, ax: "denied" }),
      answers: { ResetPermission: "failed", CopyText: false },
    });
    await p.page.getByTestId("setup-ax-reset").click();
    await p.page.getByTestId("setup-ax-copy").click();
    await p.page.waitForFunction(() => document.querySelector('[data-testid="setup-ax-copy-said"]').textContent !== "");
    assert.equal(await text(p, "setup-ax-copy-said"), "Could not copy.");
    await done(p);
  });

  test("no re-register offer while a permission is not denied", async () => {
    const p = await h.open({ state: setupState({ ax: "unknown", screen: "granted" }) });
    await p.page.waitForSelector('[data-screen="setup"]');
    assert.equal(await p.page.getByTestId("setup-ax-reset").count(), 0);
    assert.equal(await p.page.getByTestId("setup-screen-reset").count(), 0);
    await done(p);
  });
});
