zr_bench(access_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/access_bench.cpp DEPS zr_nat_translate)
