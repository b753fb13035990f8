import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, WAITS, fixture, helloState } from "./harness.mjs";

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

const text = (p, id) => p.page.getByTestId(id).textContent();
const argsOf = async (p, name) => (await p.calls()).filter((c) => c.name === name).map((c) => c.args);

async function openAt(section, opts = {}) {
  const p = await h.open(opts);
  await p.waitForCall("TakeOpenChat");
  await p.page.locator(`[data-section="${section}"]`).click();
  await p.page.waitForSelector(`[data-screen="${section}"]`);
  return p;
}

async function done(p) {
  assert.deepEqual(p.errors, []);
  assert.deepEqual(p.outside, []);
  await p.close();
}

// The account_get requests the page sent, in order.
async function accountAsks(p, n = 1) {
  await p.page.waitForFunction(
    (n) => window.__bridge.log.filter((c) => c.name === "QuickSend" && JSON.parse(c.args[0]).t === "account_get").length >= n,
    n,
  );
  return (await p.quickSent()).filter((m) => m.t === "account_get");
}

const ACCOUNT = {
  t: "account",
  usage: { "Runs this week": "12 / 100", resets: "Monday", days: [3, 4] },
  profile: { name: "Kim Minji", plan: "Pro" },
  sendPreview: true,
};

describe("zoom", () => {
  test("ZoomNow sets the shown zoom; ZoomBy answers above zero move it, 0 and errors leave it; the zoom event sets it", async () => {
    const p = await openAt("settings", { answers: { ZoomNow: 1.1, ZoomBy: 1.25 } });
    await p.page.waitForFunction(() => document.querySelector('[data-testid="zoom-value"]').textContent === "110 %");

    const steps = [
      ["zoom-in", 1.25, "125 %", ""],
      ["zoom-out", 0, "125 %", ""],
      ["zoom-reset", -1, "125 %", ""],
      ["zoom-in", "1.5", "125 %", ""],
      ["zoom-out", { __error: "모르는 확대 방향" }, "125 %", "Something went wrong. Please try again in a moment."],
      ["zoom-reset", 1, "100 %", ""],
    ];
    let n = 0;
    for (const [button, answer, want, error] of steps) {
      await p.setAnswer("ZoomBy", answer);
      await p.page.getByTestId(button).click();
      await p.waitForCall("ZoomBy", ++n);
      // Let the answer land before reading: a task of the page's own comes after it (a frame
      // would never come, as the page's clock stands still).
      await p.page.evaluate(() => 0);
      assert.equal(await text(p, "zoom-value"), want, `${button} answering ${JSON.stringify(answer)}`);
      assert.equal(await text(p, "zoom-error"), error);
    }
    assert.deepEqual(await argsOf(p, "ZoomBy"), [[1], [-1], [0], [1], [-1], [0]]);

    await p.emit("zoom", "0.9");
    assert.equal(await text(p, "zoom-value"), "90 %");
    await p.emit("zoom", "nonsense");
    assert.equal(await text(p, "zoom-value"), "90 %");
    await done(p);
  });

  test("the reset reads as a reset, not as a second figure, and the steps have names", async () => {
    const p = await openAt("settings", { answers: { ZoomNow: fixture.answer("ZoomBy", "in") } });
    await p.page.getByTestId("zoom-value").getByText("110 %").waitFor();
    assert.equal(await text(p, "zoom-reset"), "Actual size");
    assert.doesNotMatch(await text(p, "zoom-reset"), /%/);
    assert.equal(await p.page.getByRole("button", { name: "Zoom in" }).getAttribute("data-testid"), "zoom-in");
    assert.equal(await p.page.getByRole("button", { name: "Zoom out" }).getAttribute("data-testid"), "zoom-out");
    await done(p);
  });

  test("a ZoomNow that fails or answers nothing usable leaves the zoom unknown until an event", async () => {
    for (const answer of [{ __error: "internal" }, 0, "1.1"]) {
      const p = await openAt("settings", { answers: { ZoomNow: answer } });
      await p.waitForCall("ZoomNow");
      assert.equal(await text(p, "zoom-value"), "—");
      await p.emit("zoom", "1.25");
      assert.equal(await text(p, "zoom-value"), "125 %");
      await done(p);
    }
  });
});

