// The tests' function driver (see test_driver.h). PnP and power dispatch at PASSIVE_LEVEL; the cancel routine
// at DISPATCH_LEVEL.
#include "test_driver.h"
#include "irp_forwarding.h"

#include <platform/irql.h>
#include <platform/registry_store.h>
#include <platform/thread.h>

#include <algorithm>
#include <deque>
#include <mutex>

namespace pnptest {

namespace {

// Dispatch routines on the driver side and accessor functions on the test side meet in one
// process-wide State, whose mutex guards everything but its event. A request is logged by record()
// on arrival, then completed here, parked in the held queue or sent to the lower device. A parked
// request leaves the queue through complete_held() or cancel_held(), and whichever of them gets
// the cancel routine out of the IRP completes it. Tests call reset(), directly or through
// with_test_driver(), before the driver loads, so that counters and records start empty.
struct DeviceExtension {
  PDEVICE_OBJECT lower;
  UNICODE_STRING link;
  void* pool;
};

struct State {
  std::mutex mutex;
  std::vector<Record> records;
  Behaviour behaviour;
  int entries = 0;
  int unloads = 0;
  std::u16string registry_path;
  std::string link;
  // Parked kCodeHold requests, oldest first; complete_held() takes from the front and
  // cancel_held() removes from anywhere.
  std::deque<PIRP> held;
  KEVENT held_changed;  // synchronization event, set whenever a request is held
};

// Built on first use and never deleted, so the event keeps one address and no destructor runs at
// exit. The event is initialized here once; reset() leaves it alone.
State& state() {
  static State* s = [] {
    auto* st = new State;
    KeInitializeEvent(&st->held_changed, SynchronizationEvent, FALSE);
    return st;
  }();
  return *s;
}

// Must run before the request is completed or passed down, because the stack location and the IRP
// may no longer be this driver's afterwards.
void record(PIRP irp) {
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  Record r{};
  r.major = location->MajorFunction;
  r.minor = (r.major == IRP_MJ_PNP || r.major == IRP_MJ_POWER) ? location->MinorFunction : 0;
  r.irql = KeGetCurrentIrql();
  r.thread = platform::current_thread_id();
  r.file = location->FileObject;
  r.cancel = irp->Cancel != FALSE;
  std::lock_guard<std::mutex> g(state().mutex);
  state().records.push_back(r);
}

using irp_forwarding::complete;

NTSTATUS pass_and_wait(DeviceExtension* ext, PIRP irp) { return irp_forwarding::pass_and_wait(ext->lower, irp); }
NTSTATUS skip(DeviceExtension* ext, PIRP irp) { return irp_forwarding::skip(ext->lower, irp); }

// Entered with the cancel spin lock held, which is released first, at the IRQL saved in the IRP,
// before the mutex is taken. The erase finds nothing when complete_held() has already popped the
// request, and this routine still completes it.
VOID NTAPI cancel_held(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  {
    std::lock_guard<std::mutex> g(state().mutex);
    auto& held = state().held;
    held.erase(std::remove(held.begin(), held.end(), irp), held.end());
  }
  complete(irp, STATUS_CANCELLED);
}

NTSTATUS NTAPI dispatch_file(PDEVICE_OBJECT, PIRP irp) {
  record(irp);
  NTSTATUS status = STATUS_SUCCESS;
  if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CREATE) {
    // The lock covers only the read of the chosen answer and is gone before completion. Cleanup
    // and close succeed whatever the test has chosen.
    std::lock_guard<std::mutex> g(state().mutex);
    status = state().behaviour.create;
  }
  return complete(irp, status);
}

NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT, PIRP irp) {
  record(irp);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
  ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
  switch (location->Parameters.DeviceIoControl.IoControlCode) {
    case kCodeComplete: {
      if (in < sizeof(CompleteInput)) return complete(irp, STATUS_INVALID_PARAMETER);
      // Buffered I/O uses one system buffer for input and output, so the input is copied out
      // before the fill overwrites it. With 12 bytes in and 64 out, all 64 are filled.
      CompleteInput request;
      std::memcpy(&request, irp->AssociatedIrp.SystemBuffer, sizeof request);
      std::memset(irp->AssociatedIrp.SystemBuffer, request.fill, std::max(in, out));
      return complete(irp, request.status, request.information);
    }
    case kCodeHold: {
      // Marked before the request becomes reachable by other threads; from here both paths must
      // return STATUS_PENDING, even the one that completes it at once.
      IoMarkIrpPending(irp);
      {
        std::lock_guard<std::mutex> g(state().mutex);
        IoSetCancelRoutine(irp, cancel_held);
        // Covers a cancel that came before the routine was installed and so found none to call.
        // Getting the routine back means nobody else will complete the request, so it is done
        // here. Getting null means cancel_held() is already on its way: it needs this mutex, so
        // the request is queued below first and then erased and completed by it.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
          complete(irp, STATUS_CANCELLED);
          return STATUS_PENDING;
        }
        state().held.push_back(irp);
      }
      KeSetEvent(&state().held_changed, 0, FALSE);
      return STATUS_PENDING;
    }
    default:
      return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
  }
}

NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  record(irp);
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  // A copy, so that the mutex is not held while the request travels down the stack.
  Behaviour behaviour;
  {
    std::lock_guard<std::mutex> g(state().mutex);
    behaviour = state().behaviour;
  }
  NTSTATUS status;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      // The lower driver has to finish starting before the interface is enabled. If enabling
      // fails, that status becomes the result of the start.
      status = pass_and_wait(ext, irp);
      if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&ext->link, TRUE);
      return complete(irp, status);
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return complete(irp, pass_and_wait(ext, irp), irp->IoStatus.Information);
    case IRP_MN_QUERY_STOP_DEVICE:
      // A refusal ends the request here and the lower driver never sees it.
      if (!NT_SUCCESS(behaviour.query_stop)) return complete(irp, behaviour.query_stop);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return skip(ext, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
      if (!NT_SUCCESS(behaviour.query_remove)) return complete(irp, behaviour.query_remove);
      irp->IoStatus.Status = STATUS_SUCCESS;
      return skip(ext, irp);
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return skip(ext, irp);
    case IRP_MN_REMOVE_DEVICE: {
      // The buffer is null when registration in add_device() gave no link, as the extension starts
      // zeroed.
      if (ext->link.Buffer) {
        IoSetDeviceInterfaceState(&ext->link, FALSE);
        RtlFreeUnicodeString(&ext->link);
      }
      irp->IoStatus.Status = STATUS_SUCCESS;
      // The lower driver may finish the IRP during this call, so it is not touched again. The
      // extension lives inside the device object, which is why detaching and freeing the pool come
      // before IoDeleteDevice, and why the status is kept in a local.
      status = skip(ext, irp);
      IoDetachDevice(ext->lower);
      ExFreePoolWithTag(ext->pool, kPoolTag);
      IoDeleteDevice(device);
      return status;
    }
    default:
      // Requests not handled above go down with their status unchanged, so the sender can tell
      // that nobody here answered.
      return skip(ext, irp);
  }
}

NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
  record(irp);
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  // Has to be called while the current stack location is still this driver's, hence before the
  // skip.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(DeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = static_cast<DeviceExtension*>(device->DeviceExtension);
  ext->pool = ExAllocatePoolWithTag(NonPagedPool, 16, kPoolTag);
  ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
  status = IoRegisterDeviceInterface(pdo, &kInterface, nullptr, &ext->link);
  if (NT_SUCCESS(status)) {
    ANSI_STRING ansi;
    if (NT_SUCCESS(RtlUnicodeStringToAnsiString(&ansi, &ext->link, TRUE))) {
      std::lock_guard<std::mutex> g(state().mutex);
      // Length excludes any terminator, so it is passed explicitly. With several devices the link
      // of the last one added remains.
      state().link.assign(ansi.Buffer, ansi.Length);
      RtlFreeAnsiString(&ansi);
    }
  }
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

