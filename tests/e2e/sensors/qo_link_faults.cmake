# Qo sensors on a faulty USB link through the real service: a stalled endpoint, a lost
# transfer in a text line and in a binary stream, firmware that hangs while sampling.
vesk_sim_bus_test(e2e.sensors.qo_link_faults qo_link_faults.py LABELS e2e sensors TIMEOUT 300)
