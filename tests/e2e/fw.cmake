# The firewall beside the NAT engine, with real clients on the lab topology.
zr_e2e_test(fw_filter ${CMAKE_CURRENT_LIST_DIR}/fw_filter.sh TIMEOUT 300)
# QoS through the Firewall beside ZRNat: shaping, priorities, off, restart, -e.
zr_e2e_test(fw_qos ${CMAKE_CURRENT_LIST_DIR}/fw_qos.sh TIMEOUT 300)
