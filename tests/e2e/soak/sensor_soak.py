"""Soak with sensors: two simulated Qo sensors (text samples and binary frames) and one
simulated Ze Rezedi sensor stream through the real service, run under qo-sim-bus,
while two clients stay connected and a third connects, takes a few samples and
leaves, over and over. The clients that stay see every sample of every stream, in
order, none lost or repeated, and of each Qo sensor every sample it sent but those the
service's Warns say the stop dropped; each visit sees an unbroken piece of each stream;
the service's memory and threads stay flat after the warm-up.

usage: sensor_soak.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER
VESK_SOAK_SECONDS sets how long the sensors stream (default 180; scripts/test shortens it).
"""
import asyncio
import json
import os
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from resource_trend import RSS_GROWTH_LIMIT, rss_after_warm_up, sample_resources  # noqa: E402
from sample_streams import check_numbered, samples_of, settled_runs, stop_accounted  # noqa: E402
from sim_bus_service import devices_listed, run_on_sim_bus  # noqa: E402
from vesk_service import ServiceError, event_of  # noqa: E402

SECONDS = float(os.environ.get("VESK_SOAK_SECONDS", "180"))
WARM_UP_SECONDS = min(15.0, SECONDS / 4)
# Qo sensor 1 sends text samples, 2 binary frames of ten; both on one bus.
BUS_ARGS = ["--sensors", "2", "--buses", "1", "--set", "2", "format=binary", "--set", "2", "frame=10",
            "--zr-sensors", "1"]
QO = {1: "QO-KOR-000001", 2: "QO-KOR-000002"}
ZR = "ZRX-FOR-000001"
ALL = {"usb#vid_06ec&pid_0001#qo-kor-000001#1-1", "usb#vid_06ec&pid_0001#qo-kor-000002#1-2",
       "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0"}
QO_PERIOD_US = 10000
ZR_PERIOD_US = 10000
# A Ze Rezedi sensor's sample j on sensor 0 has the value (j % 1000) * 0.5.
ZR_STEP, ZR_WRAP = 0.5, 1000
# Binary frames carry 16-bit values: sample i of QO[2] has the value i % 2^16 (past 65535
# after some 655 s at 100 samples/s).
BINARY_WRAP = 1 << 16
STREAMS = [(QO[1], 0), (QO[2], 0), (ZR, 0)]


def numbering(key):
    """step and wrap of a stream's sample values."""
    if key[0] == ZR:
        return {"step": ZR_STEP, "wrap": ZR_WRAP}
    return {"wrap": BINARY_WRAP} if key[0] == QO[2] else {}


def zr_streaming(bus):
    _index, serial, _node, _plugged, streaming, _period = bus.command("zr-list")[0].split()
    assert serial == ZR, serial
    return streaming == "streaming"


def check_unbroken(got, what):
    """Each stream of one client runs on without a gap from wherever it was joined."""
    for key, values in got.items():
        if values:
            check_numbered(values, values[0], f"{what}, {key}", **numbering(key))


async def visits(service, deadline, seen):
    """A client connects, takes samples of every stream, asks for DevicesInfo and leaves."""
    while time.monotonic() < deadline:
        client = await service.client()
        arrived = asyncio.get_running_loop().time() + 15
        while set(samples_of(client.events)) != set(STREAMS):
            if asyncio.get_running_loop().time() > arrived:
                raise ServiceError(f"visit {len(seen)}: streams {set(samples_of(client.events))} in 15 s")
            await asyncio.sleep(0.1)
        await client.send('{"type":"DevicesInfo"}')
        await client.expect_type("DevicesInfo", timeout=15)
        await client.close()
        got = samples_of(client.events)
        check_unbroken(got, f"visit {len(seen)}")
        seen.append(sum(len(v) for v in got.values()))
        await asyncio.sleep(0.3)


