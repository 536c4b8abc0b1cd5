# Firmware image for the TM4C123GH6PM, in build/firmware/:
#   pravolin.elf  the linked image          pravolin.bin  its flash contents
#   pravolin.map  the linker's map          pravolin.o    the application module alone,
#                                                         the very object the image is linked from
# and a size report on every build.

find_program(PRAVOLIN_PYTHON python3 REQUIRED)

set(PRAVOLIN_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/platform/tm4c123gh6pm.ld)

# The preset builds MinSizeRel (-Os): the capture loop compiles to the same four
# instructions as at -O2 (build/host/sim/loop-cycles times them), and the image is smaller.

# Freestanding C++: no exceptions, no RTTI, no C library, every function and
# object in its own section so that the linker drops what nothing uses.
set(PRAVOLIN_FIRMWARE_CXX_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit
  -ffunction-sections -fdata-sections
  -Wall -Wextra -Werror
  # Debug information for gdb (`p index`, `bt`); it is not loaded, the image stays the same.
  -g)

# The application module, compiled once: its object is both pravolin.o and part of the image.
# The chip's backend of the platform seam's inline functions (platform_backend.h).
set(PRAVOLIN_PLATFORM_BACKEND ${CMAKE_SOURCE_DIR}/platform/tm4c)

add_library(pravolin_app OBJECT pravolin.cpp)
target_include_directories(pravolin_app PRIVATE ${CMAKE_SOURCE_DIR} ${PRAVOLIN_PLATFORM_BACKEND})
target_compile_options(pravolin_app PRIVATE ${PRAVOLIN_FIRMWARE_CXX_FLAGS})

add_executable(pravolin
  tm4c123gh6pm_startup.cpp
  utils/uartstdio.cpp
  platform/rom_tm4c.cpp
  platform/driverlib_tm4c.cpp
  platform/runtime_tm4c.cpp
  $<TARGET_OBJECTS:pravolin_app>)
set_target_properties(pravolin PROPERTIES
  SUFFIX .elf
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}
  LINK_DEPENDS ${PRAVOLIN_LINKER_SCRIPT})
target_include_directories(pravolin PRIVATE ${CMAKE_SOURCE_DIR} ${PRAVOLIN_PLATFORM_BACKEND})
target_compile_options(pravolin PRIVATE ${PRAVOLIN_FIRMWARE_CXX_FLAGS})
# The start-up's copy loops must stay loops: there is no memcpy or memset to call.
set_source_files_properties(platform/runtime_tm4c.cpp PROPERTIES
  COMPILE_OPTIONS -fno-tree-loop-distribute-patterns)
target_link_options(pravolin PRIVATE
  -nostdlib
  -T ${PRAVOLIN_LINKER_SCRIPT}
  -Wl,--gc-sections
  -Wl,-Map=${CMAKE_BINARY_DIR}/pravolin.map
  -Wl,--no-warn-rwx-segments)
# libgcc only for helpers the compiler itself may call; no C library.
target_link_libraries(pravolin PRIVATE gcc)

add_custom_command(TARGET pravolin POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:pravolin> ${CMAKE_BINARY_DIR}/pravolin.bin
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:pravolin_app> ${CMAKE_BINARY_DIR}/pravolin.o
  BYPRODUCTS ${CMAKE_BINARY_DIR}/pravolin.bin ${CMAKE_BINARY_DIR}/pravolin.o ${CMAKE_BINARY_DIR}/pravolin.map
  COMMENT "pravolin.bin and pravolin.o"
  VERBATIM)

# Printed on every build, also when nothing was relinked.
add_custom_target(pravolin-size ALL
  COMMAND ${PRAVOLIN_PYTHON} ${CMAKE_SOURCE_DIR}/tools/size-report --size ${CMAKE_SIZE} $<TARGET_FILE:pravolin>
  DEPENDS pravolin
  VERBATIM)
