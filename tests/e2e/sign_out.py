#!/usr/bin/python3
"""Where the panel keeps its sign-in, through the real parts: norvane-server, the real `norvane`
driven through WebKitWebDriver, and a private Secret Service (gnome-keyring).

- After a password sign-in the token is in the Secret Service and nowhere in the page's storage.
- The page may call the backend only: a request to another loopback origin is refused by its
  Content-Security-Policy; the policy the program sends with its own files stops an inline script
  even in a file without a policy of its own.
- "Sign out" removes the Secret Service item and ends the whole session on the server, the
  refresh token issued beside the access token included, and shows the sign-in form.
- A restart keeps the session while the item exists; with the item removed while the program was
  closed, the next start shows the sign-in form. No file the program writes holds a token.

Run by tests/e2e/sign-out, which provides the display and the keyring.
Environment: NORVANE_BUILD_DIR (required), NORVANE_ARTIFACTS (logs and a screenshot on failure).
"""

import http.server
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import traceback
import urllib.error
import urllib.request
from pathlib import Path

from whole_call import (API_PORT, STEP_WAIT_S, Failure, Processes, keep_logs, prepare,
                        start_driver, start_server, wait_for)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "harness"))
from proctree import descendants  # noqa: E402

SECRET = ["service", "com.norvane.app", "account", "access_token"]
SIGN_OUT = ("css selector", "button[aria-label='Sign out']")
SIGN_IN_FORM = ("css selector", "#norvane-login-user")
SETUP = ("xpath", "//button[normalize-space(.)='Start listening']")

# Storage the page can see, and whether any value there holds the given text.
STORAGE = """
const values = [...Object.values(localStorage), ...Object.values(sessionStorage)];
return { keys: [...Object.keys(localStorage), ...Object.keys(sessionStorage)].sort(),
         holds: values.some((v) => v.includes(arguments[0])) };
"""

# A request to another loopback origin.
POLICY = """
const [other, done] = [arguments[0], arguments[arguments.length - 1]];
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
fetch(other).then(() => 'answered', () => 'refused')
  .then((fetched) => setTimeout(() => done({ fetched, violations }), 0));
"""

# An inline script added to a document of the program's own origin that has no policy of its
# own (an image shown as the page): only the policy the program sends with each file stops it.
INLINE_SCRIPT = """
const root = document.documentElement;
const s = document.createElementNS('http://www.w3.org/2000/svg', 'script');
s.textContent = 'document.documentElement.setAttribute("data-ran", "yes")';
root.appendChild(s);
return root.getAttribute('data-ran');
"""


def secret():
    """The stored token, or None when the Secret Service holds no item."""
    r = subprocess.run(["secret-tool", "lookup", *SECRET], capture_output=True, text=True,
                       timeout=30)
    return r.stdout if r.returncode == 0 and r.stdout else None


def bearer_works(token):
    req = urllib.request.Request(f"http://127.0.0.1:{API_PORT}/auth/me",
                                 headers={"Authorization": f"Bearer {token}"})
    try:
        with urllib.request.urlopen(req, timeout=30):
            return True
    except urllib.error.HTTPError as e:
        if e.code == 401:
            return False
        raise


def stored_tokens(db):
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True, timeout=10)
    try:
        return dict(con.execute("SELECT kind, count(*) FROM tokens GROUP BY kind").fetchall())
    finally:
        con.close()


def files_holding(text, folders):
    """Files under the program's folders whose bytes hold `text` in the clear."""
    needle = text.encode()
    found = []
    for folder in folders:
        for f in Path(folder).rglob("*"):
            try:
                if f.is_file() and needle in f.read_bytes():
                    found.append(str(f))
            except OSError:
                continue
    return found


class Untouched(http.server.BaseHTTPRequestHandler):
    """A loopback server that would answer any origin; the page's policy must keep it unasked."""

    hits = 0

    def do_GET(self):  # noqa: N802
        Untouched.hits += 1
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()
        self.wfile.write(b"{}")

    def log_message(self, *args):
        pass


