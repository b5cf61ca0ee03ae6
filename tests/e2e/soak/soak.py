"""Soak: two clients keep the real service busy with a mixed command load while a third
connects, is served and leaves, over and over. The service's memory and threads must
stay flat, and nothing may be lost: both steady clients see every event, in the same
order, and every command is answered and counted.

usage: soak.py VESK_BINARY
VESK_SOAK_SECONDS sets the length of the load (default 180; scripts/test shortens it).
"""
import asyncio
import json
import os
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from resource_trend import RSS_GROWTH_LIMIT, rss_after_warm_up, sample_resources  # noqa: E402
from vesk_service import VeskService, event_of, is_json  # noqa: E402

SECONDS = float(os.environ.get("VESK_SOAK_SECONDS", "180"))
WARM_UP_SECONDS = min(15.0, SECONDS / 4)
ANALOG_OUT_SAMPLES = 4096


def received(serial):
    return f'Received command from client: CloseDevice {{ serial_number: "{serial}" }}'


class Load:
    """Counts what one client asked for, by the event type that answers it."""

    def __init__(self):
        self.commands = 0
        self.answers = {"VeskVersion": 0, "DevicesInfo": 0, "DriverStatus": 0, "VeskStatus": 0}
        self.starts = 0

    async def start(self, client, command):
        await self.send(client, command)
        self.starts += 1

    async def send(self, client, command, answer=None):
        await client.send(command)
        self.commands += 1
        if answer:
            self.answers[answer] += 1


def samples_json(count, seed):
    return ",".join(str((seed * 31 + i * 7) % 65536 - 32768) for i in range(count))


async def steady(client, name, deadline, load, rounds):
    """Round after round of mixed commands; each round ends with a status asked and
    answered, so the load follows the service's pace. (Not with its last command's
    record: a client's command records are paced, and a busy client's are soon only
    counted.)"""
    n = 0
    while time.monotonic() < deadline:
        serial = f"{name}-{n}"
        await load.send(client, '{"type":"VeskVersion"}', "VeskVersion")
        await load.send(client, '{"type":"DevicesInfo"}', "DevicesInfo")
        await load.send(client, '{"type":"Drivers","command":{"type":"DriverStatus"}}', "DriverStatus")
        await client.send(f"{serial} is not a command")  # a parse fault, not counted
        await load.send(client, '{"type":"AnalogOutSamples","serial_number":"%s","channel":0,"samples":[%s],'
                        '"samples_generation":%d}' % (serial, samples_json(ANALOG_OUT_SAMPLES, n), n))
        if n % 5 == 0:
            await load.start(client, '{"type":"StartSampling","sensors":[{"serial_number":"%s",'
                             '"sample_period_us":1000}]}' % serial)
            await load.send(client, '{"type":"StopSampling"}')
        if n % 3 == 0:
            await load.send(client, '{"type":"CheckStatus"}', "VeskStatus")
        await load.send(client, '{"type":"ConfigureDevice","serial_number":"%s","sample_period_us":%d}' % (serial, n))
        await load.send(client, '{"type":"CloseDevice","serial_number":"%s"}' % serial)
        client.mark()
        await load.send(client, '{"type":"CheckStatus"}', "VeskStatus")
        await client.expect_type("VeskStatus", timeout=30)
        n += 1
    rounds[name] = n


async def reconnecting(service, deadline, load, visits):
    """Connects, is served, leaves; again and again."""
    k = 0
    while time.monotonic() < deadline:
        client = await service.client()
        serial = f"C-{k}"
        first = len(client.events)
        await load.send(client, '{"type":"VeskVersion"}', "VeskVersion")
        await load.send(client, '{"type":"CloseDevice","serial_number":"%s"}' % serial)
        await client.expect_log(received(serial), timeout=30)
        # The answer may come before or after the record of the later CloseDevice: an idle
        # command handler answers before the server has logged the next command.
        await client.expect_type("VeskVersion", timeout=30, since=first)
        await client.close()
        k += 1
        await asyncio.sleep(0.2)
    visits.append(k)


async def quiet_status(client, load):
    """A VeskStatus taken while nothing else is in flight."""
    await asyncio.sleep(0.5)
    client.mark()
    await load.send(client, '{"type":"CheckStatus"}', "VeskStatus")
    _, status = await client.expect_type("VeskStatus", timeout=30)
    return status


NOT_STARTED = "Sensors that did not start sampling: "


def parse(raw):
    """An Ok event's inner object; the Error of a start whose serial no sensor has as
    {"type": "NotStarted"}; None for anything else."""
    event = event_of(raw)
    if event is not None or not is_json(raw):
        return event
    text = json.loads(raw).get("Error", {}).get("Error", "")
    if text.startswith(NOT_STARTED) and text.endswith(" (no sensor has this serial number)"):
        return {"type": "NotStarted"}
    return None


