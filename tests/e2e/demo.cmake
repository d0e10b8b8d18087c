# The README's demo: all four programs on the sample configuration, each
# capability shown; it must end with no failed step (about 75 s).
zr_e2e_test(demo ${PROJECT_SOURCE_DIR}/scripts/demo.sh TIMEOUT 300)
