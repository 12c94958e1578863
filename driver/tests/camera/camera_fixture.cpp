// The camera machine: an emulated camera on its own simulated USB bus, the driver's core as its function driver,
// and the slot that brings the camera device up and down with the interfaces.
#include "camera_fixture.h"

#include <map>

#include <ks/properties.h>
#include <platform/pnp_manager.h>
#include <qdc518/properties.h>

#include "camera_machine.h"
#include "driver_shell.h"
#include "event_manager.h"
#include "interface_modules.h"
#include "iomanager.h"
#include "ksutility.h"
#include "property_manager.h"
#include "registry.h"
#include "stream_data.h"

namespace camera_test {
namespace {

// What the slot does and has seen, for the one machine a test runs.
// The companion's side of the device-event registrations: one kernel-streaming event per device event.
struct DeviceEvents {
  KSEVENT_ITEM items[5]{};
  KSEVENT_SET set{};
  KSEVENT_ENTRY entries[5]{};
  HW_EVENT_DESCRIPTOR descriptors[5]{};
};

// The mutex guards each of the other fields, which the driver's callbacks and the test both reach.
// It is not recursive, so the code here copies what it needs and lets go of the lock before
// calling into the driver or a hook.
struct SlotState {
  std::mutex mutex;
  std::map<DeviceExtension*, std::unique_ptr<DeviceEvents>> events;
  std::vector<NotificationRecord> notifications;
  bool bringUpAtStart = true;
  std::vector<BringUp> bringUps;
  std::vector<int> patchingStatus;
  // Set just before Camera_Initialise and kept afterwards, so it names the latest extension
  // brought up through the slot, not only one still in progress.
  DeviceExtension* bringingUp = nullptr;
  std::function<void(DeviceExtension*, int)> onPatchingStatus;
};
SlotState& Slot() {
  static SlotState state;
  return state;
}

VOID STREAMAPI RecordDeviceEvent(ULONG type, PVOID context, ULONG reserved, const GUID* set, ULONG id) {
  (void)type;
  (void)reserved;
  std::lock_guard<std::mutex> lock(Slot().mutex);
  // The GUID is copied into the record, so the caller's set pointer need not outlive the call.
  Slot().notifications.push_back({static_cast<DeviceExtension*>(context), *set, id});
}

// Registers for every device event of the camera as the companion does when its clients enable them.
VOID ListenToDeviceEvents(DeviceExtension* extension) {
  // On the heap because the set, entries and descriptors point at one another: moving the
  // unique_ptr into the map later leaves those addresses as they are.
  auto events = std::make_unique<DeviceEvents>();
  events->set.Set = &GuidH4Notify;
  events->set.EventsCount = 5;
  events->set.EventItem = events->items;
  for (ULONG id = 0; id < 5; ++id) {
    events->items[id].EventId = id;
    events->entries[id].EventSet = &events->set;
    events->entries[id].EventItem = &events->items[id];
    events->descriptors[id].Enable = TRUE;
    events->descriptors[id].EventEntry = &events->entries[id];
    events->descriptors[id].DeviceExtension = extension;
    EventMan_SetNotify(extension, nullptr, 0, nullptr, &events->descriptors[id], nullptr, KernelMode);
  }
  EventMan_SetEventFn(extension, RecordDeviceEvent);
  std::lock_guard<std::mutex> lock(Slot().mutex);
  Slot().events[extension] = std::move(events);
}

// What the stream layer brings up around the camera, in its order: the stream descriptor, the property manager,
// the camera, the notification manager; and down again in its order.
NTSTATUS SlotInitialise(DeviceExtension* extension) {
  StreamData_Initialise(extension);
  const NTSTATUS properties = PropMan_Initialise(extension);
  // Leaves before any record is made, so a property manager failure shows up as a missing
  // bring-up, not as a failed one.
  if (properties != STATUS_SUCCESS) return properties;
  bool bringUp;
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    bringUp = Slot().bringUpAtStart;
  }
  // For tests that call Camera_Initialise themselves: notifications are listened to, but no
  // bring-up is recorded.
  if (!bringUp) {
    EventMan_Initialise(extension);
    ListenToDeviceEvents(extension);
    return STATUS_SUCCESS;
  }
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    // Must precede Camera_Initialise, since the registry observer hands this extension to the
    // patching hook when "Patching Status" changes during the bring-up.
    Slot().bringingUp = extension;
  }
  BringUp record;
  record.extension = extension;
  record.status = Camera_Initialise(extension);
  // Sensor type, info and formats are captured on failure too, so that a test can check what a
  // refused camera left behind.
  record.sensorType = extension->Camera.SensorType;
  if (extension->Camera.Info != nullptr) std::memcpy(record.info.data(), extension->Camera.Info, record.info.size());
  record.formats = Formats(extension);
  if (record.status == STATUS_SUCCESS) {
    EventMan_Initialise(extension);
    ListenToDeviceEvents(extension);
  }
  std::lock_guard<std::mutex> lock(Slot().mutex);
  Slot().bringUps.push_back(record);
  return record.status;
}

