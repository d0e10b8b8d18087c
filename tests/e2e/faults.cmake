# Faults the gateway must survive: programs killed, lines flapping.
zr_e2e_test(fault_line_flap ${CMAKE_CURRENT_LIST_DIR}/fault_line_flap.sh TIMEOUT 300)
zr_e2e_test(fault_kill ${CMAKE_CURRENT_LIST_DIR}/fault_kill.sh TIMEOUT 300)
