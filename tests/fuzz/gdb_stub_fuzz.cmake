# The GDB stub's fuzz target (gdb_stub_fuzz.cpp): the stub and its framing under any byte stream,
# against a target of plain memory. The host build replays its seeds (tests/CMakeLists.txt); the
# fuzz build (tests/fuzz/CMakeLists.txt) makes it the libFuzzer target fuzz_gdb_stub.
set(PRAVOLIN_GDB_STUB_FUZZ_SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds/gdb_stub)
set(PRAVOLIN_GDB_STUB_FUZZ_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/gdb_stub_fuzz.cpp
  ${CMAKE_SOURCE_DIR}/hostio/rsp.cpp
  ${CMAKE_SOURCE_DIR}/sim/debug/stub.cpp)