// The camera goes first, while RecordDeviceEvent is still installed, so the notifications of its
// tear-down are recorded. The event storage goes last, because the notification manager has been
// given pointers to the descriptors in it.
NTSTATUS SlotTerminate(DeviceExtension* extension) {
  Camera_Terminate(extension);
  PropMan_Terminate(extension);
  EventMan_SetEventFn(extension, nullptr);
  EventMan_Terminate(extension);
  StreamData_Terminate(extension);
  std::lock_guard<std::mutex> lock(Slot().mutex);
  Slot().events.erase(extension);
  return STATUS_SUCCESS;
}

// The driver's own modules, with the camera slot in the stream request front end's place.
const IOManModule* Modules() { return machine_test::ModulesWithStreamSlot(SlotInitialise, SlotTerminate); }

NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return Driver_Entry(driver, registryPath); }

std::string HardwareId(const qdcemu::Options& o) {
  char text[64];
  // Four upper-case hex digits for each id: vendor 0x1A with product 0x2B gives
  // USB\VID_001A&PID_002B.
  std::snprintf(text, sizeof(text), "USB\\VID_%04X&PID_%04X", o.vendor_id, o.product_id);
  return text;
}

// The camera on its own bus, plugged at boot and unplugged at shutdown.
class EmulatedCamera : public platform::machine::DeviceSource {
 public:
  EmulatedCamera(std::shared_ptr<qdcemu::Camera> camera, std::string hardwareId,
                 std::vector<usbsim::FaultRule> faults)
      : camera_(std::move(camera)), hardwareId_(std::move(hardwareId)), faults_(std::move(faults)) {}
  void plug() override {
    // The driver is registered and the fault rules are added before the camera is plugged, so both
    // are in place for the first traffic. Port 1 is the one that Extension() looks up.
    platform::pnp::set_function_driver(hardwareId_, Entry, "QDC518");
    bus_ = std::make_unique<usbsim::Bus>();
    for (const usbsim::FaultRule& rule : faults_) bus_->add_fault(rule);
    bus_->plug(1, camera_);
  }
  // Destroys the bus but not the camera, which the fixture also holds, so its registers and write
  // log can still be read. From here on bus() returns null.
  void unplug() override { bus_.reset(); }
  usbsim::Bus* bus() { return bus_.get(); }

 private:
  std::shared_ptr<qdcemu::Camera> camera_;
  std::string hardwareId_;
  std::vector<usbsim::FaultRule> faults_;
  std::unique_ptr<usbsim::Bus> bus_;
};

std::shared_ptr<EmulatedCamera> gSource;

}  // namespace

std::vector<NotificationRecord> Notifications() {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  return Slot().notifications;
}

std::vector<FormatRecord> Formats(DeviceExtension* extension) {
  std::vector<FormatRecord> formats;
  PHW_STREAM_INFORMATION info = StreamData_GetStreamDataPtr(extension);
  if (info == nullptr) return formats;
  for (ULONG i = 0; i < info->NumberOfFormatArrayEntries; ++i) {
    // Takes each format to be a KS_DATARANGE_VIDEO; a range of another layout in the array would
    // be misread.
    const auto* range = reinterpret_cast<const KS_DATARANGE_VIDEO*>(info->StreamFormatsArray[i]);
    const KS_VIDEO_STREAM_CONFIG_CAPS& caps = range->ConfigCaps;
    formats.push_back({range->VideoInfoHeader.bmiHeader.biCompression, range->VideoInfoHeader.bmiHeader.biBitCount,
                       static_cast<ULONG>(caps.MinOutputSize.cx), static_cast<ULONG>(caps.MinOutputSize.cy),
                       static_cast<ULONG>(caps.MaxOutputSize.cx), static_cast<ULONG>(caps.MaxOutputSize.cy),
                       static_cast<ULONG>(caps.OutputGranularityX), static_cast<ULONG>(caps.OutputGranularityY),
                       caps.MinFrameInterval, caps.MaxFrameInterval, range->DataRange.SubFormat});
  }
  return formats;
}

