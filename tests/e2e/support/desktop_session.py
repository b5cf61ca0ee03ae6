"""A desktop for the service under test: a virtual X screen (Xvfb) that can end and
come back on the same display number, as a logout and the next login do, and a
private session bus on which the test plays the notification area's watcher and
clicks the tray's menu entries.

Both are started and ended by their PIDs; SkipTest is raised where a tool is missing.
ServiceOnTheDesktop is the service under qo-sim-bus with the screen (and the bus), and
run_on_the_desktop runs checks against it, 77 where the desktop cannot be had.
"""
import os
import shutil
import subprocess
import tempfile
import time

from sim_bus_service import ServiceOnSimBus
from vesk_service import run_checks

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
 <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
 <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
</interface></node>"""


class SkipTest(Exception):
    pass


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise SkipTest(f"{tool} is not installed")


class VirtualScreen:
    """Xvfb on a display number of its own choice, kept for later starts."""

    def __init__(self, work, size="640x200"):
        need("Xvfb")
        self.work = work
        self.size = size
        self.number = None
        self.process = None

    def start(self):
        log = open(os.path.join(self.work, "xvfb.log"), "a")
        read_end, write_end = os.pipe()
        where = [f":{self.number}"] if self.number is not None else ["-displayfd", str(write_end)]
        self.process = subprocess.Popen(["Xvfb", *where, "-screen", "0", f"{self.size}x24", "-nolisten", "tcp"],
                                        stdout=log, stderr=log, pass_fds=(write_end,))
        os.close(write_end)
        if self.number is None:
            with os.fdopen(read_end) as told:
                text = told.readline().strip()
            if not text:
                raise SkipTest("Xvfb did not start: " + open(os.path.join(self.work, "xvfb.log")).read()[:300])
            self.number = int(text)
        else:
            os.close(read_end)
        # Up once a client can connect.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if subprocess.run(["xdpyinfo", "-display", self.display], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL).returncode == 0:
                return
            time.sleep(0.05)
        raise SkipTest(f"Xvfb does not answer on {self.display}")

    @property
    def display(self):
        return f":{self.number}"

    def end(self):
        """The X server goes, as at the end of a session."""
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)

    def screenshot(self, path):
        """A picture of the whole screen (ImageMagick's import), when it can be taken."""
        if shutil.which("import"):
            subprocess.run(["import", "-display", self.display, "-window", "root", str(path)],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)

    def window_shown(self, name):
        """Whether a window named `name` is mapped on the screen (xdotool)."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"],
                               env={**os.environ, "DISPLAY": self.display}, capture_output=True, text=True)
        return bool(found.stdout.strip())

    def keys(self, *keys, text=None):
        """Types `text`, then presses `keys`, into the focused window (xdotool)."""
        env = {**os.environ, "DISPLAY": self.display}
        if text is not None:
            subprocess.run(["xdotool", "type", "--delay", "20", text], env=env, check=True)
        if keys:
            subprocess.run(["xdotool", "key", *keys], env=env, check=True)


class SessionBus:
    """A private dbus-daemon on which this process owns the StatusNotifierWatcher's name
    and keeps the items that register; `click` picks an entry of an item's menu."""

    def __init__(self):
        need("dbus-daemon")
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        self.Gio, self.GLib = Gio, GLib
        self.daemon = subprocess.Popen(["dbus-daemon", "--session", "--print-address", "--nofork", "--nopidfile"],
                                       stdout=subprocess.PIPE, text=True)
        self.address = self.daemon.stdout.readline().strip()
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.address,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.registered = []  # the bus names of the items, in order

        def on_call(_bus, sender, _path, _interface, method, parameters, invocation):
            if method == "RegisterStatusNotifierItem":
                name = parameters.unpack()[0]
                self.registered.append(sender if name.startswith("/") else name)
            invocation.return_value(None)

        node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
        self.bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call,
                                 lambda *_: GLib.Variant("b", True), None)
        self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           GLib.Variant("(su)", (WATCHER, 4)), None, 0, 3000, None)

    def pump(self, seconds=0.0):
        """Serves the bus's calls for `seconds` (once at least)."""
        deadline = time.monotonic() + seconds
        while True:
            while self.GLib.MainContext.default().iteration(False):
                pass
            if time.monotonic() >= deadline:
                return
            time.sleep(0.02)

    def wait_for_item(self, count=1, timeout=15):
        deadline = time.monotonic() + timeout
        while len(self.registered) < count:
            if time.monotonic() > deadline:
                raise AssertionError(f"no tray icon registered within {timeout} s")
            self.pump(0.05)
        return self.registered[count - 1]

    def click(self, item, label):
        """Clicks the entry `label` of the item's menu."""
        GLib = self.GLib
        _, (_, _, entries) = self.bus.call_sync(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                                GLib.Variant("(iias)", (0, -1, [])), None, 0, 3000,
                                                None).unpack()
        ids = [entry[0] for entry in entries if entry[1].get("label") == label]
        assert ids, f"no menu entry {label!r}: {entries}"
        self.bus.call_sync(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                           GLib.Variant("(isvu)", (ids[0], "clicked", GLib.Variant("s", ""), 0)), None, 0, 3000,
                           None)

    def end(self):
        if self.daemon.poll() is None:
            self.bus.close_sync(None)
            self.daemon.terminate()
            self.daemon.wait(10)


class ServiceOnTheDesktop(ServiceOnSimBus):
    """The service under qo-sim-bus on the screen; on the bus too when one is given."""

    def __init__(self, *args, display, bus_address=None):
        super().__init__(*args)
        self.display, self.bus_address = display, bus_address

    def environment(self):
        env = super().environment()
        env.update(DISPLAY=self.display, NO_AT_BRIDGE="1")
        if self.bus_address:
            env.update(DBUS_SESSION_BUS_ADDRESS=self.bus_address)
        return env


def run_on_the_desktop(prefix, set_up):
    """In a fresh work folder, `set_up(work)` gives (service, checks, clean_up); the
    checks run against the started service, which is then stopped, and clean_up runs.
    The exit status: failed also when the service does not end cleanly, 77 (skipped)
    where the desktop cannot be had."""
    try:
        with tempfile.TemporaryDirectory(prefix=prefix) as work:
            service, checks, clean_up = set_up(work)
            try:
                service.start()
                status = run_checks(service, checks, timeout=120)
            finally:
                exit_code = service.stop(timeout=15)
                clean_up()
            if exit_code not in (0, None):
                print(f"FAIL the service ended with {exit_code}", flush=True)
                status = 1
            return status
    except SkipTest as skipped:
        print(f"SKIPPED: {skipped}")
        return 77
