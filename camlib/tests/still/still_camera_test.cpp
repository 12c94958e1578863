// The still-camera interface on the emulated camera, as a program that only loads the camera library uses it:
// the camera found and numbered, its storage and objects listed, every object read in blocks and whole with the
// camera's own bytes, and every picture's preview a bottom-up 80 x 60 bitmap of the picture's colours.
#include <gtest/gtest.h>

#include <qdc518u/loaded_library.h>

#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>

namespace {

using platform::machine::TestMachine;

constexpr uint16_t kFormatPicture = 0x3801;

// Fixture that gives each test a machine with one emulated camera, the library loaded and a handle
// already open on that camera. The tests compare what the library returns through the handle with
// the objects the emulated camera holds, reached directly through usbsim. The helpers all work on
// this one handle, so a block read left unfinished by one call would still be in progress for the
// next.
class StillCamera : public ::testing::Test {
 protected:
  // The options decide what the camera holds, so a derived fixture can swap the content and keep
  // the same set-up. The camera comes from more_devices alone, as devices is 0.
  explicit StillCamera(qdcemu::Options options = {})
      : machine_({.devices = 0, .more_devices = {usbsim::machine::cameras({.camera = options})}}) {}

  void SetUp() override {
    // The camera must have finished arriving before the library looks for it, or the count of one
    // below would depend on timing.
    platform::pnp::wait_idle();
    std::string missing;
    // A failed ASSERT here skips the test body, but gtest still runs TearDown, which is why that
    // checks the handle for null.
    ASSERT_TRUE(lib.load(&missing)) << "missing: " << missing;
    int cameras[4] = {};
    int count = 0;
    ASSERT_EQ(lib.QDCI_CameraEnum(0, 0, cameras, 4, &count), QDCI_STATUS_SUCCESS);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(cameras[0], 1) << "the one camera is number 1";
    // Number 0 opens the camera even though it is listed as number 1, while a number that no
    // camera has is refused, as the WIA test shows with 7.
    ASSERT_EQ(lib.QDCI_HandleOpen(0, &handle), QDCI_STATUS_SUCCESS);
    ASSERT_NE(handle, nullptr);
  }
  void TearDown() override {
    if (handle != nullptr) {
      // The close takes the address of the handle because it also sets the variable to null. It
      // has to come before the unload, since the call goes through the library.
      EXPECT_EQ(lib.QDCI_HandleClose(&handle), QDCI_STATUS_SUCCESS);
    }
    EXPECT_EQ(handle, nullptr);
    lib.unload();
  }

  // Asks twice: a null buffer with no room gives only the count, then a buffer of that size is
  // filled. The result is in the library's order, which the tests index by position: the device,
  // the storage, then the objects. EXPECT is used because gtest's ASSERT cannot return from a
  // function that gives a value.
  std::vector<uint32_t> all_ids() {
    uint32_t count = 0;
    EXPECT_EQ(lib.QDCI_ObjectEnum(handle, 0, 0, nullptr, 0, &count), QDCI_STATUS_SUCCESS);
    std::vector<uint32_t> ids(count);
    uint32_t again = 0;
    EXPECT_EQ(lib.QDCI_ObjectEnum(handle, 0, 0, ids.data(), count, &again), QDCI_STATUS_SUCCESS);
    EXPECT_EQ(again, count);
    return ids;
  }

  // The object in blocks of `block` bytes: every status on the way, and the bytes.
  std::vector<uint8_t> read_in_blocks(uint32_t id, uint32_t size, uint32_t block, std::vector<uint32_t>* statuses) {
    // One spare block, because the loop may still start a read when done equals size. Even then
    // the call has a full block of room behind it.
    std::vector<uint8_t> bytes(size + block);
    uint32_t got = 0, done = 0;
    uint32_t status = lib.QDCI_ReadFirstBlock(handle, id, bytes.data(), block, &got, 0);
    statuses->push_back(status);
    done = got;
    // The size bound ends a read that claims more data than the object has, before a further block
    // could run off the buffer.
    while (status == QDCI_STATUS_MORE_DATA && done <= size) {
      uint32_t total = 0;
      status = lib.QDCI_ReadNextBlock(handle, bytes.data() + done, block, &got, &total, 0);
      statuses->push_back(status);
      done += got;
      // The library's own running total includes the first block: for 20000 bytes in blocks of
      // 8192 it reads 16384 after the second call and 20000 after the third.
      EXPECT_EQ(total, done);
    }
    // Cut to what was delivered, so a comparison with the whole object catches a wrong length as
    // well as wrong bytes.
    bytes.resize(done);
    return bytes;
  }

