// What the application answers and sends the page, as cmd/pelmora-app/window/page_fixture_test.cpp
// writes it from the application itself into bridge-fixture.json. The fake bridge answers with
// it, and every window state, chat, chat list and engine report a test hands the page is checked
// against its forms, so the page is never tested against a peer that does not exist.
import { readFileSync } from "node:fs";

const raw = JSON.parse(readFileSync(new URL("./bridge-fixture.json", import.meta.url), "utf8"));

const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const isError = (v) => v !== null && typeof v === "object" && !Array.isArray(v) && "error" in v;
const parsed = (v) => (typeof v === "string" ? JSON.parse(v) : v);

// An operation's answer in one of its cases, as the fake bridge gives it: the value, or
// {__error: text} for a failure.
export function answer(op, kase = "default") {
  const cases = raw.answers[op];
  if (!cases || !(kase in cases)) throw new Error(`the fixture has no answer ${op}.${kase}`);
  const v = copy(cases[kase]);
  return isError(v) ? { __error: v.error } : v;
}

// Every operation's usual answer: its "default" case, else its first that is no failure.
export function defaults() {
  const out = {};
  for (const [op, cases] of Object.entries(raw.answers)) {
    const name = "default" in cases ? "default" : Object.keys(cases).find((k) => !isError(cases[k]));
    if (name !== undefined) out[op] = answer(op, name);
  }
  return out;
}

// An event's text in one of its cases.
export function event(name, kase) {
  const cases = raw.events[name];
  if (!cases || !(kase in cases)) throw new Error(`the fixture has no event ${name}.${kase}`);
  return cases[kase];
}

// The inner message of a `quick` event case, parsed (for tests that change a member).
export function quickMsg(kase) {
  return JSON.parse(event("quick", kase)).msg;
}

// A window state as Hello answers it in one of its cases, parsed, with members replaced.
export function state(kase = "ready", over = {}) {
  return { ...JSON.parse(answer("Hello", kase)), ...over };
}

// The desktop object of a state case with members replaced.
export function desktop(kase = "ready", over = {}) {
  return { ...state(kase).desktop, ...over };
}

// --- forms -------------------------------------------------------------------------------

const samples = {
  state: [
    ...Object.values(raw.answers.Hello),
    ...Object.values(raw.events.state),
  ].map(parsed),
  chat: Object.values(raw.events.chat).map(parsed),
  chats: [...Object.values(raw.events.chats), ...Object.values(raw.answers.Chats)].map(parsed),
  engines: [
    ...Object.values(raw.events.engines),
    ...Object.values(raw.answers.Engines),
    ...Object.values(raw.answers.Recheck),
  ].map(parsed),
  view: Object.values(raw.answers.ChatOpen).filter((v) => !isError(v)).map(parsed),
};

// Objects whose members are names the application chose (engine ids, grant kinds): each member
// is checked against every sample member instead.
const MAPS = new Set(["chatModels", "desktop.grants", "models", "login", "updateFailed"]);

const kind = (v) => (v === null ? "null" : Array.isArray(v) ? "array" : typeof v);

// Why `value` does not have the form of one of `examples` at `path`, or "" when it has.
function misfit(value, examples, path, whole) {
  const kinds = new Set(examples.map(kind));
  if (!kinds.has(kind(value))) {
    return `${path || "the value"} is ${kind(value)} ${JSON.stringify(value)}, the application sends ${[...kinds].join(" or ")}`;
  }
  if (Array.isArray(value)) {
    const items = examples.filter(Array.isArray).flat();
    if (items.length === 0) return "";
    for (const [i, v] of value.entries()) {
      const why = misfit(v, items, `${path}[${i}]`, false);
      if (why) return why;
    }
    return "";
  }
  if (kind(value) !== "object") return "";
  const objects = examples.filter((e) => kind(e) === "object");
  const key = path.replace(/\[\d+\]/g, "");
  if (MAPS.has(key)) {
    const members = objects.flatMap((o) => Object.values(o));
    if (members.length === 0) return "";
    for (const [k, v] of Object.entries(value)) {
      const why = misfit(v, members, `${path}.${k}`, false);
      if (why) return why;
    }
    return "";
  }
  for (const [k, v] of Object.entries(value)) {
    const same = objects.filter((o) => k in o).map((o) => o[k]);
    if (same.length === 0) return `${path ? path + "." : ""}${k} is no member the application sends`;
    const why = misfit(v, same, path ? `${path}.${k}` : k, whole && kind(v) === "object");
    if (why) return why;
  }
  if (whole) {
    for (const k of new Set(objects.flatMap((o) => Object.keys(o)))) {
      if (!(k in value) && objects.every((o) => k in o)) return `${path ? path + "." : ""}${k} is missing`;
    }
  }
  return "";
}

// Throws unless the value has the application's form: `what` is state, chat, chats, engines
// or view; `whole` asks for every member the application always sends.
export function check(what, value, whole = false) {
  const why = misfit(value, samples[what], "", whole);
  if (why) throw new Error(`not what the application sends as ${what}: ${why}`);
}

// Which events and answers carry which form.
export const EVENT_FORMS = { state: "state", chat: "chat", chats: "chats", engines: "engines" };
export const ANSWER_FORMS = { Chats: "chats", Engines: "engines", Recheck: "engines", ChatOpen: "view" };
