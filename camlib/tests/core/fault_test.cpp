// The PTP client against a scripted driver, for what the emulated camera never does: replies shorter than the
// request, result bytes the driver never set, chunks longer than the room or beyond the total, chunks that do not
// move on, absurd totals, a wrong interface version, refused opens and locks. The library's objects are linked in,
// so the operations the still-camera interface runs are driven directly.
#include <gtest/gtest.h>

#include "camera_connection.h"
#include "fake_camera_driver.h"
#include "ptp_client.h"

#include <platform/pnp_manager.h>

#include <qdc518/control_codes.h>
#include <qdc518u/still_camera.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

namespace {

using platform::machine::TestMachine;

// These helpers do not check the range, so the buffer must hold the whole value at the given
// offset.
uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
  uint16_t v = 0;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }

// The device number is added to it, so the first camera's channel is 6 and the second's 7, and a
// test can tell which one answered.
constexpr uint32_t kChannel = 5;

// What one data-phase reply claims: total, offset, chunk (bytes are taken from the dataset where they exist).
struct Claim {
  uint32_t total, offset, chunk;
};

// A still-image responder whose transfers the test scripts.
struct Responder {
  uint16_t version = 81;
  std::function<uint8_t(int device)> open = [](int) { return uint8_t{0}; };
  std::function<uint8_t()> lock = [] { return uint8_t{0}; };
  std::vector<uint8_t> dataset;
  std::function<Claim(int call, uint32_t room)> claim;  // null: the dataset in order, as much as the room takes
  uint16_t response = 0x2001;
  uint32_t responseChunk = 0;  // bytes of response parameters (written as the dataset's first bytes)
  // The reply to every transfer may be damaged afterwards.
  std::function<fake_camera::Reply(std::vector<uint8_t>&, uint16_t phase)> damage;
  // dataCalls is more than a counter: the default claim computes its offset from it. A test must
  // set it to 0 before it reads a second dataset.
  int dataCalls = 0, responses = 0, locks = 0, closes = 0;
  std::vector<std::vector<uint8_t>> commands;

  fake_camera::Reply operator()(fake_camera::Request& r) {
    std::vector<uint8_t>& b = r.buffer;
    // Byte 0 is the result and 0 means success. The cases below overwrite it where the test
    // scripts a refusal.
    b[0] = 0;
    switch (r.code) {
      case IOCTL_PTP_OPEN:
      case IOCTL_PTP_OPEN_WIA:
        b[0] = open(r.device);
        put32(b, 8, kChannel + r.device);
        return {};
      case IOCTL_PTP_GET_VERSION: put16(b, 8, version); return {};
      case IOCTL_PTP_CLOSE: ++closes; return {};
      case IOCTL_PTP_LOCK: ++locks; b[0] = lock(); return {};
      case IOCTL_PTP_UNLOCK: return {};
      case IOCTL_PTP_COMMAND: commands.push_back(b); return {};
      case IOCTL_PTP_TRANSFER: break;
      // A code not listed gets a non-zero result, so an unexpected request does not pass for a
      // success.
      default: b[0] = 0x42; return {};
    }
    // In a transfer's buffer the phase is at 8, the code at 10, the total at 16, the room or chunk
    // length at 20, the offset at 24 and the bytes from 28.
    const uint16_t phase = get16(b, 8);
    const uint32_t room = get32(b, 20);
    if (phase == PTP_TRANSFER_DATA) {
      // By default the dataset in order, each chunk as much as the room takes.
      const uint32_t size = uint32_t(dataset.size());
      // For 450 bytes and a room of 200 the offsets are 0, 200 and 400 and the chunks 200, 200 and
      // 50. Capping at the size keeps the subtraction below from wrapping when a further call
      // comes.
      const uint32_t next = std::min(size, uint32_t(dataCalls) * room);
      const Claim c = claim ? claim(dataCalls, room) : Claim{size, next, std::min(room, size - next)};
      ++dataCalls;
      // Copies no more than the room and the dataset allow, while the claim itself is written
      // unchanged. A false claim thus reaches the library without this handler overrunning its own
      // buffers.
      const uint32_t n = std::min({c.chunk, room, uint32_t(dataset.size() > c.offset ? dataset.size() - c.offset : 0)});
      if (n != 0) std::memcpy(b.data() + 28, dataset.data() + c.offset, n);
      put32(b, 16, c.total);
      put32(b, 20, c.chunk);
      put32(b, 24, c.offset);
    } else if (phase == PTP_TRANSFER_RESPONSE) {
      ++responses;
      put16(b, 10, response);
      put32(b, 20, responseChunk);
      if (responseChunk != 0) std::memcpy(b.data() + 28, dataset.data(), std::min<size_t>(room, responseChunk));
    }
    // Runs last, on the finished reply, and for transfers only. Open, lock and close are not
    // affected by it.
    return damage ? damage(b, phase) : fake_camera::Reply{};
  }
};

