"""A close request while one of Save Diagnostics' dialogs is open, under Qo sensors
that sample: the service ends in order whatever dialog is open (status 0, every
sampler stopped, "Vesk exiting ..." its last record). The dialog is opened as a person
does, from the tray icon's menu: the icon is a StatusNotifierItem on a private session
bus whose watcher this test plays, on a virtual X screen.

Run by CTest:
    qo_dialog_close.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

qo-sim-bus runs with --keep, so the service starts again on the same sensors for each
case. Exits 77 where Xvfb, xdotool or dbus-daemon is missing.
"""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "support"))
from desktop_session import ServiceOnTheDesktop, SessionBus, VirtualScreen, need, run_on_the_desktop  # noqa: E402
from qo_display_end import BUS_ARGS, LAST_RECORD, sampling_with_a_record_just_received  # noqa: E402
from vesk_service import ServiceError  # noqa: E402

SAVE_TITLE = "Save Diagnostics"


def wait(condition, seconds, what, pump):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise ServiceError(f"no {what} within {seconds} s")
        pump(0.1)


def tests(service, screen, bus, work):
    existing = Path(work) / "existing.zip"
    existing.write_bytes(b"an earlier report")

    def open_save_dialog():
        bus.wait_for_item()
        item = bus.registered[-1]  # the running service's
        bus.click(item, "Save Diagnostics...")
        wait(lambda: screen.window_shown(SAVE_TITLE), 15, "save dialog on the screen", bus.pump)

    def save_windows():
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{SAVE_TITLE}$"],
                               env={**os.environ, "DISPLAY": screen.display}, capture_output=True, text=True)
        return found.stdout.split()

    def open_replace_box():
        open_save_dialog()
        subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{SAVE_TITLE}$", "windowfocus", "--sync"],
                       env={**os.environ, "DISPLAY": screen.display}, check=True)
        # Typed without its extension, which the answer (or the entry's completion) adds.
        screen.keys("ctrl+a")
        screen.keys(text=str(existing.with_suffix("")))
        # The first Return may only take the name the entry's completion offers. A second
        # one pressed while a slow (loaded) dialog is still opening the box would answer it
        # with its default, Cancel: so each Return has long enough to show the box.
        for _ in range(2):
            screen.keys("Return")
            try:
                # The box bears the save dialog's title.
                wait(lambda: len(save_windows()) == 2, 12, "box asking to replace", bus.pump)
                return
            except ServiceError:
                pass
        raise ServiceError("no box asking to replace")

    def ended_in_order(before, how):
        status = service.ended()
        lines = service.log_text()[before:].splitlines()
        assert status == 0, (how, status, lines[-5:])
        assert lines and lines[-1].endswith(LAST_RECORD), (how, lines[-5:])
        sampling = {i: service.bus.state(i)["sampling"] for i in (1, 2, 3)}
        assert set(sampling.values()) == {"0"}, (how, sampling)
        assert existing.read_bytes() == b"an earlier report", how

    def case(dialog, close):
        async def check():
            client = await service.client()
            await sampling_with_a_record_just_received(service, client, f"MARK-{dialog}-{close}")
            (open_replace_box if dialog == "replace_box" else open_save_dialog)()
            time.sleep(1)
            screen.screenshot(Path(work) / f"{dialog}-{close}.png")
            registered = len(bus.registered)
            before = len(service.log_text())
            pid = service.pid()
            if close == "sigterm_then_sighup":
                os.kill(pid, signal.SIGTERM)
                time.sleep(0.1)
                os.kill(pid, signal.SIGHUP)
            elif close == "vesk_exit":
                await client.send('{"type":"VeskExit"}')
            else:
                os.kill(pid, signal.SIGTERM)
            ended_in_order(before, f"{dialog}, {close}")
            # A fresh screen for the next case: nothing of this one's windows stays.
            screen.end()
            screen.start()
            service.start_again()
            wait(lambda: len(bus.registered) > registered, 15, "tray icon of the next start", bus.pump)
        check.__name__ = f"a_close_by_{close}_with_the_{dialog}_open_ends_in_order"
        return check

    return [case("save_dialog", "sigterm"), case("save_dialog", "sigterm_then_sighup"),
            case("save_dialog", "vesk_exit"), case("replace_box", "sigterm")]


def main():
    def set_up(work):
        need("xdotool", "xdpyinfo")
        screen = VirtualScreen(work, "800x600")
        screen.start()
        bus = SessionBus()

        def clean_up():
            bus.end()
            screen.end()

        service = ServiceOnTheDesktop(*sys.argv[1:4], work, BUS_ARGS, display=screen.display, bus_address=bus.address)
        return service, tests(service, screen, bus, work), clean_up

    return run_on_the_desktop("vesk-e2e-dialog-close-", set_up)


if __name__ == "__main__":
    sys.exit(main())
