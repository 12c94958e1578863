// The stand-in bus: a built-in bus driver whose PDOs answer the PnP and power requests passed down to them with
// the statuses a test chooses, at once or pending and completed later from the bus's own thread. Dispatch runs
// at PASSIVE_LEVEL (PnP and power requests); the cancel routine of a held wait-wake at DISPATCH_LEVEL.
#include <platform/machine.h>

#include <platform/drivers.h>
#include <platform/irql.h>
#include <platform/thread.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>

#ifndef STATUS_DEVICE_BUSY
// The top bit makes this negative as an NTSTATUS, so NT_SUCCESS is false for it.
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#endif

namespace platform::machine {

namespace {

// Set as the last step of the constructor and cleared as the last step of the destructor;
// instance() stops the program while it is null.
StandInBus* g_bus = nullptr;

// The device extension of each PDO. plug() fills it before announcing the device, so the static
// dispatch routines can get from a device object back to the bus without g_bus.
struct PdoExtension {
  StandInBus::Impl* bus;
  int port;
};

}  // namespace

struct StandInBus::Impl {
  struct Pdo {
    int port = 0;
    bool present = true;
    PIRP wait_wake = nullptr;
  };
  struct Held {
    PIRP irp;
    NTSTATUS status;
  };

  // Guards the maps, the capabilities, the queue and the stopping flag. No request is completed
  // and the PnP manager is not called while it is held: either could lead back into a dispatch
  // routine on the same thread, and std::mutex is not recursive.
  std::mutex mutex;
  PDRIVER_OBJECT driver = nullptr;
  std::map<PDEVICE_OBJECT, Pdo> pdos;  // every PDO not yet deleted
  std::map<int, PDEVICE_OBJECT> ports;  // the occupied ports
  std::map<int, std::vector<UCHAR>> minors;  // PnP minors received by each port's PDO since it was plugged
  std::map<UCHAR, PdoAnswer> answers;
  DEVICE_CAPABILITIES caps = StandInBus::default_capabilities();
  unsigned next_name = 0;

  std::deque<Held> held;  // pended requests for the completer thread, in order
  KEVENT work;
  bool stopping = false;
  platform::thread completer;

  // Takes over a request already marked pending. The entry is queued before the event is set, so
  // the completer finds it when it wakes.
  void complete_later(PIRP irp, NTSTATUS status) {
    {
      std::lock_guard<std::mutex> g(mutex);
      held.push_back({irp, status});
    }
    KeSetEvent(&work, 0, FALSE);
  }

  // Looks at the queue before each wait. The event resets itself and several sets may collapse
  // into one wake, so one wake must drain every entry: after three quick calls to complete_later,
  // one signal may have to serve all three. The stopping flag counts only once the queue is empty,
  // so requests pended before shutdown are still completed.
  void completer_body() {
    for (;;) {
      Held h{};
      bool have = false;
      {
        std::lock_guard<std::mutex> g(mutex);
        if (!held.empty()) {
          h = held.front();
          held.pop_front();
          have = true;
        } else if (stopping) {
          return;
        }
      }
      if (!have) {
        KeWaitForSingleObject(&work, Executive, KernelMode, FALSE, nullptr);
        continue;
      }
      // Runs with the mutex released, since a completion routine may send the next request to this
      // same bus.
      h.irp->IoStatus.Status = h.status;
      IoCompleteRequest(h.irp, IO_NO_INCREMENT);
    }
  }

  static NTSTATUS NTAPI entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Fills the whole table first; the PnP and power entries must be set after this loop or it
    // would overwrite them.
    for (PDRIVER_DISPATCH& d : driver->MajorFunction) d = dispatch_other;
    driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
    driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
    return STATUS_SUCCESS;
  }

  static Impl* bus_of(PDEVICE_OBJECT device) {
    return static_cast<PdoExtension*>(device->DeviceExtension)->bus;
  }

  // Returns the status it was given and does not read it back from the IRP, which may be freed
  // once IoCompleteRequest has run.
  static NTSTATUS complete(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
  }

