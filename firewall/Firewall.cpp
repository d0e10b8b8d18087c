// Firewall: the filter rules, rule-hit log and QoS settings of the gateway.
#include "firewall/FirewallService.h"

int main(int argc, char** argv) { return zr::fw::FirewallMain(argc, argv); }