// The time-out count is not tied to one machine, so TearDown compares it with this baseline and
// not with zero.
void CameraMachine::SetUp() { excluderTimeOuts_ = KSUtility_Excluder_TimeOutCount(); }

void CameraMachine::TearDown() {
  // The machine goes first, so the driver is torn down while the source, the module table and the
  // slot state still exist. The memory and time-out checks at the end rely on that having
  // finished.
  machine_.reset();
  // The store is null when a test never booted, or when its preload never ran.
  if (store_ != nullptr) store_->remove_observer(observer_);
  store_.reset();
  gSource.reset();
  IOMan_SetInterfaceModules(nullptr);
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    // The slot state is static and outlives the fixture; without this reset the next test would
    // see this one's records and hooks.
    Slot().bringUps.clear();
    Slot().patchingStatus.clear();
    Slot().notifications.clear();
    Slot().events.clear();
    Slot().bringUpAtStart = true;
    Slot().bringingUp = nullptr;
    Slot().onPatchingStatus = nullptr;
  }
  EXPECT_EQ(platform::pool::outstanding(CAMERA_POOL_TAG).blocks, 0u) << "the camera's memory is gone with it";
  EXPECT_EQ(KSUtility_Excluder_TimeOutCount(), excluderTimeOuts_) << "no Excluder wait runs out";
}

void CameraMachine::Boot(CameraSetup setup) {
  IOMan_SetInterfaceModules(setup.driverModules ? nullptr : Modules());
  {
    std::lock_guard<std::mutex> lock(Slot().mutex);
    Slot().bringUpAtStart = setup.bringUpAtStart;
    Slot().onPatchingStatus = setup.onPatchingStatus;
  }
  camera_ = std::make_shared<qdcemu::Camera>(setup.camera);
  if (setup.faults) {
    // Faults are set before the camera is plugged, so they already apply to the first bring-up.
    qdcemu::Faults faults;
    setup.faults(faults);
    camera_->set_faults(faults);
  }
  gSource = std::make_shared<EmulatedCamera>(camera_, HardwareId(setup.camera), setup.busFaults);
  platform::machine::TestMachine::Options options;
  options.devices = 0;
  options.preload = [preload = setup.preload](platform::registry::Store& store) {
    // The key is created first so that the test's preload can put values in it.
    store.create_key(kDriverKey, true);
    if (preload) preload(store);
  };
  options.more_devices.push_back(gSource);
  // Watches the machine's registry for every value "Patching Status" takes, in whichever key holds it.
  options.preload = [preload = options.preload, this](platform::registry::Store& store) {
    // The capture copied the earlier preload before this lambda replaced it, so this runs that one
    // and does not call itself. The observer is added afterwards, so preloaded values do not enter
    // the history.
    preload(store);
    store_ = platform::registry::machine_store();
    // Captures a raw pointer: a shared one would make the store own itself through its observer.
    observer_ = store_->add_observer([store = store_.get()](const std::string& key) {
      platform::registry::Value value;
      if (store->query_value(key, "Patching Status", &value) != platform::registry::Result::Ok ||
          value.data.size() != 1)
        return;
      std::function<void(DeviceExtension*, int)> hook;
      DeviceExtension* extension;
      {
        std::lock_guard<std::mutex> lock(Slot().mutex);
        auto& history = Slot().patchingStatus;
        // Repeats in a row are dropped, and the hook is not called for them: writes of 1, 1, 2, 1
        // are kept as 1, 2, 1.
        if (!history.empty() && history.back() == value.data[0]) return;
        history.push_back(value.data[0]);
        hook = Slot().onPatchingStatus;
        extension = Slot().bringingUp;
      }
      // Called with the lock released, because a hook may use Notifications() or
      // PatchingStatusHistory(), which take the same mutex. The extension is null if the slot has
      // not started a bring-up.
      if (hook) hook(extension, value.data[0]);
    });
  };
  machine_ = std::make_unique<platform::machine::TestMachine>(options);
  Settle();
}

// Valid only between plug and unplug; outside that there is no source or no bus to dereference.
usbsim::Bus& CameraMachine::Bus() { return *gSource->bus(); }

void CameraMachine::Settle() { machine_test::Settle(Bus()); }

DeviceExtension* CameraMachine::Extension() { return machine_test::ExtensionOnPort(Bus()); }

std::vector<BringUp> CameraMachine::BringUps() {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  return Slot().bringUps;
}

BringUp CameraMachine::LastBringUp() {
  auto all = BringUps();
  return all.empty() ? BringUp{} : all.back();
}

