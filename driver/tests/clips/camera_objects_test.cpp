// Camera object access: handles, filters, the object record and sizes, opening, part reads through the
// cache, thumbnails and the MJPEG frame buffer.
#include <cstring>
#include <functional>
#include <tuple>

#include "access_fixture.h"

namespace clips_test {
namespace {

// ---- Handles and filters ----

TEST(ObjectHandles, MapCameraIdsAndBack) {
  // A handle is 0x10000000 plus the id's top four bits moved to bits 24-27 plus the id's low 24
  // bits: 0x93000007 gives 0x19000007, storage 9. The id's own bits 24-27, the parts mask, have no
  // place in the handle, so the rebuilt id can differ from the first one there and has no storage
  // in its top bits.
  struct Case {
    ULONG id, handle;
    UCHAR storage;
    ULONG rebuilt;
  };
  const Case cases[] = {
      {0x08000005, 0x10000005, 0, 0x00000005},
      {0x93000007, 0x19000007, 9, 0x00000007},
      {0x01ABCDEF, 0x10ABCDEF, 0, 0x0AABCDEF},  // bits 20-23 come back in bits 24-27
      {0xFC123456, 0x1F123456, 15, 0x01123456},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id);
    EXPECT_EQ(mCamPTP_HandleFromObjectId(c.id), c.handle);
    EXPECT_EQ(mCamPTP_StorageFromHandle(c.handle), c.storage);
    EXPECT_EQ(mCamPTP_ObjectIdFromHandle(c.handle), c.rebuilt);
  }
  // Whatever the id, the handle is marked in its top bits, keeps the low 24 bits, and the id rebuilt from it
  // maps to a handle with the same low 24 bits again.
  ULONG id = 1;
  // The ids follow a fixed arithmetic sequence, so a failure can be repeated. The round trip is
  // compared on the low 24 bits because the storage and the parts mask do not survive it.
  for (int i = 0; i < 1000; ++i, id = id * 1664525 + 1013904223) {
    const ULONG handle = mCamPTP_HandleFromObjectId(id);
    EXPECT_EQ(handle >> 28, 1u);
    EXPECT_EQ(handle & 0x00FFFFFF, id & 0x00FFFFFF);
    EXPECT_EQ(mCamPTP_StorageFromHandle(handle), id >> 28);
    const ULONG rebuilt = mCamPTP_ObjectIdFromHandle(handle);
    EXPECT_EQ(rebuilt >> 28, 0u);
    EXPECT_EQ(mCamPTP_HandleFromObjectId(rebuilt) & 0x00FFFFFF, handle & 0x00FFFFFF);
  }
}

TEST(ObjectFilters, SelectByFormatKeepingTheCameraOrder) {
  // One object of every type, parts mask in bits 24-27, as the camera lists them (big-endian).
  const ULONG ids[] = {0x01000001, 0x02000002, 0x03000003, 0x08000004, 0x0C000005};
  Bytes raw;
  for (ULONG id : ids)
    for (int i = 3; i >= 0; --i) raw.push_back(uint8_t(id >> (8 * i)));

  struct Case {
    ULONG format;
    std::vector<ULONG> handles;
  };
  const Case cases[] = {
      {0, {0x10000001, 0x10000002, 0x10000003, 0x10000004, 0x10000005}},
      {0x3801, {0x10000004, 0x10000005}},
      {0xFFFFFFFF, {0x10000004, 0x10000005}},
      {0x300A, {0x10000001, 0x10000003}},
      {0x3008, {0x10000002}},  // sound without video: the clip with sound is left out
      {0x3000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.format);
    EXPECT_EQ(mCamPTP_CountObjects(raw.data(), 5, c.format), c.handles.size());
    // The list is built in place: four bytes for the count come first, then the camera's ids,
    // which the matching handles replace from the front without gaps. The 0xEE filler shows that
    // the count is written even when nothing matches, as for 0x3000.
    Bytes list(4, 0xEE);
    list.insert(list.end(), raw.begin(), raw.end());
    EXPECT_EQ(mCamPTP_MakeHandleList(list.data(), 5, c.format), c.handles.size());
    EXPECT_EQ(Le32(list, 0), c.handles.size());
    for (size_t i = 0; i < c.handles.size(); ++i) EXPECT_EQ(Le32(list, 4 + 4 * i), c.handles[i]);
  }
}

// ---- The record and the sizes ----

TEST(ObjectRecord, ConvertsTheBigEndianFieldsInPlace) {
  // Each two- and four-byte value here reads differently with its bytes reversed, so a field left
  // unswapped is caught: 0x1234 frames would come out as 0x3412.
  Record r;
  r.type = 3;
  r.videoSize = 0x01020304;
  r.width = 320;
  r.height = 240;
  r.frames = 0x1234;
  r.frameRate = 30;
  r.soundSize = 0x0A0B0C0D;
  r.channels = 2;
  r.bits = 16;
  r.samplesPerSecond = 22050;
  r.thumbSize = 14400;
  r.thumbWidth = 80;
  r.thumbHeight = 60;
  r.imageSize = 0x00ABCDEF;
  r.imageWidth = 1280;
  r.imageHeight = 1024;
  const Bytes raw = EncodeRecord(r);
  CameraObjectInfo info;
  std::memcpy(&info, raw.data(), sizeof info);
  ASSERT_TRUE(mCamPTP_ConvertObjectInfo(&info));

  // The unary plus makes a copy of the field. EXPECT_EQ takes its arguments by reference, and the
  // record has 32-bit fields at odd offsets, such as the sound size at 35, to which a plain
  // reference cannot be bound.
  EXPECT_EQ(+info.Parts, 3);
  EXPECT_EQ(+info.VideoSize, 0x01020304u);
  EXPECT_EQ(+info.VideoWidth, 320);
  EXPECT_EQ(+info.VideoHeight, 240);
  EXPECT_EQ(+info.FrameCount, 0x1234);
  EXPECT_EQ(+info.FrameRate, 30);
  EXPECT_EQ(+info.SoundSize, 0x0A0B0C0Du);
  EXPECT_EQ(+info.Channels, 2);
  EXPECT_EQ(+info.BitsPerSample, 16);
  EXPECT_EQ(+info.SamplesPerSecond, 22050);
  EXPECT_EQ(+info.ThumbSize, 14400u);
  EXPECT_EQ(+info.ThumbWidth, 80);
  EXPECT_EQ(+info.ThumbHeight, 60);
  EXPECT_EQ(+info.ImageSize, 0x00ABCDEFu);
  EXPECT_EQ(+info.ImageWidth, 1280);
  EXPECT_EQ(+info.ImageHeight, 1024);
  // The converted but unused fields are swapped; every other byte stays as the camera sent it.
  EXPECT_EQ(+info.HeadValue, 0xA1A2A3A4u);
  // EncodeRecord fills unused byte i with 0xA0 + i, so offset 60 holds DC DD (0xA0 + 60 = 0xDC),
  // which must read as 0xDCDD after the swap.
  EXPECT_EQ(+info.ThumbValue60, 0xDCDD);
  EXPECT_EQ(+info.ThumbValue62, 0xDEDF);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
  // These are the first and last bytes of each run that belongs to no converted field, for example
  // 5 to 17 between the head value and the video size. A swap at a wrong offset or of a wrong
  // width would reach one of them.
  for (size_t at : {5, 17, 30, 34, 43, 51, 64, 68, 77, 85}) EXPECT_EQ(bytes[at], raw[at]) << "byte " << at;
}

TEST(ObjectRecord, AnnouncesTheObjectSizeOfEveryType) {
  struct Case {
    const char* what;
    Record record;
    ULONG size;
  };
  auto rec = [](uint8_t type, uint16_t f, uint32_t v, uint32_t s, uint32_t image) {
    Record r;
    r.type = type;
    r.frames = f;
    r.videoSize = v;
    r.soundSize = s;
    r.imageSize = image;
    r.samplesPerSecond = 8000;
    return r;
  };
  // A video file has 232 fixed bytes, the video part, 24 bytes a frame (chunk header and index
  // entry) and room for pads, one byte a chunk rounded down to an even number: 232 + 4501 + 72 + 2
  // = 4807. With sound the fixed bytes are 324, the sound adds its length plus 24, and its chunk
  // counts for the pads: 324 + 300 + 72 + 1025 + 4 = 1725.
  const Case cases[] = {
      {"video clip of three frames", rec(1, 3, 4501, 0, 0), 4807},
      {"video clip, even frame count", rec(1, 2, 1000, 0, 0), 1282},
      {"video clip without frames", rec(1, 0, 0, 0, 0), 232},
      {"sound clip", rec(2, 0, 0, 1000, 0), 1044},
      {"video clip with sound, two frames", rec(3, 2, 300, 1001, 0), 1699},
      {"video clip with sound, three frames", rec(3, 3, 300, 1001, 0), 1725},
      {"picture", rec(8, 0, 0, 0, 777), 777},
      {"picture with thumbnail", rec(12, 0, 0, 0, 5000), 5000},
      {"unknown type", rec(4, 3, 4501, 1000, 5000), 0},
  };
  for (const Case& c : cases) {
    const Bytes raw = EncodeRecord(c.record);
    CameraObjectInfo info;
    std::memcpy(&info, raw.data(), sizeof info);
    // The conversion accepts the unknown type too; its size of 0 is what tells it apart.
    ASSERT_TRUE(mCamPTP_ConvertObjectInfo(&info)) << c.what;
    EXPECT_EQ(mCamPTP_ObjectSize(&info), c.size) << c.what;
  }
}

TEST(ObjectRecord, RefusesSizesThatOverflowTheObjectSize) {
  struct Case {
    const char* what;
    uint8_t type;
    uint32_t video, sound, thumb, image;
    bool accepted;
  };
  // A record is refused when a size derived from it passes 0xFFFFFFFF. A sound part of 0xFFFFFFFF
  // - 44 bytes plus the 44-byte header just fits. The picture of type 12 has a small image but is
  // refused for its thumbnail: 0xFFFFFFE0 + 40 header bytes is 2^32 + 8.
  const Case cases[] = {
      {"video part near 4 GB", 1, 0xFFFFFF00, 0, 0, 0, false},
      {"sound part that fits exactly", 2, 0, 0xFFFFFFFF - 44, 0, 0, true},
      {"sound part one byte more", 2, 0, 0xFFFFFFFF - 43, 0, 0, false},
      {"video and sound together", 3, 0x80000000, 0x80000000, 0, 0, false},
      {"thumbnail with its header", 12, 0, 0, 0xFFFFFFE0, 100, false},
      {"largest picture", 8, 0, 0, 0, 0xFFFFFFFF, true},
  };
  for (const Case& c : cases) {
    Record r;
    r.type = c.type;
    r.frames = 10;
    r.videoSize = c.video;
    r.soundSize = c.sound;
    r.thumbSize = c.thumb;
    r.imageSize = c.image;
    const Bytes raw = EncodeRecord(r);
    CameraObjectInfo info;
    std::memcpy(&info, raw.data(), sizeof info);
    EXPECT_EQ(bool(mCamPTP_ConvertObjectInfo(&info)), c.accepted) << c.what;
  }
}

// ---- Opening ----

Bytes Pattern(size_t n, int seed) {
  Bytes b(n);
  // The factor 131 alone would repeat every 256 bytes, making all 512-byte blocks equal. Adding i
  // >> 9 shifts each block by one from the block before, so a block read twice or skipped changes
  // the result.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 131 + seed * 7 + (i >> 9)) & 0xFF);
  return b;
}

StoredObject Picture(uint32_t imageSize, uint32_t thumbWidth = 0, uint32_t thumbHeight = 0) {
  Record r;
  // A thumbnail width of 0 gives a plain picture (type 8) without a thumbnail part; otherwise the
  // type is 12 and the part holds three bytes for each pixel.
  r.type = thumbWidth ? 12 : 8;
  r.imageSize = imageSize;
  r.imageWidth = 640;
  r.imageHeight = 480;
  r.thumbWidth = uint16_t(thumbWidth);
  r.thumbHeight = uint16_t(thumbHeight);
  r.thumbSize = thumbWidth * thumbHeight * 3;
  StoredObject object;
  object.record = EncodeRecord(r);
  object.parts[CAMERA_PART_IMAGE] = Pattern(imageSize, 1);
  if (thumbWidth) object.parts[CAMERA_PART_THUMBNAIL] = Pattern(r.thumbSize, 2);
  return object;
}

using OpenTest = AccessTest;

// Handle 0x19000007 names storage 9, and the record, open and read calls go there although the
// storage argument is 0. The argument matters for closing the object opened before: the second
// call passes 5, and the close goes to 5 while the new object is opened on 3.
TEST_F(OpenTest, OpensWithTheHandlesStorageAndClosesThePreviousObject) {
  camera.Store(7, Picture(1000));
  camera.Store(8, Picture(2000));
  ASSERT_TRUE(mCamPTP_OpenObject(&objects, 0x19000007, 0, TRUE));
  EXPECT_TRUE(objects.ObjectOpen);
  EXPECT_EQ(objects.OpenObject, 7u);
  ASSERT_TRUE(mCamPTP_OpenObject(&objects, 0x13000008, 5, TRUE));
  EXPECT_EQ(objects.OpenObject, 8u);
  EXPECT_EQ(+objects.Info.ImageSize, 2000u);

  const std::vector<std::tuple<CameraCall::Kind, int, uint32_t>> expected = {
      {CameraCall::Info, 9, 7},  {CameraCall::Open, 9, 7}, {CameraCall::Read, 9, 7},  // header read
      {CameraCall::Close, 5, 7},                                                      // the given storage
      {CameraCall::Info, 3, 8},  {CameraCall::Open, 3, 8}, {CameraCall::Read, 3, 8},
  };
  ASSERT_EQ(camera.calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(camera.calls[i].kind, std::get<0>(expected[i])) << i;
    EXPECT_EQ(camera.calls[i].storage, std::get<1>(expected[i])) << i;
    EXPECT_EQ(camera.calls[i].id, std::get<2>(expected[i])) << i;
  }
  EXPECT_EQ(camera.calls[2].part, CAMERA_PART_HEADER);
  EXPECT_EQ(camera.calls[2].length, 512u);
}

TEST_F(OpenTest, AnyFailingStepFailsTheOpening) {
  Clip clip = MakeClip(1, {SyntheticFrame(100, 1)});
  camera.Store(2, Picture(1000));
  struct Case {
    const char* what;
    std::function<void()> inject;
  };
  const Case cases[] = {
      {"close of the previous object", [&] { camera.FailNext(CameraCall::Close, 0); }},
      {"record", [&] { camera.FailNext(CameraCall::Info, 0); }},
      {"clip index", [&] { PoolFailAllocations(CAMPTP_POOL_TAG, 0, 1); }},
      {"open", [&] { camera.FailNext(CameraCall::Open, 0); }},
      {"header read", [&] { camera.FailNext(CameraCall::Read, 0); }},
  };
  for (const Case& c : cases) {
    // Object 2 is opened before the failure is injected, so the failure hits the second opening,
    // which then also has an object to close. FailNext takes the number of calls to let pass
    // first; 0 fails the next call of that kind.
    ASSERT_TRUE(Open(2, Picture(1000)));
    c.inject();
    EXPECT_FALSE(Open(1, clip.Object())) << c.what;
    // Even a refused close leaves nothing marked open here, unlike a direct call of
    // mCamPTP_CloseObject, which keeps the object.
    EXPECT_FALSE(objects.ObjectOpen) << c.what;
    PoolClearFailures();
  }
  // The record of an object that cannot be described is refused like a failing read.
  clip.record.videoSize = 0xFFFFFF00;
  EXPECT_FALSE(Open(1, clip.Object()));
}

// The object stays marked open after a refused close so that the close can be repeated. If the
// mark were dropped, the second call would find nothing to do and the camera would keep the object
// open.
TEST_F(OpenTest, CloseForgetsTheObjectOnlyWhenTheCameraAcceptsIt) {
  ASSERT_TRUE(Open(3, Picture(100)));
  camera.FailNext(CameraCall::Close, 0);
  EXPECT_FALSE(mCamPTP_CloseObject(&objects, 0));
  EXPECT_TRUE(objects.ObjectOpen);
  EXPECT_TRUE(mCamPTP_CloseObject(&objects, 0));
  EXPECT_FALSE(objects.ObjectOpen);
  EXPECT_FALSE(camera.open);
  EXPECT_TRUE(mCamPTP_CloseObject(&objects, 0)) << "nothing open: nothing to do";
}

// ---- Part reads ----

using PartReadTest = AccessTest;

// Lengths of the camera reads from call number `from` onwards. Callers note calls.size() before a
// step, so the header read made while opening is not counted.
std::vector<ULONG> ReadLengths(const FakeCamera& camera, size_t from) {
  std::vector<ULONG> lengths;
  for (size_t i = from; i < camera.calls.size(); ++i)
    if (camera.calls[i].kind == CameraCall::Read) lengths.push_back(camera.calls[i].length);
  return lengths;
}

TEST_F(PartReadTest, ReadsWholeBlocksAndContinuesFromTheCache) {
  const StoredObject picture = Picture(20000);
  const Bytes& image = picture.parts.at(CAMERA_PART_IMAGE);
  ASSERT_TRUE(Open(5, picture));
  struct Step {
    ULONG offset, length;
    std::vector<ULONG> requests;  // what the camera is asked for
  };
  // The camera is asked for whole 512-byte blocks, at most 4,096 bytes at a time: 10,000 bytes
  // become 10,240, in three requests. The last step needs 8,224 bytes and asks for 8,704, which
  // runs past the end of the 20,000-byte part.
  const Step steps[] = {
      {0, 10000, {4096, 4096, 2048}},  // leaves bytes 9,728 to 10,239 in the cache
      {10000, 240, {}},                // the rest of that block, from the cache
      {10240, 1000, {1024}},
      {11240, 10, {}},  // a few bytes from the middle of the cached block
      {11250, 14, {}},
      {11264, 512, {512}},
      {11776, 8224, {4096, 4096, 512}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.offset);
    const size_t before = camera.calls.size();
    Bytes out(s.length);
    ASSERT_TRUE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, s.offset, s.length, out.data()));
    EXPECT_EQ(ReadLengths(camera, before), s.requests);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), image.begin() + s.offset));
  }
  EXPECT_FALSE(camera.protocolViolated);
}

