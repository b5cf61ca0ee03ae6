"""The log folder on a full disk while Qo sensors sample: full before the start, and
filling while a client samples. Records that cannot be written are lost whole (no
line is torn), the loss is told once on standard error and to clients, and once space
returns one line in the log file counts them; sampling and clients go on. Full at the
end: the count is on standard error then, and first in the next run's lines.

Run by CTest:
    qo_full_disk.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

The script runs itself again in a private mount namespace (unshare -rm), where the log
folder is a small tmpfs that a filler file makes full. The port is found by connecting,
as the log file cannot tell it.
"""
import asyncio
import errno
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sample_streams import samples_of  # noqa: E402
from sim_bus_service import ServiceOnSimBus, devices_listed  # noqa: E402
from vesk_service import SERVER_PORTS, ServiceError, event_of, run_checks  # noqa: E402

BUS_ARGS = ["--sensors", "3", "--buses", "2"]
SERIALS = ["QO-KOR-000001", "QO-KOR-000002", "QO-KOR-000003"]
HEAD = r"\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d\d:\d\d)\] (ERROR|WARN|INFO|DEBUG|TRACE) "
LOG_LINE = re.compile(HEAD + r"(vesk_core(?:::[a-z_0-9]+)*|<unnamed>):(\d+): (.*)")
# The head of a record after the start of a line: a line torn and continued by the next.
TORN = re.compile(".+" + HEAD)
COUNTED = re.compile(r"(\d+) log records were lost: the log file could not be written: "
                     r"No space left on device \(os error 28\)")
BEING_LOST = "Log records are being lost: the log file "
PRIVATE = "VESK_E2E_PRIVATE_MOUNTS"


def fill(folder):
    """Fills the disk of `folder` with a filler file; returns its path."""
    filler = folder / "filler"
    with open(filler, "wb", buffering=0) as out:
        chunk = bytes(4096)
        try:
            while True:
                out.write(chunk)
        except OSError as error:
            if error.errno != errno.ENOSPC:
                raise
    return filler