  static NTSTATUS NTAPI dispatch_other(PDEVICE_OBJECT, PIRP irp) {
    switch (IoGetCurrentIrpStackLocation(irp)->MajorFunction) {
      case IRP_MJ_CREATE:
      case IRP_MJ_CLEANUP:
      case IRP_MJ_CLOSE:
        irp->IoStatus.Information = 0;
        return complete(irp, STATUS_SUCCESS);
      case IRP_MJ_INTERNAL_DEVICE_CONTROL:
        return complete(irp, STATUS_NOT_SUPPORTED);
      case IRP_MJ_SYSTEM_CONTROL:
        return complete(irp, irp->IoStatus.Status);
      default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
  }

  // Records the minor, settles the answer under the mutex, then completes or pends the request
  // outside it. An answer set by the test replaces the default one; without it, the listed minors
  // succeed at once.
  static NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
    platform::assert_passive("stand-in bus PnP dispatch");
    Impl* bus = bus_of(device);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    UCHAR minor = location->MinorFunction;
    PdoAnswer answer;
    PIRP wait_wake = nullptr;
    {
      std::lock_guard<std::mutex> g(bus->mutex);
      bus->minors[bus->pdos[device].port].push_back(minor);
      auto it = bus->answers.find(minor);
      if (it != bus->answers.end()) {
        answer = it->second;
      } else {
        switch (minor) {
          case IRP_MN_START_DEVICE:
          case IRP_MN_QUERY_REMOVE_DEVICE:
          case IRP_MN_REMOVE_DEVICE:
          case IRP_MN_CANCEL_REMOVE_DEVICE:
          case IRP_MN_STOP_DEVICE:
          case IRP_MN_QUERY_STOP_DEVICE:
          case IRP_MN_CANCEL_STOP_DEVICE:
          case IRP_MN_QUERY_CAPABILITIES:
          case IRP_MN_QUERY_PNP_DEVICE_STATE:
          case IRP_MN_SURPRISE_REMOVAL:
            answer.status = STATUS_SUCCESS;
            break;
          default:
            answer.status = irp->IoStatus.Status;  // requests a bus does not handle keep their status
            break;
        }
      }
      // A successful answer chosen by the test still gets the structure filled in; a failing one
      // leaves the caller's buffer untouched.
      if (minor == IRP_MN_QUERY_CAPABILITIES && NT_SUCCESS(answer.status)) {
        PDEVICE_CAPABILITIES caps = location->Parameters.DeviceCapabilities.Capabilities;
        if (caps == nullptr) {
          answer.status = STATUS_INVALID_PARAMETER;
        } else {
          // The caller's Size and Version are put back after the whole-structure copy. Address and
          // UINumber come from the port, so a device on port 3 reports 3 in both whatever
          // set_capabilities supplied.
          USHORT size = caps->Size, version = caps->Version;
          *caps = bus->caps;
          caps->Size = size;
          caps->Version = version;
          caps->Address = static_cast<ULONG>(bus->pdos[device].port);
          caps->UINumber = static_cast<ULONG>(bus->pdos[device].port);
        }
      }
      // The wait-wake is only detached here and is completed after the mutex is released, before
      // the removal request itself is answered.
      if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
        wait_wake = bus->take_wait_wake(device);
      }
    }
    if (wait_wake) complete(wait_wake, STATUS_NO_SUCH_DEVICE);
    if (answer.pend) {
      // The IRP must be marked before it is queued: the completer thread may finish it before this
      // routine returns, so it is not touched after complete_later. The chosen status arrives
      // later through the IRP, while the caller sees STATUS_PENDING now.
      IoMarkIrpPending(irp);
      bus->complete_later(irp, answer.status);
      return STATUS_PENDING;
    }
    return complete(irp, answer.status);
  }

  // Takes the held wait-wake of a PDO unless its cancel routine already owns it. Called with the mutex held.
  PIRP take_wait_wake(PDEVICE_OBJECT device) {
    auto it = pdos.find(device);
    if (it == pdos.end() || it->second.wait_wake == nullptr) return nullptr;
    PIRP irp = it->second.wait_wake;
    it->second.wait_wake = nullptr;
    // A null return means cancellation has already claimed the routine, and cancel_wait_wake will
    // complete the IRP. Returning it here as well would complete it twice.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) return nullptr;  // being cancelled
    return irp;
  }

  // Drops the system cancel lock before taking the bus mutex. The pointer is compared with this
  // IRP because take_wait_wake may already have cleared the slot, and a newer wait-wake may then
  // have been stored there.
  static VOID NTAPI cancel_wait_wake(PDEVICE_OBJECT device, PIRP irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    Impl* bus = bus_of(device);
    {
      std::lock_guard<std::mutex> g(bus->mutex);
      auto it = bus->pdos.find(device);
      if (it != bus->pdos.end() && it->second.wait_wake == irp) it->second.wait_wake = nullptr;
    }
    irp->IoStatus.Information = 0;
    complete(irp, STATUS_CANCELLED);
  }

  // At most one wait-wake is held for each PDO; a second one is refused as busy and the first
  // stays in place. Other power requests are completed at once and do not consult the answers map.
  static NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
    Impl* bus = bus_of(device);
    PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
    if (location->MinorFunction == IRP_MN_WAIT_WAKE) {
      // Held until it is cancelled, the device wakes the system (inject_wake) or the device goes away.
      bool busy = false, cancelled = false;
      {
        std::lock_guard<std::mutex> g(bus->mutex);
        auto& pdo = bus->pdos[device];
        if (pdo.wait_wake != nullptr) {
          busy = true;
        } else {
          IoMarkIrpPending(irp);
          pdo.wait_wake = irp;
          IoSetCancelRoutine(irp, cancel_wait_wake);
          // Covers an IRP cancelled before its routine was installed, when nobody would have
          // called the routine. If the second IoSetCancelRoutine returns null, the cancel routine
          // has been claimed and completes the IRP; otherwise this thread takes it back and
          // completes it below.
          if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
            pdo.wait_wake = nullptr;
            cancelled = true;
          }
        }
      }
      if (busy) {
        PoStartNextPowerIrp(irp);
        return complete(irp, STATUS_DEVICE_BUSY);
      }
      if (cancelled) complete(irp, STATUS_CANCELLED);
      // Returned even when the IRP has just been completed as cancelled, because it was marked
      // pending above and the return value must agree with that.
      return STATUS_PENDING;
    }
    PoStartNextPowerIrp(irp);
    if (location->MinorFunction == IRP_MN_SET_POWER || location->MinorFunction == IRP_MN_QUERY_POWER) {
      return complete(irp, STATUS_SUCCESS);
    }
    return complete(irp, irp->IoStatus.Status);
  }
};

