"""Simulated Qo sensors sampling through the real service, as client applications see it.

Run by CTest:
    qo_sampling.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

Three simulated sensors under qo-sim-bus: 1 and 3 on bus 1, 2 on bus 2; 1 and 2 send
text samples, 3 binary frames. The simulators number their samples (sample i carries
the value i), so a client sees any sample lost, repeated or out of order, and the
simulators record each sampler run (start frame, interval, samples sent). A sensor
that stops answering is made so with qo-sim-bus's `drop` (every reply lost).
"""
import asyncio
import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sample_streams import check_numbered, samples_of, settled_runs, stop_accounted  # noqa: E402
from sim_bus_service import run_on_sim_bus, devices_listed  # noqa: E402
from vesk_service import ServiceError, event_of, is_json  # noqa: E402

BUS_ARGS = ["--sensors", "3", "--buses", "2", "--set", "3", "format=binary", "--set", "3", "frame=10"]
SERIALS = {1: "QO-KOR-000001", 2: "QO-KOR-000002", 3: "QO-KOR-000003"}
PERIOD_US = 10000
# A bus's shared start can be taken from either of its sensors' readings, which place
# the start frame a frame apart at most; offsets and instants are whole microseconds.
FRAME_US = 1000
ROUNDING_US = 10
# How long the streams are followed; VESK_E2E_STREAM_SECONDS shortens it for a quick try.
STREAM_SECONDS = float(os.environ.get("VESK_E2E_STREAM_SECONDS", "30"))


def instance_id(index, bus, port):
    return f"usb#vid_06ec&pid_0001#qo-kor-{index:06}#{bus}-{port}"


ALL = {instance_id(1, 1, 1), instance_id(2, 2, 1), instance_id(3, 1, 2)}


def start_command(indexes, period_us=PERIOD_US):
    sensors = [{"serial_number": SERIALS[i], "sample_period_us": period_us} for i in indexes]
    return json.dumps({"type": "StartSampling", "sensors": sensors})


def placement_error_bounds(reading):
    """How late (us, least and most) the service can have placed the instant a sensor read
    its counter, from a reading as the sensor's node saw it. The service places it half way
    between its own instants of the inquiry and of the reply, and it can have noted the
    first only between the node's bulk request before the inquiry and the inquiry's bulk
    OUT, the second only between the reap that handed the reply over and the node's next
    bulk submission."""
    earliest = (reading["link_before_us"] + reading["replied_us"]) / 2
    latest = (reading["written_us"] + reading["link_after_us"]) / 2
    return earliest - reading["read_us"], latest - reading["read_us"]


def reading_of_run(bus, index, run):
    """The reading the run's start was placed from: the last one before it began."""
    before = [r for r in bus.readings(index) if r["read_us"] < run["at_us"]]
    assert before and "link_after_us" in before[-1], (index, before[-1:], run)
    return before[-1]


def started(raw):
    return (event_of(raw) or {}).get("type") == "StartTimeOffsets"


async def disconnects_counted(client):
    """`device_disconnects` of a fresh VeskStatus."""
    client.mark()
    await client.send('{"type":"CheckStatus"}')
    _, status = await client.expect_type("VeskStatus")
    return status["device_disconnects"]


