import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, helloState } from "./harness.mjs";

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

const URL_ = "https://api.pelmora.test/mcp";

async function openAgent(opts = {}) {
  const p = await h.open(opts);
  await p.waitForCall("TakeOpenChat");
  await p.emit("section", "agent");
  return p;
}

const text = (p, id) => p.page.getByTestId(id).textContent();

describe("add to your agent", () => {
  test("every agent's texts carry the tool address, and copying gives it to CopyText", async () => {
    const p = await openAgent({ answers: { CopyText: true } });
    // [agent, commands to run by hand or null, whether the paste message carries the address]
    const cases = [
      ["claudecode", `claude mcp add --transport http pelmora ${URL_}`, true],
      ["codex", `codex mcp add pelmora --url ${URL_}`, true],
      ["chatgpt", null, false],
      ["claude", null, false],
      ["other", null, true],
    ];
    let copies = 0;
    for (const [agent, command, inMessage] of cases) {
      await p.page.locator(`[data-agent="${agent}"]`).click();
      assert.ok((await p.page.getByTestId("agent-body").textContent()).includes(URL_), agent);
      assert.equal(await text(p, "agent-url"), URL_);
      assert.equal((await text(p, "agent-message")).includes(URL_), inMessage, agent);
      assert.ok((await text(p, "agent-see")).trim() !== "", agent);
      if (command) {
        assert.equal((await text(p, "agent-commands")).split("\n")[0], command);
        await p.page.getByTestId("agent-commands-copy").click();
        const c = await p.waitForCall("CopyText", ++copies);
        assert.equal(c.at(-1).args[0].split("\n")[0], command);
      } else {
        assert.equal(await p.page.getByTestId("agent-commands").count(), 0, agent);
      }
      await p.page.getByTestId("agent-message-copy").click();
      assert.equal((await p.waitForCall("CopyText", ++copies)).at(-1).args[0], await text(p, "agent-message"));
      await p.page.getByTestId("agent-url-copy").click();
      assert.equal((await p.waitForCall("CopyText", ++copies)).at(-1).args[0], URL_);
    }
    assert.deepEqual(p.outside, []);
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("copying says so beside what was copied", async () => {
    for (const [answer, want] of [[true, "Copied."], [false, "Could not copy."]]) {
      const p = await openAgent({ answers: { CopyText: answer } });
      await p.page.getByTestId("agent-url-copy").click();
      await p.page.getByTestId("agent-url-copy-said").getByText(want).waitFor();
      // Only there: the other copy buttons say nothing.
      assert.equal(await text(p, "agent-message-copy-said"), "");
      await p.close();
    }
    const p = await openAgent();
    await p.close();
  });

  test("the agents' pages open through OpenLink; a refused address has its own text", async () => {
    const cases = [
      [null, ""],
      [{ __error: "열 수 없는 주소" }, "This address cannot be opened."],
      [{ __error: "unavailable" }, "Something went wrong. Please try again in a moment."],
    ];
    for (const [answer, want] of cases) {
      const p = await openAgent({ answers: answer ? { OpenLink: answer } : {} });
      await p.page.locator('[data-agent="claude"]').click();
      await p.page.getByTestId("agent-open").click();
      const c = await p.waitForCall("OpenLink");
      assert.match(c[0].args[0], /^https:\/\//);
      if (want) assert.equal(await text(p, "agent-note"), want);
      else assert.equal(await p.page.getByTestId("agent-note").count(), 0);
      assert.deepEqual(p.outside, []);
      await p.close();
    }
  });

  test("without the address it waits for a state that brings it", async () => {
    const p = await openAgent({ state: helloState({ mcpUrl: "" }) });
    await p.page.getByTestId("agent-no-url").waitFor();
    await p.emit("state", { mcpUrl: "https://api.other.test/mcp" });
    assert.equal(await text(p, "agent-url"), "https://api.other.test/mcp");
    assert.match(await text(p, "agent-commands"), /pelmora https:\/\/api\.other\.test\/mcp/);
    await p.close();
  });
});
