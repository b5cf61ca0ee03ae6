"""Web pages in the user's own headless Chromium and Firefox ESR talk to the real service.

usage: browser.py VESK_BINARY
The browsers run as the service's user (the same fresh HOME and XDG folders), with no
certificate flag and nothing imported by hand: they trust the service because it has
told their certificate databases to. The page comes from a server on loopback; from an
allowed origin it gets the service's version, from another origin no connection. A
Firefox profile made after the service started is trusted once the service has started
again. Exits 77 (skipped) when neither browser is installed.
"""
import configparser
import http.server
import json
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from vesk_service import VeskService  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
FIREFOX = "/usr/bin/firefox-esr"
PAGE = (Path(__file__).resolve().parent / "version_page.html").read_bytes()
RESULT_SECONDS = 60
TRUSTED = re.compile(r"Browser certificate databases that trust the service's authority: (\d+) of (\d+)")
# Quiet, quick headless runs: no first-run pages, updates or reports.
FIREFOX_PREFS = """
user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.aboutwelcome.enabled", false);
user_pref("app.update.auto", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("network.captive-portal-service.enabled", false);
"""


class PageServer:
    """Serves the page on one loopback address and takes the page's report."""

    def __init__(self, address):
        results = self.results = queue.Queue()
        self.fetched_at = None  # when the browser last fetched the page (monotonic)
        page_server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.split("?")[0] != "/":
                    self.send_error(404)
                    return
                page_server.fetched_at = time.monotonic()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(PAGE)))
                self.end_headers()
                self.wfile.write(PAGE)

            def do_POST(self):
                length = int(self.headers["Content-Length"])
                results.put(json.loads(self.rfile.read(length)))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((address, 0), Handler)
        self.origin = f"http://{address}:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def browser_environment(service):
    """The service's user: its HOME and XDG folders, no display."""
    return service.environment()


