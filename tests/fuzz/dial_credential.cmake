# The dialer's credential path: registry values through deciphering to what
# pppd would be given.
zr_fuzz_target(dial_credential SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_dial_credential.cpp
  DEPS zr_dialer zr_platform_registry INSTRUMENT zr_console zr_platform_ras)
