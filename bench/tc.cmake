# Setting up the line shaping on the real kernel (root; in a namespace of its own).
zr_bench(tc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tc_bench.cpp DEPS zr_platform_tc)
