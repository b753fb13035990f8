// Page tests: the built page (dist/) served on loopback, in Debian's Chromium driven by
// playwright-core, with a fake bridge that records every call and plays events.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import * as fixture from "./fixture.mjs";

export { fixture };

const DIST = fileURLToPath(new URL("../dist/", import.meta.url));
const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".woff2": "font/woff2",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};
export const CHROMIUM = process.env.PELMORA_CHROMIUM || "/usr/bin/chromium";

// Serves dist/ until closed.
export async function serve() {
  const server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(DIST, path === "/" ? "index.html" : path);
    if (!file.startsWith(DIST)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// The fake bridge, run in the page before its scripts. `answers` maps an operation to its
// answer: a JSON value, {__error: code} to fail, {__never: true} to never answer, {__seq: [...]}
// for answers in turn (the last one repeated), {__hold: true} to answer only when the test
// releases it with release(name, value), where the value may be {__error: code} as well.
function fakeBridge({ answers }) {
  const log = [];
  const handlers = {};
  const held = {};
  window.__bridge = { log, answers, held };
  const answer = (name) => {
    const a = answers[name];
    if (a === undefined) return Promise.resolve(null);
    if (a && typeof a === "object" && !Array.isArray(a)) {
      if ("__error" in a) return Promise.reject(new Error(a.__error));
      if (a.__never) return new Promise(() => {});
      if (a.__hold) return new Promise((resolve, reject) => (held[name] ??= []).push({ resolve, reject }));
      if (Array.isArray(a.__seq)) return Promise.resolve(a.__seq.length > 1 ? a.__seq.shift() : a.__seq[0]);
    }
    return Promise.resolve(a);
  };
  window.pelmoraBridge = Object.freeze({
    call(name, ...args) {
      log.push({ name, args });
      return answer(name);
    },
    on(event, fn) {
      (handlers[event] ??= []).push(fn);
      return () => {
        handlers[event] = handlers[event].filter((f) => f !== fn);
      };
    },
  });
  window.__emit = (event, text) => {
    for (const fn of handlers[event] ?? []) fn(text);
  };
}

// A state as Hello gives it once computer control is allowed and ready, with members replaced.
export function helloState(over = {}) {
  return fixture.state("ready", over);
}

// Checks what a test gives the page where the application has a fixed form (the window state,
// the chat side's answers and events); a test of odd input says so with `unchecked`.
function checkAnswers(answers) {
  for (const [name, form] of Object.entries(fixture.ANSWER_FORMS)) {
    const a = answers[name];
    if (typeof a === "string") fixture.check(form, JSON.parse(a));
  }
}

// The page's own waits: the quick relay's ready wait, a relay request's answer, an invite's poll.
export const WAITS = { ready: 5000, request: 15000, poll: 3000 };

export class Harness {
  static async start() {
    const h = new Harness();
    h.server = await serve();
    h.browser = await chromium.launch({
      executablePath: CHROMIUM,
      args: ["--no-sandbox", "--disable-gpu"],
    });
    return h;
  }

  // Opens the page with these answers over the application's usual ones (bridge-fixture.json);
  // `state` is Hello's state (JSON text is made here).
  async open({ answers = {}, state = helloState(), locale = "en-US", storage, unchecked = false } = {}) {
    if (!unchecked) {
      fixture.check("state", state, true);
      checkAnswers(answers);
    }
    const all = { ...fixture.defaults(), Hello: JSON.stringify(state), TakeOpenChat: "", ...answers };
    const context = await this.browser.newContext({ locale });
    // Only what the browser itself must do is waited for in real time: generously, as CI's
    // processors are shared.
    context.setDefaultTimeout(20000);
    const page = await context.newPage();
    const outside = [];
    await page.route("**/*", (route) => {
      const url = route.request().url();
      if (url.startsWith(this.server.origin + "/")) return route.continue();
      outside.push(url);
      return route.abort();
    });
    if (storage) {
      await page.addInitScript((s) => {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v);
      }, storage);
    }
    await page.addInitScript(fakeBridge, { answers: all });
    // The page's time is the test's: the clock stands still from the start, so no time-out,
    // retry or poll of the page fires unless the test moves time on (PageUnderTest.runFor), and
    // none races what a test does however busy the machine is. Its waits are the page's own.
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 1000);
    const errors = [];
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(this.server.origin + "/");
    return new PageUnderTest(page, context, outside, errors, unchecked);
  }

  async close() {
    await this.browser?.close();
    this.server?.close();
  }
}

export class PageUnderTest {
  constructor(page, context, outside, errors, unchecked) {
    this.unchecked = unchecked;
    this.page = page;
    this.context = context;
    this.outside = outside; // requests that left the page's origin
    this.errors = errors; // uncaught errors of the page
  }
  // Moves the page's clock on by ms, firing every timer that falls due on the way.
  runFor(ms) {
    return this.page.clock.runFor(ms);
  }
  // Every bridge call so far: [{name, args}].
  calls() {
    return this.page.evaluate(() => window.__bridge.log.map((c) => ({ ...c })));
  }
  async names() {
    return (await this.calls()).map((c) => c.name);
  }
  // Waits until `name` was called at least n times; answers those calls.
  async waitForCall(name, n = 1) {
    await this.page.waitForFunction(
      ([name, n]) => window.__bridge.log.filter((c) => c.name === name).length >= n,
      [name, n],
    );
    return (await this.calls()).filter((c) => c.name === name);
  }
  emit(event, text) {
    const form = fixture.EVENT_FORMS[event];
    if (form && !this.unchecked) fixture.check(form, typeof text === "string" ? JSON.parse(text) : text);
    return this.page.evaluate(([e, t]) => window.__emit(e, t), [event, typeof text === "string" ? text : JSON.stringify(text)]);
  }
  // A service message through the quick relay.
  quick(msg) {
    return this.emit("quick", { t: "quick", msg });
  }
  setAnswer(name, value) {
    if (!this.unchecked) checkAnswers({ [name]: value });
    return this.page.evaluate(([n, v]) => (window.__bridge.answers[n] = v), [name, value]);
  }
  // Answers the held calls of an operation.
  release(name, value) {
    return this.page.evaluate(([n, v]) => {
      const failed = v !== null && typeof v === "object" && "__error" in v;
      for (const r of window.__bridge.held[n] ?? []) failed ? r.reject(new Error(v.__error)) : r.resolve(v);
      window.__bridge.held[n] = [];
    }, [name, value]);
  }
  // The messages the page sent through QuickSend, parsed.
  async quickSent() {
    return (await this.calls()).filter((c) => c.name === "QuickSend").map((c) => JSON.parse(c.args[0]));
  }
  // Waits until the page sent at least n quick messages of this kind; answers all of that kind.
  async waitForQuick(kind, n = 1) {
    await this.page.waitForFunction(
      ([kind, n]) =>
        window.__bridge.log.filter((c) => c.name === "QuickSend" && JSON.parse(c.args[0]).t === kind).length >= n,
      [kind, n],
    );
    return (await this.quickSent()).filter((m) => m.t === kind);
  }
  close() {
    return this.context.close();
  }
}
