# Thin front end over the CMake presets `firmware`, `host` and `fuzz`.
#   make            firmware image and host build (tests, simulator, tools)
#   make firmware   build/firmware/pravolin.{elf,bin,map,o} and the size report
#   make host       build/host: unit tests, simulator, client tools
#   make fuzz-build build/fuzz: the fuzz targets (clang, libFuzzer, ASan, UBSan)
#   make test       everything above, then all tests through CTest, the fuzz targets' short runs included
#   make fuzz       each fuzz target for FUZZ_SECONDS (default 60), its corpus kept in build/fuzz
#   make run        start the firmware on the simulated board, on a pseudo-terminal
#   make pulseview  PulseView live through pravolin-bridge (a true time axis), all stopped when PulseView
#                   closes: on the simulated board (the one `make run` runs, or one of its own), or on a
#                   board, DEVICE=PORT its serial port (/dev/ttyACM0); BOARD=1 with it: OpenOCD beside
#                   them, so that each capture takes the interval the firmware measured (GDB_PORT=N its
#                   gdb port, default 3333); DEBUG=HOST:PORT a gdb port already open does the same
#   make capture    one capture to a file with its true time axis, OUT=FILE (default capture.sr; .vcd,
#                   .csv): from the simulated board, or DEVICE=PORT [BOARD=1 | DEBUG=HOST:PORT] as above
#   make flash      write the image to a board through OpenOCD
#   make debug      gdb on the simulated board, stopped at reset (BOARD=1: on a board through OpenOCD);
#                   GDB_PORT=N its gdb port (default 3333; 0: a free one), LINK=PATH the simulated
#                   board's serial port (default build/pravolin.pty)
#   make help       this list

SHELL := /bin/sh
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
FUZZ_SECONDS ?= 60
# make test builds the host and fuzz presets at once, the fuzz build (a ninth of the work) with a share of the jobs.
FUZZ_BUILD_JOBS ?= $(shell echo $$(( ($(JOBS) + 4) / 5 )))
# make test: a CPU-bound test holds one of JOBS `cpu` slots, a realtime test one of REALTIME_JOBS `realtime`
# slots (build/host/test-resources.json), so both kinds run side by side (the top of tests/CMakeLists.txt).
REALTIME_JOBS ?= $(shell echo $$(( $(JOBS) > 4 ? ($(JOBS) + 1) / 2 : 2 )))

.PHONY: help all firmware host fuzz-build fuzz test run pulseview capture flash debug deps-firmware deps-host deps-fuzz deps-all clean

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

test: deps-all firmware
	@$(MAKE) --no-print-directory host & host=$$!; \
	$(MAKE) --no-print-directory fuzz-build JOBS=$(FUZZ_BUILD_JOBS); fuzz=$$?; \
	wait $$host && [ $$fuzz -eq 0 ]
	printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpu": [{"id": "0", "slots": %d}], "realtime": [{"id": "0", "slots": %d}]}]}\n' \
	  $(JOBS) $(REALTIME_JOBS) > build/host/test-resources.json
	ctest --preset host -j $$(( $(JOBS) + $(REALTIME_JOBS) )) --resource-spec-file $(CURDIR)/build/host/test-resources.json
	ctest --preset fuzz -j $(JOBS)

run: firmware host
	@tools/run-sim

# The values of DEVICE, DEBUG, OUT, GDB_PORT and LINK reach the tools from the environment (make puts its
# command line's variables there) as the shell's own "$$DEVICE", never as text of a command line.
# BOARD=1: the board's OpenOCD in the background for the tool, which tools/with-openocd gives its gdb port.
with_board = $(if $(BOARD),tools/with-openocd $${GDB_PORT:+--port "$$GDB_PORT"})
# Checked before anything is built.
ifneq ($(and $(BOARD),$(filter pulseview capture,$(MAKECMDGOALS))),)
  ifneq ($(DEBUG),)
    $(error BOARD=1 starts OpenOCD for its gdb port and DEBUG= names a gdb port already open: give one of them)
  endif
  ifeq ($(DEVICE),)
    $(error BOARD=1 is for a board: give its serial port too, DEVICE=/dev/ttyACM0)
  endif
endif

pulseview: firmware host
	@$(with_board) tools/pulseview-live $${DEVICE:+--device "$$DEVICE"} $${DEBUG:+--debug "$$DEBUG"}

capture: firmware host
	@$(with_board) tools/capture $${DEVICE:+-d "$$DEVICE"} $${DEBUG:+--debug "$$DEBUG"} -o "$${OUT:-capture.sr}"

flash: firmware
	@tools/flash

# PRAVOLIN_MAKE: tools/debug's lines in make's terms (LINK=, GDB_PORT=).
debug: firmware host
	@PRAVOLIN_MAKE=1 tools/debug $${BOARD:+--board} $${GDB_PORT:+--port "$$GDB_PORT"} $${LINK:+--link "$$LINK"}

# The list at the top of this file.
help:
	@sed -n '2,/^$$/s/^# \{0,1\}//p' Makefile

clean:
	rm -rf build
