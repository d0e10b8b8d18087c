# The service host and the NAT engine's spine as whole programs.
zr_e2e_test(nat_service ${CMAKE_CURRENT_LIST_DIR}/nat_service.sh TIMEOUT 120)
