// The driver's USB interface layer against a device that returns whatever it likes: the device and
// configuration descriptors it answers go through the bus's enumeration and then through the layer's own
// reading of the configuration (the 9-byte head, then the whole), the camera identification, alternate
// selection and pipe lookup, on the simulated bus.
//
// Input: u8 flags (bit 0: the device stalls SET_INTERFACE, bit 1: it stalls SET_CONFIGURATION), then three
// sections (u16 length + bytes): the device descriptor, the configuration descriptor answered to requests of at
// most 9 bytes, the one answered to longer requests (empty: the same as the short one); then u8 count and that
// many (u8 interface, u8 alternate) selections (interface 0xFF: the one the layer found); then u8 count and that
// many endpoint addresses to look up; then u8 count and that many answers to the camera's vendor requests, each
// u8 handshake (0 the data, 1 a stall) and a section (the reply bytes of an IN request), used in turn by the
// camera command set's requests (registers, camera information, storage queries).
#include <ntkernel.h>
#include <platform/pool.h>
#include <usb_interface.h>
#include <usbsim/bus.h>

#include <memory>

#include "device_extension.h"
#include "fuzz_support.h"
#include "camera_commands.h"
#include "usb_layer.h"

namespace {

constexpr uint8_t kGetDescriptor = 6, kSetConfiguration = 9, kSetInterface = 11;

struct VendorAnswer {
  bool stall = false;
  std::vector<uint8_t> reply;
};

struct DeviceAnswers {
  uint8_t flags = 0;
  std::vector<uint8_t> device, configurationHead, configuration;
  std::vector<VendorAnswer> vendor;
};

// Answers the standard requests from its script; everything else is refused or has nothing to give.
class ScriptedDevice : public usbsim::Device {
 public:
  explicit ScriptedDevice(DeviceAnswers answers) : a_(std::move(answers)) {}

  void reset() override {}
  usbsim::Reply control(const usbsim::SetupPacket& setup, std::span<uint8_t> data) override {
    if ((setup.bmRequestType & 0x60) == 0x40) return Vendor(setup, data);
    if ((setup.bmRequestType & 0x60) != 0) return {usbsim::Handshake::Stall, 0};
    switch (setup.bRequest) {
      case kGetDescriptor: {
        const uint8_t type = setup.wValue >> 8;
        if (type == USB_DEVICE_DESCRIPTOR_TYPE) return Give(a_.device, setup, data);
        if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE)
          return Give(setup.wLength <= sizeof(USB_CONFIGURATION_DESCRIPTOR) || a_.configuration.empty()
                          ? a_.configurationHead
                          : a_.configuration,
                      setup, data);
        return {usbsim::Handshake::Stall, 0};
      }
      case kSetConfiguration:
        return {(a_.flags & 2) ? usbsim::Handshake::Stall : usbsim::Handshake::Ack, 0};
      case kSetInterface:
        return {(a_.flags & 1) ? usbsim::Handshake::Stall : usbsim::Handshake::Ack, 0};
      default:
        return {usbsim::Handshake::Ack, 0};
    }
  }
  usbsim::Reply in(uint8_t, std::span<uint8_t>) override { return {usbsim::Handshake::Nak, 0}; }
  usbsim::Reply out(uint8_t, std::span<const uint8_t>) override { return {usbsim::Handshake::Nak, 0}; }
  size_t isochronous_in(uint8_t, uint32_t, std::span<uint8_t>) override { return 0; }

 private:
  usbsim::Reply Vendor(const usbsim::SetupPacket& setup, std::span<uint8_t> data) {
    if (a_.vendor.empty()) return {usbsim::Handshake::Stall, 0};
    const VendorAnswer& answer = a_.vendor[next_++ % a_.vendor.size()];
    if (answer.stall) return {usbsim::Handshake::Stall, 0};
    if ((setup.bmRequestType & 0x80) == 0) return {usbsim::Handshake::Ack, std::min<size_t>(data.size(), setup.wLength)};
    return Give(answer.reply, setup, data);
  }

