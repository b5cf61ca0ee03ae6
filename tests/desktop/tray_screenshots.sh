#!/usr/bin/env bash
# The service in a real X session: a virtual screen with an XEmbed notification area,
# screenshots of the idle icon and of the error icon when both server ports are taken,
# each also with its tooltip shown, the menu, and the two ways out: its Exit item and
# SIGTERM. Then the same in xfce4-panel's status tray, which hosts both kinds of icon:
# the XEmbed icon once (its start prints no Gdk-CRITICAL), then the StatusNotifierItem
# on the panel's own session bus.
#
#   tray_screenshots.sh <service binary> <folder for screenshots>
#
# Exits 77 (skipped) when the virtual screen cannot start or the service cannot run
# here (tools missing, another instance running, the ports already taken).
set -uo pipefail

binary=$1
out=$2
skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; [ -n "${work:-}" ] && tail -n 20 "$work"/data/Thorneval/*/logs/*.log 2>/dev/null; exit 1; }

for tool in Xvfb trayer xfce4-panel dbus-daemon dbus-send import convert xdotool /usr/bin/python3; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

mkdir -p "$out"
rm -f "$out"/*.png

# shellcheck source=virtual_screen.sh
. "$(dirname "$0")/virtual_screen.sh"
start_virtual_screen 640x200
log_file() { echo "$work"/data/Thorneval/*/logs/*_rCURRENT.log; }

trayer --edge top --align right --widthtype request --height 40 --SetDockType true \
  --transparent false --tint 0x303030 --expand false >"$work/trayer.log" 2>&1 &
trayer_pid=$!
pids+=("$trayer_pid")
sleep 1

# Holds every loopback address of "localhost" on the given ports until killed.
hold_ports() {
  /usr/bin/python3 - "$@" <<'PY' &
import socket, sys, time
held = []
for port in map(int, sys.argv[1:]):
    for family, kind, proto, _, address in socket.getaddrinfo("localhost", port, type=socket.SOCK_STREAM):
        s = socket.socket(family, kind, proto)
        # Connections of earlier runs waiting out TIME_WAIT do not hold the port.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(address)
            s.listen(1)
            held.append(s)
        except OSError:
            sys.exit(3)
print("held", len(held), flush=True)
time.sleep(3600)
PY
  holder=$!
  pids+=("$holder")
}

# Starts the service and waits for the log line that shows how its server started.
service_pid=
exits_before=0
# The command handler ends the loop once it has shut down; the tray's own scheduled
# exit comes when it does not.
exit_lines() { cat "$work"/data/Thorneval/*/logs/*_rCURRENT.log 2>/dev/null | grep -cE "Vesk exiting \.\.\.|Scheduled exit NOW\."; }
start_service() {
  local expected=$1
  exits_before=$(exit_lines)
  "$binary" >"$work/service.out" 2>&1 &
  service_pid=$!
  pids+=("$service_pid")
  for _ in $(seq 100); do
    kill -0 "$service_pid" 2>/dev/null || break
    grep -qF "$expected" "$(log_file)" 2>/dev/null && return 0
    sleep 0.1
  done
  if ! kill -0 "$service_pid" 2>/dev/null; then
    grep -q "already running" "$work/service.out" && skip "another instance of the service runs on this machine"
  fi
  fail "the service did not log '$expected'; its output: $(head -c 500 "$work/service.out")"
}

# The tray icon's centre on the screen, found by its orange background.
icon_position() {
  convert "$1" txt:- | awk -F'[,: ]+' '/#F04D22/ { x += $1; y += $2; n++ } END { if (n) printf "%d %d\n", x / n, y / n }'
}

# Screenshot without and with the tooltip; checks the icon's colours.
capture() {
  local name=$1 colour=$2
  sleep 1
  import -window root "$out/$name.png" || fail "no screenshot"
  local histogram
  histogram=$(convert "$out/$name.png" -format %c histogram:info:-)
  grep -qi "#F04D22" <<<"$histogram" || fail "$name: no tray icon on the screen"
  grep -qi "$colour" <<<"$histogram" || fail "$name: the icon lacks its colour $colour"
  local position
  position=$(icon_position "$out/$name.png")
  [ -n "$position" ] || fail "$name: icon not found"
  # shellcheck disable=SC2086
  xdotool mousemove $position
  sleep 2
  import -window root "$out/${name}_tooltip.png"
  xdotool mousemove 10 190
}

# The service must leave once asked to.
wait_for_exit() {
  local how=$1
  local status=
  for _ in $(seq 50); do
    if ! kill -0 "$service_pid" 2>/dev/null; then
      wait "$service_pid"
      status=$?
      break
    fi
    sleep 0.1
  done
  [ "$status" = 0 ] || fail "the service did not end with status 0 within 5 s after $how (status: ${status:-running})"
  [ "$(exit_lines)" -gt "$exits_before" ] || fail "neither the command handler's nor the scheduled exit in the log"
}

# Opens the menu of the icon on screenshot <name> and picks the item <key> (Down: the
# first, Up: the last) by keyboard.
pick_from_menu() {
  local name=$1 key=$2 position
  position=$(icon_position "$out/$name.png")
  # shellcheck disable=SC2086
  xdotool mousemove $position click 3
  sleep 1
  import -window root "$out/${name}_menu.png"
  xdotool key "$key"
  sleep 0.3
  xdotool key Return
}

# The About box (screenshot <name>_about): its logo is the idle icon, so the screen has
# more of the icon's orange than before.
about_from_menu() {
  local name=$1 before after
  pick_from_menu "$name" Down
  sleep 1.5
  import -window root "$out/${name}_about.png"
  before=$(convert "$out/$name.png" txt:- | grep -ci "#F04D22")
  after=$(convert "$out/${name}_about.png" txt:- | grep -ci "#F04D22")
  [ "$after" -gt $((before + 300)) ] || fail "the About box shows no logo ($before, then $after orange pixels)"
}

# Ends the service as a desktop session would.
stop_service() {
  kill -TERM "$service_pid"
  wait_for_exit SIGTERM
}

# The menu (screenshot <name>_menu) and its last item, Exit.
exit_from_menu() {
  pick_from_menu "$1" Up
  wait_for_exit "Exit in the menu"
  grep -qF "Menu event exit app id: exit" "$(log_file)" || fail "the Exit item was not taken"
}

# Idle: the server listens. Its ports must be free for that.
hold_ports 65495 60243
probe=$!
sleep 0.5
kill "$probe" 2>/dev/null
wait "$probe" 2>/dev/null
[ $? -eq 3 ] && skip "the server ports are in use on this machine"
start_service "Server listening on addr localhost:65495"
capture idle "#FFFFFF"
exit_from_menu idle

# Error: both ports are taken.
hold_ports 65495 60243
sleep 0.5
start_service "Qo Zizurada: all required ports are in use. 65495, 60243"
capture error "#CC421D"
stop_service
kill "$holder" "$trayer_pid"

# xfce4-panel with nothing but its status tray, on a session bus of its own.
panel_config="$XDG_CONFIG_HOME/xfce4/xfconf/xfce-perchannel-xml"
mkdir -p "$panel_config"
cat >"$panel_config/xfce4-panel.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="40"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
XML
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 2>"$work/bus.log") || fail "no session bus"
bus_address=$(sed -n 1p <<<"$bus")
pids+=("$(sed -n 2p <<<"$bus")")
DBUS_SESSION_BUS_ADDRESS=$bus_address xfce4-panel --disable-wm-check >"$work/panel.log" 2>&1 &
panel_pid=$!
pids+=("$panel_pid")
watcher_runs() {
  dbus-send --bus="$bus_address" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.StatusNotifierWatcher 2>/dev/null | grep -q "boolean true"
}
# A loaded machine may take a while to start the panel.
for _ in $(seq 300); do watcher_runs && break; sleep 0.1; done
watcher_runs || fail "xfce4-panel's status tray did not start: $(head -c 500 "$work/panel.log")"

# The XEmbed icon in it (the service sees no session bus).
start_service "Server listening on addr localhost:65495"
capture xfce_xembed "#FFFFFF"
stop_service
grep -F "CRITICAL" "$work/service.out" && fail "GTK reported a critical fault (above)"

# The StatusNotifierItem: idle, its menu and Exit, then the error icon.
export DBUS_SESSION_BUS_ADDRESS=$bus_address
start_service "Server listening on addr localhost:65495"
capture xfce_sni "#FFFFFF"
exit_from_menu xfce_sni
hold_ports 65495 60243
sleep 0.5
start_service "Qo Zizurada: all required ports are in use. 65495, 60243"
capture xfce_sni_error "#CC421D"
about_from_menu xfce_sni_error
stop_service
grep -F "after crash" "$work/panel.log" && fail "the panel's status tray crashed"
# Asked over its bus: the panel does not always leave on SIGTERM.
xfce4-panel --quit >/dev/null 2>&1
for _ in $(seq 50); do kill -0 "$panel_pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$panel_pid" 2>/dev/null

echo "screenshots in $out"
