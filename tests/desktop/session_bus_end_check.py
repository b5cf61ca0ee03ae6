#!/usr/bin/python3
"""The session bus going away under the running service, as at the end of a desktop
session: the tray icon goes with it, the service says so once and goes on serving;
a bus started again at the same address gets the icon back once its watcher runs.

This script starts a private session bus (its own dbus-daemon), plays the
StatusNotifierWatcher on it, starts the service with its icon on that bus, ends the
daemon by its PID and checks that the service still runs and answers a client, with
one Warn about the bus in its log; then starts a new daemon at the same address,
whose watcher the icon registers with again; SIGTERM then ends it with status 0.

    session_bus_end_check.py <service binary> <work folder>

Exits 77 when the service cannot run here.
"""
import asyncio
import os
import subprocess
import sys
import time
from pathlib import Path

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "e2e" / "support"))
from vesk_service import ServiceError, VeskService  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
</interface></node>"""
BUS_GONE = "The session bus went away"

binary, work = sys.argv[1], Path(sys.argv[2])
work.mkdir(parents=True, exist_ok=True)


class ServiceOnTheDesktop(VeskService):
    """The service with the display and the private session bus."""

    def __init__(self, binary, work, bus_address):
        super().__init__(binary, work)
        self.bus_address = bus_address

    def environment(self):
        env = super().environment()
        env.update(DISPLAY=os.environ["DISPLAY"], DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        return env


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            raise ServiceError(f"no {what} within {seconds} s")
        GLib.MainContext.default().iteration(False)
        time.sleep(0.02)


def start_bus(address):
    """A dbus-daemon at `address` on which this script owns the watcher's name; the
    daemon, the connection and the list of the items that register."""
    daemon = subprocess.Popen(["dbus-daemon", "--session", f"--address={address}", "--print-address", "--nofork",
                               "--nopidfile"], stdout=subprocess.PIPE, text=True)
    daemon.stdout.readline()
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
        None, None)
    registered = []

    def on_call(_bus, sender, _path, _interface, method, parameters, invocation):
        if method == "RegisterStatusNotifierItem":
            registered.append((sender, parameters.unpack()[0]))
        invocation.return_value(None)

    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call,
                        lambda *_: GLib.Variant("b", True), None)
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  GLib.Variant("(su)", (WATCHER, 4)), None, 0, 3000, None)
    return daemon, bus, registered


def main():
    address = f"unix:path={work / 'session-bus'}"
    daemon, bus, registered = start_bus(address)
    service = None
    try:
        service = ServiceOnTheDesktop(binary, work, address)
        try:
            service.start()
        except ServiceError as error:
            if "already running" in str(error):
                print("SKIPPED: another instance of the service runs on this machine")
                return 77
            raise
        wait_for(lambda: registered, 10, "registration of the tray icon")

        bus.close_sync(None)
        daemon.terminate()
        daemon.wait(10)
        wait_for(lambda: BUS_GONE in service.log_text() or service.process.poll() is not None, 10,
                 "word of the bus going")
        time.sleep(1)
        if service.process.poll() is not None:
            raise ServiceError(f"the service ended with the bus (status {service.process.returncode}):\n"
                               f"{service.tail(8)}")

        async def still_served():
            client = await service.client()
            await client.send('{"type":"VeskVersion"}')
            await client.expect_type("VeskVersion")
            await client.close()

        asyncio.run(asyncio.wait_for(still_served(), 20))
        warns = [line for line in service.log_text().splitlines() if BUS_GONE in line]
        if len(warns) != 1 or " WARN " not in warns[0]:
            raise ServiceError(f"not one Warn about the bus: {warns}")

        # The session's bus again, as after its restart: the icon comes back.
        daemon, bus, registered = start_bus(address)
        wait_for(lambda: registered, 15, "registration of the tray icon on the new bus")
        sender, name = registered[0]
        reply = bus.call_sync(name if not name.startswith("/") else sender, "/StatusNotifierItem",
                              "org.freedesktop.DBus.Properties", "Get",
                              GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")), None, 0, 3000, None)
        if reply.unpack()[0] != "vesk-core":
            raise ServiceError(f"the item on the new bus is {reply.unpack()}")
        code = service.stop(timeout=10)
        if code != 0:
            raise ServiceError(f"SIGTERM ended the service with {code}")
        print("session bus gone: the service warned once, served on, registered its icon on the new bus and "
              "ended on SIGTERM")
        return 0
    except ServiceError as error:
        print(f"FAILED: {error}")
        return 1
    finally:
        if service is not None:
            service.kill()
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()


if __name__ == "__main__":
    sys.exit(main())
