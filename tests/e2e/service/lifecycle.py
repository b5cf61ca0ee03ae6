"""The service's life as a user's session sees it: first start, a client that stays
through a restart, the log files left behind, the Save Diagnostics archive of them, its
command line, and a start in a home whose configuration folder cannot be written.

usage: lifecycle.py VESK_BINARY SAVE_DIAGNOSTICS_RUN
"""
import asyncio
import datetime
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from vesk_service import SERVER_PORTS, VeskService, event_of, refused_handshake, run_checks  # noqa: E402

LOG_LINE = re.compile(r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d)\] (ERROR|WARN|INFO|DEBUG|TRACE) "
                      r"(vesk_core(?:::[a-z_0-9]+)*|<unnamed>):(\d+): (.*)")
LOG_FILE_NAME = re.compile(r"vesk-core_r(CURRENT|\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)\.log")
CREATED_IDENTITY = "Created a TLS key and a certificate for localhost from a new local authority"

service = None
save_diagnostics_run = None
test_started = None


async def connect_with_retries(seconds):
    """What a client application does while the service is away: try again and again."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            return await service.client()
        except Exception as error:  # refused, reset, or met mid-start
            if time.monotonic() > deadline:
                raise AssertionError(f"could not reconnect within {seconds} s: {error!r}") from None
            await asyncio.sleep(0.2)


async def first_start_creates_identity():
    """A new user's first start makes a private key and a chain that clients verify."""
    assert service.port in SERVER_PORTS, service.port
    key = service.config_dir / "tls_private_key.pem"
    assert key.stat().st_mode & 0o077 == 0, oct(key.stat().st_mode)
    assert service.log_text().count(CREATED_IDENTITY) == 1
    client = await service.client()
    await client.send('{"type":"VeskVersion"}')
    raw, _ = await client.expect_type("VeskVersion")
    assert raw == b'{"Ok":{"type":"VeskVersion","version":"1.5.1"}}', raw
    await client.close()


async def _wait_closed(client):
    for _ in range(100):
        if client.closed is not None:
            return
        await asyncio.sleep(0.05)
    raise AssertionError("the connection stayed open after the service ended")


async def restart_and_reconnect():
    """SIGTERM ends the service with 0 and closes its clients: the end's status, its last
    record, then a close frame with 1001 (going away); a client that keeps trying is
    served by the next start, which keeps the identity and counts anew."""
    identity = [(service.config_dir / name).read_bytes() for name in ("tls_private_key.pem", "default_cert_chain.pem", "local_authority.pem")]
    client = await service.client()
    await client.send('{"type":"CheckStatus"}')
    await client.expect_type("VeskStatus")
    client.mark()

    loop = asyncio.get_running_loop()
    code = await loop.run_in_executor(None, service.stop)
    assert code == 0, code
    assert "Close requested. Exiting." in service.log_text()
    await _wait_closed(client)
    await client.expect_type("VeskStatus")
    await client.expect_log("Vesk exiting ...")
    assert client._seen == len(client.events), [event_of(raw) for raw in client.events[client._seen:]]
    assert client.ws.close_rcvd is not None and client.ws.close_rcvd.code == 1001, client.ws.close_rcvd

    reconnecting = loop.create_task(connect_with_retries(30))
    await asyncio.sleep(0.5)  # the client is already knocking when the service comes back
    await loop.run_in_executor(None, service.start)
    again = await reconnecting
    await again.send('{"type":"VeskVersion"}')
    await again.send('{"type":"CheckStatus"}')
    await again.expect_type("VeskVersion")
    _, status = await again.expect_type("VeskStatus")
    assert status["commands_received"] == 2 and status["clients_connected"] == 1, status
    await again.close()

    after = [(service.config_dir / name).read_bytes() for name in ("tls_private_key.pem", "default_cert_chain.pem", "local_authority.pem")]
    assert after == identity, "the restart replaced the key or the chain"
    assert service.log_text().count(CREATED_IDENTITY) == 1


async def log_files_in_format():
    """After the run the log folder holds the log file of both starts, each line in format."""
    code = await asyncio.get_running_loop().run_in_executor(None, service.stop)
    assert code == 0, code
    files = sorted(service.log_dir.iterdir())
    assert files and all(LOG_FILE_NAME.fullmatch(f.name) for f in files), files
    now = datetime.datetime.now(datetime.timezone.utc)
    lines = [line for f in files for line in f.read_text().splitlines()]
    for line in lines:
        match = LOG_LINE.fullmatch(line)
        assert match, f"not a log line: {line!r}"
        stamp = datetime.datetime.strptime(match.group(1), "%Y-%m-%d %H:%M:%S.%f %z")
        assert test_started - datetime.timedelta(seconds=5) <= stamp <= now, line
        local_offset = stamp.astimezone().utcoffset()
        assert stamp.utcoffset() == local_offset, f"not local time: {line!r}"
    messages = [LOG_LINE.fullmatch(line).group(3, 5) for line in lines]
    assert messages.count(("vesk_core::server::websocket_server",
                           f"Server listening on addr localhost:{service.port}")) == 2, messages
    assert ("vesk_core::server::websocket_server", "Received command from client: VeskVersion") in messages
    assert messages.count(("vesk_core", "Close requested. Exiting.")) == 2
    # A healthy service with no download host: its connections report nothing.
    errors = [match.group(3, 5) for match in map(LOG_LINE.fullmatch, lines) if match.group(2) == "ERROR"]
    assert not errors, errors


