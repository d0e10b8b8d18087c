# The traffic-control layer against the kernel: a lab line shaped in both
# directions, service rules, clearing (zr_tc_probe drives the layer).
add_executable(zr_tc_probe ${CMAKE_CURRENT_LIST_DIR}/tc_probe.cpp)
target_link_libraries(zr_tc_probe PRIVATE zr_platform_tc)
set_target_properties(zr_tc_probe PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)

zr_e2e_test(e2e_tc_shaping ${CMAKE_CURRENT_LIST_DIR}/tc_shaping_test.sh TIMEOUT 300)