describe("theme", () => {
  test("each button calls SetTheme, keeps the choice and repaints", async () => {
    const p = await openAt("settings", { state: helloState({ theme: "light" }) });
    await p.page.emulateMedia({ colorScheme: "dark" });
    const pressed = () =>
      p.page.evaluate(() => [...document.querySelectorAll('[data-testid^="theme-"]')].filter((b) => b.getAttribute("aria-pressed") === "true").map((b) => b.dataset.testid));
    assert.deepEqual(await pressed(), ["theme-light"]);
    for (const [theme, painted] of [["dark", "dark"], ["light", "light"], ["system", "dark"]]) {
      await p.page.getByTestId(`theme-${theme}`).click();
      assert.equal(await p.page.evaluate(() => document.documentElement.dataset.theme), painted, theme);
      assert.equal(await p.page.evaluate(() => localStorage.getItem("pelmora.app.theme")), theme);
      assert.deepEqual(await pressed(), [`theme-${theme}`]);
    }
    assert.deepEqual(await argsOf(p, "SetTheme"), [["dark"], ["light"], ["system"]]);
    await done(p);
  });
});

describe("account", () => {
  test("usage shows the figures of the account answer as they stand", async () => {
    const p = await openAt("usage", { answers: { QuickSend: true } });
    const [ask] = await accountAsks(p);
    assert.equal(typeof ask.reqId, "string");
    await p.quick({ ...ACCOUNT, reqId: ask.reqId });
    await p.page.waitForSelector('[data-testid="usage"][data-status="ready"]');
    const rows = await p.page.evaluate(() =>
      [...document.querySelectorAll('[data-testid="usage"] dl.figures > dt')].map((dt) => [dt.textContent, dt.nextElementSibling.textContent]),
    );
    assert.deepEqual(rows, [["Runs this week", "12 / 100"], ["resets", "Monday"], ["days", "34"]]);
    assert.equal(await p.page.locator('[data-testid="usage"]').getByText("Kim Minji").count(), 0);
    await done(p);
  });

  test("an account message without the request's id still counts", async () => {
    const p = await openAt("usage", { answers: { QuickSend: true } });
    await accountAsks(p);
    await p.quick(ACCOUNT);
    await p.page.waitForSelector('[data-testid="usage"][data-status="ready"]');
    // The unanswered request running out must not turn it into a failure.
    await p.runFor(WAITS.request);
    assert.equal(await p.page.getByTestId("usage").getAttribute("data-status"), "ready");
    await done(p);
  });

  test("a request without an answer is shown failed, and trying again asks again", async () => {
    const cases = [
      [true, "The service did not answer in time."],
      [false, "Something went wrong. Please try again in a moment."],
    ];
    for (const [sent, message] of cases) {
      const p = await openAt("usage", { answers: { QuickSend: sent } });
      await accountAsks(p);
      await p.runFor(WAITS.request);
      await p.page.waitForSelector('[data-testid="usage"][data-status="failed"]');
      assert.match(await text(p, "usage"), new RegExp(message.replace(".", "\\.")));
      await p.setAnswer("QuickSend", true);
      await p.page.getByTestId("account-retry").click();
      const asks = await accountAsks(p, 2);
      assert.notEqual(asks[1].reqId, asks[0].reqId);
      await p.quick({ ...ACCOUNT, reqId: asks[1].reqId });
      await p.page.waitForSelector('[data-testid="usage"][data-status="ready"]');
      await done(p);
    }
  });

  test("settings shows the profile and the preview switch from the account answer; the switch sends account_prefs", async () => {
    const p = await openAt("settings", { answers: { QuickSend: true } });
    const [ask] = await accountAsks(p);
    assert.equal(await p.page.getByTestId("send-preview").isChecked(), false);
    await p.quick({ ...ACCOUNT, reqId: ask.reqId });
    await p.page.waitForSelector('[data-testid="profile"][data-status="ready"]');
    assert.match(await text(p, "profile"), /Kim Minji/);
    assert.match(await text(p, "profile"), /Pro/);
    assert.equal(await p.page.getByTestId("send-preview").isChecked(), true);

    await p.page.getByTestId("send-preview").click();
    await p.page.waitForFunction(() => window.__bridge.log.some((c) => c.name === "QuickSend" && JSON.parse(c.args[0]).t === "account_prefs"));
    assert.deepEqual((await p.quickSent()).filter((m) => m.t === "account_prefs"), [{ t: "account_prefs", sendPreview: false }]);

    // Refused: the switch goes back and says so.
    await p.setAnswer("QuickSend", false);
    await p.page.getByTestId("send-preview").click();
    await p.page.waitForFunction(() => document.querySelector('[data-testid="privacy-error"]').textContent !== "");
    assert.equal(await p.page.getByTestId("send-preview").isChecked(), false);

    await p.page.getByTestId("account-web").click();
    const [[url]] = await argsOf(p, "Open");
    assert.match(url, /^https:\/\//);
    await done(p);
  });

  test("a profile the answer lacks says so", async () => {
    const p = await openAt("settings", { answers: { QuickSend: true } });
    const [ask] = await accountAsks(p);
    await p.quick({ t: "account", reqId: ask.reqId, usage: {} });
    await p.page.waitForSelector('[data-testid="profile"][data-status="ready"]');
    assert.equal(await text(p, "profile"), "No profile details.");
    await done(p);
  });
});

describe("referral code", () => {
  test("a code goes out as account_referral with the input, and each answer has its text", async () => {
    const p = await openAt("settings");
    const cases = [
      ["x", "account_referral.bad", "A referral code is 4 to 32 letters, digits and dashes."],
      ["pel-dev0", { ...fixture.quickMsg("account_referral.bad"), error: "own" }, "You cannot use your own referral code."],
      ["zzzz", { ...fixture.quickMsg("account_referral.bad"), error: "gone" }, "The code could not be applied. Please try again in a moment."],
      [" friend-7 ", "account_referral", "Referral code FRIEND-7 applied."],
    ];
    let n = 0;
    for (const [input, answer, want] of cases) {
      await p.page.getByTestId("referral-input").fill(input);
      await p.page.getByTestId("referral-apply").click();
      await p.page.waitForFunction(
        (n) => window.__bridge.log.filter((c) => c.name === "QuickSend" && JSON.parse(c.args[0]).t === "account_referral").length >= n,
        ++n,
      );
      const sent = (await p.quickSent()).filter((m) => m.t === "account_referral").at(-1);
      assert.equal(sent.input, input.trim());
      assert.equal(typeof sent.reqId, "string");
      const msg = typeof answer === "string" ? fixture.quickMsg(answer) : answer;
      await p.quick({ ...msg, reqId: sent.reqId });
      await p.page.getByTestId("referral-result").getByText(want).waitFor();
    }
    // An empty code is not sent.
    await p.page.getByTestId("referral-input").fill(" ");
    await p.page.getByTestId("referral-apply").click();
    await p.page.getByTestId("referral-result").getByText("A referral code is 4 to 32 letters, digits and dashes.").waitFor();
    assert.equal((await p.quickSent()).filter((m) => m.t === "account_referral").length, n);
    await done(p);
  });

  test("a code already applied is shown instead of the field", async () => {
    const p = await openAt("settings");
    const [ask] = await accountAsks(p);
    const account = fixture.quickMsg("account.prefs");
    await p.quick({ ...account, reqId: ask.reqId, referral: { ...account.referral, applied: "FRIEND-7" } });
    await p.page.getByTestId("referral-applied").getByText("Referral code applied: FRIEND-7").waitFor();
    assert.equal(await p.page.getByTestId("referral-input").count(), 0);
    await done(p);
  });
});

describe("this computer in settings", () => {
  for (const [op, id, answer, want] of [
    ["Unpair", "unpair", false, "Could not disconnect. Please try again in a moment."],
    ["Uninstall", "uninstall", true, "The app was removed."],
  ]) {
    test(`${op} works from settings as in connection status`, async () => {
      const p = await openAt("settings", { answers: { [op]: answer } });
      const card = p.page.locator('section[data-screen="settings"]');
      await card.getByTestId(`${id}-start`).click();
      await card.getByTestId(`${id}-confirm`).click();
      await card.locator(`[data-testid="${id}-result"][data-ok="${answer}"]`).waitFor();
      assert.equal(await card.getByTestId(`${id}-result`).textContent(), want);
      assert.deepEqual(await argsOf(p, op), [[]]);
      await done(p);
    });
  }
});
