// The bench for the USB layer tests: bus, emulated camera, device extension over the port's PDO.
#include "usb_bench.h"

#include <platform/clock.h>

#include <ostream>

#include "camera_commands.h"
#include "usb_layer.h"

namespace usbtest {
namespace {

// Every test process runs on virtual time: the 3 + 3 s, 1.2 s and 1 s waits of the layers cost nothing.
class VirtualClock : public ::testing::Environment {
 public:
  void SetUp() override {
    platform::clock::settings s;
    s.clock_mode = platform::clock::mode::virtual_time;
    platform::clock::configure(s);
    platform::clock::join_machine();
  }
};
[[maybe_unused]] ::testing::Environment* const kClock = ::testing::AddGlobalTestEnvironment(new VirtualClock);

}  // namespace

void SleepMs(ULONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -10000LL * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

bool WaitFor(const std::function<bool()>& done, ULONG limit_ms) {
  for (ULONG waited = 0; waited < limit_ms; ++waited) {
    if (done()) return true;
    SleepMs(1);
  }
  return done();
}

PoolSnapshot PoolSnapshot::Take() {
  using platform::pool::outstanding;
  using platform::pool::tag;
  PoolSnapshot s;
  s.usbi = outstanding(tag("usbi")).blocks;
  s.usbs = outstanding(tag("usbs")).blocks;
  s.small = outstanding(tag("vUSB")).blocks;
  s.irps = platform::pool::irps_outstanding();
  return s;
}

std::ostream& operator<<(std::ostream& out, const PoolSnapshot& s) {
  return out << "{usbi " << s.usbi << ", usbs " << s.usbs << ", vUSB " << s.small << ", IRPs " << s.irps << "}";
}

void UsbBench::SetUp() {
  baseline_ = PoolSnapshot::Take();
  excluder_time_outs_ = KSUtility_Excluder_TimeOutCount();
  usbsim::BusOptions options;
  // No plug and play here: the bench itself is the stack above the PDO.
  options.on_arrival = [](PDEVICE_OBJECT, const usbsim::DeviceIdentity&) { return STATUS_SUCCESS; };
  options.on_gone = [](PDEVICE_OBJECT) {};
  bus_ = std::make_unique<usbsim::Bus>(options);
  PlugCamera(qdcemu::Options{});
}

void UsbBench::PlugCamera(const qdcemu::Options& options) {
  camera_ = std::make_shared<qdcemu::Camera>(options);
  PlugDevice(camera_);
}

void UsbBench::PlugDevice(std::shared_ptr<usbsim::Device> device) {
  Unplug();
  ASSERT_EQ(bus_->plug(1, std::move(device)), STATUS_SUCCESS);
  ASSERT_TRUE(bus_->settle());
  PDEVICE_OBJECT pdo = bus_->pdo(1);
  ASSERT_NE(pdo, nullptr);
  ext_ = new DeviceExtension{};
  ext_->PhysicalDeviceObject = pdo;
  ext_->LowerDeviceObject = pdo;
  ASSERT_EQ(KSUtility_Initialise(ext_), STATUS_SUCCESS);
}

void UsbBench::InitialiseInterface(ULONG expected_interface) {
  ASSERT_EQ(USBIF_Initialise(ext_, &interface_), STATUS_SUCCESS);
  ASSERT_EQ(interface_, expected_interface);
  interface_up_ = true;
}

void UsbBench::Select(ULONG alternate) {
  ULONG obtained = 99;
  ASSERT_EQ(USBIF_SetCameraAlternate(ext_, interface_, alternate, &obtained), STATUS_SUCCESS);
  ASSERT_EQ(obtained, alternate);
}

void UsbBench::PowerVideo() {
  const UCHAR width = 160 / 4, height = 120 / 4, video_power = 0xCD;
  ASSERT_EQ(CameraAccess_WriteBlock(ext_, CAMERAACCESS_VC, qdcemu::reg::kVcWidth, 1, &width), STATUS_SUCCESS);
  ASSERT_EQ(CameraAccess_WriteBlock(ext_, CAMERAACCESS_VC, qdcemu::reg::kVcHeight, 1, &height), STATUS_SUCCESS);
  ASSERT_EQ(CameraAccess_WriteBlock(ext_, CAMERAACCESS_ASIC, qdcemu::reg::kAsicPower, 1, &video_power),
            STATUS_SUCCESS);
}

void UsbBench::Quiesce() {
  // The bus counts a request as done when it queues its completion; the completion itself runs as a DPC.
  EXPECT_TRUE(WaitFor([&] { return bus_->outstanding() == 0; })) << "the bus still holds requests";
  KeFlushQueuedDpcs();
}

namespace {
struct DrainStep {
  KEVENT done;
};
VOID SetDrained(DeviceExtension*, ULONG step, ULONG) { KeSetEvent(&reinterpret_cast<DrainStep*>(step)->done, 0, FALSE); }
}  // namespace

void UsbBench::DrainWorker() {
  DrainStep step;
  KeInitializeEvent(&step.done, NotificationEvent, FALSE);
  ASSERT_TRUE(KSUtility_Worker_Create(ext_, reinterpret_cast<ULONG>(&step), 0, SetDrained));
  LARGE_INTEGER limit;
  limit.QuadPart = -600'000'000LL;  // a minute of platform time
  ASSERT_EQ(KeWaitForSingleObject(&step.done, Executive, KernelMode, FALSE, &limit), STATUS_SUCCESS);
}

namespace {
NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// What plug and play sends when the stack above a PDO goes: the bus then deletes a PDO whose device has left.
void SendRemoveDevice(PDEVICE_OBJECT pdo) {
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_REMOVE_DEVICE;
  IoSetCompletionRoutine(irp, KeepIrp, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(pdo, irp) == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  }
  IoFreeIrp(irp);
}
}  // namespace

void UsbBench::Unplug() {
  if (ext_ == nullptr) return;
  if (interface_up_) USBIF_Terminate(ext_);
  interface_up_ = false;
  bus_->unplug(1);
  bus_->settle();
  // Requests abandoned to the bus end with the unplug; once their completions have run, their context blocks
  // are back and the small-block list can go.
  Quiesce();
  KSUtility_Terminate(ext_);
  SendRemoveDevice(ext_->PhysicalDeviceObject);
  delete ext_;
  ext_ = nullptr;
}

void UsbBench::TearDown() {
  Unplug();
  bus_->clear_faults();
  bus_.reset();
  camera_.reset();
  if (!expect_abandoned_) {
    EXPECT_EQ(PoolSnapshot::Take(), baseline_) << "the USB layers left blocks behind";
    EXPECT_EQ(KSUtility_Excluder_TimeOutCount(), excluder_time_outs_) << "a module lock was held past its bound";
  }
}

}  // namespace usbtest