TEST_F(PartReadTest, RefusesReadsThatDoNotContinueThePart) {
  // The picture has a thumbnail, so the refusal of the other part below comes from changing parts
  // in the middle and not from a part that is absent.
  ASSERT_TRUE(Open(5, Picture(20000, 10, 10)));
  Bytes out(600);
  EXPECT_FALSE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 100, 10, out.data())) << "must start at 0";
  ASSERT_TRUE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 0, 600, out.data()));
  EXPECT_FALSE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 0, 10, out.data())) << "again from 0";
  EXPECT_FALSE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 1000, 10, out.data())) << "a gap";
  EXPECT_FALSE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_THUMBNAIL, 5, 600, 10, out.data())) << "other part";
  // The refused calls have not moved the position: the part still continues at 600, out of the
  // block already cached.
  EXPECT_TRUE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 600, 10, out.data()));
}

TEST_F(PartReadTest, AFailedCameraReadEndsThePartUntilTheObjectIsOpenedAgain) {
  const StoredObject picture = Picture(20000);
  ASSERT_TRUE(Open(5, picture));
  Bytes out(10000);
  camera.FailNext(CameraCall::Read, 1);  // the second request of the read
  EXPECT_FALSE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 0, 10000, out.data()));
  // Starting again at 0 is refused as well, since the first request had already taken 4,096 bytes
  // from the camera. A new opening is what starts the part afresh.
  EXPECT_FALSE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 0, 10000, out.data()));
  PoolFailAllocations(CAMPTP_POOL_TAG, 0, 1);
  ASSERT_TRUE(Open(5, picture));  // the record and the index need no pool; the bounce buffer does
  EXPECT_FALSE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 0, 10000, out.data()));
  // The failed allocation came before any camera request and used up the injected failure, so the
  // position is still 0 and the same read works.
  EXPECT_TRUE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 0, 10000, out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), picture.parts.at(CAMERA_PART_IMAGE).begin()));
  // A read refused before the camera was asked can be repeated, also when it began in the cached block.
  PoolFailAllocations(CAMPTP_POOL_TAG, 0, 1);
  // Bytes 10,000 to 10,239 are in the cached block and the rest needs the camera. The failed call
  // must leave the position at 10,000 even though it could serve the first 240 bytes; otherwise
  // the repeated call would no longer continue the part.
  EXPECT_FALSE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 10000, 1000, out.data()));
  EXPECT_TRUE(mCamPTP_ReadObject(&objects, 0, CAMERA_PART_IMAGE, 5, 10000, 1000, out.data()));
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 1000, picture.parts.at(CAMERA_PART_IMAGE).begin() + 10000));
}

