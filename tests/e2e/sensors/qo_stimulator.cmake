# A client plays a stimulus on a simulated Qo stimulator; every sample reaches it.
find_program(VESK_UMOCKDEV_WRAPPER umockdev-wrapper)
pkg_check_modules(VESK_E2E_UMOCKDEV QUIET umockdev-1.0)
if(VESK_UMOCKDEV_WRAPPER AND VESK_E2E_UMOCKDEV_FOUND)
  add_test(NAME e2e.sensors.qo_stimulator
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/qo_stimulator.py $<TARGET_FILE:vesk-core>
                   $<TARGET_FILE:qo-sim-bus> ${VESK_UMOCKDEV_WRAPPER})
  set_tests_properties(e2e.sensors.qo_stimulator PROPERTIES LABELS "e2e;sensors" TIMEOUT 300
                       RESOURCE_LOCK vesk_service_instance)
endif()
