"""Sample streams as a client receives them, from the simulated sensors that number
their samples: a Qo sensor's sample i carries the value i, a Ze Rezedi sensor's
sample j on sensor 0 the value (j % 1000) * 0.5. Any sample lost, repeated or out of order shows.
"""
import asyncio
import struct

from vesk_service import ServiceError, event_of

# Samples a Qo sensor sends while its StopSampling is on the way may be dropped as
# leftover data; the streams are complete up to these last few.
STOP_TAIL = 10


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


def check_numbered(values, first, what, step=1, wrap=None):
    """Values run first, first + step, ... with none lost, repeated or out of order;
    with `wrap`, the sample numbers count modulo it (value = number * step)."""
    start = round(first / step)
    want = [((start + i) % wrap if wrap else start + i) * step for i in range(len(values))]
    if values != want:
        bad = next(i for i, (v, w) in enumerate(zip(values, want)) if v != w)
        raise ServiceError(f"{what}: sample {bad} is {values[bad]}, expected {want[bad]} "
                           f"(around: {values[max(0, bad - 3):bad + 4]})")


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


async def all_arrived(clients, want, timeout=15):
    """Waits until every client holds `want[key]` samples of each stream, less the stop's
    tail, counting from each client's `start` index."""
    deadline = asyncio.get_running_loop().time() + timeout
    while True:
        got = [{k: len(v) for k, v in samples_of(c.events[c.start:]).items()} for c in clients]
        if all(all(g.get(k, 0) >= n - STOP_TAIL for k, n in want.items()) for g in got):
            return
        if asyncio.get_running_loop().time() > deadline:
            raise ServiceError(f"samples still missing after StopSampling: want {want}, got {got}")
        await asyncio.sleep(0.3)
