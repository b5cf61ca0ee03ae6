"""A simulated Ze Rezedi EKG sensor through the real service, misbehaving as a real one does.

Run by CTest in a build configured with -DVESK_USE_USBHID=ON:
    zr_stream_faults.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

The unchanged service runs under qo-sim-bus with one simulated EKG sensor (sensors 1 to 5,
EKG mode 0x26 by default) on an emulated hidraw node, which still sends a few measurement
packets after every STOP. The simulated sensor numbers its samples from each START
(sensor s's sample j has the value s * 1000 + j * 0.5). A client switches it to EMG while
it samples and sees the new sensors from their first sample on; stops it and asks for a
status check at once, while the old run's packets still queue in front of the reply; and
starts it again, seeing the new run's first sample first.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sample_streams import samples_of  # noqa: E402
from sim_bus_service import check_event, devices_listed, run_on_sim_bus  # noqa: E402
from vesk_service import event_of  # noqa: E402

SERIAL = "ZRX-EKG-000001"
INSTANCE_ID = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0"
BUS_ARGS = ["--sensors", "0", "--zr-sensors", "1", "--zr-order-code", "ZRX-EKG", "--zr-sensor-numbers", "1,2,3,4,5",
            "--zr-default-mask", "0x26", "--zr-packets-after-stop", "4", "--zr-old-layout-packets", "2"]
# What the command handler says of a start record it refuses.
REFUSED_START = ("All requested sensors have already started sampling", "Failed to process start-time event")


async def first_samples(client, channels, count=8):
    """The values of each of `channels` from the next TimeSeriesData events, until every
    one has `count`; fails on a sample of any other channel."""
    values = {}
    while min((len(values.get(c, [])) for c in channels), default=0) < count:
        raw, _ = await client.expect_type("TimeSeriesData", timeout=10)
        for (serial, channel), got in samples_of([raw]).items():
            assert serial == SERIAL, serial
            assert channel in channels, f"a sample of sensor {channel}, sampling {channels}"
            values.setdefault(channel, []).extend(got)
    return values


def check_from_first(values):
    """Each sensor's values are its samples 0, 1, 2, ... of one run."""
    for channel, got in values.items():
        want = [channel * 1000 + j * 0.5 for j in range(len(got))]
        assert got == want, f"sensor {channel}: {got[:6]} ..., not the run's own samples from its first"


def tests(service):
    async def mode_switch_status_check_and_restart():
        client = await service.client()
        await devices_listed(client, lambda ids: INSTANCE_ID in ids)
        client.mark()
        started = len(client.events)
        await client.send(f'{{"type":"StartSampling","sensors":[{{"serial_number":"{SERIAL}",'
                          f'"sample_period_us":5000}}]}}')
        await client.expect(check_event("DeviceInfo", serial_number=SERIAL, sampling=True), what="sampling")
        check_from_first(await first_samples(client, {1, 2, 5}))
        await client.expect_type("StartTimeOffsets", timeout=10, since=started)

        # EMG while sampling: the stream starts again with sensors 3, 4 and 5, a new start
        # with its offsets; packets of the old mode behind the new START are dropped.
        client.mark()
        switched = len(client.events)
        await client.send(f'{{"type":"ConfigureDevice","serial_number":"{SERIAL}","sample_period_us":5000,'
                          f'"device_mode":"EMG"}}')
        info = event_of(await client.expect(check_event("DeviceInfo", serial_number=SERIAL, sampling=True, error=None),
                                            what="DeviceInfo after the switch"))
        current = [m["mode_name"] for m in info["zerezedi_modes"]["modes"] if m["current"]]
        assert current == ["EMG"], info["zerezedi_modes"]
        check_from_first(await first_samples(client, {3, 4, 5}))
        _, offsets = await client.expect_type("StartTimeOffsets", timeout=10, since=switched)
        assert [o["sensor_id"] for o in offsets["offsets"]] == [SERIAL], offsets
        logs = [event_of(e) for e in client.events[switched:] if (event_of(e) or {}).get("type") == "Log"]
        refused = [e for e in logs if str(e.get("message", "")).startswith(REFUSED_START)]
        assert not refused, refused

        # Stopped with packets still coming, then a status check at once: the reply
        # waits behind them and the sensor stays.
        client.mark()
        await client.send('{"type":"StopSampling"}')
        await client.send('{"type":"CheckStatus"}')
        await client.expect(check_event("DeviceInfo", serial_number=SERIAL, sampling=False), what="stopped")
        client.mark()
        await client.send(f'{{"type":"ZeRezediModesInfo","serial_number":"{SERIAL}"}}')
        _, modes = await client.expect_type("ZeRezediModesInfo", timeout=10)
        assert modes["sampling"] is False, modes
        assert INSTANCE_ID in await devices_listed(client, lambda ids: True)

        # Started again: the old run's packets are not the new run's samples.
        client.mark()
        await client.send(f'{{"type":"StartSampling","sensors":[{{"serial_number":"{SERIAL}",'
                          f'"sample_period_us":5000}}]}}')
        await client.expect(check_event("DeviceInfo", serial_number=SERIAL, sampling=True), what="sampling again")
        check_from_first(await first_samples(client, {3, 4, 5}))
        await client.send('{"type":"StopSampling"}')
        await client.close()

    return [mode_switch_status_check_and_restart]


if __name__ == "__main__":
    sys.exit(run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=120, prefix="vesk-e2e-zr-faults-"))
