// Start-up module of the TM4C123GH6PM: the exception and interrupt vector
// table, the reset handler and the handlers that stop the processor.
#include "utils/uartstdio.h"

extern "C" {
// The initial stack value (platform/tm4c123gh6pm.ld): 512 bytes above the bottom
// of the stack region. Declared as a function so that it stands in the table of
// handlers as it is, with no cast.
void __STACK_TOP(void);
// Run-time start-up (platform/runtime_tm4c.cpp).
[[noreturn]] void _c_int00(void);
// Reset handler, vector 1.
[[noreturn]] void ResetISR(void);
// The vector table, linked at flash address 0.
extern void (*const g_pfnVectors[155])(void);
}

namespace {

// Non-maskable interrupt: stops here until a reset.
[[gnu::naked, noreturn]] void NmiSR(void) { asm volatile("1: b 1b"); }

// Hard fault: stops here until a reset.
[[gnu::naked, noreturn]] void FaultISR(void) { asm volatile("1: b 1b"); }

// Every exception and interrupt without a handler of its own: stops here until a reset.
[[gnu::naked, noreturn]] void IntDefaultHandler(void) { asm volatile("1: b 1b"); }

}  // namespace

// A branch, not a call: it pushes nothing, and _c_int00 never returns.
extern "C" [[gnu::naked, noreturn]] void ResetISR(void) { asm volatile("b _c_int00"); }

