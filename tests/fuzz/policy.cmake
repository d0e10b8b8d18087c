# The access policy's file readers and the URL filter.
zr_fuzz_target(policy SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_policy.cpp DEPS zr_nat_translate)
