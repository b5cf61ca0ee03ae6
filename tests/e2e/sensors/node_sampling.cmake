# A Node ws client samples simulated Qo sensors through the real service.
vesk_sim_bus_test(e2e.sensors.node_sampling node_sampling.py LABELS e2e sensors TIMEOUT 300)
