#!/usr/bin/python3
"""Figures of the running service under hostile local clients, no sensor attached:

1. 1000 silent TCP peers connected, then the time a real client takes to connect and
   get its VeskVersion answer; the service's descriptors and threads meanwhile.
2. A client that stops reading while another floods it with events: the service's CPU
   once the flood is over and the reader is still stuck.
3. Four clients that each sent one 60 MiB message, and four that each sent one 24 MiB
   AnalogOutSamples command: the service's resident set after.
4. 1.2 MB of pings from one client: the lines they add to the log file.

usage: bench/connection_faults.py VESK_BINARY [SECTION ...]   (default: 1 2 3 4)
Run it in a network namespace of its own (unshare -rn, loopback up): it uses the
service's fixed ports. The service starts with a soft descriptor limit of 1024.
"""
import asyncio
import os
import resource
import socket
import sys
import time
from pathlib import Path

import websockets

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e" / "support"))
from vesk_service import VeskService  # noqa: E402
import tempfile  # noqa: E402

SILENT_PEERS = 1000


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def open_file_limit(pid):
    with open(f"/proc/{pid}/limits") as limits:
        for line in limits:
            if line.startswith("Max open files"):
                return line.split()[3]
    return "?"


def connect(service, **options):
    return websockets.connect(f"wss://localhost:{service.port}", ssl=service.tls(), max_size=None,
                              open_timeout=30, ping_interval=None, **options)


async def version_round_trip(service):
    start = time.monotonic()
    async with connect(service) as ws:
        await ws.send('{"type":"VeskVersion"}')
        while b'"VeskVersion"' not in await asyncio.wait_for(ws.recv(), 30):
            pass
    return time.monotonic() - start


async def silent_peers(service):
    peers = []
    for _ in range(SILENT_PEERS):
        peers.append(socket.create_connection(("127.0.0.1", service.port)))
    await asyncio.sleep(0.5)
    rss, threads = service.resident_set_and_threads()
    fds = descriptors(service.pid())
    took = await version_round_trip(service)
    for peer in peers:
        peer.close()
    print(f"1. {SILENT_PEERS} silent peers: a real client connected and answered in {1000 * took:.0f} ms; "
          f"service {fds} descriptors (soft limit {open_file_limit(service.pid())}), {threads} threads, "
          f"RSS {rss / 2**20:.1f} MiB", flush=True)
    await asyncio.sleep(1)


async def stuck_reader(service):
    pid = service.pid()
    async with connect(service, max_queue=1, read_limit=2**12) as stuck, connect(service) as flooder:
        stuck.transport.get_extra_info("socket").setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        for _ in range(20000):
            await flooder.send('{"type":"VeskVersion"}')
        await asyncio.sleep(10)  # the flood's events written out; the stuck client's wait
        before, wall = cpu_seconds(pid), time.monotonic()
        await asyncio.sleep(5)
        cpu = cpu_seconds(pid) - before
        print(f"2. a client that stopped reading, after a flood: service CPU "
              f"{100 * cpu / (time.monotonic() - wall):.1f} % of one core", flush=True)


async def large_messages(service):
    junk = "x" * (60 * 2**20)
    await four_large_messages(service, "a 60 MiB message", junk, "Unable to parse command")
    del junk
    # 24 MiB: below the size up to which the allocator keeps freed blocks in its arenas.
    samples = ",".join(["1234"] * (5 * 2**20))
    command = f'{{"type":"AnalogOutSamples","serial_number":"S","channel":1,"samples":[{samples}],"samples_generation":1}}'
    del samples
    await four_large_messages(service, f"a {len(command) / 2**20:.0f} MiB AnalogOutSamples command", command, None)


async def four_large_messages(service, what, message, answer):
    clients = [await connect(service).__aenter__() for _ in range(4)]
    rss_before, _ = service.resident_set_and_threads()
    answers_before = service.log_text().count(answer) if answer else 0
    for ws in clients:
        await ws.send(message)
    # Until all four are read and answered (their Error records), or the service's CPU
    # has gone quiet; then a moment more.
    pid = service.pid()
    for _ in range(600):
        if answer and service.log_text().count(answer) - answers_before >= 4:
            break
        before = cpu_seconds(pid)
        await asyncio.sleep(0.5)
        if not answer and cpu_seconds(pid) - before < 0.05:
            break
    await asyncio.sleep(2)
    rss_after, _ = service.resident_set_and_threads()
    for ws in clients:
        await ws.close()
    print(f"3. four idle clients that each sent {what}: RSS {rss_before / 2**20:.1f} MiB before, "
          f"{rss_after / 2**20:.1f} MiB after", flush=True)


async def ping_flood(service):
    lines_before = service.log_text().count("\n")
    async with connect(service) as ws:
        for i in range(10000):  # 10 000 pings of 120 bytes
            await ws.ping(f"{i:0120d}".encode())
        await asyncio.sleep(2)
    lines = service.log_text().count("\n") - lines_before
    print(f"4. 1.2 MB of pings from one client: {lines} lines added to the log file", flush=True)


async def run(service, sections):
    for section, check in (("1", silent_peers), ("2", stuck_reader), ("3", large_messages), ("4", ping_flood)):
        if section in sections:
            await check(service)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    with tempfile.TemporaryDirectory(prefix="vesk-connection-faults-") as work:
        service = VeskService(sys.argv[1], work)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(1024, hard), hard))  # the service's start
        service.start()
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this script's 1000 peers
        try:
            asyncio.run(run(service, sys.argv[2:] or ["1", "2", "3", "4"]))
        finally:
            service.stop()


if __name__ == "__main__":
    main()
