"""Starts that follow one another through the real service: each counts only its own
sensors' answers to it, as clients see it.

Run by CTest:
    qo_start_identity.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

Four simulated sensors on two emulated buses under qo-sim-bus. A start of sensors 1 and 3,
then, the moment sensor 1's first sample arrives, a start of sensor 1 alone (with and
without a StopSampling between): the second start's offsets come only once sensor 1 has
started for it, once, with offset 0 for the lone sensor. Then a sensor whose next reply is
lost, started twice back to back: the first start's failure is not the second's, which
gets its offsets and no Error.
"""
import asyncio
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sample_streams import samples_of, settled_runs  # noqa: E402
from sim_bus_service import devices_listed, run_on_sim_bus  # noqa: E402
from vesk_service import errors_of, event_of, until  # noqa: E402

BUS_ARGS = ["--sensors", "4", "--buses", "2"]


def serial(index):
    return f"QO-KOR-{index:06}"


def all_listed(ids):
    return sum(f"qo-kor-{i:06}" in i_d for i in range(1, 5) for i_d in ids) == 4


def start_command(serials, period_us=1000):
    return json.dumps({"type": "StartSampling",
                       "sensors": [{"serial_number": s, "sample_period_us": period_us} for s in serials]})


def indexed(events, event_type):
    """(index, event) of each Ok event of the type."""
    return [(i, e) for i, e in ((i, event_of(raw) or {}) for i, raw in enumerate(events)) if e.get("type") == event_type]


def tests(service):
    bus = service.bus

    async def a_later_start_waits_for_the_sensors_own_start(stop_between):
        client = await service.client()
        await devices_listed(client, all_listed)
        at = len(client.events)
        await client.send(start_command([serial(1), serial(3)]))
        await until(client, lambda events: samples_of(events[at:]).get((serial(1), 0)), 20, "sensor 1's samples")
        if stop_between:
            await client.send('{"type":"StopSampling"}')
        second = len(client.events)
        await client.send(start_command([serial(1)]))
        lone = frozenset({serial(1)})

        def lone_offsets(events):
            return [(i, e) for i, e in indexed(events, "StartTimeOffsets")
                    if i >= second and frozenset(o["sensor_id"] for o in e["offsets"]) == lone]
        await until(client, lone_offsets, 20, "the second start's offsets")
        await asyncio.sleep(1.5)  # a second set would come meanwhile
        events = list(client.events)
        offsets = lone_offsets(events)
        assert len(offsets) == 1, offsets
        assert [o["offset_us"] for o in offsets[0][1]["offsets"]] == [0], offsets
        # Sensor 1 stopped for its new start ("sampling": false) before that start's offsets.
        stopped = [i for i, e in indexed(events, "DeviceInfo")
                   if i >= second and e.get("serial_number") == serial(1) and e.get("sampling") is False]
        assert stopped and stopped[0] < offsets[0][0], (stopped, offsets[0][0])
        assert not [e for e in errors_of(events[at:]) if serial(1) in e], errors_of(events[at:])
        await client.send('{"type":"StopSampling"}')
        for i in (1, 3):
            await settled_runs(bus, i)
        await client.close()

    async def a_later_start_counts_only_its_own_start_record():
        await a_later_start_waits_for_the_sensors_own_start(False)

    async def a_later_start_after_a_stop_counts_only_its_own_start_record():
        await a_later_start_waits_for_the_sensors_own_start(True)

    async def the_first_starts_failure_is_not_the_seconds():
        client = await service.client()
        await devices_listed(client, all_listed)
        bus.command("drop 1 1")
        at = len(client.events)
        await client.send(start_command([serial(1)], 1000))
        await client.send(start_command([serial(1)], 2000))

        def offsets(events):
            return [e for i, e in indexed(events, "StartTimeOffsets") if i >= at]
        await until(client, offsets, 20, "the second start's offsets")
        await asyncio.sleep(1.5)
        events = list(client.events)
        assert len(offsets(events)) == 1, offsets(events)
        assert [o["sensor_id"] for o in offsets(events)[0]["offsets"]] == [serial(1)], offsets(events)
        assert not [e for e in errors_of(events[at:]) if e.startswith("Sensors that")], errors_of(events[at:])
        await client.send('{"type":"StopSampling"}')
        await settled_runs(bus, 1)
        await client.close()

    return [a_later_start_counts_only_its_own_start_record,
            a_later_start_after_a_stop_counts_only_its_own_start_record,
            the_first_starts_failure_is_not_the_seconds]


if __name__ == "__main__":
    sys.exit(run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=120, prefix="vesk-e2e-qo-identity-"))
