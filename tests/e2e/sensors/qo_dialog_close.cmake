# A close request (SIGTERM, SIGHUP, VeskExit) with Save Diagnostics' dialog or its
# replace box open, opened from the tray's menu: an orderly end. Needs Xvfb, xdotool
# and dbus-daemon, else skipped.
vesk_sim_bus_test(e2e.sensors.qo_dialog_close qo_dialog_close.py LABELS e2e sensors desktop TIMEOUT 300
                  PROPERTIES SKIP_RETURN_CODE 77)
