// Pool accounting and failure injection. Every pool allocation is accounted by tag (bytes and blocks
// outstanding), so a test can assert that a removed device leaves none of its tags behind. Failures can be
// injected by tag (pool and lookaside lists), for IRP allocation and for thread creation.
//
// The kernel's own objects are pool too ('Irp ', 'Thre', 'File', 'Devi'...) and leave their tags as soon as they
// are gone: a freed IRP at once (the kernel keeps it a while, poisoned, to catch a late use, but outside the
// accounting), a thread object when its last reference goes (the ending thread drops its own before a joiner
// returns). So a machine's orderly shutdown leaves no tag at all. Not pool: the thread objects of what outlives
// every machine of the process, the kernel's DPC and worker threads and the host threads it did not start (a
// test's main thread, a std::thread).
#pragma once

#include <string>
#include <vector>

#include <nt/ex.h>

namespace platform::pool {

// A tag from its four characters in memory order: tag("vUSB") == 0x42535576.
constexpr ULONG tag(const char (&s)[5]) {
  return (ULONG)(UCHAR)s[0] | ((ULONG)(UCHAR)s[1] << 8) | ((ULONG)(UCHAR)s[2] << 16) | ((ULONG)(UCHAR)s[3] << 24);
}
// The four characters of a tag (non-printable bytes as '.').
PLATFORM_API std::string tag_name(ULONG tag);

struct usage {
  uint64_t bytes = 0;       // outstanding bytes
  uint32_t blocks = 0;      // outstanding blocks
  uint64_t allocations = 0; // successful allocations since start (or reset_totals)
  uint64_t failures = 0;    // refused allocations (injected or not)
};
// What is outstanding under a tag (pool blocks and lookaside entries alike).
PLATFORM_API usage outstanding(ULONG tag);
// Every tag with blocks outstanding.
PLATFORM_API std::vector<std::pair<ULONG, usage>> outstanding_tags();
// Writes the tags with blocks outstanding to standard error, headed by `title`; returns their count.
PLATFORM_API size_t report_outstanding(const char* title);
// Zeroes the allocation and failure counters (outstanding values are kept).
PLATFORM_API void reset_totals();

// Where an injected failure applies.
enum class source { any, pool, lookaside };
// After `skip` more successful allocations with the tag, refuse the next `count` (count < 0: all of them).
PLATFORM_API void fail_allocations(ULONG tag, uint32_t skip, int32_t count, source where = source::any);
// The same for IoAllocateIrp and IoBuildDeviceIoControlRequest, and for thread creation.
PLATFORM_API void fail_irp_allocations(uint32_t skip, int32_t count);
PLATFORM_API void fail_thread_creations(uint32_t skip, int32_t count);
// Removes every injected failure.
PLATFORM_API void clear_failures();

// IRPs allocated and not yet freed (abandoned IRPs stay counted).
PLATFORM_API uint32_t irps_outstanding();

}  // namespace platform::pool
