"""The X display ending under Qo sensors that sample, as at a logout, with the tray
icon in an XEmbed notification area (trayer) on that display: the service ends in
order (status 0, every sampler stopped, "Vesk exiting ..." its last record, the
records a client received before in the file), also with a SIGTERM 20 ms before.

Run by CTest:
    qo_display_end.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

qo-sim-bus runs with --keep: the bus and its sensors stay while the service ends, and
the display comes back on the same number for the next start. Exits 77 where Xvfb or
trayer is missing.
"""
import asyncio
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desktop_session import ServiceOnTheDesktop, VirtualScreen, need, run_on_the_desktop  # noqa: E402
from sample_streams import samples_of  # noqa: E402
from sim_bus_service import devices_listed  # noqa: E402
from vesk_service import ServiceError  # noqa: E402

BUS_ARGS = ["--keep", "--sensors", "3", "--buses", "2"]
SERIALS = ["QO-KOR-000001", "QO-KOR-000002", "QO-KOR-000003"]
LAST_RECORD = "Vesk exiting ..."


async def sampling_with_a_record_just_received(service, client, mark):
    """Starts every sensor, waits for samples of each, then has a record logged and
    received: a record the file sink still buffers."""
    await devices_listed(client, lambda ids: len(ids) == len(SERIALS), timeout=20)
    start = len(client.events)
    sensors = [{"serial_number": s, "sample_period_us": 10000} for s in SERIALS]
    await client.send(json.dumps({"type": "StartSampling", "sensors": sensors}))
    deadline = time.monotonic() + 20
    while not all(len(samples_of(client.events[start:]).get((s, 0), [])) >= 20 for s in SERIALS):
        if time.monotonic() > deadline:
            raise ServiceError("not every sensor streams")
        await asyncio.sleep(0.2)
    assert all(service.bus.state(i)["sampling"] == "1" for i in (1, 2, 3))
    await client.send(json.dumps({"type": "ConfigureDevice", "serial_number": mark, "sample_period_us": 10000}))
    return await client.expect_log(f'No sensor has the serial number "{mark}" named by ConfigureDevice')


def tests(service, screen, start_tray):
    def ended_in_order(before, how, mark):
        status = service.ended()
        lines = service.log_text()[before:].splitlines()
        assert status == 0, (how, status, lines[-5:])
        assert lines and lines[-1].endswith(LAST_RECORD), (how, lines[-5:])
        assert any(line.endswith(mark["message"]) for line in lines), (how, "the record received is not in the file")
        sampling = {i: service.bus.state(i)["sampling"] for i in (1, 2, 3)}
        assert set(sampling.values()) == {"0"}, (how, sampling)

    def case(how, signal_first):
        async def check():
            client = await service.client()
            mark = await sampling_with_a_record_just_received(service, client, f"MARK-{how}")
            before = len(service.log_text())
            if signal_first:
                os.kill(service.pid(), signal.SIGTERM)
                time.sleep(0.02)
            screen.end()
            ended_in_order(before, how, mark)
            screen.start()
            start_tray()
            service.start_again()
        check.__name__ = f"the_display_ending_{how}_ends_the_service_in_order"
        return check

    return [case("alone", False), case("20_ms_after_a_sigterm", True)]


def main():
    def set_up(work):
        need("trayer", "xdpyinfo")
        screen = VirtualScreen(work)
        screen.start()
        trays = []

        def start_tray():
            trays.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
                                           "--height", "40", "--SetDockType", "true"],
                                          env={**os.environ, "DISPLAY": screen.display},
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(1)

        def clean_up():
            for tray in trays:
                tray.kill()
                tray.wait()
            screen.end()

        start_tray()
        service = ServiceOnTheDesktop(*sys.argv[1:4], work, BUS_ARGS, display=screen.display)
        return service, tests(service, screen, start_tray), clean_up

    return run_on_the_desktop("vesk-e2e-display-end-", set_up)


if __name__ == "__main__":
    sys.exit(main())
