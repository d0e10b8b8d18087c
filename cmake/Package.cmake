# The Debian package, built by CPack from a release build:
#   cmake --build build/release && (cd build/release && cpack -G DEB)
# It holds the four programs and the two tools (installed as by
# "cmake --install"), plus the "deb" component that only the package
# installs: the systemd units, the sysctl file that keeps the host's own
# ports below the NAT's, the sample configuration (written to /etc/zr at the
# first installation) and the documentation.

set(ZR_PACKAGE_PREFIX /usr)
add_subdirectory(packaging)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zr-gateway)
set(CPACK_PACKAGE_VENDOR "ZR gateway")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small-office gateway: NAT, firewall, DHCP server and dial-up line keeper")
set(CPACK_PACKAGE_DESCRIPTION
    "ZRNat (user-space NAT engine over netfilter queue), Firewall (filter rules and\n"
    "QoS in nftables and tc), LanDhcp (DHCPv4 server) and LineDialSvc (keeps pppd\n"
    "lines up) as systemd services, with the console zrctl and the log collector\n"
    "zrlogd. The units are installed but not enabled: edit /etc/zr first.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGING_INSTALL_PREFIX ${ZR_PACKAGE_PREFIX})
set(CPACK_STRIP_FILES ON)
# Everything "cmake --install" installs, and the package's own component.
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/"
                                 "${PROJECT_BINARY_DIR};${PROJECT_NAME};deb;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZR gateway team <root@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; the commands the programs run do not.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iptables, iputils-ping")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ppp")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
