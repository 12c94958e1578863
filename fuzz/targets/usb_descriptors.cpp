// Configuration descriptors as a device returns them, through the two readers of the USB stack: the bus's own
// parse of what it read at enumeration, and the USB driver's interface lookup and select-configuration builder
// that function drivers call on their copy.
//
// Input: the bytes the device returned for its configuration descriptor.
#include <ntkernel.h>
#include <usb_interface.h>

#include <cstring>

#include "descriptors.h"
#include "fuzz_support.h"

namespace {

void CheckBusParse(const std::vector<uint8_t>& bytes) {
  const usbsim::detail::Configuration c = usbsim::detail::parse_configuration(bytes.data(), bytes.size());
  if (!c.valid) return;
  for (const usbsim::detail::AlternateSetting& s : c.settings) {
    FUZZ_CHECK(s.endpoints.size() <= s.declared_endpoints, "a setting holds more endpoints than it declares");
    for (const usbsim::detail::Endpoint& e : s.endpoints) {
      FUZZ_CHECK((e.address & 0x0F) != 0, "endpoint 0 filed under an interface");
      FUZZ_CHECK(e.max_packet <= 0x7FF, "a maximum packet size beyond 11 bits");
    }
    FUZZ_CHECK(c.find(s.interface_number, s.alternate) == &s, "a repeated interface and alternate pair was kept");
  }
}

// The USB driver's helpers on a copy whose wTotalLength the caller has bounded by the bytes it holds, as their
// contract asks.
void CheckDriverHelpers(std::vector<uint8_t> bytes) {
  if (bytes.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return;
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.data());
  if (cfg->wTotalLength > bytes.size()) cfg->wTotalLength = static_cast<USHORT>(bytes.size());
  const UCHAR* base = bytes.data();
  const UCHAR* end = base + cfg->wTotalLength;

  // Every interface descriptor, in order, each one searched from just after the previous.
  PVOID start = cfg;
  for (int found = 0; found < 512; ++found) {
    PUSB_INTERFACE_DESCRIPTOR ifd = USBD_ParseConfigurationDescriptorEx(cfg, start, -1, -1, -1, -1, -1);
    if (ifd == nullptr) break;
    const UCHAR* at = reinterpret_cast<const UCHAR*>(ifd);
    FUZZ_CHECK(at >= base && at + sizeof(USB_INTERFACE_DESCRIPTOR) <= end,
               "an interface descriptor found outside wTotalLength");
    FUZZ_CHECK(ifd->bDescriptorType == USB_INTERFACE_DESCRIPTOR_TYPE && ifd->bLength >= sizeof(*ifd),
               "something that is not an interface descriptor was found");
    // The same interface found again by its own number and alternate.
    FUZZ_CHECK(USBD_ParseConfigurationDescriptorEx(cfg, ifd, ifd->bInterfaceNumber, ifd->bAlternateSetting,
                                                   ifd->bInterfaceClass, ifd->bInterfaceSubClass,
                                                   ifd->bInterfaceProtocol) == ifd,
               "an interface descriptor is not found by its own fields");

    USBD_INTERFACE_LIST_ENTRY list[2] = {{ifd, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
    if (urb != nullptr) {
      const ULONG expected = offsetof(struct _URB_SELECT_CONFIGURATION, Interface) +
                             GET_USBD_INTERFACE_SIZE(ifd->bNumEndpoints);
      FUZZ_CHECK(urb->UrbHeader.Length == expected, "select-configuration URB of %u bytes, expected %u",
                 unsigned(urb->UrbHeader.Length), unsigned(expected));
      PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
      FUZZ_CHECK(info == &urb->UrbSelectConfiguration.Interface, "the list entry does not point at its record");
      FUZZ_CHECK(info->NumberOfPipes == ifd->bNumEndpoints && info->Length == GET_USBD_INTERFACE_SIZE(ifd->bNumEndpoints),
                 "interface record does not match its descriptor");
      ExFreePool(urb);
    }
    start = const_cast<UCHAR*>(at) + ifd->bLength;
    if (static_cast<const UCHAR*>(start) >= end) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<uint8_t> bytes = fuzz::ExactCopy(data, size);
  CheckBusParse(bytes);
  CheckDriverHelpers(bytes);
  return 0;
}
