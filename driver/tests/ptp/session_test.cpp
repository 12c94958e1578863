// A PTP session through DeviceIoControl as user mode runs it: open, lock, OpenSession, the device, storage and
// object datasets, every object and thumbnail, CloseSession, unlock, close; what each dataset says, and that
// every byte delivered is the camera's.
#include <gtest/gtest.h>

#include <cstring>

#include "ptp_fixture.h"
#include "ptp_responder.h"

namespace ptp_test {
namespace {

// Walks one session from opening to closing in a single test, with answers feeding later requests
// and checks: the storage ID goes into GetStorageInfo, the handle list is matched with the
// camera's objects, and the size in each ObjectInfo is what GetObject has to deliver. Expected
// values come from the emulated camera's own records or are fixed numbers of the dataset layout.
// The helpers decode the header in front of a thumbnail and turn an object's parts into its format
// code.
class Session_ : public PtpMachine {};

// The bitmap header in front of a thumbnail.
struct ThumbHeader {
  uint32_t size, sizeImage;
  int32_t width, height;
  uint16_t planes, bits;
  uint32_t compression;
};
// The values follow the order of the struct's fields, not that of the bytes: sizeImage is second
// in the struct but lies at offset 20. Width and height are converted to signed because a height
// may be negative.
ThumbHeader ParseThumbHeader(const Bytes& b) {
  return {Le32(b, 0), Le32(b, 20), int32_t(Le32(b, 4)), int32_t(Le32(b, 8)), Le16(b, 12), Le16(b, 14), Le32(b, 16)};
}

// parts is a set of bits: 1 for video, 2 for sound, 8 for a picture, and 4 for a thumbnail beside
// it, as in 12 = 8 + 4. In PTP's codes, video with or without sound is AVI (0x300A), sound alone
// WAV (0x3008), a picture EXIF/JPEG (0x3801), and the rest undefined (0x3000).
uint16_t FormatOf(uint8_t parts) {
  switch (parts) {
    case 1:
    case 3:
      return 0x300A;
    case 2:
      return 0x3008;
    case 8:
    case 12:
      return 0x3801;
    default:
      return 0x3000;
  }
}

TEST_F(Session_, AWholeSessionDeliversEveryDatasetObjectAndThumbnailAsTheCameraHoldsThem) {
  Boot();
  auto client = Connect();
  const uint32_t channel = client->OpenChannel();
  ASSERT_EQ(channel, 2u) << "the first channel after the device was created";
  ASSERT_EQ(client->Lock(channel), 0);
  EXPECT_EQ(Emu().alternates, std::vector<uint8_t>({1})) << "the lock switches the camera to its bulk setting";
  Session s(*client, channel);

  ASSERT_TRUE(s.Run(PTP_OC_OPEN_SESSION, Parameters({channel}), false).ok());

  // DeviceInfo.
  const Transaction info = s.Run(PTP_OC_GET_DEVICE_INFO);
  ASSERT_TRUE(info.ok());
  // The total announced by the data phase has to match the bytes collected over its chunks.
  ASSERT_EQ(info.total, info.data.size());
  {
    const Bytes& d = info.data;
    EXPECT_EQ(Le16(d, 0), 0);
    EXPECT_EQ(Le32(d, 2), 9u);
    EXPECT_EQ(Le16(d, 6), 1);
    // The fixed fields take 2 + 4 + 2 bytes; from here `at` moves on as each string or array is
    // consumed.
    size_t at = 8;
    uint8_t length = 0;
    EXPECT_EQ(PtpString(d, at, &length), "Quendrel 0-01");
    // 13 characters and a terminator, at 2 bytes each, make 28.
    EXPECT_EQ(length, 28) << "string lengths count bytes";
    EXPECT_EQ(Le16(d, at), 0);
    at += 2;
    // Arrays in this dataset are counted in bytes too: 58 bytes are 29 codes of 2 bytes, so the
    // last one starts 56 bytes after the count.
    const uint32_t operations = Le32(d, at);
    EXPECT_EQ(operations, 58u);
    EXPECT_EQ(Le16(d, at + 4), 0x1001);
    EXPECT_EQ(Le16(d, at + 4 + 56), 0xB001);
    at += 4 + operations;
    EXPECT_EQ(Le32(d, at), 26u);
    at += 4 + 26;
    EXPECT_EQ(Le32(d, at), 30u);
    at += 4 + 30;
    EXPECT_EQ(Le32(d, at), 6u);
    // Steps over the 4-byte count and the first code, so this is the second of three.
    EXPECT_EQ(Le16(d, at + 6), 0xB000);
    at += 4 + 6;
    EXPECT_EQ(Le32(d, at), 2u);
    EXPECT_EQ(Le16(d, at + 4), 0x3801);
    at += 4 + 2;
    EXPECT_EQ(PtpString(d, at), "Quendrel");
    EXPECT_EQ(PtpString(d, at), "QDC0518");
    const auto camera = Emu().camera->camera_info();
    EXPECT_EQ(PtpString(d, at, &length), std::to_string(camera[0]) + "-" + std::to_string(camera[1]) + " " +
                                             std::to_string(camera[2]) + "-" + std::to_string(camera[3]));
    EXPECT_EQ(length, 40);
    EXPECT_EQ(PtpString(d, at, &length), "0");
    EXPECT_EQ(length, 4);
    // Ending exactly at the size shows that the lengths add up and that nothing follows the last
    // string.
    EXPECT_EQ(at, d.size());
  }

  // StorageIDs and StorageInfo.
  const Transaction ids = s.Run(PTP_OC_GET_STORAGE_IDS);
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids.data.size(), 8u);
  // Here the count is in elements, unlike the arrays of DeviceInfo: 4 bytes of count and one
  // 4-byte ID make the 8 bytes.
  EXPECT_EQ(Le32(ids.data, 0), 1u);
  const uint32_t storageId = Le32(ids.data, 4);
  EXPECT_EQ(storageId, 0x00010000u);
  const Transaction storage = s.Run(PTP_OC_GET_STORAGE_INFO, Parameters({storageId}));
  ASSERT_TRUE(storage.ok());
  ASSERT_EQ(storage.data.size(), 32u);
  EXPECT_EQ(Le16(storage.data, 0), 3);
  EXPECT_EQ(Le16(storage.data, 2), 3);
  EXPECT_EQ(Le16(storage.data, 4), 2);
  EXPECT_EQ(Le32(storage.data, 6), 8u << 20) << "the camera's capacity";
  // Capacity is a 64-bit field at offset 6, and this is its upper half.
  EXPECT_EQ(Le32(storage.data, 10), 0u);
  uint64_t used = 0;
  for (const auto& o : CameraObjects()) used += o.data.total_size();
  EXPECT_EQ(Le32(storage.data, 14), (8u << 20) - used);
  // Two strings close the dataset, each a length byte of 2 and the 2 bytes it counts: 26 + 3 = 29,
  // and 29 + 3 = 32, the dataset's size.
  EXPECT_EQ(storage.data[26], 2);
  EXPECT_EQ(storage.data[29], 2);

