// The configuration helpers: descriptor search stays within wTotalLength; the select-configuration URB has the
// driver's layout and comes from (and goes back to) the pool.
#include <usb_interface.h>

#include <ntkernel.h>
#include <platform/pool.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "harness.h"

namespace {

// The descriptor copied into a heap block of exactly its claimed size, so that reading past wTotalLength is an
// out-of-bounds read the sanitizer build catches.
struct Exact {
  // The block is as long as the vector, so a test that damages a descriptor has to keep
  // wTotalLength equal to the vector's size for the two limits to coincide. This object owns the
  // block, and pointers from get(), or into it, are good only while the object lives.
  std::unique_ptr<uint8_t[]> bytes;
  explicit Exact(const std::vector<uint8_t>& v) : bytes(new uint8_t[v.size()]) {
    std::memcpy(bytes.get(), v.data(), v.size());
  }
  PUSB_CONFIGURATION_DESCRIPTOR get() const { return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bytes.get()); }
};

void set_total(std::vector<uint8_t>& v, size_t total) {
  // wTotalLength is stored low byte first at offsets 2 and 3: a total of 300 (0x012C) is written
  // as 0x2C, 0x01.
  v[2] = static_cast<uint8_t>(total);
  v[3] = static_cast<uint8_t>(total >> 8);
}

// Offset of the interface descriptor for `alternate` in the test configuration.
size_t offset_of_alternate(const std::vector<uint8_t>& v, uint8_t alternate) {
  // Each step moves on by the descriptor's own bLength, so this needs an undamaged descriptor. The
  // cases below look up their offset first and damage the bytes afterwards.
  for (size_t o = 0; o + 1 < v.size(); o += v[o])
    if (v[o + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && v[o + 3] == alternate) return o;
  // Offset 0 holds the configuration descriptor itself, so it cannot be mistaken for an interface
  // that was found.
  return 0;
}

// Expected positions come from the separate walk in offset_of_alternate, so the search is checked
// against the raw bytes and not against itself.
TEST(ParseConfigurationDescriptor, FindsEveryAlternateAndWildcards) {
  const std::vector<uint8_t> v = usbtest::camera_configuration(1);
  Exact cfg(v);
  for (uint8_t a = 0; a < 8; ++a) {
    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cfg.get(), cfg.get(), 1, a, -1, -1, -1);
    ASSERT_NE(d, nullptr) << "alternate " << int(a);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(d) - cfg.bytes.get(), static_cast<long>(offset_of_alternate(v, a)));
  }
  // The configuration was built with 1 and its interface answers to that number, so a search for 0
  // must fail even though the alternate is left open by -1.
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg.get(), cfg.get(), 0, -1, -1, -1, -1), nullptr)
      << "there is no interface 0";
  // -1 leaves a criterion open. With just the class 0xFF given, the first interface descriptor in
  // order wins, which is alternate 0.
  PUSB_INTERFACE_DESCRIPTOR any = USBD_ParseConfigurationDescriptorEx(cfg.get(), cfg.get(), -1, -1, 0xFF, -1, -1);
  ASSERT_NE(any, nullptr);
  EXPECT_EQ(any->bAlternateSetting, 0);
  // A search from after the first alternate finds the next one.
  PUSB_INTERFACE_DESCRIPTOR next = USBD_ParseConfigurationDescriptorEx(
      cfg.get(), reinterpret_cast<uint8_t*>(any) + any->bLength, 1, -1, -1, -1, -1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->bAlternateSetting, 1);
  // The start lies 4 bytes past the end of the block, so the search must turn it down by its
  // position, without reading there.
  EXPECT_EQ(USBD_ParseConfigurationDescriptorEx(cfg.get(), cfg.bytes.get() + v.size() + 4, -1, -1, -1, -1, -1),
            nullptr)
      << "a start outside the descriptor";
}

// Damaged descriptors: the walk stops where the damage is and never leaves wTotalLength.
TEST(ParseConfigurationDescriptor, StaysWithinTheDescriptor) {
  struct Case {
    const char* what;
    // Builds the damaged bytes afresh for each case, so no damage carries over to the next one.
    std::vector<uint8_t> (*make)();
    uint8_t alternate;
    bool found;
  };
  const Case cases[] = {
      {"zero bLength before alternate 3 ends the walk",
       [] {
         auto v = usbtest::camera_configuration();
         v[offset_of_alternate(v, 3)] = 0;
         return v;
       },
       3, false},
      {"alternates before the zero bLength are still found",
       [] {
         auto v = usbtest::camera_configuration();
         v[offset_of_alternate(v, 3)] = 0;
         return v;
       },
       2, true},
      {"wTotalLength cut inside alternate 5's descriptor",
       [] {
         auto v = usbtest::camera_configuration();
         // Four bytes keep bLength, the type, the interface number and the alternate number, but
         // not the rest of the 9-byte descriptor. A search that compared those fields without
         // checking the length would wrongly report alternate 5.
         const size_t cut = offset_of_alternate(v, 5) + 4;
         v.resize(cut);
         set_total(v, cut);
         return v;
       },
       5, false},
      {"a descriptor whose bLength crosses wTotalLength",
       [] {
         auto v = usbtest::camera_configuration();
         const size_t at = offset_of_alternate(v, 7);
         // All 9 real bytes of the interface descriptor stay in the block. What rules it out is
         // the claimed length of 200, which runs past the total.
         v.resize(at + 9);
         set_total(v, at + 9);
         v[at] = 200;
         return v;
       },
       7, false},
      {"wTotalLength below the header",
       [] {
         auto v = usbtest::camera_configuration();
         // A configuration descriptor header is 9 bytes, so a total of 8 leaves no room even for
         // that.
         v.resize(8);
         set_total(v, 8);
         return v;
       },
       0, false},
  };
  for (const Case& c : cases) {
    Exact cfg(c.make());
    // The interface number is left open, so the alternate number alone decides and the pointer is
    // reduced to found or not found.
    const bool found = USBD_ParseConfigurationDescriptorEx(cfg.get(), cfg.get(), -1, c.alternate, -1, -1, -1);
    EXPECT_EQ(found, c.found) << c.what;
  }
}

