#!/usr/bin/python3
"""The tray as a StatusNotifierItem, checked against the running service.

This script is the session bus's StatusNotifierWatcher (the part of a panel that items
register with) and starts the service three times: idle (the item registers, its
properties, its menu, Exit through the menu ends the service with status 0), with both
server ports taken (error icon and text), and without any notification area (one Warn).
Between, the watcher goes and comes back, as when a panel restarts: the item registers
again.

    status_notifier_check.py <service binary> <work folder>

Exits 77 when the service cannot run here (its ports taken, another instance running).
"""
import glob
import os
import socket
import subprocess
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
 <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
 <property name="ProtocolVersion" type="i" access="read"/>
 <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
</interface></node>"""
PORTS = (65495, 60243)
PORTS_TEXT = "Qo Zizurada: all required ports are in use. 65495, 60243"
ORANGE, ERROR_TRACE = (255, 240, 77, 34), (255, 204, 66, 29)  # ARGB

binary, work = sys.argv[1], sys.argv[2]
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
registered = []  # (sender, the name or path it registered)


def fail(text):
    for log in glob.glob(os.path.join(work, "data/*/*/logs/*_rCURRENT.log")):
        print("".join(open(log).readlines()[-15:]))
    print("FAILED:", text)
    sys.exit(1)


def on_watcher_call(_bus, sender, _path, _interface, method, parameters, invocation):
    if method == "RegisterStatusNotifierItem":
        registered.append((sender, parameters.unpack()[0]))
        bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                        GLib.Variant("(s)", (parameters.unpack()[0],)))
    invocation.return_value(None)


def on_watcher_property(_bus, _sender, _path, _interface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", [item for _, item in registered]),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def own_watcher():
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", (WATCHER, 4)), None, 0, 3000, None)
    if reply.unpack()[0] != 1:
        fail("the test could not own the watcher's name")


def release_watcher():
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                  GLib.Variant("(s)", (WATCHER,)), None, 0, 3000, None)


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            fail(f"{what} within {seconds} s")
        GLib.MainContext.default().iteration(False)
        time.sleep(0.02)


def log_text():
    return "".join(open(log).read() for log in glob.glob(os.path.join(work, "data/*/*/logs/*_rCURRENT.log")))


def start_service(expected_log):
    # To a file: a pipe nobody reads would stall a service that prints much.
    output_file = os.path.join(work, "service.out")
    with open(output_file, "w") as output:
        service = subprocess.Popen([binary], stdout=output, stderr=subprocess.STDOUT)
    try:
        wait_for(lambda: expected_log in log_text() or service.poll() is not None, 10, f"the log line '{expected_log}'")
    except SystemExit:
        service.kill()
        raise
    if service.poll() is not None:
        output = open(output_file, errors="replace").read()
        if "already running" in output:
            print("SKIPPED: another instance of the service runs on this machine")
            sys.exit(77)
        fail(f"the service ended at start: {output[:500]}")
    return service


def wait_for_exit(service, how):
    wait_for(lambda: service.poll() is not None, 5, f"the service ending after {how}")
    if service.returncode != 0:
        fail(f"the service ended with status {service.returncode} after {how}")


def item_properties(sender, path):
    reply = bus.call_sync(sender, path, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), None, 0, 3000, None)
    return reply.unpack()[0]


def pixels(pixmaps):
    """The ARGB pixels of the largest non-empty image, as tuples."""
    if not pixmaps:
        return []
    width, height, data = max(pixmaps, key=lambda p: p[0] * p[1])
    data = bytes(data)
    if width <= 0 or height <= 0 or len(data) != width * height * 4:
        fail(f"the icon pixmap is {width} x {height} with {len(data)} bytes")
    return [tuple(data[i:i + 4]) for i in range(0, len(data), 4)]


def registered_item(service):
    wait_for(lambda: registered, 10, "the item registering with the watcher")
    sender, name = registered.pop()
    path = name if name.startswith("/") else "/StatusNotifierItem"
    owner = name if not name.startswith("/") else sender
    return owner, path


def hold_ports():
    held = []
    for port in PORTS:
        for family, kind, proto, _, address in socket.getaddrinfo("localhost", port, type=socket.SOCK_STREAM):
            held.append(socket.socket(family, kind, proto))
            held[-1].setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            held[-1].bind(address)
            held[-1].listen(1)
    return held


try:
    for held in hold_ports():
        held.close()
except OSError:
    print("SKIPPED: the server ports are in use on this machine")
    sys.exit(77)

node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_watcher_call, on_watcher_property, None)
own_watcher()

# Idle: the item, its properties and its menu; Exit through the menu.
service = start_service("Server listening on addr localhost:65495")
owner, path = registered_item(service)
properties = item_properties(owner, path)
for name, value in (("Id", "vesk-core"), ("Title", "Qo Zizurada"), ("Status", "Active")):
    if properties.get(name) != value:
        fail(f"{name} is {properties.get(name)!r}, not {value!r}")
idle_pixels = pixels(properties["IconPixmap"])
if ORANGE not in idle_pixels:
    fail("the icon pixmap has none of the icon's orange")
if properties["ToolTip"][2] != "Qo Zizurada":
    fail(f"the tooltip is {properties['ToolTip']!r}")
menu = properties["Menu"]
_, (_, _, entries) = bus.call_sync(owner, menu, "com.canonical.dbusmenu", "GetLayout",
                                   GLib.Variant("(iias)", (0, -1, [])), None, 0, 3000, None).unpack()
shown = [entry[1].get("label", "-" if entry[1].get("type") == "separator" else None) for entry in entries]
if shown != ["About Qo Zizurada", "-", "Save Diagnostics...", "-", "Exit"]:
    fail(f"the menu is {shown}")
about_id, exit_id = entries[0][0], entries[4][0]
bus.call_sync(owner, menu, "com.canonical.dbusmenu", "Event",
              GLib.Variant("(isvu)", (about_id, "clicked", GLib.Variant("s", ""), 0)), None, 0, 3000, None)

# A panel that restarts brings a new watcher: the item registers again.
release_watcher()
own_watcher()
owner, path = registered_item(service)
bus.call_sync(owner, menu, "com.canonical.dbusmenu", "Event",
              GLib.Variant("(isvu)", (exit_id, "clicked", GLib.Variant("s", ""), 0)), None, 0, 3000, None)
wait_for_exit(service, "Exit in the menu")
if "Menu event exit app id: exit" not in log_text():
    fail("the Exit item was not taken")

# Both ports taken: the error icon and the problem's text.
ports = hold_ports()
service = start_service(PORTS_TEXT)
owner, path = registered_item(service)
wait_for(lambda: item_properties(owner, path)["ToolTip"][2] == PORTS_TEXT, 5, "the tooltip naming the ports")
error_pixels = pixels(item_properties(owner, path)["IconPixmap"])
if ERROR_TRACE not in error_pixels or error_pixels == idle_pixels:
    fail("the icon pixmap is not the error icon")
service.terminate()
wait_for_exit(service, "SIGTERM")
for held in ports:
    held.close()

# No watcher and no XEmbed tray: the service warns and goes on.
release_watcher()
service = start_service("No notification area found")
if registered:
    fail("the item registered with a watcher that is gone")
service.terminate()
wait_for_exit(service, "SIGTERM without a notification area")
print("status notifier item: registered, properties, menu, error state, exit, no notification area")