TEST_F(PartReadTest, PicturesAreTheirImagePart) {
  const StoredObject picture = Picture(5001);
  ASSERT_TRUE(Open(6, picture));
  ASSERT_EQ(ObjectSize(), 5001u);
  // The requests are 700, 13 and 4,096 bytes and then the remaining 192, so they start off the
  // block boundaries and end at an odd size.
  const auto bytes = Fetch(5001, {700, 13, 4096});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, picture.parts.at(CAMERA_PART_IMAGE));
  Bytes extra(1);
  EXPECT_FALSE(mCamPTP_UploadObject(&objects, 5001, extra.data(), 1)) << "past the end of the picture";
}

// ---- Thumbnails ----

using ThumbTest = AccessTest;

TEST_F(ThumbTest, BitmapHeaderThenThePartInRequestsOfAnySize) {
  const StoredObject picture = Picture(3000, 80, 60);
  const Bytes& pixels = picture.parts.at(CAMERA_PART_THUMBNAIL);
  ASSERT_TRUE(Open(9, picture, false));  // as GetThumb opens it
  const ULONG total = mCamPTP_ThumbObjectSize(&objects.Info);
  ASSERT_EQ(total, 40u + 80 * 60 * 3);

  Bytes thumb(total);
  // Fifty bytes cover the 40-byte header and the first 10 pixel bytes, so this request crosses
  // from built bytes to bytes read from the camera.
  ASSERT_TRUE(mCamPTP_UploadThumb(&objects, 0, thumb.data(), 50, &objects.Info));
  EXPECT_EQ(Le32(thumb, 0), 40u);            // biSize
  EXPECT_EQ(int32_t(Le32(thumb, 4)), 80);    // biWidth
  EXPECT_EQ(int32_t(Le32(thumb, 8)), -60);   // biHeight: rows top to bottom
  EXPECT_EQ(Le16(thumb, 12), 1);             // biPlanes
  EXPECT_EQ(Le16(thumb, 14), 24);            // biBitCount
  EXPECT_EQ(Le32(thumb, 16), 0u);            // BI_RGB
  EXPECT_EQ(Le32(thumb, 20), 80u * 60 * 3);  // biSizeImage
  for (size_t at = 24; at < 40; ++at) EXPECT_EQ(thumb[at], 0) << at;
  EXPECT_TRUE(std::equal(thumb.begin() + 40, thumb.begin() + 50, pixels.begin()));

  // The requests grow as 1, 5, 13, 29 bytes and so on, and the last is cut to what is left. Each
  // one starts where the one before ended, as the reader demands.
  for (ULONG at = 50, n = 1; at < total; at += n, n = n * 2 + 3) {
    n = std::min(n, total - at);
    ASSERT_TRUE(mCamPTP_UploadThumb(&objects, at, thumb.data() + at, n, &objects.Info)) << at;
  }
  EXPECT_TRUE(std::equal(thumb.begin() + 40, thumb.end(), pixels.begin()));
  EXPECT_FALSE(mCamPTP_UploadThumb(&objects, 40, thumb.data(), 1, &objects.Info)) << "not where it stands";

  // With a file header in front it is a bitmap that the image tools read as 80 x 60.
  TempDir dir;
  // The 14-byte file header holds the letters BM, the file size, a zero and the offset of the
  // pixels, in little-endian order. That offset is 14 + 40 = 54 because a 24-bit bitmap has no
  // colour table here.
  Bytes bmp = {'B', 'M'};
  const uint32_t fileHeader[] = {14 + total, 0, 14 + 40};
  for (uint32_t v : fileHeader)
    for (int i = 0; i < 4; ++i) bmp.push_back(uint8_t(v >> (8 * i)));
  bmp.insert(bmp.end(), thumb.begin(), thumb.end());
  WriteFile(dir.File("thumb.bmp"), bmp);
  EXPECT_EQ(Shell("identify -format '%w %h' " + dir.File("thumb.bmp")), "80 60");
}

