// Run-time start-up of the firmware: `_c_int00`, entered by a branch from ResetISR.
//
// It gives the processor full access to the floating-point unit, moves the stack
// pointer to the top of the 2048-byte stack region, copies initialised data from
// flash, zeroes the rest of static storage, runs static constructors and calls
// main. The symbols come from platform/tm4c123gh6pm.ld.
#include <cstdint>

#include "platform/hw_regs.h"

extern "C" {
// Start of the initialised data's image in flash, and the data's place in SRAM.
extern const std::uint32_t __data_load__[];
extern std::uint32_t __data_start__[];
extern std::uint32_t __data_end__[];
// Zeroed static storage.
extern std::uint32_t __bss_start__[];
extern std::uint32_t __bss_end__[];
// Static constructors.
using InitFn = void (*)();
extern const InitFn __preinit_array_start[];
extern const InitFn __preinit_array_end[];
extern const InitFn __init_array_start[];
extern const InitFn __init_array_end[];

[[noreturn]] void _c_int00();
}

int main();

namespace {

// Second half of the start-up, on the final stack.
[[noreturn, gnu::used]] void start_on_stack() asm("pravolin_start_on_stack");

void start_on_stack() {
  // The word loops are plain volatile copies so that the compiler does not turn
  // them into calls of a C library that the image does not have.
  const std::uint32_t *pui32Src = __data_load__;
  for (volatile std::uint32_t *pui32Dst = __data_start__; pui32Dst < __data_end__;) {
    *pui32Dst++ = *pui32Src++;
  }
  for (volatile std::uint32_t *pui32Dst = __bss_start__; pui32Dst < __bss_end__;) {
    *pui32Dst++ = 0;
  }
  for (const InitFn *ppfn = __preinit_array_start; ppfn < __preinit_array_end; ++ppfn) {
    (*ppfn)();
  }
  for (const InitFn *ppfn = __init_array_start; ppfn < __init_array_end; ++ppfn) {
    (*ppfn)();
  }
  main();
  for (;;) {
  }
}

}  // namespace

// The numbers in the assembly below are these registers; naked functions take basic asm only.
static_assert(NVIC_CPAC == 0xE000ED88 && NVIC_CPAC_CP10_CP11 == 0x00F00000);

// Uses no stack until SP has been set: the processor's SP at entry is __STACK_TOP,
// 512 bytes into the region, and the top of the region lies above it.
extern "C" [[gnu::naked, noreturn]] void _c_int00() {
  asm volatile(
      // Full access to the floating-point unit (CPAC CP10, CP11), then let it take effect.
      "ldr r0, =0xE000ED88\n\t"
      "ldr r1, [r0]\n\t"
      "orr r1, r1, #0x00F00000\n\t"
      "str r1, [r0]\n\t"
      "dsb\n\t"
      "isb\n\t"
      // SP to the top of the stack region, aligned down to 8.
      "ldr r0, =__stack_end__\n\t"
      "bic r0, r0, #7\n\t"
      "mov sp, r0\n\t"
      "b pravolin_start_on_stack\n\t"
      ".ltorg");
}