def tests(service):
    bus = service.bus

    async def stop(clients):
        """Sends StopSampling from the first client; each client's event index it was sent at."""
        stopped_from = {c: len(c.events) for c in clients}
        await clients[0].send('{"type":"StopSampling"}')
        return stopped_from

    async def last_run_arrived_whole(client, index, what):
        """Stops sampling; the last run of sensor `index` reached `client` whole and in order,
        but for what the service said it dropped at the stop."""
        stopped_from = await stop([client])
        await stop_accounted([client], bus, index, SERIALS[index], stopped_from, what)

    async def one_start_of_three_streams_every_sample_to_two_clients():
        first, second = await service.client(), await service.client()
        await devices_listed(first, lambda ids: set(ids) == ALL)
        for c in (first, second):
            c.start = len(c.events)
        await first.send(start_command([1, 2, 3]))
        raw = await second.expect(started, 20, "StartTimeOffsets")
        offsets = event_of(raw)["offsets"]
        assert sorted(o["sensor_id"] for o in offsets) == sorted(SERIALS.values()), offsets
        assert min(o["offset_us"] for o in offsets) == 0, offsets
        await asyncio.sleep(STREAM_SECONDS)
        stopped_from = await stop([first, second])
        runs = {i: await settled_runs(bus, i) for i in SERIALS}
        for i, r in runs.items():
            assert len(r) == 1, (i, r)
            assert r[0]["interval_us"] == PERIOD_US, (i, r)
        # The two sensors on bus 1 started on the same frame.
        assert runs[1][0]["start"] == runs[3][0]["start"], runs
        # The offsets agree with the instants the simulators started sampling: exactly for
        # the two on one frame, across the buses within what the readings the starts were
        # placed from allow. A wrong frame difference between the buses' counters (which
        # count a second apart) or a counter wrap (2048 ms) lies far outside.
        told = {o["sensor_id"]: o["offset_us"] for o in offsets}
        assert told[SERIALS[1]] == told[SERIALS[3]], offsets
        truth = {SERIALS[i]: r[0]["at_us"] for i, r in runs.items()}
        across = (told[SERIALS[2]] - told[SERIALS[1]], truth[SERIALS[2]] - truth[SERIALS[1]])
        late = {i: placement_error_bounds(reading_of_run(bus, i, runs[i][0])) for i in SERIALS}
        lowest = late[2][0] - max(late[1][1], late[3][1]) - FRAME_US - ROUNDING_US
        highest = late[2][1] - min(late[1][0], late[3][0]) + FRAME_US + ROUNDING_US
        assert lowest <= across[0] - across[1] <= highest, f"bus 2 after bus 1: told {across[0]} us, " \
            f"sampled {across[1]} us; its readings allow {lowest:.0f} to {highest:.0f} us off"
        want = {(SERIALS[i], 0): runs[i][0]["samples"] for i in SERIALS}
        assert all(n >= STREAM_SECONDS * 1e6 / PERIOD_US * 0.5 for n in want.values()), want
        await asyncio.sleep(1)  # a sample late after the stop has come by then
        for i in SERIALS:
            await stop_accounted([first, second], bus, i, SERIALS[i], stopped_from, f"sensor {i}")
        for name, c in (("first", first), ("second", second)):
            got = samples_of(c.events[c.start:])
            assert set(got) == set(want), (name, set(got))
            assert got == samples_of(first.events[first.start:]), "the two clients saw different streams"
        await second.close()
        await first.close()

    async def a_start_naming_an_unknown_serial_still_starts_one_bus_on_one_frame():
        client = await service.client()
        await devices_listed(client, lambda ids: set(ids) == ALL)
        before = {i: len(bus.runs(i)) for i in (1, 3)}
        asked_at = len(client.events)
        sensors = [{"serial_number": s, "sample_period_us": PERIOD_US} for s in (SERIALS[1], "QO-KOR-999999", SERIALS[3])]
        await client.send(json.dumps({"type": "StartSampling", "sensors": sensors}))
        await asyncio.sleep(2)
        await client.send('{"type":"StopSampling"}')
        runs = {i: await settled_runs(bus, i) for i in (1, 3)}
        for i in (1, 3):
            assert len(runs[i]) == before[i] + 1, (i, runs[i])
        assert runs[1][-1]["start"] == runs[3][-1]["start"], runs
        events = [event_of(r) or {} for r in client.events[asked_at:]]
        failed = [e["message"] for e in events if e.get("type") == "Log" and "SOF sync" in e.get("message", "")]
        assert not failed, failed
        # The two that started get their offsets; one Error names the serial that did not.
        offsets = [e["offsets"] for e in events if e.get("type") == "StartTimeOffsets"]
        assert [sorted(o["sensor_id"] for o in each) for each in offsets] == [[SERIALS[1], SERIALS[3]]], offsets
        errors = [m["Error"]["Error"] for m in (json.loads(r) for r in client.events[asked_at:] if is_json(r))
                  if "Error" in m.get("Error", {})]
        assert errors == ["Sensors that did not start sampling: QO-KOR-999999 (no sensor has this serial number)"], \
            errors
        await client.close()

    async def configure_device_changes_the_interval():
        client = await service.client()
        await devices_listed(client, lambda ids: set(ids) == ALL)
        await client.send(start_command([1]))
        await client.expect(started, 20, "StartTimeOffsets")
        before = len(bus.runs(1))
        await client.send(json.dumps({"type": "ConfigureDevice", "serial_number": SERIALS[1],
                                      "sample_period_us": 2 * PERIOD_US}))
        deadline = asyncio.get_running_loop().time() + 15
        while bus.state(1)["interval"] != str(2 * PERIOD_US):
            if asyncio.get_running_loop().time() > deadline:
                raise ServiceError(f"interval still {bus.state(1)} after ConfigureDevice")
            await asyncio.sleep(0.2)
        # The running sampler keeps the interval it started with (the simulator's rule);
        # the sensor has taken the new one for its next run.
        runs = bus.runs(1)
        assert len(runs) == before and not runs[-1]["stopped"], runs
        await client.send('{"type":"StopSampling"}')
        await settled_runs(bus, 1)
        await client.close()

    async def an_unplug_in_the_middle_of_a_stream_is_told_and_the_others_go_on():
        client = await service.client()
        await devices_listed(client, lambda ids: set(ids) == ALL)
        # Counted before the start: the CheckStatus this sends then reaches every sensor
        # thread before the start does, not a thread the unplug has just ended.
        disconnects_before = await disconnects_counted(client)
        client.start = len(client.events)
        await client.send(start_command([1, 2, 3]))
        await client.expect(started, 20, "StartTimeOffsets")
        await asyncio.sleep(2)
        told_from = len(client.events)
        bus.command("unplug 2")
        try:
            await unplugged_stream_goes_on(client, disconnects_before, told_from)
        finally:
            bus.command("plug 2")  # the later checks need the bus as it was
        await devices_listed(client, lambda ids: set(ids) == ALL)
        await client.close()

    async def unplugged_stream_goes_on(client, disconnects_before, told_from):
        gone = instance_id(2, 2, 1)

        def told(raw):
            event = event_of(raw) or {}
            return event.get("type") == "DevicesInfo" and gone not in event["device_instance_id"]
        raw = await client.expect(told, 20, "DevicesInfo without the unplugged sensor", since=told_from)
        assert set(event_of(raw)["device_instance_id"]) == ALL - {gone}, raw
        unplugged_at = len(client.events)
        await asyncio.sleep(3)
        # Gone is gone: the sensor is closed at once, not after a run of failed reads,
        # each an Error record and a DeviceInfo to every client.
        after = [event_of(r) or {} for r in client.events[told_from:]]
        errors = [e["message"] for e in after if e.get("type") == "Log" and e.get("level") == "ERROR"]
        infos = [e for e in after if e.get("type") == "DeviceInfo" and e.get("device_instance_id") == gone]
        assert not errors, errors
        assert len(infos) <= 1, infos
        # One loss, counted and told once, however often the service reached for it meanwhile.
        records = [e for e in after if e.get("type") == "Log" and e.get("message") == f"Sensor {gone} DISCONNECTED"]
        assert len(records) == 1, records
        assert await disconnects_counted(client) == disconnects_before + 1
        going_on = samples_of(client.events[unplugged_at:])
        for i in (1, 3):
            assert going_on.get((SERIALS[i], 0)), (i, going_on.keys())
        stopped_from = await stop([client])
        for i in (1, 3):
            await stop_accounted([client], bus, i, SERIALS[i], stopped_from, f"sensor {i} beside the unplugged sensor")
        got = samples_of(client.events[client.start:])
        check_numbered(got.get((SERIALS[2], 0), []), 0, "the unplugged sensor up to its unplug")

    async def a_sensor_that_stops_answering_is_closed_and_found_again():
        client = await service.client()
        await devices_listed(client, lambda ids: set(ids) == ALL)
        silent = instance_id(1, 1, 1)
        bus.command("drop 1 1000000")  # every reply lost from now on
        try:
            # An idle sensor is asked nothing until a client checks on it.
            await client.send('{"type":"CheckStatus"}')
            ids = await devices_listed(client, lambda ids: silent not in ids, timeout=30)
            assert set(ids) == ALL - {silent}, ids
        finally:
            bus.command("drop 1 0")  # answers again
        await devices_listed(client, lambda ids: set(ids) == ALL, timeout=60)
        # Found again, it samples.
        client.start = len(client.events)
        await client.send(start_command([1]))
        await client.expect(started, 20, "StartTimeOffsets")
        await asyncio.sleep(1)
        await last_run_arrived_whole(client, 1, "the sensor found again")
        await client.close()

    async def a_connect_of_a_listed_sensor_changes_neither_the_list_nor_its_stream():
        client = await service.client()
        listed = await devices_listed(client, lambda ids: set(ids) == ALL)
        runs_before = len(bus.runs(1))
        client.start = len(client.events)
        await client.send(start_command([1]))
        await client.expect(started, 20, "StartTimeOffsets")
        await asyncio.sleep(1)
        connected_from = len(client.events)
        for listed_id in listed:
            await client.send(json.dumps({"type": "Connect", "serial_number": listed_id}))
        await asyncio.sleep(3)  # three scans
        after = [event_of(r) or {} for r in client.events[connected_from:]]
        in_use = [e["message"] for e in after if e.get("type") == "Log" and "in use" in e.get("message", "")]
        assert not in_use, in_use
        failed = [e for e in after if e.get("type") == "DeviceInfo" and e.get("error") is not None]
        assert not failed, failed
        assert await devices_listed(client, lambda ids: True) == listed
        await last_run_arrived_whole(client, 1, "the stream of a sensor connected again")
        assert len(bus.runs(1)) == runs_before + 1, bus.runs(1)
        await client.close()

    return [one_start_of_three_streams_every_sample_to_two_clients,
            a_start_naming_an_unknown_serial_still_starts_one_bus_on_one_frame, configure_device_changes_the_interval,
            an_unplug_in_the_middle_of_a_stream_is_told_and_the_others_go_on,
            a_sensor_that_stops_answering_is_closed_and_found_again,
            a_connect_of_a_listed_sensor_changes_neither_the_list_nor_its_stream]


def main():
    return run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=STREAM_SECONDS + 90, prefix="vesk-e2e-qo-sampling-")


if __name__ == "__main__":
    sys.exit(main())
