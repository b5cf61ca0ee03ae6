# Synchronised starts that lose a sensor through the real service: one unplugged inside
# its start, one refusing it, a serial no sensor has, two clients starting at once, and a
# barrier that times out.
vesk_sim_bus_test(e2e.sensors.qo_partial_start qo_partial_start.py LABELS e2e sensors TIMEOUT 300)
