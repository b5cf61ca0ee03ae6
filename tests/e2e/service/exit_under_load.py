"""VeskExit on a busy machine: every exit leaves its last record in the log file.

usage: exit_under_load.py VESK_BINARY [EXITS]

The service is started and ended by a client's VeskExit EXITS times (10 by default),
while as many busy loops as the process may use keep every core it runs on busy; the
loops end with the test. Each exit must end the process with 0 and leave its last
record, "Vesk exiting ...", in the log file.
"""
import asyncio
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from vesk_service import VeskService  # noqa: E402

LAST_RECORD = "Vesk exiting ..."


def busy_loops():
    """One spinning shell for every core this process may run on."""
    return [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in os.sched_getaffinity(0)]


async def exit_once(service):
    client = await service.client()
    await client.send('{"type":"VeskExit"}')
    await client.expect_type("VeskStatus")
    code = service.wait(timeout=20)
    assert code == 0, code
    assert LAST_RECORD in service.log_text(), service.tail(5)


def main():
    exits = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    loops = busy_loops()
    failed = 0
    try:
        for n in range(exits):
            with tempfile.TemporaryDirectory(prefix="vesk-e2e-exit-") as work:
                service = VeskService(sys.argv[1], work)
                service.start(timeout=60)
                try:
                    asyncio.run(asyncio.wait_for(exit_once(service), 60))
                    print(f"ok   exit {n + 1}", flush=True)
                except Exception as error:
                    failed += 1
                    print(f"FAIL exit {n + 1}: {error!r}\n{service.tail(10)}", flush=True)
                finally:
                    service.kill()
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
