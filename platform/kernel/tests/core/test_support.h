// Helpers for the kernel core tests: a test driver whose dispatch routines are lambdas, device stacks built from
// it, and a virtual-clock fixture.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <ntkernel.h>
#include <platform/clock.h>
#include <platform/drivers.h>
#include <platform/irql.h>
#include <platform/pool.h>

namespace kt {

// Death tests re-run the test binary, so the child starts without the parent's kernel threads.
inline void use_threadsafe_death_tests() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }

using dispatch_fn = std::function<NTSTATUS(PDEVICE_OBJECT, PIRP)>;

struct device_ext {
  dispatch_fn* dispatch;
  PDEVICE_OBJECT lower;
};

inline NTSTATUS NTAPI dispatch_any(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = (device_ext*)device->DeviceExtension;
  return (*ext->dispatch)(device, irp);
}

inline NTSTATUS NTAPI test_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  for (auto& f : driver->MajorFunction) f = dispatch_any;
  return STATUS_SUCCESS;
}

// Completes the IRP with the given status and information.
inline NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Passes the IRP down unchanged.
inline NTSTATUS skip_down(PDEVICE_OBJECT device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return IoCallDriver(((device_ext*)device->DeviceExtension)->lower, irp);
}

// A driver and the devices made from it; everything is torn down by the destructor.
class test_driver {
 public:
  test_driver() {
    static int n = 0;
    std::u16string name = u"\\Driver\\KernelTest" + std::u16string(1, (char16_t)(u'A' + n++ % 26));
    EXPECT_EQ(platform::drivers::create_driver(name.c_str(), test_driver_entry, nullptr, &driver_), STATUS_SUCCESS);
  }
  ~test_driver() {
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) {
      PDEVICE_OBJECT d = *it;
      auto* ext = (device_ext*)d->DeviceExtension;
      if (ext->lower) IoDetachDevice(ext->lower);
      delete ext->dispatch;
      IoDeleteDevice(d);
    }
    platform::drivers::unload_driver(driver_);
  }
  // A device (attached on top of `below` when given) with the given behaviour.
  PDEVICE_OBJECT device(dispatch_fn fn, PDEVICE_OBJECT below = nullptr, size_t extra = 0) {
    PDEVICE_OBJECT d = nullptr;
    EXPECT_EQ(IoCreateDevice(driver_, (ULONG)(sizeof(device_ext) + extra), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d),
              STATUS_SUCCESS);
    auto* ext = (device_ext*)d->DeviceExtension;
    ext->dispatch = new dispatch_fn(std::move(fn));
    if (below) ext->lower = IoAttachDeviceToDeviceStack(d, below);
    d->Flags &= ~DO_DEVICE_INITIALIZING;
    devices_.push_back(d);
    return d;
  }
  void set(PDEVICE_OBJECT d, dispatch_fn fn) { *((device_ext*)d->DeviceExtension)->dispatch = std::move(fn); }
  PDRIVER_OBJECT object() const { return driver_; }

 private:
  PDRIVER_OBJECT driver_ = nullptr;
  std::vector<PDEVICE_OBJECT> devices_;
};

// Each test runs on a virtual clock starting at a chosen uptime.
class virtual_time : public ::testing::Test {
 protected:
  void SetUp() override {
    use_threadsafe_death_tests();
    platform::clock::settings s;
    s.clock_mode = platform::clock::mode::virtual_time;
    s.start_uptime_ms = 1001;
    platform::clock::configure(s);
    platform::clock::join_machine();
  }
};

inline LARGE_INTEGER relative_ms(int64_t ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

}  // namespace kt
