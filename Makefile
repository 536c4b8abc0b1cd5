# Thin front end over the CMake presets `firmware`, `host` and `fuzz`.
#   make            firmware image and host build (tests, simulator, tools)
#   make firmware   build/firmware/pravolin.{elf,bin,map,o} and the size report
#   make host       build/host: unit tests, simulator, client tools
#   make fuzz-build build/fuzz: the fuzz targets (clang, libFuzzer, ASan, UBSan)
#   make test       everything above, then all tests through CTest, the fuzz targets' short runs included
#   make fuzz       each fuzz target for FUZZ_SECONDS (default 60), its corpus kept in build/fuzz
#   make run        start the firmware on the simulated board, on a pseudo-terminal
#   make pulseview  the simulated board, pravolin-bridge on it and PulseView on the bridge, stopped together
#   make flash      write the image to a board through OpenOCD
#   make debug      gdb on the simulated board, stopped at reset (BOARD=1: on a board through OpenOCD);
#                   GDB_PORT=N its gdb port (default 3333; 0: a free one), LINK=PATH the simulated
#                   board's serial port (default build/pravolin.pty)
#   make help       this list

SHELL := /bin/sh
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60

.PHONY: help all firmware host fuzz-build fuzz test run pulseview flash debug deps-firmware deps-host deps-fuzz deps-all clean

all: firmware host

# Cheap when everything is there: the script only asks dpkg.
deps-firmware:
	@tools/install-deps firmware

deps-host:
	@tools/install-deps host

deps-fuzz:
	@tools/install-deps fuzz

deps-all:
	@tools/install-deps all

build/firmware/build.ninja: | deps-firmware
	cmake --preset firmware

build/host/build.ninja: | deps-host
	cmake --preset host

firmware: deps-firmware build/firmware/build.ninja
	cmake --build --preset firmware -j $(JOBS)

host: deps-host build/host/build.ninja
	cmake --build --preset host -j $(JOBS)

build/fuzz/build.ninja: | deps-fuzz
	cmake --preset fuzz

# The seeds include the firmware image, so it is built first.
fuzz-build: deps-fuzz firmware build/fuzz/build.ninja
	cmake --build --preset fuzz -j $(JOBS)

fuzz: fuzz-build
	FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --preset fuzz -j $(JOBS) --timeout $$(( $(FUZZ_SECONDS) + 300 ))

test: deps-all firmware host fuzz-build
	ctest --preset host -j $(JOBS)
	ctest --preset fuzz -j $(JOBS)

run: firmware host
	tools/run-sim

pulseview: firmware host
	tools/pulseview-live

flash: firmware
	tools/flash

# GDB_PORT and LINK reach tools/debug from the environment (make puts its command line's variables there)
# as the shell's own "$$LINK", never as text of a command line; PRAVOLIN_MAKE: its lines in make's terms.
debug: firmware host
	PRAVOLIN_MAKE=1 tools/debug $${BOARD:+--board} $${GDB_PORT:+--port "$$GDB_PORT"} $${LINK:+--link "$$LINK"}

# The list at the top of this file.
help:
	@sed -n '2,/^$$/s/^# \{0,1\}//p' Makefile

clean:
	rm -rf build
