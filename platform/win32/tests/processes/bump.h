// The increment both sides of the mutual-exclusion test run: a read and a write of a shared counter with a
// yield between them, so that two unguarded writers would lose counts.
#pragma once

#include <win32.h>

#include <sched.h>

#include <cstdint>

inline void bump(HANDLE mutex, uint32_t* counter, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    WaitForSingleObject(mutex, INFINITE);
    volatile uint32_t* c = counter;
    uint32_t seen = *c;
    sched_yield();
    *c = seen + 1;
    ReleaseMutex(mutex);
  }
}
