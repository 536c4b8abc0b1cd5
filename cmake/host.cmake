# Host build: unit tests of the firmware modules against the fake platform,
# the board simulator, the end-to-end and client tests, and the tools.
enable_testing()
find_package(GTest REQUIRED)
include(GoogleTest)

set(PRAVOLIN_HOST_WARNINGS -Wall -Wextra -Werror)
set(PRAVOLIN_SANITIZERS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)

# Where the firmware build leaves the image the simulator runs.
set(PRAVOLIN_FIRMWARE_ELF "${CMAKE_SOURCE_DIR}/build/firmware/pravolin.elf" CACHE FILEPATH
    "Firmware image for the simulator and the end-to-end tests")

# pravolin_library_flavour(target KIND): a host library built as KIND: SANITIZED (ASan and UBSan, for the
# tests, passed on to what links it), FUZZ (libFuzzer's instrumentation) or anything else (plain, -O2).
function(pravolin_library_flavour target kind)
  target_compile_options(${target} PRIVATE ${PRAVOLIN_HOST_WARNINGS})
  if(kind STREQUAL "SANITIZED")
    target_compile_options(${target} PUBLIC ${PRAVOLIN_SANITIZERS})
    target_link_options(${target} PUBLIC ${PRAVOLIN_SANITIZERS})
  elseif(kind STREQUAL "FUZZ")
    target_compile_options(${target} PUBLIC ${PRAVOLIN_FUZZ_FLAGS})
  else()
    target_compile_options(${target} PRIVATE -O2)
  endif()
endfunction()

# The `fuzz` preset (clang) builds the fuzz targets and the simulator library they drive, nothing else.
option(PRAVOLIN_FUZZ "Build the fuzz targets (tests/fuzz) instead of the host tree" OFF)
if(PRAVOLIN_FUZZ)
  set(PRAVOLIN_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_subdirectory(hostio)
  add_subdirectory(sim)
  add_subdirectory(tests/fuzz)
  return()
endif()

# pravolin_runs(target program...): `target` runs these programs of this tree: each is built before `target`
# links, without holding back its compiles as add_dependencies would (ninja then compiles it at once).
function(pravolin_runs target)
  foreach(program ${ARGN})
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()

# pravolin_sanitize(target): build and link `target` with ASan and UBSan.
function(pravolin_sanitize target)
  target_compile_options(${target} PRIVATE ${PRAVOLIN_SANITIZERS})
  target_link_options(${target} PRIVATE ${PRAVOLIN_SANITIZERS})
endfunction()

# How a test runs beside the others (the top of tests/CMakeLists.txt says why): a CPU-bound test under
# PRAVOLIN_TEST_LAUNCHER (the idle scheduling class: it has a core only when no test of normal priority
# wants it) holding one `cpu` slot of the test-resources file `make test` writes, a REALTIME one under
# PRAVOLIN_REALTIME_LAUNCHER (10 steps of niceness above the caller's where this user may raise it:
# root, as in CI, or CAP_SYS_NICE; else nothing, the caller's priority) holding one `realtime` slot.
find_program(PRAVOLIN_CHRT chrt REQUIRED)
set(PRAVOLIN_TEST_LAUNCHER "${PRAVOLIN_CHRT};--idle;0" CACHE STRING
    "Command before each CPU-bound test (a list; e.g. nice;-n;19 instead of the idle class)")
find_program(PRAVOLIN_NICE nice REQUIRED)
execute_process(COMMAND ${PRAVOLIN_NICE} -n -10 ${PRAVOLIN_NICE} -n 0 true
                RESULT_VARIABLE pravolin_raised ERROR_VARIABLE pravolin_raise_error)
if(pravolin_raised EQUAL 0 AND pravolin_raise_error STREQUAL "")
  set(pravolin_realtime_default "${PRAVOLIN_NICE};-n;-10")
else()
  set(pravolin_realtime_default "")
  message(STATUS "realtime tests run at the caller's priority: this user may not raise it")
endif()
set(PRAVOLIN_REALTIME_LAUNCHER "${pravolin_realtime_default}" CACHE STRING
    "Command before each realtime test (a list; empty: the caller's priority)")
set(PRAVOLIN_CPU_TEST_PROPERTIES RESOURCE_GROUPS cpu:1 LABELS cpu)
# Realtime tests start first (COST): they are the suite's long ones, and they bound its time.
set(PRAVOLIN_REALTIME_TEST_PROPERTIES RESOURCE_GROUPS realtime:1 LABELS realtime COST 1000)

# pravolin_add_test(name [REALTIME] SOURCES ... [LIBS ...] [PROPERTIES ...]): a sanitized GoogleTest binary
# registered with CTest, each of its tests named by its parameter's name (not the parameter's whole text);
# PROPERTIES are added to each of its tests.
function(pravolin_add_test name)
  cmake_parse_arguments(T "REALTIME" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${PRAVOLIN_HOST_WARNINGS})
  pravolin_sanitize(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(T_REALTIME)
    if(PRAVOLIN_REALTIME_LAUNCHER)
      set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${PRAVOLIN_REALTIME_LAUNCHER})
    endif()
    set(kind ${PRAVOLIN_REALTIME_TEST_PROPERTIES})
  else()
    # What gtest_discover_tests puts before the binary in each test's command (and in its listing).
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${PRAVOLIN_TEST_LAUNCHER})
    set(kind ${PRAVOLIN_CPU_TEST_PROPERTIES})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 600 ${kind} ${T_PROPERTIES})
endfunction()

# pravolin_add_command_test(name [REALTIME] COMMAND program args... [PROPERTIES ...]): a test that runs a
# command (a path, e.g. $<TARGET_FILE:tool>), of the kind pravolin_add_test gives.
function(pravolin_add_command_test name)
  cmake_parse_arguments(T "REALTIME" "" "COMMAND;PROPERTIES" ${ARGN})
  if(T_REALTIME)
    add_test(NAME ${name} COMMAND ${PRAVOLIN_REALTIME_LAUNCHER} ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES ${PRAVOLIN_REALTIME_TEST_PROPERTIES} ${T_PROPERTIES})
  else()
    add_test(NAME ${name} COMMAND ${PRAVOLIN_TEST_LAUNCHER} ${T_COMMAND})
    set_tests_properties(${name} PROPERTIES ${PRAVOLIN_CPU_TEST_PROPERTIES} ${T_PROPERTIES})
  endif()
endfunction()

# The programs before the tests: ninja starts ready compiles in the order they are defined, and the tests
# link (and some run) what these build.
add_subdirectory(hostio)
add_subdirectory(sim)
add_subdirectory(clients)
add_subdirectory(tools)
add_subdirectory(bridge)
add_subdirectory(tests)
