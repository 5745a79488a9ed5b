#!/usr/bin/env bash
# The real program's panel on the harness's desktop (openbox or mutter): raised above a newly
# active client and above a full-screen one without taking the focus, and brought back by a
# second launch after something else iconified (or, under mutter, withdrew) it.
# Runs under tests/harness/with-desktop:  overlay_norvane.sh <norvane> <overlay_test_peer>
set -euo pipefail
norvane=$1
peer=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  xprop -root _NET_ACTIVE_WINDOW _NET_CLIENT_LIST_STACKING >&2 || true
  if [ -n "${panel:-}" ]; then
    printf 'panel 0x%x, peer 0x%x\n' "$panel" "${other:-0}" >&2
    xprop -id "$panel" _NET_WM_STATE _NET_WM_DESKTOP >&2 || true
  fi
  echo "--- norvane output" >&2
  cat "$work/norvane.out" >&2 || true
  exit 1
}
# eventually <seconds> <command...>: the bound only keeps a broken run from hanging.
eventually() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 20))); do
    "$@" && return 0
    sleep 0.05
  done
  return 1
}
dec() { printf '%d' "$1"; }
active_window() { dec "$(xprop -root _NET_ACTIVE_WINDOW | sed -n 's/.*# \(0x[0-9a-f]*\).*/\1/p')"; }
viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
is_active() { [ "$(active_window)" = "$1" ]; }
# stacked_above <upper> <lower>: openbox lists managed windows bottom first.
stacked_above() {
  local order upper_at=-1 lower_at=-1 i=0
  order=$(xprop -root _NET_CLIENT_LIST_STACKING | sed 's/.*# //; s/,/ /g')
  for id in $order; do
    [ "$(dec "$id")" = "$1" ] && upper_at=$i
    [ "$(dec "$id")" = "$2" ] && lower_at=$i
    i=$((i + 1))
  done
  [ "$upper_at" -ge 0 ] && [ "$lower_at" -ge 0 ] && [ "$upper_at" -gt "$lower_at" ]
}

"$norvane" >"$work/norvane.out" 2>&1 &
first=$!
pids+=("$first")
panel_window() { xdotool search --onlyvisible --pid "$first" 2>/dev/null | head -n1; }
has_panel_window() { [ -n "$(panel_window)" ]; }
eventually 60 has_panel_window || fail "the panel never appeared"
panel=$(panel_window)
eventually 10 grep -q 'overlay: panel ready (visible=true level=above)' "$work/norvane.out" ||
  fail "no 'panel ready' line"

# Another client becomes active above the panel; the watcher raises the panel again.
"$peer" >"$work/peer.out" &
pids+=("$!")
eventually 20 grep -q '^mapped ' "$work/peer.out" || fail "the peer window never appeared"
other=$(sed -n 's/^mapped //p' "$work/peer.out")
eventually 10 is_active "$other" || fail "the peer never became active"
eventually 5 stacked_above "$panel" "$other" || fail "the panel was not raised above the peer"
sleep 1  # a few more polls: the focus must stay with the peer
is_active "$other" || fail "the panel took the focus"

# A video call made full screen and active: the panel stays on top of it, the call keeps the focus.
"$peer" --plain >"$work/call.out" &
pids+=("$!")
eventually 20 grep -q '^mapped ' "$work/call.out" || fail "the call window never appeared"
call=$(sed -n 's/^mapped //p' "$work/call.out")
wmctrl -i -r "$call" -b add,fullscreen
wmctrl -i -a "$call"
full_screen() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN; }
eventually 10 full_screen "$call" || fail "the call did not go full screen"
eventually 10 is_active "$call" || fail "the call did not become active"
eventually 5 stacked_above "$panel" "$call" || fail "the full-screen call covers the panel"
sleep 1
is_active "$call" || fail "the panel took the focus from the full-screen call"
stacked_above "$panel" "$call" || fail "the panel fell below the full-screen call"
wmctrl -i -a "$other"
eventually 10 is_active "$other" || fail "the peer did not become active again"
# Once the full-screen call is no longer active, the panel is tied to it no more.
untied() { ! xprop -id "$panel" WM_TRANSIENT_FOR | grep -q 'window id'; }
eventually 5 untied || fail "the panel stayed transient for the call"

# Hidden by something else, then a second launch brings it back without taking the focus.
# mutter minimises only normal windows: there the panel is withdrawn instead.
if [ "${NORVANE_DESKTOP:-openbox}" = mutter ]; then
  xdotool windowunmap "$panel"
else
  xdotool windowminimize "$panel"
fi
eventually 5 sh -c "! xwininfo -id $panel | grep -q 'Map State: IsViewable'" ||
  fail "the panel could not be hidden"
"$norvane" >"$work/second.out" 2>&1 || fail "the second launch failed: $(cat "$work/second.out")"
eventually 5 viewable "$panel" || fail "the second launch did not bring the panel back"
eventually 5 stacked_above "$panel" "$other" || fail "the returned panel is not on top"
xprop -id "$panel" _NET_WM_STATE | grep -q _NET_WM_STATE_ABOVE || fail "the panel lost keep-above"
is_active "$other" || fail "the returned panel took the focus"
kill -0 "$first" || fail "the first instance ended"
echo "panel raised above a newly active client and brought back by a second launch"
