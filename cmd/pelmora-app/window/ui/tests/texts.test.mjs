import { test } from "node:test";
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";

test("every text has a Korean and an English form", async () => {
  const dir = new URL("../src/texts/", import.meta.url);
  const seen = new Map();
  for (const name of await readdir(dir)) {
    if (!name.endsWith(".json")) continue;
    const { ko, en } = JSON.parse(await readFile(new URL(name, dir), "utf8"));
    assert.deepEqual(Object.keys(ko).sort(), Object.keys(en).sort(), `${name}: keys differ`);
    for (const key of Object.keys(ko)) {
      assert.ok(!seen.has(key), `${key} in ${name} and ${seen.get(key)}`);
      seen.set(key, name);
      for (const [lang, table] of [["ko", ko], ["en", en]]) {
        assert.ok(table[key].trim() !== "", `${key} has no ${lang} text`);
        const holes = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
        assert.deepEqual(holes(ko[key]), holes(en[key]), `${key}: placeholders differ`);
      }
    }
  }
  assert.ok(seen.size > 0);
});
