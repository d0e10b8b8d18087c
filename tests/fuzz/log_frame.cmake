# The log channel's frame as zrlogd decodes and writes it.
zr_fuzz_target(log_frame SOURCES fuzz_log_frame.cpp DEPS zr_zrlogd zr_platform_log)
