// PlatformIdle beside fake::IrqThread: the interrupt thread ends the wait; give it the processor.
#include <thread>

#include "platform/driverlib.h"

void PlatformIdle() { std::this_thread::yield(); }
