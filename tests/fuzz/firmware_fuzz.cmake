# The firmware fuzz target (firmware_fuzz.cpp): the firmware's sources with the single-threaded
# fake of the platform seam and the reference model, as one program. The host build replays its
# seeds (tests/CMakeLists.txt); the fuzz build makes it a libFuzzer target:
#   pravolin_fuzz_target(firmware SOURCES ${PRAVOLIN_FIRMWARE_FUZZ_SOURCES})
#   pravolin_firmware_fuzz_setup(fuzz_firmware)
set(PRAVOLIN_FIRMWARE_FUZZ_SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/firmware)
set(PRAVOLIN_FIRMWARE_FUZZ_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/firmware_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/utils/uartstdio.cpp
  ${CMAKE_SOURCE_DIR}/pravolin.cpp
  ${CMAKE_SOURCE_DIR}/tests/platform/fake_platform.cpp
  ${CMAKE_SOURCE_DIR}/tests/platform/step_platform.cpp
  ${CMAKE_SOURCE_DIR}/tests/support/sump_model.cpp)

# pravolin_firmware_fuzz_setup(target): what a target built from PRAVOLIN_FIRMWARE_FUZZ_SOURCES
# needs: the host backend of the seam, the host's name for `index`, the firmware's `main` out
# of the way (it never returns; the target drives its pieces), threads for the fake.
function(pravolin_firmware_fuzz_setup target)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/tests/platform/backend)
  target_compile_definitions(${target} PRIVATE PLATFORM_FAKE)
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/pravolin.cpp DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               APPEND PROPERTY COMPILE_DEFINITIONS main=pravolin_main)
  find_package(Threads REQUIRED)
  target_link_libraries(${target} PRIVATE Threads::Threads)
endfunction()
