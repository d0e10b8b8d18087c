# The dialer against the stand-in pppd on the lab topology.
zr_e2e_test(dial_lines ${CMAKE_CURRENT_LIST_DIR}/dial_lines.sh TIMEOUT 300)
