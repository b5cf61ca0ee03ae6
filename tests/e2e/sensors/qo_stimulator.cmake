# A client plays a stimulus on a simulated Qo stimulator; every sample reaches it.
vesk_sim_bus_test(e2e.sensors.qo_stimulator qo_stimulator.py LABELS e2e sensors TIMEOUT 300)
