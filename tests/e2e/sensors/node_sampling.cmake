# A Node ws client samples simulated Qo sensors through the real service.
find_program(VESK_UMOCKDEV_WRAPPER umockdev-wrapper)
pkg_check_modules(VESK_E2E_UMOCKDEV QUIET umockdev-1.0)
if(VESK_UMOCKDEV_WRAPPER AND VESK_E2E_UMOCKDEV_FOUND)
  add_test(NAME e2e.sensors.node_sampling
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/node_sampling.py $<TARGET_FILE:vesk-core>
                   $<TARGET_FILE:qo-sim-bus> ${VESK_UMOCKDEV_WRAPPER})
  set_tests_properties(e2e.sensors.node_sampling PROPERTIES LABELS "e2e;sensors" TIMEOUT 300
                       RESOURCE_LOCK vesk_service_instance)
endif()
