#!/usr/bin/env python3
"""Builds the speech evaluation corpus: interview speech from the preps (opener lines and probe
questions) and free speech that is in no prep (the interviewer's remarks, the candidate's
answers), spoken by flite and espeak-ng voices, plus human recordings from Debian's
pocketsphinx-testdata; each clean and with noise at 15 dB SNR.

Usage: make_eval_corpus.py DIR HARNESS
HARNESS is the built stt_eval (it prints the server's sample preps). Writes DIR/dev.tsv and
DIR/eval.tsv (the two sets, never mixed), DIR/preps.json (the preps the clips belong to) and the
recordings as 16 kHz mono s16le under DIR/dev/ and DIR/eval/. The same inputs give the same
files: every tool is deterministic and sox runs in its repeatable mode.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTDATA = "/usr/share/pocketsphinx/test/data"
SNR_DB = 15
LEAD_S, TAIL_S = 0.4, 1.6  # silence around each sentence: the tail lets the end of speech be heard
NOISES = ["pink15", "brown15-reverb"]


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def rms_db(path):
    out = subprocess.run(["sox", path, "-n", "stats"], check=True, capture_output=True, text=True)
    m = re.search(r"^RMS lev dB\s+(-?[\d.]+|-inf)", out.stderr, re.M)
    return float(m.group(1))


def synthesize(voice, text, wav):
    kind, name, *rest = voice.split(":")
    if kind == "flite":
        run("flite", "-voice", name, "-t", text, "-o", wav)
    elif kind == "espeak-ng":
        run("espeak-ng", "-v", name, "-s", rest[0] if rest else "160", "-w", wav, "--", text)
    else:
        raise SystemExit(f"unknown voice {voice}")


def human_source(ref):
    """Path and transcription of a pocketsphinx-testdata recording named like librivox:0870."""
    if ref == "goforward":
        return f"{TESTDATA}/goforward.raw", "go forward ten meters"
    corpus, item = ref.split(":")
    trans = {"librivox": "librivox/transcription", "cards": "cards/cards.transcription"}[corpus]
    for line in open(f"{TESTDATA}/{trans}"):
        m = re.match(r"<s>(.*)</s>\s*\((\S+)\)", line.strip())
        if m and m.group(2).endswith(item):
            folder = "librivox" if corpus == "librivox" else "cards"
            return f"{TESTDATA}/{folder}/{m.group(2)}.wav", " ".join(m.group(1).split())
    raise SystemExit(f"no recording {ref}")


def render(source, out_raw, noise, tmp):
    """source (wav, or raw s16le 16 kHz) to out_raw with silence around it and the given noise."""
    fmt = ["-t", "raw", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed"]
    src = (fmt if source.endswith(".raw") else []) + [source]
    speech = os.path.join(tmp, "speech.wav")
    effects = ["gain", "-n", "-3", "pad", str(LEAD_S), str(TAIL_S)]
    if noise.endswith("-reverb"):
        effects += ["reverb", "30", "50", "40", "gain", "-n", "-3"]
    run("sox", "-R", "-D", *src, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", speech,
        *effects)
    if noise == "clean":
        run("sox", "-R", "-D", speech, *fmt, out_raw)
        return
    # The speech level is taken from the sentence alone, without the silence around it.
    bare = os.path.join(tmp, "bare.wav")
    run("sox", "-R", "-D", *src, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", bare,
        "gain", "-n", "-3")
    level = rms_db(bare)
    seconds = float(subprocess.run(["soxi", "-D", speech], check=True, capture_output=True,
                                   text=True).stdout)
    color = "pinknoise" if noise.startswith("pink") else "brownnoise"
    raw_noise = os.path.join(tmp, "noise0.wav")
    run("sox", "-R", "-D", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", raw_noise,
        "synth", f"{seconds:.4f}", color)
    gain = level - SNR_DB - rms_db(raw_noise)
    noise_wav = os.path.join(tmp, "noise.wav")
    run("sox", "-R", "-D", raw_noise, noise_wav, "gain", f"{gain:.2f}")
    run("sox", "-R", "-D", "-m", "-v", "1", speech, "-v", "1", noise_wav, *fmt, out_raw)


def slug(voice):
    return re.sub(r"[^a-z0-9]+", "-", voice.lower()).strip("-")


def prep_sentences(prep):
    for seg in prep.get("opener_segments", []):
        yield seg["text"]
    for section in prep.get("probe_plan", []):
        for q in section["questions"]:
            yield q["question"]


def build_set(name, plan, preps, out_dir, tmp):
    os.makedirs(os.path.join(out_dir, name), exist_ok=True)
    voices = plan["voices"]
    rows = []
    # (category, side, text, prep, human recording): the prep's lines, which the interviewer
    # says; free remarks of the interviewer and answers of the candidate, and human recordings
    # as the candidate's, spread over the set's preps, since every stream belongs to a session.
    def prep_of(k):
        return plan["preps"][k % len(plan["preps"])]
    items = [("prep", "interviewer", t, p, None)
             for p in plan["preps"] for t in prep_sentences(preps[p])]
    items += [("free", "interviewer", t, prep_of(k), None) for k, t in enumerate(plan["remarks"])]
    items += [("free", "candidate", t, prep_of(k), None) for k, t in enumerate(plan["answers"])]
    for k, ref in enumerate(plan["human"]):
        path, text = human_source(ref)
        items.append(("free", "candidate", text, prep_of(k), (ref, path)))
    counters = {}
    for k, (category, side, text, prep, human) in enumerate(items):
        n = counters[category] = counters.get(category, 0) + 1
        noisy = NOISES[k % len(NOISES)]
        if human:
            takes = [("human", slug(human[0]), human[1], "clean"),
                     ("human", slug(human[0]), human[1], noisy)]
        else:
            takes = []
            for voice, noise in ((voices[k % len(voices)], "clean"),
                                 (voices[(k + 1) % len(voices)], noisy)):
                wav = os.path.join(tmp, "tts.wav")
                synthesize(voice, text, wav)
                takes.append(("tts", slug(voice), wav, noise))
        for source, voice, src, noise in takes:
            rel = f"{name}/{category}{n:02d}-{voice}-{noise}.raw"
            render(src, os.path.join(out_dir, rel), noise, tmp)
            rows.append([rel, category, source, voice, noise, prep, side, text])
    with open(os.path.join(out_dir, f"{name}.tsv"), "w") as f:
        f.write(f"# norvane speech evaluation list; set={name}\n")
        f.write("# path\tcategory\tsource\tvoice\tnoise\tprep\tside\treference\n")
        for r in rows:
            f.write("\t".join(r) + "\n")
    return len(rows)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    out_dir, harness = sys.argv[1], sys.argv[2]
    split = json.load(open(os.path.join(HERE, "eval", "split.json")))
    own = json.load(open(os.path.join(HERE, "eval", "preps.json")))["preps"]
    samples = json.loads(subprocess.run([harness, "--sample-preps"], check=True,
                                        capture_output=True, text=True).stdout)["preps"]
    preps = {p["candidate_name"]: p for p in samples + own}
    used = [n for s in ("dev", "eval") for n in split[s]["preps"]]
    if set(split["dev"]["preps"]) & set(split["eval"]["preps"]):
        raise SystemExit("a prep is in both sets")
    os.makedirs(out_dir, exist_ok=True)
    with open(os.path.join(out_dir, "preps.json"), "w") as f:
        json.dump({"preps": [preps[n] for n in used]}, f, indent=1)
    with tempfile.TemporaryDirectory() as tmp:
        for name in ("dev", "eval"):
            if os.path.isdir(os.path.join(out_dir, name)):
                shutil.rmtree(os.path.join(out_dir, name))
            n = build_set(name, split[name], preps, out_dir, tmp)
            print(f"{name}: {n} clips in {os.path.join(out_dir, name + '.tsv')}")


if __name__ == "__main__":
    main()
