"""A stimulus played through the real service on a simulated Qo stimulator.

Run by CTest:
    qo_stimulator.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

A KV-NUG sensor with two analog outputs is on the emulated bus. The client starts
sampling with output 1 enabled, plays a stimulus (Stimulate) and answers each
FillAnalogOutSamples with the next samples (AnalogOutSamples) until the whole stimulus
is sent; the simulator's record of what output 1 played is then the stimulus, every
sample, in order.
"""
import asyncio
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from sim_bus_service import run_on_sim_bus, devices_listed  # noqa: E402
from vesk_service import event_of  # noqa: E402

SERIAL = "KV-NUG-000001"  # the model is taken from the serial
ID = "usb#vid_06ec&pid_0001#kv-nug-000001#1-1"
BUS_ARGS = ["--sensors", "1", "--serial-prefix", "KV-NUG", "--set", "1", "type=KV-NUG", "--set", "1", "stimulator=1"]
CHANNEL = 1
GENERATION = 2
# Six seconds at 1000 samples a second, more than the device's buffer holds.
STIMULUS = [(i * 37) % 65536 - 32768 for i in range(6000)]
FIRST = 1000


def command(kind, **fields):
    return json.dumps({"type": kind, **fields})


def tests(service):
    async def every_sample_of_a_stimulus_reaches_the_device():
        client = await service.client()
        await devices_listed(client, lambda ids: ids == [ID])
        client.mark()
        start_output = {"channel": CHANNEL, "sampler_interval": 1000, "samples": [], "gain_id": 0,
                        "samples_generation": 1}
        await client.send(command("StartSampling", sensors=[{"serial_number": SERIAL, "sample_period_us": 1000,
                                                             "analog_out_channel": start_output}]))
        await client.send(command("Stimulate", serial_number=SERIAL, channel=CHANNEL, samples=STIMULUS[:FIRST],
                                  samples_generation=GENERATION))
        sent = FIRST
        requests = 0
        deadline = time.monotonic() + 60
        while sent < len(STIMULUS):
            raw = await client.expect(lambda r: (event_of(r) or {}).get("type") == "FillAnalogOutSamples",
                                      timeout=20, what="FillAnalogOutSamples")
            fill = event_of(raw)
            assert fill["serial_number"] == SERIAL and fill["channel"] == CHANNEL, fill
            assert fill["num_samples"] > 0, fill
            requests += 1
            more = STIMULUS[sent:sent + fill["num_samples"]]
            await client.send(command("AnalogOutSamples", serial_number=SERIAL, channel=CHANNEL, samples=more,
                                      samples_generation=GENERATION))
            sent += len(more)
            assert time.monotonic() < deadline, f"{sent} samples sent after 60 s"
        # The device plays what it holds, then runs dry.
        deadline = time.monotonic() + 30
        while len(played := service.bus.played(1, CHANNEL)) < len(STIMULUS) and time.monotonic() < deadline:
            await asyncio.sleep(0.5)
        await client.send(command("StopSampling"))
        assert len(played) >= len(STIMULUS), f"{len(played)} of {len(STIMULUS)} samples played"
        assert played[:len(STIMULUS)] == STIMULUS, next(
            (i, a, b) for i, (a, b) in enumerate(zip(played, STIMULUS)) if a != b)
        # Nothing played twice or made up once the stimulus has run out.
        assert service.bus.played(1, CHANNEL) == STIMULUS, len(service.bus.played(1, CHANNEL))
        assert requests > 1, requests
        await client.close()

    return [every_sample_of_a_stimulus_reaches_the_device]


def main():
    return run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=180, prefix="vesk-e2e-qo-stim-")


if __name__ == "__main__":
    sys.exit(main())