async def polling(client, deadline):
    """The client that started sampling checks on the sensors now and then, as an
    application's status display does."""
    while time.monotonic() < deadline:
        await client.send('{"type":"DevicesInfo"}')
        await client.send('{"type":"CheckStatus"}')
        await asyncio.sleep(2)


def tests(service):
    bus = service.bus

    async def sensors_stream_while_clients_come_and_go():
        first, second = await service.client(), await service.client()
        await devices_listed(first, lambda ids: set(ids) == ALL)
        samples, stop = [], asyncio.Event()
        sampler = asyncio.get_running_loop().create_task(sample_resources(service, samples, stop))
        for c in (first, second):
            c.start = len(c.events)
        sensors = [{"serial_number": s, "sample_period_us": QO_PERIOD_US} for s in QO.values()]
        sensors.append({"serial_number": ZR, "sample_period_us": ZR_PERIOD_US})
        await first.send(json.dumps({"type": "StartSampling", "sensors": sensors}))
        await second.expect(lambda r: (event_of(r) or {}).get("type") == "StartTimeOffsets", 20,
                            "StartTimeOffsets")
        deadline = time.monotonic() + SECONDS
        seen = []
        await asyncio.gather(visits(service, deadline, seen), polling(first, deadline))
        stopped_from = {c: len(c.events) for c in (first, second)}
        await first.send('{"type":"StopSampling"}')
        runs = {i: await settled_runs(bus, i) for i in QO}
        stopped_by = time.monotonic() + 10
        while zr_streaming(bus):
            if time.monotonic() > stopped_by:
                raise ServiceError("the Ze Rezedi sensor still streams after StopSampling")
            await asyncio.sleep(0.1)
        for i, r in runs.items():
            assert len(r) == 1 and r[0]["interval_us"] == QO_PERIOD_US, (i, r)
        await asyncio.sleep(1)  # a Ze Rezedi read under way may still deliver, a late Qo sample come
        for i in QO:
            await stop_accounted([first, second], bus, i, QO[i], stopped_from, f"sensor {i}",
                                 wrap=numbering((QO[i], 0)).get("wrap"))
        stop.set()
        await sampler
        _, end_threads = service.resident_set_and_threads()

        least = SECONDS * 1e6 / max(QO_PERIOD_US, ZR_PERIOD_US) * 0.5
        for name, c in (("first", first), ("second", second)):
            got = samples_of(c.events[c.start:])
            assert set(got) == set(STREAMS), (name, set(got))
            for key, values in got.items():
                check_numbered(values, 0, f"{name} client, {key}", **numbering(key))
                assert len(values) >= least, (name, key, len(values))
        assert samples_of(first.events[first.start:]) == samples_of(second.events[second.start:]), \
            "the two clients saw different streams"

        growth, rss_low, rss_high = rss_after_warm_up(samples, WARM_UP_SECONDS, SECONDS)
        threads = [n for t, _, n in samples if t >= WARM_UP_SECONDS] or [end_threads]
        print(f"sensor soak of {SECONDS:.0f} s: {len(seen)} visits, samples per client "
              f"{ {k[0]: len(v) for k, v in samples_of(first.events[first.start:]).items()} }; "
              f"RSS {rss_low / 2**20:.1f}..{rss_high / 2**20:.1f} MiB after warm-up "
              f"(trend {growth / 2**20:+.2f} MiB), threads {min(threads)}..{max(threads)}, "
              f"{end_threads} after", flush=True)
        assert seen, "no client visit finished"
        assert growth <= RSS_GROWTH_LIMIT, f"the resident set grows by {growth / 2**20:.1f} MiB over the soak"
        # A visiting client's connection is one thread more while it is in.
        assert max(threads) <= min(threads) + 1 and end_threads == min(threads), \
            f"threads {min(threads)}..{max(threads)} after warm-up, {end_threads} at the end"
        await first.close()
        await second.close()

    return [sensors_stream_while_clients_come_and_go]


def main():
    return run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=SECONDS + 120, prefix="vesk-e2e-sensor-soak-")


if __name__ == "__main__":
    sys.exit(main())
