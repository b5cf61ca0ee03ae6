"""Every command of the protocol against the real service with no sensor attached.

usage: protocol.py VESK_BINARY
The checks run in order on one freshly started service and keep a ledger of the
commands it has taken, so every VeskStatus is checked to the byte.
"""
import asyncio
import json
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from vesk_service import VeskService, event_of, is_json, run_checks  # noqa: E402

CLIENT_LOOP_FILE = "src/server/websocket_server/client_loop.cpp"
PROTOCOL_DOC = Path(__file__).resolve().parents[3] / "docs" / "protocol.md"
NO_CLIENTS = "No active clients/websockets"
UDEV_RULE = "70-vesk-qo-sensor.rules"
RULE_FOLDERS = ("/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                "/usr/lib/udev/rules.d", "/lib/udev/rules.d")

service = None
started_at = None
# Commands the command handler has taken so far: ours, and the StopSampling that a
# client thread sends when the last client leaves.
ledger = {"commands": 0}


def driver_state():
    """Without a sensor the driver counts as installed only through the udev rule."""
    installed = any((Path(folder) / UDEV_RULE).exists() for folder in RULE_FOLDERS)
    return "Installed" if installed else "NotInstalled"


def status_bytes(commands, events, clients, uptime, sample_bytes=0, disconnects=0):
    return ('{"Ok":{"type":"VeskStatus","vesk_version":"1.5.1",'
            f'"commands_received":{commands},"events_transmitted":{events},'
            f'"sample_bytes_sent":{sample_bytes},"clients_connected":{clients},'
            f'"vesk_uptime_seconds":{uptime},"devices_connected":0,'
            f'"device_disconnects":{disconnects},"device_restarts":0}}}}').encode()


VERSION_EVENT = b'{"Ok":{"type":"VeskVersion","version":"1.5.1"}}'
NO_DEVICES_EVENT = b'{"Ok":{"type":"DevicesInfo","device_instance_id":[]}}'


def driver_status_event():
    return ('{"Ok":{"type":"DriverStatus","tindrake_driver":{"type":"%s"},"windows_version":0}}'
            % driver_state()).encode()


async def send_commands(client, commands):
    for command in commands:
        await client.send(command)
    ledger["commands"] += len(commands)


async def check_status(client, clients=1):
    """CheckStatus; the reply checked to the byte against the ledger. Returns it."""
    await send_commands(client, ['{"type":"CheckStatus"}'])
    expected = ledger["commands"]

    def answer(raw):
        event = event_of(raw) or {}
        return event.get("type") == "VeskStatus" and event["commands_received"] == expected
    start = client._seen
    try:
        raw = await client.expect(answer, what=f"VeskStatus with commands_received {expected}")
    except Exception:
        seen = [e for e in map(event_of, client.events[start:]) if e and e["type"] in ("VeskStatus", "Log")]
        print("\n".join(map(str, seen)))
        raise
    status = event_of(raw)
    uptime = status["vesk_uptime_seconds"]
    assert 0 <= uptime <= time.monotonic() - started_at + 1, status
    assert raw == status_bytes(ledger["commands"], status["events_transmitted"], clients, uptime), raw
    return status


async def leave(client):
    """Closes the last client and waits until the service has seen it go; its thread
    sends StopSampling."""
    before = service.log_text().count(NO_CLIENTS)
    await client.close()
    ledger["commands"] += 1
    for _ in range(100):
        if service.log_text().count(NO_CLIENTS) > before:
            return
        await asyncio.sleep(0.05)
    raise AssertionError("the service did not see the last client leave")


async def first_contact():
    """Version, driver status, device list and status of a service that has just started."""
    client = await service.client()
    await send_commands(client, ['{"type":"VeskVersion"}', '{"type":"Drivers","command":{"type":"DriverStatus"}}',
                                 '{"type":"DevicesInfo"}'])
    assert (await client.expect_type("VeskVersion"))[0] == VERSION_EVENT
    assert (await client.expect_type("DriverStatus"))[0] == driver_status_event()
    assert (await client.expect_type("DevicesInfo"))[0] == NO_DEVICES_EVENT
    first = await check_status(client)
    assert first["commands_received"] == 4, first
    # Between two status events the count grows by exactly what this client received.
    client.mark()
    received_before = len(client.events)
    second = await check_status(client)
    received = len(client.events) - received_before
    assert second["events_transmitted"] - first["events_transmitted"] == received, (first, second, received)
    await leave(client)


# Each command (object and array forms) with the display text its Info record shows;
# None where the command is left out of that record.
EVERY_COMMAND = [
    ('{"type":"CloseDevices"}', "CloseDevices"),
    ('{"type":"CloseDevice","serial_number":"S-1"}', 'CloseDevice { serial_number: "S-1" }'),
    ('{"serial_number":"S-2","type":"Connect"}', 'Connect { serial_number: "S-2" }'),
    ('["Connect","S-3"]', 'Connect { serial_number: "S-3" }'),
    ('{"type":"StopSampling","ignored":[1,{"x":null}]}', "StopSampling"),
    ('{"type":"DevicesInfo"}', "DevicesInfo"),
    ('{"type":"CheckStatus"}', "CheckStatus"),
    ('{"type":"ConfigureDevice","serial_number":"S-1","sample_period_us":1000}',
     'ConfigureDevice { serial_number: "S-1", sample_period_us: 1000, device_mode: None }'),
    ('{"type":"ConfigureDevice","serial_number":"S-1","sample_period_us":4294967295,"device_mode":"fast"}',
     'ConfigureDevice { serial_number: "S-1", sample_period_us: 4294967295, device_mode: Some("fast") }'),
    ('{"type":"RestartDevice","serial_number":"S-1"}', 'RestartDevice { serial_number: "S-1" }'),
    ('{"type":"UpdateFirmware"}', "UpdateFirmware"),
    ('{"type":"Drivers","command":{"type":"DriverStatus"}}', "Drivers { command: DriverStatus }"),
    ('{"type":"Drivers","command":{"type":1}}', "Drivers { command: DetectInstalled }"),
    ('{"type":"Drivers","command":["OpenWindowsUpdate"]}', "Drivers { command: OpenWindowsUpdate }"),
    ('{"type":"ZeroInputs","serial_number":"S-1"}', 'ZeroInputs { serial_number: "S-1" }'),
    ('{"type":"VeskVersion"}', "VeskVersion"),
    ('{"type":"AnalogOutSamples","serial_number":"S-1","channel":0,"samples":[-32768,0,32767],'
     '"samples_generation":1}', None),
    ('{"type":"Stimulate","serial_number":"S-1","channel":1,"samples":[1,2,3],"samples_generation":2}',
     "Stimulate: S-1 Channel: 1 Samples: 3 Generation: 2"),
    ('{"type":"ZeRezediModesInfo","serial_number":"S-1"}', 'ZeRezediModesInfo { serial_number: "S-1" }'),
    ('{"type":"SpecCalibrate"}', "SpecCalibrate { serial_number: None }"),
    ('{"type":"SpecWarmupStatus","serial_number":"S-1"}', 'SpecWarmupStatus { serial_number: Some("S-1") }'),
    ('{"type":"TakeDarkSample","serial_number":null}', "TakeDarkSample { serial_number: None }"),
]


# The commands with checks of their own instead of a line above.
OWN_CHECKS = {"StartSampling", "VeskExit"}


def documented_commands():
    """The "### Name" sections under "## Commands" of docs/protocol.md, which
    protocol_doc_test holds to every command the parser knows."""
    names, in_commands = set(), False
    for line in PROTOCOL_DOC.read_text().splitlines():
        if line.startswith("## "):
            in_commands = line == "## Commands"
        elif in_commands and line.startswith("### "):
            names.add(line[4:])
    return names


def command_type(text):
    command = json.loads(text)
    return command[0] if isinstance(command, list) else command["type"]


def log_events(raws):
    return [e for e in map(event_of, raws) if e and e["type"] == "Log"]


async def every_command():
    """Each command is taken, logged with its display text, and answers as it should
    with no sensor attached; nothing fails, and only the unknown serial numbers warn."""
    covered = {command_type(command) for command, _ in EVERY_COMMAND} | OWN_CHECKS
    assert covered == documented_commands(), ("a command without its line", documented_commands() ^ covered)
    client = await service.client()
    start = len(client.events)
    await send_commands(client, [command for command, _ in EVERY_COMMAND])
    await send_commands(client, ['{"type":"DevicesInfo"}'])  # the backend answers in order: a fence
    devices_commands = 2
    await check_status(client)
    while sum(1 for raw in client.events[start:] if raw == NO_DEVICES_EVENT) < devices_commands:
        await client.expect(lambda raw: raw == NO_DEVICES_EVENT, what="DevicesInfo")
    await asyncio.sleep(0.5)  # anything else the commands caused
    received = client.events[start:]

    logs = log_events(received)
    shown = [log["message"].removeprefix("Received command from client: ") for log in logs
             if log["message"].startswith("Received command from client: ")]
    expected = [text for _, text in EVERY_COMMAND if text is not None] + ["DevicesInfo", "CheckStatus"]
    assert shown == expected, shown
    # No sensor is attached: the two ConfigureDevice name a serial number nobody has.
    warned = [log["message"] for log in logs if log["level"] == "WARN"]
    assert warned == ['No sensor has the serial number "S-1" named by ConfigureDevice'] * 2, warned
    for log in logs:
        assert log["level"] in ("INFO", "WARN"), log

    answers = sorted(raw for raw in received if event_of(raw)["type"] not in ("Log", "VeskStatus"))
    assert answers == sorted([NO_DEVICES_EVENT] * devices_commands + [driver_status_event()] * 2 +
                             [VERSION_EVENT]), answers
    statuses = [event_of(raw) for raw in received if event_of(raw)["type"] == "VeskStatus"]
    assert len(statuses) == 2, statuses
    await leave(client)


# A text that does not parse, and the exact text of its Error record.
PARSE_FAULTS = [
    ("", "EOF while parsing a value at line 1 column 0"),
    ("  \n ", "EOF while parsing a value at line 2 column 1"),
    ("nope", "expected ident at line 1 column 2"),
    ('{"type":"StopSampling"} {}', "trailing characters at line 1 column 25"),
    ('{"type":"Connect"}', "missing field `serial_number` at line 1 column 18"),
    ('{\n"type": "Connect"\n}', "missing field `serial_number` at line 3 column 1"),
    ('{"serial_number":"S-1"}', "missing field `type` at line 1 column 23"),
    ('{"type":"Connect","serial_number":null}', "invalid type: null, expected a string at line 1 column 39"),
    ('{"type":"ConfigureDevice","serial_number":"S","sample_period_us":-1}',
     "invalid value: integer `-1`, expected u32 at line 1 column 68"),
    ('{"type":"ZeroInputs","serial_number":7}',
     "invalid type: integer `7`, expected a string at line 1 column 39"),
    ('{"type":"AnalogOutSamples","serial_number":"S","channel":256,"samples":[],"samples_generation":0}',
     "invalid value: integer `256`, expected u8 at line 1 column 97"),
    ('{"type":"Stimulate","serial_number":"S","channel":1.0,"samples":[],"samples_generation":0}',
     "invalid type: floating point `1.0`, expected u8 at line 1 column 90"),
    ('["Connect"]', "invalid length 0, expected struct variant Command::Connect with 1 element at line 1 column 11"),
    ('["Connect","a","b"]', "invalid length 2, expected 1 element in sequence at line 1 column 19"),
    ('{"type":"Drivers","command":{"type":3}}',
     "invalid value: integer `3`, expected variant index 0 <= i < 3 at line 1 column 39"),
    ('42', "invalid type: integer `42`, expected internally tagged enum Command at line 1 column 2"),
]


async def parse_faults():
    """Faults arrive as Error Log events with their exact texts; nothing else happens
    and the connection stays open."""
    client = await service.client()
    for index, (text, fault) in enumerate(PARSE_FAULTS):
        if index and index % 9 == 0:
            await asyncio.sleep(1.1)  # a client's faults are logged at most ten times a second
        await client.send(text)
        log = await client.expect_log("Unable to parse command " + fault)
        assert log["level"] == "ERROR" and log["file"] == CLIENT_LOOP_FILE, log
    await client.send(b"\xff\xfe{}")
    log = await client.expect_log("Unable to parse command UTF-8 encoding error")
    assert log["level"] == "ERROR", log
    # A binary message with the UTF-8 of a command is a command.
    await send_commands(client, [b'{"type":"VeskVersion"}'])
    assert (await client.expect_type("VeskVersion"))[0] == VERSION_EVENT
    await check_status(client)  # none of the faults was counted as a command
    await leave(client)


async def start_sampling_unknown_serials():
    """Sampling sensors that are not there starts nothing: no samples, no offsets, one
    Error naming each serial."""
    client = await service.client()
    await send_commands(client, [
        '{"type":"StartSampling","sensors":[{"serial_number":"NOPE-1","sample_period_us":1000},'
        '["NOPE-2",500,null,{"channel":0,"sampler_interval":100,"samples":[1,2,3],"gain_id":1,'
        '"samples_generation":7}]]}'])
    await client.expect_log("Received command from client: StartSampling: [NOPE-1, NOPE-2 (StartAnalogOutChannel "
                            "{ channel: 0, sampler_interval: 100, samples: 3, gain_id: 1, samples_generation: 7 })]")
    later = await client.silence(2.5)  # two ticks of the command handler
    unknown = {f'No sensor has the serial number "{serial}" named by StartSampling' for serial in ("NOPE-1", "NOPE-2")}
    not_started = ("Sensors that did not start sampling: NOPE-1 (no sensor has this serial number); "
                   "NOPE-2 (no sensor has this serial number)")
    errors = [raw for raw in later if is_json(raw) and "Error" in json.loads(raw)]
    assert errors == [json.dumps({"Error": {"Error": not_started}}, separators=(",", ":")).encode()], errors
    for raw in later:
        if raw in errors:
            continue
        assert is_json(raw), f"a sample frame arrived: {raw[:40]!r}"
        assert event_of(raw)["type"] == "Log", raw  # no offsets: no sensor started
        assert event_of(raw)["level"] == "INFO" or event_of(raw)["message"] in unknown | {not_started}, raw
    warned = {log["message"] for log in log_events(client.events) if log["level"] == "WARN"}
    assert unknown <= warned, warned
    await check_status(client)  # sample_bytes_sent is still 0
    await send_commands(client, ['{"type":"StopSampling"}', '{"type":"StartSampling","sensors":[]}',
                                 '{"type":"StopSampling"}'])
    await client.expect_log("Received command from client: StartSampling: []")
    await check_status(client)
    await leave(client)


async def two_clients():
    """Two clients at once see the same events, byte for byte and in the same order;
    one leaving leaves the other served."""
    first = await service.client()
    second = await service.client()
    await asyncio.sleep(0.3)  # both registered
    await send_commands(first, ['{"type":"CloseDevice","serial_number":"two-clients-start"}'])
    await first.expect_log('Received command from client: CloseDevice { serial_number: "two-clients-start" }')
    await second.expect_log('Received command from client: CloseDevice { serial_number: "two-clients-start" }')
    from_first, from_second = len(first.events) - 1, len(second.events) - 1
    await send_commands(second, ['{"type":"VeskVersion"}', '{"type":"DevicesInfo"}'])
    # Taken by the command handler (the backend answered) before first's commands.
    await second.expect(lambda raw: raw == NO_DEVICES_EVENT, what="DevicesInfo")
    await send_commands(first, ['{"type":"Drivers","command":{"type":"DriverStatus"}}'])
    await check_status(first, clients=2)
    await first.expect(lambda raw: raw == NO_DEVICES_EVENT, since=from_first, what="DevicesInfo")
    await send_commands(second, ['{"type":"CloseDevice","serial_number":"two-clients-end"}'])
    end = 'Received command from client: CloseDevice { serial_number: "two-clients-end" }'
    await first.expect_log(end)
    await second.expect_log(end)
    assert first.events[from_first:] == second.events[from_second:len(second.events)]

    port = second.ws.local_address[1]
    await second.close()
    await first.expect_log(f"Received DISCONNECT for addr: 127.0.0.1:{port}")
    await first.expect_log("Active connections still exist: (#conn = 1)")
    await check_status(first, clients=1)  # no StopSampling was sent
    await leave(first)


async def vesk_exit():
    """VeskExit: a last status event, then the process ends with 0 within a second."""
    client = await service.client()
    await send_commands(client, ['{"type":"VeskExit"}'])
    sent = time.monotonic()
    raw, status = await client.expect_type("VeskStatus")
    assert raw == status_bytes(ledger["commands"], status["events_transmitted"], 1,
                               status["vesk_uptime_seconds"]), raw
    # Waited for off the event loop, which answers the service's close frame meanwhile.
    code = await asyncio.get_running_loop().run_in_executor(None, service.wait, 5)
    took = time.monotonic() - sent
    assert code == 0, code
    assert took < 1.0, f"the service took {took:.2f} s to end"
    assert "Vesk exiting ..." in service.log_text()


def main():
    global service, started_at
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-protocol-") as work:
        service = VeskService(sys.argv[1], work)
        started_at = time.monotonic()
        service.start()
        try:
            return run_checks(service, [first_contact, every_command, parse_faults,
                                        start_sampling_unknown_serials, two_clients, vesk_exit])
        finally:
            service.kill()


if __name__ == "__main__":
    sys.exit(main())
