// Exception numbers of the ARMv7-M processor (B1.5.2): what IPSR holds, and the vector's index
// in the table at VTOR. External interrupt n is exception kFirstInterrupt + n.
#ifndef SIM_MODELS_EXCEPTION_NUMBERS_H
#define SIM_MODELS_EXCEPTION_NUMBERS_H

namespace sim::exception_numbers {

inline constexpr unsigned kNmi = 2, kHardFault = 3, kMemManage = 4, kBusFault = 5, kUsageFault = 6,
                          kSvCall = 11, kDebugMonitor = 12, kPendSv = 14, kSysTick = 15, kFirstInterrupt = 16;

}  // namespace sim::exception_numbers

#endif  // SIM_MODELS_EXCEPTION_NUMBERS_H
