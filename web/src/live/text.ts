// Text comparison for the two microphones of a call: the interviewer's microphone hears the
// candidate through the speakers, so the same words often arrive on both roles.

const NON_WORD = /[^\p{L}\p{M}\p{N}\s]/gu;

/** Lower case, letters and digits of any script, single spaces. Combining marks stay with their letter. */
export function normalizeText(text: string): string {
  return text.normalize("NFC").toLowerCase().replace(NON_WORD, " ").replace(/\s+/g, " ").trim();
}

function words(normalized: string): string[] {
  return normalized ? normalized.split(" ") : [];
}

export function wordCount(text: string): number {
  return words(normalizeText(text)).length;
}

/** `part`'s words appear as one run inside `whole`'s words. */
export function containsWords(whole: string, part: string): boolean {
  const p = normalizeText(part);
  return p !== "" && ` ${normalizeText(whole)} `.includes(` ${p} `);
}

function endsWithWords(whole: string, part: string): boolean {
  const p = normalizeText(part);
  return p !== "" && ` ${normalizeText(whole)}`.endsWith(` ${p}`);
}

/**
 * Share of `text`'s words that `other` holds in the same order (longest common subsequence), so
 * a few misheard or dropped words still count as the same sentence.
 */
export function orderedCoverage(text: string, other: string): number {
  const a = words(normalizeText(text)).slice(0, 200);
  const b = words(normalizeText(other)).slice(-400);
  if (!a.length || !b.length) return 0;
  let prev = new Array<number>(b.length + 1).fill(0);
  for (const w of a) {
    const cur = [0];
    for (let j = 0; j < b.length; j++) cur.push(w === b[j] ? prev[j] + 1 : Math.max(prev[j + 1], cur[j]));
    prev = cur;
  }
  return prev[b.length] / a.length;
}

export const ECHO_COVERAGE = 0.65;

/**
 * Whether `text` repeats `other` as a second microphone hears it: four words or more mostly in
 * the same order; two or three as one run of `other`'s words; a single word only when `other` is
 * that word alone (a lone "Yes." inside a longer answer is someone's own reply).
 */
export function repeatsText(text: string, other: string): boolean {
  const n = wordCount(text);
  if (n === 0) return false;
  if (n >= 4) return orderedCoverage(text, other) >= ECHO_COVERAGE;
  if (n >= 2) return containsWords(other, text);
  return normalizeText(text) === normalizeText(other);
}

function longWords(normalized: string): string[] {
  return words(normalized).filter((w) => [...w].length > 2);
}

export function isSimilar(a: string, b: string): boolean {
  const na = normalizeText(a);
  const nb = normalizeText(b);
  if (!na || !nb) return false;
  if (na === nb) return true;
  const [shorter, longer] = na.length <= nb.length ? [na, nb] : [nb, na];
  if (shorter.length >= 8 && longer.includes(shorter)) return true;
  const sa = new Set(longWords(na));
  const sb = new Set(longWords(nb));
  if (sa.size === 0 || sb.size === 0) return false;
  let common = 0;
  for (const w of sa) if (sb.has(w)) common++;
  return common / (sa.size + sb.size - common) >= 0.55;
}

function trimTrailingPunctuation(text: string): string {
  return text.replace(/[,:;.\-–—\s]+$/u, "").trim();
}

/** Removes from `text` the part that repeats `other` (its end, or a late occurrence inside it). */
export function stripOverlap(text: string, other: string): string {
  const t = text.trim();
  const o = other.trim();
  if (!t || !o) return text;
  const nt = normalizeText(t);
  const no = normalizeText(o);
  if (no.length < 6) return text;
  // a text of one word is only the other when it is all of it ("Yes." inside "yes we did" stays)
  if (nt === no || (words(nt).length >= 2 && containsWords(no, nt))) return "";
  const textWords = t.split(/\s+/);
  const n = words(no).length;
  if (nt.endsWith(no) && nt.length > no.length) {
    const keep = textWords.slice(0, textWords.length - n);
    return keep.length >= 1 ? trimTrailingPunctuation(keep.join(" ")) : "";
  }
  if (no.length >= 8) {
    const p = nt.lastIndexOf(no);
    if (p >= 0 && p >= Math.floor(nt.length * 0.2)) {
      const cut = Math.min(Math.max(Math.round((textWords.length * p) / nt.length), 1), textWords.length - 1);
      const kept = trimTrailingPunctuation(textWords.slice(0, cut).join(" "));
      if (kept && normalizeText(kept) !== nt) return kept;
    }
  }
  return text;
}

export function stripAllOverlaps(text: string, others: string[]): string {
  const candidates = others.filter((o) => o.trim().length >= 6).sort((a, b) => b.trim().length - a.trim().length);
  let current = text;
  for (const other of candidates) {
    if (!current.trim()) break;
    const stripped = stripOverlap(current, other);
    if (stripped.length < current.length) current = stripped;
  }
  return current;
}

/** `newer` adds nothing to `older`: its words are a run of `older`'s, or for one word, its end. */
export function isRepeatOf(older: string, newer: string): boolean {
  if (wordCount(newer) >= 2) return containsWords(older, newer);
  return endsWithWords(older, newer);
}

export type Merge = "skip" | "replace" | "append";

/** How a newer version of a role's text relates to an older one. */
export function mergeDecision(older: string, newer: string): Merge {
  const no = normalizeText(older);
  const nn = normalizeText(newer);
  if (!nn) return "skip";
  if (!no) return "append";
  if (no === nn) return "skip";
  const byLength: Merge = nn.length >= no.length ? "replace" : "skip";
  if (nn.startsWith(no) || no.startsWith(nn)) return byLength;
  // "…two other. Engineers." then "Engineers." again: the same words, not new ones
  if (isRepeatOf(no, nn)) return "skip";
  if (isSimilar(no, nn)) {
    const [shorter, longer] = no.length <= nn.length ? [no, nn] : [nn, no];
    if (shorter.length >= 12 && longer.includes(shorter)) return byLength;
    const wo = longWords(no);
    const wn = longWords(nn);
    const k = Math.min(4, wo.length, wn.length);
    if (k >= 3 && wo.slice(0, k).every((w, i) => w === wn[i])) return byLength;
  }
  return "append";
}
