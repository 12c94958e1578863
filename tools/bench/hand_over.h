// What one thread waking another costs on this machine: two threads hand a turn back and forth through the
// kernel's events, the primitive every wait of the machine ends in. A benchmark prints it beside its own figures,
// so that the thread hand-overs a frame needs can be told from the work the frame's code does.
#pragma once

#include <ntkernel.h>

#include <time.h>

#include <thread>

namespace bench {

// CPU of the whole process per hand-over, in microseconds, over `rounds` round trips.
inline double HandOverUs(unsigned rounds = 5000) {
  KEVENT ping, pong;
  KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
  KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
  timespec start{}, end{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
  std::thread other([&] {
    for (unsigned i = 0; i < rounds; ++i) {
      KeWaitForSingleObject(&ping, Executive, KernelMode, FALSE, nullptr);
      KeSetEvent(&pong, IO_NO_INCREMENT, FALSE);
    }
  });
  for (unsigned i = 0; i < rounds; ++i) {
    KeSetEvent(&ping, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&pong, Executive, KernelMode, FALSE, nullptr);
  }
  other.join();
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
  const double ns = static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 + static_cast<double>(end.tv_nsec - start.tv_nsec);
  return ns / 1000.0 / (2.0 * rounds);
}

}  // namespace bench