// ---- MJPEG frame buffer ----

class FrameBufferTest : public AccessTest {
 protected:
  // The record gets the real length of `video`, but the frame count is the caller's. The buffer
  // goes by the bytes and not by that count: the refill test gets 40 frames from a record that
  // announces 1.
  bool OpenVideo(uint32_t id, const Bytes& video, uint16_t frames = 1) {
    Clip clip = MakeClip(1, {});
    clip.video = video;
    clip.record.videoSize = uint32_t(video.size());
    clip.record.frames = frames;
    return Open(id, clip.Object());
  }
  // Every frame the buffer yields, in order.
  std::vector<Bytes> Frames() {
    std::vector<Bytes> frames;
    // The loop ends at the first refresh that finds no complete frame, whether the part is used up
    // or a read failed. Each frame is copied at once because the pointer leads into the buffer,
    // which a later refresh may refill.
    while (mCamPTP_RefreshImageBuffer(&objects, &objects.Info)) {
      ULONG length = 0;
      const UCHAR* frame = mCamPTP_GetJPEG(&objects, &length);
      frames.emplace_back(frame, frame + length);
    }
    return frames;
  }
};

TEST_F(FrameBufferTest, CutsTheVideoPartIntoFramesAcrossRefills) {
  // More than the buffer holds, in frames of varied sizes with bytes between some of them.
  std::vector<Bytes> expected;
  Bytes video;
  for (int i = 0; i < 40; ++i) {
    expected.push_back(SyntheticFrame(4001 + (i * 2777) % 9000, uint8_t(i + 1)));
    video.insert(video.end(), expected.back().begin(), expected.back().end());
    // The last of these bytes, FF, stands directly before the next frame's FF D8, so the start
    // must also be found in FF FF D8. After the last frame (i = 39) they end the part, and the
    // read position must still reach them.
    if (i % 3 == 0) video.insert(video.end(), {0x00, 0x12, 0xFF});
  }
  ASSERT_GT(video.size(), CAMPTP_FRAME_BUFFER_SIZE);
  ASSERT_TRUE(OpenVideo(4, video));
  EXPECT_EQ(Frames(), expected);
  EXPECT_EQ(objects.VideoReadPosition, video.size()) << "the video part is read once";
  EXPECT_FALSE(camera.protocolViolated);
}

