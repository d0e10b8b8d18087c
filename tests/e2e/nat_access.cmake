# The user groups' service and URL rules through ZRNat with real clients.
zr_e2e_test(nat_access ${CMAKE_CURRENT_LIST_DIR}/nat_access.sh TIMEOUT 300)
