"""A client that loops commands cannot fill the disk: the real service, its log file
measured around each flood.

usage: command_flood.py VESK_BINARY
Each flood runs a fresh client for a few seconds, then leaves; the log file may have
grown by at most 1 MB in that time, the line counting what was held back included.
"""
import asyncio
import json
import re
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from vesk_service import VeskService, event_of, run_checks  # noqa: E402

FLOOD_SECONDS = 5
LOG_LIMIT = 1_000_000
NO_CLIENTS = "No active clients/websockets"
COUNTED = re.compile(r"Suppressed (\d+) log records of commands from client ")

service = None

VERSION = '{"type":"VeskVersion"}'
LONG_START = json.dumps({"type": "StartSampling", "sensors": [
    {"serial_number": f"S{i:04}-" + "x" * 1000, "sample_period_us": 1000} for i in range(2000)]})


async def flood(command):
    """Sends `command` for FLOOD_SECONDS as fast as the service takes it, leaves, and
    returns how many were sent, the log's growth in bytes, and the counting lines."""
    client = await service.client()
    before = service.current_log.stat().st_size
    left_before = service.log_text().count(NO_CLIENTS)
    sent = 0
    ends = time.monotonic() + FLOOD_SECONDS
    while time.monotonic() < ends:
        await client.send(command)
        sent += 1
    await client.send(VERSION)
    await client.expect(lambda raw: (event_of(raw) or {}).get("type") == "VeskVersion", timeout=60,
                        what="the answer to the last command")
    await client.close()
    while service.log_text().count(NO_CLIENTS) == left_before:
        await asyncio.sleep(0.05)
    await asyncio.sleep(1.5)  # what the commands caused further on
    grown = service.current_log.stat().st_size - before
    added = service.current_log.read_bytes()[before:].decode(errors="replace")
    return sent, grown, [int(n) for n in COUNTED.findall(added)]


async def version_loop():
    sent, grown, counted = await flood(VERSION)
    print(f"     {sent} VeskVersion, log +{grown} bytes, counted {counted}")
    assert grown <= LOG_LIMIT, grown
    assert len(counted) == 1 and 0 < counted[0] < sent, (sent, counted)


async def long_start_loop():
    sent, grown, counted = await flood(LONG_START)
    print(f"     {sent} StartSampling of 2000 long serials, log +{grown} bytes, counted {counted}")
    assert grown <= LOG_LIMIT, grown
    assert sent >= 3 and len(counted) == 1 and counted[0] >= sent - 2, (sent, counted)


def main(binary):
    global service
    with tempfile.TemporaryDirectory(prefix="vesk-flood-") as work:
        service = VeskService(binary, work)
        service.start()
        try:
            return run_checks(service, [version_loop, long_start_loop], timeout=120)
        finally:
            service.stop()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
