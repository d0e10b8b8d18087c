# A tiny program on the service host: the process-level tests in
# host_process_test.cpp start it in its modes and stop it from outside.
if(NOT ZR_UNIT_TESTS)
  return()
endif()
add_executable(zr_host_probe ${CMAKE_CURRENT_LIST_DIR}/host_probe.cpp)
target_link_libraries(zr_host_probe PRIVATE zr_runtime zr_platform_shm)
if(TARGET runtime_test)
  add_dependencies(runtime_test zr_host_probe)
  target_compile_definitions(runtime_test PRIVATE ZR_HOST_PROBE="$<TARGET_FILE:zr_host_probe>")
endif()
if(TARGET runtime_test)
  # The process tests clean up the probe's run flags.
  target_link_libraries(runtime_test PRIVATE zr_platform_shm)
endif()
