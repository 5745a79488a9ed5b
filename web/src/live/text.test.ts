import { describe, expect, test } from "vitest";
import { isSimilar, mergeDecision, normalizeText, orderedCoverage, stripAllOverlaps, stripOverlap, wordCount } from "./text";
import { isCandidateEcho, isInterviewerEcho } from "./turnLogger";

const words = (n: number, prefix: string) => Array.from({ length: n }, (_, i) => `${prefix}${i}x`).join(" ");

describe("normalizeText and wordCount", () => {
  test.each([
    ["Héllo, WORLD!", "héllo world", 2],
    ["  Straße—über  ", "straße über", 2],
    ["Привет, мир!", "привет мир", 2],
    ["你好，世界", "你好 世界", 2],
    ["नमस्ते दुनिया।", "नमस्ते दुनिया", 2],
    ["e\u0301te\u0301", "été", 1],
    ["it's 3:30", "it s 3 30", 4],
    ["...!!! — ?", "", 0],
    ["\t tabs\nand  lines ", "tabs and lines", 3],
  ])("%j", (text, normalized, count) => {
    expect(normalizeText(text)).toBe(normalized);
    expect(wordCount(text)).toBe(count);
  });
});

describe("isSimilar", () => {
  test.each([
    ["empty side", "", "hello there", false],
    ["punctuation only", "?!", "?!", false],
    ["equal after normalizing", "Hello, there!", "hello there", true],
    ["non-Latin equal", "Привет, как дела?", "привет как дела", true],
    ["accents matter", "Café crème", "cafe creme", false],
    ["shorter of 8+ characters contained", "I love distributed systems", "distributed systems", true],
    ["shorter under 8 characters contained", "tell me", "well tell me more about it", false],
    ["word sets at 0.55", `${words(11, "c")} ${words(4, "a")}`, `${words(11, "c")} ${words(5, "b")}`, true],
    ["word sets just under 0.55", `${words(11, "c")} ${words(5, "a")}`, `${words(11, "c")} ${words(5, "b")}`, false],
    ["only short words", "is it ok", "is it so", false],
  ])("%s", (_n, a, b, expected) => {
    expect(isSimilar(a, b)).toBe(expected);
    expect(isSimilar(b, a)).toBe(expected);
  });
});

describe("stripOverlap", () => {
  test.each([
    ["empty text", "", "anything at all", ""],
    ["empty other", "Hello there", "  ", "Hello there"],
    ["other under 6 characters", "I said hi", "hi", "I said hi"],
    ["equal after normalizing", "Hello, there friend.", "hello there friend", ""],
    ["text inside other, at most 2 words more", "tell me about it", "could you tell me about it please", ""],
    ["ends with the other: head kept, trailing comma removed", "Okay great, tell me about your last project", "tell me about your last project", "Okay great"],
    ["ends with the other and nothing before it", "— tell me about your last project", "tell me about your last project", ""],
    ["late occurrence cut at the proportional word", "we moved everything to postgres and the migration took weeks of work", "the migration took weeks", "we moved everything to postgres and"],
    ["occurrence before 20 % of the length is kept", "so we moved everything to postgres and the migration took weeks", "moved everything to postgres", "so we moved everything to postgres and the migration took weeks"],
    ["non-Latin tail", "Да, расскажите о вашем последнем проекте", "расскажите о вашем последнем проекте", "Да"],
    ["no overlap", "I built the billing service", "what did you build last year", "I built the billing service"],
    ["a one-word reply inside the other stays", "Yes.", "yes we shipped it yesterday", "Yes."],
    ["a word that starts another word stays", "Yes.", "I shipped it yesterday", "Yes."],
  ])("%s", (_n, text, other, expected) => {
    expect(stripOverlap(text, other)).toBe(expected);
  });
});

describe("stripAllOverlaps", () => {
  test.each([
    ["longest other first", "alright so what was the hardest bug you fixed", ["the hardest bug you fixed", "what was the hardest bug you fixed"], "alright so"],
    ["short others ignored", "yes I did that", ["yes", "did"], "yes I did that"],
    ["stops when nothing is left", "tell me more", ["could you tell me more", "tell me more please now"], ""],
    ["no others", "plain text", [], "plain text"],
  ])("%s", (_n, text, others, expected) => {
    expect(stripAllOverlaps(text, others)).toBe(expected);
  });
});

