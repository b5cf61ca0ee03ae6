# Sourced by the desktop checks: a private X server on a display number it picks
# itself, the service's folders inside the check's work folder, and no session bus (a
# check that wants one starts its own, so the service never reaches the desktop of the
# person running the checks). Uses skip() of the sourcing script; sets $work, and ends
# the processes in $pids and removes $work when the script exits.
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

start_virtual_screen() {
  local size=$1
  Xvfb -displayfd 3 -screen 0 "${size}x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || skip "Xvfb did not start: $(head -c 300 "$work/xvfb.log")"
  export DISPLAY=":$(head -n1 "$work/display")"
  unset WAYLAND_DISPLAY
  export NO_AT_BRIDGE=1
  export XDG_DATA_HOME="$work/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config"
  mkdir -m 0700 -p "$work/runtime"
  export XDG_RUNTIME_DIR="$work/runtime"
  unset DBUS_SESSION_BUS_ADDRESS
}
