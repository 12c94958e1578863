// The USB interface layer on the simulated bus: camera interface, alternate fall-back, pipe lookup, vendor
// requests that stall or never complete, and configuration descriptors that lie.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <platform/drivers.h>
#include <platform/object.h>

#include "usb_bench.h"
#include "usb_layer.h"

namespace usbtest {
namespace {

constexpr UCHAR kAllEndpoints[] = {0x81, 0x82, 0x83, 0x05};

class UsbInterfaceTest : public UsbBench {};

TEST_F(UsbInterfaceTest, ACameraWithOnlyInterfaceOneIsDrivenOnInterfaceOne) {
  qdcemu::Options options;
  options.layout = qdcemu::InterfaceLayout::Interface1Only;
  PlugCamera(options);
  InitialiseInterface(1);
  Select(4);
  EXPECT_EQ(bus().alternate(1, 1), 4);
  ULONG vendor = 0, product = 0;
  ASSERT_EQ(USBIF_GetCameraID(ext_, &vendor, &product), STATUS_SUCCESS);
  EXPECT_EQ(vendor, qdcemu::kDefaultVendorId);
  EXPECT_EQ(product, qdcemu::kDefaultProductId);
}

struct FallbackCase {
  uint32_t refuse_from;  // the bus refuses every alternate from this one up
  ULONG asked;
  ULONG obtained;
  NTSTATUS status;
};

TEST_F(UsbInterfaceTest, AlternateSelectionFallsBackToWhatTheBusGrants) {
  const FallbackCase cases[] = {
      {6, 7, 5, STATUS_SUCCESS},           // a lower alternate is a success; callers compare themselves
      {1, 3, 0, STATUS_IO_DEVICE_ERROR},   // only alternate 0: it is in force, yet the selection fails
      {1, 0, 0, STATUS_SUCCESS},           // asking for 0 never reports the fall-back error
      {0, 7, 7, STATUS_SUCCESS},
  };
  InitialiseInterface();
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "refuse >= " << c.refuse_from << ", ask " << c.asked);
    bus().refuse_alternates(1, c.refuse_from);
    ULONG obtained = 99, current = 99;
    EXPECT_EQ(USBIF_SetCameraAlternate(ext_, interface_, c.asked, &obtained), c.status);
    EXPECT_EQ(obtained, c.obtained);
    ASSERT_EQ(USBIF_GetCameraAlternate(ext_, &current), STATUS_SUCCESS);
    EXPECT_EQ(current, c.obtained);
    EXPECT_EQ(bus().alternate(1, 0), static_cast<int>(c.obtained));
    // The pipes are those of the alternate in force, configured for 64 KiB transfers.
    PUSBD_PIPE_INFORMATION iso = USBIF_GetPipeInfo(ext_, 0x81);
    if (c.obtained >= 2) {
      ASSERT_NE(iso, nullptr);
      EXPECT_EQ(iso->MaximumPacketSize, qdcemu::kIsoPacketSizes[c.obtained]);
      EXPECT_EQ(iso->MaximumTransferSize, USBIF_MAXIMUM_TRANSFER_SIZE);
    } else {
      EXPECT_EQ(iso, nullptr);
    }
  }
}

TEST_F(UsbInterfaceTest, AfterAFailedSelectionNoPipeIsFound) {
  InitialiseInterface();
  Select(1);
  ASSERT_NE(USBIF_GetPipeInfo(ext_, 0x82), nullptr);
  EXPECT_EQ(USBIF_GetPipeInfo(ext_, 0x02), nullptr) << "the direction bit is part of the address";
  bus().add_fault({.action = usbsim::FaultAction::Fail, .traffic = usbsim::Traffic::Configuration,
                   .times = usbsim::kAlways});
  ULONG obtained = 99;
  EXPECT_FALSE(NT_SUCCESS(USBIF_SetCameraAlternate(ext_, interface_, 4, &obtained)));
  for (UCHAR endpoint : kAllEndpoints) EXPECT_EQ(USBIF_GetPipeInfo(ext_, endpoint), nullptr) << int(endpoint);
  EXPECT_EQ(USBIF_PipeRequest(ext_, URB_FUNCTION_RESET_PIPE, 0x82), STATUS_INSUFFICIENT_RESOURCES);
}

