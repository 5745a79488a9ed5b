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
  if (nt === no || (no.includes(nt) && words(nt).length <= words(no).length + 2)) return "";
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

export function isEchoOfAny(text: string, others: string[]): boolean {
  const nt = normalizeText(text);
  if (!nt || words(nt).length < 2) return false;
  return others.some((other) => {
    const no = normalizeText(other);
    return no.length >= 6 && (isSimilar(nt, no) || nt.includes(no) || no.includes(nt));
  });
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
