"""A long session of one client, replayed many times against the real service with no
sensor attached: malformed commands a little over 100 ms apart, then the accepted
commands one after another (each sent once the Info record of the one before is back),
then binary, fragmented and control frames and a CheckStatus. The backend answers the
DevicesInfo among them: in every replay its answer comes within a pacing interval of
the command. (The stall this guards against held it for over 3 s, past the VeskStatus
of the later CheckStatus; a few milliseconds' wait of the backend, opening a sensor
say, can put it there too, so the order alone proves nothing.)

usage: session_replay.py VESK_BINARY [QO_SIM_BUS UMOCKDEV_WRAPPER]
With qo-sim-bus the service runs beside a Ze Rezedi sensor that never answers: each
replay's CloseDevices ends its sensor thread and the next scan starts one anew, while the
device keeps its pace: opened (INIT) again after 4 s, then twice as long each time, one
Error for its failure a minute at most, and listed with its open error.
VESK_REPLAYS sets the number of replays (default 17); each sends VESK_REPLAY_FAULTS
malformed commands (default 12), the first one 80.
"""
import asyncio
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sim_bus_service import ServiceOnSimBus  # noqa: E402
from vesk_service import VeskService, event_of, run_checks  # noqa: E402

REPLAYS = int(os.environ.get("VESK_REPLAYS", "17"))
FAULTS = int(os.environ.get("VESK_REPLAY_FAULTS", "12"))
FIRST_FAULTS = 80
FAULT_SPACING = 0.105  # just over the tenth of a second that holds ten fault records
# The backend pauses 20 ms between cycles while a client is connected, and a command
# ends the pause; the rest is the round trip through TLS and four threads, which a
# loaded 2-core machine stretches. The stall this guards against lasted over 3 s.
ANSWER_BOUND = 0.8
RECORD = "Received command from client: "

# Serial numbers that no sensor has. AnalogOutSamples has no Info record.
ACCEPTED = [
    '{"type":"StopSampling"}',
    '{"type":"VeskVersion"}',
    '{"type":"CloseDevices"}',
    '{"type":"CloseDevice","serial_number":"RP-1"}',
    '{"type":"Connect","serial_number":"RP-1"}',
    '{"type":"RestartDevice","serial_number":"RP-1"}',
    '{"type":"UpdateFirmware"}',
    '{"type":"ZeroInputs","serial_number":"RP-1"}',
    '{"type":"ZeRezediModesInfo","serial_number":"RP-1"}',
    '{"type":"SpecCalibrate"}',
    '{"type":"SpecWarmupStatus","serial_number":"RP-1"}',
    '{"type":"TakeDarkSample","serial_number":null}',
    '{"type":"DevicesInfo"}',
    '{"type":"ConfigureDevice","serial_number":"RP-1","sample_period_us":1000}',
    '{"type":"Stimulate","serial_number":"RP-1","channel":1,"samples":[1,2,3],"samples_generation":2}',
    '{"type":"AnalogOutSamples","serial_number":"RP-1","channel":0,"samples":[-1,0,1],"samples_generation":3}',
    '{"type":"StartSampling","sensors":[{"serial_number":"RP-1","sample_period_us":1000}]}',
    '{"type":"Drivers","command":{"type":"DriverStatus"}}',
]
NO_DEVICES = b'{"Ok":{"type":"DevicesInfo","device_instance_id":[]}}'
SILENT_SENSOR = ["--sensors", "0", "--zr-sensors", "1", "--zr-silent"]
SILENT_ID = "usbhid:if=0:vid=2295:pid=16:path=/dev/hidraw0"
# While its thread holds it, the silent sensor is listed.
SILENT_LISTED = b'{"Ok":{"type":"DevicesInfo","device_instance_id":["' + SILENT_ID.encode() + b'"]}}'
OPEN_ERRORS = (f"Failed to start ZeRezedi ({SILENT_ID}) sensor: ", f"ZeRezedi ({SILENT_ID}) sensor still cannot be opened: ")
INIT = 0x1A
FIRST_PAUSE = 4.0
LONGEST_PAUSE = 60.0
# The open itself (the INIT reply's time-outs) and a scan's wait for a sensor closed by
# a replay come on top of the pause.
OPEN_AND_SCAN = 4.0

service = None
started_at = None
latencies = []
events_seen = []  # every replay client's events


def is_record(raw):
    event = event_of(raw) or {}
    return event.get("type") == "Log" and event.get("message", "").startswith(RECORD)


