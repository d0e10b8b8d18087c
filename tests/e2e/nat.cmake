# The translation engine with real clients on the lab topology.
zr_e2e_test(nat_clients ${CMAKE_CURRENT_LIST_DIR}/nat_clients.sh TIMEOUT 300)
zr_e2e_test(nat_mtu_binding ${CMAKE_CURRENT_LIST_DIR}/nat_mtu_binding.sh TIMEOUT 300)
zr_e2e_test(nat_ftp ${CMAKE_CURRENT_LIST_DIR}/nat_ftp.sh TIMEOUT 300)
zr_e2e_test(nat_portmap ${CMAKE_CURRENT_LIST_DIR}/nat_portmap.sh TIMEOUT 300)
zr_e2e_test(nat_line_select ${CMAKE_CURRENT_LIST_DIR}/nat_line_select.sh TIMEOUT 400)
zr_e2e_test(nat_iperf ${CMAKE_CURRENT_LIST_DIR}/nat_iperf.sh TIMEOUT 300)
zr_e2e_test(nat_fuzz ${CMAKE_CURRENT_LIST_DIR}/nat_fuzz.sh TIMEOUT 300)
zr_e2e_test(nat_renumber ${CMAKE_CURRENT_LIST_DIR}/nat_renumber.sh TIMEOUT 300)
# The tests that carry most of the packet path also run with the lab's
# offloads off (MTU-sized packets with complete checksums, as the lab ran
# before) and with ZRNat taking no aggregates (ZR_QUEUE_GSO=0: the kernel
# cuts them before the queue, the old path).
foreach(t nat_clients nat_mtu_binding nat_ftp nat_iperf)
  zr_e2e_test(${t}_offloads_off ${CMAKE_CURRENT_LIST_DIR}/${t}.sh TIMEOUT 300)
  set_property(TEST ${t}_offloads_off APPEND PROPERTY ENVIRONMENT E2E_OFFLOADS=off)
  zr_e2e_test(${t}_without_aggregates ${CMAKE_CURRENT_LIST_DIR}/${t}.sh TIMEOUT 300)
  set_property(TEST ${t}_without_aggregates APPEND PROPERTY ENVIRONMENT ZR_QUEUE_GSO=0)
endforeach()