// Member order matters: machine_ is destroyed before responder_, so requests sent while the
// machine goes down still find the responder that the handler points to.
class FaultTest : public ::testing::Test {
 protected:
  explicit FaultTest(int devices = 1, int64_t clockStart = -1) : machine_(Options(devices, clockStart)) {
    // Must follow the construction of machine_, because building its options clears the handler.
    fake_camera::set_handler([this](fake_camera::Request& r) { return responder_(r); });
    CameraNumbers_CreateMutex();
  }
  ~FaultTest() override {
    // Runs before the members are destroyed, so the library lets go of its handles while the
    // machine still works.
    Ptp_Teardown();
    CameraNumbers_CloseMutex();
  }
  static TestMachine::Options Options(int devices, int64_t clockStart) {
    TestMachine::Options options = fake_camera::machine(devices);
    options.clock_start_ms = clockStart;
    return options;
  }
  // A failed open is recorded but does not stop the test, and the caller then gets null.
  PtpHandle* Open() {
    PtpHandle* handle = nullptr;
    EXPECT_EQ(PtpHandleOpenEx(1, nullptr, &handle, 0), 0u);
    return handle;
  }
  Responder responder_;
  TestMachine machine_;
};

std::vector<uint8_t> Bytes(size_t n) {
  std::vector<uint8_t> b(n);
  // The values run 3, 10, 17 and so on, and repeat only after 256 bytes, so a 200-byte chunk put
  // in the wrong place shows up in a comparison.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + 3);
  return b;
}

TEST_F(FaultTest, ADatasetIsCollectedFromItsChunksAndAnEmptyOneStillEndsWithTheResponse) {
  PtpHandle* h = Open();
  ASSERT_NE(h, nullptr);
  responder_.dataset = Bytes(450);
  uint8_t* data = nullptr;
  uint32_t length = 0;
  ASSERT_EQ(Ptp_GetStorageIDs(h, 3, &data, &length), 0u);
  ASSERT_EQ(length, 450u);
  EXPECT_TRUE(std::equal(data, data + length, responder_.dataset.begin()));
  EXPECT_EQ(responder_.dataCalls, 3) << "200 + 200 + 50";
  // The dataset was allocated by the library, so it goes back through the library's own function.
  Ptp_FreeDataset(data);

  responder_.dataset.clear();
  // Besides resetting the counts checked below, this puts the responder back at the start of its
  // data.
  responder_.dataCalls = responder_.responses = 0;
  EXPECT_EQ(Ptp_GetDeviceInfo(h, 4, &data, &length), 0u);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(responder_.dataCalls, 1);
  EXPECT_EQ(responder_.responses, 1) << "an empty dataset goes on to the response phase";
}

struct ChunkCase {
  const char* what;
  std::function<Claim(int call, uint32_t room)> claim;
  uint32_t status;
};

TEST_F(FaultTest, ChunksThatBreakTheRulesAreNeverCopiedAndEndTheOperation) {
  PtpHandle* h = Open();
  ASSERT_NE(h, nullptr);
  responder_.dataset = Bytes(1000);
  // Some claims are wrong at once, others only after a good first chunk. In the first case the
  // second call claims 200 bytes at offset 200, which ends at 400 with a total of 300.
  const ChunkCase cases[] = {
      {"a chunk beyond the total", [](int call, uint32_t) { return Claim{300, call * 200u, 200}; },
       QDCI_STATUS_BLOCK_BAD_SIZE},
      {"a chunk longer than the room", [](int, uint32_t room) { return Claim{1000, 0, room + 56}; },
       QDCI_STATUS_BLOCK_BAD_SIZE},
      {"an empty chunk before the end", [](int call, uint32_t) { return Claim{400, 0, call == 0 ? 200u : 0u}; },
       QDCI_STATUS_BLOCK_BAD_SIZE},
      {"the same chunk again", [](int, uint32_t) { return Claim{400, 0, 200}; }, QDCI_STATUS_BLOCK_BAD_SIZE},
      {"an offset that wraps", [](int call, uint32_t) { return Claim{400, call == 0 ? 0 : 0xFFFFFF00u, 200}; },
       QDCI_STATUS_BLOCK_BAD_SIZE},
      {"a total no memory will hold", [](int, uint32_t) { return Claim{0xFFFFFFF0u, 0, 200}; },
       QDCI_STATUS_ALLOC_FAILED},
  };
  for (const ChunkCase& c : cases) {
    SCOPED_TRACE(c.what);
    responder_.claim = c.claim;
    responder_.dataCalls = responder_.responses = 0;
    // Neither starting value is a valid result, so the checks below prove that a failed operation
    // sets both outputs itself.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    uint32_t length = 99;
    EXPECT_EQ(Ptp_GetObjectInfo(h, 1, 0x10000001, &data, &length), c.status);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(length, 0u);
    EXPECT_LE(responder_.dataCalls, 2) << "it stops at the first bad chunk";
  }
}