test.each([
  ["all in order", "we shipped in march", "so we shipped it in march", 1],
  ["misheard word", "we shipped it in marsh", "we shipped it in march", 0.8],
  ["other order", "march we shipped", "we shipped in march", 2 / 3],
  ["empty", "", "anything", 0],
])("orderedCoverage: %s", (_n, text, other, expected) => {
  expect(orderedCoverage(text, other)).toBeCloseTo(expected);
});

describe("mergeDecision", () => {
  test.each([
    ["newer empty", "hello", "  ", "skip"],
    ["older empty", "", "hello", "append"],
    ["equal", "Hello there", "hello, there", "skip"],
    ["newer extends older", "I think", "I think we should", "replace"],
    ["newer is a prefix of older", "I think we should", "I think", "skip"],
    ["12-character shorter contained, newer longer", "use postgres", "so use postgres", "replace"],
    ["12-character shorter contained, newer shorter", "honestly we should use postgres", "we should use postgres", "skip"],
    ["11-character shorter contained is a new utterance", "go postgres", "so go postgres", "append"],
    ["first 3+ long words agree, newer longer", "the payment service was slow today", "the payment service was slow yesterday", "replace"],
    ["first long words agree, newer shorter", "the payment service was slow yesterday", "the payment service was slow today", "skip"],
    ["same words, other order", "slow was the payment service today", "the payment service was slow today", "append"],
    ["different utterance", "I built the billing service", "what about testing", "append"],
    ["a short repeat at the end is not new", "we hired two other. Engineers.", "Engineers.", "skip"],
    ["a repeated phrase of the turn is not new", "you asked the question again. Next year.", "next year", "skip"],
    ["a word said earlier in the turn is new", "we needed engineers and hired two", "Engineers.", "append"],
  ])("%s", (_n, older, newer, expected) => {
    expect(mergeDecision(older, newer)).toBe(expected);
  });
});

describe("echo rules", () => {
  const long = "I spent three years building the payment platform at a fintech company in Berlin";
  test.each([
    ["13 words inside an interviewer text", words(13, "w"), [`so ${words(13, "w")} right`], true],
    ["14 words inside an interviewer text", words(14, "w"), [`so ${words(14, "w")} right`], false],
    ["equal short text", "Sure.", ["sure"], true],
    ["3 words inside a longer text are not enough", "the payment platform", [long], false],
    ["unrelated", "We used Kafka", ["what did you use"], false],
  ])("candidate: %s", (_n, text, interviewerTexts, expected) => {
    expect(isCandidateEcho(text, interviewerTexts)).toBe(expected);
  });

  // the candidate's answer, spoken from 1 s to 6 s
  const answer = { text: long, startMs: 1000, endMs: 6000 };
  test.each([
    ["the answer misheard at -15 dB", "spent three years building a payment platform at fintech company", 1400, [answer], true],
    ["the middle of the answer", "the payment platform at a fintech", 3000, [answer], true],
    ["two words that are a run of the answer", "payment platform", 2000, [answer], true],
    ["two words of the answer not in a run", "platform payment", 2000, [answer], false],
    ["a one-word answer", "Engineers", 1200, [{ text: "Engineers.", startMs: 1000, endMs: 1800 }], true],
    ["the answer still being spoken", "moved the whole fleet to kubernetes", 2000, [{ text: "We moved the whole fleet to Kubernetes last", startMs: 1000, endMs: 9000 }], true],
    ["unknown starts compare the words alone", "building the payment platform", 0, [{ ...answer, startMs: 0 }], true],
    ["a genuine Yes after an answer with yes in it", "Yes.", 7000, [{ text: "Yes, I shipped it yesterday", startMs: 1000, endMs: 3000 }], false],
    ["a genuine Yes after the candidate's Yes", "Yes.", 4000, [{ text: "Yes.", startMs: 1000, endMs: 1500 }], false],
    ["a follow-up reusing the answer's words, after it", "So three years at a fintech in Berlin?", 8000, [answer], false],
    ["own question while the candidate talks", "what did you use for queues", 3000, [answer], false],
  ])("interviewer: %s", (_n, text, startedAt, candidate, expected) => {
    expect(isInterviewerEcho(text, startedAt, candidate)).toBe(expected);
  });
});
