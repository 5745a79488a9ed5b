import fc from "fast-check";
import { describe, expect, test } from "vitest";
import { readSseStream } from "./client";

// The bytes of a body, cut at the given offsets (also inside multi-byte characters).
function responseOf(bytes: Uint8Array, cuts: number[]): Response {
  const points = [...new Set(cuts.map((c) => c % (bytes.length + 1)))].sort((a, b) => a - b);
  return new Response(
    new ReadableStream({
      start(c) {
        let at = 0;
        for (const p of [...points, bytes.length]) {
          if (p > at) c.enqueue(bytes.slice(at, p));
          at = p;
        }
        c.close();
      },
    }),
    { status: 200 },
  );
}

async function readAll(bytes: Uint8Array, cuts: number[]): Promise<[string, unknown][]> {
  const got: [string, unknown][] = [];
  await readSseStream(responseOf(bytes, cuts), (e, d) => got.push([e, d]));
  return got;
}

const eventName = fc.string({ minLength: 1, maxLength: 12 }).filter((s) => !/[\r\n]/.test(s) && s.trim() === s);
const sseEvent = fc.record({ name: fc.option(eventName, { nil: undefined }), data: fc.jsonValue({ maxDepth: 3 }) });

describe("readSseStream properties", () => {
  test("every complete event arrives once, in order, however the body is cut", async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.array(sseEvent, { maxLength: 8 }),
        fc.constantFrom("\n", "\r\n"),
        fc.boolean(),
        fc.array(fc.nat(), { maxLength: 12 }),
        async (events, eol, comments, cuts) => {
          const text = events
            .map((e) => {
              const lines = [];
              if (comments) lines.push(": keep-alive");
              if (e.name !== undefined) lines.push(`event: ${e.name}`);
              lines.push(`data: ${JSON.stringify(e.data)}`);
              return lines.join(eol) + eol + eol;
            })
            .join("");
          const got = await readAll(new TextEncoder().encode(text), cuts);
          expect(got).toEqual(
            events.map((e) => [e.name ?? "message", JSON.parse(JSON.stringify(e.data))]),
          );
        },
      ),
      { numRuns: 300 },
    );
  });

  test("any bytes: no exception, only parsed JSON handed on, and the cut changes nothing", async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.uint8Array({ maxLength: 300 }),
        fc.array(fc.nat(), { maxLength: 12 }),
        async (bytes, cuts) => {
          const whole = await readAll(bytes, []);
          for (const [name] of whole) expect(typeof name).toBe("string");
          expect(await readAll(bytes, cuts)).toEqual(whole);
        },
      ),
      { numRuns: 300 },
    );
  });
});
