# Qo sensors sampling through the real service: a synchronised start on two buses,
# streams to two clients, stop, reconfiguration, an unplug in the middle of a stream,
# a sensor that stops answering.
vesk_sim_bus_test(e2e.sensors.qo_sampling qo_sampling.py LABELS e2e sensors TIMEOUT 300)
