// Block reads against a scripted driver that answers the still-image requests itself, for what the emulated
// camera cannot do: a data phase that delivers fewer bytes than asked, claims more than the room, or fails. Each
// gives its status, ends the block read (the next block is refused as none is in progress), cancels the
// transaction and gives the session lock back; the video property results the driver may leave are mapped.
#include <gtest/gtest.h>

#include <qdc518u/loaded_library.h>

#include "../core/fake_camera_driver.h"

#include <qdc518/control_codes.h>

#include <platform/pnp_manager.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <jpeg_check.h>

namespace {

constexpr uint32_t kPicture = 0x10000001, kPictureSize = 20000;
constexpr uint16_t kGetObjectInfo = 0x1008, kGetObject = 0x1009;

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }

// How the scripted camera answers the object's data phases.
struct Script {
  std::mutex mutex;
  int dataPhase = 0;       // data phases of GetObject so far
  int faultyPhase = -1;    // the one answered wrongly (0 = the first block's)
  int32_t chunkChange = 0; // what the faulty phase claims beyond the room (negative: fewer bytes)
  uint8_t faultyResult = 0;  // its result byte instead (when not 0)
  int locks = 0, unlocks = 0, cancels = 0;
  uint8_t vpiResult = 0;   // the video property requests' result byte (0xFF: left as sent)
  // A picture of its own instead of 20000 filler bytes, and the size its description gives.
  std::vector<uint8_t> object;
  uint32_t delivered = 0;
  uint32_t width = 320, height = 240;
};

Script& script() {
  static Script s;
  return s;
}

fake_camera::Reply Answer(fake_camera::Request& r) {
  Script& s = script();
  std::lock_guard<std::mutex> g(s.mutex);
  std::vector<uint8_t>& b = r.buffer;
  b[0] = 0;
  switch (r.code) {
    case IOCTL_PTP_OPEN: put32(b, 8, 7); break;
    case IOCTL_PTP_GET_VERSION: put16(b, 8, 81); break;
    case IOCTL_PTP_LOCK: ++s.locks; break;
    case IOCTL_PTP_UNLOCK: ++s.unlocks; break;
    case IOCTL_PTP_COMMAND: ++s.cancels; break;
    case IOCTL_PTP_TRANSFER: {
      const uint16_t phase = static_cast<uint16_t>(b[8] | b[9] << 8), code = static_cast<uint16_t>(b[10] | b[11] << 8);
      const uint32_t room = get32(b, 20);
      if (phase == 3) {
        put16(b, 10, 0x2001);
        put32(b, 20, 0);
      } else if (phase == 2 && code == kGetObjectInfo) {
        std::vector<uint8_t> info(60, 0);
        put16(info, 4, 0x3801);
        put32(info, 8, s.object.empty() ? kPictureSize : static_cast<uint32_t>(s.object.size()));
        put32(info, 26, s.width);
        put32(info, 30, s.height);
        put32(b, 16, 60);
        put32(b, 20, 60);
        put32(b, 24, 0);
        std::copy(info.begin(), info.end(), b.begin() + 28);
      } else if (phase == 2 && code == kGetObject) {
        const bool faulty = s.dataPhase++ == s.faultyPhase;
        if (faulty && s.faultyResult != 0) {
          b[0] = s.faultyResult;
          break;
        }
        if (!s.object.empty()) {
          const uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(s.object.size()) - s.delivered);
          put32(b, 16, static_cast<uint32_t>(s.object.size()));
          put32(b, 20, n);
          put32(b, 24, s.delivered);
          std::copy(s.object.begin() + s.delivered, s.object.begin() + s.delivered + n, b.begin() + 28);
          s.delivered += n;
          break;
        }
        put32(b, 16, kPictureSize);
        put32(b, 20, faulty ? static_cast<uint32_t>(int64_t(room) + s.chunkChange) : room);
        std::fill(b.begin() + 28, b.end(), 0x5A);
      }
      break;
    }
    default:
      if (QdcFunctionNumber(r.code) >= 0x300 && QdcFunctionNumber(r.code) < 0x400) b[0] = s.vpiResult;
  }
  return {};
}

class ScriptedBlocks : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      Script& s = script();
      std::lock_guard<std::mutex> g(s.mutex);
      s.dataPhase = 0;
      s.faultyPhase = -1;
      s.chunkChange = 0;
      s.faultyResult = 0;
      s.locks = s.unlocks = s.cancels = 0;
      s.vpiResult = 0;
      s.object.clear();
      s.delivered = 0;
      s.width = 320;
      s.height = 240;
    }
    fake_camera::set_handler(Answer);
    platform::pnp::wait_idle();
    std::string missing;
    ASSERT_TRUE(lib.load(&missing)) << missing;
    ASSERT_EQ(lib.QDCI_HandleOpen(1, &handle), QDCI_STATUS_SUCCESS);
  }
  void TearDown() override {
    lib.QDCI_HandleClose(&handle);
    lib.unload();
  }

  platform::machine::TestMachine machine_{fake_camera::machine(1)};
  CameraLibrary lib;
  QDCI_HANDLE handle = nullptr;
};

