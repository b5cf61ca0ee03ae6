#!/usr/bin/env bash
# The tray as a StatusNotifierItem: a virtual screen and a private session bus, on
# which status_notifier_check.py plays the notification area's watcher and checks the
# running service's item, menu, error state and exit; session_bus_end_check.py ends
# its own bus under the running service; then the first check again on a headless
# Wayland display (weston) with no X display at all.
#
#   tray_status_notifier.sh <service binary>
#
# Exits 77 (skipped) when the virtual screen cannot start or the service cannot run
# here (tools missing, another instance running, the ports already taken).
set -uo pipefail

binary=$1
here=$(dirname "$0")
skip() { echo "SKIPPED: $*"; exit 77; }

for tool in Xvfb dbus-run-session dbus-daemon /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
/usr/bin/python3 -c 'import gi' 2>/dev/null || skip "python3-gi is not installed"


# shellcheck source=virtual_screen.sh
. "$here/virtual_screen.sh"
start_virtual_screen 320x200
dbus-run-session -- /usr/bin/python3 "$here/status_notifier_check.py" "$binary" "$work" || exit $?
# A session bus that goes away under the running service (its own daemon, ended by PID).
/usr/bin/python3 "$here/session_bus_end_check.py" "$binary" "$work/bus-end" || exit $?

# The same on a Wayland display without X: over the bus the tray needs no X11.
command -v weston >/dev/null || skip "weston is not installed (the X session passed)"
weston --backend=headless-backend.so --socket=vesk-wayland --idle-time=0 >"$work/weston.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/vesk-wayland" ] && break; sleep 0.1; done
[ -S "$XDG_RUNTIME_DIR/vesk-wayland" ] || skip "weston did not start: $(head -c 300 "$work/weston.log")"
unset DISPLAY
export WAYLAND_DISPLAY=vesk-wayland
mkdir -p "$work/wayland"
export XDG_DATA_HOME="$work/wayland/data" XDG_CACHE_HOME="$work/wayland/cache" XDG_CONFIG_HOME="$work/wayland/config"
dbus-run-session -- /usr/bin/python3 "$here/status_notifier_check.py" "$binary" "$work/wayland"
