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


async def main():
    checks = [tls13_any_path_no_subprotocol, identical_bytes_to_two_clients, parse_errors_arrive_as_log_events,
              ping_is_answered, oversize_message_is_refused, plain_tcp_closed_at_once, plain_http, silent_peer,
              origins]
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
