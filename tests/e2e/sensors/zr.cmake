# Ze Rezedi sensors are looked for only by a build with VESK_USE_USBHID on.
if(VESK_USE_USBHID)
  vesk_sim_bus_test(e2e.sensors.zr zr_sensor.py LABELS e2e zr TIMEOUT 240)
  vesk_sim_bus_test(e2e.sensors.zr_stream_faults zr_stream_faults.py LABELS e2e zr TIMEOUT 240)
  vesk_sim_bus_test(e2e.sensors.zr_start_up_failure zr_start_up_failure.py LABELS e2e zr TIMEOUT 240)
endif()
