# The packet path with aggregates: queue messages (checksum state, aggregate
# flag, cut short) through the driver link, the pool, dispatch and the
# translation to the frames and offload headers the sender gets.
zr_fuzz_target(aggregates SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_aggregates.cpp DEPS zr_nat_translate)
