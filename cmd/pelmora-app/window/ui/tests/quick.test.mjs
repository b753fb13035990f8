import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { Harness, WAITS, fixture, helloState } from "./harness.mjs";

const TEXTS = JSON.parse(readFileSync(new URL("../src/texts/quick.json", import.meta.url), "utf8")).en;
const COMMON = JSON.parse(readFileSync(new URL("../src/texts/common.json", import.meta.url), "utf8")).en;

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

const engines = (over = {}) =>
  JSON.stringify({
    engines: ["claude", "codex"],
    rows: [
      { id: "claude_install", ok: true, version: "2.2.0" },
      { id: "claude_login", ok: true },
      { id: "codex_install", ok: true, version: "0.9.0" },
      { id: "codex_login", ok: true },
      { id: "codex_probe", ok: true },
    ],
    models: { claude: { models: [{ id: "claude-opus", name: "Opus" }] } },
    login: { claude: "claude login", codex: "codex login" },
    loggingIn: [],
    checking: false,
    checked: true,
    updating: [],
    updateFailed: {},
    ...over,
  });

const devices = {
  browsers: [
    { id: "b1", name: "Work browser", online: true },
    { id: "b2", name: "Old browser", online: false },
  ],
  computers: [{ id: "m1", name: "This Mac", online: true, self: true }],
};

// Opens the page on quick automation; the relay's watch and sends succeed unless told otherwise.
async function openQuick({ state = {}, answers = {} } = {}) {
  const p = await h.open({
    state: helloState({ section: "quick", devices, ...state }),
    answers: {
      QuickWatch: true,
      QuickSend: true,
      Engines: engines(),
      Recheck: engines(),
      Chats: "[]",
      ...answers,
    },
  });
  await p.waitForCall("TakeOpenChat");
  if ((state.section ?? "quick") === "quick") await p.page.getByTestId("quick-heads").waitFor();
  return p;
}

const activeHead = (p) => p.page.locator('[data-head][aria-selected="true"]').getAttribute("data-head");
const sentOf = async (p, kind) => (await p.quickSent()).filter((m) => m.t === kind);
const waitSent = (p, kind, n = 1) => p.waitForQuick(kind, n);
const runErrors = (p) => p.page.getByTestId("quick-run-error").allTextContents();
const errorText = (p) => p.page.getByTestId("quick-error-text").textContent();

async function clean(p) {
  assert.deepEqual(p.errors, []);
  assert.deepEqual(p.outside, []);
  await p.close();
}

describe("heads", () => {
  test("the starting head: the state's head when it is one, else the first local engine, else the service's AI", async () => {
    const cases = [
      [{ chatHead: "codex", engines: ["claude", "codex"] }, "codex"],
      [{ chatHead: "pelmora", engines: ["claude", "codex"] }, "pelmora"],
      [{ chatHead: "", engines: ["claude", "codex"] }, "claude"],
      [{ chatHead: "Claude", engines: ["claude", "codex"] }, "claude"],
      [{ chatHead: "gemini", engines: ["codex"] }, "codex"],
      [{ chatHead: "claude", engines: [] }, "pelmora"],
    ];
    for (const [state, want] of cases) {
      const p = await openQuick({ state });
      assert.equal(await activeHead(p), want, JSON.stringify(state));
      assert.deepEqual(
        await p.page.locator("[data-head]").allTextContents(),
        ["Pelmora AI", ...state.engines.map((e) => ({ claude: "My Claude", codex: "My ChatGPT" })[e])],
      );
      assert.ok(!(await p.names()).includes("SetHead"), "the start stores nothing");
      await clean(p);
    }
  });

  test("choosing a head stores it and switches the mode", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    await p.page.getByTestId("quick-head-codex").click();
    const [set] = await p.waitForCall("SetHead");
    assert.deepEqual(set.args, ["codex"]);
    assert.equal(await p.page.evaluate(() => document.body.dataset.quickMode), "local");
    await p.waitForCall("Engines");
    await p.waitForCall("Chats");
    await clean(p);
  });
});

