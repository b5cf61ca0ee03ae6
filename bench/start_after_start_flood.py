#!/usr/bin/python3
"""A synchronised start after a flood of starts that start nothing, through the running
service and two simulated Qo sensors on one emulated bus (qo-sim-bus).

usage: bench/start_after_start_flood.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER [COUNT [ROUNDS]]
       (COUNT starts of each kind, default 100000; ROUNDS floods, each measured after, default 1)
Run it in a network namespace of its own (unshare -rn, loopback up).

Before the flood and after it: the service's RSS, the DevicesInfo round trip (command to
its DevicesInfo event, median of 20) and StartSampling of both sensors to their
StartTimeOffsets (median of 3). The flood: COUNT StartSampling with an empty list, then
COUNT naming two serials no sensor has, sent as fast as the connection takes them; it is
over once a VeskVersion sent after it is answered and the backend has answered a
DevicesInfo behind it.
"""
import asyncio
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e" / "support"))
from sim_bus_service import ServiceOnSimBus, devices_listed  # noqa: E402
from vesk_service import ServiceError, event_of  # noqa: E402

SENSORS = ["QO-KOR-000001", "QO-KOR-000002"]
UNKNOWN = ["QO-KOR-990001", "QO-KOR-990002"]
OFFSETS_WAIT_S = 60


def start_of(serials):
    return json.dumps({"type": "StartSampling",
                       "sensors": [{"serial_number": s, "sample_period_us": 1000} for s in serials]})


async def devices_info_ms(client, count=20):
    times = []
    for _ in range(count):
        client.mark()
        t0 = time.perf_counter()
        await client.send('{"type":"DevicesInfo"}')
        await client.expect_type("DevicesInfo", timeout=600)
        times.append(1000 * (time.perf_counter() - t0))
    return statistics.median(times)


async def start_to_offsets_ms(client, count=3):
    """None for a start whose offsets did not come, or came without both sensors."""
    times = []
    for _ in range(count):
        client.mark()
        t0 = time.perf_counter()
        await client.send(start_of(SENSORS))
        try:
            _, offsets = await client.expect_type("StartTimeOffsets", timeout=OFFSETS_WAIT_S)
            ids = sorted(o["sensor_id"] for o in offsets["offsets"])
            times.append(1000 * (time.perf_counter() - t0) if ids == SENSORS else None)
        except ServiceError:
            times.append(None)
        await client.send('{"type":"StopSampling"}')
        await asyncio.sleep(1.0)  # the stop's tail
    return times


def shown(times):
    came = [t for t in times if t is not None]
    text = f"median {statistics.median(came):.1f} ms" if came else "none"
    missed = len(times) - len(came)
    return text + (f", {missed} of {len(times)} without offsets of both within {OFFSETS_WAIT_S} s" if missed else "")


async def measure(service, client, label):
    rss, threads = service.resident_set_and_threads()
    info = await devices_info_ms(client)
    starts = await start_to_offsets_ms(client)
    print(f"{label}: RSS {rss / 2**20:.1f} MiB, {threads} threads; DevicesInfo round trip median {info:.1f} ms; "
          f"StartSampling of both to their offsets {shown(starts)}", flush=True)


async def flood(client, count):
    t0 = time.perf_counter()
    for message in (start_of([]), start_of(UNKNOWN)):
        for _ in range(count):
            await client.send(message)
    client.mark()
    await client.send('{"type":"VeskVersion"}')
    await client.expect_type("VeskVersion", timeout=3600)
    sent_s = time.perf_counter() - t0
    client.mark()
    await client.send('{"type":"DevicesInfo"}')
    await client.expect_type("DevicesInfo", timeout=3600)
    print(f"flood of {2 * count} starts: taken by the handler in {sent_s:.1f} s, "
          f"by the backend in {time.perf_counter() - t0:.1f} s", flush=True)


async def run(service, count, rounds):
    client = await service.client()
    await devices_listed(client, lambda ids: len(ids) == len(SENSORS))
    await measure(service, client, "before the flood")
    for done in range(1, rounds + 1):
        await flood(client, count)
        await asyncio.sleep(2)
        await measure(service, client, f"after flood {done}")
    await client.close()


def main():
    vesk_core, sim_bus, wrapper = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 100_000
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 1
    with tempfile.TemporaryDirectory(prefix="vesk-start-flood-") as work:
        service = ServiceOnSimBus(vesk_core, sim_bus, wrapper, work, ["--sensors", str(len(SENSORS))])
        service.start()
        try:
            asyncio.run(run(service, count, rounds))
        finally:
            service.stop(timeout=15)


if __name__ == "__main__":
    main()
