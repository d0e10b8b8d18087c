# The capture path of the NAT engine: queue to pool to dispatch.
zr_bench(capture_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_bench.cpp DEPS zr_nat_core)
# The same path on the real netfilter queue, driven by bench/capture_bench.sh.
zr_bench(capture_realq SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_realq.cpp DEPS zr_nat_core)
