// The web gauge's angle rule (web/page/dial_angle.mjs) against the table of cases that the
// gauge's own rule is held to (tests/data/dial_angle_cases.txt). Run with `node --test`.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import { nextDialAngle, roundHalfToEven } from "../../web/page/dial_angle.mjs";

const SPECIAL = { nan: NaN, inf: Infinity, "-inf": -Infinity };

function readCases() {
  const text = readFileSync(new URL("../data/dial_angle_cases.txt", import.meta.url), "utf8");
  const cases = [];
  text.split("\n").forEach((raw, index) => {
    const fields = raw.replace(/#.*/, "").trim().split(/\s+/).filter((field) => field !== "");
    if (fields.length === 0) return;
    assert.equal(fields.length, 4, `line ${index + 1}: ${raw}`);
    const [from, speed1, speed2, to] = fields.map((field) => (field in SPECIAL ? SPECIAL[field] : Number(field)));
    cases.push({ from, speed1, speed2, to, line: index + 1 });
  });
  return cases;
}

test("one step follows the shared table of cases", () => {
  const cases = readCases();
  assert.ok(cases.length >= 36, "the table of cases was not read");
  for (const c of cases) {
    assert.equal(nextDialAngle(c.from, c.speed1, c.speed2), c.to,
      `line ${c.line}: from ${c.from} with speeds ${c.speed1}, ${c.speed2}`);
  }
});

test("a reading that is not a number leaves the angle alone", () => {
  // What the page holds when the stream sends null for a speed, or a value of another type.
  assert.equal(nextDialAngle(90, undefined, 2100), 90);
  assert.equal(nextDialAngle(90, 2100, "2200"), 90);
});

test("halves go to the even neighbour, on both sides of zero", () => {
  const cases = [[0.5, 0], [1.5, 2], [2.5, 2], [-0.5, 0], [-1.5, -2], [-2.5, -2], [2.4999999999999996, 2], [-3.7, -4]];
  for (const [value, expected] of cases) assert.equal(roundHalfToEven(value), expected, String(value));
});
