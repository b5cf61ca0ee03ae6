#!/usr/bin/python3
"""StartSampling to the first sample at the client, through the running service and
simulated Qo sensors on emulated USB (qo-sim-bus), text samples every 1 ms.

usage: bench/start_to_first_sample.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER [COUNT] [--four]
       (COUNT starts of each kind, default 20)
Run it in a network namespace of its own (unshare -rn, loopback up). The time includes
the sensors' own start (the start command, the prepare time before the start frame,
the first sample period) over the emulation.

Without --four: one sensor, started and stopped COUNT times. With --four: four sensors on
two buses started together, COUNT times each way: all behave; sensor 4 leaves the bus as
it is told to prepare (unplugged inside the start, before it reaches the barrier), and is
plugged in again after the start; sensor 4 refuses its start command. The time is until
the first sample of every sensor that starts (1 to 3, and 4 when it behaves).
"""
import asyncio
import json
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e" / "support"))
from sample_streams import settled_runs  # noqa: E402
from sim_bus_service import ServiceOnSimBus, devices_listed  # noqa: E402
from vesk_service import ServiceError, event_of  # noqa: E402


def serial(index):
    return f"QO-KOR-{index:06}"


def start_of(indexes):
    return json.dumps({"type": "StartSampling",
                       "sensors": [{"serial_number": serial(i), "sample_period_us": 1000} for i in indexes]})


def sample_serial(raw):
    event = event_of(raw) or {}
    return event.get("serial_number") if event.get("type") == "TimeSeriesData" else None


def summary(what, times_ms):
    """None in `times_ms`: a start whose sensors did not all send a sample within the wait."""
    came = sorted(t for t in times_ms if t is not None)
    missed = len(times_ms) - len(came)
    text = f"{what} over {len(times_ms)}: "
    if came:
        text += f"median {statistics.median(came):.1f} ms, worst {came[-1]:.1f} ms"
    if missed:
        text += f"{', ' if came else ''}{missed} without every first sample within {WAIT_S} s"
    return text


WAIT_S = 20


async def first_samples(client, serials, timeout=WAIT_S):
    """Waits for a sample of each serial; the time from now, in ms."""
    started = time.perf_counter()
    missing = set(serials)
    while missing:
        raw = await client.expect(lambda r: sample_serial(r) in missing, timeout, f"a sample of {sorted(missing)}")
        missing.discard(sample_serial(raw))
    return 1000 * (time.perf_counter() - started)


async def one_start(service, client, serials, started):
    client.mark()
    t0 = time.perf_counter()
    await client.send(start_of(serials))
    try:
        await first_samples(client, [serial(i) for i in started])
        elapsed = 1000 * (time.perf_counter() - t0)
    except ServiceError:
        elapsed = None
    await client.send('{"type":"StopSampling"}')
    for i in started:
        try:
            await settled_runs(service.bus, i)
        except ServiceError:
            pass  # a sensor that never ran
    await asyncio.sleep(0.3)  # the stop's tail
    return elapsed


async def run_one(service, count):
    client = await service.client()
    await devices_listed(client, lambda ids: len(ids) == 1)
    times_ms = [await one_start(service, client, [1], [1]) for _ in range(count)]
    await client.close()
    came = sorted(t for t in times_ms if t is not None)
    if len(came) < count:
        print(summary("StartSampling to first sample", times_ms), flush=True)
        return
    print(f"StartSampling to first sample over {count}: median {statistics.median(came):.1f} ms, "
          f"p90 {came[count * 9 // 10]:.1f} ms, max {came[-1]:.1f} ms", flush=True)


async def run_four(service, count):
    client = await service.client()
    await devices_listed(client, lambda ids: len(ids) == 4)
    all_four = list(range(1, 5))
    whole = [await one_start(service, client, all_four, all_four) for _ in range(count)]
    print(summary("4 sensors, all behave: StartSampling to every first sample", whole), flush=True)

    unplugged = []
    for _ in range(count):
        service.bus.command("unplug-on 4 >in/sampler/prepare")
        unplugged.append(await one_start(service, client, all_four, [1, 2, 3]))
        service.bus.command("plug 4")
        await devices_listed(client, lambda ids: len(ids) == 4)
    print(summary("4 sensors, one unplugged in the start: to the others' first samples", unplugged), flush=True)

    service.bus.command("refuse-start 4 1")
    refused = [await one_start(service, client, all_four, [1, 2, 3]) for _ in range(count)]
    service.bus.command("refuse-start 4 0")
    print(summary("4 sensors, one refusing its start: to the others' first samples", refused), flush=True)
    await client.close()


def main():
    args = [a for a in sys.argv[1:] if a != "--four"]
    four = "--four" in sys.argv[1:]
    vesk_core, sim_bus, wrapper = args[:3]
    count = int(args[3]) if len(args) > 3 else 20
    with tempfile.TemporaryDirectory(prefix="vesk-start-to-sample-") as work:
        bus_args = ["--sensors", "4", "--buses", "2"] if four else ["--sensors", "1"]
        service = ServiceOnSimBus(vesk_core, sim_bus, wrapper, work, bus_args)
        service.start()
        try:
            asyncio.run(run_four(service, count) if four else run_one(service, count))
        finally:
            service.stop(timeout=15)


if __name__ == "__main__":
    main()