TEST_F(FaultTest, AResponseOtherThanOkDiscardsTheDataAndComesBackAsItsCode) {
  PtpHandle* h = Open();
  responder_.dataset = Bytes(120);
  responder_.response = 0x2002;
  uint8_t* data = nullptr;
  uint32_t length = 0;
  // The 120 bytes arrive in good order. The response phase alone fails the operation, and the data
  // already collected must not reach the caller.
  EXPECT_EQ(Ptp_GetObjectHandles(h, 1, 0xFFFFFFFF, 0, 0, &data, &length), 0xF0002002u);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(length, 0u);
}

TEST_F(FaultTest, TheObjectCountNeedsAWholeResponseParameter) {
  PtpHandle* h = Open();
  // The responder sends response parameters from the dataset's first bytes, so these four read as
  // the little-endian count 9.
  responder_.dataset = {9, 0, 0, 0};
  uint32_t count = 77;
  responder_.responseChunk = 4;
  EXPECT_EQ(Ptp_GetNumObjects(h, 1, 0xFFFFFFFF, 0, 0, &count), 0u);
  EXPECT_EQ(count, 9u);
  // Two bytes are half a parameter. The count must go from 9 back to 0 and not be put together
  // from what arrived.
  responder_.responseChunk = 2;
  EXPECT_EQ(Ptp_GetNumObjects(h, 2, 0xFFFFFFFF, 0, 0, &count), uint32_t{QDCI_STATUS_BLOCK_BAD_SIZE});
  EXPECT_EQ(count, 0u);
}

struct DamageCase {
  const char* what;
  std::function<fake_camera::Reply(std::vector<uint8_t>&)> damage;
  uint32_t transport;  // PTPTransfer's status
};

TEST_F(FaultTest, ShortUntouchedOrFailedRepliesKeepTheirOwnStatusAndLeaveTheCallersRecordAlone) {
  PtpHandle* h = Open();
  ASSERT_NE(h, nullptr);
  // A non-OK code on purpose: if a damaged reply were read as a response, the status would be
  // 0xF0002005 and not the expected one.
  responder_.response = 0x2005;
  const DamageCase cases[] = {
      {"a reply shorter than the request",
       [](std::vector<uint8_t>& b) { return fake_camera::Reply{STATUS_SUCCESS, int64_t(b.size()) - 4}; },
       PTPSTATUS_TRANSPORT_FAILED},
      {"a result byte the driver never set",
       [](std::vector<uint8_t>& b) {
         b[0] = 0xFF;
         return fake_camera::Reply{};
       },
       PTPSTATUS_COMMAND_NOT_ATTEMPTED},
      {"a request the driver fails", [](std::vector<uint8_t>&) { return fake_camera::Reply{STATUS_DEVICE_NOT_READY, 0}; },
       PTPSTATUS_CAMERA_REMOVED},
      {"a result the library does not know",
       [](std::vector<uint8_t>& b) {
         b[0] = 0x55;
         return fake_camera::Reply{};
       },
       PTPSTATUS_INVALID_STATUS},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.what);
    responder_.damage = [&c](std::vector<uint8_t>& b, uint16_t) { return c.damage(b); };
    PtpPhase phase{PTP_TRANSFER_RESPONSE, 0x1008, 4, 0, 0, 0};
    const PtpPhase before = phase;
    EXPECT_EQ(PTPTransfer(h, &phase, 0, nullptr), c.transport) << "never turned into the response code";
    EXPECT_EQ(std::memcmp(&phase, &before, sizeof phase), 0);
    uint8_t* data = nullptr;
    uint32_t length = 0;
    // The same damage seen one layer up, where the operation reports the transport's status in its
    // translated form.
    EXPECT_EQ(Ptp_GetStorageIDs(h, 5, &data, &length), PtpStatusToQdciStatus(c.transport));
    EXPECT_EQ(data, nullptr);
  }
  // The same request without damage gives the response code, so the statuses above came from the
  // damage alone.
  responder_.damage = nullptr;
  PtpPhase phase{PTP_TRANSFER_RESPONSE, 0x1008, 4, 0, 0, 0};
  EXPECT_EQ(PTPTransfer(h, &phase, 0, nullptr), 0xF0002005u) << "a good reply's response code";
}

