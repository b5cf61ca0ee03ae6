# The X display ending under sampling Qo sensors (a logout), alone and just after a
# SIGTERM: an orderly end. Needs Xvfb and trayer, else skipped.
vesk_sim_bus_test(e2e.sensors.qo_display_end qo_display_end.py LABELS e2e sensors desktop TIMEOUT 300
                  PROPERTIES SKIP_RETURN_CODE 77)
