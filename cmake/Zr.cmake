# Project-wide compile settings and helpers.

set(ZR_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(ZR_WERROR)
  list(APPEND ZR_WARNINGS -Werror)
endif()
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:${ZR_WARNINGS}>")

if(ZR_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(ZR_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# zr_library(NAME SOURCES ... [DEPS ...] [PKG ...])
#   A static library whose headers are included as "folder/Header.h" from the
#   repository root. PKG names pkg-config modules linked privately.
function(zr_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PKG" ${ARGN})
  if(NOT ARG_SOURCES)
    # A folder whose sources are still to come links as an empty library.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(ARG_SOURCES ${stub})
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC zr_base ${ARG_DEPS} Threads::Threads)
  foreach(pkg ${ARG_PKG})
    string(MAKE_C_IDENTIFIER "ZRPKG_${pkg}" var)
    pkg_check_modules(${var} REQUIRED IMPORTED_TARGET ${pkg})
    target_link_libraries(${name} PUBLIC PkgConfig::${var})
  endforeach()
endfunction()

# zr_program(NAME SOURCES ... DEPS ...): an installed executable.
function(zr_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
  install(TARGETS ${name} RUNTIME DESTINATION sbin)
endfunction()

# The test folders (tests/<folder>/, sub-folders included) whose code runs
# threads: their unit tests also run under ThreadSanitizer.
set(ZR_TSAN_FOLDERS runtime platform nat dhcp firewall dialer CACHE STRING
    "Folders of tests/ whose unit tests also run under ThreadSanitizer")

# zr_gtest(NAME SOURCES ... DEPS ...): one GoogleTest executable, each test
# registered with CTest under the label "unit". An executable of a folder in
# ZR_TSAN_FOLDERS adds the label "tsan" and joins the target zr_tsan_tests
# (made in tests/), which builds only those executables.
function(zr_gtest name)
  if(NOT ZR_UNIT_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ZR_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                             ZR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(environment)
  if(ZR_TSAN)
    # A race fails its test; the reports name both stacks.
    set(environment ENVIRONMENT "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1")
  endif()
  gtest_discover_tests(${name} PROPERTIES LABELS unit ${environment} DISCOVERY_TIMEOUT 60)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" folder "${folder}")
  if(folder IN_LIST ZR_TSAN_FOLDERS)
    set_property(GLOBAL APPEND PROPERTY ZR_TSAN_TEST_TARGETS ${name})
    # The tests are known only once the executable has listed them: a second
    # label cannot go through gtest_discover_tests (it splits the list), so
    # it is added after the discovered tests are read.
    set(labels ${CMAKE_CURRENT_BINARY_DIR}/${name}_tsan_label.cmake)
    file(WRITE ${labels} "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"unit;tsan\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels})
  endif()
endfunction()

# zr_e2e_test(NAME SCRIPT [TIMEOUT s]): a namespace test run as root, one at a
# time, with the build's bin directory in ZR_BIN.
function(zr_e2e_test name script)
  cmake_parse_arguments(ARG "" "TIMEOUT" "" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_test(NAME ${name} COMMAND ${script})
  set_tests_properties(${name} PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "ZR_BIN=${PROJECT_BINARY_DIR}/bin;ZR_SRC=${PROJECT_SOURCE_DIR}")
endfunction()

# Adds every direct sub-folder of the current folder that has a CMakeLists.txt.
macro(zr_add_subfolders)
  file(GLOB _zr_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _zr_children)
  foreach(_zr_child ${_zr_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_zr_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_zr_child}/CMakeLists.txt)
      add_subdirectory(${_zr_child})
    endif()
  endforeach()
endmacro()
