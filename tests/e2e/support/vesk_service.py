"""The real service as a new user meets it, and clients that talk to it.

VeskService runs the `vesk` program with its own HOME and XDG folders, so the log
folder, the key, the certificate chain and its authority are created fresh, and learns the port it
listens on from its log file. Client is a WebSocket client that keeps every event it
receives, in order, as a client application would see them.
"""
import asyncio
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import websockets

APP_FOLDER = Path("Thorneval") / "Qo Zizurada"
SERVER_PORTS = (65495, 60243)
LISTENING = re.compile(r"Server listening on addr localhost:(\d+)")
LOCK_HELD = "Cannot obtain exclusive lock"
# Another instance (a developer's, or a check run by hand) may still be ending.
LOCK_RETRY_SECONDS = 20


class ServiceError(AssertionError):
    pass


def as_account(uid):
    """The command prefix that runs a program as the bare `uid` (group `uid`, no others);
    needs root."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


class VeskService:
    def __init__(self, binary, work, uid=None):
        """With `uid`, the service runs as that account (see as_account), its folders its own."""
        self.binary = os.path.abspath(binary)
        self.uid = uid
        self.work = Path(work)
        self.home = self.work / "home"
        self.data_home = self.work / "data"
        self.config_home = self.work / "config"
        self.cache_home = self.work / "cache"
        for folder in (self.home, self.data_home, self.config_home, self.cache_home):
            folder.mkdir(parents=True, exist_ok=True)
            if uid is not None:
                os.chown(folder, uid, uid)
        self.log_dir = self.data_home / APP_FOLDER / "logs"
        self.config_dir = self.config_home / APP_FOLDER
        self.cache_dir = self.cache_home / APP_FOLDER
        self.ca_file = self.config_dir / "local_authority.pem"
        self.process = None
        self.port = None
        self.starts = 0
        self.umask = None       # the service's umask, when not the test's own
        self.path_prefix = None  # a folder put before PATH (programs standing in for the system's)

    def environment(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS")}
        env.update(HOME=str(self.home), XDG_DATA_HOME=str(self.data_home),
                   XDG_CONFIG_HOME=str(self.config_home), XDG_CACHE_HOME=str(self.cache_home))
        if self.path_prefix is not None:
            env["PATH"] = f"{self.path_prefix}:{env.get('PATH', '/usr/bin:/bin')}"
        return env

    @property
    def current_log(self):
        return self.log_dir / "vesk-core_rCURRENT.log"

    def log_text(self):
        try:
            return self.current_log.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def start(self, timeout=20):
        """Starts the service and waits until it listens; returns the port."""
        deadline = time.monotonic() + LOCK_RETRY_SECONDS + timeout
        while True:
            self.starts += 1
            out = open(self.work / f"stdout-{self.starts}.txt", "w")
            umask = self.umask
            prefix = as_account(self.uid) if self.uid is not None else []
            self.process = subprocess.Popen(prefix + [self.binary], env=self.environment(), cwd=self.work,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                            preexec_fn=None if umask is None else lambda: os.umask(umask))
            out.close()
            already_logged = self.log_text().count("Server listening on addr")
            while time.monotonic() < deadline:
                found = LISTENING.findall(self.log_text())
                if len(found) > already_logged:
                    self.port = int(found[-1])
                    return self.port
                if self.process.poll() is not None:
                    break
                time.sleep(0.05)
            else:
                self.kill()
                raise ServiceError(f"the service did not listen within {timeout} s\n{self.tail()}")
            output = (self.work / f"stdout-{self.starts}.txt").read_text(errors="replace")
            if LOCK_HELD in output and time.monotonic() < deadline:
                time.sleep(0.5)
                continue
            raise ServiceError(f"the service ended at start with {self.process.returncode}:\n{output}")

    def wait(self, timeout):
        """The exit code once the process has ended within `timeout` seconds."""
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise ServiceError(f"the service still runs after {timeout} s") from None

    def stop(self, timeout=5):
        """SIGTERM, the way a desktop session ends it; returns the exit code."""
        if self.process is None or self.process.poll() is not None:
            return self.process.returncode if self.process else None
        self.process.send_signal(signal.SIGTERM)
        try:
            return self.wait(timeout)
        finally:
            self.kill()

    def kill(self):
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def pid(self):
        return self.process.pid

    def resident_set_and_threads(self):
        """The process's resident set in bytes and its thread count, from /proc."""
        fields = {}
        with open(f"/proc/{self.pid()}/status") as status:
            for line in status:
                key, _, value = line.partition(":")
                fields[key] = value.split()
        return int(fields["VmRSS"][0]) * 1024, int(fields["Threads"][0])

    def tail(self, lines=60):
        return "\n".join(self.log_text().splitlines()[-lines:])

    def tls(self):
        return ssl.create_default_context(cafile=str(self.ca_file))

    async def client(self, **options):
        client = Client(self)
        await client.open(**options)
        return client