  // ObjectHandles: every object, in the camera's order.
  const auto objects = CameraObjects();
  ASSERT_GE(objects.size(), 8u);
  const Transaction handles = s.Run(PTP_OC_GET_OBJECT_HANDLES, Parameters({0xFFFFFFFF, 0, 0}));
  ASSERT_TRUE(handles.ok());
  ASSERT_EQ(Le32(handles.data, 0), objects.size());
  ASSERT_EQ(handles.data.size(), 4 + 4 * objects.size());
  for (size_t i = 0; i < objects.size(); ++i) EXPECT_EQ(Le32(handles.data, 4 + 4 * i), objects[i].handle);

  // The loop checks only the kinds it meets, so these flags keep the test from passing when the
  // camera's content lacks one.
  bool sawThumb = false, sawClip = false, sawSound = false, sawEmpty = false, sawUnknown = false;
  for (const StoredObject& o : objects) {
    SCOPED_TRACE(o.data.name);
    const Transaction oi = s.Run(PTP_OC_GET_OBJECT_INFO, Parameters({o.handle}));
    ASSERT_TRUE(oi.ok());
    ASSERT_EQ(oi.data.size(), 146u);
    const Bytes& d = oi.data;
    EXPECT_EQ(Le16(d, 4), FormatOf(o.data.parts));
    const uint32_t size = Le32(d, 8);
    const bool picture = o.data.parts == 8 || o.data.parts == 12;
    // Clips and sounds are delivered as files built around the camera's data, so their size is
    // checked further down against what GetObject delivers.
    if (picture) {
      EXPECT_EQ(size, o.data.image.size());
    }
    EXPECT_EQ(Le32(d, 26), picture ? o.data.image_width : 0u);
    EXPECT_EQ(Le32(d, 30), picture ? o.data.image_height : 0u);
    size_t at = 52;
    char name[9];
    // The object's file name is its handle in eight hex digits; the ninth character of the array
    // holds the terminator.
    std::snprintf(name, sizeof name, "%08x", o.handle);
    EXPECT_EQ(PtpString(d, at), name);
    EXPECT_EQ(PtpString(d, at), "20020524T101342.0");

    // The object, in chunks of an odd size.
    const Transaction object = s.Run(PTP_OC_GET_OBJECT, Parameters({o.handle}), true, 3001);
    EXPECT_EQ(object.commandResult, 0);
    EXPECT_EQ(object.response, 0x2001);
    EXPECT_EQ(object.total, size) << "GetObject delivers the size ObjectInfo announced";
    if (size == 0) {
      // Command and response still succeed for an empty object; only the data phase is refused. An
      // empty picture and an empty object of another kind are noted separately.
      EXPECT_EQ(object.dataResult, TRANSPORT_PROTOCOL_ERROR) << "nothing to deliver";
      sawEmpty = sawEmpty || picture;
      sawUnknown = sawUnknown || !picture;
      continue;
    }
    EXPECT_EQ(object.dataResult, 0);
    ASSERT_EQ(object.data.size(), size);
    if (picture) {
      EXPECT_TRUE(object.data == o.data.image) << "the picture is the camera's bytes";
    } else if (o.data.parts == 2) {
      sawSound = true;
      // A 44-byte WAV header comes first, and after it the camera's sound bytes have to follow
      // unchanged.
      EXPECT_TRUE(Bytes(object.data.begin() + 44, object.data.end()) == o.data.sound);
    } else {
      sawClip = true;
      EXPECT_EQ(std::string(object.data.begin(), object.data.begin() + 4), "RIFF");
    }

    if (o.data.parts == 12) {
      sawThumb = true;
      // 0x3804 is PTP's code for BMP. The size next to it counts the 40-byte header along with the
      // pixels, which is what GetThumb then delivers.
      EXPECT_EQ(Le16(d, 12), 0x3804);
      EXPECT_EQ(Le32(d, 14), o.data.thumbnail.size() + 40);
      EXPECT_EQ(Le32(d, 18), o.data.thumb_width);
      EXPECT_EQ(Le32(d, 22), o.data.thumb_height);
      const Transaction thumb = s.Run(PTP_OC_GET_THUMB, Parameters({o.handle}), true, 1000);
      ASSERT_TRUE(thumb.ok());
      ASSERT_EQ(thumb.data.size(), o.data.thumbnail.size() + 40);
      const ThumbHeader h = ParseThumbHeader(thumb.data);
      EXPECT_EQ(h.size, 40u);
      EXPECT_EQ(h.width, o.data.thumb_width);
      EXPECT_EQ(h.height, -int32_t(o.data.thumb_height)) << "rows run top to bottom";
      EXPECT_EQ(h.planes, 1);
      EXPECT_EQ(h.bits, 24);
      EXPECT_EQ(h.compression, 0u);
      EXPECT_EQ(h.sizeImage, o.data.thumbnail.size());
      EXPECT_TRUE(Bytes(thumb.data.begin() + 40, thumb.data.end()) == o.data.thumbnail)
          << "the thumbnail carries the camera's pixels";
    }
  }
  EXPECT_TRUE(sawThumb && sawClip && sawSound && sawEmpty && sawUnknown) << "the camera's content has every kind";

  // The steps undo the opening in reverse: session, then lock, then channel.
  ASSERT_TRUE(s.Run(PTP_OC_CLOSE_SESSION, {}, false).ok());
  EXPECT_EQ(client->Unlock(channel), 0);
  // The list holds every switch since Boot, so this also shows that no transfer in between changed
  // the setting.
  EXPECT_EQ(Emu().alternates, std::vector<uint8_t>({1, 0}));
  EXPECT_EQ(Emu().claims, 0) << "the camera is free again";
  EXPECT_EQ(client->CloseChannel(channel), 0);
  EXPECT_EQ(OpenChannels(), 0);
}

}  // namespace
}  // namespace ptp_test
