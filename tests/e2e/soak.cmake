# The soak test: many short connections through ZRNat (zr_soak_load makes
# them), with every program's memory and descriptors watched.
add_executable(zr_soak_load ${CMAKE_CURRENT_LIST_DIR}/soak_load.cpp)
set_target_properties(zr_soak_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
zr_e2e_test(soak ${CMAKE_CURRENT_LIST_DIR}/soak.sh TIMEOUT 480)
