import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, fixture, helloState } from "./harness.mjs";

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

const JPEG = "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQ==";
const shotOk = (at = 1700000000000) => JSON.stringify({ at, data: JPEG, ok: true });
const cards = [
  { id: "m1", kind: "computer", name: "Studio Mac", online: true, running: 2, waiting: 1 },
  { id: "b1", kind: "browser", name: "Chrome", online: true, running: 1 },
];
// This computer is m1, as the device list says.
const withSelf = helloState({
  devices: { browsers: [], computers: [{ id: "m1", name: "Studio Mac", online: true, self: true }] },
});

async function openSpaces(opts = {}) {
  const p = await h.open({ state: withSelf, ...opts });
  await p.waitForCall("TakeOpenChat");
  await p.emit("section", "spaces");
  await p.waitForCall("SpaceWatch");
  return p;
}

const sent = async (p) =>
  (await p.calls()).filter((c) => c.name === "SpaceSend").map((c) => JSON.parse(c.args[0]));

describe("spaces", () => {
  test("watches while shown, not while hidden, and offers a retry when watching fails", async () => {
    const p = await openSpaces({ answers: { SpaceWatch: { __seq: [false, true] } } });
    await p.page.getByTestId("spaces-retry").click();
    await p.waitForCall("SpaceWatch", 2);
    await p.page.getByTestId("spaces-note").waitFor({ state: "detached" });
    await p.emit("section", "computer");
    const w = await p.waitForCall("SpaceWatch", 3);
    assert.deepEqual(w.map((c) => c.args), [[true], [true], [false]]);
    assert.deepEqual(p.outside, []);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("one state at a time: a failed watch shows its error alone, and the list drops it", async () => {
    const p = await openSpaces({ answers: { SpaceWatch: false } });
    await p.page.getByTestId("spaces-note").waitFor();
    assert.equal(await p.page.getByText("Loading spaces…").count(), 0);
    assert.equal(await p.page.getByTestId("spaces-counts").isVisible(), false);
    // The service's list comes anyway: the error goes.
    await p.emit("space", fixture.event("space", "space_state"));
    await p.page.getByTestId("spaces-note").waitFor({ state: "detached" });
    assert.equal(await p.page.getByTestId("space-card").count(), JSON.parse(fixture.event("space", "space_state")).cards.length);
    assert.equal(await p.page.getByTestId("spaces-counts").isVisible(), true);
    await p.close();
  });

  test("takes one picture at a time", async () => {
    const p = await openSpaces({ answers: { SpaceWatch: true, SpaceShot: { __hold: true } } });
    await p.emit("space", { t: "space_state", previews: true, cards });
    await p.waitForCall("SpaceShot");
    // While the first is out, neither kind starts another.
    await p.page.getByTestId("space-shot-view").click();
    await p.page.getByTestId("space-shot-card").click();
    assert.equal((await p.names()).filter((n) => n === "SpaceShot").length, 1);
    await p.release("SpaceShot", shotOk());
    await p.page.waitForSelector(`[data-testid="space-local"] img[src="${JPEG}"]`);

    await p.setAnswer("SpaceShot", shotOk());
    await p.page.getByTestId("space-shot-view").click();
    const shots = await p.waitForCall("SpaceShot", 2);
    assert.deepEqual(shots.map((c) => c.args), [["card"], ["view"]]);
    await p.page.waitForSelector(`[data-testid="space-view-large"] img[src="${JPEG}"]`);
    assert.deepEqual(p.outside, []);
    await p.close();
  });

  test("View larger opens this computer's larger view over the screen, larger than the card", async () => {
    const view = fixture.answer("SpaceShot", "card");
    const p = await openSpaces({ answers: { SpaceWatch: true, SpaceShot: view } });
    await p.emit("space", { t: "space_state", previews: true, cards });
    const card = p.page.getByTestId("space-local").locator("img");
    await card.waitFor();
    await p.page.getByTestId("space-shot-view").click();
    assert.deepEqual((await p.waitForCall("SpaceShot", 2)).map((c) => c.args), [["card"], ["view"]]);
    const large = p.page.locator('[data-testid="space-view-large"] img');
    await large.waitFor();
    assert.ok((await large.boundingBox()).width > (await card.boundingBox()).width * 1.5);
    assert.equal(await p.page.getByTestId("space-view-box").evaluate((d) => d.open), true);
    await p.page.keyboard.press("Escape");
    await p.page.getByTestId("space-view-box").waitFor({ state: "hidden" });
    await p.close();
  });

  test("a first picture that fails says so once, in the picture's place", async () => {
    const p = await openSpaces({ answers: { SpaceWatch: true, SpaceShot: fixture.answer("SpaceShot", "bad") } });
    await p.emit("space", { t: "space_state", previews: true, cards });
    await p.waitForCall("SpaceShot");
    const local = p.page.getByTestId("space-local");
    await local.getByText("The picture of the screen could not be taken.").waitFor();
    assert.equal(await local.getByText("No picture of the screen yet.").count(), 0);
    assert.equal(await p.page.getByTestId("space-shot-error").count(), 1);
    await p.close();
  });

  test("no picture is taken while previews are off", async () => {
    const p = await openSpaces({ answers: { SpaceWatch: true, SpaceShot: shotOk() } });
    await p.emit("space", { t: "space_state", previews: false, cards });
    await p.page.getByTestId("space-local").getByText("Previews are off.").waitFor();
    assert.equal((await p.names()).includes("SpaceShot"), false);
    await p.close();
  });

  test("each failed picture shows its own text; anything unknown counts as failed", async () => {
    const p = await openSpaces({ answers: { SpaceWatch: true, SpaceShot: shotOk() } });
    await p.emit("space", { t: "space_state", previews: true, cards });
    await p.waitForCall("SpaceShot");
    const failed = "The picture of the screen could not be taken.";
    const cases = [
      [{ error: "previews_off", ok: false }, "Previews are off, so no picture was taken."],
      [{ error: "busy", ok: false }, "Another task is using the screen. Please try again in a moment."],
      [{ error: "timeout", ok: false }, "The picture did not come in time."],
      [{ error: "offline", ok: false }, "The device is offline."],
      [{ error: "not_found", ok: false }, "The device or window was not found."],
      [{ error: "too_old", ok: false }, "The picture is too old."],
      [{ error: "failed", ok: false }, failed],
      [{ error: "screen_denied", ok: false }, failed],
      ["not json", failed],
      [{ ok: true, at: 1, data: "https://elsewhere.example/x.png" }, failed],
      [{ __error: "unavailable" }, failed],
    ];
    let n = 1;
    for (const [answer, want] of cases) {
      await p.setAnswer("SpaceShot", typeof answer === "string" || "__error" in answer ? answer : JSON.stringify(answer));
      await p.page.getByTestId("space-shot-card").click();
      await p.waitForCall("SpaceShot", ++n);
      await p.page.waitForFunction(
        (want) => document.querySelector('[data-testid="space-shot-error"]')?.textContent === want,
        want,
      );
      // The earlier picture stays; one from elsewhere is never shown.
      assert.equal(await p.page.locator(`[data-testid="space-local"] img[src="${JPEG}"]`).count(), 1, JSON.stringify(answer));
    }
    // A good picture clears the error.
    await p.setAnswer("SpaceShot", shotOk());
    await p.page.getByTestId("space-shot-card").click();
    await p.page.getByTestId("space-shot-error").waitFor({ state: "detached" });
    assert.deepEqual(p.outside, []);
    await p.close();
  });

  test("counts, windows and tabs, and the actions sent to the service", async () => {
    const p = await openSpaces({ answers: { SpaceWatch: true, SpaceSend: true, SpaceShot: shotOk() } });
    await p.emit("space", { t: "space_state", previews: true, cards });
    assert.equal(await p.page.getByTestId("spaces-running").textContent(), "3 running");
    assert.equal(await p.page.getByTestId("spaces-waiting").textContent(), "1 need you");

    const browser = p.page.locator('[data-testid="space-card"][data-id="b1"]');
    await browser.getByTestId("space-tabs").click();
    await p.emit("space", {
      t: "space_tabs",
      id: "b1",
      windows: [
        {
          id: 7,
          title: "Work",
          tabs: [
            { id: 71, title: "Mail", url: "https://mail.example", pinned: false },
            { id: 72, title: "Docs", url: "https://docs.example", pinned: true },
          ],
        },
      ],
    });
    await browser.getByTestId("space-window").waitFor();
    await browser.getByTestId("space-front").click();
    await browser.getByTestId("space-close").click();
    await browser.getByTestId("space-pin").nth(0).click();
    await browser.getByTestId("space-pin").nth(1).click();
    await browser.getByTestId("space-snap").click();
    await browser.getByTestId("space-view").click();
    await p.waitForCall("SpaceSend", 7);
    assert.deepEqual(await sent(p), [
      { t: "space_tabs", id: "b1" },
      { t: "space_front", id: "b1", windowId: "7" },
      { t: "space_close", id: "b1", windowId: "7" },
      { t: "space_pin", id: "b1", windowId: "7", tabId: "71", pinned: true },
      { t: "space_pin", id: "b1", windowId: "7", tabId: "72", pinned: false },
      { t: "space_snap", id: "b1" },
      { t: "space_shot", id: "b1" },
    ]);

    // The service's pictures are shown only when carried in the message.
    await p.emit("space", { t: "space_thumb", id: "b1", data: "https://elsewhere.example/t.jpg", at: 1 });
    assert.equal(await browser.locator("img").count(), 0);
    await p.emit("space", { t: "space_thumb", id: "b1", data: JPEG, at: 1 });
    await browser.locator(`img[src="${JPEG}"]`).waitFor();
    // It answers the larger view asked for, which opens over the screen.
    await p.page.locator(`[data-testid="space-view-large"] img[src="${JPEG}"]`).waitFor();
    await p.page.getByTestId("space-view-close").click();
    await p.page.getByTestId("space-view-box").waitFor({ state: "hidden" });
    await p.emit("space", { t: "space_snap", id: "b1", error: "offline" });
    assert.equal(await browser.getByTestId("space-card-error").textContent(), "The device is offline.");

    // A message that could not be sent says so.
    await p.setAnswer("SpaceSend", false);
    await browser.getByTestId("space-front").click();
    await p.page.getByTestId("spaces-note").waitFor();
    assert.equal(await p.page.getByTestId("spaces-note").textContent(), "Something went wrong. Please try again in a moment.");
    assert.deepEqual(p.outside, []);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});
