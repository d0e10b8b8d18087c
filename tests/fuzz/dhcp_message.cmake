# DHCP datagrams: the message reader and the server's handling through its
# fake socket.
zr_fuzz_target(dhcp_message SOURCES fuzz_dhcp_message.cpp DEPS zr_dhcp zr_platform_arp zr_platform_netlink)
