#!/usr/bin/env bash
# The real program's panel on a layer-shell compositor (NORVANE_DESKTOP=kwin or sway), checked
# on photographs of the composited screen: a layer-shell surface, 480 wide at the top centre and
# sized by the page, above a native Wayland browser that is full screen and focused (a call in
# the browser), moved by a header drag with the compositor's own pointer, taking typing into the
# sign-in form, and above the call again when started over it.
# Runs under tests/harness/with-desktop:  overlay_layer_shell.sh <norvane> <fake_input>
# Photographs go to $NORVANE_ARTIFACTS when set.
set -euo pipefail
norvane=$1
export FAKE_INPUT=$2
harness=$(dirname "$(readlink -f "$0")")/harness
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

shots=0
shot() {
  shots=$((shots + 1))
  last_shot=$work/$(printf '%02d' "$shots")-$1.png
  "$harness/desktop-shot" "$last_shot"
  if [ -n "${NORVANE_ARTIFACTS:-}" ]; then
    mkdir -p "$NORVANE_ARTIFACTS" && cp "$last_shot" "$NORVANE_ARTIFACTS/${NORVANE_DESKTOP}-${last_shot##*/}"
  fi
}
fail() {
  echo "FAIL ($NORVANE_DESKTOP): $*" >&2
  [ -n "${last_shot:-}" ] && echo "last photograph: $last_shot (kept in \$NORVANE_ARTIFACTS when set)" >&2
  echo "--- norvane output" >&2
  cat "$work"/norvane*.out >&2 || true
  exit 1
}
# eventually <seconds> <command...>: the bound only keeps a broken run from hanging.
eventually() {
  local limit=$1 end=$((SECONDS + $1))
  shift
  while ((SECONDS < end)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# The share of the call's colour (magenta) in a rectangle of the last photograph, in percent.
call_share() {
  convert "$last_shot" -crop "$3x$4+$1+$2" +repage -fuzz 12% -fill white -opaque 'rgb(255,0,255)' \
    -fill black +opaque white -colorspace gray -format '%[fx:round(100*mean)]' info:
}
# shows_panel X Y: a fresh photograph shows the panel's 480x380 at (X, Y), the call around it.
shows_panel() {
  local x=$1 y=$2
  shot panel
  [ "$(call_share "$((x + 20))" "$((y + 20))" 440 340)" -le 20 ] &&
    [ "$(call_share "$((x + 20))" "$((y + 400))" 440 60)" -ge 95 ] &&
    [ "$(call_share "$((x > 60 ? x - 60 : x + 500))" "$((y + 20))" 40 340)" -ge 95 ]
}

# A call in the browser: a native Wayland Chromium, full screen, then focused with a click.
cat >"$work/call.html" <<'HTML'
<!doctype html><title>call</title><body style="margin:0;background:rgb(255,0,255)"></body>
HTML
env -u DISPLAY chromium --no-sandbox --test-type --ozone-platform=wayland --kiosk --disable-gpu \
  --password-store=basic --no-first-run --user-data-dir="$work/browser" "file://$work/call.html" \
  >"$work/browser.out" 2>&1 &
pids+=($!)
call_on_screen() { shot call && [ "$(call_share 0 0 1280 800)" -ge 95 ]; }
eventually 90 call_on_screen || fail "the full-screen browser never showed"
"$harness/desktop-input" move 200 700 down up

start_panel() {
  "$norvane" >"$work/norvane-$1.out" 2>&1 &
  panel_pid=$!
  pids+=("$panel_pid")
  eventually 60 grep -q 'overlay: panel backend layer-shell' "$work/norvane-$1.out" ||
    fail "the layer shell was not chosen"
  eventually 60 grep -q 'overlay: panel ready (visible=true level=overlay)' "$work/norvane-$1.out" ||
    fail "no 'panel ready' line on the overlay layer"
}

# Started over the focused full-screen call: on top at once, at the top centre, resized by the
# page from the start size (560 high) to the sign-in screen's 380.
start_panel first
eventually 90 shows_panel 400 10 || fail "the panel is not shown above the full-screen call"

# The header dragged with the compositor's pointer: the panel follows it and stays there.
"$harness/desktop-input" move 760 26 pause 300 down pause 300 move 700 80 pause 100 \
  move 600 180 pause 100 move 500 280 pause 100 move 460 326 pause 300 up
eventually 30 shows_panel 100 310 || fail "the header drag did not move the panel to (100, 310)"

# Typing into the sign-in form: the key field changes as the keys arrive.
shot before-typing
field=$last_shot
"$harness/desktop-input" move 340 470 down up pause 500 type norvanetest
typed() {
  shot typed
  [ "$(compare -metric AE -fuzz 10% -crop 440x200+120+400 "$field" "$last_shot" null: 2>&1 || true)" -gt 100 ]
}
eventually 30 typed || fail "the sign-in form did not take the typing"

# Ended and started again over the call: above it at the top centre once more.
kill "$panel_pid"
wait "$panel_pid" 2>/dev/null || true
start_panel second
eventually 90 shows_panel 400 10 || fail "a panel started over the full-screen call is not shown"
echo "layer-shell panel above a full-screen Wayland browser on $NORVANE_DESKTOP: shown, dragged, typed into"
