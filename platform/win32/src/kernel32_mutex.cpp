// Mutexes and critical sections of the Win32 stand-in, and the record of which thread holds which lock (for
// TerminateThread's report). An unnamed mutex is a kernel mutex; a named one is a robust, recursive,
// process-shared host mutex in a machine-wide block, so that the death of its owner (thread or process) abandons
// it. Critical sections are kernel mutexes too: entering one is a platform wait. Any thread at PASSIVE_LEVEL.
#include "internal.h"
#include "shared_objects.h"

#include <platform/handles.h>
#include <platform/irql.h>
#include <platform/object.h>

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

using namespace platform::win32::internal;

namespace {

// ---- Which thread holds which lock ----

struct Holding {
  DWORD thread_id;
  unsigned depth;
  // Kept as a pointer, not copied, so it must outlive the entry; string literals do.
  const char* kind;
};

std::mutex g_holdings_mutex;
// Allocated once and never destroyed, so threads still taking or leaving locks during process exit
// find a live map.
std::map<const void*, Holding>& holdings() {
  static auto* m = new std::map<const void*, Holding>;
  return *m;
}

// ---- Mutex objects ----

struct Mutex {
  KMUTEX mutex;  // first: the kernel waits on the body itself
};

// The machine-wide part of a named mutex. A thread of this process that ends holding it marks it abandoned and
// lets it go at once; a process (or another thread) that dies holding it leaves that to the system's robust-mutex
// bookkeeping, which shows it as EOWNERDEAD to the next taker.
struct SharedMutex {
  pthread_mutex_t mutex;
  // Written and read only by the thread that holds the mutex, which orders the accesses between
  // processes.
  uint32_t abandoned;
};

struct NamedMutex {
  SharedBlock* block;
  // Valid only while the block stays attached, which is until delete_named_mutex.
  SharedMutex* shared;  // in the block
};

// abandon_named_mutexes tells named mutexes from other locks by comparing this pointer, not the
// text, so every note of a named mutex has to pass this constant.
constexpr const char* kNamedMutex = "named mutex";

// Entries are keyed by address, so one left behind would be credited to whatever lock is later
// placed at the same address.
void delete_mutex(void* body) { forget_lock(body); }

// The entry goes before the block is detached, because its key is an address inside that block.
void delete_named_mutex(void* body) {
  auto* m = static_cast<NamedMutex*>(body);
  forget_lock(&m->shared->mutex);
  detach_shared_block(m->block);
}

// The attributes matter to other functions here: robust gives try_lock its EOWNERDEAD, and
// recursive lets an owner take the mutex again and makes an unlock by a thread that is not the
// owner return an error, which ReleaseMutex relies on.
void initialise_named_mutex(void* data) {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&static_cast<SharedMutex*>(data)->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}

// One try to take a named mutex: 0, EOWNERDEAD (taken, abandoned by its owner) or EBUSY.
int try_lock(pthread_mutex_t* m) {
  int r = pthread_mutex_trylock(m);
  // Without this call the mutex would become permanently unusable (ENOTRECOVERABLE) once the new
  // owner unlocked it.
  if (r == EOWNERDEAD) pthread_mutex_consistent(m);
  return r;
}

// Gives up the caller's reference whether or not the insertion worked, so the caller must not
// touch the body afterwards.
HANDLE insert_handle(void* body) {
  HANDLE h = platform::handles::insert(body, 0x1F0001 /* MUTEX_ALL_ACCESS */);
  ObDereferenceObject(body);
  return h != nullptr ? h : fail(ERROR_NO_SYSTEM_RESOURCES, static_cast<HANDLE>(nullptr));
}

HANDLE create_named_mutex(BOOL initial_owner, const std::string& name) {
  if (name.find('\\') != std::string::npos) return fail(ERROR_INVALID_NAME, static_cast<HANDLE>(nullptr));
  bool existed = false;
  bool owned = false;
  SharedBlock* block = attach_shared_block(
      "mutex", name, sizeof(SharedMutex), initialise_named_mutex, [&](void* data, bool created) {
        // An existing mutex is only opened: initial_owner is then ignored, and the caller has to
        // wait to own it.
        existed = !created;
        // The creator takes it while no other process can reach the name yet.
        if (created && initial_owner) owned = try_lock(&static_cast<SharedMutex*>(data)->mutex) != EBUSY;
      });
  if (block == nullptr) return nullptr;
  auto* body = static_cast<NamedMutex*>(platform::ob::allocate(named_mutex_type(), sizeof(NamedMutex)));
  auto* shared = static_cast<SharedMutex*>(shared_block_data(block));
  if (body == nullptr) {
    // The unlock must come first, since the mutex lies in the block being detached.
    if (owned) pthread_mutex_unlock(&shared->mutex);
    detach_shared_block(block);
    return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  }
  body->block = block;
  body->shared = shared;
  if (owned) note_lock_taken(&shared->mutex, kNamedMutex);
  HANDLE handle = insert_handle(body);
  // The last error is set on success too, as it is how the caller learns whether the name was
  // already there.
  if (handle != nullptr) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

namespace platform::win32::internal {

// Call it while holding the lock. A first entry is inserted at depth 0 and raised to 1; a
// recursive one goes from 1 to 2. If thread 7 ended at depth 2 and thread 9 takes the lock, the
// entry restarts as thread 9 at depth 1.
void note_lock_taken(const void* lock, const char* kind) {
  DWORD me = GetCurrentThreadId();
  std::lock_guard<std::mutex> g(g_holdings_mutex);
  auto [it, inserted] = holdings().try_emplace(lock, Holding{me, 0, kind});
  if (it->second.thread_id != me) it->second = Holding{me, 0, kind};  // taken over from an owner that ended
  it->second.depth += 1;
}

// Drops the entry when the count reaches 0; a lock with no entry is ignored.
void note_lock_released(const void* lock) {
  std::lock_guard<std::mutex> g(g_holdings_mutex);
  auto it = holdings().find(lock);
  if (it != holdings().end() && --it->second.depth == 0) holdings().erase(it);
}

void forget_lock(const void* lock) {
  std::lock_guard<std::mutex> g(g_holdings_mutex);
  holdings().erase(lock);
}

// Gives a snapshot: other threads may take or leave locks as soon as it returns. An entry reads
// like "mutex 0x... (2 deep)".
std::vector<std::string> locks_held_by(DWORD thread_id) {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> g(g_holdings_mutex);
  for (const auto& [lock, h] : holdings()) {
    if (h.thread_id != thread_id) continue;
    char text[96];
    std::snprintf(text, sizeof text, "%s %p (%u deep)", h.kind, lock, h.depth);
    out.emplace_back(text);
  }
  return out;
}

// Created on the first call and the same pointer from then on, so an object's type can be tested
// by comparing pointers.
POBJECT_TYPE mutex_type() {
  static POBJECT_TYPE type = platform::ob::create_type({"Mutant", delete_mutex, nullptr});
  return type;
}

POBJECT_TYPE named_mutex_type() {
  static POBJECT_TYPE type = platform::ob::create_type({"NamedMutant", delete_named_mutex, nullptr});
  return type;
}

DWORD try_take_named_mutex(void* body) {
  SharedMutex* m = static_cast<NamedMutex*>(body)->shared;
  int r = try_lock(&m->mutex);
  // Any result other than these two counts as held by another thread.
  if (r != 0 && r != EOWNERDEAD) return WAIT_TIMEOUT;
  note_lock_taken(&m->mutex, kNamedMutex);
  // Abandonment has two sources: EOWNERDEAD when the owner died holding the mutex, and the flag
  // when abandon_named_mutexes let it go in order. Clearing the flag afterwards means just one
  // taker is told.
  bool abandoned = r == EOWNERDEAD || m->abandoned;
  m->abandoned = 0;
  return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

// Must run on the ending thread itself, because only the owner can unlock. The entries are first
// moved out under the holdings lock, and the mutexes are let go after it is released.
void abandon_named_mutexes() {
  std::vector<std::pair<SharedMutex*, unsigned>> held;
  {
    DWORD me = GetCurrentThreadId();
    std::lock_guard<std::mutex> g(g_holdings_mutex);
    for (auto it = holdings().begin(); it != holdings().end();) {
      if (it->second.thread_id == me && it->second.kind == kNamedMutex) {
        // The key is the address of the mutex member, which comes first in SharedMutex, so it is
        // the address of the whole structure as well.
        held.emplace_back(const_cast<SharedMutex*>(static_cast<const SharedMutex*>(it->first)), it->second.depth);
        it = holdings().erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto [m, depth] : held) {
    // Set before unlocking, so the next taker finds it. A mutex taken three times needs three
    // unlocks before it is free.
    m->abandoned = 1;
    while (depth-- > 0) pthread_mutex_unlock(&m->mutex);
  }
}

// Named mutexes are skipped because try_take_named_mutex has already noted them; noting them again
// would leave the depth one too high.
void note_mutex_taken(void* body) {
  POBJECT_TYPE type = platform::ob::type_of(body);
  if (type == mutex_type()) note_lock_taken(body, "mutex");
}

}  // namespace platform::win32::internal

// ---- Mutexes ------------------------------------------------------------------------------------------------

WINBASEAPI HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
  (void)lpMutexAttributes;
  platform::assert_passive("CreateMutex");
  // An empty name counts as none and gives an unnamed mutex.
  if (lpName != nullptr && *lpName != '\0') return create_named_mutex(bInitialOwner, lpName);
  auto* body = static_cast<Mutex*>(platform::ob::allocate(mutex_type(), sizeof(Mutex)));
  if (body == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<HANDLE>(nullptr));
  KeInitializeMutex(&body->mutex, 0);
  if (bInitialOwner) {
    LARGE_INTEGER now{};
    // The new mutex is free and no other thread has a handle to it yet, so this wait with a zero
    // timeout takes it at once.
    KeWaitForSingleObject(&body->mutex, UserRequest, UserMode, FALSE, &now);
    note_lock_taken(body, "mutex");
  }
  HANDLE handle = insert_handle(body);
  if (handle != nullptr) SetLastError(ERROR_SUCCESS);
  return handle;
}

WINBASEAPI HANDLE WINAPI CreateMutex(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName) {
  return CreateMutexA(lpMutexAttributes, bInitialOwner, lpName);
}

WINBASEAPI BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
  void* object = nullptr;
  if (!NT_SUCCESS(platform::handles::reference(hMutex, nullptr, &object))) return fail(ERROR_INVALID_HANDLE, FALSE);
  POBJECT_TYPE type = platform::ob::type_of(object);
  BOOL ok = FALSE;
  if (type == mutex_type()) {
    auto* m = static_cast<Mutex*>(object);
    // Ownership is tested here because KeReleaseMutex does not report a wrong owner through its
    // return value.
    if (m->mutex.OwnerThread == KeGetCurrentThread()) {
      // Noted before the release: afterwards another thread could own the mutex, and its count
      // would be lowered instead.
      note_lock_released(object);
      KeReleaseMutex(&m->mutex, FALSE);
      ok = TRUE;
    } else {
      SetLastError(ERROR_NOT_OWNER);
    }
  } else if (type == named_mutex_type()) {
    SharedMutex* m = static_cast<NamedMutex*>(object)->shared;
    // The unlock is itself the ownership test, failing for a thread that does not hold the mutex.
    if (pthread_mutex_unlock(&m->mutex) == 0) {
      note_lock_released(&m->mutex);
      ok = TRUE;
    } else {
      SetLastError(ERROR_NOT_OWNER);
    }
  } else {
    SetLastError(ERROR_INVALID_HANDLE);
  }
  ObDereferenceObject(object);
  return ok;
}

// ---- Critical sections --------------------------------------------------------------------------------------

namespace {

// The DebugInfo field carries the pointer to the kernel mutex; null means never initialised or
// already deleted, and ends in a fatal error.
PKMUTEX lock_of(LPCRITICAL_SECTION cs, const char* what) {
  if (cs == nullptr || cs->DebugInfo == nullptr) platform::fatal("%s: critical section %p not initialised", what, cs);
  return static_cast<PKMUTEX>(cs->DebugInfo);
}

HANDLE thread_key() { return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(GetCurrentThreadId())); }

// Runs with the kernel mutex held, which protects both fields. Entering twice gives a
// RecursionCount of 2, with the owner written on the first entry only.
void entered(LPCRITICAL_SECTION cs, NTSTATUS status) {
  // A thread that ended inside the section left it taken; its entries no longer count.
  if (status == STATUS_ABANDONED) cs->RecursionCount = 0;
  if (cs->RecursionCount++ == 0) cs->OwningThread = thread_key();
  note_lock_taken(cs, "critical section");
}

}  // namespace

WINBASEAPI VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  if (lpCriticalSection == nullptr) platform::fatal("InitializeCriticalSection: NULL");
  std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
  auto* lock = new KMUTEX;
  KeInitializeMutex(lock, 0);
  lpCriticalSection->DebugInfo = lock;
  // Not updated after this; OwningThread and RecursionCount carry the state.
  lpCriticalSection->LockCount = -1;
}

WINBASEAPI VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  PKMUTEX lock = lock_of(lpCriticalSection, "EnterCriticalSection");
  platform::assert_passive("EnterCriticalSection");
  NTSTATUS status = KeWaitForSingleObject(lock, UserRequest, UserMode, FALSE, nullptr);
  entered(lpCriticalSection, status);
}