  // Declared before the library so that it is built first and destroyed last: the library object
  // never outlives the machine it runs on.
  TestMachine machine_;
  CameraLibrary lib;
  QDCI_HANDLE handle = nullptr;
};

TEST_F(StillCamera, ListsTheStorageAndObjectsAndReadsEachInBlocksAsTheCameraHoldsIt) {
  const auto stored = usbsim::machine::camera(1)->objects();
  const std::vector<uint32_t> ids = all_ids();
  // This has to be an ASSERT, because the loop below indexes ids by position and a short list
  // would be read past its end.
  ASSERT_EQ(ids.size(), 2 + stored.size()) << "the device, one storage, then every object";
  EXPECT_EQ(ids[0], QDCI_OBJECT_DEVICE);
  EXPECT_TRUE(QdciIsStorageId(ids[1]));

  QDCI_OBJECT_INFO info;
  ASSERT_EQ(lib.QDCI_GetObjectInfo(handle, ids[1], &info), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(info.ObjectFormat, QDCI_FORMAT_STORAGE);
  EXPECT_EQ(info.ObjectSize, 0u);

  for (size_t i = 0; i < stored.size(); ++i) {
    // The first two entries are the device and the storage, so stored object i is entry 2 + i.
    // This relies on the library listing objects in the camera's own order.
    const uint32_t id = ids[2 + i];
    const qdcemu::ObjectData& data = stored[i].data;
    SCOPED_TRACE(data.name);
    ASSERT_EQ(lib.QDCI_GetObjectInfo(handle, id, &info), QDCI_STATUS_SUCCESS);
    // Objects report no parent, although listing with the storage's id as the parent does return
    // them.
    EXPECT_EQ(info.ParentObject, 0u);
    if (info.ObjectFormat == kFormatPicture) {
      EXPECT_EQ(info.ObjectSize, data.image.size());
      EXPECT_EQ(info.ImageWidth, data.image_width);
      EXPECT_EQ(info.ImageHeight, data.image_height);
      EXPECT_EQ(info.PreviewFormat, QDCI_FORMAT_JFIF);
      // A 40-byte header plus 80 x 60 pixels of 3 bytes: 40 + 14400. The empty picture is
      // described with this size too, although reading its preview fails.
      EXPECT_EQ(info.PreviewSize, 14440u);
    } else {
      EXPECT_EQ(info.PreviewFormat, 0u);
    }
    if (info.ObjectSize == 0) {
      uint8_t byte = 0;
      // Starts at 1 so that the 0 expected below must have been written by the call.
      uint32_t got = 1;
      EXPECT_EQ(lib.QDCI_ReadFirstBlock(handle, id, &byte, 1, &got, 0), QDCI_STATUS_SUCCESS) << "an empty object";
      EXPECT_EQ(got, 0u);
      // An empty object takes one call and gives one status, which the rounded-up block count
      // below would put at 0.
      continue;
    }

    std::vector<uint8_t> whole(info.ObjectSize);
    ASSERT_EQ(lib.QDCI_ReadObject(handle, id, whole.data(), info.ObjectSize, 0), QDCI_STATUS_SUCCESS);
    // Only pictures are compared with the camera's bytes; for other objects the whole read and the
    // block read are checked against each other.
    if (info.ObjectFormat == kFormatPicture) {
      EXPECT_TRUE(whole == data.image) << "the camera's picture";
    }

    std::vector<uint32_t> statuses;
    const std::vector<uint8_t> blocks = read_in_blocks(id, info.ObjectSize, 8192, &statuses);
    EXPECT_TRUE(blocks == whole) << "blocks give the object's bytes";
    // Size over 8192, rounded up: 20000 bytes give 28191 / 8192 = 3 calls. An exact multiple such
    // as 16384 gives 2, so a last block that is full must itself answer SUCCESS, with no empty
    // block after it.
    ASSERT_EQ(statuses.size(), (info.ObjectSize + 8191) / 8192);
    EXPECT_EQ(statuses.back(), QDCI_STATUS_SUCCESS);
    for (size_t s = 0; s + 1 < statuses.size(); ++s) EXPECT_EQ(statuses[s], QDCI_STATUS_MORE_DATA);
    uint32_t got = 0, done = 0;
    uint8_t byte;
    // The last block ended the transfer, so asking for one more is refused rather than answered
    // with zero bytes.
    EXPECT_EQ(lib.QDCI_ReadNextBlock(handle, &byte, 1, &got, &done, 0), QDCI_STATUS_NO_CURRENT_BLOCK_TRANSFER);
  }
}

// The picture as libjpeg decodes it, averaged down to 80 x 60: top-down rows of blue, green, red.
std::vector<uint8_t> reference_preview(const std::vector<uint8_t>& jpeg, uint32_t* width, uint32_t* height) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr error;
  // Set before the decompressor is created, since creating it can already report errors through
  // it. The standard handler exits the process on a fatal error, so the input must be a valid
  // JPEG.
  cinfo.err = jpeg_std_error(&error);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, jpeg.data(), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  // Must stand between reading the header, which sets the default, and starting the decompression,
  // which fixes the output layout. It makes each pixel three bytes, as the buffer below assumes.
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  *width = cinfo.output_width;
  *height = cinfo.output_height;
  std::vector<uint8_t> rgb(size_t(*width) * *height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    // libjpeg advances output_scanline as it delivers rows, so the target row is worked out afresh
    // on each pass.
    JSAMPROW row = rgb.data() + size_t(cinfo.output_scanline) * *width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  std::vector<uint8_t> small(14400);
  for (uint32_t y = 0; y < 60; ++y)
    for (uint32_t x = 0; x < 80; ++x)
      for (int c = 0; c < 3; ++c) {
        uint64_t sum = 0, n = 0;
        // Each small pixel averages its own cell, and neighbouring cells share their bounds, so no
        // source pixel is skipped or counted twice. At 320 x 240 a cell is 4 x 4, 16 samples. In a
        // source narrower than 80 or lower than 60 some cells are empty: at 64 wide, x = 0 runs
        // from 0 to 64 / 80 = 0.
        for (uint32_t sy = y * *height / 60; sy < (y + 1) * *height / 60; ++sy)
          for (uint32_t sx = x * *width / 80; sx < (x + 1) * *width / 80; ++sx, ++n)
            sum += rgb[(size_t(sy) * *width + sx) * 3 + c];
        // The index 2 - c turns libjpeg's red, green, blue into the bitmap's blue, green, red. An
        // empty cell gives 0 instead of dividing by zero.
        small[(y * 80 + x) * 3 + (2 - c)] = static_cast<uint8_t>(n ? sum / n : 0);
      }
  return small;
}

// Bottom-up preview rows against the top-down reference: one picture scaled by two resamplers, so close but not
// equal.
double mean_difference(const uint8_t* preview, const std::vector<uint8_t>& reference) {
  double sum = 0;
  // Reference row 0 is the top of the picture and is held against preview row 59, which starts at
  // byte 14160. A row is 80 x 3 = 240 bytes, already a multiple of 4, so the bitmap has no
  // padding. The caller passes the pixels, past the 40-byte header.
  for (uint32_t row = 0; row < 60; ++row)
    for (uint32_t x = 0; x < 240; ++x)
      sum += std::abs(int(preview[(59 - row) * 240 + x]) - int(reference[row * 240 + x]));
  return sum / 14400.0;
}

TEST_F(StillCamera, EveryPicturesPreviewIsA80x60BitmapOfItsColours) {
  const auto stored = usbsim::machine::camera(1)->objects();
  const std::vector<uint32_t> ids = all_ids();
  int previews = 0;
  for (size_t i = 0; i < stored.size(); ++i) {
    const qdcemu::ObjectData& data = stored[i].data;
    SCOPED_TRACE(data.name);
    QDCI_OBJECT_INFO info;
    ASSERT_EQ(lib.QDCI_GetObjectInfo(handle, ids[2 + i], &info), QDCI_STATUS_SUCCESS);
    // Larger than a preview and filled with a marker, so that a write just past the expected end
    // shows up.
    std::vector<uint8_t> preview(20000, 0xEE);
    // Read before the kind of object is looked at, so the refusals are tested too: NO_PREVIEW for
    // an object that is not a picture, DECODE_FAILED for a picture without bytes.
    const uint32_t status = lib.QDCI_ReadPreview(handle, ids[2 + i], preview.data(), 20000, 0);
    if (info.ObjectFormat != kFormatPicture) {
      EXPECT_EQ(status, QDCI_STATUS_NO_PREVIEW);
      continue;
    }
    if (info.ObjectSize == 0) {
      EXPECT_EQ(status, QDCI_STATUS_DECODE_FAILED) << "an empty picture has nothing to decode";
      continue;
    }
    ASSERT_EQ(status, QDCI_STATUS_SUCCESS);
    ++previews;
    QdciBitmapInfoHeader header;
    // Copied out because a byte buffer should not be read through a pointer to the header type.
    std::memcpy(&header, preview.data(), sizeof header);
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, 80);
    // A positive height is what marks a bitmap as bottom-up; a top-down one would have -60.
    EXPECT_EQ(header.biHeight, 60);
    EXPECT_EQ(header.biPlanes, 1);
    EXPECT_EQ(header.biBitCount, 24);
    EXPECT_EQ(header.biCompression, 0u);
    EXPECT_EQ(header.biSizeImage, 14400u);
    EXPECT_EQ(preview[14440], 0xEE) << "no more than 14440 bytes are written";
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> reference = reference_preview(data.image, &width, &height);
    EXPECT_EQ(width, info.ImageWidth) << "the picture decodes to its described size";
    EXPECT_EQ(height, info.ImageHeight);
    // The average difference per colour byte, on a scale of 0 to 255, which leaves room for the
    // two scalers to round and weight differently.
    EXPECT_LT(mean_difference(preview.data() + 40, reference), 6.0);
    // Upside down the rows would be far apart: the comparison sees which way up they are.
    std::vector<uint8_t> flipped(14400);
    for (uint32_t row = 0; row < 60; ++row)
      std::memcpy(&flipped[row * 240], &reference[(59 - row) * 240], 240);
    EXPECT_GT(mean_difference(preview.data() + 40, flipped), mean_difference(preview.data() + 40, reference));
  }
  // Keeps the loop from passing without having compared anything, for instance if every object
  // were taken for something other than a picture.
  EXPECT_EQ(previews, 5);
}

TEST_F(StillCamera, ListsCountOnlyCutAtTheirRoomAndFilterByFormat) {
  const std::vector<uint32_t> ids = all_ids();
  std::vector<uint32_t> three(3);
  uint32_t count = 0;
  // Room for three of a longer list: the call still succeeds, fills the first three and reports
  // the full number, so a caller has to compare the count with its room to notice the cut.
  ASSERT_EQ(lib.QDCI_ObjectEnum(handle, 0, 0, three.data(), 3, &count), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(count, ids.size()) << "the count is the full number whatever the room";
  EXPECT_EQ(three, std::vector<uint32_t>(ids.begin(), ids.begin() + 3));

  std::vector<uint32_t> pictures(16);
  ASSERT_EQ(lib.QDCI_ObjectEnum(handle, kFormatPicture, 0, pictures.data(), 16, &count), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(count, 6u) << "five pictures and the empty one; no device or storage entry";
  for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(QdciIsObjectId(pictures[i]));

  std::vector<uint32_t> storages(4);
  // The third argument picks a parent: the device gives its storage, and the storage below gives
  // the objects in it.
  ASSERT_EQ(lib.QDCI_ObjectEnum(handle, 0, QDCI_OBJECT_DEVICE, storages.data(), 4, &count), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(storages[0], ids[1]);
  ASSERT_EQ(lib.QDCI_ObjectEnum(handle, 0, ids[1], nullptr, 0, &count), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(count, ids.size() - 2) << "the storage's objects";

  // The buffer and its room must agree: null with 0 asks for the count, while a buffer without
  // room or room without a buffer is refused. The count itself is required even then.
  EXPECT_EQ(lib.QDCI_ObjectEnum(handle, 0, 0, three.data(), 0, &count), QDCI_STATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.QDCI_ObjectEnum(handle, 0, 0, nullptr, 3, &count), QDCI_STATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.QDCI_ObjectEnum(handle, 0, 0, nullptr, 0, nullptr), QDCI_STATUS_NULL_POINTER);
}

TEST_F(StillCamera, PropertyStreamsDescribeTheDeviceAStorageAndAPicture) {
  const std::vector<uint32_t> ids = all_ids();
  QDCI_PROPERTY_STREAM* stream = nullptr;
  uint16_t format = 0;
  uint32_t size = 0;

  // Each stream read here is released with QDCI_PropertyStreamFree before the variable takes the
  // next one.
  ASSERT_EQ(lib.QDCI_PropertyStreamRead(handle, QDCI_OBJECT_DEVICE, &stream), QDCI_STATUS_SUCCESS);
  ASSERT_EQ(stream->Count, 17u);
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_OBJECT, 1, 2, &format), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(format, QDCI_FORMAT_DEVICE);
  uint16_t firmware = 0, sensor = 0;
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_DEVICE, 4, 2, &firmware), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_DEVICE, 5, 2, &sensor), QDCI_STATUS_SUCCESS);
  // Without this, two zeros would satisfy the comparison below.
  EXPECT_NE(firmware, 0);
  EXPECT_EQ(sensor, firmware) << "the sensor id reads the firmware version";
  char vendorText[32] = {};
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_DEVICE, 0, 32, vendorText), QDCI_STATUS_SUCCESS);
  EXPECT_STREQ(vendorText, "Quendrel 0-01") << "the DeviceInfo's vendor extension description";
  char name[32];
  // Sets five characters without a terminator, and this changes only the stream in memory; the
  // camera gets the name with the stream write below.
  EXPECT_EQ(lib.QDCI_PropertySet(handle, stream, &PROPSETID_DEVICE, 3, 5, "Lobby"), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_DEVICE, 3, 32, name), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(name, "Lobby", 5), 0);
  EXPECT_EQ(lib.QDCI_PropertyStreamWrite(handle, QDCI_OBJECT_DEVICE, stream), QDCI_STATUS_SUCCESS);
  // Comes after the write and is not written itself, so it clears the name in this stream only.
  // That is why the new stream further down still finds the name on the camera.
  EXPECT_EQ(lib.QDCI_PropertyDefault(handle, stream, &PROPSETID_DEVICE, 3), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_DEVICE, 3, 32, name), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(name[0], 0) << "the default clears all 32 bytes";
  EXPECT_EQ(lib.QDCI_PropertySet(handle, stream, &PROPSETID_OBJECT, 1, 2, &format), QDCI_STATUS_PROP_READ_ONLY);
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_OBJECT, 9, 2, &format), QDCI_STATUS_PROP_NOT_FOUND);
  EXPECT_EQ(lib.QDCI_PropertyStreamFree(handle, stream), QDCI_STATUS_SUCCESS);

  // The name went to the camera: a new stream reads it back.
  ASSERT_EQ(lib.QDCI_PropertyStreamRead(handle, QDCI_OBJECT_DEVICE, &stream), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_DEVICE, 3, 32, name), QDCI_STATUS_SUCCESS);
  // Six bytes this time, so the zero after the name is checked as well.
  EXPECT_EQ(std::memcmp(name, "Lobby", 6), 0);
  lib.QDCI_PropertyStreamFree(handle, stream);

  ASSERT_EQ(lib.QDCI_PropertyStreamRead(handle, ids[1], &stream), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_OBJECT, 1, 2, &format), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(format, QDCI_FORMAT_STORAGE);
  uint64_t capacity = 0;
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_STORAGE, 3, 8, &capacity), QDCI_STATUS_SUCCESS);
  EXPECT_GT(capacity, 0u);
  // Starts non-zero so that the empty text must come from the call: the property exists in a
  // storage's stream, but with nothing in it.
  char vendor[32] = {1};
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_DEVICE, 0, 32, vendor), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(vendor[0], 0) << "no DeviceInfo in a storage's stream";
  // A storage's stream can be read but not written back. The refused stream still belongs to the
  // caller, who frees it next.
  EXPECT_EQ(lib.QDCI_PropertyStreamWrite(handle, ids[1], stream), QDCI_STATUS_BAD_PARAMETER);
  lib.QDCI_PropertyStreamFree(handle, stream);

  const auto stored = usbsim::machine::camera(1)->objects();
  ASSERT_EQ(lib.QDCI_PropertyStreamRead(handle, ids[2], &stream), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_OBJECT, 1, 2, &format), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(format, kFormatPicture);
  // The length must match the property's own: 2 bytes are refused for the 4-byte size, and the
  // same request with 4 succeeds.
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_OBJECT, 3, 2, &size), QDCI_STATUS_BAD_BUFFER_LENGTH);
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_OBJECT, 3, 4, &size), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(size, stored[0].data.image.size());
  uint32_t width = 0;
  EXPECT_EQ(lib.QDCI_PropertyGet(handle, stream, &PROPSETID_IMAGE, 1, 4, &width), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(width, stored[0].data.image_width);
  lib.QDCI_PropertyStreamFree(handle, stream);

  // The variable still holds the stream freed above, so the null expected next shows that a failed
  // read clears it.
  EXPECT_EQ(lib.QDCI_PropertyStreamRead(handle, 0, &stream), QDCI_STATUS_BAD_PARAMETER);
  EXPECT_EQ(stream, nullptr);
}

