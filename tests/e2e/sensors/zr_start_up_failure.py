"""A simulated Ze Rezedi sensor whose device type cannot start, through the real service.

Run by CTest in a build configured with -DVESK_USE_USBHID=ON:
    zr_start_up_failure.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

The unchanged service runs under qo-sim-bus with one simulated drop counter that reports
two sensors, which its type cannot take. Over ten seconds the client sees it listed at
every DevicesInfo, with the start-up error in its DeviceInfo and never disconnected,
and the service opens it once.
"""
import asyncio
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sim_bus_service import check_event, devices_listed, run_on_sim_bus  # noqa: E402
from vesk_service import event_of  # noqa: E402

SERIAL = "ZRX-CD-000001"
INSTANCE_ID = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0"
BUS_ARGS = ["--sensors", "0", "--zr-sensors", "1", "--zr-order-code", "ZRX-CD", "--zr-sensor-numbers", "1,2",
            "--zr-default-mask", "0x06"]


def tests(service):
    async def listed_once_with_its_error():
        client = await service.client()
        await devices_listed(client, lambda ids: INSTANCE_ID in ids)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            client.mark()
            await client.send('{"type":"DevicesInfo"}')
            _, listed = await client.expect_type("DevicesInfo")
            assert listed["device_instance_id"] == [INSTANCE_ID], listed
            info = event_of(await client.expect(check_event("DeviceInfo", serial_number=SERIAL),
                                                what="its DeviceInfo"))
            assert info["error"] == "InvalidParameters" and info["sampling"] is False, info
            await asyncio.sleep(0.5)
        log = service.log_text()
        assert log.count("Error initialising ZeRezedi device InvalidParameters") == 1, "opened more than once"
        assert "DISCONNECTED" not in log, "the sensor left the list"
        await client.close()

    return [listed_once_with_its_error]


if __name__ == "__main__":
    sys.exit(run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=120, prefix="vesk-e2e-zr-start-up-"))
