zr_bench(translate_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/translate_bench.cpp DEPS zr_nat_translate)