describe("local mode", () => {
  test("a logged-out engine shows its log-in command, one that is not installed only the install", async () => {
    const info = JSON.parse(fixture.answer("Engines"));
    const p = await openQuick({ state: { chatHead: "codex" }, answers: { Engines: fixture.answer("Engines") } });
    await p.page.getByTestId("quick-fix-codex_login").waitFor();
    assert.equal(await p.page.locator("[data-testid=quick-engines] code").textContent(), info.login.codex);
    const missing = { ...info, rows: info.rows.map((r) => (r.id === "codex_install" ? { id: r.id, ok: false, detail: "not_found" } : r)) };
    await p.emit("engines", missing);
    await p.page.getByTestId("quick-fix-codex_install").waitFor();
    assert.equal(await p.page.locator("[data-testid=quick-engines] code").count(), 0);
    await clean(p);
  });

  test("send, stop and delete call the chat side with their arguments", async () => {
    const p = await openQuick({
      state: { chatHead: "claude", chatModels: { claude: "claude-opus" } },
      answers: { ChatSend: "c1" },
    });
    await p.page.getByTestId("quick-target").selectOption("computer:m1");
    await p.page.getByTestId("quick-input").fill("tidy my desktop");
    await p.page.getByTestId("quick-send").click();
    const [first] = await p.waitForCall("ChatSend");
    assert.deepEqual(first.args, ["", "claude", "claude-opus", "tidy my desktop", "", '{"kind":"computer","id":"m1"}']);

    // While it runs, Stop takes Send's place; the run's end shows in the list.
    assert.equal(await p.page.getByTestId("quick-send").isVisible(), false);
    await p.page.getByTestId("quick-stop").waitFor();
    await p.emit("chats", [{ id: "c1", engine: "claude", title: "tidy my desktop", updated: 1, running: false }]);
    await p.page.getByTestId("quick-send").waitFor();

    // The next prompt goes to the chat the first one made, with the smart choice.
    await p.page.getByTestId("quick-target").selectOption("");
    await p.page.getByTestId("quick-input").fill("and the downloads");
    await p.page.getByTestId("quick-send").click();
    const sends = await p.waitForCall("ChatSend", 2);
    assert.deepEqual(sends[1].args, ["c1", "claude", "claude-opus", "and the downloads", "", ""]);

    await p.page.getByTestId("quick-stop").click();
    const [stop] = await p.waitForCall("ChatStop");
    assert.deepEqual(stop.args, ["c1"]);

    // The run's end shows in the list; the chat can then be deleted.
    await p.emit("chats", [{ id: "c1", engine: "claude", title: "tidy my desktop", updated: 1, running: false }]);
    await p.page.getByTestId("quick-stop").waitFor({ state: "hidden" });
    await p.page.getByTestId("quick-delete").click();
    const [del] = await p.waitForCall("ChatDelete");
    assert.deepEqual(del.args, ["c1"]);
    await clean(p);
  });

  test("an opened chat shows its items and follows its events", async () => {
    const view = {
      id: "c2",
      engine: "codex",
      title: "hello",
      updated: 5,
      running: true,
      items: [
        { kind: "user", text: "hello" },
        { kind: "tool", name: "screenshot", summary: "looking", ok: true },
      ],
    };
    const p = await openQuick({
      state: { chatHead: "codex" },
      answers: {
        Chats: JSON.stringify([{ id: "c2", engine: "codex", title: "hello", updated: 5, running: true }]),
        ChatOpen: JSON.stringify(view),
      },
    });
    await p.page.locator('[data-chat="c2"]').click();
    const [open] = await p.waitForCall("ChatOpen");
    assert.deepEqual(open.args, ["c2"]);
    await p.page.locator('[data-kind="user"]', { hasText: "hello" }).waitFor();
    await p.emit("chat", { chatId: "other", ev: { type: "text_delta", text: "not mine" } });
    await p.emit("chat", { chatId: "c2", ev: { type: "text_delta", text: "Hi " } });
    await p.emit("chat", { chatId: "c2", ev: { type: "text_delta", text: "there" } });
    assert.equal(await p.page.getByTestId("quick-live").textContent(), "Hi there");
    await clean(p);
  });

  test("every run error of a local engine has its own text; an unknown code the general one", async () => {
    const codes = [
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
    ];
    const p = await openQuick({
      state: { chatHead: "claude" },
      answers: {
        Chats: JSON.stringify([{ id: "c3", engine: "claude", title: "x", updated: 1, running: false }]),
        ChatOpen: JSON.stringify({ id: "c3", engine: "claude", title: "x", updated: 1, running: false, items: [] }),
      },
    });
    await p.page.locator('[data-chat="c3"]').click();
    await p.waitForCall("ChatOpen");
    const want = [];
    for (const code of [...codes, "weird_new_code"]) {
      await p.emit("chat", { chatId: "c3", ev: { type: "error", code } });
      want.push(TEXTS[codes.includes(code) ? `quick.run.local.${code}` : "quick.run.local.general"]);
    }
    assert.deepEqual(await runErrors(p), want);
    assert.equal(new Set(want).size, want.length, "each code has a text of its own");
    await clean(p);
  });

  test("a refused prompt shows the refusal's text; an unknown refusal the general one", async () => {
    const p = await openQuick({ state: { chatHead: "claude" } });
    const cases = [
      ["busy", TEXTS["quick.refuse.busy"]],
      ["too_many", TEXTS["quick.refuse.too_many"]],
      ["too_long", TEXTS["quick.refuse.too_long"]],
      ["missing", TEXTS["quick.refuse.missing"]],
      ["closed", TEXTS["quick.refuse.closed"]],
      ["bad", COMMON["error.general"]],
    ];
    let n = 0;
    for (const [code, text] of cases) {
      await p.setAnswer("ChatSend", { __error: code });
      await p.page.getByTestId("quick-input").fill("do it");
      await p.page.getByTestId("quick-send").click();
      await p.waitForCall("ChatSend", ++n);
      await p.page.getByTestId("quick-error-text").filter({ hasText: text }).waitFor();
      // The prompt stays for another try.
      assert.equal(await p.page.getByTestId("quick-input").inputValue(), "do it", code);
    }
    await clean(p);
  });

  test("Send is off while the chosen engine is not ready, and Enter sends nothing", async () => {
    const notReady = JSON.parse(engines());
    notReady.rows = notReady.rows.map((r) => (r.id === "codex_login" ? { ...r, ok: false, detail: "logged_out" } : r));
    const p = await openQuick({ state: { chatHead: "codex" }, answers: { Engines: JSON.stringify(notReady) } });
    await p.page.getByTestId("quick-fix-codex_login").waitFor();
    assert.equal(await p.page.getByTestId("quick-send").isDisabled(), true);
    await p.page.getByTestId("quick-input").fill("tidy my desktop");
    await p.page.getByTestId("quick-input").press("Enter");
    // The engine that is ready takes it; the page's answer to the engines' report follows.
    await p.page.getByTestId("quick-head-claude").click();
    assert.equal(await p.page.getByTestId("quick-send").isDisabled(), false);
    await p.page.getByTestId("quick-head-codex").click();
    assert.equal(await p.page.getByTestId("quick-send").isDisabled(), true);
    await p.emit("engines", JSON.parse(engines()));
    assert.equal(await p.page.getByTestId("quick-send").isDisabled(), false);
    assert.equal((await p.names()).includes("ChatSend"), false);
    await clean(p);
  });

  test("a not-ready engine offers its fixes; Recheck measures again", async () => {
    const cases = [
      ["claude", { rows: [{ id: "claude_install", ok: false, detail: "not_found" }, { id: "claude_login", ok: null, detail: "no_cli" }] }, ["claude_install"]],
      ["claude", { rows: [{ id: "claude_install", ok: true }, { id: "claude_login", ok: false, detail: "logged_out" }] }, ["claude_login"]],
      ["claude", { rows: [{ id: "claude_install", ok: false, version: "2.0.1", detail: "too_old" }, { id: "claude_login", ok: true }] }, ["claude_update"]],
      [
        "codex",
        {
          rows: [{ id: "codex_install", ok: true }, { id: "codex_login", ok: true }, { id: "codex_probe", ok: false, detail: "failed" }],
          updateFailed: { codex: "codex update" },
        },
        ["codex_probe", "codex_update"],
      ],
      ["codex", {}, []],
    ];
    for (const [head, over, fixes] of cases) {
      const p = await openQuick({ state: { chatHead: head }, answers: { Engines: engines(over) } });
      await p.waitForCall("Engines");
      await p.page.getByTestId("quick-engine-status").waitFor();
      assert.deepEqual(await p.page.locator("[data-fix]").evaluateAll((els) => els.map((e) => e.dataset.fix)), fixes, JSON.stringify(over));
      assert.equal(await p.page.getByTestId("quick-engines").getAttribute("data-ready"), String(fixes.length === 0));
      for (const [i, action] of fixes.entries()) {
        await p.page.locator(`[data-fix="${action}"]`).click();
        const calls = await p.waitForCall("Fix", i + 1);
        assert.deepEqual(calls[i].args, [action]);
      }
      await p.close();
    }

    const p = await openQuick({ state: { chatHead: "codex" }, answers: { Engines: engines({ rows: [{ id: "codex_probe", ok: false }] }), Fix: { __error: "busy" } } });
    await p.page.locator('[data-fix="codex_probe"]').click();
    await p.page.getByTestId("quick-error-text").filter({ hasText: TEXTS["quick.fix.busy"] }).waitFor();
    await p.page.getByTestId("quick-recheck").click();
    await p.waitForCall("Recheck");
    await p.page.locator("[data-fix]").first().waitFor({ state: "detached" });
    await clean(p);
  });
});

