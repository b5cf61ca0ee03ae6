"""The real service run under the test-only program qo-sim-bus (simulated sensors on
emulated USB, umockdev), and the program's command lines.

ServiceOnSimBus starts `qo-sim-bus ARGS -- vesk-core` under umockdev-wrapper through a
launcher script, so VeskService runs it as it runs the plain binary (fresh user folders,
port from the log). SimBus writes qo-sim-bus's commands to its standard input (a named
pipe) and reads the answers from its standard output (the service's output file).
"""
import asyncio
import os
import shlex
import tempfile
import time
from pathlib import Path

from vesk_service import LISTENING, ServiceError, VeskService, event_of, run_checks


class SimBus:
    def __init__(self, work):
        self.pipe = Path(work) / "sim-bus-commands"
        os.mkfifo(self.pipe)
        # Read and write, so opening never blocks and the program never sees the end.
        self.fd = os.open(self.pipe, os.O_RDWR)
        self.output = None
        self.answers = 0

    def command(self, line, timeout=10):
        """The lines of the answer to `line`, its closing "ok" left out."""
        os.write(self.fd, (line + "\n").encode())
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            # The program's own messages and the emulation's share the file.
            lines = [text for text in self.output.read_text(errors="replace").splitlines()
                     if not text.startswith("qo-sim-bus: ")]
            closing = [i for i, text in enumerate(lines) if text == "ok" or text.startswith("error:")]
            if len(closing) > self.answers:
                end = closing[self.answers]
                start = closing[self.answers - 1] + 1 if self.answers else 0
                self.answers += 1
                if lines[end] != "ok":
                    raise ServiceError(f"qo-sim-bus refused {line!r}: {lines[end]}")
                return [text for text in lines[start:end] if not text.startswith(("ready ", "ended "))]
            time.sleep(0.05)
        raise ServiceError(f"qo-sim-bus did not answer {line!r} within {timeout} s")

    def state(self, index):
        """Qo sensor `index` as its simulator knows it: a dict of the "state" answer."""
        words = self.command(f"state {index}")[0].split()
        return dict(zip(words[::2], words[1::2]))

    def runs(self, index):
        """Sampler runs of Qo sensor `index`: one dict each, numbers as ints."""
        return self._records("runs", index)

    def readings(self, index):
        """The "?dev/usbsync" readings of Qo sensor `index` as its usbfs node saw them:
        one dict each, instants in us on the monotonic clock (qo-sim-bus's "readings")."""
        return self._records("readings", index)

    def _records(self, verb, index):
        out = []
        for line in self.command(f"{verb} {index}"):
            words = line.split()[1:]
            out.append({k: int(v) for k, v in zip(words[::2], words[1::2])})
        return out

    def played(self, index, channel):
        """The samples output `channel` of Qo sensor `index` has played, in order."""
        head, values = self.command(f"played {index} {channel}")
        assert head.startswith("played "), head
        return [int(v) for v in values.split(",") if v]


