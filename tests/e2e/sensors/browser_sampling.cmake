# A page in headless Chromium receives sample events from simulated Qo sensors.
find_program(VESK_UMOCKDEV_WRAPPER umockdev-wrapper)
pkg_check_modules(VESK_E2E_UMOCKDEV QUIET umockdev-1.0)
if(VESK_UMOCKDEV_WRAPPER AND VESK_E2E_UMOCKDEV_FOUND)
  add_test(NAME e2e.sensors.browser_sampling
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/browser_sampling.py $<TARGET_FILE:vesk-core>
                   $<TARGET_FILE:qo-sim-bus> ${VESK_UMOCKDEV_WRAPPER})
  set_tests_properties(e2e.sensors.browser_sampling PROPERTIES LABELS "e2e;sensors" TIMEOUT 300
                       SKIP_RETURN_CODE 77 RESOURCE_LOCK vesk_service_instance)
endif()
