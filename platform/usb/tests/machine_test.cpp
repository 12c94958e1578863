// Emulated cameras on the machine's USB bus, driven by a minimal function driver through the PnP manager: arrival
// with AddDevice and start, the driver's URBs reaching the camera, departure and port cycle, clean shutdown.
#include <gtest/gtest.h>

#include <usbsim/machine.h>

#include <platform/pnp_manager.h>
#include <platform/pool.h>

#include <atomic>

namespace {

// ---- A function driver that only attaches, starts by reading the device descriptor, and goes away ------------

struct Fdo {
  // The device this one was attached on top of. IRPs are passed to it, and IoDetachDevice takes it
  // on removal.
  PDEVICE_OBJECT lower;
};

std::atomic<int> g_added{0};
std::atomic<int> g_started{0};
std::atomic<int> g_removed{0};
std::atomic<uint32_t> g_vendor{0};

NTSTATUS NTAPI set_event(PDEVICE_OBJECT, PIRP, PVOID context) {
  // The event lives on the waiter's stack. Returning STATUS_MORE_PROCESSING_REQUIRED gives the IRP
  // back to pass_and_wait, so dispatch_pnp can still use it and must complete it.
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the IRP down and waits for it (PASSIVE_LEVEL).
NTSTATUS pass_and_wait(PDEVICE_OBJECT lower, PIRP irp) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // Copied, not skipped: the completion routine needs a stack location of its own below this
  // driver's.
  IoCopyCurrentIrpStackLocationToNext(irp);
  IoSetCompletionRoutine(irp, set_event, &done, TRUE, TRUE, TRUE);
  // Without STATUS_PENDING the request is already done. Otherwise the wait has no timeout, because
  // done must not leave the stack before it is set.
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return irp->IoStatus.Status;
}

// A URB sent down synchronously, as the driver's USB layer does.
NTSTATUS submit_urb(PDEVICE_OBJECT lower, PURB urb) {
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  // The I/O manager frees an IRP built this way when it completes, fills iosb and sets the event.
  // The result is therefore read from iosb and never from irp.
  PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, lower, nullptr, 0, nullptr, 0, TRUE,
                                           &done, &iosb);
  // The URB travels in the stack location of the lower device, which is why no buffers are passed
  // above.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = urb;
  if (IoCallDriver(lower, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  return iosb.Status;
}

NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* fdo = static_cast<Fdo*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE: {
      // The lower device starts first, since the URB below needs a working bus.
      NTSTATUS status = pass_and_wait(fdo->lower, irp);
      if (NT_SUCCESS(status)) {
        USB_DEVICE_DESCRIPTOR dd{};
        // The URB and its buffer may live on the stack because submit_urb returns only after
        // completion.
        URB urb{};
        urb.UrbHeader.Length = sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST);
        urb.UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        urb.UrbControlDescriptorRequest.DescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
        urb.UrbControlDescriptorRequest.TransferBuffer = &dd;
        urb.UrbControlDescriptorRequest.TransferBufferLength = sizeof dd;
        status = submit_urb(fdo->lower, &urb);
        if (NT_SUCCESS(status)) g_vendor = dd.idVendor;
        // Counts starts the lower device accepted, even if the descriptor read then failed;
        // g_vendor tells whether the read worked.
        ++g_started;
      }
      irp->IoStatus.Status = status;
      // Completes the IRP that set_event held back. It must not be touched after this, hence the
      // status in a local.
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
    case IRP_MN_REMOVE_DEVICE: {
      irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      // The IRP goes down while the device is still attached. Deletion comes last because fdo
      // lives in the device's extension and is read until the detach.
      const NTSTATUS status = IoCallDriver(fdo->lower, irp);
      IoDetachDevice(fdo->lower);
      IoDeleteDevice(device);
      ++g_removed;
      return status;
    }
    default:
      // These two are agreed to before being passed on; other requests go down with the status
      // they arrived with.
      if (stack->MinorFunction == IRP_MN_SURPRISE_REMOVAL || stack->MinorFunction == IRP_MN_QUERY_REMOVE_DEVICE)
        irp->IoStatus.Status = STATUS_SUCCESS;
      IoSkipCurrentIrpStackLocation(irp);
      return IoCallDriver(fdo->lower, irp);
  }
}

