"""A close that comes while a Qo sensor is still inside its start: SIGTERM, SIGHUP or a
client's VeskExit, while the start reply of sensor 1 comes 800 ms late or is lost.

Run by CTest:
    qo_close_in_start.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

Three simulated sensors under qo-sim-bus with --keep, so the bus and its sensors stay
after the service ends and tell what they do then. The service's end must wait for the
sensor thread that is still waiting for its reply: once the process is gone, no
simulated sampler may run, by the simulated bus's own state.
"""
import asyncio
import json
import os
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sim_bus_service import devices_listed, each_idle, run_on_sim_bus  # noqa: E402
from vesk_service import ServiceError  # noqa: E402

BUS_ARGS = ["--keep", "--sensors", "3", "--buses", "2"]
SERIALS = {1: "QO-KOR-000001", 2: "QO-KOR-000002", 3: "QO-KOR-000003"}
ALL = {"usb#vid_06ec&pid_0001#qo-kor-000001#1-1", "usb#vid_06ec&pid_0001#qo-kor-000002#2-1",
       "usb#vid_06ec&pid_0001#qo-kor-000003#1-2"}
LAST_RECORD = "Vesk exiting ..."
START_LINE = ">in/sampler/start"
FAULTS = {"late": f"late 1 {START_LINE} 800", "lost": f"lose-reply 1 {START_LINE}"}


def start_command():
    sensors = [{"serial_number": s, "sample_period_us": 10000} for s in SERIALS.values()]
    return json.dumps({"type": "StartSampling", "sensors": sensors})


def tests(service):
    bus = service.bus

    def sampling():
        return {i: bus.state(i)["sampling"] == "1" for i in SERIALS}

    async def all_idle(client, timeout=20):
        """Waits until all three are listed and each has said it does not sample."""
        await devices_listed(client, lambda ids: set(ids) == ALL, timeout=timeout)
        await each_idle(client, SERIALS.values(), timeout, since=0)

    async def sensor_1_in_its_start(fault):
        """A client, its sensors listed and idle, and sensor 1 sampling with its start's
        reply still owed: the start line was taken, the reply is late or lost."""
        client = await service.client()
        await all_idle(client)
        bus.command(FAULTS[fault])
        await client.send(start_command())
        deadline = time.monotonic() + 10
        while bus.state(1)["sampling"] != "1":
            if time.monotonic() > deadline:
                raise ServiceError(f"sensor 1 did not take its start: {sampling()}")
            await asyncio.sleep(0.02)
        return client

    def ended_with_nothing_sampling(before, case):
        status = service.ended()
        lines = service.log_text()[before:].splitlines()
        assert status == 0, (case, status, lines[-8:])
        assert lines and lines[-1].endswith(LAST_RECORD), (case, lines[-8:])
        # The bus outlives the service: what samples now was left sampling by its end.
        assert not any(sampling().values()), (case, sampling(), lines[-12:])

    def close_case(how, fault):
        async def check():
            before = len(service.log_text())
            client = await sensor_1_in_its_start(fault)
            if how == "VeskExit":
                await client.send('{"type":"VeskExit"}')
            else:
                os.kill(service.pid(), getattr(signal, how))
            try:
                ended_with_nothing_sampling(before, (how, fault))
            finally:
                service.start_again()  # the next case finds what this one left
        check.__name__ = f"a_{how.lower()}_while_the_start_reply_is_{fault}_leaves_no_sampler_running"
        return check

    return [close_case(how, fault) for how in ("SIGTERM", "SIGHUP", "VeskExit") for fault in ("late", "lost")]


def main():
    return run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=120, prefix="vesk-e2e-qo-close-in-start-")


if __name__ == "__main__":
    sys.exit(main())
