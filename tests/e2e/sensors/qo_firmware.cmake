# A simulated Qo sensor with old firmware updated by the client, then sampling.
vesk_sim_bus_test(e2e.sensors.qo_firmware qo_firmware.py LABELS e2e sensors TIMEOUT 300)
