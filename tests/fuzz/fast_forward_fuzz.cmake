# The fast-forward's differential fuzz target (fast_forward_fuzz.cpp): loop programs from a grammar
# of Thumb-2 instructions (loop_program.*), each run with and without the fast-forward. The host
# build replays its seeds (tests/CMakeLists.txt); the fuzz build makes it fuzz_fast_forward.
# Seeds: seeds/fast_forward, written by make_fast_forward_seeds.py.
set(PRAVOLIN_FAST_FORWARD_FUZZ_SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/fast_forward)
set(PRAVOLIN_FAST_FORWARD_FUZZ_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/fast_forward_fuzz.cpp
  ${CMAKE_CURRENT_LIST_DIR}/loop_program.cpp
  ${CMAKE_CURRENT_LIST_DIR}/elf_writer.cpp)
