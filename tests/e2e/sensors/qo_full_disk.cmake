# The log folder on a full disk (a small tmpfs in a private mount namespace) before the
# start and while Qo sensors sample: lost records told and counted, no line torn.
vesk_sim_bus_test(e2e.sensors.qo_full_disk qo_full_disk.py LABELS e2e sensors TIMEOUT 300)
