# zrctl show (and apply) over every console file's bytes.
zr_fuzz_target(console_files SOURCES fuzz_console_files.cpp DEPS zr_zrctl zr_console zr_runtime)
