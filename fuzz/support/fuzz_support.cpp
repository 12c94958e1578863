// Helpers every fuzz target shares.
#include "fuzz_support.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <platform/clock.h>

namespace fuzz {

void UseVirtualClock() {
  // The static's initialiser runs once per process, so later calls change nothing and only the
  // first caller's thread joins the machine.
  static const bool configured = [] {
    platform::clock::settings s;
    s.clock_mode = platform::clock::mode::virtual_time;
    platform::clock::configure(s);
    platform::clock::join_machine();
    return true;
  }();
  (void)configured;
}

void Fail(const char* format, ...) {
  std::fprintf(stderr, "fuzz check failed: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  // Abort skips exit handlers and static destructors, so no orderly shutdown runs on the failed
  // state.
  std::abort();
}

}  // namespace fuzz