// Entry n is vector n; vector 16 + k is interrupt k. Zero entries are vectors the
// processor reserves or interrupts this chip does not have.
[[gnu::section(".intvecs"), gnu::used]] constinit void (*const g_pfnVectors[155])(void) = {
    __STACK_TOP,          //   0: initial stack pointer
    ResetISR,             //   1: reset
    NmiSR,                //   2: non-maskable interrupt
    FaultISR,             //   3: hard fault
    IntDefaultHandler,    //   4: memory-management fault
    IntDefaultHandler,    //   5: bus fault
    IntDefaultHandler,    //   6: usage fault
    nullptr,              //   7: reserved
    nullptr,              //   8: reserved
    nullptr,              //   9: reserved
    nullptr,              //  10: reserved
    IntDefaultHandler,    //  11: supervisor call
    IntDefaultHandler,    //  12: debug monitor
    nullptr,              //  13: reserved
    IntDefaultHandler,    //  14: pendable service request
    IntDefaultHandler,    //  15: system tick
    IntDefaultHandler,    //  16: interrupt 0
    IntDefaultHandler,    //  17: interrupt 1
    IntDefaultHandler,    //  18: interrupt 2
    IntDefaultHandler,    //  19: interrupt 3
    IntDefaultHandler,    //  20: interrupt 4
    UARTStdioIntHandler,  //  21: interrupt 5, UART0
    IntDefaultHandler,    //  22: interrupt 6
    IntDefaultHandler,    //  23: interrupt 7
    IntDefaultHandler,    //  24: interrupt 8
    IntDefaultHandler,    //  25: interrupt 9
    IntDefaultHandler,    //  26: interrupt 10
    IntDefaultHandler,    //  27: interrupt 11
    IntDefaultHandler,    //  28: interrupt 12
    IntDefaultHandler,    //  29: interrupt 13
    IntDefaultHandler,    //  30: interrupt 14
    IntDefaultHandler,    //  31: interrupt 15
    IntDefaultHandler,    //  32: interrupt 16
    IntDefaultHandler,    //  33: interrupt 17
    IntDefaultHandler,    //  34: interrupt 18
    IntDefaultHandler,    //  35: interrupt 19
    IntDefaultHandler,    //  36: interrupt 20
    IntDefaultHandler,    //  37: interrupt 21
    IntDefaultHandler,    //  38: interrupt 22
    IntDefaultHandler,    //  39: interrupt 23
    IntDefaultHandler,    //  40: interrupt 24
    IntDefaultHandler,    //  41: interrupt 25
    IntDefaultHandler,    //  42: interrupt 26
    IntDefaultHandler,    //  43: interrupt 27
    IntDefaultHandler,    //  44: interrupt 28
    IntDefaultHandler,    //  45: interrupt 29
    IntDefaultHandler,    //  46: interrupt 30
    IntDefaultHandler,    //  47: interrupt 31
    IntDefaultHandler,    //  48: interrupt 32
    IntDefaultHandler,    //  49: interrupt 33
    IntDefaultHandler,    //  50: interrupt 34
    IntDefaultHandler,    //  51: interrupt 35
    IntDefaultHandler,    //  52: interrupt 36
    IntDefaultHandler,    //  53: interrupt 37
    IntDefaultHandler,    //  54: interrupt 38
    IntDefaultHandler,    //  55: interrupt 39
    IntDefaultHandler,    //  56: interrupt 40
    nullptr,              //  57: interrupt 41, reserved
    nullptr,              //  58: interrupt 42, reserved
    IntDefaultHandler,    //  59: interrupt 43
    IntDefaultHandler,    //  60: interrupt 44
    IntDefaultHandler,    //  61: interrupt 45
    IntDefaultHandler,    //  62: interrupt 46
    IntDefaultHandler,    //  63: interrupt 47
    IntDefaultHandler,    //  64: interrupt 48
    IntDefaultHandler,    //  65: interrupt 49
    IntDefaultHandler,    //  66: interrupt 50
    IntDefaultHandler,    //  67: interrupt 51
    nullptr,              //  68: interrupt 52, reserved
    nullptr,              //  69: interrupt 53, reserved
    IntDefaultHandler,    //  70: interrupt 54
    IntDefaultHandler,    //  71: interrupt 55
    IntDefaultHandler,    //  72: interrupt 56
    IntDefaultHandler,    //  73: interrupt 57
    IntDefaultHandler,    //  74: interrupt 58
    IntDefaultHandler,    //  75: interrupt 59
    IntDefaultHandler,    //  76: interrupt 60
    IntDefaultHandler,    //  77: interrupt 61
    IntDefaultHandler,    //  78: interrupt 62
    IntDefaultHandler,    //  79: interrupt 63
    nullptr,              //  80: interrupt 64, reserved
    nullptr,              //  81: interrupt 65, reserved
    nullptr,              //  82: interrupt 66, reserved
    nullptr,              //  83: interrupt 67, reserved
    IntDefaultHandler,    //  84: interrupt 68
    IntDefaultHandler,    //  85: interrupt 69
    IntDefaultHandler,    //  86: interrupt 70
    IntDefaultHandler,    //  87: interrupt 71
    nullptr,              //  88: interrupt 72, reserved
    nullptr,              //  89: interrupt 73, reserved
    nullptr,              //  90: interrupt 74, reserved
    nullptr,              //  91: interrupt 75, reserved
    nullptr,              //  92: interrupt 76, reserved
    nullptr,              //  93: interrupt 77, reserved
    nullptr,              //  94: interrupt 78, reserved
    nullptr,              //  95: interrupt 79, reserved
    nullptr,              //  96: interrupt 80, reserved
    nullptr,              //  97: interrupt 81, reserved
    nullptr,              //  98: interrupt 82, reserved
    nullptr,              //  99: interrupt 83, reserved
    nullptr,              // 100: interrupt 84, reserved
    nullptr,              // 101: interrupt 85, reserved
    nullptr,              // 102: interrupt 86, reserved
    nullptr,              // 103: interrupt 87, reserved
    nullptr,              // 104: interrupt 88, reserved
    nullptr,              // 105: interrupt 89, reserved
    nullptr,              // 106: interrupt 90, reserved
    nullptr,              // 107: interrupt 91, reserved
    IntDefaultHandler,    // 108: interrupt 92
    IntDefaultHandler,    // 109: interrupt 93
    IntDefaultHandler,    // 110: interrupt 94
    IntDefaultHandler,    // 111: interrupt 95
    IntDefaultHandler,    // 112: interrupt 96
    IntDefaultHandler,    // 113: interrupt 97
    IntDefaultHandler,    // 114: interrupt 98
    IntDefaultHandler,    // 115: interrupt 99
    IntDefaultHandler,    // 116: interrupt 100
    IntDefaultHandler,    // 117: interrupt 101
    IntDefaultHandler,    // 118: interrupt 102
    IntDefaultHandler,    // 119: interrupt 103
    IntDefaultHandler,    // 120: interrupt 104
    IntDefaultHandler,    // 121: interrupt 105
    IntDefaultHandler,    // 122: interrupt 106
    nullptr,              // 123: interrupt 107, reserved
    nullptr,              // 124: interrupt 108, reserved
    IntDefaultHandler,    // 125: interrupt 109
    IntDefaultHandler,    // 126: interrupt 110
    IntDefaultHandler,    // 127: interrupt 111
    IntDefaultHandler,    // 128: interrupt 112
    IntDefaultHandler,    // 129: interrupt 113
    nullptr,              // 130: interrupt 114, reserved
    nullptr,              // 131: interrupt 115, reserved
    IntDefaultHandler,    // 132: interrupt 116
    IntDefaultHandler,    // 133: interrupt 117
    IntDefaultHandler,    // 134: interrupt 118
    IntDefaultHandler,    // 135: interrupt 119
    IntDefaultHandler,    // 136: interrupt 120
    IntDefaultHandler,    // 137: interrupt 121
    IntDefaultHandler,    // 138: interrupt 122
    IntDefaultHandler,    // 139: interrupt 123
    IntDefaultHandler,    // 140: interrupt 124
    IntDefaultHandler,    // 141: interrupt 125
    IntDefaultHandler,    // 142: interrupt 126
    IntDefaultHandler,    // 143: interrupt 127
    IntDefaultHandler,    // 144: interrupt 128
    IntDefaultHandler,    // 145: interrupt 129
    IntDefaultHandler,    // 146: interrupt 130
    IntDefaultHandler,    // 147: interrupt 131
    IntDefaultHandler,    // 148: interrupt 132
    IntDefaultHandler,    // 149: interrupt 133
    IntDefaultHandler,    // 150: interrupt 134
    IntDefaultHandler,    // 151: interrupt 135
    IntDefaultHandler,    // 152: interrupt 136
    IntDefaultHandler,    // 153: interrupt 137
    IntDefaultHandler,    // 154: interrupt 138
};
