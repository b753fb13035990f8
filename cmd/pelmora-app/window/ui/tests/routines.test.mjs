import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, WAITS, fixture, helloState } from "./harness.mjs";

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

const devices = {
  browsers: [{ id: "b1", name: "Chrome", online: true }],
  computers: [
    { id: "m1", name: "Studio Mac", online: true, self: true },
    { id: "m2", name: "Old laptop", online: false },
  ],
};

async function openRoutines(opts = {}) {
  const p = await h.open({ state: helloState({ devices }), answers: { QuickSend: true }, ...opts });
  await p.waitForCall("TakeOpenChat");
  await p.emit("section", "routines");
  return p;
}

// Waits until the page sent n quick messages of this kind; answers the last.
const sentKind = async (p, kind, n = 1) => (await p.waitForQuick(kind, n)).at(-1);

const names = (p) =>
  p.page.evaluate(() => [...document.querySelectorAll('[data-testid="routine"]')].map((r) => r.dataset.id));

describe("routines", () => {
  test("listed, saved, edited and deleted through the quick relay", async () => {
    const p = await openRoutines();
    const list = await sentKind(p, "routine_list");
    assert.equal(list.lang, "en");
    assert.equal(typeof list.reqId, "string");
    // An answer to someone else's request changes nothing.
    await p.quick({ t: "routines", reqId: "other", routines: [{ id: "x", name: "X", text: "x" }] });
    await p.quick({ t: "routines", reqId: list.reqId, routines: [{ id: "r1", name: "Morning", text: "Check my mail" }] });
    await p.page.locator('[data-testid="routine"][data-id="r1"]').waitFor();
    assert.deepEqual(await names(p), ["r1"]);

    await p.page.getByTestId("routine-new").click();
    await p.page.getByTestId("routine-name").fill("Standup");
    await p.page.getByTestId("routine-text").fill("Summarise yesterday's commits");
    await p.page.getByTestId("routine-save").click();
    const save = await sentKind(p, "routine_save");
    assert.deepEqual(save.routine, { name: "Standup", text: "Summarise yesterday's commits" });
    assert.equal(save.lang, "en");
    await p.quick({ t: "routines", reqId: save.reqId, id: "r2" });
    await p.page.locator('[data-testid="routine"][data-id="r2"]').waitFor();
    assert.deepEqual(await names(p), ["r1", "r2"]);

    // Editing saves under the routine's own id.
    await p.page.locator('[data-id="r1"] [data-testid="routine-edit"]').click();
    await p.page.getByTestId("routine-text").fill("Check my mail and calendar");
    await p.page.getByTestId("routine-save").click();
    const edit = await sentKind(p, "routine_save", 2);
    assert.deepEqual(edit.routine, { id: "r1", name: "Morning", text: "Check my mail and calendar" });
    await p.quick({ t: "routines", reqId: edit.reqId, id: "r1" });
    await p.page.locator('[data-id="r1"]').getByText("Check my mail and calendar").waitFor();

    await p.page.locator('[data-id="r1"] [data-testid="routine-delete"]').click();
    const del = await sentKind(p, "routine_delete");
    assert.equal(del.id, "r1");
    await p.quick({ t: "routines", reqId: del.reqId });
    await p.page.locator('[data-id="r1"]').waitFor({ state: "detached" });
    assert.deepEqual(await names(p), ["r2"]);

    // A refusal keeps the routine and says so.
    await p.page.locator('[data-id="r2"] [data-testid="routine-delete"]').click();
    const refused = await sentKind(p, "routine_delete", 2);
    await p.quick({ t: "routines", reqId: refused.reqId, error: "not_found" });
    await p.page.getByTestId("routines-error").waitFor();
    assert.deepEqual(await names(p), ["r2"]);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("the form opens when asked, or alone with nothing to cancel; after Save the focus is on what was saved", async () => {
    const p = await openRoutines();
    const list = await sentKind(p, "routine_list");
    await p.quick({ t: "routines", reqId: list.reqId, routines: [] });
    // No routine yet: the form is all there is, with nothing to cancel.
    await p.page.getByTestId("routines-empty").waitFor();
    assert.equal(await p.page.getByTestId("routine-form").isVisible(), true);
    assert.equal(await p.page.getByTestId("routine-cancel").isVisible(), false);
    assert.equal(await p.page.getByTestId("routine-new").isVisible(), false);
    await p.page.getByTestId("routine-name").fill("Standup");
    await p.page.getByTestId("routine-text").fill("Summarise yesterday");
    await p.page.getByTestId("routine-save").click();
    const save = await sentKind(p, "routine_save");
    await p.quick({ t: "routines", reqId: save.reqId, id: "r1" });
    await p.page.locator('[data-testid="routine"][data-id="r1"]').waitFor();
    const focused = () => p.page.evaluate(() => ({ routine: document.activeElement?.closest('[data-testid="routine"]')?.dataset.id ?? "", testid: document.activeElement?.dataset.testid ?? "" }));
    assert.equal((await focused()).routine, "r1");
    assert.equal(await p.page.getByTestId("routine-form").isVisible(), false);

    // With routines the form waits to be asked for; Cancel closes it and goes back.
    await p.page.getByTestId("routine-new").click();
    assert.equal((await focused()).testid, "routine-name");
    await p.page.getByTestId("routine-cancel").click();
    assert.equal(await p.page.getByTestId("routine-form").isVisible(), false);
    assert.equal((await focused()).testid, "routine-new");
    await p.page.locator('[data-id="r1"] [data-testid="routine-edit"]').click();
    assert.equal(await p.page.getByTestId("routine-name").inputValue(), "Standup");
    await p.page.getByTestId("routine-cancel").click();
    assert.deepEqual(await focused(), { routine: "r1", testid: "routine-edit" });
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("a run is a quick-automation chat_send naming the routine, on the chosen device", async () => {
    const p = await openRoutines();
    const list = await sentKind(p, "routine_list");
    await p.quick({
      t: "routines",
      reqId: list.reqId,
      routines: [
        { id: "r1", name: "Morning", text: "Check my mail" },
        { id: "r2", name: "Backup", text: "Back up my notes" },
      ],
    });
    const sel = p.page.locator('[data-id="r1"] [data-testid="routine-target"]');
    await sel.waitFor();
    // Offline devices cannot be chosen.
    assert.equal(await sel.locator('option[value="computer:m2"]').isDisabled(), true);
    await sel.selectOption("browser:b1");
    await p.page.locator('[data-id="r1"] [data-testid="routine-run"]').click();
    const run = await sentKind(p, "chat_send");
    assert.match(run.chatId, /^[A-Za-z0-9_-]{1,64}$/);
    assert.deepEqual({ ...run, chatId: "" }, {
      t: "chat_send",
      chatId: "",
      engine: "pelmora",
      text: "Check my mail",
      lang: "en",
      routineId: "r1",
      target: { kind: "browser", id: "b1" },
    });
    await p.page.waitForFunction(() => document.body.dataset.screen === "quick");
    assert.deepEqual((await p.waitForCall("SetSection")).map((c) => c.args), [["quick"]]);

    // Smart choice sends no target; every run gets a chat of its own.
    await p.emit("section", "routines");
    await p.page.locator('[data-id="r2"] [data-testid="routine-run"]').click();
    const second = await sentKind(p, "chat_send", 2);
    assert.equal("target" in second, false);
    assert.equal(second.routineId, "r2");
    assert.notEqual(second.chatId, run.chatId);
    await p.close();
  });

  test("a run that cannot be sent stays on the screen with a retry", async () => {
    const p = await openRoutines({ answers: { QuickSend: { __seq: [true, false, true] } } });
    const list = await sentKind(p, "routine_list");
    await p.quick({ t: "routines", reqId: list.reqId, routines: [{ id: "r1", name: "Morning", text: "Check my mail" }] });
    await p.page.locator('[data-testid="routine-run"]').click();
    await p.page.getByTestId("routines-retry").waitFor();
    assert.equal(await p.page.evaluate(() => document.body.dataset.screen), "routines");
    await p.page.getByTestId("routines-retry").click();
    await p.page.waitForFunction(() => document.body.dataset.screen === "quick");
    await p.close();
  });

  test("saving shows progress, and a failure says what did not answer or refused", async () => {
    const p = await openRoutines();
    const list = await sentKind(p, "routine_list");
    await p.quick({ ...fixture.quickMsg("routines.deleted"), reqId: list.reqId });
    await p.page.getByTestId("routine-name").fill("Inbox");
    await p.page.getByTestId("routine-text").fill("Sort my inbox");
    await p.page.getByTestId("routine-save").click();
    await sentKind(p, "routine_save");
    // Under way: the button waits and says so.
    assert.equal(await p.page.getByTestId("routine-save").isDisabled(), true);
    assert.equal(await p.page.getByTestId("routine-save").textContent(), "Saving…");
    await p.runFor(WAITS.request);
    await p.page.getByTestId("routines-error").filter({ hasText: "The service did not answer in time, so the routine was not saved." }).waitFor();
    assert.equal(await p.page.getByTestId("routine-save").isDisabled(), false);

    // Refused by the service, as it answers.
    await p.page.getByTestId("routine-save").click();
    const save = await sentKind(p, "routine_save", 2);
    await p.quick({ ...fixture.quickMsg("routines.error"), reqId: save.reqId });
    await p.page.getByTestId("routines-error").filter({ hasText: "The service would not take this routine, so it was not saved." }).waitFor();

    // Taken: the list as the service answers it.
    await p.page.getByTestId("routine-save").click();
    const third = await sentKind(p, "routine_save", 3);
    await p.quick({ ...fixture.quickMsg("routines.saved"), reqId: third.reqId });
    await p.page.locator('[data-testid="routine"][data-id="routine-1"]').waitFor();
    assert.equal(await p.page.getByTestId("routines-note").textContent(), "Saved.");
    await p.close();
  });

  test("a request without an answer is shown failed and can be tried again", async () => {
    const p = await openRoutines();
    await sentKind(p, "routine_list");
    await p.runFor(WAITS.request - 1);
    assert.equal(await p.page.getByTestId("routines-retry").count(), 0);
    await p.runFor(1);
    await p.page.getByTestId("routines-retry").waitFor();
    assert.equal(await p.page.getByTestId("routines-error").textContent(), "The service did not answer in time.");
    await p.page.getByTestId("routines-retry").click();
    const again = await sentKind(p, "routine_list", 2);
    await p.quick({ t: "routines", reqId: again.reqId, routines: [] });
    await p.page.getByTestId("routines-empty").waitFor();
    await p.page.getByTestId("routines-retry").waitFor({ state: "detached" });

    // A save that gets no answer is sent again, the same routine, by the retry.
    await p.page.getByTestId("routine-name").fill("Standup");
    await p.page.getByTestId("routine-text").fill("Summarise");
    await p.page.getByTestId("routine-save").click();
    const first = await sentKind(p, "routine_save");
    await p.runFor(WAITS.request);
    await p.page.getByTestId("routines-retry").click();
    const retried = await sentKind(p, "routine_save", 2);
    assert.deepEqual(retried.routine, first.routine);
    assert.notEqual(retried.reqId, first.reqId);
    await p.quick({ t: "routines", reqId: retried.reqId, id: "r9" });
    await p.page.locator('[data-id="r9"]').waitFor();
    assert.deepEqual(p.outside, []);
    await p.close();
  });
});
