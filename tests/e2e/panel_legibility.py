#!/usr/bin/python3
"""The prep select of the real panel, as WebKitGTK draws it, in the dark and the light palette:
its field must belong to the palette and its text must stand out from it by 4.5:1 or more.

Run by tests/e2e/panel-legibility, which provides the display and, as root, a network of its own
(the panel's backend address is fixed). A stand-in backend answers the set-up screen's requests;
the real `norvane` is driven through WebKitWebDriver.

Environment: NORVANE_BUILD_DIR (required), NORVANE_ARTIFACTS (screenshots of both palettes).
"""

import base64
import json
import os
import shutil
import sys
import tempfile
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from whole_call import (  # noqa: E402
    API_PORT, Failure, Processes, artifacts_dir, ports_free, start_driver)

ANSWERS = {
    "/auth/status": {"login_required": False, "mode": "demo"},
    "/auth/me": {"id": 1, "email": "ada@example.com", "first_name": "Ada", "last_name": "Lovelace"},
    "/preps": {"sessions": [
        {"id": 12, "candidate_name": "Alan Turing", "role_family": "ml", "company_name": "Acme",
         "stage": "Screen", "prep_status": "ready"},
        {"id": 11, "candidate_name": "Grace Hopper", "role_family": "swe_backend",
         "company_name": None, "stage": "Onsite", "prep_status": "draft"},
    ]},
}


class Backend(BaseHTTPRequestHandler):
    def cors(self):
        self.send_header("Access-Control-Allow-Origin", self.headers.get("Origin") or "*")
        self.send_header("Access-Control-Allow-Credentials", "true")
        self.send_header("Access-Control-Allow-Headers", "Content-Type, Authorization")
        self.send_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS")

    def do_OPTIONS(self):  # noqa: N802
        self.send_response(204)
        self.cors()
        self.end_headers()

    def do_GET(self):  # noqa: N802
        answer = ANSWERS.get(self.path.split("?")[0])
        body = json.dumps(answer if answer is not None else {"detail": "Not found"}).encode()
        self.send_response(200 if answer is not None else 404)
        self.cors()
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# Runs in the panel: decodes a PNG of the panel, takes the select's field (inside its border, left
# of its arrow) and returns its most common colour's luminance (the field) and the contrast of the
# pixel that stands out most from it (the core of the glyphs).
FIELD_PIXELS = """
const [png, done] = arguments;
const box = document.querySelector('#norvane-prep-select').getBoundingClientRect();
const scale = devicePixelRatio;
const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
// decoded from memory: the panel's policy loads images from its own files only
createImageBitmap(new Blob([bytes], { type: 'image/png' })).then((img) => {
  const x = (box.x + 3) * scale, y = (box.y + 3) * scale;
  const w = (box.width - 36) * scale, h = (box.height - 6) * scale;
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
  ctx.drawImage(img, x, y, w, h, 0, 0, w, h);
  const data = ctx.getImageData(0, 0, w, h).data;
  const lin = (v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
  const lum = (r, g, b) => 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
  const counts = new Map();
  for (let i = 0; i < data.length; i += 4) {
    const key = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    counts.set(key, (counts.get(key) || 0) + 1);
  }
  let field = 0, most = 0;
  for (const [key, n] of counts) if (n > most) { most = n; field = key; }
  const back = lum(field >> 16, (field >> 8) & 255, field & 255);
  let ratio = 1;
  for (let i = 0; i < data.length; i += 4) {
    const l = lum(data[i], data[i + 1], data[i + 2]);
    ratio = Math.max(ratio, (Math.max(l, back) + 0.05) / (Math.min(l, back) + 0.05));
  }
  done({ field: '#' + field.toString(16).padStart(6, '0'), luminance: back, ratio });
}, () => done(null));
"""

# The palette switch as the start-up code makes it when the desktop's preference changes.
USE_PALETTE = """
const [dark, done] = arguments;
document.documentElement.classList.toggle('dark', dark);
requestAnimationFrame(() => requestAnimationFrame(() => done(getComputedStyle(
  document.querySelector('#norvane-prep-select')).colorScheme)));
"""


def check_palettes(driver):
    driver.wait_element("the prep select", "css selector", "#norvane-prep-select")
    out = artifacts_dir()
    problems = []
    for palette in ("dark", "light"):
        scheme = driver.call("POST", "/execute/async",
                             {"script": USE_PALETTE, "args": [palette == "dark"]})
        png = driver.call("GET", "/screenshot")
        if out:
            (out / f"panel-setup-{palette}.png").write_bytes(base64.b64decode(png))
        seen = driver.call("POST", "/execute/async", {"script": FIELD_PIXELS, "args": [png]})
        if not seen:
            raise Failure(f"{palette}: the select's screenshot could not be read")
        print(f"  {palette}: color-scheme {scheme}, field {seen['field']}, "
              f"text stands out {seen['ratio']:.2f}:1")
        if scheme != palette:
            problems.append(f"{palette}: the select is drawn in the {scheme} scheme")
        if seen["ratio"] < 4.5:
            problems.append(f"{palette}: the select's text stands out only {seen['ratio']:.2f}:1 "
                            f"from its field {seen['field']}")
        fits = seen["luminance"] < 0.1 if palette == "dark" else seen["luminance"] > 0.6
        if not fits:
            problems.append(f"{palette}: the field {seen['field']} does not belong to the "
                            f"{palette} palette")
    if problems:
        raise Failure("\n".join(problems))


def main():
    build = Path(os.environ["NORVANE_BUILD_DIR"]).resolve()
    work = Path(tempfile.mkdtemp(prefix="norvane-legibility-"))
    os.environ["API_BASE_URL"] = f"http://127.0.0.1:{API_PORT}"
    os.environ.pop("VITE_API_BASE_URL", None)
    os.chdir(work)  # the program reads .env files around its working directory: none here
    ports_free(API_PORT)
    server = ThreadingHTTPServer(("127.0.0.1", API_PORT), Backend)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    procs = Processes()
    driver = None
    # Anything unexpected ends the run with its traceback (and a non-zero status).
    try:
        driver = start_driver(procs, work, build)
        check_palettes(driver)
    except Failure as e:
        print(f"panel legibility: FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        if driver:
            driver.close()
        procs.stop_all()
        server.shutdown()
        server.server_close()
        shutil.rmtree(work, ignore_errors=True)
    print("panel legibility: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
