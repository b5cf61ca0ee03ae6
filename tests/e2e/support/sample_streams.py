"""Sample streams as a client receives them, from the simulated sensors that number
their samples: a Qo sensor's sample i carries the value i, a Ze Rezedi sensor's
sample j on sensor 0 the value (j % 1000) * 0.5. Any sample lost, repeated or out of order shows.
"""
import asyncio
import itertools
import re
import struct

from vesk_service import ServiceError, event_of

# The Warns that name the lines a Qo sensor's stop threw away: the first few line by
# line, the rest as a count.
LEFTOVER_LINE = re.compile(r"QoSensor \((.*)\) found leftover data in the queue: '(.*)'", re.S)
LEFTOVER_MORE = re.compile(r"QoSensor \((.*)\) found (\d+) more lines of leftover data in the queue")


def binary_frame(raw):
    """(serial, channel, samples) of a binary sample frame."""
    s = struct.unpack_from("<H", raw, 1)[0]
    serial = raw[3:3 + s].decode()
    d = struct.unpack_from("<H", raw, 3 + s)[0]
    at = 5 + s + d
    channel = raw[at]
    n = struct.unpack_from("<I", raw, at + 1)[0]
    at += 5
    at += at % 2
    assert len(raw) == at + n, (len(raw), at, n)
    return serial, channel, list(struct.unpack_from(f"<{n // 2}H", raw, at))


def text_values(block):
    """The numbers of one TimeSeriesData block: integers stay integers."""
    words = [w.strip() for w in bytes(block["values"]).decode().split(",")]
    return [float(w) if "." in w else int(w) for w in words if w]


def samples_of(events):
    """{(serial, channel): [value, ...]} in arrival order, text and binary alike."""
    out = {}
    for raw in events:
        if raw[:1] == b"\x01":
            serial, channel, values = binary_frame(raw)
            out.setdefault((serial, channel), []).extend(values)
            continue
        event = event_of(raw) or {}
        if event.get("type") == "TimeSeriesData":
            for block in event["samples"]:
                out.setdefault((event["serial_number"], block["channel"]), []).extend(text_values(block))
    return out


def check_numbered(values, first, what, step=1, wrap=None, lost=()):
    """Values run first, first + step, ... with none lost, repeated or out of order;
    with `wrap`, the sample numbers count modulo it (value = number * step); the sample
    numbers in `lost` were taken away on purpose and are skipped."""
    numbers = (n for n in itertools.count(round(first / step)) if n not in lost)
    want = [(n % wrap if wrap else n) * step for n in itertools.islice(numbers, len(values))]
    if values != want:
        bad = next(i for i, (v, w) in enumerate(zip(values, want)) if v != w)
        skipped = f" with {sorted(lost)} lost" if lost else ""
        raise ServiceError(f"{what}: sample {bad} is {values[bad]}, expected {want[bad]}{skipped} "
                           f"(around: {values[max(0, bad - 3):bad + 4]})")


def leftover_line_samples(text):
    """The sample numbers of a data line as the leftover Warn shows it: a text line
    "+0,17\\n" or a binary frame's byte values "[126, 1, 0, 0, n, 0, lo, hi, ...]"."""
    if text.startswith("+"):
        return [int(text.strip().split(",")[1])]
    if text.startswith("["):
        data = [int(b) for b in text[1:-1].split(",")]
        n = data[4] | data[5] << 8
        return [data[6 + 2 * k] | data[7 + 2 * k] << 8 for k in range(n)]
    raise ServiceError(f"a leftover line that holds no samples: {text!r}")


def warnings_of(events):
    """The messages of the Warn records among `events`."""
    logs = [event_of(raw) or {} for raw in events]
    return [e.get("message", "") for e in logs if e.get("type") == "Log" and e.get("level") == "WARN"]


def dropped_at_stop(warnings, serial):
    """The samples the service's Warn messages `warnings` say sensor `serial` threw away
    as leftover data: (sample numbers of the lines named, samples of the lines counted,
    taken as long as the last line named)."""
    named, more = [], 0
    for message in warnings:
        if (line := LEFTOVER_LINE.fullmatch(message)) and serial in line[1]:
            named.append(leftover_line_samples(line[2]))
        elif (counted := LEFTOVER_MORE.fullmatch(message)) and serial in counted[1]:
            more += int(counted[2]) * (len(named[-1]) if named else 1)
    return [i for line in named for i in line], more


async def stop_accounted(clients, bus, index, serial, stopped_from, what, timeout=15, wrap=None, lost=()):
    """After a StopSampling sent at each client's event index `stopped_from[client]`:
    every sample Qo sensor `index` sent in its last run reached each client (its events
    from `client.start` on), in order from 0, or was named by the service's leftover Warns,
    and none came after the sensor's DeviceInfo that says it stopped. `wrap`: the sample
    values count modulo it. `lost`: the sample numbers a fault injected on purpose took
    away before the stop; each client's stream is whole but for them. Returns the run."""
    run = (await settled_runs(bus, index))[-1]
    key = (serial, 0)
    lost = set(lost)
    deadline = asyncio.get_running_loop().time() + timeout
    for c in clients:
        while True:
            after = c.events[stopped_from[c]:]
            stopped = [i for i, raw in enumerate(after) if (event_of(raw) or {}).get("type") == "DeviceInfo"
                       and event_of(raw).get("serial_number") == serial and event_of(raw).get("sampling") is False]
            got = samples_of(c.events[c.start:]).get(key, [])
            named, more = dropped_at_stop(warnings_of(after), serial)
            if stopped and len(got) + len(lost) + len(named) + more >= run["samples"]:
                break
            if asyncio.get_running_loop().time() > deadline:
                raise ServiceError(f"{what}: the run sent {run['samples']} samples, {len(got)} arrived, "
                                   f"{len(lost)} were lost on purpose, {len(named) + more} were told dropped "
                                   f"at the stop{'' if stopped else ', and no DeviceInfo said it stopped'}")
            await asyncio.sleep(0.3)
        accounted = len(got) + len(lost)
        check_numbered(got, 0, what, wrap=wrap, lost=lost)
        check_numbered(named, accounted, f"{what}, the leftover lines named", wrap=wrap)
        assert accounted + len(named) + more == run["samples"], (what, len(got), len(lost), named, more, run)
        late = samples_of(after[stopped[0] + 1:]).get(key, [])
        assert not late, f"{what}: {len(late)} samples came after the DeviceInfo that said it stopped"
    return run


async def settled_runs(bus, index, timeout=10):
    """Qo sensor `index`'s sampler runs once its last one has stopped."""
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        runs = bus.runs(index)
        if runs and runs[-1]["stopped"]:
            return runs
        if asyncio.get_running_loop().time() > deadline:
            raise ServiceError(f"sensor {index} still sampling after StopSampling: {runs}")
        await asyncio.sleep(0.2)
