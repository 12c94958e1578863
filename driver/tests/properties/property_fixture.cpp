// The property machine: an emulated camera on its own simulated USB bus, the driver's core as its function
// driver, and the slot that brings the property manager, the camera device and the notification manager up and
// down with the interfaces.
#include "property_fixture.h"

#include <mutex>

#include <platform/pool.h>
#include <usbsim/machine.h>

#include "interface_modules.h"
#include "iomanager.h"
#include "registry.h"
#include "stream_data.h"

namespace props_test {
namespace {

// Shared between the test's thread, which sets the hook and reads the result, and the
// plug-and-play thread, which runs the slot. Access goes through the mutex.
struct SlotState {
  std::mutex mutex;
  std::function<void(DeviceExtension*)> beforeBringUp;
  // Stays pending until a bring-up has finished, so a slot that never ran cannot pass for a
  // success.
  NTSTATUS lastBringUp = STATUS_PENDING;
};
// One instance for the whole process, which therefore outlives each machine. TearDown resets it so
// that no hook or status leaks into the next test.
SlotState& Slot() {
  static SlotState state;
  return state;
}

// What the stream request front end and the video stream's initialisation do for the camera: the stream
// descriptor, the property manager, then the camera device (which registers its formats), then the notification
// manager; the first failure is the result.
NTSTATUS SlotInitialise(DeviceExtension* extension) {
  // The hook is copied under the lock and called outside it. The mutex is not recursive, so a hook
  // that asked for LastBringUp would otherwise deadlock.
  std::function<void(DeviceExtension*)> before;
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    before = Slot().beforeBringUp;
  }
  if (before) before(extension);
  NTSTATUS status = StreamData_Initialise(extension);
  if (NT_SUCCESS(status)) status = PropMan_Initialise(extension);
  if (NT_SUCCESS(status)) status = Camera_Initialise(extension);
  if (NT_SUCCESS(status)) status = EventMan_Initialise(extension);
  std::lock_guard<std::mutex> lock(Slot().mutex);
  Slot().lastBringUp = status;
  return status;
}

// And their tear-down: video closed, the camera device down (raising its going-down notifications), the property
// manager (persisting), the notification manager (forgetting every registration), then the stream descriptor.
NTSTATUS SlotTerminate(DeviceExtension* extension) {
  // A test may have closed video itself or left it open, as a re-plug during streaming does, so it
  // is closed here only when still active.
  if (extension->Camera.PropertiesActive) Camera_Close(extension);
  Camera_Terminate(extension);
  PropMan_Terminate(extension);
  // Has to follow Camera_Terminate, whose unplug notification still needs the registrations.
  EventMan_Terminate(extension);
  StreamData_Terminate(extension);
  return STATUS_SUCCESS;
}

// A closing handle gives up its notification registrations, as the video property interface's cleanup does.
VOID SlotCleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) { EventMan_Cleanup(extension, fileObject); }

const IOManModule* Modules() {
  IOManModule* modules = machine_test::ModulesWithStreamSlot(SlotInitialise, SlotTerminate);
  modules[IOMAN_MODULE_VIDEO_PROPERTY].Cleanup = SlotCleanup;
  return modules;
}

}  // namespace

// Only installs the modules. A test calls Boot afterwards, because the device's start already runs
// the slot.
void PropertyMachine::SetUp() { IOMan_SetInterfaceModules(Modules()); }

void PropertyMachine::TearDown() {
  camera_.reset();
  // Taking the machine down still runs the slot's Terminate, so the driver's own modules are
  // restored and the slot's state is cleared only after this.
  machine_.reset();
  IOMan_SetInterfaceModules(nullptr);
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    Slot().beforeBringUp = nullptr;
    Slot().lastBringUp = STATUS_PENDING;
  }
  EXPECT_EQ(platform::pool::outstanding(PROPMAN_POOL_TAG).blocks, 0u) << "the value slots go with the device";
}

void PropertyMachine::Boot(MachineSetup setup) {
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    Slot().beforeBringUp = setup.beforeBringUp;
  }
  BootMachine(setup.camera);
}

NTSTATUS PropertyMachine::LastBringUp() {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  return Slot().lastBringUp;
}

void PropertyMachine::Replug() {
  Bus().unplug(1);
  Settle();
  // Makes sure the old device is really gone before the camera returns. The same camera object is
  // plugged in again, held by camera_ while it is off the bus.
  ASSERT_EQ(Bus().pdo(1), nullptr);
  ASSERT_EQ(Bus().plug(1, camera_), STATUS_SUCCESS);
  Settle();
}

NTSTATUS PropertyMachine::Open(ULONG width, ULONG height) {
  ULONG raw = 0;
  return Camera_Open(Extension(), 0x47504A4D /* MJPG */, 24, width, height, &raw);
}

void PropertyMachine::Close() { Camera_Close(Extension()); }

NTSTATUS PropertyMachine::Set(const GUID& set, ULONG id, const void* data, ULONG length) {
  // The request takes a writable buffer, and a write to a read-only row is answered as a read into
  // it. The copy keeps the caller's data unchanged.
  std::vector<UCHAR> copy(static_cast<const UCHAR*>(data), static_cast<const UCHAR*>(data) + length);
  return PropMan_VPIPropertyRequest(Extension(), &set, id, copy.data(), length, 1);
}

NTSTATUS PropertyMachine::Get(const GUID& set, ULONG id, void* data, ULONG length) {
  return PropMan_VPIPropertyRequest(Extension(), &set, id, data, length, 0);
}

NTSTATUS PropertyMachine::SetAmplifier(ULONG id, LONG value, ULONG flags) {
  const AmplifierValue record = {value, flags, AMPLIFIER_FLAGS_MANUAL};
  return Set(PROPSETID_WDM_PROPERTY_SET, id, &record, sizeof(record));
}

AmplifierValue PropertyMachine::GetAmplifier(ULONG id) {
  // Starts at -1, outside the accepted range of 0 to 10000, so a request that fills in nothing
  // cannot look like a stored value.
  AmplifierValue record = {-1, 0, 0};
  EXPECT_EQ(Get(PROPSETID_WDM_PROPERTY_SET, id, &record, sizeof(record)), STATUS_SUCCESS);
  return record;
}

UCHAR PropertyMachine::GetByte(const GUID& set, ULONG id) {
  UCHAR value = 0xEE;
  EXPECT_EQ(Get(set, id, &value, 1), STATUS_SUCCESS);
  return value;
}

size_t PropertyMachine::Writes(qdcemu::Bank bank, UCHAR reg) {
  size_t n = 0;
  for (const qdcemu::RegisterWrite& w : camera_->register_writes()) n += w.bank == bank && w.reg == reg;
  return n;
}

std::vector<UCHAR> PropertyMachine::Persisted(const char* name, ULONG size) {
  std::vector<UCHAR> value(size, 0);
  // An empty result means that the value could not be read, which callers asking for at least one
  // byte can tell from a value of zeros.
  if (!Registry_Device_Binary_Read(Extension(), name, value.data(), size)) return {};
  return value;
}

}  // namespace props_test
