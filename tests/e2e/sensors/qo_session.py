"""What a desktop session does to the service while Qo sensors sample: a terminal's
hang-up, a logout's SIGTERM then SIGHUP, and a crash with a start after it.

Run by CTest:
    qo_session.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

Three simulated sensors under qo-sim-bus with --keep, so the bus and its sensors stay
while the service ends and starts again on them. Each signal goes to the service's
own process. An orderly end writes "Vesk exiting ..." and stops every sampler, so
the next start finds them idle; a crash (SIGKILL) leaves them streaming, and the next
start must find, stop and list them, and serve fresh samples.
"""
import asyncio
import json
import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sample_streams import check_numbered, samples_of  # noqa: E402
from sim_bus_service import devices_listed, each_idle, run_on_sim_bus  # noqa: E402
from vesk_service import ServiceError  # noqa: E402

BUS_ARGS = ["--keep", "--sensors", "3", "--buses", "2", "--set", "3", "format=binary", "--set", "3", "frame=10"]
SERIALS = {1: "QO-KOR-000001", 2: "QO-KOR-000002", 3: "QO-KOR-000003"}
ALL = {"usb#vid_06ec&pid_0001#qo-kor-000001#1-1", "usb#vid_06ec&pid_0001#qo-kor-000002#2-1",
       "usb#vid_06ec&pid_0001#qo-kor-000003#1-2"}
PERIOD_US = 10000
LAST_RECORD = "Vesk exiting ..."


def start_command():
    sensors = [{"serial_number": s, "sample_period_us": PERIOD_US} for s in SERIALS.values()]
    return json.dumps({"type": "StartSampling", "sensors": sensors})


def tests(service):
    bus = service.bus

    def sampling():
        return {i: bus.state(i)["sampling"] == "1" for i in SERIALS}

    async def streaming(client):
        """Starts all three and waits until each has sent fresh samples: numbered from 0."""
        await devices_listed(client, lambda ids: set(ids) == ALL, timeout=20)
        client.mark()
        start = len(client.events)
        await client.send(start_command())
        deadline = time.monotonic() + 20
        while True:
            got = samples_of(client.events[start:])
            if all(len(got.get((s, 0), [])) >= 20 for s in SERIALS.values()):
                break
            if time.monotonic() > deadline:
                raise ServiceError(f"not every sensor streams: {sorted((k, len(v)) for k, v in got.items())}")
            await asyncio.sleep(0.2)
        for serial in SERIALS.values():
            check_numbered(got[(serial, 0)], 0, serial)
        assert all(sampling().values()), sampling()

    async def each_started_idle(client, timeout=15):
        """Waits for a DeviceInfo of each sensor that says it does not sample. The list
        names a sensor still starting too; its DeviceInfo comes once its start-up is done,
        a stream found running stopped."""
        await each_idle(client, SERIALS.values(), timeout)

    def run_log(before):
        """The log lines this run of the service wrote (the file goes on across runs)."""
        return service.log_text()[before:].splitlines()

    def ended_in_order(before, how):
        status = service.ended()
        lines = run_log(before)
        assert status == 0, (how, status, lines[-5:])
        assert lines and lines[-1].endswith(LAST_RECORD), (how, lines[-5:])
        assert sum(line.endswith(LAST_RECORD) for line in lines) == 1, (how, lines[-10:])
        assert "Close requested. Exiting." in "\n".join(lines), how
        # The samplers were told to stop before the end: the next start finds them idle.
        assert not any(sampling().values()), (how, sampling())

    async def a_hang_up_mid_stream_ends_in_order():
        client = await service.client()
        await streaming(client)
        before = len(service.log_text())
        os.kill(service.pid(), signal.SIGHUP)
        ended_in_order(before, "SIGHUP")
        service.start_again()

    async def a_logout_sigterm_then_sighup_ends_once_in_order():
        client = await service.client()
        await streaming(client)
        before = len(service.log_text())
        pid = service.pid()
        os.kill(pid, signal.SIGTERM)
        await asyncio.sleep(0.1)
        os.kill(pid, signal.SIGHUP)
        ended_in_order(before, "SIGTERM, SIGHUP")
        service.start_again()

    async def after_a_crash_every_sensor_is_found_streaming_stopped_listed_and_samples_afresh():
        client = await service.client()
        await streaming(client)
        os.kill(service.pid(), signal.SIGKILL)
        assert service.ended() == 128 + signal.SIGKILL
        await asyncio.sleep(0.5)
        assert all(sampling().values()), f"a crash stops no sampler: {sampling()}"
        service.start_again()
        again = await service.client()
        await devices_listed(again, lambda ids: set(ids) == ALL, timeout=15)
        await each_started_idle(again)
        assert not any(sampling().values()), f"the start left samplers running: {sampling()}"
        await streaming(again)
        await again.send('{"type":"StopSampling"}')

    return [a_hang_up_mid_stream_ends_in_order, a_logout_sigterm_then_sighup_ends_once_in_order,
            after_a_crash_every_sensor_is_found_streaming_stopped_listed_and_samples_afresh]


def main():
    return run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=120, prefix="vesk-e2e-qo-session-")


if __name__ == "__main__":
    sys.exit(main())
