# zrctl apply's configuration reader and the apply / show round trip.
zr_fuzz_target(zrctl_config SOURCES fuzz_zrctl_config.cpp DEPS zr_zrctl zr_console zr_runtime)
