"""What docs/protocol.md and README.md tell a client author, checked against a run of the
real service with simulated Qo sensors.

Run by CTest:
    protocol_doc.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

Sensor 1 (bus 1) sends text samples, sensor 2 (bus 2) binary frames of 10 samples; the
simulators number their samples (sample i carries the value i). The checks run in this
order on one service: the first sees the sensors before any start.
"""
import asyncio
import json
import re
import subprocess
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sample_streams import binary_frame, stop_accounted  # noqa: E402
from sim_bus_service import devices_listed, run_on_sim_bus  # noqa: E402
from vesk_service import event_of  # noqa: E402

ROOT = Path(__file__).resolve().parents[3]
BUS_ARGS = ["--sensors", "2", "--buses", "2", "--set", "2", "format=binary", "--set", "2", "frame=10"]
TEXT, BINARY = "QO-KOR-000001", "QO-KOR-000002"


def doc_example(section):
    """The first ```json block of the "### <section>" of docs/protocol.md's Events."""
    text = (ROOT / "docs" / "protocol.md").read_text()
    events = text[text.index("\n## Events\n"):]
    part = events[events.index(f"\n### {section}\n"):]
    return re.search(r"```json\n(.*?)\n```", part, re.S)[1].encode()


def readme_client():
    """The README's Python client."""
    return re.search(r"```python\n(.*?)\n```", (ROOT / "README.md").read_text(), re.S)[1]


def start_command(serial, period_us):
    return json.dumps({"type": "StartSampling", "sensors": [{"serial_number": serial, "sample_period_us": period_us}]})


def of_sensor(serial, event_type):
    def matches(raw):
        event = event_of(raw) or {}
        return event.get("type") == event_type and event.get("serial_number") == serial
    return matches


async def stopped(client, serials):
    """Sends StopSampling; waits for each sensor's DeviceInfo that says it stopped."""
    client.mark()
    await client.send('{"type":"StopSampling"}')
    for serial in serials:
        await client.expect(lambda raw, s=serial: of_sensor(s, "DeviceInfo")(raw) and event_of(raw)["sampling"] is False,
                            what=f"{serial} stopped")


async def status(client):
    client.mark()
    await client.send('{"type":"CheckStatus"}')
    raw, event = await client.expect_type("VeskStatus")
    return client.events.index(raw), event


