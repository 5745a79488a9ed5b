#!/usr/bin/env bash
# The real program's panel on a layer-shell compositor (NORVANE_DESKTOP=kwin or sway), checked
# on photographs of the composited screen: a layer-shell surface, 480 wide at the top centre and
# sized by the page, above a native Wayland browser that is full screen and focused (a call in
# the browser), moved by a header drag with the compositor's own pointer, taking typing into the
# sign-in form, and above the call again when started over it.
#   overlay_layer_shell.sh <norvane> <compositor_input>
# As root it runs in a network namespace of its own with only loopback, where a stub backend on
# the panel's fixed backend port asks for a sign-in; then on the desktop of tests/harness/
# with-desktop. Photographs go to $NORVANE_ARTIFACTS when set.
set -euo pipefail
self=$(readlink -f "$0")
harness=$(dirname "$self")/harness
case "${1:-}" in
  --in-netns)
    shift
    ip link set lo up
    exec "$harness/with-desktop" "$self" --on-display "$@"
    ;;
  --on-display) shift ;;
  *)
    if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
      exec unshare --net "$self" --in-netns "$@"
    fi
    exec "$harness/with-desktop" "$self" --on-display "$@"
    ;;
esac
norvane=$1
export COMPOSITOR_INPUT=$2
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

# The backend asks for a sign-in with a user name and password ("demo" mode); nothing else.
/usr/bin/python3 - >"$work/backend.out" 2>&1 <<'PY' &
import http.server, json
class Backend(http.server.BaseHTTPRequestHandler):
    def answer(self, code, body=b""):
        self.send_response(code)
        self.send_header("Access-Control-Allow-Origin", "norvane://localhost")
        self.send_header("Access-Control-Allow-Credentials", "true")
        self.send_header("Access-Control-Allow-Headers", "Authorization, Content-Type")
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_OPTIONS(self):
        self.answer(204)
    def do_GET(self):
        if self.path.startswith("/auth/status"):
            self.answer(200, json.dumps({"login_required": True, "mode": "demo"}).encode())
        else:
            self.answer(401, b'{"detail": "Not authenticated"}')
    do_POST = do_GET
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 8787), Backend).serve_forever()
PY
pids+=($!)

start_panel() {
  "$norvane" >"$work/norvane-$1.out" 2>&1 &
  panel_pid=$!
  pids+=("$panel_pid")
  eventually 60 grep -q 'overlay: panel backend layer-shell' "$work/norvane-$1.out" ||
    fail "the layer shell was not chosen"
  eventually 60 grep -q 'overlay: panel ready (visible=true level=overlay)' "$work/norvane-$1.out" ||
    fail "no 'panel ready' line on the overlay layer"
  eventually 90 grep -q 'first paint' "$work/norvane-$1.out" || fail "the page never painted"
}
start_panel first

# Then a call in the browser: a native Wayland Chromium goes full screen over the panel and is
# focused with a click. The panel stays above it, at the top centre, resized by the page from the
# start size (560 high) to the sign-in screen's 380.
cat >"$work/call.html" <<'HTML'
<!doctype html><title>call</title><body style="margin:0;background:rgb(255,0,255)"></body>
HTML
env -u DISPLAY chromium --no-sandbox --test-type --ozone-platform=wayland --kiosk --disable-gpu \
  --password-store=basic --no-first-run --user-data-dir="$work/browser" "file://$work/call.html" \
  >"$work/browser.out" 2>&1 &
pids+=($!)
call_on_screen() { shot call && [ "$(call_share 0 400 1280 400)" -ge 95 ]; }
eventually 90 call_on_screen || fail "the full-screen browser never showed"
"$harness/desktop-input" move 200 700 down up
eventually 90 shows_panel 400 10 || fail "the panel is not shown above the full-screen call"

# The header dragged with the compositor's pointer: the panel follows it and stays there.
"$harness/desktop-input" move 600 31 pause 300 down pause 300 move 560 80 pause 100 \
  move 460 180 pause 100 move 360 280 pause 100 move 300 331 pause 300 up
eventually 30 shows_panel 100 310 || fail "the header drag did not move the panel to (100, 310)"

# Typing into the sign-in form: the user name field changes as the keys arrive.
shot before-typing
convert "$last_shot" -crop 440x340+120+330 +repage "$work/form-before.png"
"$harness/desktop-input" move 340 500 down up pause 500 type norvanetest
typed() {
  shot typed
  convert "$last_shot" -crop 440x340+120+330 +repage "$work/form-after.png"
  [ "$(compare -metric AE -fuzz 10% "$work/form-before.png" "$work/form-after.png" null: 2>&1 || true)" -gt 200 ]
}
eventually 30 typed || fail "the sign-in form did not take the typing"

# Ended and started again over the focused full-screen call: above it at the top centre at once.
kill "$panel_pid"
wait "$panel_pid" 2>/dev/null || true
start_panel second
eventually 90 shows_panel 400 10 || fail "a panel started over the full-screen call is not shown"

# Where the session has XWayland (KWin), a call in an X11 browser, full screen and active, over
# the Wayland one: the panel stays above that too.
if [ -n "${DISPLAY:-}" ]; then
  chromium --no-sandbox --test-type --ozone-platform=x11 --kiosk --disable-gpu \
    --password-store=basic --no-first-run --user-data-dir="$work/browser-x11" \
    "file://$work/call.html" >"$work/browser-x11.out" 2>&1 &
  pids+=($!)
  x11_active() {
    # KWin maps a new window below the focused full-screen one; activating it as a pager does
    # brings it up.
    local call active
    call=$(xdotool search --onlyvisible --class Chromium 2>/dev/null | head -n1)
    [ -n "$call" ] && wmctrl -i -a "$call"
    active=$(xprop -root _NET_ACTIVE_WINDOW | sed -n 's/.*# \(0x[0-9a-f]*\).*/\1/p')
    [ -n "$active" ] && [ "$active" != 0x0 ] &&
      xprop -id "$active" _NET_WM_STATE | grep -q _NET_WM_STATE_FULLSCREEN
  }
  eventually 90 x11_active || fail "the X11 browser never became active and full screen"
  eventually 60 shows_panel 400 10 || fail "the panel is not shown above the full-screen X11 call"
fi
echo "layer-shell panel above a full-screen Wayland browser on $NORVANE_DESKTOP: shown, dragged, typed into"
