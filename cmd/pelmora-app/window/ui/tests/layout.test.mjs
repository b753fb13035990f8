// Where things stand on the screen, at the window's usual and smallest sizes: controls that keep
// their places while the page changes state, buttons that stand on the fields beside them, text
// that copies exactly and breaks only between words, and one look for every choice among a few.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { Harness, fixture, helloState } from "./harness.mjs";

let h;
before(async () => (h = await Harness.start()));
after(async () => h?.close());

const SIZES = [
  { width: 960, height: 680 },
  { width: 720, height: 520 },
];

async function open(size, opts = {}) {
  const p = await h.open({ answers: { QuickWatch: true, QuickSend: true, CopyText: true, ...opts.answers }, state: opts.state });
  await p.page.setViewportSize(size);
  await p.waitForCall("TakeOpenChat");
  return p;
}

async function show(p, section) {
  await p.page.locator(`[data-section="${section}"]`).click();
  await p.page.waitForSelector(`[data-screen="${section}"]:not([hidden])`);
}

// The box of the first match, rounded to the pixel.
function box(p, selector) {
  return p.page.locator(selector).first().evaluate((e) => {
    const r = e.getBoundingClientRect();
    return { left: Math.round(r.left), top: Math.round(r.top), right: Math.round(r.right), bottom: Math.round(r.bottom) };
  });
}

async function clean(p) {
  assert.deepEqual(p.errors, []);
  assert.deepEqual(p.outside, []);
  await p.close();
}

