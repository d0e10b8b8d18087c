# The DHCP service with real clients on the lab topology.
zr_e2e_test(dhcp_clients ${CMAKE_CURRENT_LIST_DIR}/dhcp_clients.sh TIMEOUT 360)
zr_e2e_test(dhcp_bad_input ${CMAKE_CURRENT_LIST_DIR}/dhcp_bad_input.sh TIMEOUT 300)
zr_e2e_test(dhcp_with_nat ${CMAKE_CURRENT_LIST_DIR}/dhcp_with_nat.sh TIMEOUT 240)
