// The machine with one emulated camera on the USB bus, as the driver's test fixtures build it.
#include "camera_machine.h"

#include <gtest/gtest.h>

#include <platform/handles.h>
#include <platform/object.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include "driver_shell.h"

namespace machine_test {
namespace {

// The driver's own key, in the registry store's spelling.
constexpr char kDriverKey[] = "\\Registry\\Machine\\Software\\Ormaven\\USB Camera (QDC518)";

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return Driver_Entry(driver, registryPath); }

}  // namespace

// The table is static, so the returned pointer stays valid, but each call rewrites the same
// entries: a pointer from an earlier call then sees the later functions. Slots other than the
// stream's are copied from gIOManInterfaceModules.
IOManModule* ModulesWithStreamSlot(NTSTATUS (*initialise)(DeviceExtension*), NTSTATUS (*terminate)(DeviceExtension*)) {
  static IOManModule modules[IOMAN_MODULE_COUNT];
  for (ULONG i = 0; i < IOMAN_MODULE_COUNT; ++i) modules[i] = gIOManInterfaceModules[i];
  modules[IOMAN_MODULE_STREAM].Initialise = initialise;
  modules[IOMAN_MODULE_STREAM].Terminate = terminate;
  return modules;
}

std::unique_ptr<platform::machine::TestMachine> BootOneCamera(const qdcemu::Options& camera) {
  usbsim::machine::Cameras cameras;
  cameras.camera = camera;
  cameras.driver_entry = Entry;
  platform::machine::TestMachine::Options options;
  options.devices = 0;
  options.preload = [](platform::registry::Store& store) { store.create_key(kDriverKey, true); };
  options.more_devices.push_back(usbsim::machine::cameras(cameras));
  return std::make_unique<platform::machine::TestMachine>(options);
}

// Gives null when the port has no device object or no top device. The reference on the top device
// is dropped before returning, so the extension pointer does not keep the device alive.
DeviceExtension* ExtensionOnPort(usbsim::Bus& bus, ULONG port) {
  PDEVICE_OBJECT pdo = bus.pdo(port);
  if (pdo == nullptr) return nullptr;
  PDEVICE_OBJECT top = platform::pnp::top_device(pdo);
  if (top == nullptr) return nullptr;
  DeviceExtension* extension = DeviceExtensionOf(top);
  ObDereferenceObject(top);
  return extension;
}

// A failed assertion returns from this helper alone: the idle wait is skipped and the caller
// carries on.
void Settle(usbsim::Bus& bus) {
  ASSERT_TRUE(bus.settle());
  platform::pnp::wait_idle();
}

// Each step needs the one before it to succeed; a failure leaves the rest undone, so the device
// may stay stopped.
void StopAndStart(usbsim::Bus& bus, ULONG port) {
  PDEVICE_OBJECT pdo = bus.pdo(port);
  ASSERT_NE(pdo, nullptr);
  ASSERT_EQ(platform::pnp::query_stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::stop(pdo), STATUS_SUCCESS);
  ASSERT_EQ(platform::pnp::restart(pdo), STATUS_SUCCESS);
  Settle(bus);
}

void OneCameraMachine::BootMachine(const qdcemu::Options& camera) {
  machine_ = BootOneCamera(camera);
  camera_ = usbsim::machine::camera(1);
  ASSERT_NE(camera_, nullptr);
  Settle();
}

usbsim::Bus& OneCameraMachine::Bus() { return *usbsim::machine::bus(); }

Events::~Events() {
  for (HANDLE handle : handles_) platform::handles::close(handle);
}

// A synchronization event starts unsignalled and resets itself when a wait succeeds. The handle is
// recorded so that the destructor closes it.
HANDLE Events::New() {
  PKEVENT event = platform::ob::create_event(SynchronizationEvent, FALSE);
  HANDLE handle = platform::handles::insert(event);
  ObDereferenceObject(event);  // the handle keeps it
  handles_.push_back(handle);
  return handle;
}

// The reference is given back at once, so the pointer is good only while the handle stays open.
PKEVENT Events::Object(HANDLE handle) {
  void* object = nullptr;
  EXPECT_EQ(platform::handles::reference(handle, platform::ob::event_type(), &object), STATUS_SUCCESS);
  ObDereferenceObject(object);
  return static_cast<PKEVENT>(object);
}

// A zero timeout polls without blocking. A successful poll consumes the signal, so a second call
// gives false until the event is set again.
bool Events::Signalled(HANDLE handle) {
  LARGE_INTEGER poll;
  poll.QuadPart = 0;
  return KeWaitForSingleObject(Object(handle), Executive, KernelMode, FALSE, &poll) == STATUS_SUCCESS;
}

bool Events::WaitFor(HANDLE handle, ULONG milliseconds) {
  LARGE_INTEGER timeout;
  // Negative means relative to now, in 100 ns units: 50 ms becomes -500000. The cast comes first
  // so that the negation is signed and the product has 64 bits.
  timeout.QuadPart = -static_cast<LONGLONG>(milliseconds) * 10000;
  return KeWaitForSingleObject(Object(handle), Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

}  // namespace machine_test