describe("server mode", () => {
  test("opening the screen watches the relay and asks for the chat list", async () => {
    const p = await openQuick({ state: { section: "computer", chatHead: "pelmora" } });
    const before = (await p.waitForCall("QuickWatch")).length;
    assert.equal((await sentOf(p, "chat_sync")).length, 0, "nothing is asked before the screen opens");
    await p.page.locator('[data-section="quick"]').click();
    await p.waitForCall("QuickWatch", before + 1);
    const [sync] = await waitSent(p, "chat_sync");
    assert.deepEqual(sync, { t: "chat_sync", lang: "en" });
    await clean(p);
  });

  test("opening a chat syncs it, and its state fills the view", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    await p.quick({ t: "chat_state", chats: [{ chatId: "s1", title: "Say hi", running: false }] });
    await p.page.locator('[data-chat="s1"]').click();
    const syncs = await waitSent(p, "chat_sync", 2);
    assert.deepEqual(syncs.at(-1), { t: "chat_sync", lang: "en", chatId: "s1" });
    await p.quick({
      t: "chat_state",
      chatId: "s1",
      items: [
        { kind: "user", text: "Say hi" },
        { kind: "assistant", text: "You said: Say hi" },
      ],
      chats: [{ chatId: "s1", title: "Say hi", running: false }],
    });
    await p.page.locator('[data-kind="assistant"]', { hasText: "You said: Say hi" }).waitFor();
    // Another chat's state does not replace the open one.
    await p.quick({ t: "chat_state", chatId: "s2", items: [{ kind: "user", text: "elsewhere" }], chats: [] });
    assert.equal(await p.page.locator('[data-kind="user"]').allTextContents().then((a) => a.join()), "Say hi");
    await clean(p);
  });

  test("a prompt goes out as chat_send with a fresh chat id and the chosen target; the answer streams in", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    await p.page.getByTestId("quick-target").selectOption("browser:b1");
    assert.deepEqual(
      await p.page.getByTestId("quick-target").locator("option").evaluateAll((os) => os.map((o) => o.value)),
      ["", "browser:b1", "computer:m1"],
      "offline devices are no target",
    );
    await p.page.getByTestId("quick-input").fill("Say hi");
    await p.page.getByTestId("quick-send").click();
    const [send] = await waitSent(p, "chat_send");
    assert.match(send.chatId, /^[A-Za-z0-9_-]{1,64}$/);
    assert.deepEqual(send, { t: "chat_send", chatId: send.chatId, engine: "pelmora", text: "Say hi", lang: "en", target: { kind: "browser", id: "b1" } });

    const ev = (event) => p.quick({ t: "chat_event", chatId: send.chatId, event });
    await ev({ type: "status", text: "thinking" });
    await ev({ type: "text_delta", text: "You said: " });
    await ev({ type: "text_delta", text: "Say hi" });
    assert.equal(await p.page.getByTestId("quick-live").textContent(), "You said: Say hi");
    assert.ok(await p.page.getByTestId("quick-stop").isVisible());
    await p.page.getByTestId("quick-stop").click();
    assert.deepEqual((await waitSent(p, "chat_stop")).at(-1), { t: "chat_stop", chatId: send.chatId });
    await ev({ type: "done", stopped: true });
    await p.page.getByTestId("quick-live").waitFor({ state: "detached" });
    await p.page.locator('[data-kind="assistant"]', { hasText: "You said: Say hi" }).waitFor();
    assert.ok(await p.page.getByTestId("quick-stop").isHidden());

    // The next prompt stays in the same chat; deleting sends the chat's id.
    await p.page.getByTestId("quick-target").selectOption("");
    await p.page.getByTestId("quick-input").fill("again");
    await p.page.getByTestId("quick-send").click();
    const sends = await waitSent(p, "chat_send", 2);
    assert.deepEqual(sends[1], { t: "chat_send", chatId: send.chatId, engine: "pelmora", text: "again", lang: "en" });
    await ev({ type: "done" });
    await p.page.getByTestId("quick-delete").click();
    const [del] = await waitSent(p, "chat_delete");
    assert.deepEqual(del, { t: "chat_delete", chatId: send.chatId });
    await clean(p);
  });

  test("every run error of the service's AI has its own text; an unknown code the text of internal", async () => {
    const codes = [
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
    ];
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    await p.quick({ t: "chat_state", chats: [{ chatId: "s1", title: "x", running: false }] });
    await p.page.locator('[data-chat="s1"]').click();
    await waitSent(p, "chat_sync", 2);
    const want = [];
    for (const code of [...codes, "weird_new_code"]) {
      await p.quick({ t: "chat_event", chatId: "s1", event: { type: "error", error: code } });
      want.push(TEXTS[`quick.run.ai.${codes.includes(code) ? code : "internal"}`]);
    }
    // A stored error item reads the same way.
    assert.deepEqual(await runErrors(p), want);
    assert.equal(new Set(want).size, want.length - 1, "only the unknown code shares internal's text");
    await p.quick({ t: "chat_state", chatId: "s1", items: [{ kind: "error", error: "ai_resting" }], chats: [] });
    await p.page.waitForFunction(() => document.querySelectorAll('[data-testid="quick-run-error"]').length === 1);
    assert.deepEqual(await runErrors(p), [TEXTS["quick.run.ai.ai_resting"]]);
    await clean(p);
  });

  test("the relay counts as unavailable when no quick_ready comes in the ready wait", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    const relay = p.page.getByTestId("quick-relay");
    await p.waitForCall("QuickWatch");
    await p.runFor(WAITS.ready - 1);
    assert.equal(await relay.getAttribute("data-status"), "waiting");
    await p.runFor(1);
    assert.equal(await relay.getAttribute("data-status"), "unavailable");
    assert.equal(await relay.textContent(), TEXTS["quick.relay.unavailable"]);
    assert.ok(await relay.isVisible());
    await p.emit("quick", { t: "quick_ready" });
    await relay.waitFor({ state: "hidden" });
    await clean(p);

    // With a quick_ready in time it never shows.
    const q = await openQuick({ state: { chatHead: "pelmora" } });
    await q.waitForCall("QuickWatch");
    await q.emit("quick", { t: "quick_ready" });
    await q.runFor(2 * WAITS.ready); // past the ready wait: nothing may turn it back
    assert.equal(await q.page.getByTestId("quick-relay").getAttribute("data-status"), "ready");
    await clean(q);
  });
});