// The event is initialised and the driver created before the thread starts, because completer_body
// uses the event at once.
StandInBus::StandInBus() : impl_(std::make_unique<Impl>()) {
  if (g_bus != nullptr) platform::fatal("a second stand-in bus");
  KeInitializeEvent(&impl_->work, SynchronizationEvent, FALSE);
  NTSTATUS status = platform::drivers::create_driver(u"\\Driver\\StandInBus", Impl::entry, nullptr, &impl_->driver);
  if (!NT_SUCCESS(status)) platform::fatal("cannot create the stand-in bus driver: 0x%08lx", (unsigned long)status);
  Impl* impl = impl_.get();
  impl_->completer = platform::thread([impl] { impl->completer_body(); }, "stand-in bus");
  g_bus = this;
}

// Joining the completer first lets it finish the queued requests while their device objects still
// exist. The remaining PDOs are then deleted before their driver is unloaded.
StandInBus::~StandInBus() {
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    impl_->stopping = true;
  }
  KeSetEvent(&impl_->work, 0, FALSE);
  impl_->completer.join();
  // Whatever PDO is left has no stack above it any more (the PnP manager has removed them all).
  std::vector<PDEVICE_OBJECT> left;
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    for (auto& [pdo, record] : impl_->pdos) left.push_back(pdo);
    impl_->pdos.clear();
    impl_->ports.clear();
  }
  for (PDEVICE_OBJECT pdo : left) IoDeleteDevice(pdo);
  platform::drivers::unload_driver(impl_->driver);
  g_bus = nullptr;
}

StandInBus& StandInBus::instance() {
  if (g_bus == nullptr) platform::fatal("the machine is not booted: no stand-in bus");
  return *g_bus;
}

// Builds the instance path from the id and the port: "USB\A" on port 2 gives "USB\A\STANDIN&2".
// The same device in the same port therefore gets the same identity each time it is plugged.
pnp::DeviceIdentity StandInBus::identity(int port, const std::string& hardware_id) {
  return pnp::DeviceIdentity{hardware_id + "\\STANDIN&" + std::to_string(port), hardware_id};
}

