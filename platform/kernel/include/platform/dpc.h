// Work at DISPATCH_LEVEL on the kernel's DPC thread (for other stand-ins, such as the USB bus completing
// transfers) and the SMP switch that runs DPCs on two threads at once.
#pragma once

#include <functional>

#include <nt/ke.h>

namespace platform::dpc {

// Runs `work` at DISPATCH_LEVEL on a DPC thread, after the DPCs queued before it. Callable at any IRQL up to
// DISPATCH_LEVEL.
PLATFORM_API void queue(std::function<void()> work);

// Number of DPC threads: 1 (the default, DPCs never overlap) or 2 (DPCs may run in parallel, as on a
// two-processor machine). Call before the first DPC is queued or timer set.
PLATFORM_API void set_processor_count(int count);
PLATFORM_API int processor_count();

// True when the caller runs on a DPC thread.
PLATFORM_API bool on_dpc_thread();

// Waits (PASSIVE_LEVEL) until every DPC and work item queued before the call has run.
PLATFORM_API void flush();

}  // namespace platform::dpc
