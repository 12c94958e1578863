// Rule checks shared by every stand-in: the calling thread's IRQL and the loud failure used when a caller breaks
// a rule the platform would punish (a wait at dispatch level, an IRP completed twice, a handle used after
// close...).
#pragma once

#include <nt/ke.h>

namespace platform {

// Prints "platform fault: <message>" to standard error and aborts the process. Tests catch it with death tests.
[[noreturn]] PLATFORM_API void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The calling thread's IRQL (the value KeGetCurrentIrql answers).
PLATFORM_API KIRQL current_irql();

// Fails loudly unless the caller runs at PASSIVE_LEVEL. `what` names the call for the message, e.g.
// assert_passive("ZwOpenKey"). Every passive-only call of every stand-in uses it: timed waits, sleeps, paged
// pool, registry calls, handle references.
PLATFORM_API void assert_passive(const char* what);

// Fails loudly unless the caller runs below DISPATCH_LEVEL (PASSIVE_LEVEL or APC_LEVEL).
PLATFORM_API void assert_below_dispatch(const char* what);

// Fails loudly when the caller runs above DISPATCH_LEVEL.
PLATFORM_API void assert_at_most_dispatch(const char* what);

// Number of spin locks the calling thread holds.
PLATFORM_API int spin_locks_held();

}  // namespace platform
