"""Simulated Qo sensors through the real service, as a client application sees them.

Run by CTest:
    qo_sensors.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

The unchanged service runs under the test-only program qo-sim-bus: sensors 1 and 3 on
bus 1, sensor 2 on bus 2, sensor 4 plugged in later (bus 2), each on emulated usbfs
nodes (umockdev) so the service's real libusb finds, claims and talks to them. A client
(python3-websockets) sees them listed with what each device tells (serial, name, root
hub, versions), one come and one go, and one held by another program reported as in
use; the service keeps answering throughout.
"""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sim_bus_service import run_on_sim_bus, devices_listed  # noqa: E402

VERSION_EVENT = b'{"Ok":{"type":"VeskVersion","version":"1.5.1"}}'
HELD = 5  # held by another program from the start
BUS_ARGS = ["--sensors", "5", "--buses", "2", "--set", "4", "plugged=0", "--set", str(HELD), "held=1"]


def instance_id(index, bus, port):
    """The id the service derives from the device: vendor, product, serial, bus-port."""
    return f"usb#vid_06ec&pid_0001#qo-kor-{index:06}#{bus}-{port}"


FIRST = {instance_id(1, 1, 1), instance_id(2, 2, 1), instance_id(3, 1, 2)}
LATER = instance_id(4, 2, 2)
HELD_ID = instance_id(HELD, 1, 3)


async def still_answers(client):
    client.mark()
    await client.send('{"type":"VeskVersion"}')
    raw, _ = await client.expect_type("VeskVersion")
    assert raw == VERSION_EVENT, raw


def check_qo_information(info, state):
    """A DeviceInfo's Qo part against the simulator: versions, pack time, variant."""
    qo = info["qosensor_info"]
    firmware, boot = qo["firmware_version"], qo["bootloader_version"]
    assert f"{firmware['maj']}.{firmware['min']}.{firmware['release']}" == state["firmware"], (qo, state)
    assert firmware["pack_time"] == "2024-01-02T03:04:05", qo
    assert (boot["maj"], boot["min"], boot["release"]) == (1, 0, 0), qo
    assert qo["hardware_variant"] == 1 and "device_static_info" in qo, qo


def tests(service):
    async def sensors_on_two_buses_are_listed_with_their_information():
        client = await service.client()
        ids = await devices_listed(client, lambda ids: FIRST <= set(ids))
        assert set(ids) == FIRST, ids  # the held one is not among them
        assert len(ids) == len(set(ids)), ids
        # DevicesInfo comes with one DeviceInfo a sensor.
        client.mark()
        await client.send('{"type":"DevicesInfo"}')
        infos = {}
        while len(infos) < len(FIRST):
            _, info = await client.expect_type("DeviceInfo")
            infos[info["device_instance_id"]] = info
        assert set(infos) == FIRST, infos.keys()
        for index, bus, port in ((1, 1, 1), (2, 2, 1), (3, 1, 2)):
            info = infos[instance_id(index, bus, port)]
            assert (info["serial_number"], info["device_name"]) == (f"QO-KOR-{index:06}", "QO-KOR"), info
            assert info["sampling"] is False and info["error"] is None, info
            assert info["firmware_updating"] is False and info["firmware_update_required"] is False, info
            check_qo_information(info, service.bus.state(index))
        hubs = {i: infos[i]["usb_root_hub"] for i in FIRST}
        assert hubs[instance_id(1, 1, 1)] == hubs[instance_id(3, 1, 2)] != hubs[instance_id(2, 2, 1)], hubs
        assert len({infos[i]["device_number"] for i in FIRST}) == len(FIRST), infos
        await still_answers(client)
        await client.close()

    async def a_sensor_plugged_in_later_appears_and_one_unplugged_disappears():
        client = await service.client()
        await devices_listed(client, lambda ids: FIRST <= set(ids))
        service.bus.command("plug 4")
        await devices_listed(client, lambda ids: set(ids) == FIRST | {LATER})
        await still_answers(client)
        service.bus.command("unplug 2")
        ids = await devices_listed(client, lambda ids: instance_id(2, 2, 1) not in ids)
        assert set(ids) == (FIRST | {LATER}) - {instance_id(2, 2, 1)}, ids
        await still_answers(client)
        # Back on the bus with a new address: found again under the same id.
        service.bus.command("plug 2")
        await devices_listed(client, lambda ids: set(ids) == FIRST | {LATER})
        service.bus.command("unplug 4")
        await devices_listed(client, lambda ids: set(ids) == FIRST)
        await client.close()

    async def a_sensor_held_by_another_program_is_reported_in_use():
        client = await service.client()
        message = f"QoSensor ({HELD_ID}) is in use by another program"
        log = await client.expect_log(message, timeout=15)  # the service retries every second
        assert log["level"] == "ERROR", log
        ids = await devices_listed(client, lambda ids: FIRST <= set(ids))
        assert HELD_ID not in ids, ids
        await still_answers(client)
        # Once the other program lets go, the service takes the sensor.
        service.bus.command(f"hold {HELD} 0")
        await devices_listed(client, lambda ids: HELD_ID in ids)
        # Unplugged at once, before the scan has passed again: still seen to leave.
        service.bus.command(f"unplug {HELD}")
        await devices_listed(client, lambda ids: HELD_ID not in ids)
        await client.close()

    return [sensors_on_two_buses_are_listed_with_their_information, a_sensor_plugged_in_later_appears_and_one_unplugged_disappears,
            a_sensor_held_by_another_program_is_reported_in_use]


def main():
    return run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=90, prefix="vesk-e2e-qo-")


if __name__ == "__main__":
    sys.exit(main())
