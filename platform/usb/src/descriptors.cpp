// The bus's own reading of a device's configuration descriptor, bounded by the bytes the device returned.
#include "descriptors.h"

#include <algorithm>

namespace usbsim::detail {

uint32_t AlternateSetting::isochronous_bytes() const {
  uint32_t bytes = 0;
  for (const Endpoint& e : endpoints)
    if (e.type() == USB_ENDPOINT_TYPE_ISOCHRONOUS) bytes += e.max_packet;
  return bytes;
}

const AlternateSetting* Configuration::find(uint8_t interface_number, uint8_t alternate) const {
  for (const AlternateSetting& s : settings)
    if (s.interface_number == interface_number && s.alternate == alternate) return &s;
  return nullptr;
}

Configuration parse_configuration(const uint8_t* data, size_t returned) {
  Configuration c;
  if (data == nullptr || returned < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return c;
  if (data[0] < sizeof(USB_CONFIGURATION_DESCRIPTOR) || data[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) return c;
  const size_t total = std::min<size_t>(returned, static_cast<size_t>(data[2] | (data[3] << 8)));
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return c;
  c.valid = true;
  c.interfaces = data[4];
  c.value = data[5];
  c.attributes = data[7];

  AlternateSetting* current = nullptr;
  for (size_t offset = data[0]; offset + 2 <= total;) {
    const uint8_t length = data[offset];
    if (length == 0 || offset + length > total) break;
    const uint8_t* d = data + offset;
    if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      AlternateSetting s;
      s.interface_number = d[2];
      s.alternate = d[3];
      s.interface_class = d[5];
      s.interface_subclass = d[6];
      s.interface_protocol = d[7];
      s.declared_endpoints = d[4];
      // A repeated (interface, alternate) pair is ignored: the first one is what the device is taken to mean.
      if (c.find(s.interface_number, s.alternate) == nullptr) {
        c.settings.push_back(s);
        current = &c.settings.back();
      } else {
        current = nullptr;
      }
    } else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) && current) {
      Endpoint e;
      e.address = d[2];
      e.attributes = d[3];
      e.max_packet = static_cast<uint16_t>((d[4] | (d[5] << 8)) & 0x07FF);
      e.interval = d[6];
      // An interface owns the bNumEndpoints endpoint descriptors that follow it. Endpoint 0 is the default pipe
      // and never part of an interface; a second descriptor for the same address in one setting is ignored.
      const bool duplicate = std::any_of(current->endpoints.begin(), current->endpoints.end(),
                                         [&](const Endpoint& x) { return x.address == e.address; });
      if ((e.address & 0x0F) != 0 && !duplicate && current->endpoints.size() < current->declared_endpoints)
        current->endpoints.push_back(e);
    }
    offset += length;
  }
  return c;
}

}  // namespace usbsim::detail
