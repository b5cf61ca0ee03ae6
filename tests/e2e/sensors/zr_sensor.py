"""A simulated Ze Rezedi sensor through the real service, as a client application sees it.

Run by CTest in a build configured with -DVESK_USE_USBHID=ON:
    zr_sensor.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

The unchanged service runs under the test-only program qo-sim-bus, which puts one
simulated Ze Rezedi sensor (order code ZRX-FOR) on an emulated hidraw node. A client
(python3-websockets) sees it discovered with its modes, samples it, reconfigures and
stops it, and sees it leave at unplug and come back when plugged in again. The
simulated sensor numbers its samples (sensor 0's sample j has the value j * 0.5), so
every sample that reaches the client can be checked in order, none lost or repeated.
"""
import asyncio
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sample_streams import samples_of  # noqa: E402
from sim_bus_service import ServiceOnSimBus, check_event, devices_listed  # noqa: E402
from vesk_service import ServiceError, event_of, run_checks  # noqa: E402

SERIAL = "ZRX-FOR-000001"
INSTANCE_ID = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0"
# Plugged in again, the sensor is the next hidraw node.
REPLUGGED_ID = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw1"
TYPE_NAME = "Ze Rezedi Force and Acceleration"


def zr_state(bus):
    """Ze Rezedi sensor 1 as the simulator knows it: (plugged, streaming, period in us)."""
    index, serial, _node, plugged, streaming, period = bus.command("zr-list")[0].split()
    assert (index, serial) == ("1", SERIAL), (index, serial)
    return plugged == "plugged", streaming == "streaming", int(period)


async def sensor_listed(client, want_present, instance_id=INSTANCE_ID):
    """Asks for DevicesInfo until the sensor is listed (or no longer is)."""
    return await devices_listed(client, lambda ids: (instance_id in ids) == want_present)


def check_modes(modes, sampling, instance_id=INSTANCE_ID):
    assert modes["device_instance_id"] == instance_id, modes
    assert modes["serial_number"] == SERIAL, modes
    assert modes["device_name"] == TYPE_NAME, modes
    assert modes["sampling"] is sampling and modes["error"] is None, modes
    [mode] = modes["modes"]
    assert (mode["mode_name"], mode["current"], mode["default"]) == ("Default", True, True), mode
    [force] = mode["sensors"]  # the simulated sensor enables sensor 0 by default
    assert (force["sensor_number"], force["sensor_description"], force["sensor_unit"]) == (0, "Force", "N"), force
    assert force["measurement_uncertainty"] == 0.01, force


