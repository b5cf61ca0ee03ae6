"""Synchronised starts that lose a sensor, through the real service, as clients see them.

Run by CTest:
    qo_partial_start.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

Four simulated sensors on two emulated buses under qo-sim-bus (1 and 3 on bus 1, 2 and 4
on bus 2), each preparing for 160 ms before its start frame as a real one does. Two
clients start at once: one names sensors 1 and 3 and a serial no sensor has, the other
sensors 2 and 4. Sensor 3 leaves the bus as it is told to prepare, inside its start;
sensor 4 refuses its start command. The sensors that start do so on the frame agreed at
their own start's barrier, without waiting out its time-out, and each start gets the
offsets of its sensors that started and one Error naming those that did not. Then a
sensor whose counter reading comes too late for its barrier: the other falls back to a
frame of its own that it can still reach, not one a whole turn of the counter away.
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
PREPARE_US = 160_000  # the simulated sensors' prepare time
BARRIER_TIMEOUT_US = 500_000
UNKNOWN = "QO-KOR-000099"


def serial(index):
    return f"QO-KOR-{index:06}"


def all_listed(ids):
    return sum(f"qo-kor-{i:06}" in i_d for i in range(1, 5) for i_d in ids) == 4


def start_command(serials):
    return json.dumps({"type": "StartSampling",
                       "sensors": [{"serial_number": s, "sample_period_us": 1000} for s in serials]})


def of_type(events, event_type):
    return [e for e in (event_of(raw) or {} for raw in events) if e.get("type") == event_type]


def offsets_by_start(events):
    """Each StartTimeOffsets as the set of its sensor ids."""
    return [frozenset(o["sensor_id"] for o in e["offsets"]) for e in of_type(events, "StartTimeOffsets")]


def check_started_on_its_frame(bus, index):
    """Sensor `index`'s last run began on the frame it was sent, its prepare time or
    more after the start command, without a turn of the counter (2048 frames)."""
    run = bus.runs(index)[-1]
    assert run["started"] and not run["wrapped"], (index, run)
    assert run["start"] == run["target"], (index, run)
    lead_us = run["at_us"] - run["requested_us"]
    assert PREPARE_US <= lead_us < PREPARE_US + 2048 * 1000 // 2, (index, lead_us)
    return run


def readings_before(bus, index, run):
    """The read instants of sensor `index`'s counter readings up to the run's start command."""
    return [r["read_us"] for r in bus.readings(index) if r["read_us"] <= run["requested_us"]]


def check_not_held(bus, index, run):
    """The start command followed the reading taken for the barrier sooner than the
    barrier's time-out: the start was not held for a sensor that would never come."""
    read = readings_before(bus, index, run)
    assert read, (index, "no counter reading before the start command")
    assert run["requested_us"] - read[-1] < BARRIER_TIMEOUT_US, (index, "held", run["requested_us"] - read[-1])


def check_first_samples(events, index, run):
    """The client has sensor `index`'s samples from the run's first one (numbered 0)."""
    values = samples_of(events).get((serial(index), 0), [])
    assert values and values[0] == 0, (index, values[:5])
    assert values == list(range(len(values))), (index, "samples lost or repeated")


def tests(service):
    bus = service.bus

    async def two_starts_at_once_each_losing_a_sensor_tell_the_others_offsets():
        first = await service.client()
        second = await service.client()
        await devices_listed(first, all_listed)
        bus.command("unplug-on 3 >in/sampler/prepare")
        bus.command("refuse-start 4 1")
        first.mark()
        second.mark()
        since = (len(first.events), len(second.events))
        await asyncio.gather(first.send(start_command([serial(1), serial(3), UNKNOWN])),
                             second.send(start_command([serial(2), serial(4)])))

        def settled(events):
            return len(offsets_by_start(events)) >= 2 and len(errors_of(events)) >= 2 and \
                all(samples_of(events).get((serial(i), 0)) for i in (1, 2))
        for client, at in zip((first, second), since):
            await until(client, lambda events, at=at: settled(events[at:]), 20, "offsets, Errors and samples")
        await asyncio.sleep(0.5)

        runs = {i: check_started_on_its_frame(bus, i) for i in (1, 2)}
        for i in (1, 2):
            check_not_held(bus, i, runs[i])
        assert not any(r["started"] for r in bus.runs(4)), bus.runs(4)
        for client, at in zip((first, second), since):
            events = client.events[at:]
            for i in (1, 2):
                check_first_samples(events, i, runs[i])
            # Each start its own offsets, of the sensors that started; each the one Error.
            assert sorted(offsets_by_start(events), key=sorted) == [frozenset({serial(1)}), frozenset({serial(2)})], \
                offsets_by_start(events)
            for offsets in of_type(events, "StartTimeOffsets"):
                assert [o["offset_us"] for o in offsets["offsets"]] == [0], offsets
            errors = [e for e in errors_of(events) if e.startswith("Sensors that did not start sampling: ")]
            assert len(errors) == 2, errors
            lost = next(e for e in errors if serial(3) in e)
            assert lost == ("Sensors that did not start sampling: "
                            f"{serial(3)} (the sensor was lost before it started); "
                            f"{UNKNOWN} (no sensor has this serial number)"), lost
            refused = next(e for e in errors if serial(4) in e)
            assert refused.startswith(f"Sensors that did not start sampling: {serial(4)} (it refused to start: "), refused
            assert "Sampler busy" in refused, refused

        await first.send('{"type":"StopSampling"}')
        for i in (1, 2):
            await settled_runs(bus, i)
        bus.command("refuse-start 4 0")
        bus.command("plug 3")
        await devices_listed(first, all_listed, timeout=60)
        await first.close()
        await second.close()

    async def a_barrier_timed_out_falls_back_to_a_frame_still_reachable():
        client = await service.client()
        await devices_listed(client, all_listed)
        # Sensor 3's reading comes after sensor 1 has waited out the barrier.
        bus.command("late 3 ?dev/usbsync 900")
        client.mark()
        at = len(client.events)
        await client.send(start_command([serial(1), serial(3)]))
        await until(client, lambda events: len(offsets_by_start(events[at:])) >= 1 and
                    all(samples_of(events[at:]).get((serial(i), 0)) for i in (1, 3)), 20, "offsets and samples")
        events = client.events[at:]
        runs = {i: check_started_on_its_frame(bus, i) for i in (1, 3)}
        for i in (1, 3):
            check_first_samples(events, i, runs[i])
        # Sensor 1 waited out the barrier, then read its counter again for a frame of its own.
        read = readings_before(bus, 1, runs[1])
        assert len(read) >= 2 and read[-1] - read[-2] >= BARRIER_TIMEOUT_US, read[-3:]
        assert offsets_by_start(events) == [frozenset({serial(1), serial(3)})], offsets_by_start(events)
        assert not [e for e in errors_of(events) if e.startswith("Sensors that did not start")], errors_of(events)
        await client.send('{"type":"StopSampling"}')
        for i in (1, 3):
            await settled_runs(bus, i)
        await client.close()

    return [two_starts_at_once_each_losing_a_sensor_tell_the_others_offsets,
            a_barrier_timed_out_falls_back_to_a_frame_still_reachable]


if __name__ == "__main__":
    sys.exit(run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=120, prefix="vesk-e2e-qo-partial-"))