NTSTATUS StandInBus::plug(int port, const std::string& hardware_id) {
  platform::assert_passive("StandInBus::plug");
  std::u16string name;
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    if (impl_->ports.count(port)) return STATUS_OBJECT_NAME_COLLISION;
    // The number grows with every attempt and is not tied to the port, so a replugged port does
    // not collide with the name of an earlier PDO that is still waiting to be deleted.
    std::string text = "\\Device\\StandInPdo" + std::to_string(impl_->next_name++);
    name.assign(text.begin(), text.end());
  }
  UNICODE_STRING device_name;
  RtlInitUnicodeString(&device_name, name.c_str());
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status =
      IoCreateDevice(impl_->driver, sizeof(PdoExtension), &device_name, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
  if (!NT_SUCCESS(status)) return status;
  auto* extension = static_cast<PdoExtension*>(pdo->DeviceExtension);
  extension->bus = impl_.get();
  extension->port = port;
  pdo->Flags |= DO_BUS_ENUMERATED_DEVICE | DO_POWER_PAGABLE;
  // A device created outside the driver's entry routine must have this flag cleared by its
  // creator; the I/O manager does not do it.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    // Recorded before device_arrived, because dispatch_pnp looks the PDO up to log and answer the
    // requests that follow. Clearing the minors starts a new log for this plug.
    impl_->pdos[pdo].port = port;
    impl_->ports[port] = pdo;
    impl_->minors[port].clear();
  }
  Impl* impl = impl_.get();
  // The callback drops the record before the device object is deleted, so the map does not keep a
  // pointer to a deleted device.
  return pnp::device_arrived(pdo, identity(port, hardware_id), [impl](PDEVICE_OBJECT gone) {
    {
      std::lock_guard<std::mutex> g(impl->mutex);
      impl->pdos.erase(gone);
    }
    IoDeleteDevice(gone);
  });
}

// Does nothing for an empty port. The port is freed at once, but the PDO keeps its record until
// the callback given to device_arrived erases it, so removal requests can still be answered.
void StandInBus::unplug(int port) {
  PDEVICE_OBJECT pdo = nullptr;
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    auto it = impl_->ports.find(port);
    if (it == impl_->ports.end()) return;
    pdo = it->second;
    impl_->ports.erase(it);
    impl_->pdos[pdo].present = false;
  }
  pnp::device_gone(pdo);
}

// Takes no reference, so the pointer is good only as long as the PDO exists.
PDEVICE_OBJECT StandInBus::pdo(int port) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  auto it = impl_->ports.find(port);
  return it == impl_->ports.end() ? nullptr : it->second;
}

// Applies to every port until clear_answers, and to PnP minors only. Minor 0, for example, changes
// IRP_MN_START_DEVICE but not IRP_MN_WAIT_WAKE, which has the same number under the power major.
void StandInBus::set_answer(UCHAR minor, PdoAnswer answer) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->answers[minor] = answer;
}

void StandInBus::clear_answers() {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->answers.clear();
}

void StandInBus::set_capabilities(const DEVICE_CAPABILITIES& caps) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  impl_->caps = caps;
}

DEVICE_CAPABILITIES StandInBus::default_capabilities() {
  DEVICE_CAPABILITIES caps{};
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.Flags = DEVCAPS_REMOVABLE | DEVCAPS_SURPRISE_REMOVAL_OK;
  caps.DeviceState[PowerSystemWorking] = PowerDeviceD0;
  // Covers each sleeping state, hibernation and shutdown, so D0 is reported for the working state
  // alone.
  for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) caps.DeviceState[s] = PowerDeviceD3;
  caps.SystemWake = PowerSystemUnspecified;
  caps.DeviceWake = PowerDeviceUnspecified;
  return caps;
}

// Returns a copy. The log outlives unplug, so a test can still read the removal requests; it is
// emptied by the next plug into that port.
std::vector<UCHAR> StandInBus::minors_seen(int port) {
  std::lock_guard<std::mutex> g(impl_->mutex);
  auto it = impl_->minors.find(port);
  return it == impl_->minors.end() ? std::vector<UCHAR>{} : it->second;
}

// Returns true only if this call completed a wait-wake. It is false for an empty port, when none
// is held, or when the held one is already being cancelled. The reported capabilities are not
// checked.
bool StandInBus::inject_wake(int port) {
  PIRP irp = nullptr;
  {
    std::lock_guard<std::mutex> g(impl_->mutex);
    auto it = impl_->ports.find(port);
    if (it == impl_->ports.end()) return false;
    irp = impl_->take_wait_wake(it->second);
  }
  if (irp == nullptr) return false;
  PoStartNextPowerIrp(irp);
  Impl::complete(irp, STATUS_SUCCESS);
  return true;
}

void StandInDevice::plug() {
  NTSTATUS status = StandInBus::instance().plug(port_, hardware_id_);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "machine: the device on stand-in port %d did not start (0x%08lx)\n", port_,
                 static_cast<unsigned long>(status));
  }
}

void StandInDevice::unplug() { StandInBus::instance().unplug(port_); }

}  // namespace platform::machine