WINBASEAPI BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  PKMUTEX lock = lock_of(lpCriticalSection, "TryEnterCriticalSection");
  LARGE_INTEGER now{};
  // A zero timeout makes this a poll. It also succeeds for the thread already inside, which then
  // has to leave once more.
  NTSTATUS status = KeWaitForSingleObject(lock, UserRequest, UserMode, FALSE, &now);
  if (status == STATUS_TIMEOUT) return FALSE;
  entered(lpCriticalSection, status);
  return TRUE;
}

WINBASEAPI VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  PKMUTEX lock = lock_of(lpCriticalSection, "LeaveCriticalSection");
  // Can be read before any locking: only the calling thread stores its own id here, so a match
  // proves that it is the owner.
  if (lpCriticalSection->OwningThread != thread_key() || lpCriticalSection->RecursionCount <= 0) {
    platform::fatal("LeaveCriticalSection: critical section %p left by thread %lu, which does not hold it",
                    lpCriticalSection, GetCurrentThreadId());
  }
  // The fields and the record are settled before KeReleaseMutex, since the next thread to enter
  // writes them straight away.
  if (--lpCriticalSection->RecursionCount == 0) lpCriticalSection->OwningThread = nullptr;
  note_lock_released(lpCriticalSection);
  KeReleaseMutex(lock, FALSE);
}

WINBASEAPI VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
  PKMUTEX lock = lock_of(lpCriticalSection, "DeleteCriticalSection");
  // KeReadStateMutex gives 1 for a free mutex. This second test catches a thread that has taken
  // the mutex but not yet raised RecursionCount.
  if (lpCriticalSection->RecursionCount != 0 || KeReadStateMutex(lock) <= 0) {
    platform::fatal("DeleteCriticalSection: critical section %p deleted while thread %lu holds it", lpCriticalSection,
                    static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(lpCriticalSection->OwningThread)));
  }
  forget_lock(lpCriticalSection);
  delete lock;
  // Clears DebugInfo, so later use of the section stops in lock_of instead of reaching the freed
  // mutex.
  std::memset(lpCriticalSection, 0, sizeof *lpCriticalSection);
}
