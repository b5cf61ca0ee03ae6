"""A web page in headless Chromium receives sample events from simulated Qo sensors.

Run by CTest:
    browser_sampling.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

The real service runs under qo-sim-bus with two Qo sensors, the first sending text
samples, the second binary frames. A page served from loopback, in a Chromium of the
service's user that trusts the service as tests/e2e/browser shows, starts both with binaryType
"arraybuffer" and receives text sample events (TimeSeriesData, each channel's numbered
samples in order, none missing) and binary sample frames, every message an ArrayBuffer. Exits 77 (skipped) when Chromium is not installed.
"""
import asyncio
import os
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
sys.path.insert(0, str(HERE.parent / "browser"))
import browser  # noqa: E402
from sim_bus_service import ServiceOnSimBus, devices_listed  # noqa: E402

IDS = [f"usb#vid_06ec&pid_0001#qo-kor-00000{i}#1-{i}" for i in (1, 2)]

SERIALS = ["QO-KOR-000001", "QO-KOR-000002"]
BUS_ARGS = ["--sensors", "2", "--set", "1", "format=text", "--set", "2", "format=binary"]


async def both_listed(service):
    client = await service.client()
    await devices_listed(client, lambda ids: sorted(ids) == IDS)
    await client.close()


def main():
    if not os.access(browser.CHROMIUM, os.X_OK):
        print(f"SKIPPED: {browser.CHROMIUM} is not installed")
        return 77
    vesk_core, sim_bus, wrapper = sys.argv[1:4]
    browser.PAGE = (HERE / "sampling_page.html").read_bytes()  # what its page server serves
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-browser-samples-") as work:
        service = ServiceOnSimBus(vesk_core, sim_bus, wrapper, work, BUS_ARGS)
        port = service.start()
        browser.wait_for_browser_trust(service)
        page_server = browser.PageServer("127.0.0.1")
        try:
            asyncio.run(asyncio.wait_for(both_listed(service), 60))
            # The page's query carries the serials after the port.
            seen = browser.open_chromium(service, page_server, f"{port}&serials={','.join(SERIALS)}")
            ok = (seen["opened"] and seen["binaryType"] == "arraybuffer" and seen["allArrayBuffers"]
                  and seen["text"] >= 20 and seen["textSerials"] == SERIALS[:1] and seen["textGaps"] == 0
                  and seen["binary"] >= 20 and seen["binaryHasSerial"] and seen["closeCode"] == 1000)
            print(f"{'ok  ' if ok else 'FAIL'} the page receives text and binary sample events: {seen}", flush=True)
        except AssertionError:
            print("---- service log (tail) ----\n" + service.tail(60), file=sys.stderr)
            raise
        finally:
            page_server.close()
            exit_code = service.stop(timeout=15)
        if exit_code != 0:
            print(f"FAIL the service ended with {exit_code}", flush=True)
            ok = False
        if not ok:
            print("---- service log (tail) ----\n" + service.tail(60), file=sys.stderr)
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
