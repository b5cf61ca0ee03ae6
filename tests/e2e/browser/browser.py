"""A web page in headless Chromium talks to the real service.

usage: browser.py VESK_BINARY
The page comes from a server on loopback. Chromium trusts exactly the service's
certificate, pinned by the hash of its public key; nothing else of its certificate
checks is switched off. From an allowed origin the page gets the service's version;
without the pin, or from another origin, it gets no connection.
Exits 77 (skipped) when Chromium is not installed.
"""
import http.server
import json
import os
import queue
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
PAGE = (Path(__file__).resolve().parent / "version_page.html").read_bytes()
RESULT_SECONDS = 30


def spki_hash(chain_file):
    """base64 of the SHA-256 of the first certificate's SubjectPublicKeyInfo."""
    public_key = subprocess.run(["openssl", "x509", "-in", str(chain_file), "-pubkey", "-noout"],
                                check=True, capture_output=True).stdout
    der = subprocess.run(["openssl", "pkey", "-pubin", "-outform", "der"], input=public_key,
                         check=True, capture_output=True).stdout
    digest = subprocess.run(["openssl", "dgst", "-sha256", "-binary"], input=der,
                            check=True, capture_output=True).stdout
    return subprocess.run(["base64"], input=digest, check=True, capture_output=True).stdout.decode().strip()


class PageServer:
    """Serves the page on one loopback address and takes the page's report."""

    def __init__(self, address):
        results = self.results = queue.Queue()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                if self.path.split("?")[0] != "/":
                    self.send_error(404)
                    return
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


def open_page(work, page_server, service_port, pinned_key):
    """Loads the page in a fresh browser profile; returns what the page reported."""
    profile = Path(tempfile.mkdtemp(prefix="chromium-", dir=work))
    arguments = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", f"--user-data-dir={profile}"]
    if pinned_key:
        arguments.append(f"--ignore-certificate-errors-spki-list={pinned_key}")
    arguments.append(f"{page_server.origin}/?port={service_port}")
    env = dict(os.environ, HOME=str(profile), XDG_CONFIG_HOME=str(profile / "config"),
               XDG_CACHE_HOME=str(profile / "cache"))
    env.pop("DISPLAY", None)
    with open(profile / "chromium.log", "w") as output:
        browser = subprocess.Popen(arguments, env=env, stdin=subprocess.DEVNULL, stdout=output,
                                   stderr=subprocess.STDOUT, start_new_session=True)
    try:
        return page_server.results.get(timeout=RESULT_SECONDS)
    except queue.Empty:
        raise AssertionError("the page reported nothing:\n" + (profile / "chromium.log").read_text()[-3000:])
    finally:
        os.killpg(browser.pid, signal.SIGKILL)
        browser.wait()


def wait_for_log(service, text, seconds=5):
    """The service's log file names `text` (it is flushed every second)."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if text in service.log_text():
            return True
        time.sleep(0.1)
    print(f"the service log does not show {text!r}")
    return False


def main():
    if not os.access(CHROMIUM, os.X_OK):
        print(f"SKIPPED: {CHROMIUM} is not installed")
        return 77
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-browser-") as work:
        service = VeskService(sys.argv[1], work)
        port = service.start()
        pinned = spki_hash(service.config_dir / "default_cert_chain.pem")
        allowed = PageServer("127.0.0.1")
        foreign = PageServer("127.0.0.2")
        failed = 0
        checks = [
            ("served page shows the version", allowed, pinned,
             lambda seen: seen["opened"] and seen["binaryType"] == "arraybuffer" and seen["arrayBuffer"] is True
             and seen["shown"] == '{"Ok":{"type":"VeskVersion","version":"1.5.1"}}' and seen["version"] == "1.5.1"
             and seen["closeCode"] == 1000,
             None),
            ("an unpinned certificate is not trusted", allowed, None,
             lambda seen: not seen["opened"] and seen["closeCode"] == 1006, "TLS handshake failed"),
            ("another origin is refused", foreign, pinned,
             lambda seen: not seen["opened"] and seen["closeCode"] == 1006,
             f'handshake error: origin not allowed: "{foreign.origin}"'),
        ]
        try:
            for name, page_server, key, wanted, logged in checks:
                seen = open_page(work, page_server, port, key)
                ok = wanted(seen)
                if ok and logged:
                    ok = wait_for_log(service, logged)
                print(f"{'ok  ' if ok else 'FAIL'} {name}: {seen}", flush=True)
                failed += not ok
        finally:
            allowed.close()
            foreign.close()
            service.stop()
        if failed:
            print("---- service log (tail) ----\n" + service.tail(40), file=sys.stderr)
        return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