describe("layout", () => {
  for (const size of SIZES) {
    const at = `${size.width} × ${size.height}`;

    test(`at ${at} a button beside a labelled field stands on the field's control`, async () => {
      const p = await open(size, { state: helloState({ chatHead: "claude" }) });
      // [screen, the field's control, what stands beside it]
      const cases = [
        ["settings", '[data-testid="referral-input"]', '[data-testid="referral-apply"]'],
        ["quick", '[data-testid="quick-target"]', '[data-testid="quick-model"]'],
      ];
      for (const [section, control, beside] of cases) {
        await show(p, section);
        await p.page.locator(beside).scrollIntoViewIfNeeded();
        const c = await box(p, control);
        const b = await box(p, beside);
        assert.deepEqual([b.top, b.bottom], [c.top, c.bottom], `${section}: ${beside} beside ${control}`);
      }
      await clean(p);
    });

    for (const mode of ["local", "server"]) {
      test(`at ${at} Send stays under the pointer through a ${mode} run, and the selects keep their width`, async () => {
        const local = mode === "local";
        const p = await open(size, {
          state: helloState({ chatHead: local ? "claude" : "pelmora", section: "quick" }),
          answers: { ChatSend: fixture.answer("ChatSend", "new"), Chats: fixture.answer("Chats", "none") },
        });
        if (!local) await p.emit("quick", fixture.event("quick", "quick_ready"));
        const send = p.page.getByTestId("quick-send");
        await send.scrollIntoViewIfNeeded();
        const select = local ? '[data-testid="quick-model"]' : '[data-testid="quick-target"]';
        const before = { send: await box(p, '[data-testid="quick-send"]'), select: await box(p, select) };

        await p.page.getByTestId("quick-input").fill("Tidy my desktop");
        await send.click();
        await p.page.getByTestId("quick-stop").waitFor();
        const running = { stop: await box(p, '[data-testid="quick-stop"]'), select: await box(p, select) };
        // What is under the pointer now is Stop, in Send's very place.
        const under = await p.page.evaluate(({ left, top, right, bottom }) => document.elementFromPoint((left + right) / 2, (top + bottom) / 2)?.dataset.testid, before.send);
        assert.equal(under, "quick-stop");
        assert.deepEqual(running.stop, before.send);
        assert.deepEqual(running.select, before.select);

        if (local) await p.emit("chats", fixture.event("chats", "ended"));
        else {
          const sent = (await p.waitForQuick("chat_send")).at(-1);
          await p.quick({ t: "chat_event", chatId: sent.chatId, event: { type: "done" } });
        }
        await send.waitFor();
        assert.deepEqual(await box(p, '[data-testid="quick-send"]'), before.send);
        assert.deepEqual(await box(p, select), before.select);
        await clean(p);
      });
    }

    test(`at ${at} "Copied." takes no room: the copied text keeps its width, the button the shared right edge`, async () => {
      const p = await open(size);
      // [screen, how to show the text, the text, its copy button, the box whose right edge it shares]
      const cases = [
        ["agent", async () => {}, "agent-url", "agent-url-copy", '[data-testid="agent-body"]'],
        [
          "devices",
          async () => {
            await p.page.getByTestId("invite-open").click();
            const req = (await p.waitForQuick("invite_open")).at(-1);
            await p.quick({ ...fixture.quickMsg("invite"), reqId: req.reqId });
          },
          "invite-url",
          "invite-copy",
          '[data-testid="invite"]',
        ],
      ];
      await p.page.clock.install();
      for (const [section, fill, text, copy, card] of cases) {
        await show(p, section);
        await fill();
        await p.page.getByTestId(text).scrollIntoViewIfNeeded();
        const width = await box(p, `[data-testid="${text}"]`);
        const edge = await p.page.locator(card).evaluate((e) => Math.round(e.getBoundingClientRect().right - parseFloat(getComputedStyle(e).paddingRight) - parseFloat(getComputedStyle(e).borderRightWidth)));
        assert.equal((await box(p, `[data-testid="${copy}"]`)).right, edge, `${copy} ends on the card's edge`);
        await p.page.getByTestId(copy).click();
        await p.page.getByTestId(`${copy}-said`).getByText("Copied.").waitFor();
        assert.deepEqual(await box(p, `[data-testid="${text}"]`), width, `${text} with "Copied."`);
        assert.equal((await box(p, `[data-testid="${copy}"]`)).right, edge);
        // It goes again after four seconds.
        await p.page.clock.runFor(4000);
        assert.equal(await p.page.getByTestId(`${copy}-said`).textContent(), "");
      }
      await clean(p);
    });

    test(`at ${at} commands break only between words and copy exactly`, async () => {
      const p = await open(size);
      await show(p, "agent");
      const url = helloState().mcpUrl;
      const commands = `claude mcp add --transport http pelmora ${url}\nclaude mcp list`;
      assert.equal(await p.page.getByTestId("agent-commands").textContent(), commands);
      // Every word sits on one line.
      const split = await p.page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="agent-body"] .code-word')].filter((w) => w.getClientRects().length !== 1).map((w) => w.textContent),
      );
      assert.deepEqual(split, []);
      assert.equal(await p.page.locator('[data-testid="agent-commands"] .code-word', { hasText: "--transport" }).count(), 1);
      await p.page.getByTestId("agent-commands-copy").click();
      assert.equal((await p.waitForCall("CopyText")).at(-1).args[0], commands);
      await clean(p);
    });

    test(`at ${at} the setup screen's cards have even margins, and what follows starts on their edge`, async () => {
      const p = await open(size, { state: fixture.state("setup") });
      await p.page.waitForSelector('[data-screen="setup"]:not([hidden])');
      const main = await box(p, "main.screen");
      const cards = await box(p, '[data-testid="setup-allow"]');
      const pad = await p.page.locator("main.screen").evaluate((e) => parseFloat(getComputedStyle(e).paddingLeft));
      assert.ok(Math.abs(cards.left - main.left - (main.right - cards.right)) <= 1, JSON.stringify({ main, cards }));
      assert.ok(cards.left - main.left >= pad);
      assert.equal((await box(p, '[data-testid="setup-leave"]')).left, cards.left);
      await clean(p);
    });
  }

  test("at 720 × 520 a card without a picture keeps its buttons in view", async () => {
    const p = await open(SIZES[1], { answers: { SpaceWatch: true, SpaceShot: fixture.answer("SpaceShot", "bad") } });
    await show(p, "spaces");
    await p.emit("space", fixture.event("space", "space_state"));
    const first = p.page.getByTestId("space-card").first();
    await first.getByTestId("space-snap").waitFor();
    assert.ok((await first.getByTestId("space-snap").boundingBox()).y + 28 <= 520);
    await clean(p);
  });

  test("the theme, the quick heads and the agent tabs share one look", async () => {
    const p = await open(SIZES[0]);
    const look = (selector) =>
      p.page.locator(selector).evaluate((e) => {
        const s = getComputedStyle(e);
        const g = getComputedStyle(e.parentElement);
        return [s.backgroundColor, s.color, s.borderColor, s.fontWeight, s.fontSize, s.minHeight, g.backgroundColor, g.borderRadius].join(" ");
      });
    await show(p, "settings");
    const theme = await look('[data-testid="themes"] [aria-pressed="true"]');
    await show(p, "quick");
    const heads = await look('[data-testid="quick-heads"] [aria-selected="true"]');
    await show(p, "agent");
    const agents = await look('[data-testid="agent-tabs"] [aria-selected="true"]');
    assert.deepEqual([heads, agents], [theme, theme]);
    await clean(p);
  });
});
