# The readable form of the console's texts: shown and stored back unchanged.
zr_fuzz_target(console_text SOURCES fuzz_console_text.cpp DEPS zr_console)
