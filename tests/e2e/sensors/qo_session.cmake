# A desktop session under sampling Qo sensors: a terminal's hang-up, a logout's SIGTERM
# then SIGHUP, a crash and the start after it, on a bus that stays across the restarts.
vesk_sim_bus_test(e2e.sensors.qo_session qo_session.py LABELS e2e sensors TIMEOUT 300)