class ServiceOnFullDisk(ServiceOnSimBus):
    """The service with its log folder on a 256 KiB tmpfs, full before it starts."""

    def start(self, timeout=20):
        self.log_dir.mkdir(parents=True, exist_ok=True)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(self.log_dir)], check=True)
        self.filler = fill(self.log_dir)
        self.service_pid = None
        self.starts += 1
        out = open(self.work / f"stdout-{self.starts}.txt", "w")
        self.process = subprocess.Popen([self.binary], env=self.environment(), cwd=self.work,
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.bus.output = self.work / f"stdout-{self.starts}.txt"
        self.bus.answers = 0
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            for port in SERVER_PORTS:
                try:
                    socket.create_connection(("localhost", port), timeout=1).close()
                    self.port = port
                    return port
                except OSError:
                    pass
            if self.process.poll() is not None:
                raise ServiceError(f"the service ended at start: {self.bus.output.read_text(errors='replace')}")
            time.sleep(0.1)
        raise ServiceError(f"the service did not listen within {timeout} s")

    def lines(self):
        return self.log_text().splitlines()


def file_stamp(client_stamp):
    """A Log event's RFC 3339 time as the log file writes it."""
    return client_stamp[:10] + " " + client_stamp[11:23] + " " + client_stamp[23:]


async def wait_until(condition, timeout, what):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise ServiceError(f"no {what} within {timeout} s")
        await asyncio.sleep(0.1)


def tests(service):
    def records():
        """(time, message) of each record in the file; a message may span lines."""
        text = service.log_text()
        assert text.endswith("\n"), f"the file ends in a torn line: {text[-80:]!r}"
        out = []
        for line in text.split("\n")[:-1]:
            assert not TORN.match(line), f"a torn line: {line!r}"
            match = LOG_LINE.fullmatch(line)
            if match:
                out.append((match.group(1), match.group(5)))
            else:
                assert out, f"the file starts inside a record: {line!r}"
                out[-1] = (out[-1][0], out[-1][1] + "\n" + line)
        return out

    def counted():
        return [int(m.group(1)) for m in map(COUNTED.search, service.lines()) if m]

    async def logged_now(client, serial):
        """The Log event of a record the service writes once this is called."""
        await client.send(json.dumps({"type": "ConfigureDevice", "serial_number": serial,
                                      "sample_period_us": 10000}))
        return await client.expect_log(f'No sensor has the serial number "{serial}" named by ConfigureDevice')

    def in_the_file(event):
        head, tail = f"[{file_stamp(event['timestamp'])}] ", ": " + event["message"]
        return any(line.startswith(head) and line.endswith(tail) for line in service.lines())

    def told_on_stderr():
        return service.bus.output.read_text(errors="replace").count(BEING_LOST)

    async def full_before_the_start_the_loss_is_told_and_counted_once_space_returns():
        # Told at the first write, a flush at most a second after the start.
        await wait_until(lambda: told_on_stderr() > 0, 5, "word on standard error of records lost")
        assert service.log_text() == "", "the full disk took lines"
        assert told_on_stderr() == 1, service.bus.output.read_text(errors="replace")
        client = await service.client()
        await devices_listed(client, lambda ids: len(ids) == 3, timeout=20)
        service.filler.unlink()
        await client.send('{"type":"CheckStatus"}')
        await wait_until(lambda: counted(), 10, "line counting the lost records")
        lines = service.lines()
        assert COUNTED.search(lines[0]) and " WARN vesk_core::logger:" in lines[0], lines[:2]
        assert counted()[0] > 10, counted()  # "Server listening" and the rest of the start
        records()
        assert told_on_stderr() == 1
        await client.close()

    async def filling_while_sampling_loses_whole_records_counted_and_sampling_goes_on():
        client = await service.client()
        await devices_listed(client, lambda ids: len(ids) == 3, timeout=20)
        sensors = [{"serial_number": s, "sample_period_us": 10000} for s in SERIALS]
        await client.send(json.dumps({"type": "StartSampling", "sensors": sensors}))
        await client.expect_type("StartTimeOffsets", timeout=20)
        filler = fill(service.log_dir)
        # Commands are logged: the rest of the last page fills, mid-line most likely.
        for _ in range(200):
            await client.send('{"type":"CheckStatus"}')
            await asyncio.sleep(0.01)
        notice = await client.expect(lambda raw: (event_of(raw) or {}).get("message", "").startswith(BEING_LOST),
                                     timeout=10, what="the Warn that records are being lost")
        assert event_of(notice)["level"] == "WARN", event_of(notice)
        sampled_from = len(client.events)
        await asyncio.sleep(2)
        for _ in range(20):
            await client.send('{"type":"CheckStatus"}')
        got = samples_of(client.events[sampled_from:])
        assert all(len(got.get((s, 0), [])) >= 50 for s in SERIALS), {k: len(v) for k, v in got.items()}
        filler.unlink()
        await client.send('{"type":"CheckStatus"}')
        await wait_until(lambda: len(counted()) == 2, 10, "second line counting the lost records")
        # Logged once the count is in the file, after every record it counts: the client
        # has them all once it has this one.
        await logged_now(client, "MARK-1")
        seen_until = len(client.events)
        # Logged once the client had all it compares, so behind them in the file: once
        # this one is there, each of them is there or counted.
        marker = await logged_now(client, "MARK-2")
        await wait_until(lambda: in_the_file(marker), 10, "the last record in the file")
        # Every record the client saw that the file lacks is counted, and nothing else.
        in_file = Counter(records())
        seen = Counter((file_stamp(e["timestamp"]), e["message"]) for e in map(event_of, client.events[:seen_until])
                       if e and e.get("type") == "Log" and not e["message"].startswith(BEING_LOST))
        missing = sum((seen - in_file).values())
        assert counted()[1] == missing, (counted(), missing)
        assert missing > 0
        assert told_on_stderr() == 2
        await client.send('{"type":"StopSampling"}')
        await client.close()

    async def full_at_the_end_the_count_is_on_stderr_and_first_in_the_next_run():
        client = await service.client()
        await devices_listed(client, lambda ids: len(ids) == 3, timeout=20)
        filler = fill(service.log_dir)
        for _ in range(50):
            await client.send('{"type":"CheckStatus"}')
        await client.expect(lambda raw: (event_of(raw) or {}).get("message", "").startswith(BEING_LOST),
                            timeout=10, what="the Warn that records are being lost")
        before = len(service.log_text())
        output = service.bus.output
        os.kill(service.pid(), signal.SIGTERM)
        service.wait(15)
        at_end = [int(m.group(1)) for m in map(COUNTED.search, output.read_text(errors="replace").splitlines())
                  if m]
        assert len(at_end) == 1 and at_end[0] > 0, at_end
        filler.unlink()
        ServiceOnSimBus.start(service)
        first = service.log_text()[before:].splitlines()[0]
        match = COUNTED.search(first)
        assert match and int(match.group(1)) == at_end[0] and " WARN vesk_core::logger:" in first, (first, at_end)
        records()

    return [full_before_the_start_the_loss_is_told_and_counted_once_space_returns,
            filling_while_sampling_loses_whole_records_counted_and_sampling_goes_on,
            full_at_the_end_the_count_is_on_stderr_and_first_in_the_next_run]


def main():
    if os.environ.get(PRIVATE) != "1":
        os.environ[PRIVATE] = "1"
        os.execvp("unshare", ["unshare", "-rm", "--propagation", "private", sys.executable, *sys.argv])
    vesk_core, sim_bus, wrapper = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-full-disk-") as work:
        service = ServiceOnFullDisk(vesk_core, sim_bus, wrapper, work, BUS_ARGS)
        service.start()
        try:
            status = run_checks(service, tests(service), timeout=120)
        finally:
            exit_code = service.stop(timeout=15)
            subprocess.run(["umount", str(service.log_dir)])
        if exit_code != 0:
            print(f"FAIL the service ended with {exit_code}", flush=True)
            status = 1
        return status


if __name__ == "__main__":
    sys.exit(main())