def run_browser(arguments, env, log_file, page_server):
    """Runs the browser until the page reports; returns what it reported. When it does
    not, says whether the browser ever fetched the page, with its log but for the
    complaints about the missing desktop bus."""
    page_server.fetched_at = None
    launched = time.monotonic()
    with open(log_file, "w") as output:
        browser = subprocess.Popen(arguments, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    try:
        return page_server.results.get(timeout=RESULT_SECONDS)
    except queue.Empty:
        fetched = page_server.fetched_at
        when = f"fetched {fetched - launched:.1f} s after the launch" if fetched else "never fetched"
        lines = Path(log_file).read_text(errors="replace").splitlines(True)
        told = "".join(line for line in lines if "dbus" not in line)[-3000:]
        raise AssertionError(f"the page reported nothing in {RESULT_SECONDS} s (the page was {when}):\n{told}")
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


def open_chromium(service, page_server, query):
    """Loads the page in Chromium with a fresh profile folder of the service's user."""
    profile = Path(tempfile.mkdtemp(prefix="chromium-", dir=service.work))
    arguments = [CHROMIUM, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}", f"{page_server.origin}/?port={query}"]
    return run_browser(arguments, browser_environment(service), profile / "chromium.log", page_server)


def create_firefox_profile(service, name):
    """A new Firefox profile of the service's user, made the way a user's first run does."""
    made = subprocess.run([FIREFOX, "--headless", "-CreateProfile", name], env=browser_environment(service),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    for root in (service.config_home / "mozilla" / "firefox", service.home / ".mozilla" / "firefox"):
        profiles = configparser.ConfigParser()
        profiles.read(root / "profiles.ini")
        for section in profiles.values():
            if section.get("Name") == name:
                profile = root / section["Path"] if section.get("IsRelative", "1") == "1" else Path(section["Path"])
                (profile / "user.js").write_text(FIREFOX_PREFS)
                return profile
    raise AssertionError(f"Firefox made no profile {name}: {made.stdout}{made.stderr}")


def open_firefox(service, profile, page_server, query):
    arguments = [FIREFOX, "--headless", "--no-remote", "--profile", str(profile), f"{page_server.origin}/?port={query}"]
    env = dict(browser_environment(service), MOZ_LOG="pipnss:3,nsWebSocket:3", MOZ_LOG_FILE=str(profile / "moz.log"))
    return run_browser(arguments, env, profile / "firefox.log", page_server)


def wait_for_browser_trust(service, seconds=60):
    """The count of this start's line on the browsers' databases: (trusting, of)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        found = TRUSTED.findall(service.log_text())
        if len(found) >= service.starts:
            return tuple(int(n) for n in found[-1])
        time.sleep(0.1)
    raise AssertionError(f"the service did not say what became of the browsers' databases\n{service.tail()}")


def wait_for_log(service, text, seconds=5):
    """The service's log file names `text` (it is flushed every second)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in service.log_text():
            return True
        time.sleep(0.1)
    print(f"the service log does not show {text!r}")
    return False


def gets_version(seen):
    return (seen["opened"] and seen["binaryType"] == "arraybuffer" and seen["arrayBuffer"] is True
            and seen["shown"] == '{"Ok":{"type":"VeskVersion","version":"1.5.1"}}' and seen["version"] == "1.5.1"
            and seen["closeCode"] == 1000)


def refused(seen):
    """No connection: 1006 when the handshake is refused, 1015 (Firefox) when TLS fails."""
    return not seen["opened"] and seen["closeCode"] in (1006, 1015)


def main():
    have_chromium = os.access(CHROMIUM, os.X_OK)
    have_firefox = os.access(FIREFOX, os.X_OK)
    if not have_chromium and not have_firefox:
        print(f"SKIPPED: neither {CHROMIUM} nor {FIREFOX} is installed")
        return 77
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-browser-") as work:
        service = VeskService(sys.argv[1], work)
        allowed = PageServer("127.0.0.1")
        foreign = PageServer("127.0.0.2")
        not_allowed = f'handshake error: origin not allowed: "{foreign.origin}"'
        failed = 0

        def check(name, ok, seen, logged=None):
            nonlocal failed
            if ok and logged:
                ok = wait_for_log(service, logged)
            print(f"{'ok  ' if ok else 'FAIL'} {name}: {seen}", flush=True)
            failed += not ok

        try:
            early = create_firefox_profile(service, "early") if have_firefox else None
            port = service.start()
            trusting, of = wait_for_browser_trust(service)
            check("every browser database trusts the service's authority", trusting == of and of >= 1 + have_firefox,
                  f"{trusting} of {of}")
            if have_chromium:
                seen = open_chromium(service, allowed, port)
                check("Chromium: a page from an allowed origin shows the version", gets_version(seen), seen)
                seen = open_chromium(service, foreign, port)
                check("Chromium: a page from another origin is refused", refused(seen), seen, not_allowed)
            else:
                print(f"SKIPPED Chromium: {CHROMIUM} is not installed")
            if have_firefox:
                seen = open_firefox(service, early, allowed, port)
                check("Firefox: a page from an allowed origin shows the version", gets_version(seen), seen)
                seen = open_firefox(service, early, foreign, port)
                check("Firefox: a page from another origin is refused", refused(seen), seen, not_allowed)
                later = create_firefox_profile(service, "later")
                seen = open_firefox(service, later, allowed, port)
                check("Firefox: a profile made after the start does not trust the service yet", refused(seen), seen,
                      "TLS handshake failed")
                service.stop()
                port = service.start()
                trusting, of = wait_for_browser_trust(service)
                check("after a restart every database trusts the authority", trusting == of, f"{trusting} of {of}")
                seen = open_firefox(service, later, allowed, port)
                check("Firefox: after a restart the later profile shows the version", gets_version(seen), seen)
            else:
                print(f"SKIPPED Firefox: {FIREFOX} is not installed")
        finally:
            allowed.close()
            foreign.close()
            service.stop()
        if failed:
            print("---- service log (tail) ----\n" + service.tail(40), file=sys.stderr)
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