TEST_F(FrameBufferTest, FrameMarkersFollowTheJpegStructure) {
  // The table segment announces 0x43 = 67 bytes, more than the whole 20-byte video, so the frame
  // can't be found by skipping that length. The markers in the table have to be passed over until
  // FF DD, and the frame ends at the FF D9 after it.
  const Bytes tables = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0xFF, 0xD9, 0xFF, 0xD8, 0x01,  // FF D9 in a table
                        0xFF, 0xDD, 0x00, 0x04, 0x00, 0x10, 0x22, 0xFF, 0xD9};
  struct Case {
    const char* what;
    Bytes video;
    std::vector<Bytes> frames;
  };
  // In the case of the second start, neither the whole run nor the part from the second FF D8
  // counts as a frame. The oversized frame is 2 bytes longer than the buffer, so its start and end
  // can't be held together.
  const Case cases[] = {
      {"a quantisation table holding FF D9 and FF D8", tables, {tables}},
      {"junk before the frame",
       Bytes{0x01, 0xFF, 0x00, 0xFF, 0xD8, 0x33, 0xFF, 0xD9, 0x44},
       {Bytes{0xFF, 0xD8, 0x33, 0xFF, 0xD9}}},
      {"a frame that starts again before it ends", Bytes{0xFF, 0xD8, 0x01, 0xFF, 0xD8, 0x02, 0xFF, 0xD9}, {}},
      {"a frame without its end", Bytes{0xFF, 0xD8, 0x01, 0x02, 0xFF}, {}},
      {"a frame larger than the buffer", SyntheticFrame(CAMPTP_FRAME_BUFFER_SIZE + 2, 7), {}},
  };
  uint32_t id = 20;
  for (const Case& c : cases) {
    ASSERT_TRUE(OpenVideo(++id, c.video)) << c.what;
    EXPECT_EQ(Frames(), c.frames) << c.what;
  }
}

