// Application module of the logic analyser: bring-up, the SUMP command loop,
// the metadata reply and the capture engine.
#ifndef PRAVOLIN_H
#define PRAVOLIN_H

#include <cstdint>

#if defined(PLATFORM_FAKE)
// The host's C library declares a function `index` (<strings.h>); host builds
// give the log count another name. Include system headers before this one.
#define index pravolin_index
#endif

inline constexpr std::uint32_t CAPTURE_SIZE = 16384;  // samples per run, the metadata's sample memory
inline constexpr std::uint32_t LOG_SIZE = 1024;       // command bytes kept in `sample`
inline constexpr std::uint32_t CHANGE_POLLS = 0x0FFFFFFF;  // polls after the reference before the time-out

extern "C" {

// Capture memory: after a run, element k holds reading number 16384 - k.
extern std::uint8_t buffer[CAPTURE_SIZE];
// The first 1024 command bytes since reset, in arrival order.
extern std::uint8_t sample[LOG_SIZE];
// Number of bytes stored in `sample`; stops at 1024.
extern std::int32_t index;
// Processor cycles of the last capture's 16384 passes (DWT CYCCNT), for a debugger: the sampling
// interval is capture_cycles / 16384 cycles. 0 until the first capture.
extern std::uint32_t capture_cycles;

// Port A and UART0 on, pins 0 and 1 to UART0 on the 16 MHz internal clock, console at 115200, echo off.
void ConfigureUART(void);
// Bring-up: floating point, 80 MHz clock, console, port B inputs, cycle counter, greeting.
void bringup(void);
// One pass of the command loop: wait for a command byte, log it and act on it.
void command_step(void);
// Wait for a change on port B (or the time-out), capture 16384 samples (their cycles in
// capture_cycles) and send them newest first.
void dosampling(void);
// Queue a 32-bit metadata item: key `type`, then `i` most significant byte first.
void sump_sendmeta_uint32(std::uint8_t type, std::uint32_t i);
// Queue an 8-bit metadata item: key `type`, then `i`.
void sump_sendmeta_uint8(std::uint8_t type, std::uint8_t i);

}  // extern "C"

// Bring the board up, then run the command loop for ever.
int main(void);

#endif  // PRAVOLIN_H
