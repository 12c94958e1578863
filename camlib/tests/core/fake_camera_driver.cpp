/*
 * Runs a small plug-and-play driver whose device I/O controls are answered by a function the test
 * supplies. add_device attaches to the stack and registers the camera interface, the start request
 * switches the interface on, and removal switches it off and takes the device apart. In between,
 * dispatch_control records each code, lets the handler edit a copy of the buffer, and completes
 * the request or parks it for complete_held. Test and driver share one State under its mutex.
 * Since machine() clears the handler, it has to be called before set_handler.
 */
#include "fake_camera_driver.h"

#include <irp_forwarding.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace fake_camera {

namespace {

// {85D32A80-B3FE-11D4-A446-005004478CB4}
constexpr GUID kCameraInterface = {0x85D32A80, 0xB3FE, 0x11D4, {0xA4, 0x46, 0x00, 0x50, 0x04, 0x47, 0x8C, 0xB4}};

// Lives in the device object's extension, which the kernel hands over zeroed. link.Buffer is
// therefore null until the interface is registered, and removal relies on that.
struct Extension {
  PDEVICE_OBJECT lower;
  UNICODE_STRING link;
  int device;
};

struct State {
  std::mutex mutex;
  Handler handler;
  std::vector<uint32_t> codes;
  std::vector<PIRP> held;
  int devices = 0;
};

// Allocated once and never deleted, so a dispatch routine running late in the process's exit still
// finds it.
State& state() {
  static State* s = new State;
  return *s;
}

using irp_forwarding::complete;

NTSTATUS pass_and_wait(Extension* ext, PIRP irp) { return irp_forwarding::pass_and_wait(ext->lower, irp); }
NTSTATUS skip(Extension* ext, PIRP irp) { return irp_forwarding::skip(ext->lower, irp); }

NTSTATUS NTAPI dispatch_file(PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); }

NTSTATUS NTAPI dispatch_control(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  PIO_STACK_LOCATION location = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = location->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = location->Parameters.DeviceIoControl.OutputBufferLength;
  const uint32_t code = location->Parameters.DeviceIoControl.IoControlCode;
  auto* system = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
  // Buffered requests use one system buffer for input and output, so the copy is as long as the
  // larger: 28 bytes in and 200 out give 200.
  std::vector<uint8_t> buffer(system, system + std::max(in, out));
  Handler handler;
  {
    // The handler is copied under the lock but called after it is released, so a handler may
    // itself call codes() or set_handler() without a deadlock.
    std::lock_guard<std::mutex> g(state().mutex);
    state().codes.push_back(code);
    handler = state().handler;
  }
  Reply reply;
  if (handler) {
    Request request{ext->device, code, buffer};
    reply = handler(request);
  } else {
    reply.status = STATUS_INVALID_DEVICE_REQUEST;
    reply.information = 0;
  }
  // The handler may have resized the vector, so the copy back is limited to both lengths.
  const size_t length = std::min<size_t>(buffer.size(), std::max(in, out));
  std::memcpy(system, buffer.data(), length);
  const ULONG_PTR information = reply.information < 0 ? out : ULONG_PTR(reply.information);
  if (reply.hold) {
    // Marking and the byte count come before the request enters the list: once it is there,
    // another thread may complete it at any moment.
    IoMarkIrpPending(irp);
    irp->IoStatus.Information = information;
    std::lock_guard<std::mutex> g(state().mutex);
    state().held.push_back(irp);
    return STATUS_PENDING;
  }
  return complete(irp, reply.status, information);
}

NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  NTSTATUS status;
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE:
      status = pass_and_wait(ext, irp);
      // The interface appears only after the lower drivers have started, so nobody can open a
      // device that is not running yet.
      if (NT_SUCCESS(status)) status = IoSetDeviceInterfaceState(&ext->link, TRUE);
      return complete(irp, status);
    case IRP_MN_QUERY_CAPABILITIES:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return complete(irp, pass_and_wait(ext, irp), irp->IoStatus.Information);
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
      irp->IoStatus.Status = STATUS_SUCCESS;
      return skip(ext, irp);
    case IRP_MN_REMOVE_DEVICE: {
      if (ext->link.Buffer) {
        IoSetDeviceInterfaceState(&ext->link, FALSE);
        RtlFreeUnicodeString(&ext->link);
      }
      // The request goes down before the device is detached, since ext->lower is needed for both.
      // The device is deleted last because the extension is freed with it.
      irp->IoStatus.Status = STATUS_SUCCESS;
      status = skip(ext, irp);
      IoDetachDevice(ext->lower);
      IoDeleteDevice(device);
      return status;
    }
    default:
      return skip(ext, irp);
  }
}

NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(ext->lower, irp);
}

NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  {
    std::lock_guard<std::mutex> g(state().mutex);
    // Numbers follow the order of arrival from 1, and machine() restarts them for each test.
    ext->device = ++state().devices;
  }
  ext->lower = IoAttachDeviceToDeviceStack(device, pdo);
  status = IoRegisterDeviceInterface(pdo, &kCameraInterface, nullptr, &ext->link);
  device->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
  // Until this flag is cleared the I/O manager refuses opens and further attachments to the
  // device.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return status;
}

VOID NTAPI unload(PDRIVER_OBJECT) {}

NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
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

}  // namespace

platform::machine::TestMachine::Options machine(int devices) {
  {
    std::lock_guard<std::mutex> g(state().mutex);
    state().handler = nullptr;
    state().codes.clear();
    state().devices = 0;
  }
  platform::machine::TestMachine::Options options;
  options.devices = devices;
  options.driver_entry = DriverEntry;
  options.driver_name = "FakeCamera";
  return options;
}

bool complete_held(uint8_t result) {
  PIRP irp = nullptr;
  {
    std::lock_guard<std::mutex> g(state().mutex);
    if (state().held.empty()) return false;
    irp = state().held.front();
    // The request leaves the list under the lock, so two callers cannot complete the same one.
    // Completion itself runs outside the lock.
    state().held.erase(state().held.begin());
  }
  static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer)[0] = result;
  complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
  return true;
}

void set_handler(Handler handler) {
  std::lock_guard<std::mutex> g(state().mutex);
  state().handler = std::move(handler);
}

std::vector<uint32_t> codes() {
  std::lock_guard<std::mutex> g(state().mutex);
  return state().codes;
}

}  // namespace fake_camera
