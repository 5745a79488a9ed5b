#!/usr/bin/env bash
# CPU time and peak memory of norvane-audio capturing system audio (a 48 kHz stereo sink) for
# 30 s, side by side with `parec | sox` doing the same capture and conversion to 16 kHz mono,
# both at once on one private PulseAudio daemon, each under /usr/bin/time -v.
#
#   bench/audio_capture.sh [BUILD_DIR] [SECONDS]      (defaults: build, 30)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
seconds=${2:-30}
helper=$build/desktop/shell/app/norvane-audio
[ -x "$helper" ] || { echo "build the norvane-audio target first ($helper)" >&2; exit 1; }
if [ -z "${NORVANE_PULSE_PID:-}" ]; then
  exec "$root/tests/harness/with-pulse" "$0" "$build" "$seconds"
fi

work=$(mktemp -d)
player=""
trap '[ -n "$player" ] && kill "$player" 2>/dev/null; rm -rf "$work"' EXIT

# Something to hear on the speakers for the whole run.
sox -n -r 48000 -c 2 -b 16 "$work/noise.wav" synth $((seconds + 5)) pinknoise vol 0.1
paplay -d spk "$work/noise.wav" &
player=$!

/usr/bin/time -v -o "$work/helper.txt" timeout --foreground -s KILL "$seconds" \
  "$helper" --source system | wc -c >"$work/helper.bytes" &
helper_job=$!
# Same delivery interval as the helper (50 ms).
/usr/bin/time -v -o "$work/parec.txt" timeout --foreground -s INT "$seconds" \
  parec -d spk.monitor --raw --format=s16le --rate=48000 --channels=2 --latency-msec=50 |
  /usr/bin/time -v -o "$work/sox.txt" \
    sox -t raw -r 48000 -e signed-integer -b 16 -c 2 - \
    -t raw -r 16000 -e signed-integer -b 16 -c 1 - | wc -c >"$work/pipeline.bytes" &
pipeline_job=$!
wait "$helper_job" "$pipeline_job" || true

row() {  # name, then the /usr/bin/time -v reports to add up
  local name=$1
  shift
  awk -v name="$name" -F': ' '
    /User time \(seconds\)/ { user += $2 }
    /System time \(seconds\)/ { sys += $2 }
    /Maximum resident set size/ { rss += $2 }
    END { printf "%-22s %8.2f %8.2f %8.2f %10.1f\n", name, user, sys, user + sys, rss / 1024 }' "$@"
}
echo "$seconds s of system audio, 48000 Hz stereo s16le -> 16000 Hz mono s16le"
printf '%-22s %8s %8s %8s %10s\n' "" "user s" "sys s" "CPU s" "peak MiB"
row "norvane-audio" "$work/helper.txt"
row "parec" "$work/parec.txt"
row "sox" "$work/sox.txt"
row "parec | sox (sum)" "$work/parec.txt" "$work/sox.txt"
echo "output bytes: norvane-audio $(cat "$work/helper.bytes") (JSON lines, Base64)," \
  "parec | sox $(cat "$work/pipeline.bytes") (raw PCM)"