TEST_F(ScriptedBlocks, AShortLongOrFailedDataPhaseEndsTheBlockReadWithItsStatus) {
  struct Case {
    const char* what;
    int phase;
    int32_t change;
    uint8_t result;
    uint32_t status;
  } cases[] = {
      {"short first block", 0, -1, 0, QDCI_STATUS_BLOCK_BAD_SIZE},
      {"short next block", 1, -100, 0, QDCI_STATUS_BLOCK_BAD_SIZE},
      {"over-long next block", 1, 5, 0, QDCI_STATUS_BLOCK_BAD_SIZE},
      {"empty next block", 1, -4096, 0, QDCI_STATUS_BLOCK_BAD_SIZE},
      {"bulk failure", 1, 0, 0x35, QDCI_STATUS_BULK_FAILED},
  };
  std::vector<uint8_t> buffer(4096);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int locksBefore, cancelsBefore;
    {
      std::lock_guard<std::mutex> g(script().mutex);
      script().dataPhase = 0;
      script().faultyPhase = c.phase;
      script().chunkChange = c.change;
      script().faultyResult = c.result;
      locksBefore = script().locks;
      cancelsBefore = script().cancels;
    }
    uint32_t got = 0, done = 0;
    uint32_t status = lib.QDCI_ReadFirstBlock(handle, kPicture, buffer.data(), 4096, &got, 0);
    if (c.phase == 1) {
      ASSERT_EQ(status, QDCI_STATUS_MORE_DATA);
      status = lib.QDCI_ReadNextBlock(handle, buffer.data(), 4096, &got, &done, 0);
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(lib.QDCI_ReadNextBlock(handle, buffer.data(), 4096, &got, &done, 0),
              QDCI_STATUS_NO_CURRENT_BLOCK_TRANSFER)
        << "the block state was reset";
    std::lock_guard<std::mutex> g(script().mutex);
    EXPECT_EQ(script().locks - locksBefore, 1) << "one session lock for the whole read";
    EXPECT_EQ(script().locks, script().unlocks) << "and it was given back";
    EXPECT_EQ(script().cancels - cancelsBefore, 1) << "the half-done transaction was cancelled";
  }
}

TEST_F(ScriptedBlocks, AWholeReadTakesTheSessionLockOnceAndGivesItBackAtTheEnd) {
  std::vector<uint8_t> buffer(kPictureSize);
  uint32_t got = 0, done = 0;
  int locksBefore;
  {
    std::lock_guard<std::mutex> g(script().mutex);
    locksBefore = script().locks;
  }
  uint32_t status = lib.QDCI_ReadFirstBlock(handle, kPicture, buffer.data(), 8192, &got, 0);
  while (status == QDCI_STATUS_MORE_DATA) status = lib.QDCI_ReadNextBlock(handle, buffer.data(), 8192, &got, &done, 0);
  EXPECT_EQ(status, QDCI_STATUS_SUCCESS);
  EXPECT_EQ(done, kPictureSize);
  std::lock_guard<std::mutex> g(script().mutex);
  EXPECT_EQ(script().locks - locksBefore, 1);
  EXPECT_EQ(script().locks, script().unlocks);
}

TEST_F(ScriptedBlocks, VideoPropertyResultsAreMappedIncludingAByteTheDriverLeftUntouched) {
  QDCPI_HANDLE h = nullptr;
  ASSERT_EQ(lib.QDCPI_HandleOpen(1, &h), QDCPI_STATUS_SUCCESS);
  const GUID set = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  uint16_t value = 0;
  struct Case {
    uint8_t result;
    uint32_t status;
  } cases[] = {{0x00, 0x00}, {0xFF, 0x00}, {0x01, 0x02}, {0x03, 0x02}, {0x04, 0x03}, {0x05, 0x04},
               {0x20, 0x20}, {0x21, 0x21}, {0x22, 0x30}, {0x07, 0x01}, {0x81, 0x01}};
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(script().mutex);
      script().vpiResult = c.result;
    }
    EXPECT_EQ(lib.QDCPI_PropertyGet(h, &set, 1, 2, &value), c.status) << "result " << int(c.result);
  }
  EXPECT_EQ(lib.QDCPI_HandleClose(&h), QDCPI_STATUS_SUCCESS);
}

// A grey-blue JPEG of the given size, made by libjpeg.
std::vector<uint8_t> MakeJpeg(uint32_t width, uint32_t height) {
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  for (size_t i = 0; i < rgb.size(); i += 3) {
    rgb[i] = 40;
    rgb[i + 1] = 90;
    rgb[i + 2] = 200;
  }
  return qdcemu::testing::encode_plain(rgb, width, height);
}

// The picture is decoded at the size its JPEG header gives; a description that says otherwise is refused rather
// than decoded into a picture of the wrong size.
TEST_F(ScriptedBlocks, APictureWhoseHeaderDisagreesWithItsDescriptionIsNotDecoded) {
  struct Case {
    uint32_t jpegWidth, jpegHeight, infoWidth, infoHeight;
    uint32_t status;
  } cases[] = {
      {64, 48, 64, 48, QDCI_STATUS_SUCCESS},
      {64, 48, 32, 24, QDCI_STATUS_DECODE_FAILED},   // a larger picture than described
      {64, 48, 64, 96, QDCI_STATUS_DECODE_FAILED},   // a smaller one
      {64, 48, 0, 0, QDCI_STATUS_DECODE_FAILED},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> g(script().mutex);
      script().object = MakeJpeg(c.jpegWidth, c.jpegHeight);
      script().delivered = 0;
      script().width = c.infoWidth;
      script().height = c.infoHeight;
    }
    std::vector<uint8_t> preview(QDCI_PREVIEW_SIZE);
    EXPECT_EQ(lib.QDCI_ReadPreview(handle, kPicture, preview.data(), QDCI_PREVIEW_SIZE, 0), c.status)
        << c.infoWidth << " x " << c.infoHeight;
    if (c.status == QDCI_STATUS_SUCCESS) {
      EXPECT_NEAR(preview[40], 200, 8) << "blue first";
      EXPECT_NEAR(preview[42], 40, 8) << "red last";
    }
  }
}

}  // namespace
