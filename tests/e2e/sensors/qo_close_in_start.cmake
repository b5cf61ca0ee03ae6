# A close (SIGTERM, SIGHUP, VeskExit) while a Qo sensor's start reply is late or lost:
# no simulated sampler runs once the service has ended.
vesk_sim_bus_test(e2e.sensors.qo_close_in_start qo_close_in_start.py LABELS e2e sensors TIMEOUT 300)
