# Shared build helpers: warnings, sanitizers, libraries and tests.

# The sanitizer build instruments the code under test: the libraries and the programs (vostrel_code).
# The tests' own code is compiled exactly as in the plain build, so the compiler cache gives the
# sanitizer build those objects instead of compiling them a second time; everything is linked with
# the sanitizers' run-time. The instrumented code is optimised lightly and keeps its assertions.
set(VOSTREL_CODE_OPTIONS "")
if(VOSTREL_SANITIZE)
  set(VOSTREL_CODE_OPTIONS -O1 -g1 -UNDEBUG -fsanitize=address,undefined -fno-omit-frame-pointer
                           -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(VOSTREL_TSAN)
  if(VOSTREL_SANITIZE)
    message(FATAL_ERROR "VOSTREL_TSAN and VOSTREL_SANITIZE cannot share one build")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)

function(vostrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# vostrel_code(TARGET): TARGET is the program's own code (a library or a program), which the
# sanitizer build instruments.
function(vostrel_code target)
  target_compile_options(${target} PRIVATE ${VOSTREL_CODE_OPTIONS})
endfunction()

# vostrel_library(NAME SOURCES ... [LIBS ...]): one subsystem's static library.
function(vostrel_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_LIBS})
  vostrel_warnings(${name})
  vostrel_code(${name})
endfunction()

# vostrel_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT seconds] [NETNS]
#               [XVFB [SCREEN WIDTHxHEIGHT]] [RESOURCE_LOCK lock ...])
# One test binary; every test case becomes a CTest test, run in a process of its own.
# NETNS runs each case through tests/netns-run so that it may bind the fixed loopback ports in a
# private network namespace. XVFB runs each case through tests/xvfb-run on a virtual display with a
# session bus of its own (a 24-bit screen of SCREEN's size if given); the server picks a free display
# number itself, so these cases run side by side. NETNS and XVFB together start the display inside
# the namespace. RESOURCE_LOCK names the CTest locks the cases hold.
function(vostrel_gtest name)
  cmake_parse_arguments(A "NETNS;XVFB" "TIMEOUT;SCREEN" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  if(A_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "vostrel_gtest(${name}): unknown arguments ${A_UNPARSED_ARGUMENTS}")
  endif()
  if(A_SCREEN AND NOT A_XVFB)
    message(FATAL_ERROR "vostrel_gtest(${name}): SCREEN needs XVFB")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} vostrel_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  vostrel_warnings(${name})
  set(locks ${A_RESOURCE_LOCK})
  set(environment "")
  if(A_NETNS)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/tests/netns-run)
    if(NOT VOSTREL_NETNS_WORKS)
      list(APPEND locks fixed_loopback_ports)
    endif()
  endif()
  if(A_XVFB)
    # With NETNS too, the display and its session bus start inside the namespace.
    set(emulator ${PROJECT_SOURCE_DIR}/tests/xvfb-run ${A_SCREEN})
    if(A_NETNS)
      list(PREPEND emulator ${PROJECT_SOURCE_DIR}/tests/netns-run)
    endif()
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${emulator}")
    list(APPEND environment VOSTREL_SOURCE_DIR=${PROJECT_SOURCE_DIR} VOSTREL_BINARY_DIR=${PROJECT_BINARY_DIR}
      LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/platform/app/lsan-toolkit.supp)
  endif()
  list(REMOVE_DUPLICATES locks)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_TESTS)
  # The discovered cases get their properties from a file CTest reads after the list: the PROPERTIES
  # of gtest_discover_tests would split a list value ("pages;context") into separate arguments.
  set(properties "  set_tests_properties(\${${name}_TESTS} PROPERTIES TIMEOUT ${A_TIMEOUT}")
  set(value_LABELS "${A_LABELS}")
  set(value_RESOURCE_LOCK "${locks}")
  set(value_ENVIRONMENT "${environment}")
  foreach(property IN ITEMS LABELS RESOURCE_LOCK ENVIRONMENT)
    if(value_${property})
      string(APPEND properties "\n    ${property} [==[${value_${property}}]==]")
    endif()
  endforeach()
  set(properties_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake)
  file(WRITE ${properties_file} "if(${name}_TESTS)\n${properties})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${properties_file})
endfunction()