async def send_after_record(client, command):
    """Sends `command` and waits for its Info record; the index it was sent at."""
    sent_at = len(client.events)
    await client.send(command)
    if "AnalogOutSamples" not in str(command):
        await client.expect(is_record, what=f"the record of {command}", since=sent_at)
    return sent_at


async def replay(number, faults):
    client = await service.client()
    for n in range(faults):
        await client.send(f"replay {number} fault {n}")
        await asyncio.sleep(FAULT_SPACING)
    asked = None
    for command in ACCEPTED:
        if command == '{"type":"DevicesInfo"}':
            asked = (len(client.events), time.monotonic())
        await send_after_record(client, command)
    await send_after_record(client, b'{"type":"VeskVersion"}')
    await client.send(b"\xff\xfe")
    await client.send(iter(['{"type":"Vesk', 'Version"}']))  # fragmented text
    await client.expect(is_record, what="the record of the fragmented VeskVersion")
    await client.ws.ping(b"replay")  # its pong is not waited for
    await client.ws.pong(b"replay")
    await send_after_record(client, '{"type":"CheckStatus"}')
    await client.expect_type("VeskStatus", since=asked[0])
    since, asked_at = asked
    await client.expect(lambda raw: raw in (NO_DEVICES, SILENT_LISTED), what="the DevicesInfo answer", since=since)
    answer = client._seen - 1
    status = next(i for i in range(since, len(client.events))
                  if (event_of(client.events[i]) or {}).get("type") == "VeskStatus")
    took = client.arrived_at[answer] - asked_at
    latencies.append(took)
    await client.close()
    events_seen.extend(client.events)
    order = "after" if answer > status else "before"
    assert took <= ANSWER_BOUND, \
        f"replay {number}: DevicesInfo answered {took:.3f} s after its command, {order} the later VeskStatus"


async def replays():
    """Every replay's DevicesInfo is answered in time."""
    failures = []
    for number in range(REPLAYS):
        try:
            await replay(number, FIRST_FAULTS if number == 0 else FAULTS)
        except AssertionError as failure:
            failures.append(str(failure))
    if latencies:
        print(f"DevicesInfo answered after {statistics.median(latencies) * 1000:.1f} ms (median), "
              f"{max(latencies) * 1000:.1f} ms at most, in {len(latencies)} replays", flush=True)
    assert not failures, "\n".join(failures)
    if isinstance(service, ServiceOnSimBus):
        check_silent_sensor(time.monotonic() - started_at)


def check_silent_sensor(run):
    """Over the `run` seconds the silent sensor kept its pace (module docstring)."""
    opens = [int(line.split()[4]) / 1e6 for line in service.bus.command("zr-commands 1")
             if int(line.split()[2]) == INIT]
    errors = [line for line in service.log_text().splitlines()
              if " ERROR " in line and any(text in line for text in OPEN_ERRORS)]
    seen = [event_of(raw) or {} for raw in events_seen]
    told = [e for e in seen if e.get("type") == "Log" and e.get("level") == "ERROR"
            and e.get("message", "").startswith(OPEN_ERRORS)]
    listings = [e for e in seen if e.get("type") == "DeviceInfo" and e.get("device_instance_id") == SILENT_ID]
    print(f"the silent sensor in {run:.0f} s: opened at {[round(t - opens[0], 1) for t in opens]} s, "
          f"{len(errors)} Error records of its failure ({len(told)} seen by the replays' clients), "
          f"{len(listings)} listings", flush=True)
    assert len(errors) <= 1 + int(run // 60), f"Error records of its failure: {errors}"
    pause = FIRST_PAUSE
    for before, after in zip(opens, opens[1:]):
        assert after - before >= pause, f"opened {after - before:.1f} s after the open before, not {pause:.0f} s"
        pause = min(2 * pause, LONGEST_PAUSE)
    assert len(opens) >= (2 if run > FIRST_PAUSE + OPEN_AND_SCAN else 1), f"opened only {len(opens)} times"
    assert listings, "never listed"
    for info in listings:
        assert info.get("error") and info.get("sampling") is False, info


def main():
    global service, started_at
    started_at = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-replay-") as work:
        if len(sys.argv) == 4:
            service = ServiceOnSimBus(*sys.argv[1:4], work, SILENT_SENSOR)
        else:
            service = VeskService(sys.argv[1], work)
        service.start()
        try:
            return run_checks(service, [replays], timeout=60 + REPLAYS * (FAULTS * FAULT_SPACING + 10))
        finally:
            service.stop(timeout=15)


if __name__ == "__main__":
    sys.exit(main())
