# The console's ini reader and the catalogue's lookups.
zr_fuzz_target(ini SOURCES fuzz_ini.cpp DEPS zr_runtime)
