"""Simulated Qo sensors on a faulty USB link through the real service, as a client sees it.

Run by CTest:
    qo_link_faults.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

Three simulated sensors on one emulated bus under qo-sim-bus: 1 and 3 send text
samples, 2 binary frames of 10 samples. The simulators number their samples (sample i
carries the value i). qo-sim-bus's fault commands give the link's faults through the
emulated usbfs nodes to the service's real libusb: a halted bulk IN endpoint, one
transfer that fails (-EPROTO) and loses its bytes inside a line or a frame, binary
frames that stay unreadable after it until the sampler starts again, a transfer lost just
before a stop and a stop whose reply is lost, and firmware that hangs while sampling.
"""
import asyncio
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sample_streams import samples_of, settled_runs, stop_accounted  # noqa: E402
from sim_bus_service import check_event, devices_listed, run_on_sim_bus  # noqa: E402
from vesk_service import ServiceError, event_of  # noqa: E402

BUS_ARGS = ["--sensors", "3", "--buses", "1", "--set", "2", "format=binary", "--set", "2", "frame=10"]
SERIALS = {i: f"QO-KOR-{i:06}" for i in (1, 2, 3)}
PERIOD_US = 2000


def instance_id(index):
    return f"usb#vid_06ec&pid_0001#qo-kor-{index:06}#1-{index}"


ALL = {instance_id(i) for i in SERIALS}


def start_command(index, period_us=PERIOD_US):
    return json.dumps({"type": "StartSampling",
                       "sensors": [{"serial_number": SERIALS[index], "sample_period_us": period_us}]})


def started(raw):
    return (event_of(raw) or {}).get("type") == "StartTimeOffsets"


def logs(events, level=None):
    """The messages of the Log events among `events`, of `level` when given."""
    out = []
    for raw in events:
        event = event_of(raw) or {}
        if event.get("type") == "Log" and level in (None, event.get("level")):
            out.append(event.get("message", ""))
    return out


def infos_of(events, index):
    """The DeviceInfo events of sensor `index` among `events`, with their positions."""
    out = []
    for at, raw in enumerate(events):
        event = event_of(raw) or {}
        if event.get("type") == "DeviceInfo" and event.get("serial_number") == SERIALS[index]:
            out.append((at, event))
    return out


def check_one_gap(values, what):
    """Values count up by one from 0 but for one gap of a few samples: nothing glued,
    nothing repeated, nothing out of order. Returns the sample numbers the gap lacks. Its
    size is bounded, not counted: the lost transfer takes away on purpose the lines its
    bytes were part of, and the service names none of the samples lost so."""
    assert values and values[0] == 0, (what, values[:5])
    gaps = [(a, b) for a, b in zip(values, values[1:]) if b != a + 1]
    if len(gaps) != 1 or not 2 <= gaps[0][1] - gaps[0][0] <= 40:
        raise ServiceError(f"{what}: gaps {gaps[:5]} in {len(values)} samples, wanted one of a few samples")
    return list(range(gaps[0][0] + 1, gaps[0][1]))


async def stream(client, index):
    """Starts sensor `index` once it is listed; the index of the first event after the
    start command."""
    await devices_listed(client, lambda ids: ALL <= set(ids))
    client.mark()
    start = client.start = len(client.events)
    await client.send(start_command(index))
    await client.expect(started, 20, "StartTimeOffsets")
    return start


async def stop(client, bus, index):
    """Stops sampling; the settled runs of sensor `index`, and the client's event index the
    stop was sent at (for `stop_accounted`)."""
    stopped_from = {client: len(client.events)}
    await client.send('{"type":"StopSampling"}')
    runs = await settled_runs(bus, index)
    await asyncio.sleep(1)  # a sample late after the stop has come by then
    return runs, stopped_from