NTSTATUS NTAPI dispatch_power(PDEVICE_OBJECT device, PIRP irp) {
  // Has to come before the skip, while the current stack location is still this driver's.
  PoStartNextPowerIrp(irp);
  IoSkipCurrentIrpStackLocation(irp);
  return PoCallDriver(static_cast<Fdo*>(device->DeviceExtension)->lower, irp);
}

NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Fdo), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  static_cast<Fdo*>(device->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(device, pdo);
  // The I/O manager clears this flag only for devices created in DriverEntry, so a device made in
  // AddDevice clears it itself, once lower is set.
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  ++g_added;
  return STATUS_SUCCESS;
}

NTSTATUS NTAPI driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
  driver->MajorFunction[IRP_MJ_POWER] = dispatch_power;
  driver->DriverExtension->AddDevice = add_device;
  return STATUS_SUCCESS;
}

platform::machine::TestMachine::Options machine_with_cameras(unsigned count) {
  platform::machine::TestMachine::Options o;
  o.devices = 0;
  o.driver = "";
  o.more_devices = {usbsim::machine::cameras({.count = count, .driver_entry = driver_entry, .driver_name = "UsbTest"})};
  return o;
}

// The driver's counters are the process's: each test starts them from zero (gtest may repeat tests in one run).
class MachineCameras : public ::testing::Test {
 protected:
  void SetUp() override {
    g_added = 0;
    g_started = 0;
    g_removed = 0;
    g_vendor = 0;
  }
};

TEST_F(MachineCameras, CamerasArriveStartAndLeave) {
  {
    // The inner scope ends the machine's life before the last checks. The counts run: 2 added at
    // the start, a third by the port cycle with 1 removed, a second removed by the unplug, and the
    // third by shutdown, so removals end equal to additions.
    platform::machine::TestMachine m(machine_with_cameras(2));
    usbsim::Bus* bus = usbsim::machine::bus();
    ASSERT_NE(bus, nullptr);
    // Checked without waiting, so the machine's constructor must return with both cameras already
    // started.
    EXPECT_EQ(g_added.load(), 2);
    EXPECT_EQ(g_started.load(), 2);
    EXPECT_EQ(g_vendor.load(), qdcemu::kDefaultVendorId) << "the driver's URB reached the camera";
    ASSERT_NE(usbsim::machine::camera(1), nullptr);
    ASSERT_NE(usbsim::machine::camera(2), nullptr);
    EXPECT_EQ(usbsim::machine::camera(3), nullptr);
    PDEVICE_OBJECT first = bus->pdo(1);
    EXPECT_EQ(platform::pnp::device_state(first), platform::pnp::DeviceState::Started);

    // A port cycle: the stack goes, a new one comes for the same instance.
    bus->cycle(2);
    // The old stack's removal and the new one's start are the PnP manager's work, so the counters
    // are read only once it is idle.
    platform::pnp::wait_idle();
    EXPECT_EQ(g_added.load(), 3);
    EXPECT_EQ(g_removed.load(), 1);
    EXPECT_EQ(platform::pnp::device_state(bus->pdo(2)), platform::pnp::DeviceState::Started);

    bus->unplug(1);
    platform::pnp::wait_idle();
    EXPECT_EQ(g_removed.load(), 2);
    EXPECT_EQ(bus->pdo(1), nullptr);
  }
  EXPECT_EQ(g_removed.load(), 3) << "shutdown removed the last stack";
  EXPECT_EQ(usbsim::machine::bus(), nullptr);
  EXPECT_EQ(platform::pool::irps_outstanding(), 0u);
}

}  // namespace
