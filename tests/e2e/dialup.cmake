# A dial-up line through ZRNat and the Firewall, dialled by LineDialSvc with
# the stand-in pppd.
zr_e2e_test(dial_nat ${CMAKE_CURRENT_LIST_DIR}/dial_nat.sh TIMEOUT 400)
