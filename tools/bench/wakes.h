// What the benchmarks measure a thread's sleeps with: the voluntary context switches of the process's threads (each
// a sleep some thread went into, so one wake), and what one wake costs on this machine at the least, as the
// kernel stand-in's threads sleep (on futex words): two threads handing a token back and forth, and a thread
// waking from a timed sleep on a processor that went idle meanwhile, as a real-time machine's threads mostly do.
// Printed beside a benchmark's own figures, they tell the wakes a frame needs from the work its code does.
#pragma once

#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "cpu_clock.h"

namespace bench {

// Voluntary context switches (a thread giving up the processor to wait: one wake each) of the process's
// threads, in all (threads that ended included) and by thread name for the threads alive now.
struct Wakes {
  long total = 0;
  std::map<std::string, long> by_thread;
};

inline Wakes wakes_now() {
  Wakes w;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  w.total = usage.ru_nvcsw;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream status(task.path() / "status");
    std::string line, name;
    long voluntary = 0;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(std::min(line.find_first_not_of(" \t", 5), line.size()));
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) voluntary = std::strtol(line.c_str() + 24, nullptr, 10);
    }
    w.by_thread[name] += voluntary;
  }
  return w;
}

// CPU one wake costs: two threads hand a token back and forth, each sleeping on a futex word of its own as the
// kernel stand-in's threads do, woken by the other. Both threads' CPU over the hand-overs, per hand-over (each
// is one wake of a sleeping thread).
inline double handover_us(unsigned handovers) {
  std::atomic<unsigned> next{0};  // hand-overs made; player next % 2 holds the token
  std::atomic<int> word[2] = {0, 0};
  std::atomic<int64_t> cpu_ns{0};
  auto player = [&](unsigned me) {
    const int64_t start = now_ns(CLOCK_THREAD_CPUTIME_ID);
    for (;;) {
      unsigned n = next.load();
      while (n < handovers && n % 2 != me) {
        syscall(SYS_futex, reinterpret_cast<int*>(&word[me]), FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
        word[me].store(0);
        n = next.load();
      }
      if (n >= handovers) break;
      next.store(n + 1);
      word[1 - me].store(1);
      syscall(SYS_futex, reinterpret_cast<int*>(&word[1 - me]), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    word[1 - me].store(1);
    syscall(SYS_futex, reinterpret_cast<int*>(&word[1 - me]), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    cpu_ns += now_ns(CLOCK_THREAD_CPUTIME_ID) - start;
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  return static_cast<double>(cpu_ns.load()) / handovers / 1000;
}

// CPU one wake from a timed sleep costs: a thread sleeps `sleeps` times for `ms` milliseconds on a futex word
// nobody sets. Its CPU per sleep.
inline double timed_sleep_us(unsigned sleeps, unsigned ms) {
  std::atomic<int64_t> cpu_ns{0};
  std::thread sleeper([&] {
    std::atomic<int> word{0};
    const int64_t start = now_ns(CLOCK_THREAD_CPUTIME_ID);
    for (unsigned i = 0; i < sleeps; ++i) {
      const timespec timeout{0, static_cast<long>(ms) * 1000000};
      syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, 0, &timeout, nullptr, 0);
    }
    cpu_ns = now_ns(CLOCK_THREAD_CPUTIME_ID) - start;
  });
  sleeper.join();
  return static_cast<double>(cpu_ns.load()) / sleeps / 1000;
}

}  // namespace bench