TEST_F(FaultTest, AChunkLongerThanTheCallersRoomIsNotCopied) {
  PtpHandle* h = Open();
  responder_.dataset = Bytes(300);
  responder_.claim = [](int, uint32_t room) { return Claim{300, 0, room + 100}; };
  // The call is told of 64 bytes and the other 16 are a guard. All 80 must keep their filling.
  std::vector<uint8_t> room(64 + 16, 0xEE);
  PtpPhase phase{PTP_TRANSFER_DATA, 0x1009, 1, 0, 0, 0};
  // The transfer itself succeeds and reports a chunk of 64 + 100 = 164. Rejecting it is left to
  // the layer above, as the last check shows.
  EXPECT_EQ(PTPTransfer(h, &phase, 64, room.data()), 0u);
  EXPECT_EQ(phase.Chunk, 164u) << "the record says what the driver claimed";
  EXPECT_TRUE(std::all_of(room.begin(), room.end(), [](uint8_t b) { return b == 0xEE; }));
  EXPECT_EQ(Ptp_GetObjectData(h, 1, room.data(), 64, &phase), uint32_t{QDCI_STATUS_BLOCK_BAD_SIZE});
}

TEST_F(FaultTest, AWrongInterfaceVersionClosesTheChannelAgain) {
  responder_.version = 80;
  // Starts as a non-null value, like opened below, so the test sees that the failed open clears
  // both.
  PtpHandle* h = reinterpret_cast<PtpHandle*>(1);
  uint8_t opened = 9;
  EXPECT_EQ(PtpHandleOpenEx(1, &opened, &h, 0), uint32_t{PTPSTATUS_DRIVER_VERSION_MISMATCH});
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(opened, 0);
  // The version can only be asked after the channel is open, so a refusal has to close that
  // channel once.
  EXPECT_EQ(responder_.closes, 1);
}

TEST_F(FaultTest, LockRetriesPauseUntilTheTimeOutAndStopWhenTheCameraIsGone) {
  PtpHandle* h = Open();
  // 0x31 is the result that makes the library try again, and here it never changes.
  responder_.lock = [] { return uint8_t{0x31}; };
  EXPECT_EQ(PTPHandleLock(h, 0), uint32_t{PTPSTATUS_LOCK_TIMEDOUT});
  EXPECT_EQ(responder_.locks, 1) << "a time-out of 0 sends the lock request once";

  responder_.locks = 0;
  const DWORD start = GetTickCount();
  EXPECT_EQ(PTPHandleLock(h, 300), uint32_t{PTPSTATUS_LOCK_TIMEDOUT});
  EXPECT_GE(GetTickCount() - start, 300u);
  EXPECT_GE(responder_.locks, 2);
  // 40 tries in 300 ms would be one every 7.5 ms, so a loop without pauses goes far beyond this
  // bound.
  EXPECT_LE(responder_.locks, 40) << "the retries pause between tries";

  responder_.locks = 0;
  responder_.damage = [](std::vector<uint8_t>&, uint16_t) { return fake_camera::Reply{}; };
  // Replaces the handler because damage acts on transfers only, while here the lock request itself
  // has to fail.
  fake_camera::set_handler([this](fake_camera::Request& r) {
    if (r.code == IOCTL_PTP_LOCK) {
      ++responder_.locks;
      return fake_camera::Reply{STATUS_DEVICE_NOT_CONNECTED, 0};
    }
    return responder_(r);
  });
  EXPECT_EQ(PTPHandleLock(h, PTP_LOCK_NO_LIMIT), uint32_t{PTPSTATUS_CAMERA_REMOVED});
  // One request despite the unlimited time-out: a failed request ends the retries, unlike a busy
  // result.
  EXPECT_EQ(responder_.locks, 1);
}

