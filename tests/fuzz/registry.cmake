# The registry file's text: parse, write, parse again.
zr_fuzz_target(registry SOURCES fuzz_registry.cpp DEPS zr_platform_registry)