size_t CameraMachine::Writes(qdcemu::Bank bank, UCHAR reg) {
  size_t n = 0;
  // Each match adds 1, so repeated writes of the same value all count.
  for (const qdcemu::RegisterWrite& w : camera_->register_writes()) n += w.bank == bank && w.reg == reg;
  return n;
}

void CameraMachine::SetBinary(const char* name, std::vector<UCHAR> data) {
  platform::registry::machine_store()->set_value(kDriverKey, name, platform::registry::kTypeBinary, data.data(),
                                                  data.size());
}

void CameraMachine::SetDword(const char* name, ULONG value) {
  platform::registry::machine_store()->set_value(kDriverKey, name, platform::registry::kTypeDword, &value,
                                                  sizeof(value));
}

// A missing value and an empty one both come back as an empty vector.
std::vector<UCHAR> CameraMachine::Binary(const char* name) {
  platform::registry::Value value;
  if (platform::registry::machine_store()->query_value(kDriverKey, name, &value) != platform::registry::Result::Ok)
    return {};
  return value.data;
}

std::vector<int> CameraMachine::PatchingStatusHistory() {
  std::lock_guard<std::mutex> lock(Slot().mutex);
  return Slot().patchingStatus;
}

int CameraMachine::PatchingStatus() {
  DeviceExtension* extension = Extension();
  UCHAR value = 0;
  // -1 means no device or no readable value; it cannot be mistaken for a status, which is a byte
  // from 0 to 255.
  if (extension == nullptr || !Registry_Device_Binary_Read(extension, "Patching Status", &value, 1)) return -1;
  return value;
}

// Needs a length of at least 101, because bytes 99 and 100 are written without a check. They hold
// the length high byte first: 5000 (0x1388) is stored as 0x13, 0x88. From byte 6 the filler is i *
// 7 + 3 cut to a byte, so byte 6 is 45 and byte 40 is 27.
PatchImage::PatchImage(size_t length, bool marker52) : bytes(length, 0) {
  for (size_t i = 6; i < length; ++i) bytes[i] = static_cast<UCHAR>(i * 7 + 3);
  if (marker52) {
    bytes[2] = '5';
    bytes[3] = '2';
  }
  bytes[99] = static_cast<UCHAR>(length >> 8);
  bytes[100] = static_cast<UCHAR>(length);
}

void PatchImage::Install(platform::registry::Store& store, bool request, uint16_t total) const {
  if (request) {
    const UCHAR version[2] = {major, minor};
    store.set_value(kDriverKey, "ForcePatch", platform::registry::kTypeBinary, version, 2);
  }
  // Splits the image into values of at most 4096 bytes: 10000 bytes become pieces 0, 1 and 2 of
  // 4096, 4096 and 1808. The version is in lower-case hex, so 4 and 0x1A give "Patch v04.1a_0".
  for (size_t piece = 0; piece * 4096 < bytes.size(); ++piece) {
    char name[32];
    std::snprintf(name, sizeof(name), "Patch v%.2x.%.2x_%zu", major, minor, piece);
    const size_t n = std::min<size_t>(4096, bytes.size() - piece * 4096);
    store.set_value(kDriverKey, name, platform::registry::kTypeBinary, bytes.data() + piece * 4096, n);
  }
  // 0 writes no total, 0xFFFF writes the image's real size, and anything else is written as given,
  // so a test can store a total that disagrees with the pieces. Low byte first here, unlike the
  // length inside the image: 5000 is 0x88, 0x13.
  if (total != 0) {
    const uint16_t length = total == 0xFFFF ? static_cast<uint16_t>(bytes.size()) : total;
    const UCHAR little[2] = {static_cast<UCHAR>(length), static_cast<UCHAR>(length >> 8)};
    store.set_value(kDriverKey, "TotalPatchLength", platform::registry::kTypeBinary, little, 2);
  }
}

std::vector<UCHAR> PatchImage::WithChecksum() const {
  std::vector<UCHAR> image = bytes;
  // The length comes from the image's own bytes 99 and 100, so a test that alters them changes the
  // range summed; it must not exceed the image's size.
  const size_t length = (static_cast<size_t>(image[99]) << 8) | image[100];
  UCHAR c = 0xFF;
  for (size_t i = 6; i < length; ++i) c ^= image[i];
  // Images without the "52" marker store the XOR plus one, wrapping at 0xFF. If the bytes from 6
  // on XOR to 0x2D, c is 0xD2: stored as 0xD2 with the marker and as 0xD3 without. Bytes 4 and 5
  // lie before the summed range, so writing the result does not change it.
  if (length > 6 && !(image[2] == '5' && image[3] == '2')) ++c;
  image[4] = 0;
  image[5] = c;
  return image;
}

}  // namespace camera_test