// The bridge answers a prompt on one path and the run's events come on another: the events may
// come first. Each case holds the answer back until the whole run has been told.
describe("a prompt whose run is told before the bridge answers", () => {
  const userTexts = (p) => p.page.locator('[data-kind="user"]').allTextContents();
  const answerTexts = (p) => p.page.locator('[data-kind="assistant"]').allTextContents();

  // The service's AI: the events and the chat's state as the service sends them for a run.
  async function serviceRun(p, chatId, text, before) {
    const ev = (kase, over = {}) => p.quick({ ...fixture.quickMsg(kase), chatId, ...over });
    await ev("chat_event.status");
    await ev("chat_event.text_delta");
    await ev("chat_event.text_delta", { event: { type: "text_delta", text } });
    await ev("chat_event.done");
    const items = [...before, { kind: "user", text }, { kind: "assistant", text: `You said: ${text}` }];
    await ev("chat_state", { items, chats: [{ chatId, title: before[0]?.text ?? text, running: false }] });
  }

  // A local engine: the chat side tells the prompt, the list and the run's first events before
  // ChatSend's answer; the run's end comes by the list, and the chat as stored holds it all.
  const localRow = (chatId, title, running) => [{ id: chatId, engine: "claude", title, updated: 1765846500000, running }];
  async function localRun(p, chatId, text, before) {
    const title = before[0]?.text ?? text;
    await p.emit("chat", { chatId, ev: { ...JSON.parse(fixture.event("chat", "steered")).ev, text } });
    await p.emit("chats", localRow(chatId, title, true));
    await p.emit("chat", { chatId, ev: { type: "text_delta", text: "Looking at the screen" } });
  }
  async function localEnd(p, chatId, text, before) {
    const title = before[0]?.text ?? text;
    const items = [...before, { kind: "user", text }, { kind: "assistant", text: "Looking at the screen" }];
    await p.setAnswer("Chats", JSON.stringify(localRow(chatId, title, false)));
    await p.setAnswer("ChatOpen", JSON.stringify({ ...JSON.parse(fixture.answer("ChatOpen")), id: chatId, running: false, items }));
    await p.emit("chats", localRow(chatId, title, false));
  }

  const earlier = (head) =>
    head === "pelmora"
      ? [{ kind: "user", text: "Sort my inbox" }, { kind: "assistant", text: "You said: Sort my inbox" }]
      : [{ kind: "user", text: "Tidy my desktop" }, { kind: "assistant", text: "Looking at the screen" }];

  // The order, events first, for both heads, new chats and follow-ups; and for a local
  // engine the other order too, where the chat side's own word for the prompt comes last.
  const cases = [];
  for (const head of ["pelmora", "claude"]) {
    for (const followUp of [false, true]) {
      for (const eventsFirst of head === "pelmora" ? [true] : [true, false]) cases.push({ head, followUp, eventsFirst });
    }
  }
  for (const { head, followUp, eventsFirst } of cases) {
    const name = `${head === "pelmora" ? "Pelmora AI" : "a local engine"}, ${followUp ? "a follow-up" : "a new chat"}, ${eventsFirst ? "events first" : "the answer first"}`;
    test(`${name}: the prompt once, the answer, and no Stop`, async () => {
      const before = followUp ? earlier(head) : [];
      const local = head !== "pelmora";
      const chatId = local ? "chat-1" : "s1";
      const answers = {};
      if (local && followUp) {
        answers.Chats = JSON.stringify(localRow(chatId, before[0].text, false));
        answers.ChatOpen = JSON.stringify({ ...JSON.parse(fixture.answer("ChatOpen")), id: chatId, running: false, items: before });
      }
      const p = await openQuick({ state: { chatHead: head }, answers });
      if (followUp) {
        if (!local) await p.quick({ t: "chat_state", chats: [{ chatId, title: before[0].text, running: false }] });
        await p.page.locator(`[data-chat="${chatId}"]`).click();
        if (!local) await p.quick({ t: "chat_state", chatId, items: before, chats: [{ chatId, title: before[0].text, running: false }] });
        await p.page.locator('[data-kind="assistant"]').waitFor();
      }
      const op = local ? "ChatSend" : "QuickSend";
      await p.setAnswer(op, { __hold: true });
      const text = followUp ? "And the downloads" : "Check the news";
      await p.page.getByTestId("quick-input").fill(text);
      await p.page.getByTestId("quick-send").click();
      let id = chatId;
      if (local) {
        await p.waitForCall("ChatSend");
      } else {
        const [send] = await waitSent(p, "chat_send");
        id = send.chatId;
        if (followUp) assert.equal(id, chatId);
      }
      // On its way: shown at once, with Stop.
      await p.page.locator('[data-kind="user"]', { hasText: text }).waitFor();
      await p.page.getByTestId("quick-stop").waitFor();

      const users = [...before.filter((i) => i.kind === "user").map((i) => i.text), text];
      if (local) {
        const answer = async () => {
          // Once the chat side took the prompt, its list shows the chat running.
          await p.setAnswer("Chats", JSON.stringify(localRow(id, before[0]?.text ?? text, true)));
          const lists = (await p.calls()).filter((c) => c.name === "Chats").length;
          await p.release(op, id);
          await p.waitForCall("Chats", lists + 1); // the answer is taken
        };
        if (!eventsFirst) await answer();
        await localRun(p, id, text, before);
        if (eventsFirst) await answer();
        // The run goes on: its prompt once, what it said so far, and Stop.
        assert.deepEqual(await userTexts(p), users);
        assert.equal(await p.page.getByTestId("quick-live").textContent(), "Looking at the screen");
        assert.equal(await p.page.getByTestId("quick-stop").isVisible(), true);
        await localEnd(p, id, text, before);
        await p.waitForCall("ChatOpen", followUp ? 2 : 1);
      } else {
        await serviceRun(p, id, text, before);
        await p.release(op, true);
      }

      await p.page.getByTestId("quick-send").waitFor();
      assert.equal(await p.page.getByTestId("quick-stop").isVisible(), false);
      assert.deepEqual(await userTexts(p), users);
      const said = local ? "Looking at the screen" : `You said: ${text}`;
      assert.deepEqual(await answerTexts(p), [...before.filter((i) => i.kind === "assistant").map((i) => i.text), said]);
      assert.equal(await p.page.getByTestId("quick-live").count(), 0);
      assert.ok(!(await p.page.locator(`[data-chat="${id}"]`).textContent()).includes(TEXTS["quick.running"]), "the list says it ended");
      await clean(p);
    });
  }

  test("a prompt the other side refuses is taken back, and the text stays to send again", async () => {
    for (const [head, op, refusal] of [
      ["pelmora", "QuickSend", fixture.answer("QuickSend", "offline")],
      ["claude", "ChatSend", fixture.answer("ChatSend", "busy")],
    ]) {
      const p = await openQuick({ state: { chatHead: head }, answers: { [op]: { __hold: true } } });
      await p.page.getByTestId("quick-input").fill("Check the news");
      await p.page.getByTestId("quick-send").click();
      await p.page.getByTestId("quick-stop").waitFor();
      await p.release(op, refusal);
      await p.page.getByTestId("quick-error-text").waitFor();
      assert.equal(await p.page.getByTestId("quick-input").inputValue(), "Check the news", head);
      assert.deepEqual(await userTexts(p), [], head);
      assert.equal(await p.page.getByTestId("quick-stop").isVisible(), false, head);
      assert.equal(await p.page.locator("[data-chat]").count(), 0, head);
      const sent = (await p.calls()).filter((c) => c.name === op && (op === "ChatSend" || JSON.parse(c.args[0]).t === "chat_send"));
      assert.equal(sent.length, 1, head);
      await clean(p);
    }
  });
});

