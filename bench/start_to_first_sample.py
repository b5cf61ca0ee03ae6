#!/usr/bin/python3
"""StartSampling to the first sample at the client, through the running service and a
simulated Qo sensor on emulated USB (qo-sim-bus): one client, one sensor sending text
samples every 1 ms, started and stopped COUNT times.

usage: bench/start_to_first_sample.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER [COUNT]   (default 20)
Run it in a network namespace of its own (unshare -rn, loopback up). The time includes
the sensor's own start (its start command, its first sample period) over the emulation.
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
from vesk_service import event_of  # noqa: E402

SERIAL = "QO-KOR-000001"
START = json.dumps({"type": "StartSampling", "sensors": [{"serial_number": SERIAL, "sample_period_us": 1000}]})


async def run(service, count):
    client = await service.client()
    await devices_listed(client, lambda ids: len(ids) == 1)
    times_ms = []
    for _ in range(count):
        client.mark()
        started = time.perf_counter()
        await client.send(START)
        await client.expect(lambda raw: (event_of(raw) or {}).get("type") == "TimeSeriesData", 20, "a sample")
        times_ms.append(1000 * (time.perf_counter() - started))
        await client.send('{"type":"StopSampling"}')
        await settled_runs(service.bus, 1)
        await asyncio.sleep(0.3)  # the stop's tail
    await client.close()
    times_ms.sort()
    print(f"StartSampling to first sample over {count}: median {statistics.median(times_ms):.1f} ms, "
          f"p90 {times_ms[count * 9 // 10]:.1f} ms, max {times_ms[-1]:.1f} ms", flush=True)


def main():
    vesk_core, sim_bus, wrapper = sys.argv[1:4]
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 20
    with tempfile.TemporaryDirectory(prefix="vesk-start-to-sample-") as work:
        service = ServiceOnSimBus(vesk_core, sim_bus, wrapper, work, ["--sensors", "1"])
        service.start()
        try:
            asyncio.run(run(service, count))
        finally:
            service.stop(timeout=15)


if __name__ == "__main__":
    main()
