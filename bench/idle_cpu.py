#!/usr/bin/python3
"""CPU time the running service takes while nothing happens: first with no client,
then with one connected client that sends nothing. No sensor is attached.

usage: bench/idle_cpu.py VESK_BINARY [SECONDS]   (default 30 s per measurement)
Reads utime + stime of the process from /proc/<pid>/stat before and after each span.
"""
import asyncio
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e" / "support"))
from vesk_service import run_against_service  # noqa: E402

SETTLE_SECONDS = 3


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the line, counted from the pid.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


async def measure(service, seconds, label):
    pid = service.pid()
    await asyncio.sleep(SETTLE_SECONDS)
    cpu_before, wall_before = cpu_seconds(pid), time.monotonic()
    await asyncio.sleep(seconds)
    cpu = cpu_seconds(pid) - cpu_before
    wall = time.monotonic() - wall_before
    rss, threads = service.resident_set_and_threads()
    rss /= 1024 * 1024
    print(f"{label:<24} {100 * cpu / wall:6.2f} % of one core  ({1000 * cpu / wall:.1f} ms CPU per s, "
          f"{cpu:.2f} s over {wall:.0f} s; {threads} threads, RSS {rss:.1f} MiB)", flush=True)


async def run(service, seconds):
    await measure(service, seconds, "no client:")
    client = await service.client()
    await measure(service, seconds, "one idle client:")
    await client.close()


def main():
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30.0
    run_against_service(sys.argv[1], "vesk-idle-cpu-", lambda service: run(service, seconds))


if __name__ == "__main__":
    main()