class ServiceOnSimBus(VeskService):
    def __init__(self, vesk_core, sim_bus, wrapper, work, bus_args):
        work = Path(work)
        vesk_core, sim_bus = os.path.abspath(vesk_core), os.path.abspath(sim_bus)
        self.bus = SimBus(work)
        self.vesk_core = os.path.realpath(vesk_core)
        self.service_pid = None
        launcher = work / "service-on-sim-bus"
        args = " ".join(shlex.quote(a) for a in bus_args)
        launcher.write_text(f'#!/bin/sh\nexec {shlex.quote(wrapper)} {shlex.quote(sim_bus)} {args} -- '
                            f'{shlex.quote(vesk_core)} <{shlex.quote(str(self.bus.pipe))}\n')
        launcher.chmod(0o755)
        super().__init__(launcher, work)

    def pid(self):
        """The service's own process, a child of qo-sim-bus (under the wrapper); looked
        up once a start."""
        if self.service_pid is None:
            self.service_pid = self._find_service_pid()
        return self.service_pid

    def _find_service_pid(self):
        children = {}
        for entry in Path("/proc").iterdir():
            if entry.name.isdigit():
                try:
                    stat = (entry / "stat").read_text()
                except OSError:
                    continue
                parent = int(stat[stat.rindex(")") + 2:].split()[1])
                children.setdefault(parent, []).append(int(entry.name))
        waiting = [self.process.pid]
        while waiting:
            pid = waiting.pop()
            try:
                if os.readlink(f"/proc/{pid}/exe") == self.vesk_core:
                    return pid
            except OSError:
                pass
            waiting += children.get(pid, [])
        raise ServiceError("the service's process is not running under qo-sim-bus")

    def start(self, timeout=20):
        self.service_pid = None
        port = super().start(timeout)
        self.bus.output = self.work / f"stdout-{self.starts}.txt"
        self.bus.answers = 0
        self.ends = 0
        return port

    def ended(self, timeout=15):
        """With qo-sim-bus's --keep: the exit status of the service's end, once it ended."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ends = [line for line in self.bus.output.read_text(errors="replace").splitlines()
                    if line.startswith("ended ")]
            if len(ends) > self.ends:
                self.ends += 1
                self.service_pid = None
                return int(ends[self.ends - 1].split()[1])
            time.sleep(0.05)
        raise ServiceError(f"the service still runs {timeout} s on")

    def start_again(self, timeout=20):
        """With --keep: starts the service again on the same bus; returns the port."""
        listened = len(LISTENING.findall(self.log_text()))
        self.bus.command("start")
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = LISTENING.findall(self.log_text())
            if len(found) > listened:
                self.port = int(found[-1])
                return self.port
            time.sleep(0.05)
        raise ServiceError(f"the service did not listen again within {timeout} s\n{self.tail()}")


def check_event(event_type, **fields):
    """A predicate for `Client.expect`: an event of the type with these field values."""
    def matches(raw):
        event = event_of(raw) or {}
        return event.get("type") == event_type and all(event.get(k) == v for k, v in fields.items())
    return matches


async def devices_listed(client, want, timeout=30):
    """Asks for DevicesInfo until `want(instance ids)` holds; returns the ids."""
    deadline = time.monotonic() + timeout
    while True:
        client.mark()
        await client.send('{"type":"DevicesInfo"}')
        _, event = await client.expect_type("DevicesInfo")
        ids = event["device_instance_id"]
        if want(ids):
            return ids
        if time.monotonic() > deadline:
            raise ServiceError(f"DevicesInfo still {ids} after {timeout} s")
        await asyncio.sleep(0.3)


async def each_idle(client, serials, timeout=15, since=None):
    """Waits for a DeviceInfo of each of `serials` that says it does not sample (looking
    from event `since` on, with it)."""
    idle = set()

    def seen_idle(raw):
        event = event_of(raw) or {}
        if event.get("type") == "DeviceInfo" and event.get("sampling") is False:
            idle.add(event.get("serial_number"))
        return idle >= set(serials)
    await client.expect(seen_idle, timeout, "a DeviceInfo of each sensor, not sampling", since=since)


def run_on_sim_bus(argv, bus_args, tests, timeout, prefix):
    """Runs `tests(service)` against the service on qo-sim-bus with `bus_args`, from
    argv = (vesk-core, qo-sim-bus, umockdev-wrapper); the exit status, failed also when
    the service does not end cleanly."""
    vesk_core, sim_bus, wrapper = argv
    with tempfile.TemporaryDirectory(prefix=prefix) as work:
        service = ServiceOnSimBus(vesk_core, sim_bus, wrapper, work, bus_args)
        service.start()
        try:
            status = run_checks(service, tests(service), timeout=timeout)
        finally:
            exit_code = service.stop(timeout=15)
        if exit_code != 0:
            print(f"FAIL the service ended with {exit_code}", flush=True)
            status = 1
        return status
