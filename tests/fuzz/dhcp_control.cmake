# The DHCP service's console channel and the console's reader of its replies.
zr_fuzz_target(dhcp_control SOURCES fuzz_dhcp_control.cpp DEPS zr_dhcp zr_console zr_platform_msgthread zr_platform_netlink)