def run_against_service(binary, prefix, body):
    """Starts the service in a fresh temporary folder, runs `body(service)` to its end
    and stops the service again; returns what `body` returned."""
    with tempfile.TemporaryDirectory(prefix=prefix) as work:
        service = VeskService(binary, work)
        service.start()
        try:
            return asyncio.run(body(service))
        finally:
            service.stop()


def refused_handshake(port):
    """The TLS handshake's failure, or None when it succeeded."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection(("localhost", port), timeout=5) as raw:
            with context.wrap_socket(raw, server_hostname="localhost"):
                return None
    except (OSError, ssl.SSLError) as error:
        return error


def is_json(raw):
    return raw[:1] == b"{"


def event_of(raw):
    """The inner object of an Ok event, or None for any other message."""
    if not is_json(raw):
        return None
    return json.loads(raw).get("Ok")


def errors_of(events):
    """The texts of the {"Error":{"Error": text}} events among `events`, in order."""
    out = []
    for raw in events:
        event = event_of(raw)
        if event is None:
            try:
                event = json.loads(raw)
            except ValueError:
                continue
        error = event.get("Error") if isinstance(event, dict) else None
        if isinstance(error, dict) and isinstance(error.get("Error"), str):
            out.append(error["Error"])
    return out


async def until(client, done, timeout, what):
    """Waits until done(client.events) holds; ServiceError after `timeout` s."""
    deadline = asyncio.get_running_loop().time() + timeout
    while not done(client.events):
        if asyncio.get_running_loop().time() > deadline:
            raise ServiceError(f"no {what} within {timeout} s")
        await asyncio.sleep(0.01)


class Client:
    """One connection; `events` holds every message received, in order, and
    `arrived_at` the monotonic time each one arrived."""

    def __init__(self, service):
        self.service = service
        self.ws = None
        self.events = []
        self.arrived_at = []
        self._seen = 0
        self._reader = None
        self._arrived = asyncio.Event()
        self.closed = None

    async def open(self, **options):
        self.ws = await websockets.connect(f"wss://localhost:{self.service.port}", ssl=self.service.tls(),
                                           max_size=None, open_timeout=10, ping_interval=None, **options)
        self._reader = asyncio.get_running_loop().create_task(self._read())
        return self

    async def _read(self):
        try:
            async for raw in self.ws:
                if not isinstance(raw, bytes):
                    raise ServiceError(f"events are binary messages, got text {raw!r}")
                self.events.append(raw)
                self.arrived_at.append(time.monotonic())
                self._arrived.set()
        except websockets.exceptions.ConnectionClosed as closed:
            self.closed = closed
        finally:
            if self.closed is None:
                self.closed = True
            self._arrived.set()

    async def send(self, message):
        await self.ws.send(message)

    async def close(self):
        await self.ws.close()
        if self._reader is not None:
            await self._reader

    def mark(self):
        """Later `expect` calls look only at events received from now on."""
        self._seen = len(self.events)

    async def expect(self, predicate, timeout=10, what="an event", since=None):
        """The first not yet taken event (raw bytes) that matches; skips the others.
        With `since`, looks from that index on instead."""
        if since is not None:
            self._seen = since
        deadline = asyncio.get_running_loop().time() + timeout
        while True:
            while self._seen < len(self.events):
                raw = self.events[self._seen]
                self._seen += 1
                if predicate(raw):
                    return raw
            if self.closed is not None:
                raise ServiceError(f"connection closed while waiting for {what}: {self.closed!r}")
            left = deadline - asyncio.get_running_loop().time()
            if left <= 0:
                raise ServiceError(f"no {what} within {timeout} s")
            self._arrived.clear()
            try:
                await asyncio.wait_for(self._arrived.wait(), left)
            except asyncio.TimeoutError:
                pass

    async def expect_type(self, event_type, timeout=10, since=None):
        raw = await self.expect(lambda r: (event_of(r) or {}).get("type") == event_type, timeout, event_type, since)
        return raw, event_of(raw)

    async def expect_log(self, message, timeout=10):
        """The Log event whose message is exactly `message`."""
        def matches(raw):
            event = event_of(raw) or {}
            return event.get("type") == "Log" and event.get("message") == message
        raw = await self.expect(matches, timeout, f"Log {message!r}")
        return event_of(raw)

    async def silence(self, seconds):
        """Every event that arrives within `seconds`."""
        start = len(self.events)
        await asyncio.sleep(seconds)
        return self.events[start:]


def run_checks(service, checks, timeout=60):
    """Runs each async check in turn; reports each one and the service log on failure."""
    failed = 0
    for check in checks:
        try:
            asyncio.run(asyncio.wait_for(check(), timeout))
            print(f"ok   {check.__name__}", flush=True)
        except Exception as error:  # report every check, then fail
            failed += 1
            print(f"FAIL {check.__name__}: {error!r}", flush=True)
    if failed:
        print("---- service log (tail) ----", file=sys.stderr)
        print(service.tail(120), file=sys.stderr)
    return 1 if failed else 0