TEST_F(StillCamera, TheWiaOpenReachesTheSameCamera) {
  QDCI_HANDLE wia = nullptr;
  // A second handle, open alongside the fixture's own. Both must count the same objects.
  ASSERT_EQ(lib.QDCI_HandleOpenWIA(0, &wia), QDCI_STATUS_SUCCESS);
  uint32_t count = 0, again = 0;
  EXPECT_EQ(lib.QDCI_ObjectEnum(wia, 0, 0, nullptr, 0, &count), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_ObjectEnum(handle, 0, 0, nullptr, 0, &again), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(count, again);
  EXPECT_EQ(lib.QDCI_HandleClose(&wia), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_HandleOpen(0, nullptr), QDCI_STATUS_NULL_POINTER);
  EXPECT_EQ(lib.QDCI_HandleOpen(7, &wia), QDCI_STATUS_CAMERA_NOT_FOUND);
  EXPECT_EQ(wia, nullptr);
}

TEST_F(StillCamera, ErrorTextsAreTheStatusNames) {
  char text[64];
  EXPECT_EQ(lib.QDCI_GetErrorText(0x6C, text, 64), QDCI_STATUS_SUCCESS);
  EXPECT_STREQ(text, "QDCI_STATUS_DECODE_FAILED");
  EXPECT_EQ(lib.QDCI_GetErrorText(0x67, text, 64), QDCI_STATUS_SUCCESS);
  EXPECT_STREQ(text, "") << "MORE_DATA has no text";
  // A text that does not fit is refused with a status, and so is a room of 0. A null buffer has a
  // status of its own.
  EXPECT_EQ(lib.QDCI_GetErrorText(0, text, 5), QDCI_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(lib.QDCI_GetErrorText(0, text, 0), QDCI_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(lib.QDCI_GetErrorText(0, nullptr, 64), QDCI_STATUS_NULL_POINTER);
  EXPECT_EQ(lib.QDCPI_GetErrorText(0x11, text, 64), QDCPI_STATUS_SUCCESS);
  EXPECT_STREQ(text, "QDCPI_STATUS_CAMERA_REMOVED");
  // These two names must not be exported by the loaded module.
  EXPECT_EQ(GetProcAddress(lib.module, "QDCI_WriteFirstBlock"), nullptr);
  EXPECT_EQ(GetProcAddress(lib.module, "QDCI_WriteNextBlock"), nullptr);
}

// A camera holding one picture of 20000 bytes (a JPEG followed by padding) and a small one.
qdcemu::Options TwentyThousandBytePicture() {
  qdcemu::Options options;
  options.content.objects = {qdcemu::make::picture(320, 240, true, 1), qdcemu::make::picture(64, 48, true, 2)};
  // The zeros follow the end of the JPEG data, where a decoder has already stopped, so the picture
  // can still give a preview while its size is a known number.
  options.content.objects[0].image.resize(20000, 0);
  return options;
}

class StillCameraBlocks : public StillCamera {
 protected:
  // Replaces the default content, so the listing is the device, the storage, the 20000-byte
  // picture as entry 2 and the small one as entry 3.
  StillCameraBlocks() : StillCamera(TwentyThousandBytePicture()) {}
};

TEST_F(StillCameraBlocks, A20000BytePictureComesIn8192ByteBlocks) {
  const std::vector<uint32_t> ids = all_ids();
  ASSERT_EQ(ids.size(), 4u);
  std::vector<uint8_t> buffer(8192);
  uint32_t got = 0, done = 0;
  EXPECT_EQ(lib.QDCI_ReadFirstBlock(handle, ids[2], buffer.data(), 8192, &got, 0), QDCI_STATUS_MORE_DATA);
  EXPECT_EQ(got, 8192u);
  // One handle carries one block read at a time. The refusal leaves the running read alone: the
  // next block still brings the total to 16384.
  EXPECT_EQ(lib.QDCI_ReadFirstBlock(handle, ids[3], buffer.data(), 8192, &got, 0),
            QDCI_STATUS_BLOCK_TRANSFER_IN_PROGRESS);
  EXPECT_EQ(lib.QDCI_ReadNextBlock(handle, buffer.data(), 8192, &got, &done, 0), QDCI_STATUS_MORE_DATA);
  EXPECT_EQ(got, 8192u);
  EXPECT_EQ(done, 16384u);
  EXPECT_EQ(lib.QDCI_ReadNextBlock(handle, buffer.data(), 8192, &got, &done, 0), QDCI_STATUS_SUCCESS);
  // What is left after two full blocks: 20000 - 16384 = 3616.
  EXPECT_EQ(got, 3616u);
  EXPECT_EQ(done, 20000u);

  uint8_t byte = 0;
  EXPECT_EQ(lib.QDCI_ReadFirstBlock(handle, 0, nullptr, 8192, &got, 0), QDCI_STATUS_BAD_PARAMETER)
      << "a bad id decides before a null buffer";
  EXPECT_EQ(lib.QDCI_ReadFirstBlock(handle, ids[3], nullptr, 8192, &got, 0), QDCI_STATUS_NULL_POINTER);
  // A storage id is valid for listing and for its description, but it has no bytes to read.
  EXPECT_EQ(lib.QDCI_ReadFirstBlock(handle, ids[1], &byte, 1, &got, 0), QDCI_STATUS_BAD_PARAMETER) << "a storage";

  // Smaller than the first block: one call, then no block read.
  EXPECT_EQ(lib.QDCI_ReadFirstBlock(handle, ids[3], buffer.data(), 8192, &got, 0), QDCI_STATUS_SUCCESS);
  // The small picture fits in one block, so its first call is also its last and answers SUCCESS.
  EXPECT_LT(got, 8192u);
  EXPECT_EQ(lib.QDCI_ReadNextBlock(handle, buffer.data(), 8192, &got, &done, 0),
            QDCI_STATUS_NO_CURRENT_BLOCK_TRANSFER);

  // A cancelled read leaves the handle ready for the next.
  EXPECT_EQ(lib.QDCI_ReadFirstBlock(handle, ids[2], buffer.data(), 8192, &got, 0), QDCI_STATUS_MORE_DATA);
  // Without the cancel, the whole read below would meet a transfer still in progress on this
  // handle.
  EXPECT_EQ(lib.QDCI_CancelBlockTransfer(handle), QDCI_STATUS_SUCCESS);
  EXPECT_EQ(lib.QDCI_ReadNextBlock(handle, buffer.data(), 8192, &got, &done, 0),
            QDCI_STATUS_NO_CURRENT_BLOCK_TRANSFER);
  std::vector<uint8_t> whole(20000);
  EXPECT_EQ(lib.QDCI_ReadObject(handle, ids[2], whole.data(), 20000, 0), QDCI_STATUS_SUCCESS);
  // One byte short of the object's size is refused; a whole read is not cut to the room.
  EXPECT_EQ(lib.QDCI_ReadObject(handle, ids[2], whole.data(), 19999, 0), QDCI_STATUS_BUFFER_TOO_SMALL);

  // Room for exactly the 40-byte header and no pixels, which the call accepts, unlike a whole read
  // with too little room.
  std::vector<uint8_t> preview(40);
  EXPECT_EQ(lib.QDCI_ReadPreview(handle, ids[2], preview.data(), 40, 0), QDCI_STATUS_SUCCESS)
      << "the header alone";
}

}  // namespace
