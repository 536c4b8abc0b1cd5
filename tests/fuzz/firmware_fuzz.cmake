# The firmware fuzz target (firmware_fuzz.cpp): the firmware's sources with the single-threaded
# fake of the platform seam and the reference model, built as one program. Included by
# tests/fuzz/CMakeLists.txt (a replay of the seed corpus in the suite) and by the libFuzzer
# build (fuzz_firmware).
set(PRAVOLIN_FIRMWARE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
set(PRAVOLIN_FIRMWARE_FUZZ_CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/firmware)

# pravolin_firmware_fuzz(name SOURCES extra... FLAGS options...): the target with `extra`
# sources (a main, or none with libFuzzer's), compiled and linked with `options`.
function(pravolin_firmware_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;FLAGS" ${ARGN})
  add_executable(${name}
    ${PRAVOLIN_FIRMWARE_FUZZ_DIR}/firmware_fuzz.cpp
    ${CMAKE_SOURCE_DIR}/utils/uartstdio.cpp
    ${CMAKE_SOURCE_DIR}/pravolin.cpp
    ${CMAKE_SOURCE_DIR}/tests/platform/fake_platform.cpp
    ${CMAKE_SOURCE_DIR}/tests/platform/step_platform.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/sump_model.cpp
    ${F_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/platform/backend)
  target_compile_definitions(${name} PRIVATE PLATFORM_FAKE)
  # The firmware's `main` never returns; the target drives its pieces.
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/pravolin.cpp DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               APPEND PROPERTY COMPILE_DEFINITIONS main=pravolin_main)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Werror ${F_FLAGS})
  target_link_options(${name} PRIVATE ${F_FLAGS})
  find_package(Threads REQUIRED)
  target_link_libraries(${name} PRIVATE Threads::Threads)
endfunction()
