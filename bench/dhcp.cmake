# The DHCP server's speed: in process (dhcp_handler_bench), and on the wire
# against dnsmasq in the same run (dhcp_bench.sh, which uses the client and
# the benchmark-only server built here).
zr_bench(dhcp_handler_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dhcp_handler_bench.cpp DEPS zr_dhcp)

add_executable(dhcp_bench_client ${CMAKE_CURRENT_LIST_DIR}/dhcp_bench_client.cpp)
target_link_libraries(dhcp_bench_client PRIVATE zr_dhcp)
# LanDhcp with a probe that answers at once: the benchmark's build only.
add_executable(LanDhcpBench ${CMAKE_CURRENT_LIST_DIR}/dhcp_bench_server.cpp)
target_link_libraries(LanDhcpBench PRIVATE zr_dhcp)
set_target_properties(dhcp_bench_client LanDhcpBench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
