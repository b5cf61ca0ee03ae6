"""Checks the client server with Python's websockets client (run by run_client.py)."""
import asyncio
import json
import os
import socket
import ssl
import sys

import websockets

PORT = int(os.environ["VESK_PORT"])
URI = f"wss://localhost:{PORT}"
TLS = ssl.create_default_context(cafile=os.environ["VESK_CA"])
MAX_MESSAGE = 64 * 1024 * 1024


def connect(path="/", **options):
    return websockets.connect(URI + path, ssl=TLS, max_size=None, open_timeout=10, **options)


async def next_event(ws, wanted_type, timeout=10):
    """The next event of the given type, as (raw bytes, decoded JSON); skips the others."""
    while True:
        raw = await asyncio.wait_for(ws.recv(), timeout)
        assert isinstance(raw, bytes), f"events are binary messages, got {raw!r}"
        event = json.loads(raw)
        if event.get("Ok", {}).get("type") == wanted_type:
            return raw, event["Ok"]


async def served():
    """A client that connects afterwards is served."""
    async with connect() as ws:
        await ws.send('{"type":"VeskVersion"}')
        _, event = await next_event(ws, "VeskVersion")
        assert event["version"], event


async def tls13_any_path_no_subprotocol():
    async with connect("/any/path?x=1", subprotocols=["vesk.v1"]) as ws:
        assert ws.transport.get_extra_info("ssl_object").version() == "TLSv1.3"
        assert ws.subprotocol is None, ws.subprotocol


async def identical_bytes_to_two_clients():
    async with connect() as first, connect() as second:
        await asyncio.sleep(0.2)  # both registered
        await first.send('{"type":"VeskVersion"}')
        a, _ = await next_event(first, "VeskVersion")
        b, _ = await next_event(second, "VeskVersion")
        assert a == b


async def parse_errors_arrive_as_log_events():
    async with connect() as ws:
        await ws.send("this is not a command")
        while True:
            _, log = await next_event(ws, "Log")
            if log["message"].startswith("Unable to parse command"):
                assert log["level"] == "ERROR", log
                return


async def log_messages(ws, seconds):
    """The messages of the Log events that arrive within the time."""
    messages = []
    loop = asyncio.get_running_loop()
    end = loop.time() + seconds
    while (left := end - loop.time()) > 0:
        try:
            raw = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            break
        log = json.loads(raw).get("Ok", {})
        if log.get("type") == "Log":
            messages.append(log["message"])
    return messages


async def ping_flood_gives_a_few_records():
    async with connect() as watcher, connect() as pinger:
        await asyncio.sleep(0.2)  # both registered
        for i in range(300):
            await pinger.ping(f"flood {i}".encode())
        messages = await log_messages(watcher, 3)
    pings = [m for m in messages if m.startswith("Received unknown message")]
    suppressed = [m for m in messages if m.startswith("Suppressed ")]
    assert 0 < len(pings) <= 30, len(pings)  # ten a second
    assert any(" log records of faulty or control messages from client " in m for m in suppressed), suppressed


async def long_client_text_is_cut_in_records():
    async with connect() as ws:
        await ws.send('{"type":"' + "N" * 10000 + '"}')
        while True:
            _, log = await next_event(ws, "Log")
            if log["message"].startswith("Unable to parse command unknown variant"):
                assert "N" * 200 + "... (10000 bytes)`" in log["message"], log["message"][:400]
                assert len(log["message"]) < 1000, len(log["message"])
                return


async def ping_is_answered():
    async with connect() as ws:
        pong = await ws.ping(b"vesk")
        await asyncio.wait_for(pong, 5)


async def oversize_message_is_refused():
    async with connect() as ws:
        try:
            await ws.send(b"x" * (MAX_MESSAGE + 1))
            await asyncio.wait_for(ws.recv(), 20)
            while True:
                await asyncio.wait_for(ws.recv(), 20)
        except websockets.exceptions.ConnectionClosed as closed:
            assert closed.rcvd is None or closed.rcvd.code == 1009, closed
            return
    raise AssertionError("the connection stayed open")


def wait_closed_by_server(sock, timeout):
    sock.settimeout(timeout)
    try:
        while sock.recv(4096):
            pass
    except ConnectionResetError:
        pass


async def plain_tcp_closed_at_once():
    socket.create_connection(("127.0.0.1", PORT)).close()


