#!/usr/bin/python3
"""Round trip through the running service as a client sees it: a VeskVersion command
sent, its VeskVersion event received, one after another over one connection.

usage: bench/round_trip.py VESK_BINARY [COUNT]   (default 300)
The time includes the client thread's and the command handler's polling pauses.
"""
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e" / "support"))
from vesk_service import run_against_service  # noqa: E402


async def run(service, count):
    client = await service.client()
    times_ms = []
    for _ in range(count):
        client.mark()
        started = time.perf_counter()
        await client.send('{"type":"VeskVersion"}')
        await client.expect_type("VeskVersion")
        times_ms.append(1000 * (time.perf_counter() - started))
    await client.close()
    times_ms.sort()
    print(f"VeskVersion round trip over {count}: median {statistics.median(times_ms):.1f} ms, "
          f"p90 {times_ms[count * 9 // 10]:.1f} ms, p99 {times_ms[count * 99 // 100]:.1f} ms, "
          f"max {times_ms[-1]:.1f} ms")


def main():
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    run_against_service(sys.argv[1], "vesk-round-trip-", lambda service: run(service, count))


if __name__ == "__main__":
    main()
