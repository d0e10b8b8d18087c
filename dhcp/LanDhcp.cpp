// LanDhcp: the DHCP server of the gateway's LAN.
#include "dhcp/DhcpService.h"
#include "platform/arp/ArpProbe.h"

int main(int argc, char** argv) { return zr::dhcp::LanDhcpMain(argc, argv, [] { return zr::MakeLinuxArpProbe(); }); }