describe("the composer", () => {
  // Keys as a person types them, or as an input method still composing sends its Enter.
  const key = (p, init) =>
    p.page.getByTestId("quick-input").evaluate((el, init) => el.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })), init);

  test("Enter sends, Shift+Enter makes a new line, Ctrl or Cmd with Enter sends; never while composing", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    const input = p.page.getByTestId("quick-input");
    await input.fill("한글");
    await key(p, { key: "Enter", isComposing: true });
    await key(p, { key: "Enter", keyCode: 229 });
    await input.press("Shift+Enter");
    assert.equal((await sentOf(p, "chat_send")).length, 0);
    assert.equal(await input.inputValue(), "한글\n");
    await input.press("Enter");
    const [first] = await waitSent(p, "chat_send");
    assert.equal(first.text, "한글");
    assert.equal(await input.inputValue(), "");

    // The run ends; Ctrl+Enter and Meta+Enter send too.
    await p.quick({ ...fixture.quickMsg("chat_event.done"), chatId: first.chatId });
    for (const [combo, n] of [["Control+Enter", 2], ["Meta+Enter", 3]]) {
      await p.page.getByTestId("quick-send").waitFor();
      await input.fill(combo);
      await input.press(combo);
      const sent = await waitSent(p, "chat_send", n);
      assert.equal(sent.at(-1).text, combo);
      await p.quick({ ...fixture.quickMsg("chat_event.done"), chatId: first.chatId });
    }
    await clean(p);
  });

  test("while a run goes on only Stop is offered, and a new chat is in the list at once", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    await p.quick(fixture.quickMsg("chat_state.none"));
    await p.page.getByTestId("quick-input").fill("Sort my inbox");
    await p.page.getByTestId("quick-send").click();
    const [send] = await waitSent(p, "chat_send");
    await p.page.locator(`[data-chat="${send.chatId}"]`, { hasText: "Sort my inbox" }).waitFor();
    assert.equal(await p.page.getByTestId("quick-send").isVisible(), false);
    assert.equal(await p.page.getByTestId("quick-stop").isVisible(), true);
    // Enter does not send beside a run.
    await p.page.getByTestId("quick-input").fill("more");
    await p.page.getByTestId("quick-input").press("Enter");
    assert.equal((await sentOf(p, "chat_send")).length, 1);

    // The service's events, as it sends them, end the run.
    await p.quick({ ...fixture.quickMsg("chat_event.status"), chatId: send.chatId });
    await p.quick({ ...fixture.quickMsg("chat_event.done"), chatId: send.chatId });
    await p.page.getByTestId("quick-send").waitFor();
    assert.equal(await p.page.getByTestId("quick-stop").isVisible(), false);
    await clean(p);
  });

  test("offline, a prompt for Pelmora AI says the computer is offline", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora", online: false }, answers: { QuickSend: fixture.answer("QuickSend", "offline") } });
    await p.page.getByTestId("quick-input").fill("Sort my inbox");
    await p.page.getByTestId("quick-send").click();
    await p.page.getByTestId("quick-error-text").filter({ hasText: /^This computer is offline/ }).waitFor();
    // The prompt is kept to send again.
    assert.equal(await p.page.getByTestId("quick-input").inputValue(), "Sort my inbox");
    await clean(p);
  });

  test("a local run's end, told by the list alone, shows the chat as stored", async () => {
    const view = fixture.answer("ChatOpen", "default");
    const p = await openQuick({
      state: { chatHead: "claude" },
      answers: { ChatSend: fixture.answer("ChatSend", "new"), Chats: fixture.answer("Chats", "running"), ChatOpen: view },
    });
    await p.page.getByTestId("quick-input").fill("Tidy my desktop");
    await p.page.getByTestId("quick-send").click();
    await p.waitForCall("ChatSend");
    await p.page.locator('[data-chat="chat-1"]').waitFor();
    await p.page.locator('[data-kind="user"]', { hasText: "Tidy my desktop" }).waitFor();
    await p.emit("chat", fixture.event("chat", "text_delta"));
    await p.emit("chat", fixture.event("chat", "tool_start"));
    await p.emit("chat", fixture.event("chat", "tool_end"));
    await p.emit("chats", fixture.event("chats", "ended"));
    await p.waitForCall("ChatOpen");
    await p.page.getByTestId("quick-send").waitFor();
    assert.deepEqual(await p.page.locator("[data-kind]").evaluateAll((els) => els.map((e) => e.dataset.kind)), ["user", "assistant", "tool"]);
    assert.equal(await p.page.getByTestId("quick-live").count(), 0);
    await clean(p);
  });
});

