# Thin front end over the CMake presets `firmware` and `host`.
#   make            firmware image and host build (tests, simulator, tools)
#   make firmware   build/firmware/pravolin.{elf,bin,map,o} and the size report
#   make host       build/host: unit tests, simulator, client tools
#   make test       everything above, then all tests through CTest
#   make run        start the firmware on the simulated board, on a pseudo-terminal
#   make flash      write the image to a board through OpenOCD
#   make debug      gdb on the simulated board, stopped at reset (BOARD=1: on a board through OpenOCD)

SHELL := /bin/sh
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all firmware host test run flash debug deps-firmware deps-host deps-all clean

all: firmware host

# Cheap when everything is there: the script only asks dpkg.
deps-firmware:
	@tools/install-deps firmware

deps-host:
	@tools/install-deps host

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

test: deps-all firmware host
	ctest --preset host -j $(JOBS)

run: firmware host
	tools/run-sim

flash: firmware
	tools/flash

debug: firmware host
	tools/debug $(if $(BOARD),--board)

clean:
	rm -rf build
