// The host tests' backend of platform/driverlib.h's inline functions (the host build
// puts this folder on the include path). GPIOPinRead and IntHandlerFence (a real fence, and a
// point where the fake may take the UART interrupt) are defined in fake_platform.cpp,
// PlatformIdle by the fake the build links: fake_idle_thread.cpp beside the interrupt
// thread, step_platform.cpp for the single-threaded fake.
#ifndef TESTS_PLATFORM_BACKEND_PLATFORM_BACKEND_H
#define TESTS_PLATFORM_BACKEND_PLATFORM_BACKEND_H

#endif  // TESTS_PLATFORM_BACKEND_PLATFORM_BACKEND_H
