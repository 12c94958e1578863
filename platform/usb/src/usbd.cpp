// The configuration helpers of the USB driver: finding an interface descriptor in a configuration descriptor and
// building a select-configuration URB for a list of interfaces. Any IRQL up to DISPATCH_LEVEL (non-paged pool).
#include <usb_interface.h>

#include <ntkernel.h>

#include <cstring>

namespace {

constexpr ULONG kUsbdTag = POOL_TAG('U', 'S', 'B', 'D');

// -1 matches any value. The byte is widened without sign, so a descriptor value of 0xFF compares
// as 255 and is not mistaken for the wildcard.
bool matches(LONG wanted, UCHAR value) { return wanted == -1 || wanted == (LONG)value; }

}  // namespace

// Returns a pointer into the caller's descriptor, which must really hold wTotalLength bytes. The
// search includes StartPosition itself, so to find the next match a caller starts past the last
// one; starting at it returns it again.
USBDAPI PUSB_INTERFACE_DESCRIPTOR NTAPI USBD_ParseConfigurationDescriptorEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PVOID StartPosition, LONG InterfaceNumber,
    LONG AlternateSetting, LONG InterfaceClass, LONG InterfaceSubClass, LONG InterfaceProtocol) {
  if (ConfigurationDescriptor == nullptr) return nullptr;
  const UCHAR* base = reinterpret_cast<const UCHAR*>(ConfigurationDescriptor);
  const size_t total = ConfigurationDescriptor->wTotalLength;
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return nullptr;
  const UCHAR* start = StartPosition ? static_cast<const UCHAR*>(StartPosition) : base;
  if (start < base || start >= base + total) return nullptr;

  // Descriptors are walked by their own lengths; a zero length or one that would cross wTotalLength ends the
  // walk, so nothing past wTotalLength is ever read.
  for (size_t offset = static_cast<size_t>(start - base); offset + 2 <= total;) {
    const UCHAR length = base[offset];
    if (length == 0 || offset + length > total) break;
    // A descriptor typed as an interface but too short for the structure is stepped over, so its
    // missing fields are not read.
    if (base[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      auto* d = reinterpret_cast<PUSB_INTERFACE_DESCRIPTOR>(const_cast<UCHAR*>(base + offset));
      if (matches(InterfaceNumber, d->bInterfaceNumber) && matches(AlternateSetting, d->bAlternateSetting) &&
          matches(InterfaceClass, d->bInterfaceClass) && matches(InterfaceSubClass, d->bInterfaceSubClass) &&
          matches(InterfaceProtocol, d->bInterfaceProtocol))
        return d;
    }
    offset += length;
  }
  return nullptr;
}

// Measures the list in one pass and fills the URB in a second, so the list must not change in
// between. An entry with a null InterfaceDescriptor ends it. The caller owns the returned pool
// memory; an empty list, an oversized URB or a failed allocation gives nullptr.
USBDAPI PURB NTAPI USBD_CreateConfigurationRequestEx(
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor, PUSBD_INTERFACE_LIST_ENTRY InterfaceList) {
  if (ConfigurationDescriptor == nullptr || InterfaceList == nullptr) return nullptr;
  // Summed in 64 bits, so the total can't wrap before it is compared with the 16-bit limit.
  uint64_t size = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  size_t interfaces = 0;
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
    size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
    ++interfaces;
  }
  // The URB carries its length in 16 bits.
  if (interfaces == 0 || size > 0xFFFF) return nullptr;

  auto* urb = static_cast<PURB>(ExAllocatePoolWithTag(NonPagedPool, static_cast<SIZE_T>(size), kUsbdTag));
  if (urb == nullptr) return nullptr;
  std::memset(urb, 0, static_cast<size_t>(size));

  UCHAR* cursor = reinterpret_cast<UCHAR*>(&urb->UrbSelectConfiguration.Interface);
  uint64_t used = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  for (PUSBD_INTERFACE_LIST_ENTRY e = InterfaceList; e->InterfaceDescriptor; ++e) {
    const PUSB_INTERFACE_DESCRIPTOR d = e->InterfaceDescriptor;
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(cursor);
    const size_t length = GET_USBD_INTERFACE_SIZE(d->bNumEndpoints);
    // The cast loses nothing, because the whole URB was already found to fit in 16 bits.
    info->Length = static_cast<USHORT>(length);
    info->InterfaceNumber = d->bInterfaceNumber;
    info->AlternateSetting = d->bAlternateSetting;
    info->NumberOfPipes = d->bNumEndpoints;
    for (ULONG i = 0; i < info->NumberOfPipes; ++i)
      info->Pipes[i].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    // Each list entry points at its record inside the URB, where the caller can read the results.
    // The pointer dies with the URB.
    e->Interface = info;
    cursor += length;
    used += length;
  }
  urb->UrbHeader.Length = static_cast<USHORT>(used);
  urb->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;
  // The descriptor is stored by pointer, not copied, so it must stay valid for as long as the URB
  // is in use.
  urb->UrbSelectConfiguration.ConfigurationDescriptor = ConfigurationDescriptor;
  return urb;
}