TEST_F(FrameBufferTest, BytesLeftFromAnEarlierClipAreNeverScanned) {
  // A long clip fills the whole buffer with its frames...
  Bytes earlier;
  while (earlier.size() < CAMPTP_FRAME_BUFFER_SIZE) {
    const Bytes frame = SyntheticFrame(1000, 9);
    earlier.insert(earlier.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(OpenVideo(1, earlier));
  ASSERT_TRUE(mCamPTP_RefreshImageBuffer(&objects, &objects.Info));

  // ...then a short clip whose only frame is cut short: the old frame ends after it must not complete it.
  Bytes cut = SyntheticFrame(1500, 5);
  // The cut frame has a start but no end. The earlier clip's first frame ended with FF D9 at bytes
  // 998 and 999, so a scan going past byte 700 into the old content would return a mixed frame of
  // 1,000 bytes.
  cut.resize(700);
  ASSERT_TRUE(OpenVideo(2, cut));
  EXPECT_TRUE(Frames().empty());

  // And a short clip with one whole frame yields that frame and nothing after it.
  const Bytes single = SyntheticFrame(600, 6);
  ASSERT_TRUE(OpenVideo(3, single));
  EXPECT_EQ(Frames(), std::vector<Bytes>{single});
}

TEST_F(FrameBufferTest, AFailingReadYieldsNoFrame) {
  ASSERT_TRUE(OpenVideo(4, SyntheticFrame(3000, 3)));
  // Opening has already made its header read, so the failure hits the first read of the video
  // part.
  camera.FailNext(CameraCall::Read, 0);
  EXPECT_FALSE(mCamPTP_RefreshImageBuffer(&objects, &objects.Info));
  ULONG length = 0;
  EXPECT_EQ(mCamPTP_GetJPEG(&objects, &length), nullptr);
}

}  // namespace
}  // namespace clips_test