def dos_time(seconds):
    """A file time as the archive keeps it: local time, even seconds."""
    local = time.localtime(seconds)
    return local[:5] + (local.tm_sec - local.tm_sec % 2,)


async def save_diagnostics_archive():
    """Save Diagnostics on the user's folders: every log and cache file, Deflate, with
    its time; nothing of the configuration folder (the private key)."""
    cached = service.cache_dir / "chains" / "cached_chain.pem"
    cached.parent.mkdir(parents=True, exist_ok=True)
    cached.write_text("a file the cache folder holds\n")
    archive = service.work / "report" / "diagnostics.zip"
    archive.parent.mkdir()
    run = subprocess.run([save_diagnostics_run, str(archive)], env=service.environment(), capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    target = "vesk_core::save_diagnostics"
    for line in ("Launching diagnostics reporter", f"Generating diagnostics report at: {archive}",
                 f"Explorer opened at: {archive}"):
        assert f"INFO {target}: {line}" in run.stdout, run.stdout
    assert f"REVEALED {archive}" in run.stdout, run.stdout

    # Named below the data and cache homes: no entry names the user's home or the user.
    expected = {}
    for kind, home, folder in (("data", service.data_home, service.log_dir),
                               ("cache", service.cache_home, service.cache_dir)):
        for path in folder.rglob("*"):
            if path.is_file():
                expected[f"{kind}/{path.relative_to(home)}"] = path
    assert any(p.name == "vesk-core_rCURRENT.log" for p in expected.values()) and cached in expected.values()
    with zipfile.ZipFile(archive) as zipped:
        assert zipped.testzip() is None
        entries = zipped.infolist()
        assert sorted(e.filename for e in entries) == sorted(expected), [e.filename for e in entries]
        for entry in entries:
            path = expected[entry.filename]
            assert entry.compress_type == zipfile.ZIP_DEFLATED, entry
            assert zipped.read(entry) == path.read_bytes(), entry.filename
            assert entry.date_time == dos_time(path.stat().st_mtime), (entry.date_time, path)
        assert not any("tls_private_key" in e.filename or "config" in Path(e.filename).parts for e in entries)


async def second_port_when_first_is_taken():
    """With the first port taken the service listens on the second and serves there."""
    held = []
    try:
        for family, kind, proto, _, address in socket.getaddrinfo("localhost", SERVER_PORTS[0],
                                                                   type=socket.SOCK_STREAM):
            holder = socket.socket(family, kind, proto)
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past TIME_WAIT of earlier runs
            holder.bind(address)
            holder.listen(1)
            held.append(holder)
        port = await asyncio.get_running_loop().run_in_executor(None, service.start)
        assert port == SERVER_PORTS[1], port
        client = await service.client()
        await client.send('{"type":"VeskVersion"}')
        await client.expect_type("VeskVersion")
        await client.close()
        code = await asyncio.get_running_loop().run_in_executor(None, service.stop)
        assert code == 0, code
    finally:
        for holder in held:
            holder.close()


async def command_line_answers():
    """--help and --version answer without starting anything; other arguments are refused."""
    for args, code, stream, start in [
        (["--help"], 0, "stdout", "Usage: vesk-core [--help | --version]\n"),
        (["--version"], 0, "stdout", "vesk-core (Qo Zizurada) 1.5.1 (build "),
        (["--start"], 2, "stderr", 'vesk-core: unexpected argument "--start"\nUsage: vesk-core'),
    ]:
        done = subprocess.run([service.binary, *args], env=service.environment(), capture_output=True,
                              text=True, timeout=10)
        assert done.returncode == code, (args, done)
        assert getattr(done, stream).startswith(start), (args, done)


async def unwritable_configuration_folder():
    """No key can be created: the service says why on standard error and once in its log,
    refuses every connection and goes on until asked to end."""
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-unwritable-") as work:
        broken = VeskService(service.binary, work)
        shutil.rmtree(broken.config_home)
        broken.config_home.write_text("a file where the configuration folder should be")
        port = await asyncio.get_running_loop().run_in_executor(None, broken.start)
        for _ in range(3):
            assert refused_handshake(port) is not None
        await asyncio.sleep(1.5)  # the log file is written once a second
        output = (broken.work / f"stdout-{broken.starts}.txt").read_text()
        assert "Error: Qo Zizurada refuses every client connection: it has no usable TLS key and certificate. " \
               "Unable to create a TLS key: cannot create " in output, output
        assert "Not a directory" in output, output
        assert broken.log_text().count("Failed to build TLS config") == 1, broken.tail()
        assert broken.process.poll() is None
        code = await asyncio.get_running_loop().run_in_executor(None, broken.stop)
        assert code == 0, code


def main():
    global service, save_diagnostics_run, test_started
    save_diagnostics_run = sys.argv[2]
    test_started = datetime.datetime.now(datetime.timezone.utc)
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-lifecycle-") as work:
        service = VeskService(sys.argv[1], work)
        assert not service.config_dir.exists()
        service.start()
        try:
            return run_checks(service, [first_start_creates_identity, restart_and_reconnect, log_files_in_format,
                                        save_diagnostics_archive, second_port_when_first_is_taken,
                                        command_line_answers, unwritable_configuration_folder])
        finally:
            service.kill()


if __name__ == "__main__":
    sys.exit(main())