VOID NTAPI unload(PDRIVER_OBJECT) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().unloads += 1;
}

}  // namespace

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
  {
    std::lock_guard<std::mutex> g(state().mutex);
    state().entries += 1;
    state().registry_path.clear();
    if (registry_path && registry_path->Buffer) {
      // Length counts bytes: 20 bytes give 10 characters. The string is copied because the
      // caller's buffer need not outlive DriverEntry.
      state().registry_path.assign(registry_path->Buffer, registry_path->Length / sizeof(WCHAR));
    }
  }
  driver->MajorFunction[IRP_MJ_CREATE] = dispatch_file;
  driver->MajorFunction[IRP_MJ_CLEANUP] = dispatch_file;
  driver->MajorFunction[IRP_MJ_CLOSE] = dispatch_file;
  driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch_control;
  driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = unload;
  return STATUS_SUCCESS;
}

// Only the queue entries are dropped; the IRPs are not completed, so a test should finish its held
// requests first.
void reset() {
  std::lock_guard<std::mutex> g(state().mutex);
  state().records.clear();
  state().behaviour = Behaviour{};
  state().entries = 0;
  state().unloads = 0;
  state().registry_path.clear();
  state().link.clear();
  state().held.clear();
}

platform::machine::TestMachine::Options with_test_driver(int devices) {
  reset();
  platform::machine::TestMachine::Options options;
  options.devices = devices;
  options.driver_entry = DriverEntry;
  options.driver_name = "PnpTest";
  return options;
}

void set_behaviour(const Behaviour& behaviour) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().behaviour = behaviour;
}

std::vector<Record> records() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().records;
}

std::vector<UCHAR> pnp_minors() {
  std::vector<UCHAR> out;
  // records() returns a snapshot, which the loop keeps alive, so requests arriving meanwhile
  // neither disturb it nor appear in it.
  for (const Record& r : records()) {
    if (r.major == IRP_MJ_PNP) out.push_back(r.minor);
  }
  return out;
}

std::vector<UCHAR> majors() {
  std::vector<UCHAR> out;
  for (const Record& r : records()) out.push_back(r.major);
  return out;
}

int driver_entries() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().entries;
}

int driver_unloads() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().unloads;
}

std::u16string last_registry_path() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().registry_path;
}

std::string last_interface_link() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().link;
}

// Several holds may set the event before a waiter wakes, and it then wakes only once, so the queue
// is counted again each round instead of counting wake-ups. A leftover signal merely costs one
// round. Rounds ended by a signal are shorter than 100 ms, so the total can be less than 10 s.
bool wait_held(size_t count) {
  for (int round = 0; round < 100; ++round) {
    if (held() >= count) return true;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -100 * 10000LL;  // 100 ms per round, 10 s in all
    KeWaitForSingleObject(&state().held_changed, Executive, KernelMode, FALSE, &timeout);
  }
  return held() >= count;
}

size_t held() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().held.size();
}

bool complete_held(NTSTATUS status, ULONG_PTR information, UCHAR fill) {
  PIRP irp = nullptr;
  {
    std::lock_guard<std::mutex> g(state().mutex);
    if (state().held.empty()) return false;
    irp = state().held.front();
    state().held.pop_front();
    // Taking the routine out decides the race with IoCancelIrp. On null the request is already off
    // the queue, and cancel_held() completes it without needing the entry.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;  // its cancel routine owns it
  }
  // The lengths are read and the buffer filled before completion, after which the IRP must not be
  // touched. The mutex is already released, so completion can lead to code that takes it again.
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  std::memset(irp->AssociatedIrp.SystemBuffer, fill,
              std::max(location->Parameters.DeviceIoControl.InputBufferLength,
                       location->Parameters.DeviceIoControl.OutputBufferLength));
  complete(irp, status, information);
  return true;
}

}  // namespace pnptest
