# Simulated Qo sensors on emulated USB through the real service: discovery, plug and
# unplug, a sensor held by another program.
vesk_sim_bus_test(e2e.sensors.qo qo_sensors.py LABELS e2e sensors TIMEOUT 300)
