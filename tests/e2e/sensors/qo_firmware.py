"""A simulated Qo sensor with old firmware, updated through the real service.

Run by CTest:
    qo_firmware.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

A QO-KOR sensor (the model with the smallest built-in image) reports firmware 1.3.9 on
the emulated bus. The service holds it waiting (DeviceInfo firmware_update_required)
until the client sends UpdateFirmware; the boot loader then takes the built-in image,
the sensor comes back with the image's version, and it samples.
"""
import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sim_bus_service import run_on_sim_bus, check_event, devices_listed  # noqa: E402
from vesk_service import event_of, is_json  # noqa: E402

OLD = "1.3.9"
SERIAL = "QO-KOR-000001"
ID = "usb#vid_06ec&pid_0001#qo-kor-000001#1-1"
BUS_ARGS = ["--sensors", "1", "--set", "1", f"firmware={OLD}"]


async def device_info(client, predicate, timeout=30, what="DeviceInfo"):
    """Asks for DevicesInfo until the sensor's DeviceInfo satisfies `predicate`."""
    deadline = time.monotonic() + timeout
    while True:
        since = len(client.events)
        await client.send('{"type":"DevicesInfo"}')
        await asyncio.sleep(0.5)
        for raw in client.events[since:]:
            event = event_of(raw) or {}
            if event.get("type") == "DeviceInfo" and event.get("device_instance_id") == ID and predicate(event):
                return event
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")


def version(info):
    """The application version a DeviceInfo reports, as "maj.min.release"."""
    v = (info.get("qosensor_info") or {}).get("firmware_version")
    return f"{v['maj']}.{v['min']}.{v['release']}" if v else None


def tests(service):
    async def old_firmware_waits_then_is_updated_and_samples():
        client = await service.client()
        waiting = await device_info(client, lambda e: e.get("firmware_update_required"), what="update required")
        assert not waiting.get("sampling"), waiting
        await asyncio.sleep(2)
        assert service.bus.state(1)["firmware"] == OLD  # nothing sent before the client asks
        client.mark()
        await client.send('{"type":"UpdateFirmware"}')
        await client.expect(check_event("DeviceInfo", device_instance_id=ID, firmware_updating=True),
                            timeout=30, what="DeviceInfo firmware_updating")
        # Rebooted into the new image, the sensor is found again under the same id.
        updated = await device_info(client, lambda e: version(e) not in (None, OLD), timeout=120,
                                    what="DeviceInfo with the new version")
        assert not updated["firmware_update_required"] and not updated["firmware_updating"], updated
        assert updated["error"] is None, updated
        state = service.bus.state(1)
        assert state["mode"] == "application", state
        assert state["firmware"] == version(updated), (state, updated)
        await devices_listed(client, lambda ids: ids == [ID])
        client.mark()
        await client.send('{"type":"StartSampling","sensors":[{"serial_number":"%s","sample_period_us":1000}]}'
                          % updated["serial_number"])
        await client.expect(lambda raw: not is_json(raw)
                            or (event_of(raw) or {}).get("type") in ("TimeSeriesData", "BinTimeSeriesData"),
                            timeout=30, what="a sample event")
        client.mark()
        await client.send('{"type":"StopSampling"}')
        await client.close()

    return [old_firmware_waits_then_is_updated_and_samples]


def main():
    return run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=240, prefix="vesk-e2e-qo-fw-")


if __name__ == "__main__":
    sys.exit(main())
