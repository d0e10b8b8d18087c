# The NAT engine's lines on the lab topology.
zr_e2e_test(nat_lines ${CMAKE_CURRENT_LIST_DIR}/nat_lines.sh TIMEOUT 240)
