// Driver and device objects: names, extensions, stacks, default dispatch, driver object extensions, work items,
// and DPCs on two processors.
#include <atomic>

#include <platform/dpc.h>
#include <platform/object.h>

#include "test_support.h"

using namespace kt;

namespace {
// The base class is built before the driver and destroyed after it, so the driver lives entirely
// within the virtual-time setup.
class Devices : public virtual_time {
 protected:
  test_driver drv;
};

// Asks for a 64-byte extension, the size the zero-fill check in the first test walks through.
NTSTATUS create_named(PDRIVER_OBJECT driver, const char16_t* name, PDEVICE_OBJECT* out) {
  UNICODE_STRING n;
  RtlInitUnicodeString(&n, name);
  return IoCreateDevice(driver, 64, &n, FILE_DEVICE_UNKNOWN, 0, FALSE, out);
}
}  // namespace

TEST_F(Devices, NamesAreUniqueCaseInsensitivelyAndFreedWithTheDevice) {
  PDEVICE_OBJECT a = nullptr, b = nullptr;
  ASSERT_EQ(create_named(drv.object(), u"\\Device\\QDC518_001", &a), STATUS_SUCCESS);
  EXPECT_EQ(create_named(drv.object(), u"\\device\\qdc518_001", &b), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(b, nullptr);
  // The lookup returns a referenced object, which is why the test dereferences it before the
  // device is deleted.
  PDEVICE_OBJECT found = platform::drivers::find_device(u"\\DEVICE\\QDC518_001");
  EXPECT_EQ(found, a);
  ObDereferenceObject(found);
  // Zero-filled, aligned extension; the initialising flag is set until the driver clears it.
  auto* ext = (UCHAR*)a->DeviceExtension;
  EXPECT_EQ((uintptr_t)ext % 16, 0u);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(ext[i], 0);
  EXPECT_TRUE(a->Flags & DO_DEVICE_INITIALIZING);
  EXPECT_EQ(a->DeviceType, (ULONG)FILE_DEVICE_UNKNOWN);
  IoDeleteDevice(a);
  EXPECT_EQ(platform::drivers::find_device(u"\\Device\\QDC518_001"), nullptr);
  // The name that collided above must now be accepted, which shows that deletion released it.
  ASSERT_EQ(create_named(drv.object(), u"\\Device\\QDC518_001", &b), STATUS_SUCCESS);
  IoDeleteDevice(b);
}

TEST_F(Devices, StacksAndTheDefaultDispatch) {
  PDEVICE_OBJECT pdo = drv.device([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
  PDEVICE_OBJECT fdo = drv.device(skip_down, pdo);
  // One stack location for the PDO plus one for the device attached above it.
  EXPECT_EQ(fdo->StackSize, 2);
  EXPECT_EQ(pdo->AttachedDevice, fdo);
  EXPECT_EQ(platform::drivers::lower_device(fdo), pdo);
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  EXPECT_EQ(top, fdo);
  // One reference belongs to the device itself and the other was added by
  // IoGetAttachedDeviceReference.
  EXPECT_EQ(platform::ob::reference_count(top), 2);
  ObDereferenceObject(top);
  // A driver that leaves a major function unset answers STATUS_INVALID_DEVICE_REQUEST.
  PDRIVER_OBJECT plain = nullptr;
  // The entry routine succeeds without touching MajorFunction, so the request sent below meets
  // whatever the platform put there by default.
  ASSERT_EQ(platform::drivers::create_driver(u"\\Driver\\Plain", [](PDRIVER_OBJECT, PUNICODE_STRING) NTAPI -> NTSTATUS {
              return STATUS_SUCCESS;
            }, nullptr, &plain),
            STATUS_SUCCESS);
  PDEVICE_OBJECT d = nullptr;
  ASSERT_EQ(IoCreateDevice(plain, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d), STATUS_SUCCESS);
  // An extension size of 0 gives a null pointer, not an empty block.
  EXPECT_EQ(d->DeviceExtension, nullptr);
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  // The I/O manager frees an IRP built this way on completion, so the test does not free it and
  // reads the result from iosb.
  PIRP irp = IoBuildDeviceIoControlRequest(0x220000, d, nullptr, 0, nullptr, 0, FALSE, &e, &iosb);
  EXPECT_EQ(IoCallDriver(d, irp), STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(iosb.Status, STATUS_INVALID_DEVICE_REQUEST);
  IoDeleteDevice(d);
  platform::drivers::unload_driver(plain);
}

TEST_F(Devices, DriverObjectExtensionsByClientId) {
  PVOID ext = nullptr;
  ASSERT_EQ(IoAllocateDriverObjectExtension(drv.object(), (PVOID)1, 4, &ext), STATUS_SUCCESS);
  EXPECT_EQ(*(ULONG*)ext, 0u);
  EXPECT_EQ(IoGetDriverObjectExtension(drv.object(), (PVOID)1), ext);
  PVOID again = nullptr;
  // The client id is the key: 1 is taken and collides, while 2 has no extension yet and looks up
  // as null.
  EXPECT_EQ(IoAllocateDriverObjectExtension(drv.object(), (PVOID)1, 4, &again), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(IoGetDriverObjectExtension(drv.object(), (PVOID)2), nullptr);
  // Id 2 is still unused, so the error expected next can only come from the failed allocation and
  // not from a collision.
  platform::pool::fail_allocations(platform::pool::tag("IoDE"), 0, 1);
  EXPECT_EQ(IoAllocateDriverObjectExtension(drv.object(), (PVOID)2, 4, &again), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(Devices, WorkItemsRunAtPassiveLevelWithTheDeviceReferenced) {
  PDEVICE_OBJECT d = drv.device([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
  struct ctx {
    KEVENT ran;
    // A starting value that is not PASSIVE_LEVEL, so the check below cannot pass unless the
    // callback stored its own level.
    KIRQL irql = 0xFF;
    LONG refs = 0;
  } c;
  KeInitializeEvent(&c.ran, NotificationEvent, FALSE);
  PIO_WORKITEM w = IoAllocateWorkItem(d);
  KIRQL old;
  // Queuing at raised IRQL shows that the callback's level comes from the worker and is not
  // inherited from the caller.
  KeRaiseIrql(DISPATCH_LEVEL, &old);  // queued from a DPC-level path
  IoQueueWorkItem(
      w,
      [](PDEVICE_OBJECT dev, PVOID p) NTAPI {
        auto* x = (ctx*)p;
        x->irql = KeGetCurrentIrql();
        x->refs = platform::ob::reference_count(dev);
        KeSetEvent(&x->ran, IO_NO_INCREMENT, FALSE);
      },
      DelayedWorkQueue, &c);
  KeLowerIrql(old);
  LARGE_INTEGER t = relative_ms(1000);
  ASSERT_EQ(KeWaitForSingleObject(&c.ran, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
  EXPECT_EQ(c.irql, PASSIVE_LEVEL);
  // One reference from creation and one held for the work item while its callback runs.
  EXPECT_EQ(c.refs, 2);
  // The callback sets the event before it returns, so this thread may wake while the callback is
  // still running. The short delay lets it finish before the work item is freed.
  LARGE_INTEGER settle = relative_ms(1);
  KeDelayExecutionThread(KernelMode, FALSE, &settle);
  IoFreeWorkItem(w);
}

TEST(Smp, DpcsRunInParallelOnTwoProcessors) {
  // In this style the child runs the test binary again from its start instead of continuing a copy
  // of the parent, so threads and DPCs of earlier tests are not carried into it.
  use_threadsafe_death_tests();
  // In a fresh process, since the processor count is fixed before the first DPC.
  EXPECT_EXIT(
      {
        platform::dpc::set_processor_count(2);
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        std::atomic<int> finished{0};
        for (int i = 0; i < 2; ++i) {
          platform::dpc::queue([&] {
            ++inside;
            for (int spin = 0; spin < 100000000 && inside.load() < 2; ++spin) {
            }
            if (inside.load() == 2) overlapped = true;
            // The atomic increment gives the two DPCs different results, 1 and 2, so only the last
            // to finish sets the event. The lambdas refer to locals of this block, which must stay
            // alive until then.
            if (++finished == 2) KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
          });
        }
        LARGE_INTEGER t = relative_ms(20000);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &t);
        exit(overlapped ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