TEST_F(UsbInterfaceTest, AStalledVendorRequestReturnsTheStallWithTheBytesMoved) {
  InitialiseInterface();
  const auto info = camera().camera_info();
  struct Case {
    const char* name;
    uint32_t moved_before_stall;
  };
  for (const Case& c : {Case{"stall after 8 bytes", 8}, Case{"stall at once", 0}}) {
    SCOPED_TRACE(c.name);
    bus().clear_faults();
    bus().add_fault({.action = usbsim::FaultAction::Stall, .value = c.moved_before_stall,
                     .traffic = usbsim::Traffic::Vendor, .request = 0x84});
    UCHAR reply[22] = {};
    ULONG length = sizeof(reply);
    EXPECT_EQ(USBIF_VendorDeviceRequest(ext_, TRUE, 0x84, 0, reply, &length, nullptr, nullptr),
              USBD_STATUS_STALL_PID);
    EXPECT_EQ(length, c.moved_before_stall);
    EXPECT_EQ(std::memcmp(reply, info.data(), length), 0);
  }
}

TEST_F(UsbInterfaceTest, ARequestTheBusNeverCompletesTimesOutAndIsLeftToTheBus) {
  InitialiseInterface();
  Quiesce();
  const PoolSnapshot before = PoolSnapshot::Take();
  bus().add_fault({.action = usbsim::FaultAction::NeverCompleteIgnoreCancel, .traffic = usbsim::Traffic::Vendor,
                   .request = 0x84});
  UCHAR reply[22];
  std::memset(reply, 0x5A, sizeof(reply));
  ULONG length = sizeof(reply);
  EXPECT_EQ(USBIF_VendorDeviceRequest(ext_, TRUE, 0x84, 0, reply, &length, nullptr, nullptr), STATUS_TIMEOUT);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(bus().outstanding(1), 1u);
  // The IRP, its event, the URB and the data buffer stay with the bus; so does the completion context.
  PoolSnapshot held = PoolSnapshot::Take();
  EXPECT_EQ(held.irps, before.irps + 1);
  EXPECT_EQ(held.usbi, before.usbi + 3);
  EXPECT_EQ(held.small, before.small + 1);

  // When the bus finally lets go (the device leaves), the completion finds everything still there; the caller's
  // buffer was never the one the bus wrote to.
  expect_abandoned_ = true;
  bus().unplug(1);
  Quiesce();
  EXPECT_EQ(PoolSnapshot::Take().small, before.small) << "the late completion gives its context back";
  for (UCHAR b : reply) EXPECT_EQ(b, 0x5A);
  held = PoolSnapshot::Take();
  EXPECT_EQ(held.irps, before.irps + 1) << "the abandoned IRP is not freed behind the caller's back";
  EXPECT_EQ(held.usbi, before.usbi + 3);
}

