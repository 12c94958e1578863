// IRQL per thread, spin locks and the loud failure every stand-in uses when a caller breaks a platform rule.
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "internal.h"

namespace platform {

// Formats into a fixed buffer, so a message over 1023 characters is cut, and then aborts. It does
// not return; callers depend on that and go on after a failed check as if it had passed.
void fatal(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  fprintf(stderr, "platform fault: %s\n", text);
  fflush(stderr);
  abort();
}

KIRQL current_irql() { return kcore::self().irql; }

void assert_passive(const char* what) {
  auto& t = kcore::self();
  if (t.irql != PASSIVE_LEVEL)
    fatal("%s called at IRQL %u%s; it needs PASSIVE_LEVEL", what, t.irql,
          t.locks_held ? " (holding a spin lock)" : "");
}

// Strict limit: DISPATCH_LEVEL itself already fails, unlike in assert_at_most_dispatch().
void assert_below_dispatch(const char* what) {
  auto& t = kcore::self();
  if (t.irql >= DISPATCH_LEVEL)
    fatal("%s called at IRQL %u%s; it needs an IRQL below DISPATCH_LEVEL", what, t.irql,
          t.locks_held ? " (holding a spin lock)" : "");
}

void assert_at_most_dispatch(const char* what) {
  auto& t = kcore::self();
  if (t.irql > DISPATCH_LEVEL) fatal("%s called at IRQL %u; it needs DISPATCH_LEVEL or below", what, t.irql);
}

int spin_locks_held() { return kcore::self().locks_held; }

}  // namespace platform

using kcore::self;

NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(VOID) { return self().irql; }

NTKERNELAPI VOID NTAPI KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  auto& t = self();
  // Raising to the current level is allowed and changes nothing; going lower has to use
  // KeLowerIrql.
  if (NewIrql < t.irql) platform::fatal("KeRaiseIrql to %u from the higher IRQL %u", NewIrql, t.irql);
  if (NewIrql > HIGH_LEVEL) platform::fatal("KeRaiseIrql to %u", NewIrql);
  if (OldIrql) *OldIrql = t.irql;
  t.irql = NewIrql;
}

NTKERNELAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
  auto& t = self();
  if (NewIrql > t.irql) platform::fatal("KeLowerIrql to %u from the lower IRQL %u", NewIrql, t.irql);
  // A held spin lock needs DISPATCH_LEVEL or above, so the locks have to be released before going
  // below it.
  if (NewIrql < DISPATCH_LEVEL && t.locks_held)
    platform::fatal("KeLowerIrql to %u while holding %d spin lock(s)", NewIrql, t.locks_held);
  t.irql = NewIrql;
}

