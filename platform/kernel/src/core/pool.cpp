// Pool allocation accounted by tag, failure injection, and non-paged lookaside lists.
#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <platform/pool.h>

#include "internal.h"

namespace kcore {
namespace {

// Serves pool and lookaside allocations from the C heap, keeping a record of each live block and
// totals per tag. An allocation passes the IRQL check, any injected failure for its tag and the
// size limit before it gets memory and is entered in the books. A free runs the other way: the
// block is looked up, checked and taken out of the books before its memory is overwritten and
// given back. Lookaside lists hold no entries of their own here; they go through the same pool
// path or the list's own callbacks. One mutex guards the shared state and is not recursive, so
// helpers that take it must be called without it.
constexpr ULONG k_none_tag = POOL_TAG('N', 'o', 'n', 'e');
constexpr ULONG k_lookaside_magic = 0x4C6F6F6B;  // "kooL"
constexpr size_t k_header = 16;

// Large blocks (a video frame's room in a request's system buffer) come and go many times a second. The last few
// freed are kept for the next allocation of the same size, as a kernel keeps its pool's pages, so that each one
// does not cost fresh pages from the operating system. Under AddressSanitizer nothing is kept back: a use after
// free must still be reported there.
constexpr size_t k_spare_min = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t k_spare_count = 0;
#else
// The count covers blocks of all sizes together, so freeing a ninth large block gives the oldest
// kept one back to the C heap.
constexpr size_t k_spare_count = 8;
#endif

// `bytes` is the size the caller asked for, without the header; `raw` is the start of the heap
// block, header included.
struct spare_block {
  size_t bytes;
  char* raw;
};

struct block_info {
  ULONG tag;
  SIZE_T size;
  POOL_TYPE type;
};

// An injection lets `skip` allocations through, then refuses `count`. With skip 2 and count 1, the
// first two succeed, the third is refused and the fourth succeeds again.
struct injection {
  uint32_t skip = 0;
  int32_t count = 0;  // < 0: refuse every one
  platform::pool::source where = platform::pool::source::any;
};

// `lock` guards every other member. `live` is keyed by the body address that callers hold, not by
// the start of the heap block.
struct pool_state {
  std::mutex lock;
  std::unordered_map<void*, block_info> live;
  std::map<ULONG, platform::pool::usage> usage;
  std::map<ULONG, injection> injections;
  injection irp_injection;
  bool irp_injection_set = false;
  injection thread_injection;
  bool thread_injection_set = false;
  std::vector<spare_block> spares;  // oldest first
};

// The state is created on first use and never destroyed, so a block freed by a static destructor
// at exit still finds its books.
pool_state& pool() {
  static pool_state& p = *new pool_state;
  return p;
}

// Consumes one allocation from an injection; true when this one is refused.
bool take(injection& inj) {
  if (inj.skip > 0) {
    inj.skip--;
    return false;
  }
  if (inj.count == 0) return false;
  if (inj.count > 0) inj.count--;
  return true;
}

// The caller holds the pool lock. An allocation from a source the injection does not name returns
// before take(), so it uses up neither skip nor count.
bool refused_locked(ULONG tag, alloc_source src) {
  auto it = pool().injections.find(tag);
  if (it == pool().injections.end()) return false;
  injection& inj = it->second;
  if (inj.where == platform::pool::source::pool && src != alloc_source::pool) return false;
  if (inj.where == platform::pool::source::lookaside && src != alloc_source::lookaside) return false;
  bool refused = take(inj);
  // A spent injection is removed here. One with a negative count never reaches 0 and stays until
  // it is replaced or cleared.
  if (inj.count == 0 && inj.skip == 0) pool().injections.erase(it);
  return refused;
}

}  // namespace

// A kept large block of exactly `bytes`, or the C heap's.
static char* take_raw(size_t bytes) {
  if (bytes >= k_spare_min && k_spare_count > 0) {
    pool_state& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    for (auto it = p.spares.begin(); it != p.spares.end(); ++it) {
      // Only an exact match will do, because the entry records no more than the size it was
      // allocated for: a 70000-byte request does not take a spare of 80000.
      if (it->bytes != bytes) continue;
      char* raw = it->raw;
      p.spares.erase(it);
      return raw;
    }
  }
  // A zero-byte request still gets one byte after the header, so its body is a distinct address
  // inside the block.
  return (char*)malloc(k_header + (bytes ? bytes : 1));
}

static void give_back_raw(char* raw, size_t bytes) {
  if (bytes >= k_spare_min && k_spare_count > 0) {
    pool_state& p = pool();
    std::lock_guard<std::mutex> g(p.lock);
    if (p.spares.size() == k_spare_count) {
      free(p.spares.front().raw);
      p.spares.erase(p.spares.begin());
    }
    p.spares.push_back({bytes, raw});
    return;
  }
  free(raw);
}

PVOID pool_allocate(POOL_TYPE type, SIZE_T bytes, ULONG tag, alloc_source src, pool_fill fill) {
  // Bit 0 of the pool type marks paged pool, which may be asked for only at passive level here;
  // the other types are allowed up to DISPATCH_LEVEL.
  if (type & 1) {
    platform::assert_passive("paged pool allocation");
  } else {
    platform::assert_at_most_dispatch("ExAllocatePoolWithTag");
  }
  if (type > NonPagedPoolCacheAlignedMustS) platform::fatal("ExAllocatePoolWithTag: pool type %d", (int)type);
  pool_state& p = pool();
  {
    std::lock_guard<std::mutex> g(p.lock);
    // The block around this check ends before take_raw(), which locks the same mutex for large
    // sizes; holding it across that call would deadlock.
    if (refused_locked(tag, src)) {
      p.usage[tag].failures++;
      return nullptr;
    }
  }
  // This limit follows the injection check, so an oversized request also uses up one skip or count
  // of its tag's injection.
  if (bytes > 0x7FFF0000UL) {
    std::lock_guard<std::mutex> g(p.lock);
    p.usage[tag].failures++;
    return nullptr;
  }
  // The header keeps the body 16-byte aligned; the body is filled with a pattern so that code relying on
  // zeroed pool shows up, unless the caller fills it at once.
  char* raw = take_raw(bytes);
  if (!raw) {
    std::lock_guard<std::mutex> g(p.lock);
    p.usage[tag].failures++;
    return nullptr;
  }
  void* body = raw + k_header;
  if (fill == pool_fill::pattern) memset(body, 0xCD, bytes);
  std::lock_guard<std::mutex> g(p.lock);
  // The size recorded is the one requested. The free path relies on it for the fill, for the byte
  // total and for choosing between the spares and the heap.
  p.live[body] = {tag, bytes, type};
  auto& u = p.usage[tag];
  u.bytes += bytes;
  u.blocks++;
  u.allocations++;
  return body;
}

// Checks a block being freed and takes it out of the accounting; its memory stays allocated.
static void pool_forget(PVOID block, bool check_tag, ULONG tag, const char* what, block_info* out) {
  if (!block) platform::fatal("%s(NULL)", what);
  platform::assert_at_most_dispatch(what);
  pool_state& p = pool();
  block_info info;
  {
    std::lock_guard<std::mutex> g(p.lock);
    // Only the exact address handed out is found; a pointer into the middle of a block is fatal,
    // just like one already freed.
    auto it = p.live.find(block);
    if (it == p.live.end())
      platform::fatal("%s(%p): not a live pool block (freed twice, or never allocated from pool)", what, block);
    // A copy is taken because the entry is erased below, while the size and tag are still needed
    // afterwards.
    info = it->second;
    if (check_tag && info.tag != tag)
      platform::fatal("%s(%p): block has tag '%s', freed with '%s'", what, block,
                      platform::pool::tag_name(info.tag).c_str(), platform::pool::tag_name(tag).c_str());
    if (info.type & 1) {
      // Paged memory may only be touched below DISPATCH_LEVEL.
      if (KeGetCurrentIrql() >= DISPATCH_LEVEL) platform::fatal("%s of paged pool at DISPATCH_LEVEL", what);
    }
  }
  check_range_unused(block, info.size, what);
  {
    std::lock_guard<std::mutex> g(p.lock);
    p.live.erase(block);
    auto& u = p.usage[info.tag];
    u.bytes -= info.size;
    u.blocks--;
  }
  *out = info;
}

static void pool_free(PVOID block, bool check_tag, ULONG tag, const char* what) {
  block_info info;
  pool_forget(block, check_tag, tag, what, &info);
  // The fill must come before the block is given back: once it is among the spares, another thread
  // may already own it.
  memset(block, 0xDD, info.size);
  give_back_raw((char*)block - k_header, info.size);
}

// First half of a free in two steps. The block leaves the accounting, and a second free of it is
// fatal, but its contents stay as they were until pool_release_retired().
void pool_retire(PVOID block, const char* what) {
  block_info info;
  pool_forget(block, false, 0, what, &info);
}

// The size went with the accounting entry, so a retired block goes straight to the C heap and
// never joins the spares.
void pool_release_retired(PVOID block) { free((char*)block - k_header); }

// IRP allocations have an injection of their own, without a tag or source filter. Each call uses
// up one skip or count, so it should be made once per allocation attempt.
bool irp_allocation_refused() {
  std::lock_guard<std::mutex> g(pool().lock);
  if (!pool().irp_injection_set) return false;
  bool r = take(pool().irp_injection);
  if (pool().irp_injection.count == 0 && pool().irp_injection.skip == 0) pool().irp_injection_set = false;
  return r;
}

bool thread_creation_refused() {
  std::lock_guard<std::mutex> g(pool().lock);
  if (!pool().thread_injection_set) return false;
  bool r = take(pool().thread_injection);
  if (pool().thread_injection.count == 0 && pool().thread_injection.skip == 0) pool().thread_injection_set = false;
  return r;
}

}  // namespace kcore

