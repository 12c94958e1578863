// The one platform clock. Kernel system time, interrupt time, the tick count and the performance counter,
// timers and DPCs, every timed wait and sleep of every stand-in (kernel and Win32, GetTickCount, waitable
// timers, WM_TIMER, the USB bus's 1 ms frames) read it.
//
// Two modes:
//  - real (the default): time flows with the host's monotonic clock. The default uptime is the host's
//    CLOCK_MONOTONIC, so every process of the machine reads the same tick count.
//  - virtual: for tests inside one process. Time stands still while any thread of the machine is runnable and
//    jumps to the earliest deadline when all of them are blocked in platform waits; waits of 1.2 s, 3 + 3 s or
//    10 s cost no real time and outcomes do not depend on the host's speed.
//
// Threads of the machine. Threads created by PsCreateSystemThread and platform::start_thread are counted from
// the moment they are created until they end, and so is the kernel's DPC thread. Any other thread (a test's
// main thread, a std::thread) joins the machine automatically the first time it enters a platform wait or
// sleep, and stays counted until it ends; it may also join explicitly earlier with platform::clock::join_machine
// (useful so that time does not run while the test sets things up).
//
// Rule for counted threads in virtual mode: block only in platform waits (KeWait*, KeDelayExecutionThread, the
// Win32 waits built on them, platform::join_thread). A counted thread that must block on something else (a
// pipe, std::thread::join, a host mutex held for long) wraps that in platform::clock::outside_wait so time can
// advance meanwhile.
#pragma once

#include <nt/basetypes.h>

namespace platform::clock {

enum class mode { real, virtual_time };

struct settings {
  mode clock_mode = mode::real;
  // Uptime at the moment of configuration, in ms (GetTickCount's value). Negative: keep the default (the host's
  // monotonic clock in real mode, 0 in virtual mode). Examples: 1001 (just above 1000 ms), 0xFFFFF000 (4 s
  // before the 32-bit ms wrap).
  int64_t start_uptime_ms = -1;
  // System time (100 ns since 1601-01-01 UTC) at the moment of configuration. Negative: the host's wall clock
  // in real mode, 2024-01-01 00:00:00 UTC in virtual mode.
  int64_t start_system_time = -1;
  // Performance counter: value at the moment of configuration and ticks per second.
  int64_t performance_counter_start = 0;
  int64_t performance_frequency = 10'000'000;
};

// Sets the clock up. Call it before the machine runs: it fails loudly while a timer is set or a thread is in a
// timed wait. Without a call the clock is real with the defaults.
PLATFORM_API void configure(const settings& s);
PLATFORM_API mode current_mode();

// Uptime (interrupt time) in 100 ns units and in ms; the tick count GetTickCount answers is (u32)uptime_ms().
PLATFORM_API uint64_t uptime_100ns();
PLATFORM_API uint64_t uptime_ms();
// System time, 100 ns units since 1601-01-01 UTC.
PLATFORM_API int64_t system_time();
// Performance counter and its frequency.
PLATFORM_API int64_t performance_counter(int64_t* frequency);

// Converts a wait's timeout (NULL = none, negative = relative 100 ns, positive = absolute system time, 0 =
// now) to an absolute uptime deadline in 100 ns units; returns false for "no deadline".
PLATFORM_API bool deadline_from_timeout(const int64_t* timeout, uint64_t* deadline_100ns);

// Makes the calling thread a counted thread of the machine now (idempotent). It stays counted until it ends.
PLATFORM_API void join_machine();
// True when the calling thread is counted.
PLATFORM_API bool in_machine();

// While an outside_wait lives, the calling thread does not count as runnable, so virtual time may advance.
class PLATFORM_API outside_wait {
 public:
  outside_wait();
  ~outside_wait();
  outside_wait(const outside_wait&) = delete;
  outside_wait& operator=(const outside_wait&) = delete;

 private:
  bool counted_;
};

// Counted threads of the machine and how many of them are runnable now (for diagnostics and tests).
PLATFORM_API int machine_threads();
PLATFORM_API int runnable_threads();

}  // namespace platform::clock