NTSTATUS NTAPI NothingToStart(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

TEST_F(UsbInterfaceTest, ADeviceDestroyedWithARequestOutKeepsItsMemoryUntilTheRequestComesBack) {
  // A device object of a driver of its own, talking to the camera's port as the bench's extension does.
  PDRIVER_OBJECT driver = nullptr;
  ASSERT_EQ(platform::drivers::create_driver(u"\\Driver\\RetireBench", NothingToStart, nullptr, &driver),
            STATUS_SUCCESS);
  PDEVICE_OBJECT device = nullptr;
  ASSERT_EQ(IoCreateDevice(driver, sizeof(DeviceExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device),
            STATUS_SUCCESS);
  auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
  extension->DeviceObject = device;
  extension->PhysicalDeviceObject = extension->LowerDeviceObject = ext_->LowerDeviceObject;
  ASSERT_EQ(KSUtility_Initialise(extension), STATUS_SUCCESS);
  const ULONG smallBlocks = platform::pool::tag("vUSB");
  const uint32_t smallBefore = platform::pool::outstanding(smallBlocks).blocks;

  // A request the bus never gives back: abandoned, with its completion context still out.
  bus().add_fault({.action = usbsim::FaultAction::NeverCompleteIgnoreCancel, .traffic = usbsim::Traffic::Vendor,
                   .request = 0x84});
  expect_abandoned_ = true;
  UCHAR reply[22];
  ULONG length = sizeof(reply);
  EXPECT_EQ(USBIF_VendorDeviceRequest(extension, TRUE, 0x84, 0, reply, &length, nullptr, nullptr), STATUS_TIMEOUT);

  // The device goes as a removal destroys it: the device object is deleted but stays, with the extension and the
  // small-block list, while the bus holds the request.
  KSUtility_TerminateWorker(extension);
  USBIF_RetireDevice(extension);
  IoDeleteDevice(device);
  EXPECT_EQ(platform::drivers::device_objects(driver), 1) << "its memory is still there";
  EXPECT_GT(platform::pool::outstanding(smallBlocks).blocks, smallBefore);

  // The bus lets go: the completion finds everything in place, then the list and the device go.
  bus().unplug(1);
  Quiesce();
  EXPECT_EQ(platform::drivers::device_objects(driver), 0);
  EXPECT_EQ(platform::pool::outstanding(smallBlocks).blocks, smallBefore) << "its context came back before the list went";
  platform::drivers::unload_driver(driver);
}

TEST_F(UsbInterfaceTest, ARequestCancelledAfterTheFirstWaitEndsWithItsOwnStatus) {
  InitialiseInterface();
  Quiesce();
  const PoolSnapshot before = PoolSnapshot::Take();
  bus().add_fault({.action = usbsim::FaultAction::NeverComplete, .traffic = usbsim::Traffic::Vendor,
                   .request = 0x84});
  UCHAR reply[22];
  ULONG length = sizeof(reply);
  const NTSTATUS status = USBIF_VendorDeviceRequest(ext_, TRUE, 0x84, 0, reply, &length, nullptr, nullptr);
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_NE(status, STATUS_TIMEOUT);
  Quiesce();
  EXPECT_EQ(PoolSnapshot::Take(), before) << "a completed request frees everything";
}

TEST_F(UsbInterfaceTest, ASelectionTheBusNeverCompletesSelectsNothing) {
  InitialiseInterface();
  Select(1);
  // The selection of 3 never completes: it is not taken as selected, and the next alternate down is tried.
  bus().add_fault({.action = usbsim::FaultAction::NeverCompleteIgnoreCancel,
                   .traffic = usbsim::Traffic::Configuration, .request = 3});
  expect_abandoned_ = true;
  ULONG obtained = 99;
  EXPECT_EQ(USBIF_SetCameraAlternate(ext_, interface_, 3, &obtained), STATUS_SUCCESS);
  EXPECT_EQ(obtained, 2u);
  ASSERT_NE(USBIF_GetPipeInfo(ext_, 0x81), nullptr);
  EXPECT_EQ(USBIF_GetPipeInfo(ext_, 0x81)->MaximumPacketSize, qdcemu::kIsoPacketSizes[2]);

  // When none completes, the result is a failure, not the success-class time-out.
  bus().clear_faults();
  bus().add_fault({.action = usbsim::FaultAction::NeverCompleteIgnoreCancel,
                   .traffic = usbsim::Traffic::Configuration, .times = usbsim::kAlways});
  const NTSTATUS status = USBIF_SetCameraAlternate(ext_, interface_, 1, &obtained);
  EXPECT_FALSE(NT_SUCCESS(status)) << std::hex << status;
  for (UCHAR endpoint : kAllEndpoints) EXPECT_EQ(USBIF_GetPipeInfo(ext_, endpoint), nullptr);
}

// A device that answers the configuration descriptor request with chosen bytes once it has been enumerated.
// With `whole_reads_only`, the 9-byte read that learns the total length gets the true header.
class LyingDevice : public usbsim::Device {
 public:
  LyingDevice(std::vector<uint8_t> lie, bool whole_reads_only) : lie_(std::move(lie)), whole_only_(whole_reads_only) {}
  void arm() { armed_ = true; }

  void reset() override { camera_.reset(); }
  usbsim::Reply control(const usbsim::SetupPacket& setup, std::span<uint8_t> data) override {
    if (armed_ && setup.bmRequestType == 0x80 && setup.bRequest == 6 && (setup.wValue >> 8) == 2 &&
        !(whole_only_ && setup.wLength <= 9)) {
      const size_t n = std::min<size_t>({lie_.size(), data.size(), setup.wLength});
      std::memcpy(data.data(), lie_.data(), n);
      return {usbsim::Handshake::Ack, n};
    }
    return camera_.control(setup, data);
  }
  usbsim::Reply in(uint8_t endpoint, std::span<uint8_t> room) override { return camera_.in(endpoint, room); }
  usbsim::Reply out(uint8_t endpoint, std::span<const uint8_t> packet) override {
    return camera_.out(endpoint, packet);
  }
  size_t isochronous_in(uint8_t endpoint, uint32_t frame, std::span<uint8_t> room) override {
    return camera_.isochronous_in(endpoint, frame, room);
  }

 private:
  qdcemu::Camera camera_;
  std::vector<uint8_t> lie_;
  bool whole_only_;
  bool armed_ = false;
};

std::vector<uint8_t> RealConfiguration() { return qdcemu::Camera().configuration_descriptor(); }

std::vector<uint8_t> WithTotalLength(std::vector<uint8_t> d, uint16_t total) {
  d[2] = static_cast<uint8_t>(total);
  d[3] = static_cast<uint8_t>(total >> 8);
  return d;
}

struct LieCase {
  const char* name;
  std::vector<uint8_t> descriptor;
  bool whole_reads_only;
  NTSTATUS initialise;  // expected result of USBIF_Initialise
  ULONG interface_number;
  bool alternate1;  // alternate 1 can then be selected
};

TEST_F(UsbInterfaceTest, LyingConfigurationDescriptorsAreReadWithinTheBytesReturned) {
  const std::vector<uint8_t> real = RealConfiguration();
  ASSERT_GE(real.size(), 40u);
  // The real layout: configuration (9), interface 0 alternate 0 (9), interface 0 alternate 1 (9) with its
  // three endpoints, ...
  std::vector<uint8_t> zero_after_first = real;
  zero_after_first[18] = 0;  // bLength 0 where alternate 1 begins
  std::vector<uint8_t> zero_first = real;
  zero_first[9] = 0;  // bLength 0 at the first interface
  std::vector<uint8_t> cut_interface(real.begin(), real.begin() + 22);  // alternate 1 cut after 4 bytes
  cut_interface = WithTotalLength(cut_interface, 22);
  std::vector<uint8_t> tiny_interface = real;
  tiny_interface[9] = 3;  // an "interface descriptor" of 3 bytes

  std::vector<uint8_t> padded = WithTotalLength(real, 4000);
  padded.resize(real.size() + 64, 0);

  const LieCase cases[] = {
      {"total length beyond the bytes sent", WithTotalLength(real, 4000), false, STATUS_SUCCESS, 0, true},
      // The second read claims more than the first: the copy is only as long as the first one said.
      {"total length grown between the reads", padded, true, STATUS_SUCCESS, 0, true},
      {"zero length after the first interface", zero_after_first, false, STATUS_SUCCESS, 0, false},
      {"zero length at the first interface", zero_first, false, STATUS_UNSUCCESSFUL, static_cast<ULONG>(-1), false},
      {"interface cut by the total length", cut_interface, false, STATUS_SUCCESS, 0, false},
      {"interface descriptor too short", tiny_interface, false, STATUS_UNSUCCESSFUL, static_cast<ULONG>(-1), false},
      {"three bytes in all", {9, 2, 0xBA}, false, STATUS_DEVICE_DATA_ERROR, static_cast<ULONG>(-1), false},
      {"not a configuration descriptor", WithTotalLength(std::vector<uint8_t>(9, 9), 9), false,
       STATUS_DEVICE_DATA_ERROR, static_cast<ULONG>(-1), false},
  };
  for (const LieCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = std::make_shared<LyingDevice>(c.descriptor, c.whole_reads_only);
    PlugDevice(device);
    device->arm();
    ULONG number = 77;
    const NTSTATUS status = USBIF_Initialise(ext_, &number);
    interface_up_ = true;
    EXPECT_EQ(status, c.initialise);
    EXPECT_EQ(number, c.interface_number);
    if (status == STATUS_SUCCESS) {
      ULONG obtained = 99;
      const NTSTATUS selected = USBIF_SetCameraAlternate(ext_, number, 1, &obtained);
      EXPECT_EQ(selected == STATUS_SUCCESS && obtained == 1, c.alternate1) << std::hex << selected;
      // A search for an interface the camera lacks walks every descriptor of the copy.
      EXPECT_EQ(USBIF_SetCameraAlternate(ext_, 5, 0, nullptr), STATUS_UNSUCCESSFUL);
    }
  }
}

TEST_F(UsbInterfaceTest, PortStatusAndCycle) {
  InitialiseInterface();
  ULONG port = 0;
  ASSERT_EQ(USBIF_GetPortStatus(ext_, &port), STATUS_SUCCESS);
  EXPECT_EQ(port & (USBD_PORT_ENABLED | USBD_PORT_CONNECTED), ULONG{USBD_PORT_ENABLED | USBD_PORT_CONNECTED});
  const uint32_t enumerations = bus().enumerations(1);
  EXPECT_TRUE(NT_SUCCESS(USBIF_ResetDevice(ext_)));
  ASSERT_TRUE(bus().settle());
  EXPECT_EQ(bus().enumerations(1), enumerations + 1) << "the camera left the bus and enumerated again";
}

}  // namespace
}  // namespace usbtest