describe("open chat", () => {
  test("a chat of this computer opens only once the list holds it, under its engine's head", async () => {
    const p = await openQuick({
      state: { chatHead: "pelmora", section: "computer" },
      answers: {
        TakeOpenChat: "c9",
        ChatOpen: JSON.stringify({ id: "c9", engine: "codex", title: "t", updated: 1, running: false, items: [{ kind: "user", text: "from notice" }] }),
      },
    });
    await p.waitForCall("Chats");
    assert.equal(await p.page.evaluate(() => document.body.dataset.screen), "quick");
    assert.ok(!(await p.names()).includes("ChatOpen"), "not in the list yet");
    await p.emit("chats", [{ id: "c9", engine: "codex", title: "t", updated: 1, running: false }]);
    const [open] = await p.waitForCall("ChatOpen");
    assert.deepEqual(open.args, ["c9"]);
    assert.equal(await activeHead(p), "codex");
    await p.page.locator('[data-kind="user"]', { hasText: "from notice" }).waitFor();
    // A later list does not open it again.
    await p.emit("chats", [{ id: "c9", engine: "codex", title: "t", updated: 2, running: false }]);
    assert.equal((await p.calls()).filter((c) => c.name === "ChatOpen").length, 1);
    await clean(p);
  });

  test("a chat of the service opens on open_chat once chat_state lists it", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" }, answers: { TakeOpenChat: { __seq: ["", "s9"] } } });
    await p.emit("open_chat", "");
    await p.waitForCall("TakeOpenChat", 2);
    await p.quick({ t: "chat_state", chats: [{ chatId: "s1", title: "other", running: false }] });
    const opened = async () => (await sentOf(p, "chat_sync")).filter((m) => m.chatId === "s9");
    assert.deepEqual(await opened(), []);
    await p.quick({ t: "chat_state", chats: [{ chatId: "s9", title: "done", running: false }, { chatId: "s1", title: "other", running: false }] });
    await p.page.waitForFunction(() =>
      window.__bridge.log.some((c) => c.name === "QuickSend" && JSON.parse(c.args[0]).chatId === "s9"),
    );
    assert.deepEqual(await opened(), [{ t: "chat_sync", lang: "en", chatId: "s9" }]);
    await clean(p);
  });
});

