import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, WAITS, fixture, helloState } from "./harness.mjs";

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

async function openDevices(opts = {}) {
  const p = await h.open(opts);
  await p.waitForCall("TakeOpenChat");
  await p.emit("section", "devices");
  return p;
}

// Waits until the page sent n quick messages of this kind; answers the last.
const sentKind = async (p, kind, n = 1) => (await p.waitForQuick(kind, n)).at(-1);

const count = async (p, kind) => (await p.quickSent()).filter((m) => m.t === kind).length;

// What each row shows: [connected text, tools paused, this computer].
async function rows(p) {
  return p.page.evaluate(() =>
    Object.fromEntries(
      [...document.querySelectorAll('[data-testid="device"]')].map((r) => [
        r.dataset.id,
        [
          r.querySelector('[data-testid="device-online"]').textContent,
          !!r.querySelector('[data-testid="device-locked"]'),
          !!r.querySelector('[data-testid="device-self"]'),
        ],
      ]),
    ),
  );
}

describe("devices", () => {
  test("rows come from the state and follow state events", async () => {
    const devices = {
      browsers: [{ id: "b1", name: "Chrome", online: true, brand: "chrome" }],
      computers: [
        { id: "m1", name: "Studio Mac", online: true, self: true },
        { id: "m2", name: "Old laptop", online: false, locked: true },
      ],
    };
    const p = await openDevices({ state: helloState({ devices }) });
    assert.deepEqual(await rows(p), {
      b1: ["Connected", false, false],
      m1: ["Connected", false, true],
      m2: ["Offline", true, false],
    });
    assert.match(await p.page.locator('[data-id="b1"]').textContent(), /Browser · Chrome/);
    await p.emit("state", { devices: { browsers: [], computers: [{ id: "m1", name: "Studio Mac", online: false, locked: true, self: true }] } });
    assert.deepEqual(await rows(p), { m1: ["Offline", true, true] });
    // A list was there from the start: nothing asked for.
    assert.equal((await p.names()).includes("RefreshDevices"), false);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("a browser shows its brand's name; an unknown brand as it comes, with a capital", async () => {
    const cases = [
      ["chrome", "Browser · Chrome"],
      ["edge", "Browser · Edge"],
      ["firefox", "Browser · Firefox"],
      ["safari", "Browser · Safari"],
      ["netsurf", "Browser · Netsurf"],
      ["", "Browser"],
    ];
    const browsers = cases.map(([brand], i) => ({ id: `b${i}`, name: `Browser ${i}`, online: true, ...(brand ? { brand } : {}) }));
    const p = await openDevices({ state: helloState({ devices: { browsers, computers: [] } }) });
    const kinds = await p.page.locator('[data-testid="device"] .muted').allTextContents();
    assert.deepEqual(kinds, cases.map(([, want]) => want));
    await p.close();
  });

  test("an invite's end is shown to the minute", async () => {
    const p = await openDevices({ answers: { QuickSend: true } });
    await p.page.getByTestId("invite-open").click();
    const open = await sentKind(p, "invite_open");
    // 1 January 2100, 09:30:45 in the page's time zone.
    const at = await p.page.evaluate(() => new Date(2100, 0, 1, 9, 30, 45).getTime());
    await p.quick({ t: "invite", reqId: open.reqId, code: "K7QM", url: "https://pelmora.test/join#K7QM", status: "open", expiresAt: at });
    const text = await p.page.getByText(/^Usable until/).textContent();
    assert.match(text, /2100/);
    assert.match(text, /9:30/);
    assert.doesNotMatch(text, /9:30:45/);
    await p.close();
  });

  test("offline, nothing is called connected: the list is the last one and says so", async () => {
    const p = await openDevices();
    // As the application sends them: Chrome and this Mac connected, Edge and Studio not.
    assert.deepEqual(await rows(p), {
      "browser-1": ["Connected", false, false],
      "browser-2": ["Offline", false, false],
      "computer-1": ["Connected", false, true],
      "computer-2": ["Offline", true, false],
    });
    assert.equal(await p.page.getByTestId("devices-offline").count(), 0);
    await p.emit("state", fixture.event("state", "offline"));
    await p.page.getByTestId("devices-offline").waitFor();
    assert.deepEqual(await rows(p), {
      "browser-1": ["Unknown", false, false],
      "browser-2": ["Unknown", false, false],
      "computer-1": ["Offline", false, true],
      "computer-2": ["Unknown", true, false],
    });
    assert.equal(await p.page.getByTestId("devices-list").getByText("Connected", { exact: true }).count(), 0);
    await p.emit("state", fixture.event("state", "on"));
    await p.page.getByTestId("devices-offline").waitFor({ state: "detached" });
    assert.equal((await rows(p))["browser-1"][0], "Connected");
    await p.close();
  });

  test("without a list it says so and asks for one; a failed ask offers a retry", async () => {
    const p = await openDevices({ state: fixture.state("fresh", { online: true }), answers: { RefreshDevices: { __seq: [false, true] } } });
    await p.page.getByTestId("devices-none").waitFor();
    await p.waitForCall("RefreshDevices");
    await p.page.getByTestId("devices-retry").click();
    await p.waitForCall("RefreshDevices", 2);
    await p.page.getByTestId("devices-note").waitFor({ state: "detached" });
    await p.page.getByTestId("devices-refresh").click();
    await p.waitForCall("RefreshDevices", 3);
    await p.emit("state", { devices: { browsers: [{ id: "b1", name: "Chrome", online: true }], computers: [] } });
    assert.deepEqual(Object.keys(await rows(p)), ["b1"]);
    await p.close();
  });

  test("an invite: link with its warning, polled until used, then the devices are refreshed", async () => {
    const url = "https://pelmora.test/join#K7QM-3XPA";
    const p = await openDevices({
      state: helloState({ devices: { browsers: [], computers: [] } }),
      answers: { QuickSend: true, CopyText: true, RefreshDevices: true },
    });
    await p.page.getByTestId("invite-open").click();
    const open = await sentKind(p, "invite_open");
    await p.quick({ t: "invite", reqId: open.reqId, code: "K7QM-3XPA", url, status: "open", expiresAt: Date.now() + 600000 });
    assert.equal(await p.page.getByTestId("invite-url").textContent(), url);
    assert.match(await p.page.getByTestId("invite-warning").textContent(), /works like a key/);

    await p.page.getByTestId("invite-copy").click();
    assert.deepEqual((await p.waitForCall("CopyText")).map((c) => c.args), [[url]]);

    assert.equal(await count(p, "invite_view"), 0);
    await p.runFor(WAITS.poll);
    const v1 = await sentKind(p, "invite_view", 1);
    assert.equal(v1.code, "K7QM-3XPA");
    await p.quick({ t: "invite", reqId: v1.reqId, code: "K7QM-3XPA", url, status: "open" });
    await p.runFor(WAITS.poll - 1);
    assert.equal(await count(p, "invite_view"), 1, "one poll period between looks");
    await p.runFor(1);
    const v2 = await sentKind(p, "invite_view", 2);
    assert.notEqual(v2.reqId, v1.reqId);
    assert.equal((await p.names()).includes("RefreshDevices"), false);
    await p.quick({ t: "invite", reqId: v2.reqId, code: "K7QM-3XPA", used: true });
    await p.page.getByTestId("invite-used").waitFor();
    await p.waitForCall("RefreshDevices");
    // A used link is no longer shown, and no longer looked at.
    assert.equal(await p.page.getByTestId("invite-url").count(), 0);
    const views = await count(p, "invite_view");
    await p.runFor(3 * WAITS.poll); // nothing more may be sent
    assert.equal(await count(p, "invite_view"), views);
    assert.deepEqual(p.outside, []);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("no open invite makes a new one; polling pauses while hidden; revoking deletes it", async () => {
    const p = await openDevices({
      state: helloState({ devices: { browsers: [], computers: [] } }),
      answers: { QuickSend: true },
    });
    await p.page.getByTestId("invite-open").click();
    const open = await sentKind(p, "invite_open");
    await p.quick({ t: "invite", reqId: open.reqId });
    const made = await sentKind(p, "invite_new");
    await p.quick({ t: "invite", reqId: made.reqId, code: "NEW1", url: "https://pelmora.test/join#NEW1", status: "open" });
    await p.page.getByTestId("invite-url").waitFor();

    await p.runFor(WAITS.poll);
    const v = await sentKind(p, "invite_view");
    await p.emit("section", "computer");
    await p.quick({ t: "invite", reqId: v.reqId, code: "NEW1", url: "https://pelmora.test/join#NEW1", status: "open" });
    await p.runFor(3 * WAITS.poll); // several poll periods while hidden
    assert.equal(await count(p, "invite_view"), 1);
    await p.emit("section", "devices");
    await p.runFor(WAITS.poll);
    await sentKind(p, "invite_view", 2);

    await p.page.getByTestId("invite-revoke").click();
    const rv = await sentKind(p, "invite_revoke");
    assert.equal(rv.code, "NEW1");
    await p.quick({ t: "invite", reqId: rv.reqId, ok: true });
    await p.page.getByTestId("invite-url").waitFor({ state: "detached" });
    await p.page.getByTestId("invite-open").waitFor();
    await p.close();
  });

  test("an invite request without an answer is shown failed and can be tried again", async () => {
    const p = await openDevices({
      state: helloState({ devices: { browsers: [], computers: [] } }),
      answers: { QuickSend: true },
    });
    await p.page.getByTestId("invite-open").click();
    await sentKind(p, "invite_open");
    await p.runFor(WAITS.request);
    await p.page.getByTestId("devices-retry").waitFor();
    assert.equal(await p.page.getByTestId("devices-note").textContent(), "The service did not answer in time.");
    await p.page.getByTestId("devices-retry").click();
    const again = await sentKind(p, "invite_open", 2);
    await p.quick({ t: "invite", reqId: again.reqId, code: "C2", url: "https://pelmora.test/join#C2" });
    await p.page.getByTestId("invite-url").waitFor();
    await p.close();
  });
  test("the service telling on its own that the invite was used wins over a late poll answer", async () => {
    const url = "https://pelmora.test/join#U1";
    const p = await openDevices({
      state: helloState({ devices: { browsers: [], computers: [] } }),
      answers: { QuickSend: true, RefreshDevices: true },
    });
    await p.page.getByTestId("invite-open").click();
    const open = await sentKind(p, "invite_open");
    await p.quick({ t: "invite", reqId: open.reqId, code: "U1", url, status: "open" });
    await p.runFor(WAITS.poll);
    const v = await sentKind(p, "invite_view");
    await p.quick({ t: "invite", code: "U1", status: "used" });
    await p.page.getByTestId("invite-used").waitFor();
    await p.quick({ t: "invite", reqId: v.reqId, code: "U1", url, status: "open" }); // handled before the next look
    assert.equal(await p.page.getByTestId("invite-url").count(), 0);
    assert.equal(await p.page.getByTestId("invite-used").count(), 1);
    assert.deepEqual((await p.waitForCall("RefreshDevices")).length, 1);
    await p.close();
  });

  test("an invite the service no longer knows ends, and the next one is new", async () => {
    const p = await openDevices({
      state: helloState({ devices: { browsers: [], computers: [] } }),
      answers: { QuickSend: true },
    });
    await p.page.getByTestId("invite-open").click();
    const open = await sentKind(p, "invite_open");
    await p.quick({ t: "invite", reqId: open.reqId, code: "G1", url: "https://pelmora.test/join#G1" });
    await p.runFor(WAITS.poll);
    const v = await sentKind(p, "invite_view");
    await p.quick({ t: "invite", reqId: v.reqId, error: "not_found" });
    await p.page.getByTestId("invite-ended").waitFor();
    assert.equal(await p.page.getByTestId("invite-url").count(), 0);
    await p.page.getByTestId("invite-open").click();
    await sentKind(p, "invite_new");
    assert.equal(await p.quickSent().then((m) => m.filter((x) => x.t === "invite_open").length), 1);
    await p.close();
  });
});
