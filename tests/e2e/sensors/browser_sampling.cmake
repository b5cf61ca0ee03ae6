# A page in headless Chromium receives sample events from simulated Qo sensors.
vesk_sim_bus_test(e2e.sensors.browser_sampling browser_sampling.py LABELS e2e sensors TIMEOUT 300
                  PROPERTIES SKIP_RETURN_CODE 77)