  size_t next_ = 0;
  static usbsim::Reply Give(const std::vector<uint8_t>& bytes, const usbsim::SetupPacket& setup,
                            std::span<uint8_t> data) {
    size_t n = std::min<size_t>({bytes.size(), data.size(), setup.wLength});
    std::copy_n(bytes.data(), n, data.data());
    return {usbsim::Handshake::Ack, n};
  }
  DeviceAnswers a_;
};

NTSTATUS NTAPI KeepIrp(PDEVICE_OBJECT, PIRP, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// What plug and play sends when the stack above a PDO goes: the bus then deletes the PDO of a device that left.
void SendRemoveDevice(PDEVICE_OBJECT pdo) {
  PIRP irp = IoAllocateIrp(pdo->StackSize, FALSE);
  FUZZ_CHECK(irp != nullptr, "no IRP for the removal");
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_REMOVE_DEVICE;
  IoSetCompletionRoutine(irp, KeepIrp, &done, TRUE, TRUE, TRUE);
  if (IoCallDriver(pdo, irp) == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  IoFreeIrp(irp);
}

void SleepMs(ULONG ms) {
  LARGE_INTEGER interval;
  interval.QuadPart = -10000LL * ms;
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The bus and a device extension with the support library running, made once; each input plugs its own device.
struct Bench {
  std::unique_ptr<usbsim::Bus> bus;
  DeviceExtension* extension = nullptr;

  Bench() {
    fuzz::UseVirtualClock();
    usbsim::BusOptions options;
    options.on_arrival = [](PDEVICE_OBJECT, const usbsim::DeviceIdentity&) { return STATUS_SUCCESS; };
    options.on_gone = [](PDEVICE_OBJECT) {};
    bus = std::make_unique<usbsim::Bus>(options);
    extension = new DeviceExtension{};
    FUZZ_CHECK(KSUtility_Initialise(extension) == STATUS_SUCCESS, "support library did not start");
  }

  void Quiesce() {
    for (int waited = 0; bus->outstanding() != 0; ++waited) {
      FUZZ_CHECK(waited < 60000, "the bus still holds requests a minute after the device left");
      SleepMs(1);
    }
    KeFlushQueuedDpcs();
  }
};

Bench& TheBench() {
  static Bench* bench = new Bench;  // lives as long as the process: the bus threads are not torn down at exit
  return *bench;
}

// The camera command set over the device's vendor answers: each reply lands in a buffer of exactly the size asked
// for, and a reply that must arrive whole is refused when it is short.
void RunCameraCommands(DeviceExtension* ext) {
  std::vector<UCHAR> registers(255);
  CameraAccess_ReadBlock(ext, CAMERAACCESS_VC, 0x10, static_cast<ULONG>(registers.size()), registers.data());
  std::vector<UCHAR> info(CAMERAACCESS_CAMERA_INFO_SIZE);
  CameraAccess_GetCamerainfo(ext, 0, info.data());
  auto storage = std::make_unique<UCHAR>(0);
  CameraAccess_GetStorageID(ext, storage.get());
  ULONG freeSpace = 0, objects = 0;
  CameraAccess_GetFreeSpace(ext, 0, 0, &freeSpace);
  CameraAccess_GetNumObjects(ext, 0, &objects);
  std::vector<UCHAR> status(2);
  CameraAccess_GetStatusInfo(ext, 0, status.data());
  const CameraRegisterMask mask = {0x20, 0x0F, 0x40};
  CameraAccess_WriteMask(ext, CAMERAACCESS_ASIC, 1, &mask);
  CameraAccess_GetObjectIDs(ext, 0);
  CameraAccess_ReadObject(ext, 0, CAMERA_PART_IMAGE, 0x08000001, 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& bench = TheBench();
  fuzz::Reader in(data, size);
  DeviceAnswers answers;
  answers.flags = in.u8();
  answers.device = in.section();
  answers.configurationHead = in.section();
  answers.configuration = in.section();
  std::vector<std::pair<uint8_t, uint8_t>> selections;
  for (uint8_t n = in.u8() % 9; n > 0; --n) {
    const uint8_t interface = in.u8();
    selections.push_back({interface, in.u8()});
  }
  std::vector<uint8_t> endpoints = in.bytes(in.u8() % 9);
  for (uint8_t e : {0x81, 0x82, 0x83, 0x05}) endpoints.push_back(e);
  for (uint8_t n = in.u8() % 9; n > 0; --n) {
    VendorAnswer answer;
    answer.stall = (in.u8() & 1) != 0;
    answer.reply = in.section();
    answers.vendor.push_back(std::move(answer));
  }
  const bool commands = !answers.vendor.empty();

  const uint32_t usbiBefore = platform::pool::outstanding(USBIF_POOL_TAG).blocks;
  const uint32_t irpsBefore = platform::pool::irps_outstanding();
  if (bench.bus->plug(1, std::make_shared<ScriptedDevice>(std::move(answers))) != STATUS_SUCCESS) return 0;
  bench.bus->settle();
  PDEVICE_OBJECT pdo = bench.bus->pdo(1);
  FUZZ_CHECK(pdo != nullptr, "a plugged device has no PDO");
  DeviceExtension* ext = bench.extension;
  ext->PhysicalDeviceObject = pdo;
  ext->LowerDeviceObject = pdo;

  ULONG interface = 0;
  if (USBIF_Initialise(ext, &interface) == STATUS_SUCCESS) {
    FUZZ_CHECK(interface <= 1, "the camera interface is %lu", static_cast<unsigned long>(interface));
    const auto* cfg = ext->USBIF.ConfigurationDescriptor;
    FUZZ_CHECK(cfg != nullptr && cfg->wTotalLength >= sizeof(USB_CONFIGURATION_DESCRIPTOR),
               "the layer came up without a configuration copy");
    ULONG vendor = 0, product = 0;
    USBIF_GetCameraID(ext, &vendor, &product);
    for (auto [number, alternate] : selections) {
      ULONG obtained = 0xFFFF;
      const NTSTATUS selected =
          USBIF_SetCameraAlternate(ext, number == 0xFF ? interface : number, alternate, &obtained);
      if (NT_SUCCESS(selected))
        FUZZ_CHECK(obtained <= alternate, "alternate %lu obtained for %u", static_cast<unsigned long>(obtained),
                   unsigned(alternate));
      for (uint8_t endpoint : endpoints) {
        PUSBD_PIPE_INFORMATION pipe = USBIF_GetPipeInfo(ext, endpoint);
        if (pipe == nullptr) continue;
        FUZZ_CHECK(pipe->EndpointAddress == endpoint, "pipe of endpoint %02X found for %02X",
                   unsigned(pipe->EndpointAddress), unsigned(endpoint));
        USBIF_PipeRequest(ext, URB_FUNCTION_RESET_PIPE, endpoint);
      }
    }
    if (commands) RunCameraCommands(ext);
  }
  USBIF_Terminate(ext);
  FUZZ_CHECK(ext->USBIF.ConfigurationDescriptor == nullptr && ext->USBIF.InterfaceInformation == nullptr,
             "the layer kept its copies after tear-down");

  bench.bus->unplug(1);
  bench.bus->settle();
  bench.Quiesce();
  SendRemoveDevice(pdo);
  const uint32_t usbiAfter = platform::pool::outstanding(USBIF_POOL_TAG).blocks;
  FUZZ_CHECK(usbiAfter == usbiBefore, "the layer left %u blocks behind", unsigned(usbiAfter - usbiBefore));
  FUZZ_CHECK(platform::pool::irps_outstanding() == irpsBefore, "the layer left %u IRPs behind",
             unsigned(platform::pool::irps_outstanding() - irpsBefore));
  return 0;
}