describe("attachments", () => {
  const file = { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello file") };

  test("a granted file is uploaded to the granted address only, then goes with the prompt", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    const uploads = [];
    const url = `${h.server.origin}/upload/f1?sig=abc`;
    await p.page.route(`${h.server.origin}/upload/**`, async (route) => {
      const r = route.request();
      uploads.push({ url: r.url(), method: r.method(), headers: r.headers(), body: r.postData() });
      await route.fulfill({ status: 200, body: "" });
    });
    const leaving = [];
    p.page.on("request", (r) => {
      if (r.method() !== "GET") leaving.push(r.url());
    });
    await p.page.getByTestId("quick-file").setInputFiles(file);
    const [grant] = await waitSent(p, "file_grant");
    assert.deepEqual(grant, { t: "file_grant", reqId: grant.reqId, name: "notes.txt", type: "text/plain", size: 10 });
    await p.quick({ t: "file_granted", reqId: grant.reqId, ok: true, fileId: "f1", url, ticket: "tk-1" });
    await p.page.locator('[data-attached="notes.txt"]').waitFor();
    assert.equal(uploads.length, 1);
    assert.equal(uploads[0].url, url);
    assert.equal(uploads[0].method, "PUT");
    assert.equal(uploads[0].headers.authorization, "Bearer tk-1");
    assert.equal(uploads[0].body, "hello file");
    assert.deepEqual(leaving, [url]);

    await p.page.getByTestId("quick-input").fill("read this");
    await p.page.getByTestId("quick-send").click();
    const [send] = await waitSent(p, "chat_send");
    assert.deepEqual(send.attachments, [{ fileId: "f1", name: "notes.txt", type: "text/plain", size: 10 }]);
    await clean(p);
  });

  test("a refused grant uploads nothing and says attaching is off", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    const leaving = [];
    p.page.on("request", (r) => {
      if (r.method() !== "GET") leaving.push(r.url());
    });
    await p.page.getByTestId("quick-file").setInputFiles(file);
    const [grant] = await waitSent(p, "file_grant");
    await p.quick({ t: "file_granted", reqId: grant.reqId, ok: false, error: "off" });
    await p.page.getByTestId("quick-error-text").filter({ hasText: TEXTS["quick.attach.off"] }).waitFor();
    assert.equal(await p.page.locator("[data-attached]").count(), 0);
    await p.page.getByTestId("quick-input").fill("no file");
    await p.page.getByTestId("quick-send").click();
    const [send] = await waitSent(p, "chat_send");
    assert.equal("attachments" in send, false);
    assert.deepEqual(leaving, []);
    await clean(p);
  });

  test("a grant that never comes is shown as failed with a retry that asks again", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    await p.page.getByTestId("quick-file").setInputFiles(file);
    await waitSent(p, "file_grant");
    await p.runFor(WAITS.request - 1);
    assert.equal(await p.page.getByTestId("quick-retry").count(), 0);
    await p.runFor(1);
    await p.page.getByTestId("quick-retry").waitFor();
    assert.equal(await errorText(p), COMMON["error.timeout"]);
    await p.page.getByTestId("quick-retry").click();
    await waitSent(p, "file_grant", 2);
    await clean(p);
  });
});