TEST_F(FaultTest, TheCancelRequestCarriesItsEventCodeAndTransaction) {
  PtpHandle* h = Open();
  EXPECT_EQ(Ptp_Cancel(h, 0x01020304), 0u);
  ASSERT_EQ(responder_.commands.size(), 1u);
  const std::vector<uint8_t>& c = responder_.commands[0];
  EXPECT_EQ(get32(c, 4), kChannel + 1);
  EXPECT_EQ(get32(c, 8), 6u) << "room";
  EXPECT_EQ(get32(c, 12), 6u) << "data length";
  EXPECT_EQ(get32(c, 16), 0u) << "direction: to the device";
  EXPECT_EQ(c[20], 0x64);
  // The payload is little-endian: event code 0x4001 as 01 40, then transaction 0x01020304 as 04 03
  // 02 01, six bytes in all.
  EXPECT_EQ(std::vector<uint8_t>(c.begin() + 28, c.begin() + 34), (std::vector<uint8_t>{0x01, 0x40, 4, 3, 2, 1}));
}

// ---- Numbering and the request sender -------------------------------------------------------------------------

void WriteNumber(unsigned number, const std::string& path) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)\\Devices", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  // The value's name is the camera number in decimal and its data the interface path.
  const std::string name = std::to_string(number);
  RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()), DWORD(path.size() + 1));
  RegCloseKey(key);
}

TEST_F(FaultTest, ASearchEndsAfterNumber256WhileADirectOpenReachesAnyNumber) {
  char path[CAMERA_PATH_BUFFER];
  ASSERT_EQ(EnumCameraInterface(path, 1), 1);
  // The one real camera is stored under 257 and 280, and every other number from 1 to 300 names a
  // path that does not exist.
  for (unsigned n = 1; n <= 300; ++n) WriteNumber(n, n == 257 || n == 280 ? path : "\\\\?\\gone#" + std::to_string(n));
  HANDLE device = INVALID_HANDLE_VALUE;
  uint32_t opened = 0;
  EXPECT_EQ(OpenCameraByNumber(&device, 0, 1, &opened), 0) << "the camera numbered 257 is beyond the search";
  EXPECT_EQ(device, INVALID_HANDLE_VALUE);
  EXPECT_EQ(opened, 0u);
  // With a number given, that entry is looked up directly, so the limit of the search does not
  // apply.
  ASSERT_EQ(OpenCameraByNumber(&device, 280, 0, &opened), 1);
  EXPECT_EQ(opened, 280u);
  EXPECT_EQ(CloseCameraDevice(&device), 1);
  // The first close also resets the caller's variable, which is how the second one knows there is
  // nothing to close.
  EXPECT_EQ(CloseCameraDevice(&device), 0) << "a closed handle is left alone";
  EXPECT_EQ(OpenCameraByNumber(&device, 1, 0, &opened), 0) << "a numbered camera that is absent";
}

TEST_F(FaultTest, PathsTooLongToKeepAreNeverNumbered) {
  const std::string longPath = "\\\\?\\" + std::string(CAMERA_PATH_MAX, 'x');
  CameraNumbers_Register(longPath.c_str());
  // Exactly the longest length that is kept. It receives number 1, so the path refused before it
  // used up no number.
  CameraNumbers_Register(std::string(CAMERA_PATH_MAX, 'y').c_str());
  char path[CAMERA_PATH_BUFFER];
  EXPECT_EQ(CameraNumbers_GetPath(path, 1), 1);
  EXPECT_EQ(std::string(path), std::string(CAMERA_PATH_MAX, 'y')) << "259 characters fit; 265 were skipped";
  EXPECT_EQ(CameraNumbers_GetPath(path, 2), 0);
}

// The same just before the tick count wraps: the interval is measured across the wrap.
class FaultTestNearWrap : public FaultTest {
 protected:
  // 0xFFFFFE0C is 500 ms short of the wrap, so the pause of about a second in the shared test
  // crosses it.
  FaultTestNearWrap() : FaultTest(1, 0xFFFFFE0C) {}
};

void PluggedWithinASecondIsNumberedLater(TestMachine& machine) {
  HANDLE device = INVALID_HANDLE_VALUE;
  uint32_t opened = 0;
  // This open refreshes the numbering and starts the interval. The second camera is plugged in
  // after it, too late to be seen by that refresh.
  ASSERT_EQ(OpenCameraByNumber(&device, 1, 0, &opened), 1);
  CloseCameraDevice(&device);
  ASSERT_EQ(machine.bus().plug(2), STATUS_SUCCESS);
  platform::pnp::wait_idle();
  // Less than a second has passed, so the list is not read again and number 2 does not exist yet.
  EXPECT_EQ(OpenCameraByNumber(&device, 2, 0, &opened), 0);
  Sleep(1001);
  ASSERT_EQ(OpenCameraByNumber(&device, 2, 0, &opened), 1);
  EXPECT_EQ(opened, 2u);
  CloseCameraDevice(&device);
}