class Panel:
    """One run of the program under a WebDriver session of its own."""

    def __init__(self, procs, work, build):
        self.driver = start_driver(procs, work, build)
        self.driver_process = procs.started[-1]

    def shows(self):
        """Which screen the panel settles on: "sign-in" or "setup"."""
        d = self.driver
        return wait_for("the sign-in form or the setup screen",
                        lambda: ("sign-in" if d.find(*SIGN_IN_FORM) else None)
                        or ("setup" if d.find(*SETUP) else None), STEP_WAIT_S)

    def sign_in(self, user, password):
        d = self.driver
        d.type(d.wait_element("the sign-in form", *SIGN_IN_FORM), user)
        d.type(d.find("css selector", "#norvane-login-pass"), password)
        d.click(d.find("xpath", "//button[normalize-space(.)='Continue']"))
        d.wait_element('"Start listening" after sign-in', *SETUP)

    def quit(self):
        """Ends the program through its own quit command and waits until it is gone."""
        try:
            self.driver.run("window.__NORVANE__.invoke('quit_app', {}); return true;")
        except Failure:
            pass  # the program may end before it answers
        wait_for("the program to end",
                 lambda: not any("norvane" in comm(pid)
                                 for pid in descendants(self.driver_process.pid)), STEP_WAIT_S, 0.1)
        self.driver.close()
        self.driver_process.terminate()
        self.driver_process.wait(timeout=30)


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text()
    except OSError:
        return ""


def check_policy(panel):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Untouched)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        other = f"http://127.0.0.1:{server.server_address[1]}/"
        got = panel.driver.call("POST", "/execute/async", {"script": POLICY, "args": [other]})
    finally:
        server.shutdown()
        server.server_close()
    if got.get("fetched") != "refused" or Untouched.hits:
        raise Failure(f"a request to another loopback origin got through: {got}")
    if "connect-src" not in got.get("violations", []):
        raise Failure(f"the refused request was not reported as a connect-src violation: {got}")

    d = panel.driver
    d.call("POST", "/url", {"url": "norvane://localhost/favicon.svg"})
    if d.run(INLINE_SCRIPT) is not None:
        raise Failure("an inline script ran in a file of the program's own origin")
    d.call("POST", "/url", {"url": "norvane://localhost/index.html?shell=overlay"})
    d.wait_element('"Start listening" after coming back to the panel', *SETUP)


def run(procs, work, build):
    db, user, password = start_server(procs, build, work)

    # Sign in: the token is in the Secret Service, not in the page's storage.
    panel = Panel(procs, work, build)
    panel.sign_in(user, password)
    first = wait_for("the token in the Secret Service", secret, STEP_WAIT_S, 0.1)
    storage = panel.driver.run(STORAGE, first)
    if "it_access_token" in storage["keys"] or storage["holds"]:
        raise Failure(f"the page's storage holds the token (keys {storage['keys']})")
    if stored_tokens(db).get("refresh") != 1:
        raise Failure(f"a password sign-in should hold one refresh token: {stored_tokens(db)}")
    check_policy(panel)

    # Sign out: the item is gone, the whole session ended on the server, the form is back.
    panel.driver.click(panel.driver.wait_element('"Sign out"', *SIGN_OUT))
    panel.driver.wait_element("the sign-in form after sign-out", *SIGN_IN_FORM)
    if secret() is not None:
        raise Failure("the Secret Service item outlived the sign-out")
    if bearer_works(first):
        raise Failure("the signed-out token still works")
    if stored_tokens(db):
        raise Failure(f"the server kept tokens after the sign-out: {stored_tokens(db)}")

    # A restart keeps the session while the item exists.
    panel.sign_in(user, password)
    second = wait_for("the new token in the Secret Service", secret, STEP_WAIT_S, 0.1)
    panel.quit()
    panel = Panel(procs, work, build)
    if panel.shows() != "setup":
        raise Failure("a restart with the item in the Secret Service did not keep the session")
    panel.quit()

    # The item removed while the program is closed: the next start asks for a sign-in.
    subprocess.run(["secret-tool", "clear", *SECRET], check=True, timeout=30)
    panel = Panel(procs, work, build)
    if panel.shows() != "sign-in":
        raise Failure("removing the Secret Service item did not sign the panel out")
    panel.quit()

    folders = {os.environ.get(v) for v in
               ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME")} - {None}
    for token in (first, second):
        held = files_holding(token, folders)
        if held:
            raise Failure(f"files hold a token in the clear: {held}")


def main():
    build, work = prepare("norvane-sign-out-")
    procs = Processes()
    ok = False
    try:
        run(procs, work, build)
        ok = True
    except Failure as e:
        print(f"sign-out: FAILED: {e}", file=sys.stderr)
    except Exception:
        traceback.print_exc()
    finally:
        procs.stop_all()
        if not ok:
            keep_logs(work, "sign-out")
        shutil.rmtree(work, ignore_errors=True)
    print("sign-out: passed" if ok else "sign-out: failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