describe("quick settings", () => {
  test("the standing note and the end-of-run switch are read and written through the relay", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    const [get] = await waitSent(p, "quick_settings_get");
    assert.deepEqual(get, { t: "quick_settings_get", reqId: get.reqId, memo: true });
    await p.quick({ t: "quick_settings", reqId: get.reqId, rev: 1, memoRev: 1, settings: { notify: { done: true }, memo: "run_memo" } });
    const memo = p.page.getByTestId("quick-memo");
    await memo.waitFor();
    assert.equal(await memo.inputValue(), "run_memo");
    assert.equal(await p.page.getByTestId("quick-notify").isChecked(), true);

    await memo.fill("always reply in English");
    await p.page.getByTestId("quick-memo-save").click();
    const [setMemo] = await waitSent(p, "quick_settings_set");
    assert.deepEqual(setMemo, { t: "quick_settings_set", reqId: setMemo.reqId, settings: { memo: "always reply in English" } });
    await p.quick({ t: "quick_settings", reqId: setMemo.reqId, rev: 2, memoRev: 2, settings: { notify: { done: true }, memo: "always reply in English" } });

    await p.page.getByTestId("quick-notify").uncheck();
    const sets = await waitSent(p, "quick_settings_set", 2);
    assert.deepEqual(sets[1], { t: "quick_settings_set", reqId: sets[1].reqId, settings: { notify: { done: false } } });
    await p.quick({ t: "quick_settings", reqId: sets[1].reqId, rev: 3, memoRev: 2, settings: { notify: { done: false } } });
    await p.page.waitForFunction(() => !document.querySelector('[data-testid="quick-notify"]').checked);
    // The note stays as it was when an answer leaves it out.
    assert.equal(await p.page.getByTestId("quick-memo").inputValue(), "always reply in English");

    // The service's own change of the switch shows too.
    await p.quick({ t: "quick_settings", rev: 4, settings: { notify: { done: true } } });
    await p.page.waitForFunction(() => document.querySelector('[data-testid="quick-notify"]').checked);
    await clean(p);
  });

  test("settings that get no answer are shown as failed, with a retry", async () => {
    const p = await openQuick({ state: { chatHead: "pelmora" } });
    await waitSent(p, "quick_settings_get");
    await p.runFor(WAITS.request);
    await p.page.getByTestId("quick-settings-error").waitFor();
    await p.page.getByTestId("quick-settings-retry").click();
    const gets = await waitSent(p, "quick_settings_get", 2);
    await p.quick({ t: "quick_settings", reqId: gets[1].reqId, rev: 1, memoRev: 1, settings: { notify: { done: false }, memo: "" } });
    await p.page.getByTestId("quick-notify").waitFor();
    assert.equal(await p.page.getByTestId("quick-notify").isChecked(), false);
    await clean(p);
  });
});