NTKERNELAPI KIRQL NTAPI KeRaiseIrqlToDpcLevel(VOID) {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

namespace kcore {

// Zero means free; a held lock contains the id of its owner. acquire_spin() treats this lock
// specially when locks are nested.
KSPIN_LOCK g_cancel_spin_lock = 0;

// Takes the lock by writing the thread's id into it, after checks that turn deadlocks and bad
// locks into messages. It does not change the IRQL; the callers do that or require it.
static void acquire_spin(PKSPIN_LOCK lock, thread_state& t, const char* what) {
  if (!lock) platform::fatal("%s: NULL spin lock", what);
  ULONG_PTR me = t.id;
  ULONG_PTR owner = __atomic_load_n(lock, __ATOMIC_ACQUIRE);
  // Without this check the thread would spin for ever on a lock that it holds itself.
  if (owner == me) platform::fatal("%s: spin lock %p acquired recursively by its owner", what, (void*)lock);
  // Owner ids are expected to fit in 24 bits, so a larger value is taken as leftover memory in a
  // lock that was not initialised.
  if (owner != 0 && owner > 0x00FFFFFF)
    platform::fatal("%s: %p is not an initialised spin lock (value %#lx)", what, (void*)lock, owner);
  bool cancel = lock == &g_cancel_spin_lock;
  // The one nesting allowed is a single other lock taken while holding just the cancel lock.
  // Taking the cancel lock second is fatal, so two threads cannot take such a pair in opposite
  // orders.
  if (t.locks_held > 0 && !(t.locks_held == 1 && t.holds_cancel_lock && !cancel))
    platform::fatal("%s: spin lock %p acquired while holding another spin lock", what, (void*)lock);
  unsigned spins = 0;
  for (;;) {
    // Reset on every round, because a failed exchange overwrites it with the current owner.
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    // The first 64 failed tries pause briefly, the 65th gives up the processor so that a
    // descheduled owner can run, and then the count starts again.
    if (++spins > 64) {
      sched_yield();
      spins = 0;
    } else {
      __builtin_ia32_pause();
    }
  }
  t.locks_held++;
  if (cancel) t.holds_cancel_lock = true;
}

static void release_spin(PKSPIN_LOCK lock, thread_state& t, const char* what) {
  if (!lock) platform::fatal("%s: NULL spin lock", what);
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) != (ULONG_PTR)t.id)
    platform::fatal("%s: spin lock %p released by a thread that does not hold it", what, (void*)lock);
  // The release store pairs with the acquire exchange in acquire_spin(), so the next owner sees
  // the writes made under the lock.
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  t.locks_held--;
  if (lock == &g_cancel_spin_lock) t.holds_cancel_lock = false;
}

}  // namespace kcore

NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  if (!SpinLock) platform::fatal("KeInitializeSpinLock: NULL spin lock");
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

NTKERNELAPI VOID NTAPI KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
  auto& t = self();
  if (t.irql > DISPATCH_LEVEL) platform::fatal("KeAcquireSpinLock at IRQL %u", t.irql);
  // The old level is read before the lock is taken, and the IRQL is raised once the lock is held.
  KIRQL old = t.irql;
  kcore::acquire_spin(SpinLock, t, "KeAcquireSpinLock");
  t.irql = DISPATCH_LEVEL;
  if (OldIrql) *OldIrql = old;
}

NTKERNELAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  auto& t = self();
  // Released first, so that locks_held below counts just the locks that remain.
  kcore::release_spin(SpinLock, t, "KeReleaseSpinLock");
  if (NewIrql > DISPATCH_LEVEL) platform::fatal("KeReleaseSpinLock to IRQL %u", NewIrql);
  // With the cancel lock and a second lock held, the first release has to stay at DISPATCH_LEVEL;
  // the last one may go back to PASSIVE_LEVEL.
  if (NewIrql < DISPATCH_LEVEL && t.locks_held)
    platform::fatal("KeReleaseSpinLock lowers to IRQL %u while %d spin lock(s) are still held", NewIrql,
                    t.locks_held);
  t.irql = NewIrql;
}

// Leaves the IRQL alone, so the caller must already be at DISPATCH_LEVEL exactly.
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
  auto& t = self();
  if (t.irql != DISPATCH_LEVEL)
    platform::fatal("KeAcquireSpinLockAtDpcLevel at IRQL %u (needs DISPATCH_LEVEL)", t.irql);
  kcore::acquire_spin(SpinLock, t, "KeAcquireSpinLockAtDpcLevel");
}

// Also leaves the IRQL as it is; a caller that raised it has to lower it separately.
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
  auto& t = self();
  kcore::release_spin(SpinLock, t, "KeReleaseSpinLockFromDpcLevel");
}

// An ordinary acquire with the same IRQL rules; acquire_spin() recognises the lock by its address
// and sets holds_cancel_lock, which cancel_impl() checks after a cancel routine.
NTKERNELAPI VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql) {
  KeAcquireSpinLock(&kcore::g_cancel_spin_lock, Irql);
}

NTKERNELAPI VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql) {
  KeReleaseSpinLock(&kcore::g_cancel_spin_lock, Irql);
}
