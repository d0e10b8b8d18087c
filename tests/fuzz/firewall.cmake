# The firewall's rule-file reader, console frames and rule-hit reports.
zr_fuzz_target(firewall SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_firewall.cpp DEPS zr_firewall INSTRUMENT zr_console)
