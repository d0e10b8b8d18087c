# The firewall's reloads: in process against the recording library, and on
# the kernel's nftables in a namespace of its own (root).
zr_bench(fw_reload_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fw_reload_bench.cpp DEPS zr_firewall zr_platform_registry)
