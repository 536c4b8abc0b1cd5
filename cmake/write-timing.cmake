# The image's timing written beside it (build/firmware/pravolin.timing) by `loop-cycles --write`, which
# leaves the file alone when it already says the same. Run by the host build's `firmware-timing` target
# (sim/CMakeLists.txt) as: cmake -DTOOL=loop-cycles -DELF=image -P write-timing.cmake
# An image not built yet is no error: the host builds without it (its tests skip), and the file comes
# with the first host build after `make firmware`.
if(NOT EXISTS "${ELF}")
  message(STATUS "no ${ELF}: its timing comes with the first host build after `make firmware`")
  return()
endif()
execute_process(COMMAND "${TOOL}" --elf "${ELF}" --write COMMAND_ERROR_IS_FATAL ANY)