using namespace kcore;

NTKERNELAPI PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
  return pool_allocate(PoolType, NumberOfBytes, Tag, alloc_source::pool);
}

// Untagged blocks are accounted under one shared tag, which is also the tag to name when injecting
// failures into them.
NTKERNELAPI PVOID NTAPI ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
  return pool_allocate(PoolType, NumberOfBytes, k_none_tag, alloc_source::pool);
}

NTKERNELAPI VOID NTAPI ExFreePool(PVOID P) { pool_free(P, false, 0, "ExFreePool"); }

NTKERNELAPI VOID NTAPI ExFreePoolWithTag(PVOID P, ULONG Tag) { pool_free(P, true, Tag, "ExFreePoolWithTag"); }

// ---- lookaside lists ----

static void check_list(PNPAGED_LOOKASIDE_LIST l, const char* what) {
  // Deleting a list clears Magic, so using it afterwards ends here as well.
  if (!l || l->Magic != k_lookaside_magic) platform::fatal("%s: %p is not an initialised lookaside list", what, (void*)l);
}

NTKERNELAPI VOID NTAPI ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                                       PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
                                                       USHORT Depth) {
  if (!Lookaside) platform::fatal("ExInitializeNPagedLookasideList: NULL list");
  // This has to run before the memset below, which would wipe the count of entries still out.
  if (Lookaside->Magic == k_lookaside_magic && Lookaside->Outstanding != 0)
    platform::fatal("ExInitializeNPagedLookasideList: list %p re-initialised with %ld entries out", (void*)Lookaside,
                    Lookaside->Outstanding);
  if (Size == 0) platform::fatal("ExInitializeNPagedLookasideList: entry size 0");
  memset(Lookaside, 0, sizeof *Lookaside);
  Lookaside->Magic = k_lookaside_magic;
  Lookaside->Tag = Tag;
  Lookaside->Size = Size;
  Lookaside->Depth = Depth ? Depth : 4;
  Lookaside->Flags = (USHORT)Flags;
  Lookaside->Allocate = Allocate;
  Lookaside->Free = Free;
}

