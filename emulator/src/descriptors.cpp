// Descriptor tables of the camera and its answers to the standard requests of chapter 9 on endpoint 0.
#include "state.h"

#include <algorithm>
#include <cstring>

namespace qdcemu {
namespace {

// Builds the descriptor bytes and answers the host's standard control requests from the state kept
// in CameraState. The two configuration descriptors, one for each interface layout, are computed
// at compile time, while the device descriptor is put together from the options on request.
// standard_request checks direction, recipient and values before it changes state, and stalls what
// it does not accept. The chosen configuration and alternate setting decide which later requests
// are valid: interface requests need a configuration, and halting an endpoint needs one that the
// current alternate has.
constexpr uint8_t kDescDevice = 1, kDescConfiguration = 2;
constexpr uint8_t kReqGetStatus = 0, kReqClearFeature = 1, kReqSetFeature = 3, kReqSetAddress = 5,
                  kReqGetDescriptor = 6, kReqGetConfiguration = 8, kReqSetConfiguration = 9, kReqGetInterface = 10,
                  kReqSetInterface = 11;
constexpr uint16_t kFeatureEndpointHalt = 0, kFeatureRemoteWakeup = 1;

constexpr size_t kInterfaceDescSize = 9, kEndpointDescSize = 7;
// The sum is 9 for the configuration header, 9 for alternate 0, 30 for alternate 1 with its three
// endpoints and 6 * 23 = 138 for alternates 2 to 7, which makes 186. The 6 is written out, so a
// change to kAlternateCount needs a change here as well.
constexpr size_t kConfigSize = 9 + kInterfaceDescSize + (kInterfaceDescSize + 3 * kEndpointDescSize) +
                               6 * (kInterfaceDescSize + 2 * kEndpointDescSize);
static_assert(kConfigSize == 186);

struct Writer {
  std::array<uint8_t, kConfigSize> bytes{};
  size_t at = 0;
  constexpr void put(std::initializer_list<uint8_t> list) {
    // The tables are built in constant evaluation, where a write past the array stops the build.
    // Writing too few bytes is not caught and would leave zeros at the end.
    for (uint8_t b : list) bytes[at++] = b;
  }
  constexpr void interface(uint8_t number, uint8_t alternate, uint8_t endpoints) {
    // Class, subclass and protocol of 0xFF mark the interface as vendor-specific.
    put({9, 4, number, alternate, endpoints, 0xFF, 0xFF, 0xFF, 0});
  }
  constexpr void endpoint(uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval) {
    put({7, 5, address, attributes, static_cast<uint8_t>(max_packet), static_cast<uint8_t>(max_packet >> 8), interval});
  }
};

// Alternate 0 carries no endpoint; 1 the bulk pair and the interrupt endpoint; 2-7 the isochronous video endpoint
// with rising packet sizes and the interrupt endpoint.
constexpr std::array<uint8_t, kConfigSize> make_configuration(uint8_t interface_number) {
  Writer w;
  // The total length goes low byte first, 0xBA 0x00 for 186. One interface is announced, with
  // configuration value 1, which is the highest value that standard_request lets the host select.
  w.put({9, 2, static_cast<uint8_t>(kConfigSize), static_cast<uint8_t>(kConfigSize >> 8), 1, 1, 0,
         0xA0 /* bus powered, remote wake-up */, 250 /* 500 mA */});
  w.interface(interface_number, 0, 0);
  w.interface(interface_number, 1, 3);
  w.endpoint(kEndpointBulkIn, 0x02, kBulkPacketSize, 0);
  w.endpoint(kEndpointBulkOut, 0x02, kBulkPacketSize, 0);
  w.endpoint(kEndpointInterruptIn, 0x03, kInterruptPacketSize, 10);
  for (uint8_t alt = 2; alt < kAlternateCount; ++alt) {
    w.interface(interface_number, alt, 2);
    w.endpoint(kEndpointIsoIn, 0x01, kIsoPacketSizes[alt], 1);
    w.endpoint(kEndpointInterruptIn, 0x03, kInterruptPacketSize, 10);
  }
  return w.bytes;
}

constexpr auto kConfigurationInterface0 = make_configuration(0);
constexpr auto kConfigurationInterface1 = make_configuration(1);

constexpr std::array<uint8_t, 18> kDeviceDescriptorTemplate = {
    18, kDescDevice, 0x10, 0x01,  // USB 1.1
    0x00, 0x00, 0x00,             // class per interface
    64,                           // endpoint 0 packet size
    0, 0, 0, 0, 0, 0,             // vendor, product, release: filled in from the options
    0, 0, 0,                      // no strings
    1};

// The low five bits name the recipient: 0 is the device, 1 an interface, 2 an endpoint.
uint8_t recipient_of(const SetupPacket& s) { return s.bmRequestType & 0x1F; }
bool is_in(const SetupPacket& s) { return (s.bmRequestType & 0x80) != 0; }

Reply reply_bytes(std::span<const uint8_t> bytes, std::span<uint8_t> data, uint16_t wlength) {
  // The host may ask for less or more than there is. With a wLength of 9 it gets just the head of
  // the configuration, from which it learns the total of 186; with 255 it gets all 186 bytes,
  // provided data has the room.
  size_t n = std::min<size_t>({bytes.size(), data.size(), wlength});
  std::copy_n(bytes.data(), n, data.data());
  return ack(n);
}

// Endpoint 0 exists in each alternate setting and in both directions, so its direction bit is
// masked off.
bool endpoint_known(uint8_t alternate, uint8_t endpoint) {
  return (endpoint & 0x7F) == 0 || endpoint_in_alternate(alternate, endpoint);
}

}  // namespace

std::vector<uint8_t> build_device_descriptor(const Options& o) {
  // Offsets 8 to 13 take three 16-bit values, low byte first: a vendor id of 0x1234 is stored as
  // 0x34, 0x12.
  std::vector<uint8_t> d(kDeviceDescriptorTemplate.begin(), kDeviceDescriptorTemplate.end());
  d[8] = static_cast<uint8_t>(o.vendor_id);
  d[9] = static_cast<uint8_t>(o.vendor_id >> 8);
  d[10] = static_cast<uint8_t>(o.product_id);
  d[11] = static_cast<uint8_t>(o.product_id >> 8);
  d[12] = static_cast<uint8_t>(o.device_release);
  d[13] = static_cast<uint8_t>(o.device_release >> 8);
  return d;
}

// The span refers to constants that live as long as the program, so it stays valid after the
// return.
std::span<const uint8_t> configuration_descriptor(InterfaceLayout layout) {
  return layout == InterfaceLayout::Interface0 ? std::span<const uint8_t>(kConfigurationInterface0)
                                               : std::span<const uint8_t>(kConfigurationInterface1);
}

uint8_t camera_interface_number(InterfaceLayout layout) { return layout == InterfaceLayout::Interface0 ? 0 : 1; }

// The address is compared with its direction bit included, so the right number in the wrong
// direction is not found. In alternate 0 the answer is false for every address.
bool endpoint_in_alternate(uint8_t alternate, uint8_t endpoint) {
  switch (endpoint) {
    case kEndpointBulkIn:
    case kEndpointBulkOut:
      return alternate == 1;
    case kEndpointInterruptIn:
      return alternate >= 1 && alternate < kAlternateCount;
    case kEndpointIsoIn:
      return alternate >= 2 && alternate < kAlternateCount;
    default:
      return false;
  }
}

Reply standard_request(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data) {
  UsbState& usb = s.usb;
  const uint8_t recipient = recipient_of(setup);
  const uint8_t interface_number = camera_interface_number(s.options.layout);
  switch (setup.bRequest) {
    case kReqGetDescriptor: {
      if (!is_in(setup) || recipient != 0) return stall();
      // The high byte of wValue is the descriptor type and the low byte its index.
      const uint8_t type = setup.wValue >> 8, index = setup.wValue & 0xFF;
      if (type == kDescDevice && index == 0) {
        auto d = build_device_descriptor(s.options);
        return reply_bytes(d, data, setup.wLength);
      }
      if (type == kDescConfiguration && index == 0)
        return reply_bytes(configuration_descriptor(s.options.layout), data, setup.wLength);
      return stall();  // no strings, no other speeds
    }
    case kReqSetAddress:
      // USB addresses have seven bits, hence the limit of 127.
      if (is_in(setup) || recipient != 0 || setup.wValue > 127) return stall();
      usb.address = static_cast<uint8_t>(setup.wValue);
      return ack();
    case kReqGetConfiguration:
      if (!is_in(setup) || recipient != 0) return stall();
      return reply_bytes(std::array<uint8_t, 1>{usb.configuration}, data, setup.wLength);
    case kReqSetConfiguration:
      // Value 0 returns the camera to the unconfigured state. Selecting the current value again
      // still resets the alternate setting, the halts and the video.
      if (is_in(setup) || recipient != 0 || setup.wValue > 1) return stall();
      usb.configuration = static_cast<uint8_t>(setup.wValue);
      usb.alternate = 0;
      usb.halted.clear();
      video_stop(s);
      return ack();
    case kReqGetInterface:
      if (!is_in(setup) || recipient != 1 || usb.configuration == 0 || setup.wIndex != interface_number)
        return stall();
      return reply_bytes(std::array<uint8_t, 1>{usb.alternate}, data, setup.wLength);
    case kReqSetInterface:
      if (is_in(setup) || recipient != 1 || usb.configuration == 0 || setup.wIndex != interface_number ||
          setup.wValue >= kAlternateCount)
        return stall();
      // A new alternate setting resets the interface's endpoints: halts go, a frame under way is abandoned and
      // an unread storage reply is dropped with the bulk FIFO.
      usb.alternate = static_cast<uint8_t>(setup.wValue);
      usb.halted.clear();
      video_stop(s);
      s.storage.reply.clear();
      s.storage.reply_pos = 0;
      return ack();
    case kReqGetStatus: {
      if (!is_in(setup)) return stall();
      std::array<uint8_t, 2> st{};
      if (recipient == 0) {
        // Bit 1 reports remote wake-up; bit 0, for self-powered, stays clear.
        st[0] = usb.remote_wakeup ? 2 : 0;  // bus powered
      } else if (recipient == 1) {
        // An interface has no status bits to report, so a valid request is answered with two zero
        // bytes.
        if (usb.configuration == 0 || setup.wIndex != interface_number) return stall();
      } else if (recipient == 2) {
        const uint8_t ep = static_cast<uint8_t>(setup.wIndex);
        if (!endpoint_known(usb.alternate, ep)) return stall();
        st[0] = usb.halted.count(ep) ? 1 : 0;
      } else {
        return stall();
      }
      return reply_bytes(st, data, setup.wLength);
    }
    case kReqClearFeature:
    case kReqSetFeature: {
      if (is_in(setup)) return stall();
      const bool set = setup.bRequest == kReqSetFeature;
      if (recipient == 0 && setup.wValue == kFeatureRemoteWakeup) {
        usb.remote_wakeup = set;
        return ack();
      }
      if (recipient == 2 && setup.wValue == kFeatureEndpointHalt) {
        const uint8_t ep = static_cast<uint8_t>(setup.wIndex);
        // A halt on endpoint 0 is acknowledged but not stored, so GET_STATUS goes on reporting it
        // as not halted.
        if ((ep & 0x7F) == 0) return ack();
        // A halt is tied to the current alternate: SET_INTERFACE and SET_CONFIGURATION empty the
        // set, so it does not carry over to another one.
        if (!endpoint_in_alternate(usb.alternate, ep)) return stall();
        if (set)
          usb.halted.insert(ep);
        else
          usb.halted.erase(ep);
        return ack();
      }
      return stall();
    }
    default:
      return stall();
  }
}

}  // namespace qdcemu