def tests(service):
    bus = service.bus

    async def a_stall_on_bulk_in_is_cleared_and_the_sensor_samples_on():
        client = await service.client()
        start = await stream(client, 1)
        await asyncio.sleep(1)
        halts = int(bus.state(1)["halts_cleared"])
        bus.command("stall 1 in")
        await asyncio.sleep(2)
        assert int(bus.state(1)["halts_cleared"]) == halts + 1, bus.state(1)
        runs, stopped_from = await stop(client, bus, 1)
        assert len(runs) == 1, runs
        await stop_accounted([client], bus, 1, SERIALS[1], stopped_from, "text samples around a cleared stall")
        events = client.events[start:]
        assert not logs(events, "ERROR"), logs(events, "ERROR")
        assert not [e for _, e in infos_of(events, 1) if e["error"] is not None], infos_of(events, 1)
        await client.close()

    async def a_transfer_lost_mid_line_never_becomes_a_sample_and_is_told_once():
        client = await service.client()
        start = await stream(client, 1)
        await asyncio.sleep(1)
        bus.command("lose 1 3 5")  # a text line is 8 or 9 bytes long here
        await asyncio.sleep(2)
        _, stopped_from = await stop(client, bus, 1)
        events = client.events[start:]
        lost = check_one_gap(samples_of(events)[(SERIALS[1], 0)], "text samples around a lost transfer")
        await stop_accounted([client], bus, 1, SERIALS[1], stopped_from, "text samples around a lost transfer",
                             lost=lost)
        told = [m for m in logs(events, "WARN") if "lost the bytes of a failed transfer" in m]
        assert len(told) == 1, logs(events)
        assert not logs(events, "ERROR"), logs(events, "ERROR")
        await client.close()

    async def unreadable_frames_after_a_lost_transfer_start_the_stream_anew():
        client = await service.client()
        start = await stream(client, 2)
        await asyncio.sleep(1)
        bus.command("garble 2")
        bus.command("lose 2 13 10")
        # 8 KiB of unreadable frames come in about 4 s at 2 ms a sample.
        await client.expect(check_event("DeviceInfo", serial_number=SERIALS[2], sampling=True),
                            timeout=30, what="the sensor sampling again")
        await client.expect(started, 20, "the new start's offsets", since=start + 1)
        await asyncio.sleep(1)
        runs, stopped_from = await stop(client, bus, 2)
        assert len(runs) == 2 and runs[1]["started"], runs
        events = client.events[start:]
        infos = infos_of(events, 2)
        shown = [(at, e) for at, e in infos if e["error"] is not None]
        assert [e["error"] for _, e in shown] == ["Sample stream lost after a failed USB transfer; sampling restarted"], \
            infos
        gap_at, gap = shown[0]
        assert gap["sampling"] is False, gap
        # The old run's samples before the gap, in order; its last ones are lost on purpose
        # in the unreadable frames, of which the service names none, so they are not counted.
        old = samples_of(events[:gap_at]).get((SERIALS[2], 0), [])
        assert old == list(range(len(old))), old[-5:]
        # The new run's from its first after the gap: every one it sent.
        client.start = start + gap_at
        await stop_accounted([client], bus, 2, SERIALS[2], stopped_from, "binary frames of the new run")
        offsets = [event_of(r) for r in client.events[start:] if started(r)]
        assert len(offsets) == 2, offsets
        assert [o["sensor_id"] for o in offsets[1]["offsets"]] == [SERIALS[2]], offsets
        assert not logs(events, "ERROR"), logs(events, "ERROR")
        await client.close()

    async def stopped_through_a_fault_then_started_again(index, fault, what):
        """Sensor `index` samples, `fault` is given to the bus, and StopSampling is sent at
        once: the stop stops the sensor, the next StartSampling starts within a second, and
        no Error is written nor shown."""
        client = await service.client()
        start = await stream(client, index)
        await asyncio.sleep(1)
        bus.command(fault)
        stopping = len(client.events)
        await client.send('{"type":"StopSampling"}')
        await client.expect(check_event("DeviceInfo", serial_number=SERIALS[index], sampling=False),
                            timeout=10, what=f"{what}: the sensor stopped", since=stopping)
        runs = await settled_runs(bus, index)
        restarting = len(client.events)
        await client.send(start_command(index))
        loop = asyncio.get_running_loop()
        sent_at = loop.time()
        await client.expect(started, 20, f"{what}: the next start's offsets", since=restarting)
        took = loop.time() - sent_at
        # Under a second on an idle machine (the unit tests hold that on their own clock);
        # a loaded one is allowed more.
        assert took < 3, f"{what}: the next start took {took:.2f} s"
        client.mark()
        await client.expect(lambda raw: (SERIALS[index], 0) in samples_of([raw]), 10, f"{what}: samples again")
        await asyncio.sleep(1)
        _, stopped_from = await stop(client, bus, index)
        after = await settled_runs(bus, index)
        assert len(after) == len(runs) + 1, (runs, after)
        client.start = restarting
        await stop_accounted([client], bus, index, SERIALS[index], stopped_from, f"{what}: the next run")
        events = client.events[start:]
        assert not logs(events, "ERROR"), (what, logs(events, "ERROR"))
        assert not [e for _, e in infos_of(events, index) if e["error"] is not None], infos_of(events, index)
        await client.close()
        print(f"{what}: the next start answered in {took:.2f} s")

    async def a_transfer_lost_just_before_a_stop_costs_no_error():
        await stopped_through_a_fault_then_started_again(2, "lose 2 13 10", "a transfer lost before the stop")

    async def a_lost_stop_reply_costs_no_error():
        await stopped_through_a_fault_then_started_again(1, "lose-reply 1 >in/sampler/stop", "a lost stop reply")

    async def a_firmware_hang_while_sampling_is_shown_in_device_info():
        client = await service.client()
        await stream(client, 3)
        await asyncio.sleep(1)
        hung_at = len(client.events)
        bus.command("hang 3")

        def silent(raw):
            event = event_of(raw) or {}
            return event.get("type") == "DeviceInfo" and event.get("serial_number") == SERIALS[3] and \
                "has sent nothing for" in str(event.get("error"))
        # Shown after 2 s of silence; a loaded machine gets more.
        await client.expect(silent, 20, "DeviceInfo telling the silent stream", since=hung_at)
        await client.send('{"type":"StopSampling"}')
        # A power cycle ends the hang: found again, it samples.
        bus.command("unplug 3")
        await devices_listed(client, lambda ids: instance_id(3) not in ids)
        bus.command("plug 3")
        await devices_listed(client, lambda ids: ALL <= set(ids), timeout=60)
        await client.close()

    return [a_stall_on_bulk_in_is_cleared_and_the_sensor_samples_on,
            a_transfer_lost_mid_line_never_becomes_a_sample_and_is_told_once,
            unreadable_frames_after_a_lost_transfer_start_the_stream_anew,
            a_transfer_lost_just_before_a_stop_costs_no_error,
            a_lost_stop_reply_costs_no_error,
            a_firmware_hang_while_sampling_is_shown_in_device_info]


if __name__ == "__main__":
    sys.exit(run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=120, prefix="vesk-e2e-qo-link-"))