NTKERNELAPI VOID NTAPI ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  check_list(Lookaside, "ExDeleteNPagedLookasideList");
  LONG out = __atomic_load_n(&Lookaside->Outstanding, __ATOMIC_SEQ_CST);
  if (out != 0)
    platform::fatal("ExDeleteNPagedLookasideList: list '%s' deleted with %ld entries still out",
                    platform::pool::tag_name(Lookaside->Tag).c_str(), out);
  Lookaside->Magic = 0;
}

NTKERNELAPI PVOID NTAPI ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside) {
  check_list(Lookaside, "ExAllocateFromNPagedLookasideList");
  platform::assert_at_most_dispatch("ExAllocateFromNPagedLookasideList");
  PVOID entry;
  // Counts attempts, including those refused or failed below.
  __atomic_add_fetch(&Lookaside->TotalAllocates, 1, __ATOMIC_RELAXED);
  if (Lookaside->Allocate) {
    {
      // With a callback, pool_allocate() is not called from here, so the injection check and
      // failure count are done by hand. The lock is dropped before the callback, which may itself
      // allocate from pool.
      std::lock_guard<std::mutex> g(pool().lock);
      if (refused_locked(Lookaside->Tag, alloc_source::lookaside)) {
        pool().usage[Lookaside->Tag].failures++;
        return nullptr;
      }
    }
    entry = Lookaside->Allocate(NonPagedPool, Lookaside->Size, Lookaside->Tag);
  } else {
    entry = pool_allocate(NonPagedPool, Lookaside->Size, Lookaside->Tag, alloc_source::lookaside);
  }
  if (!entry) {
    __atomic_add_fetch(&Lookaside->AllocateMisses, 1, __ATOMIC_RELAXED);
    return nullptr;
  }
  // Only a successful allocation is counted as out; deleting the list requires this to be back at
  // 0.
  __atomic_add_fetch(&Lookaside->Outstanding, 1, __ATOMIC_SEQ_CST);
  return entry;
}

