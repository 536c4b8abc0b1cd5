// The host tests' backend of platform/driverlib.h's inline functions (the host build
// puts this folder on the include path). GPIOPinRead is defined in fake_platform.cpp,
// PlatformIdle by the fake the build links: fake_idle_thread.cpp beside the interrupt
// thread, step_platform.cpp for the single-threaded fake.
#ifndef TESTS_PLATFORM_BACKEND_PLATFORM_BACKEND_H
#define TESTS_PLATFORM_BACKEND_PLATFORM_BACKEND_H

// The fake runs the handler on a second thread (fake::IrqThread): a real fence.
inline void IntHandlerFence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

#endif  // TESTS_PLATFORM_BACKEND_PLATFORM_BACKEND_H
