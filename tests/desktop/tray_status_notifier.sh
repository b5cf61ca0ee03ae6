#!/usr/bin/env bash
# The tray as a StatusNotifierItem: a virtual screen and a private session bus, on
# which status_notifier_check.py plays the notification area's watcher and checks the
# running service's item, menu, error state and exit.
#
#   tray_status_notifier.sh <service binary>
#
# Exits 77 (skipped) when the virtual screen cannot start or the service cannot run
# here (tools missing, another instance running, the ports already taken).
set -uo pipefail

binary=$1
here=$(dirname "$0")
skip() { echo "SKIPPED: $*"; exit 77; }

for tool in Xvfb dbus-run-session /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
/usr/bin/python3 -c 'import gi' 2>/dev/null || skip "python3-gi is not installed"


# shellcheck source=virtual_screen.sh
. "$here/virtual_screen.sh"
start_virtual_screen 320x200
dbus-run-session -- /usr/bin/python3 "$here/status_notifier_check.py" "$binary" "$work"