NTKERNELAPI VOID NTAPI ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry) {
  check_list(Lookaside, "ExFreeToNPagedLookasideList");
  platform::assert_at_most_dispatch("ExFreeToNPagedLookasideList");
  if (!Entry) platform::fatal("ExFreeToNPagedLookasideList: NULL entry");
  // The result of the atomic decrement is what is tested, so a return with nothing out gives -1
  // and stops before the entry is freed.
  if (__atomic_sub_fetch(&Lookaside->Outstanding, 1, __ATOMIC_SEQ_CST) < 0)
    platform::fatal("ExFreeToNPagedLookasideList: more entries returned than taken from '%s'",
                    platform::pool::tag_name(Lookaside->Tag).c_str());
  if (Lookaside->Free) {
    Lookaside->Free(Entry);
  } else {
    // The tag check makes it fatal to return a pool block that was allocated under another tag.
    pool_free(Entry, true, Lookaside->Tag, "ExFreeToNPagedLookasideList");
  }
}

// ---- platform::pool ----

namespace platform::pool {

// The lowest byte comes first, and bytes outside printable ASCII become dots: 0x656E6F4E gives
// "None", 0x41 gives "A...".
std::string tag_name(ULONG t) {
  std::string s(4, '.');
  for (int i = 0; i < 4; ++i) {
    unsigned char c = (unsigned char)(t >> (8 * i));
    if (c >= 0x20 && c < 0x7F) s[i] = (char)c;
  }
  return s;
}

usage outstanding(ULONG t) {
  std::lock_guard<std::mutex> g(kcore::pool().lock);
  auto it = kcore::pool().usage.find(t);
  // A tag never seen yields zeros, and find() keeps the query from adding an entry for it.
  return it == kcore::pool().usage.end() ? usage{} : it->second;
}

std::vector<std::pair<ULONG, usage>> outstanding_tags() {
  std::lock_guard<std::mutex> g(kcore::pool().lock);
  std::vector<std::pair<ULONG, usage>> out;
  // Blocks are tested rather than bytes, since a live zero-byte allocation has one block and no
  // bytes. The result is a copy, in ascending order of tag value.
  for (auto& [t, u] : kcore::pool().usage)
    if (u.blocks) out.emplace_back(t, u);
  return out;
}

size_t report_outstanding(const char* title) {
  auto tags = outstanding_tags();
  if (!tags.empty()) {
    fprintf(stderr, "%s\n", title);
    for (auto& [t, u] : tags)
      fprintf(stderr, "  '%s' %u block(s), %llu byte(s)\n", tag_name(t).c_str(), u.blocks, (unsigned long long)u.bytes);
  }
  // The result is the number of tags with live blocks, not the number of blocks; 0 means nothing
  // was printed.
  return tags.size();
}

void reset_totals() {
  std::lock_guard<std::mutex> g(kcore::pool().lock);
  // Bytes and blocks are left alone: they describe live memory, and later frees subtract from
  // them.
  for (auto& [t, u] : kcore::pool().usage) u.allocations = u.failures = 0;
}

// Replaces any injection already set for the tag, including its remaining skip. A negative count
// refuses every matching allocation once the skip is used up.
void fail_allocations(ULONG t, uint32_t skip, int32_t count, source where) {
  std::lock_guard<std::mutex> g(kcore::pool().lock);
  kcore::pool().injections[t] = {skip, count, where};
}

void fail_irp_allocations(uint32_t skip, int32_t count) {
  std::lock_guard<std::mutex> g(kcore::pool().lock);
  kcore::pool().irp_injection = {skip, count, source::any};
  kcore::pool().irp_injection_set = true;
}

void fail_thread_creations(uint32_t skip, int32_t count) {
  std::lock_guard<std::mutex> g(kcore::pool().lock);
  kcore::pool().thread_injection = {skip, count, source::any};
  kcore::pool().thread_injection_set = true;
}

// Future refusals stop, but the failures already counted in the usage totals remain until
// reset_totals().
void clear_failures() {
  std::lock_guard<std::mutex> g(kcore::pool().lock);
  kcore::pool().injections.clear();
  kcore::pool().irp_injection_set = false;
  kcore::pool().thread_injection_set = false;
}

}  // namespace platform::pool
