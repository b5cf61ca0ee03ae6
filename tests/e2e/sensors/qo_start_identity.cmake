# Starts that follow one another through the real service: a later start counts only its
# sensors' answers to it, after a StopSampling too, and a failure of an earlier start is
# not a later one's.
vesk_sim_bus_test(e2e.sensors.qo_start_identity qo_start_identity.py LABELS e2e sensors TIMEOUT 300)