TEST(CreateConfigurationRequest, LaysOutOneRecordPerInterfaceWithItsPipes) {
  const std::vector<uint8_t> v = usbtest::camera_configuration();
  Exact cfg(v);
  const ULONG tag = platform::pool::tag("USBD");
  // Blocks are counted relative to this value, so blocks already outstanding under the tag do not
  // disturb the test.
  const uint32_t before = platform::pool::outstanding(tag).blocks;
  for (uint8_t a : {0, 1, 4}) {
    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cfg.get(), cfg.get(), 0, a, -1, -1, -1);
    ASSERT_NE(d, nullptr);
    // The entry with a null descriptor ends the list. The request builder writes the address of
    // each interface's record back into the Interface member, which is read below.
    USBD_INTERFACE_LIST_ENTRY list[2] = {{d, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cfg.get(), list);
    ASSERT_NE(urb, nullptr);
    EXPECT_EQ(platform::pool::outstanding(tag).blocks, before + 1);
    EXPECT_EQ(urb->UrbHeader.Function, URB_FUNCTION_SELECT_CONFIGURATION);
    // 24 bytes come before the interface record, 16 are the record without pipes, and each
    // endpoint adds 20. An alternate with 3 endpoints would give 24 + 16 + 60 = 100.
    EXPECT_EQ(urb->UrbHeader.Length, 24u + 16u + 20u * d->bNumEndpoints);
    EXPECT_EQ(urb->UrbSelectConfiguration.ConfigurationDescriptor, cfg.get());
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(info), reinterpret_cast<uint8_t*>(urb) + 24);
    EXPECT_EQ(info->Length, 16u + 20u * d->bNumEndpoints);
    EXPECT_EQ(info->InterfaceNumber, 0);
    EXPECT_EQ(info->AlternateSetting, a);
    EXPECT_EQ(info->NumberOfPipes, d->bNumEndpoints);
    for (ULONG i = 0; i < info->NumberOfPipes; ++i)
      EXPECT_EQ(info->Pipes[i].MaximumTransferSize, ULONG(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE));
    // The URB belongs to the caller and is one pool block, records included, so a single free
    // brings the count back to where it began.
    ExFreePool(urb);
    EXPECT_EQ(platform::pool::outstanding(tag).blocks, before);
  }
  // A list that starts with its end marker names no interface, and no URB is made for it.
  USBD_INTERFACE_LIST_ENTRY empty[1] = {{nullptr, nullptr}};
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(cfg.get(), empty), nullptr);
}

TEST(CreateConfigurationRequest, ExhaustedPoolGivesNull) {
  const std::vector<uint8_t> v = usbtest::camera_configuration();
  Exact cfg(v);
  PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cfg.get(), cfg.get(), 0, 0, -1, -1, -1);
  USBD_INTERFACE_LIST_ENTRY list[2] = {{d, nullptr}, {nullptr, nullptr}};
  platform::pool::fail_allocations(platform::pool::tag("USBD"), 0, 1);
  EXPECT_EQ(USBD_CreateConfigurationRequestEx(cfg.get(), list), nullptr);
  // Lifted before the test ends, so that the forced failure does not reach tests that run later.
  platform::pool::clear_failures();
}

// The layouts drivers build by hand, at the offsets the driver writes.
static_assert(offsetof(struct _URB_PIPE_REQUEST, PipeHandle) == 16);
// These offsets hold with 4-byte pointers and handles. A changed type or packing stops the build
// here instead of shifting fields under a driver that writes them by offset.
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBufferLength) == 24);
static_assert(offsetof(struct _URB_BULK_OR_INTERRUPT_TRANSFER, TransferBuffer) == 28);
static_assert(offsetof(struct _URB_ISOCH_TRANSFER, NumberOfPackets) == 76);
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, TransferBufferLength) == 24);
// An odd offset is right here, since the descriptor type is a single byte that follows the
// descriptor index at 74.
static_assert(offsetof(struct _URB_CONTROL_DESCRIPTOR_REQUEST, DescriptorType) == 75);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, TransferFlags) == 20);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Value) == 74);
static_assert(offsetof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST, Index) == 76);
// The streaming engine's isochronous URB of p packets, (p + 8) x 12 bytes, holds the p descriptors.
static_assert(GET_ISO_URB_SIZE(8) <= (8 + 8) * 12 && GET_ISO_URB_SIZE(64) <= (64 + 8) * 12);

}  // namespace
