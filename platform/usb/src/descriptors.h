// The bus's own reading of a device's descriptors: the configuration as interfaces, alternate settings and
// endpoints, parsed within the bytes the device actually returned. Bus thread only.
#pragma once

#include <usb_interface.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace usbsim::detail {

struct Endpoint {
  uint8_t address = 0;
  uint8_t attributes = 0;
  uint16_t max_packet = 0;  // bits 0-10 of wMaxPacketSize
  uint8_t interval = 0;
  uint8_t type() const { return attributes & USB_ENDPOINT_TYPE_MASK; }
  bool in() const { return (address & USB_ENDPOINT_DIRECTION_MASK) != 0; }
};

struct AlternateSetting {
  uint8_t interface_number = 0;
  uint8_t alternate = 0;
  uint8_t interface_class = 0;
  uint8_t interface_subclass = 0;
  uint8_t interface_protocol = 0;
  uint8_t declared_endpoints = 0;  // bNumEndpoints
  std::vector<Endpoint> endpoints;
  // Periodic bandwidth this setting takes: the maximum packet sizes of its isochronous endpoints.
  uint32_t isochronous_bytes() const;
};

struct Configuration {
  bool valid = false;  // a configuration descriptor of at least 9 bytes was read
  uint8_t value = 0;   // bConfigurationValue
  uint8_t attributes = 0;
  uint8_t interfaces = 0;  // bNumInterfaces
  std::vector<AlternateSetting> settings;
  const AlternateSetting* find(uint8_t interface_number, uint8_t alternate) const;
};

// Parses the configuration descriptor in data[0, returned): walks descriptors by bLength within
// min(wTotalLength, returned), stops at a zero bLength or one crossing that end, skips descriptors too short for
// their type, and files each endpoint under the interface descriptor before it.
Configuration parse_configuration(const uint8_t* data, size_t returned);

}  // namespace usbsim::detail