def check_stream(name, events, start, end, loads, rounds, visits, problems):
    """Everything between the two markers, as one steady client received it. Each start
    names a serial no sensor has: answered by one Error naming it, unless the StopSampling
    right behind it ended the start first."""
    window = events[start:end + 1]
    parsed = [parse(raw) for raw in window]
    if any(e is None for e in parsed):
        problems.append(f"{name}: a non-JSON event or an unexpected Error arrived")
        return
    not_started = sum(1 for e in parsed if e["type"] == "NotStarted")
    if not_started > sum(load.starts for load in loads):
        problems.append(f"{name}: {not_started} Errors of starts for {sum(load.starts for load in loads)} starts")
    counts = {kind: sum(1 for e in parsed if e["type"] == kind) for kind in loads[0].answers}
    for kind, count in counts.items():
        asked = sum(load.answers[kind] for load in loads)
        if count != asked:
            problems.append(f"{name}: {count} {kind} events for {asked} requests")
    logs = [e["message"] for e in parsed if e["type"] == "Log"]
    for sender, count in list(rounds.items()) + [("C", visits)]:
        order = [m for m in logs if m.startswith(f'Received command from client: CloseDevice {{ serial_number: "{sender}-')]
        rounds_told = [int(m.rsplit("-", 1)[1].split('"')[0]) for m in order]
        # A steady client's records are paced, so some may be only counted; those told
        # come once each and in order. A visit's are its own client's first and all there.
        if sender == "C":
            complete = rounds_told == list(range(count))
        else:
            complete = rounds_told == sorted(set(rounds_told)) and all(0 <= i < count for i in rounds_told)
        if not complete:
            problems.append(f"{name}: the records of {sender}'s rounds are not all there in order")
    statuses = [(i, e) for i, e in enumerate(parsed) if e["type"] == "VeskStatus"]
    for (i1, s1), (i2, s2) in zip(statuses, statuses[1:]):
        if (s2["events_transmitted"] - s1["events_transmitted"]) % 2**32 != i2 - i1:
            problems.append(f"{name}: {i2 - i1} events arrived between two status events "
                            f"that counted {s2['events_transmitted'] - s1['events_transmitted']}")
            break


async def soak(service):
    first = await service.client()
    second = await service.client()
    # The end marker comes from a client of its own, quiet until then: the steady
    # clients' records are paced by then.
    marker = await service.client()
    loads = {"A": Load(), "B": Load(), "C": Load()}
    await asyncio.sleep(0.5)
    _, idle_threads = service.resident_set_and_threads()

    await first.send('{"type":"CloseDevice","serial_number":"soak-start"}')
    await first.expect_log(received("soak-start"))
    await second.expect_log(received("soak-start"))
    starts = [len(first.events) - 1, len(second.events) - 1]
    status_before = await quiet_status(first, loads["A"])

    samples, stop = [], asyncio.Event()
    sampler = asyncio.get_running_loop().create_task(sample_resources(service, samples, stop))
    deadline = time.monotonic() + SECONDS
    rounds, visits = {}, []
    await asyncio.gather(steady(first, "A", deadline, loads["A"], rounds),
                         steady(second, "B", deadline, loads["B"], rounds),
                         reconnecting(service, deadline, loads["C"], visits))
    status_after = await quiet_status(first, loads["A"])
    await marker.send('{"type":"CloseDevice","serial_number":"soak-end"}')
    await first.expect_log(received("soak-end"))
    await second.expect_log(received("soak-end"))
    ends = [len(first.events) - 1, len(second.events) - 1]
    stop.set()
    await sampler
    _, end_threads = service.resident_set_and_threads()

    problems = []
    window_first = first.events[starts[0]:ends[0] + 1]
    window_second = second.events[starts[1]:ends[1] + 1]
    if window_first != window_second:
        at = next((i for i, (a, b) in enumerate(zip(window_first, window_second)) if a != b),
                  min(len(window_first), len(window_second)))
        problems.append(f"the two clients' streams differ from event {at} on "
                        f"({len(window_first)} and {len(window_second)} events)")
    for name, client, start, end in (("A", first, starts[0], ends[0]), ("B", second, starts[1], ends[1])):
        check_stream(name, client.events, start, end, list(loads.values()), rounds, visits[0], problems)
    counted = (status_after["commands_received"] - status_before["commands_received"]) % 2**32
    sent = sum(load.commands for load in loads.values()) - 1  # status_before's own CheckStatus
    if counted != sent:
        problems.append(f"the service counted {counted} commands, the clients sent {sent}")

    growth, rss_low, rss_high = rss_after_warm_up(samples, WARM_UP_SECONDS, SECONDS)
    most_threads = max(threads for _, _, threads in samples)
    if growth > RSS_GROWTH_LIMIT:
        problems.append(f"the resident set grows by {growth / 2**20:.1f} MiB over the soak")
    if most_threads > idle_threads + 2 or end_threads != idle_threads:
        problems.append(f"threads: {idle_threads} idle, up to {most_threads} under load, {end_threads} after")

    await first.close()
    await second.close()
    await marker.close()
    print(f"soak of {SECONDS:.0f} s: rounds {rounds}, reconnects {visits[0]}, "
          f"{sum(load.commands for load in loads.values())} commands, {len(window_first)} events per client; "
          f"RSS {rss_low / 2**20:.1f}..{rss_high / 2**20:.1f} MiB after warm-up "
          f"(trend {growth / 2**20:+.2f} MiB), threads {idle_threads} idle, at most {most_threads}", flush=True)
    return problems


def main():
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-soak-") as work:
        service = VeskService(sys.argv[1], work)
        service.start()
        try:
            problems = asyncio.run(asyncio.wait_for(soak(service), SECONDS + 120))
            code = service.stop()
            if code != 0:
                problems.append(f"the service ended with {code}")
        except Exception as error:
            problems = [repr(error)]
        finally:
            service.kill()
        for problem in problems:
            print(f"FAIL {problem}", flush=True)
        if problems:
            print("---- service log (tail) ----\n" + service.tail(60), file=sys.stderr)
        return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