def tests(service):
    async def discovery_shows_identity_and_modes():
        client = await service.client()
        await sensor_listed(client, True)
        _, info = await client.expect_type("DeviceInfo", timeout=10)
        assert info["device_instance_id"] == INSTANCE_ID, info
        assert (info["serial_number"], info["device_name"]) == (SERIAL, "ZRX-FOR"), info
        assert info["sampling"] is False and info["error"] is None, info
        assert info.get("qosensor_info") is None and info["usb_root_hub"] is None, info
        check_modes(info["zerezedi_modes"], sampling=False)

        client.mark()
        await client.send('{"type":"ZeRezediModesInfo","serial_number":"NOT-THIS-ONE"}')
        await client.send(f'{{"type":"ZeRezediModesInfo","serial_number":"{SERIAL}"}}')
        _, modes = await client.expect_type("ZeRezediModesInfo")
        check_modes(modes, sampling=False)
        await client.close()

    async def sampling_reconfigure_and_stop():
        first = await service.client()
        second = await service.client()
        await sensor_listed(first, True)
        for client in (first, second):
            client.mark()
        await first.send(f'{{"type":"StartSampling","sensors":[{{"serial_number":"{SERIAL}",'
                         f'"sample_period_us":20000}}]}}')
        await first.expect(check_event("DeviceInfo", serial_number=SERIAL, sampling=True, sample_period_us=20000),
                           what="DeviceInfo while sampling")
        assert zr_state(service.bus) == (True, True, 20000)

        # Every sample, in order, to both clients: sensor 0's sample j is j * 0.5.
        streams = []
        for client in (first, second):
            values = []
            while len(values) < 40:
                raw, event = await client.expect_type("TimeSeriesData", timeout=10)
                assert (event["serial_number"], event["device_name"]) == (SERIAL, "ZRX-FOR"), event
                values += samples_of([raw]).get((SERIAL, 0), [])
            streams.append(values)
        for values in streams:
            assert values[0] == 0.0, values[:5]
            steps = {round(b - a, 6) for a, b in zip(values, values[1:])}
            assert steps == {0.5}, f"samples lost, repeated or out of order: {values}"

        # A period the sensor takes, then one too short for it: refused, the old one kept.
        first.mark()
        await first.send(f'{{"type":"ConfigureDevice","serial_number":"{SERIAL}","sample_period_us":10000}}')
        await first.send('{"type":"DevicesInfo"}')
        await first.expect(check_event("DeviceInfo", serial_number=SERIAL, sample_period_us=10000, error=None),
                           what="DeviceInfo with the new period")
        assert zr_state(service.bus) == (True, True, 10000)
        first.mark()
        await first.send(f'{{"type":"ConfigureDevice","serial_number":"{SERIAL}","sample_period_us":100}}')
        await first.send('{"type":"DevicesInfo"}')
        await first.expect(check_event("DeviceInfo", serial_number=SERIAL, sample_period_us=10000,
                                       error="InvalidParameters"), what="DeviceInfo with the refusal")
        await first.send('{"type":"DevicesInfo"}')
        await first.expect(check_event("DeviceInfo", serial_number=SERIAL, sample_period_us=10000, error=None),
                           what="DeviceInfo without the refusal")
        assert zr_state(service.bus) == (True, True, 10000)
        await first.expect_type("TimeSeriesData", timeout=10)

        await first.send('{"type":"StopSampling"}')
        deadline = time.monotonic() + 10
        while zr_state(service.bus)[1]:
            if time.monotonic() > deadline:
                raise ServiceError("the simulated sensor still streams after StopSampling")
            await asyncio.sleep(0.1)
        await asyncio.sleep(0.5)  # a read under way may still deliver
        later = await first.silence(1.0)
        assert not [e for e in later if (event_of(e) or {}).get("type") == "TimeSeriesData"], later
        first.mark()
        await first.send('{"type":"DevicesInfo"}')
        await first.expect(check_event("DeviceInfo", serial_number=SERIAL, sampling=False), what="idle DeviceInfo")
        await first.close()
        await second.close()

    async def unplug_and_plug_again():
        client = await service.client()
        await sensor_listed(client, True)
        service.bus.command("zr-unplug 1")
        assert await sensor_listed(client, False) == []
        await client.send('{"type":"VeskVersion"}')
        await client.expect_type("VeskVersion")

        service.bus.command("zr-plug 1")
        assert await sensor_listed(client, True, instance_id=REPLUGGED_ID) == [REPLUGGED_ID]
        client.mark()
        await client.send(f'{{"type":"ZeRezediModesInfo","serial_number":"{SERIAL}"}}')
        _, modes = await client.expect_type("ZeRezediModesInfo")
        check_modes(modes, sampling=False, instance_id=REPLUGGED_ID)
        await client.close()

    return [discovery_shows_identity_and_modes, sampling_reconfigure_and_stop, unplug_and_plug_again]


def main():
    vesk_core, sim_bus, wrapper = (os.path.abspath(p) for p in sys.argv[1:4])
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-zr-") as work:
        service = ServiceOnSimBus(vesk_core, sim_bus, wrapper, work, ["--sensors", "0", "--zr-sensors", "1"])
        service.start()
        try:
            failed = run_checks(service, tests(service), timeout=90)
        finally:
            service.stop()
        return failed


if __name__ == "__main__":
    sys.exit(main())
