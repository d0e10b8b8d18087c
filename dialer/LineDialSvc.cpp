// LineDialSvc: keeps the gateway's dial-up lines connected.
#include "dialer/DialService.h"

int main(int argc, char** argv) { return zr::dial::LineDialMain(argc, argv); }
