"""Another account of the same machine against the service of a user.

usage: second_account.py VESK_BINARY
The service runs as uid 4242 with folders of its own; a program of uid 4343 is the
other account. Both need root (setpriv) and a network namespace of the test's own
(unshare -n), which the script enters itself; without them it says so and is skipped
(exit 77). Checked: the other account's connections are closed before TLS and get not
a byte, with one Warn naming its uid, while the user's own client is served on both
loopback addresses; a port the other account holds at 127.0.0.1 or at [::1] makes the
service take the next port, naming who holds it.
"""
import asyncio
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from vesk_service import SERVER_PORTS, VeskService, as_account  # noqa: E402

USER, OTHER = 4242, 4343
SKIP = 77
INSIDE = "VESK_SECOND_ACCOUNT_NAMESPACE"
PYTHON = "/usr/bin/python3"
REFUSED_OTHER = "its socket belongs to uid 4343, not to this service's uid 4242"


def skip_reason():
    if os.geteuid() != 0:
        return "needs root, to run programs as two other uids (setpriv --reuid)"
    for tool in ("setpriv", "unshare", "ip"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    probe = subprocess.run(["unshare", "-n", *as_account(OTHER), "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return f"cannot enter a network namespace as another uid here: {probe.stderr.strip()}"
    return None


# ---- what runs as one of the two accounts (this script again, in a mode of its own) ----

def client_mode(address, port, ca_file):
    """As the user: a WebSocket client of wss://localhost reached at `address`; prints the
    VeskVersion answer."""
    import websockets

    async def run():
        sock = socket.create_connection((address, port), timeout=10)
        tls = ssl.create_default_context(cafile=ca_file)
        async with websockets.connect(f"wss://localhost:{port}", sock=sock, ssl=tls, server_hostname="localhost",
                                      open_timeout=10, ping_interval=None) as ws:
            await ws.send('{"type":"VeskVersion"}')
            while b'"type":"VeskVersion"' not in (answer := await asyncio.wait_for(ws.recv(), 10)):
                pass  # the service's Log events come first
            print(json.dumps({"answer": answer.decode()}))
    asyncio.run(run())


def stranger_mode(address, port):
    """As the other account: what a plain connection receives, and how a TLS handshake
    that would take any certificate ends; prints both."""
    result = {}
    with socket.create_connection((address, port), timeout=10) as plain:
        received = b""
        try:
            while chunk := plain.recv(4096):
                received += chunk
            result["plain"] = "closed"
        except ConnectionResetError:
            result["plain"] = "reset"
        except socket.timeout:
            result["plain"] = "still open"
        result["bytes"] = len(received)
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    tls.check_hostname = False
    tls.verify_mode = ssl.CERT_NONE
    try:
        with socket.create_connection((address, port), timeout=10) as raw:
            with tls.wrap_socket(raw, server_hostname="localhost"):
                result["tls"] = "handshake completed"
    except (ssl.SSLError, ConnectionError, OSError) as error:
        result["tls"] = f"failed: {type(error).__name__}"
    print(json.dumps(result))


def hold_mode(address, port):
    """As the other account: listens at `address`:`port` until its input closes."""
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    holder = socket.socket(family, socket.SOCK_STREAM)
    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the last check's TIME_WAIT
    if family == socket.AF_INET6:
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    holder.bind((address, port))
    holder.listen(8)
    print("holding", flush=True)
    sys.stdin.read()


def as_uid(uid, *args, **options):
    return subprocess.run([*as_account(uid), PYTHON, __file__, *args], capture_output=True, text=True,
                          timeout=60, **options)


def run_client(address, service):
    run = as_uid(USER, "--client", address, str(service.port), str(service.ca_file))
    assert run.returncode == 0, f"the user's client at {address} failed:\n{run.stdout}{run.stderr}"
    return json.loads(run.stdout)["answer"]


# ---- the checks, in the test's own network namespace ----

def has_ipv6():
    return "::1" in subprocess.run(["ip", "-6", "addr", "show", "lo"], capture_output=True, text=True).stdout


def addresses():
    return ["127.0.0.1", "::1"] if has_ipv6() else ["127.0.0.1"]


def service_of_user(binary, work):
    os.chmod(work, 0o755)  # the accounts find their programs and folders beneath
    return VeskService(binary, work, uid=USER)


def other_account_is_refused(binary):
    with tempfile.TemporaryDirectory(prefix="vesk-second-account-") as work:
        service = service_of_user(binary, work)
        service.start()
        try:
            assert service.port == SERVER_PORTS[0], service.port
            for address in addresses():
                answer = run_client(address, service)
                assert answer == '{"Ok":{"type":"VeskVersion","version":"1.5.1"}}', answer
                for _ in range(3):
                    run = as_uid(OTHER, "--stranger", address, str(service.port))
                    assert run.returncode == 0, run.stdout + run.stderr
                    seen = json.loads(run.stdout)
                    assert seen["plain"] in ("closed", "reset") and seen["bytes"] == 0, (address, seen)
                    assert seen["tls"].startswith("failed"), (address, seen)
                # The user is served still, after the refusals.
                assert run_client(address, service).startswith('{"Ok":{"type":"VeskVersion"')
            # The log is written behind the connections: the last one's lines may lag.
            deadline = time.monotonic() + 10
            while service.log_text().count("Websocket established") < 2 * len(addresses()):
                assert time.monotonic() < deadline, service.tail()
                time.sleep(0.05)
            log = service.log_text()
            refusals = [line for line in log.splitlines() if REFUSED_OTHER in line]
            assert len(refusals) == 1 and " WARN " in refusals[0], refusals  # one a minute
            # Nothing of the TLS handshake was begun for the other account.
            assert "tls server connection error" not in log and "handshake error" not in log, service.tail()
            assert log.count("Websocket established") == 2 * len(addresses()), service.tail()
        finally:
            service.stop()


def held_port_is_left(binary, address):
    holder = subprocess.Popen([*as_account(OTHER), PYTHON, __file__, "--hold", address, str(SERVER_PORTS[0])],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "holding", "the other account could not hold the port"
        with tempfile.TemporaryDirectory(prefix="vesk-held-port-") as work:
            service = service_of_user(binary, work)
            service.start()
            try:
                assert service.port == SERVER_PORTS[1], (address, service.port)
                shown = f"[{address}]" if ":" in address else address
                log = service.log_text()
                assert f"Port {SERVER_PORTS[0]} is held at {shown}:{SERVER_PORTS[0]} by uid {OTHER}" in log, \
                    service.tail()
                for at in addresses():
                    assert run_client(at, service).startswith('{"Ok":{"type":"VeskVersion"')
            finally:
                service.stop()
    finally:
        holder.stdin.close()
        holder.wait(10)


def inside(binary):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    checks = [("other_account_is_refused", lambda: other_account_is_refused(binary))]
    checks += [(f"held_port_is_left[{address}]", lambda address=address: held_port_is_left(binary, address))
               for address in addresses()]
    if not has_ipv6():
        print("note: no IPv6 on loopback here: [::1] is not checked", flush=True)
    failed = 0
    for name, check in checks:
        try:
            check()
            print(f"ok   {name}", flush=True)
        except Exception as error:  # report every check, then fail
            failed += 1
            print(f"FAIL {name}: {error!r}", flush=True)
    return 1 if failed else 0


def main():
    if len(sys.argv) == 5 and sys.argv[1] == "--client":
        return client_mode(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    if len(sys.argv) == 4 and sys.argv[1] == "--stranger":
        return stranger_mode(sys.argv[2], int(sys.argv[3]))
    if len(sys.argv) == 4 and sys.argv[1] == "--hold":
        return hold_mode(sys.argv[2], int(sys.argv[3]))
    binary = os.path.abspath(sys.argv[1])
    if os.environ.get(INSIDE):
        return inside(binary)
    if reason := skip_reason():
        print(f"SKIPPED: {reason}", flush=True)
        return SKIP
    return subprocess.run(["unshare", "-n", PYTHON, __file__, binary], env={**os.environ, INSIDE: "1"}).returncode


if __name__ == "__main__":
    sys.exit(main() or 0)
