# The Debian package, installed into a scratch root.
zr_e2e_test(pkg_install ${CMAKE_CURRENT_LIST_DIR}/pkg_install.sh TIMEOUT 300)