def tests(service):
    async def device_info_before_the_first_start():
        client = await service.client()
        await devices_listed(client, lambda ids: len(ids) == 2)
        client.mark()
        await client.send('{"type":"DevicesInfo"}')
        infos = {}
        while len(infos) < 2:
            _, info = await client.expect_type("DeviceInfo")
            infos[info["serial_number"]] = info
        for info in infos.values():
            # Null until a start or a ConfigureDevice sets a period.
            assert info["sample_period_us"] is None and info["error"] is None, info
            # The buses in the order the service first met them, from 0; the bus of the
            # instance id is the system's.
            assert info["device_instance_id"].endswith(("#1-1", "#2-1")), info
        assert {i["usb_root_hub"] for i in infos.values()} == {0, 1}, infos
        await client.close()

    async def log_records_reach_a_client_from_its_connection_on():
        first = await service.client()
        await first.send('{"type":"NoSuchCommand"}')
        fault = await first.expect(lambda raw: (event_of(raw) or {}).get("type") == "Log"
                                   and "NoSuchCommand" in event_of(raw)["message"], what="the parse fault")
        second = await service.client()
        await second.send('{"type":"VeskVersion"}')
        await second.expect_type("VeskVersion")
        assert fault not in second.events, "a record from before the connection reached the later client"
        await first.close()
        await second.close()

    async def a_text_sample_is_one_line_of_the_sensor():
        client = await service.client()
        await client.send(start_command(TEXT, 10000))
        first = await client.expect(of_sensor(TEXT, "TimeSeriesData"), what="a text sample")
        assert first == doc_example("TimeSeriesData"), first
        for _ in range(20):
            await client.expect(of_sensor(TEXT, "TimeSeriesData"), what="a text sample")
        await stopped(client, [TEXT])
        texts = [event_of(raw) for raw in client.events if of_sensor(TEXT, "TimeSeriesData")(raw)]
        for n, event in enumerate(texts):
            # One line an event: one block, its channel, the value and its newline.
            assert [(b["channel"], bytes(b["values"])) for b in event["samples"]] == [(0, f"{n}\n".encode())], event
        await client.close()

    async def binary_frames_as_the_table_says():
        client = await service.client()
        await client.send(start_command(BINARY, 1000))
        raw = await client.expect(lambda r: r[:1] == b"\x01", what="a binary frame")
        s = int.from_bytes(raw[1:3], "little")
        d = int.from_bytes(raw[3 + s:5 + s], "little")
        assert raw[3:3 + s].decode() == BINARY and raw[5 + s:5 + s + d].decode() == "QO-KOR", raw[:40]
        n = int.from_bytes(raw[6 + s + d:10 + s + d], "little")
        padding = (s + d) % 2
        assert raw[10 + s + d:10 + s + d + padding] == b"\0" * padding and len(raw) == 10 + s + d + padding + n
        assert binary_frame(raw) == (BINARY, 0, list(range(10))), binary_frame(raw)
        await stopped(client, [BINARY])
        await client.close()

    async def the_status_counters():
        one, two = await service.client(), await service.client()
        at, before = await status(one)
        two.mark()
        await one.send(json.dumps({"type": "StartSampling", "sensors": [
            {"serial_number": TEXT, "sample_period_us": 1000}, {"serial_number": BINARY, "sample_period_us": 1000}]}))
        await asyncio.sleep(1)
        await stopped(one, [TEXT, BINARY])
        await asyncio.sleep(0.5)
        end, after = await status(one)
        got = one.events[at + 1:end + 1]
        text_bytes = sum(len(b["values"]) for raw in got if of_sensor(TEXT, "TimeSeriesData")(raw)
                         for b in event_of(raw)["samples"])
        frames = [raw for raw in got if raw[:1] == b"\x01"]
        assert text_bytes > 0 and frames, "no samples came"
        # Four times the text bytes; the binary frames add nothing.
        assert after["sample_bytes_sent"] - before["sample_bytes_sent"] == 4 * text_bytes, (before, after, text_bytes)
        # Every event since the start of the service, once, whatever the number of clients.
        assert after["events_transmitted"] - before["events_transmitted"] == len(got), (before, after, len(got))
        assert after["devices_connected"] == 0 and after["clients_connected"] == 2, after
        await one.close()
        await two.close()

    async def the_last_samples_before_a_stop_are_dropped_and_told():
        client = await service.client()
        client.start = len(client.events)
        await client.send(start_command(TEXT, 100))
        await client.expect(of_sensor(TEXT, "TimeSeriesData"), what="a text sample")
        await asyncio.sleep(0.5)
        stopped_from = {client: len(client.events)}
        await client.send('{"type":"StopSampling"}')
        # Every sample of the run arrived, or was named by a leftover Warn.
        await stop_accounted([client], service.bus, 1, TEXT, stopped_from, "text at 100 us")
        await client.close()

    async def the_readme_client_decodes_and_counts():
        for serial in (TEXT, BINARY):
            code = readme_client()
            code = code.replace('os.path.expanduser("~/.config/Thorneval/Qo Zizurada")', repr(str(service.config_dir)))
            code = code.replace("65495", str(service.port)).replace("QO-KOR-000001", serial)
            run = await asyncio.to_thread(subprocess.run, ["/usr/bin/python3", "-c", code], capture_output=True,
                                          text=True, timeout=60)
            assert run.returncode == 0, run.stderr
            counts = eval(run.stdout)  # its dict of counts
            assert list(counts) == [(serial, 0)] and counts[serial, 0] >= 3000, run.stdout

    return [device_info_before_the_first_start, log_records_reach_a_client_from_its_connection_on,
            a_text_sample_is_one_line_of_the_sensor, binary_frames_as_the_table_says, the_status_counters,
            the_last_samples_before_a_stop_are_dropped_and_told, the_readme_client_decodes_and_counts]


if __name__ == "__main__":
    sys.exit(run_on_sim_bus(sys.argv[1:], BUS_ARGS, tests, timeout=120, prefix="vesk-protocol-doc-"))
