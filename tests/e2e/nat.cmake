# The translation engine with real clients on the lab topology.
zr_e2e_test(nat_clients ${CMAKE_CURRENT_LIST_DIR}/nat_clients.sh TIMEOUT 300)
zr_e2e_test(nat_mtu_binding ${CMAKE_CURRENT_LIST_DIR}/nat_mtu_binding.sh TIMEOUT 300)
zr_e2e_test(nat_ftp ${CMAKE_CURRENT_LIST_DIR}/nat_ftp.sh TIMEOUT 300)
zr_e2e_test(nat_portmap ${CMAKE_CURRENT_LIST_DIR}/nat_portmap.sh TIMEOUT 300)
zr_e2e_test(nat_line_select ${CMAKE_CURRENT_LIST_DIR}/nat_line_select.sh TIMEOUT 400)
zr_e2e_test(nat_iperf ${CMAKE_CURRENT_LIST_DIR}/nat_iperf.sh TIMEOUT 300)
zr_e2e_test(nat_fuzz ${CMAKE_CURRENT_LIST_DIR}/nat_fuzz.sh TIMEOUT 300)
zr_e2e_test(nat_renumber ${CMAKE_CURRENT_LIST_DIR}/nat_renumber.sh TIMEOUT 300)