async def plain_http():
    with socket.create_connection(("127.0.0.1", PORT)) as sock:
        sock.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n\r\n")
        wait_closed_by_server(sock, 10)


async def silent_peer():
    with socket.create_connection(("127.0.0.1", PORT)) as sock:
        await served()  # while the silent peer holds its connection open
        # The handshake deadline (1.5 s) ends it.
        await asyncio.get_running_loop().run_in_executor(None, wait_closed_by_server, sock, 10)


async def origins():
    async with connect(origin="https://localhost:8443"):
        pass
    async with connect(origin="http://127.0.0.1"):
        pass
    async with connect():  # no Origin: a native client
        pass
    try:
        async with connect(origin="https://evil.example"):
            pass
    except websockets.exceptions.InvalidStatusCode as refused:
        assert refused.status_code == 403, refused
    else:
        raise AssertionError("a foreign origin was accepted")


def raw_upgrade(extra_headers=""):
    """A TLS socket after a hand-written upgrade request; returns (socket, answer head)."""
    sock = TLS.wrap_socket(socket.create_connection(("127.0.0.1", PORT), timeout=10), server_hostname="localhost")
    sock.sendall(("GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                  f"{extra_headers}\r\n").encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):  # byte by byte: frames may follow at once
        byte = sock.recv(1)
        if not byte:
            break
        head += byte
    return sock, head.decode(errors="replace")


def masked_frame(opcode, payload, fin=True):
    key = os.urandom(4)
    assert len(payload) < 126
    header = bytes([(0x80 if fin else 0) | opcode, 0x80 | len(payload)]) + key
    return header + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


async def no_server_software_named():
    sock, head = raw_upgrade()
    with sock:
        assert head.startswith("HTTP/1.1 101"), head
        servers = [line for line in head.split("\r\n") if line.lower().startswith("server:")]
        assert all(line.partition(":")[2].strip() == "" for line in servers), servers


async def two_origins_refused():
    for origins in (["https://localhost", "https://evil.example"], ["https://evil.example", "https://localhost"],
                    ["https://localhost", "https://localhost"]):
        sock, head = raw_upgrade("".join(f"Origin: {origin}\r\n" for origin in origins))
        with sock:
            assert head.startswith("HTTP/1.1 403"), (origins, head)


async def text_ending_inside_a_character_closed_1007():
    # "\u20ac" is E2 82 AC: the message stops after two of its bytes, the last fragment empty.
    for fragments in ([b"\xe2\x82", b""], [b"ok \xe2", b"\x82", b""], [b"\xf0\x9f\x98", b""]):
        sock, head = raw_upgrade()
        with sock:
            assert head.startswith("HTTP/1.1 101"), head
            for i, fragment in enumerate(fragments):
                sock.sendall(masked_frame(0x1 if i == 0 else 0x0, fragment, fin=i == len(fragments) - 1))
            assert close_code(sock) == 1007, fragments
            # Its close left unanswered, the server ends the connection a little later.
            assert connection_ends(sock), fragments


def read_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        assert chunk, "the connection ended inside a frame"
        data += chunk
    return data


def connection_ends(sock):
    """Whether the server ends the connection before the socket's time-out."""
    try:
        while sock.recv(4096):
            pass
        return True
    except (ConnectionError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


def close_code(sock):
    """Skips the server's frames up to its close frame; the close code."""
    while True:
        first, second = read_exactly(sock, 2)
        length = second & 0x7F
        if length == 126:
            length = int.from_bytes(read_exactly(sock, 2), "big")
        elif length == 127:
            length = int.from_bytes(read_exactly(sock, 8), "big")
        payload = read_exactly(sock, length)
        if first & 0x0F == 0x8:
            return int.from_bytes(payload[:2], "big")


async def main():
    checks = [tls13_any_path_no_subprotocol, identical_bytes_to_two_clients, parse_errors_arrive_as_log_events,
              ping_is_answered, oversize_message_is_refused, plain_tcp_closed_at_once, plain_http, silent_peer,
              origins, no_server_software_named, two_origins_refused, text_ending_inside_a_character_closed_1007,
              ping_flood_gives_a_few_records, long_client_text_is_cut_in_records]
    failed = 0
    for check in checks:
        try:
            await asyncio.wait_for(check(), 60)
            await asyncio.wait_for(served(), 30)
            print(f"ok   {check.__name__}")
        except Exception as error:  # report every check, then fail
            failed += 1
            print(f"FAIL {check.__name__}: {error!r}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
