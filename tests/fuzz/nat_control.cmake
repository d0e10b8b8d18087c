# The NAT's console channel (the main loop's control socket and its
# commands, the diagnostic letters) and the console's readers of frames.
zr_fuzz_target(nat_control SOURCES fuzz_nat_control.cpp DEPS zr_nat_core zr_nat_translate zr_console)