TEST_F(FaultTest, ACameraPluggedWithinASecondOfARefreshIsNumberedOnlyAtALaterOne) {
  PluggedWithinASecondIsNumberedLater(machine_);
}

TEST_F(FaultTestNearWrap, ACameraPluggedWithinASecondOfARefreshIsNumberedOnlyAtALaterOne) {
  PluggedWithinASecondIsNumberedLater(machine_);
  // The clock began near the top of its range, so a value below 4096 is possible only after a
  // wrap.
  EXPECT_LT(GetTickCount(), 0x1000u) << "the tick count wrapped meanwhile";
}

// Completes the next request the fake driver holds, with result 7.
DWORD WINAPI CompleteWhenHeld(LPVOID) {
  while (!fake_camera::complete_held(0x07)) Sleep(1);
  return 0;
}

TEST_F(FaultTest, AnOverlappedRequestIsPendingUntilTheDriverCompletesIt) {
  PtpHandle* h = Open();
  ASSERT_NE(h, nullptr);
  // Every request is held, so nothing completes until the test calls complete_held.
  fake_camera::set_handler([](fake_camera::Request&) { return fake_camera::Reply{STATUS_SUCCESS, -1, true}; });
  uint8_t request[28] = {};
  OVERLAPPED overlapped{};
  // A manual-reset event stays signalled once the request completes, so a check does not use the
  // signal up.
  overlapped.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  EXPECT_EQ(SendRequestBuffer(h->device, IOCTL_PTP_LOCK, request, sizeof request, nullptr, &overlapped),
            RESULT_PENDING);
  EXPECT_EQ(RequestQuery(&overlapped, request), RESULT_PENDING);
  // A wait that runs out does not cancel the request, which is why it can still be completed on
  // the next line.
  EXPECT_EQ(RequestWait(&overlapped, 100, request), RESULT_PENDING) << "still running after the wait";
  ASSERT_TRUE(fake_camera::complete_held(0x31));
  EXPECT_EQ(RequestWait(&overlapped, 5000, request), 0x31);
  CloseHandle(overlapped.hEvent);

  // Without an overlapped record a request that pends is waited for.
  fake_camera::set_handler([](fake_camera::Request&) { return fake_camera::Reply{STATUS_SUCCESS, -1, true}; });
  // The call below blocks this thread until its request is completed, so another thread has to do
  // that. It is started first and polls until a request is held.
  HANDLE completer = CreateThread(nullptr, 0, CompleteWhenHeld, nullptr, 0, nullptr);
  uint32_t returned = 0;
  EXPECT_EQ(SendRequestBuffer(h->device, IOCTL_PTP_LOCK, request, sizeof request, &returned, nullptr), 0x07);
  // The held reply leaves its byte count at -1, which the fake driver turns into the full output
  // length.
  EXPECT_EQ(returned, sizeof request);
  WaitForSingleObject(completer, INFINITE);
  CloseHandle(completer);
  // Put back before the fixture's teardown, whose requests would otherwise be held with nobody
  // left to complete them.
  fake_camera::set_handler([this](fake_camera::Request& r) { return responder_(r); });
}

class TwoFakeCameras : public FaultTest {
 protected:
  TwoFakeCameras() : FaultTest(2) {}
};

TEST_F(TwoFakeCameras, APlainSearchStopsAtTheFirstCameraWhileTheWiaOpenGoesOn) {
  // The first camera refuses to open and the second accepts.
  responder_.open = [](int device) { return uint8_t(device == 1 ? 0x07 : 0x00); };
  PtpHandle* h = nullptr;
  uint8_t opened = 0;
  EXPECT_EQ(PtpHandleOpenEx(0, &opened, &h, 0), uint32_t{PTPSTATUS_CAMERA_NOT_FOUND});
  EXPECT_EQ(h, nullptr);
  // The last argument selects the WIA open, which passes over the refusing camera and reaches
  // number 2. Its channel, 5 + 2 = 7, confirms which device answered.
  ASSERT_EQ(PtpHandleOpenEx(0, &opened, &h, 1), 0u);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(h->channel, kChannel + 2);
  EXPECT_EQ(PTPHandleClose(h), 0u);
}

}  // namespace
