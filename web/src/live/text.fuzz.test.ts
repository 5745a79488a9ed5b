import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { repeatsText, isSimilar, mergeDecision, normalizeText, stripAllOverlaps, stripOverlap, wordCount } from "./text";

// Speech-like text: words of several scripts with punctuation and odd spacing, plus any string.
const word = fc.constantFrom("so", "the", "système", "naïve", "Straße", "東京", "ok,", "well...", "e\u0301", "İ", "—", "42");
const spoken = fc.oneof(
  fc.array(word, { maxLength: 12 }).chain((ws) =>
    fc.array(fc.constantFrom(" ", "  ", "\t", "\n", " - "), { minLength: ws.length, maxLength: ws.length }).map((gaps) =>
      ws.map((w, i) => w + gaps[i]).join(""),
    ),
  ),
  fc.string({ unit: "grapheme", maxLength: 40 }),
  fc.string({ unit: "binary", maxLength: 40 }),
);

describe("text helper properties", () => {
  test("normalizeText: single inner spaces, no outer ones, idempotent", () => {
    fc.assert(
      fc.property(spoken, (t) => {
        const n = normalizeText(t);
        expect(n).toBe(n.trim());
        expect(n).not.toMatch(/\s\s|[\t\n]/);
        expect(normalizeText(n)).toBe(n);
      }),
      { numRuns: 1000 },
    );
  });

  test("wordCount adds up across a blank", () => {
    fc.assert(
      fc.property(spoken, spoken, (a, b) => {
        expect(wordCount(`${a} ${b}`)).toBe(wordCount(a) + wordCount(b));
      }),
      { numRuns: 500 },
    );
  });

  test("isSimilar is symmetric, and a text with words is similar to itself", () => {
    fc.assert(
      fc.property(spoken, spoken, (a, b) => {
        expect(isSimilar(a, b)).toBe(isSimilar(b, a));
        expect(isSimilar(a, a)).toBe(normalizeText(a) !== "");
      }),
      { numRuns: 500 },
    );
  });

  test("stripping overlaps never lengthens the text", () => {
    fc.assert(
      fc.property(spoken, fc.array(spoken, { maxLength: 4 }), (t, others) => {
        for (const o of others) expect(stripOverlap(t, o).length).toBeLessThanOrEqual(t.length);
        expect(stripAllOverlaps(t, others).length).toBeLessThanOrEqual(t.length);
        expect(repeatsText(t, "")).toBe(false);
      }),
      { numRuns: 500 },
    );
  });

  test("mergeDecision: the same text is skipped, a first text is appended", () => {
    fc.assert(
      fc.property(spoken, (t) => {
        expect(mergeDecision(t, t)).toBe("skip");
        expect(mergeDecision("", t)).toBe(normalizeText(t) ? "append" : "skip");
      }),
      { numRuns: 500 },
    );
  });
});
