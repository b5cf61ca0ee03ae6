"""Silent peers beyond the pending handshakes (16 here) do not lock a real client out
(run by run_client.py with a handshake deadline of 60 s, so that only the cap ends them)."""
import asyncio
import os
import socket
import ssl
import sys

import websockets

PORT = int(os.environ["VESK_PORT"])
TLS = ssl.create_default_context(cafile=os.environ["VESK_CA"])
SILENT_PEERS = 200
MAX_PENDING = 16


def closed_by_server(sock):
    try:
        return sock.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionResetError:
        return True


async def main():
    peers = [socket.create_connection(("127.0.0.1", PORT)) for _ in range(SILENT_PEERS)]
    for peer in peers:
        peer.setblocking(False)
    async with websockets.connect(f"wss://localhost:{PORT}", ssl=TLS, open_timeout=30) as ws:
        await ws.send('{"type":"VeskVersion"}')
        while b"VeskVersion" not in await asyncio.wait_for(ws.recv(), 30):
            pass
    # Every silent peer but the newest few was ended long before its deadline.
    ended = set()
    for _ in range(100):
        for index, peer in enumerate(peers):
            if index not in ended and closed_by_server(peer):
                ended.add(index)
        if len(ended) >= SILENT_PEERS - MAX_PENDING:
            break
        await asyncio.sleep(0.1)
    for peer in peers:
        peer.close()
    if len(ended) < SILENT_PEERS - MAX_PENDING:
        print(f"FAIL only {len(ended)} of {SILENT_PEERS} silent peers were ended")
        return 1
    print(f"ok   a real client served beside {SILENT_PEERS} silent peers; {len(ended)} of them ended")
    return 0


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
