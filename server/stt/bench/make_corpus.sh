#!/usr/bin/env bash
# Builds the benchmark list: Debian's PocketSphinx test recordings and sentences spoken by flite,
# as 16 kHz mono s16le files in DIR. Prints the list's path.
set -euo pipefail
dir="${1:?usage: make_corpus.sh DIR}"
mkdir -p "$dir"
data=/usr/share/pocketsphinx/test/data
list="$dir/list.tsv"
: >"$list"
printf '%s\t%s\n' "$data/goforward.raw" "go forward ten meters" >>"$list"
while read -r line; do
  id="${line##*(}"; id="${id%)}"
  text="${line#<s> }"; text="${text% </s>*}"
  sox "$data/librivox/$id.wav" -r 16000 -c 1 -b 16 -e signed -t raw "$dir/librivox-$id.raw"
  printf '%s\t%s\n' "$dir/librivox-$id.raw" "$text" >>"$list"
done <"$data/librivox/transcription"
n=0
while read -r text; do
  n=$((n + 1))
  flite -voice slt -t "$text" -o "$dir/flite-$n.wav"
  sox "$dir/flite-$n.wav" -r 16000 -c 1 -b 16 -e signed -t raw "$dir/flite-$n.raw" pad 0.5 0.5
  printf '%s\t%s\n' "$dir/flite-$n.raw" "$text" >>"$list"
done <<'SENTENCES'
tell me about a project you are proud of
how did you handle the deadline
what would you do differently next time
i worked on the payment service for two years
we moved the database to a new cluster
can you walk me through your testing approach
the team had five engineers and one designer
SENTENCES
echo "$list"
