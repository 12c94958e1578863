// The library as its callers load it, against the real driver on emulated cameras: start-up's language choice,
// camera numbering across unplug, replug, processes and a restart of the machine, and PTP sessions through the
// exported transport (datasets, objects read in chunks, removal, silence, locks and bad handles).
#include <gtest/gtest.h>

#include "library.h"

#include <platform/handles.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>
#include <usbsim/machine.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using camlib_test::Library;
using camlib_test::numbered_path;
using platform::machine::TestMachine;

// Reads in the machine's own byte order through memcpy, so the offset need not be aligned. A read
// that would pass the end gives 0: with six bytes, offset 4 needs eight and yields 0, so a short
// dataset fails the test's comparison.
uint32_t get32(const std::vector<uint8_t>& bytes, size_t offset) {
  uint32_t v = 0;
  if (offset + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

// The camera interface paths as the setup API lists them now.
std::vector<std::string> interface_paths() {
  const GUID guid = {0x85D32A80, 0xB3FE, 0x11D4, {0xA4, 0x46, 0x00, 0x50, 0x04, 0x47, 0x8C, 0xB4}};
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  for (DWORD i = 0;; ++i) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    // The listing has no count to ask for, so the loop runs until the first index that fails. With
    // no camera present that is index 0 and the result is empty.
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &guid, i, &data)) break;
    DWORD needed = 0;
    // Called without a buffer, this fails as intended and only reports the size needed. The second
    // call then fills a buffer of exactly that size.
    SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
    std::vector<char> buffer(needed);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // cbSize is the size of the fixed structure, not of the buffer. The setup API refuses the call
    // when it is anything else.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr))
      paths.push_back(detail->DevicePath);
  }
  SetupDiDestroyDeviceInfoList(set);
  return paths;
}

// A caller's PTP transactions through the exported transport, one transaction id after another.
struct Session {
  // Borrowed, so the Library must outlive the Session. The handle is not closed here either: each
  // test closes its own or leaves it to the library.
  const Library& lib;
  PTP_HANDLE handle = nullptr;
  uint32_t transaction = 0;

  // Runs one operation: the command phase with its parameters, the data phase in chunks of `room` (when `data` is
  // given), the response phase. Returns the first status that is not success.
  uint32_t run(uint16_t code, std::vector<uint32_t> params, std::vector<uint8_t>* data, uint32_t room = 200) {
    // All three phases carry the same id. A run that fails early has still used its number, so the
    // next one never repeats it.
    const uint32_t id = transaction++;
    const uint32_t paramBytes = uint32_t(params.size() * 4);
    PtpPhase command{PTP_TRANSFER_COMMAND, code, id, paramBytes, paramBytes, 0};
    uint32_t status = lib.Transfer(handle, &command, paramBytes, params.empty() ? nullptr : params.data());
    if (status != PTPSTATUS_SUCCESS) return status;
    if (data != nullptr) {
      data->clear();
      std::vector<uint8_t> chunk(room);
      // Declared outside the loop because the library writes Offset, Total and Chunk into it, and
      // the same record goes back in for the next chunk.
      PtpPhase phase{PTP_TRANSFER_DATA, code, id, paramBytes, 0, 0};
      // The total is known only after the first reply, so at least one transfer is sent, even for
      // an empty dataset. 450 bytes with a room of 200 take three rounds of 200, 200 and 50. An
      // empty chunk also ends the loop, so a stalled transfer cannot spin.
      do {
        status = lib.Transfer(handle, &phase, room, chunk.data());
        if (status != PTPSTATUS_SUCCESS) return status;
        // Compared before the bytes are appended, so the offset must equal what has been collected
        // so far: 0, then 200, then 400.
        EXPECT_EQ(phase.Offset, data->size()) << "chunks come in order";
        data->insert(data->end(), chunk.begin(), chunk.begin() + phase.Chunk);
      } while (data->size() < phase.Total && phase.Chunk != 0);
      // Catches the early way out of the loop, where an empty chunk arrived before the total was
      // reached.
      EXPECT_EQ(data->size(), phase.Total);
    }
    // Needed even when the operation has no data phase, since it tells how the camera judged the
    // operation. Its status is the result of the whole run.
    PtpPhase response{PTP_TRANSFER_RESPONSE, code, id, 0, 0, 0};
    return lib.Transfer(handle, &response, 0, nullptr);
  }
};

// Operation codes fixed by the PTP standard, 16 bits wide like the code field of the phase record.
enum : uint16_t {
  kGetDeviceInfo = 0x1001,
  kOpenSession = 0x1002,
  kCloseSession = 0x1003,
  kGetStorageIDs = 0x1004,
  kGetStorageInfo = 0x1005,
  kGetNumObjects = 0x1006,
  kGetObjectHandles = 0x1007,
  kGetObjectInfo = 0x1008,
  kGetObject = 0x1009,
};

// Boots an emulated machine for each test. machine_ is a member and the tests keep their Library
// as a local, so the library is unloaded before the machine goes away.
class CameraTest : public ::testing::Test {
 protected:
  explicit CameraTest(unsigned cameras = 1)
      : machine_({.devices = 0, .more_devices = {usbsim::machine::cameras({.count = cameras})}}) {
    // Lets the cameras finish starting. A test that searched earlier could find no interface yet.
    platform::pnp::wait_idle();
  }
  TestMachine machine_;
};

class TwoCameras : public CameraTest {
 protected:
  TwoCameras() : CameraTest(2) {}
};

// ---- Start-up ------------------------------------------------------------------------------------------------

std::string user_language() {
  // The two failures give different marks, so a test can tell a key that was never created from a
  // key without the value.
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)", 0, KEY_READ, &key) != 0)
    return "<no key>";
  char value[128] = {};
  // One byte is held back and the array starts zeroed, so the text ends with a zero even if the
  // stored string has none.
  DWORD size = sizeof value - 1, type = 0;
  const LONG result = RegQueryValueExA(key, "LanguageName", nullptr, &type, reinterpret_cast<LPBYTE>(value), &size);
  RegCloseKey(key);
  return result == 0 ? value : "<no value>";
}

// Creates the key when it is missing and opens it otherwise. The length written counts the
// terminating zero, as REG_SZ data should.
void set_user_language(const char* name) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Ormaven\\USB Camera (QDC518)", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            0);
  RegSetValueExA(key, "LanguageName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), DWORD(std::strlen(name) + 1));
  RegCloseKey(key);
}

TEST_F(CameraTest, StartUpChoosesTheUsersLanguageAndWritesBackTheOneInUse) {
  { Library lib; ASSERT_TRUE(lib.loaded()); }
  EXPECT_EQ(user_language(), "<no key>") << "the user's key is never created at start-up";
  // "Deutsch" is kept but "deutsch" is replaced by "English", so names are matched by exact case.
  // An unknown name is overwritten in the same way.
  struct Case { const char* stored; const char* after; } cases[] = {
      {"Deutsch", "Deutsch"}, {"deutsch", "English"}, {"Klingon", "English"}, {"English", "English"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    set_user_language(c.stored);
    // Scoped to one round: the library has to be unloaded before the next name is stored, because
    // the choice is made at start-up.
    Library lib;
    ASSERT_TRUE(lib.loaded());
    EXPECT_EQ(user_language(), c.after);
  }
}

TEST_F(CameraTest, UnloadingClosesWhatCallersLeftOpen) {
  // Taken before the first load, so anything the library opens and forgets shows up as a higher
  // count after the block.
  const size_t before = platform::handles::open_count();
  {
    Library lib;
    PTP_HANDLE left[2] = {};
    ASSERT_EQ(lib.Open(1, nullptr, &left[0]), 0u);
    // One camera can be opened twice. Only this second handle takes the lock, so unloading has to
    // release a lock as well as close handles.
    ASSERT_EQ(lib.Open(1, nullptr, &left[1]), 0u);
    ASSERT_EQ(lib.Lock(left[1], 0), 0u);
  }
  EXPECT_EQ(platform::handles::open_count(), before) << "no device handle, mutex or event of the library is left";
  Library lib;
  PTP_HANDLE h = nullptr;
  ASSERT_EQ(lib.Open(1, nullptr, &h), 0u);
  // A time-out of 0 allows a single try, so a lock surviving from the unloaded library would fail
  // here at once.
  EXPECT_EQ(lib.Lock(h, 0), 0u) << "the lock went with its handle";
  EXPECT_EQ(lib.Close(h), 0u);
}

TEST_F(CameraTest, ExportsTheTransportByItsNames) {
  Library lib;
  for (const char* name : {"PTPGetErrorText", "PTPHandleOpen", "PTPHandleClose", "PTPHandleLock", "PTPHandleUnlock",
                           "PTPTransfer", "PTPCommand", "PTPWaitEvent"})
    EXPECT_NE(lib.entry(name), nullptr) << name;
  EXPECT_EQ(lib.entry("Ptp_GetObjectInfo"), nullptr) << "internal operations stay hidden";
  EXPECT_EQ(lib.entry("OpenCameraByNumber"), nullptr);
}

TEST(ErrorText, NamesCutToTheBufferAndUnknownCodes) {
  Library lib;
  ASSERT_TRUE(lib.loaded());
  char text[64];
  // A length of 5 leaves room for four characters and the terminator, hence "PTPS".
  EXPECT_EQ(lib.ErrorText(PTPSTATUS_SUCCESS, text, 5), 0u);
  EXPECT_STREQ(text, "PTPS");
  EXPECT_EQ(lib.ErrorText(PTPSTATUS_CAMERA_REMOVED, text, sizeof text), 0u);
  EXPECT_STREQ(text, "PTPSTATUS_CAMERA_REMOVED");
  // An unknown code returns 1 but still fills the buffer with a fixed text.
  EXPECT_EQ(lib.ErrorText(27, text, sizeof text), 1u);
  EXPECT_STREQ(text, "Unknown Error Code");
  EXPECT_EQ(lib.ErrorText(0, nullptr, 10), 5u);
  std::memset(text, 'x', sizeof text);
  lib.ErrorText(0, text, 0);
  EXPECT_EQ(text[0], 'x') << "a length of 0 writes nothing";
}

// ---- Numbering -----------------------------------------------------------------------------------------------

TEST_F(TwoCameras, NumbersStayWithTheirPortAcrossUnplugAndReplug) {
  Library lib;
  const std::vector<std::string> paths = interface_paths();
  ASSERT_EQ(paths.size(), 2u);
  PTP_HANDLE a = nullptr, b = nullptr;
  uint8_t opened = 0;
  ASSERT_EQ(lib.Open(1, &opened, &a), 0u);
  EXPECT_EQ(opened, 1);
  ASSERT_EQ(lib.Open(2, &opened, &b), 0u);
  EXPECT_EQ(opened, 2);
  // The first open numbers the cameras in the order the setup API lists them, which is why the
  // list is taken beforehand.
  EXPECT_EQ(numbered_path(1), paths[0]);
  EXPECT_EQ(numbered_path(2), paths[1]);
  EXPECT_EQ(lib.Close(a), 0u);
  EXPECT_EQ(lib.Close(b), 0u);

  // Held so that the same camera object can be plugged back in later. It must be fetched while the
  // camera is still on the bus.
  std::shared_ptr<qdcemu::Camera> first = usbsim::machine::camera(1);
  usbsim::machine::bus()->unplug(1);
  platform::pnp::wait_idle();
  Sleep(1100);  // past the refresh interval
  PTP_HANDLE h = nullptr;
  EXPECT_EQ(lib.Open(1, &opened, &h), uint32_t{PTPSTATUS_CAMERA_NOT_FOUND}) << "camera 1 is absent";
  EXPECT_EQ(h, nullptr);
  // opened still held 2 from the earlier open, so the 0 shows that a failed open resets it.
  EXPECT_EQ(opened, 0);
  // Number 0 asks for the first camera that can be opened, while any other number means that
  // camera alone.
  ASSERT_EQ(lib.Open(0, &opened, &h), 0u) << "a search passes over the absent camera";
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(lib.Close(h), 0u);

  usbsim::machine::bus()->plug(1, first);
  platform::pnp::wait_idle();
  // The new arrival is noticed only by a refresh of the numbering, and that happens again only
  // once the interval has passed.
  Sleep(1100);
  ASSERT_EQ(lib.Open(1, &opened, &h), 0u) << "the camera is back under its number";
  EXPECT_EQ(opened, 1);
  EXPECT_EQ(lib.Close(h), 0u);
  EXPECT_EQ(numbered_path(1), paths[0]);
  EXPECT_EQ(numbered_path(2), paths[1]);
  EXPECT_EQ(numbered_path(3), "") << "no camera was numbered twice";
}

// Runs the peer program on this machine's root, as another process with two cameras of its own, and returns
// what it reports ("key value" lines) and its exit status.
std::map<std::string, std::string> run_peer(const std::string& mode) {
  std::map<std::string, std::string> report;
  const std::string command = "QDC_MACHINE_DEVICES=camera,camera timeout 120 " + platform::pnp::system_folder() +
                              "/camlib_peer " + mode;
  FILE* pipe = popen(command.c_str(), "r");
  // An empty report makes every lookup give an empty string, so the caller's check of "exit" fails
  // instead of passing by accident.
  if (pipe == nullptr) return report;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::istringstream in(line);
    std::string key, value;
    in >> key;
    // The first word is the key and the rest of the line the value: "open1 0 1" gives "open1" and
    // "0 1". A key standing alone gets an empty value.
    std::getline(in >> std::ws, value);
    report[key] = value;
  }
  // pclose waits for the peer and returns its wait status, so "0" means a normal exit with code 0.
  // A peer stopped by the time limit gives something else.
  report["exit"] = std::to_string(pclose(pipe));
  return report;
}

TEST(Numbering, NumbersLastAcrossProcessesAndRestartsOfTheMachine) {
  TestMachine machine({.clock = platform::machine::ClockMode::Real, .devices = 0});
  machine.shutdown();  // the root stays; each peer boots the machine on it anew

  // The first process numbers the camera on port 2 first, so the numbers differ from the order of discovery.
  std::map<std::string, std::string> first = run_peer("port2-first");
  // These stop the test early because two missing entries would otherwise compare equal as empty
  // strings further down.
  ASSERT_EQ(first["exit"], "0");
  ASSERT_NE(first["port1"], "");
  ASSERT_NE(first["port2"], "");
  // Number 1 belongs to the camera on port 2, the reverse of the port order. Only stored numbers
  // can reproduce that in the second process, which asks for no special order.
  EXPECT_EQ(first["devices1"], first["port2"]);
  EXPECT_EQ(first["devices2"], first["port1"]);

  std::map<std::string, std::string> second = run_peer("");
  EXPECT_EQ(second["exit"], "0");
  EXPECT_EQ(second["port1"], first["port1"]) << "interface paths are stable per port";
  EXPECT_EQ(second["devices1"], first["port2"]);
  EXPECT_EQ(second["devices2"], first["port1"]);
  EXPECT_EQ(second["devices3"], "") << "nothing was numbered again";
  EXPECT_EQ(second["open1"], "0 1");
  EXPECT_EQ(second["open2"], "0 2");
}

// ---- PTP sessions --------------------------------------------------------------------------------------------

TEST_F(CameraTest, ASessionReadsTheDatasetsAndEveryObjectAsTheCameraHoldsIt) {
  Library lib;
  Session s{lib};
  uint8_t opened = 0;
  ASSERT_EQ(lib.Open(0, &opened, &s.handle), 0u);
  ASSERT_EQ(opened, 1);
  ASSERT_EQ(lib.Lock(s.handle, 2000), 0u);

  std::vector<uint8_t> info;
  // Device information may be read before a session is open. The storage and object operations
  // below need the session opened next.
  EXPECT_EQ(s.run(kGetDeviceInfo, {}, &info), 0u);
  EXPECT_GT(info.size(), 200u) << "the device information spans several chunks";
  EXPECT_EQ(s.run(kOpenSession, {1}, nullptr), 0u);

  std::vector<uint8_t> storages;
  ASSERT_EQ(s.run(kGetStorageIDs, {}, &storages), 0u);
  // The array starts with a 32-bit count and the entries follow, so the first storage id is at
  // offset 4.
  ASSERT_EQ(get32(storages, 0), 1u);
  const uint32_t storage = get32(storages, 4);
  std::vector<uint8_t> storageInfo;
  EXPECT_EQ(s.run(kGetStorageInfo, {storage}, &storageInfo), 0u);
  EXPECT_FALSE(storageInfo.empty());

  std::vector<uint8_t> handles;
  // The parameters ask for all storages, any format and no particular parent, so the count must
  // match everything the camera holds.
  ASSERT_EQ(s.run(kGetObjectHandles, {0xFFFFFFFF, 0, 0}, &handles), 0u);
  const auto stored = usbsim::machine::camera(1)->objects();
  ASSERT_EQ(get32(handles, 0), stored.size());
  unsigned pictures = 0;
  for (uint32_t i = 0; i < get32(handles, 0); ++i) {
    // Skips the leading count: entry 2 is at 4 + 4 * 2 = 12.
    const uint32_t object = get32(handles, 4 + 4 * i);
    SCOPED_TRACE(object);
    std::vector<uint8_t> objectInfo, bytes;
    ASSERT_EQ(s.run(kGetObjectInfo, {object}, &objectInfo), 0u);
    // The format is a 16-bit field at offset 4 with another field right behind it, so the upper
    // half of the word is masked off. The object's size is the 32-bit field at offset 8.
    const uint32_t format = get32(objectInfo, 4) & 0xFFFF;
    if (format == 0x3000 || get32(objectInfo, 8) == 0) continue;  // nothing the camera can deliver
    ASSERT_EQ(s.run(kGetObject, {object}, &bytes, 4096), 0u);
    EXPECT_EQ(bytes.size(), get32(objectInfo, 8)) << "the object is as long as its information says";
    // Byte comparison is for pictures in PTP's EXIF/JPEG format. Other objects are checked by
    // length alone.
    if (format != 0x3801) continue;
    bool known = false;
    // Compared with every stored object, so the test does not depend on the order in which the
    // camera lists its handles.
    for (const auto& o : stored) known = known || o.data.image == bytes;
    EXPECT_TRUE(known) << "the picture is one of the camera's, byte for byte";
    ++pictures;
  }
  // Without this the test would pass even if the loop had skipped every object.
  EXPECT_GT(pictures, 0u);

  EXPECT_EQ(s.run(kCloseSession, {}, nullptr), 0u);
  EXPECT_EQ(lib.Unlock(s.handle), 0u);
  EXPECT_EQ(lib.Close(s.handle), 0u);
}

TEST_F(CameraTest, AResponseOtherThanOkComesBackAsItsCodeAndAnUnknownPhaseSendsNothing) {
  Library lib;
  Session s{lib};
  ASSERT_EQ(lib.Open(1, nullptr, &s.handle), 0u);
  ASSERT_EQ(lib.Lock(s.handle, 2000), 0u);
  // The phases are built by hand because Session hides the response record, whose Code field is
  // checked below.
  PtpPhase command{PTP_TRANSFER_COMMAND, kGetStorageIDs, 1, 0, 0, 0};
  ASSERT_EQ(lib.Transfer(s.handle, &command, 0, nullptr), 0u);
  PtpPhase response{PTP_TRANSFER_RESPONSE, kGetStorageIDs, 1, 0, 0, 0};
  // The camera's 16-bit response code comes back in the low half of the status: 0xF0000000 +
  // 0x2003. The record's own Code changes from the operation's code to 0x2003.
  EXPECT_EQ(lib.Transfer(s.handle, &response, 0, nullptr), 0xF0002003u) << "session not open";
  EXPECT_EQ(response.Code, 0x2003);
  PtpPhase phase{4, kGetDeviceInfo, 9, 0, 0, 0};
  EXPECT_EQ(lib.Transfer(s.handle, &phase, 0, nullptr), uint32_t{PTPSTATUS_BAD_PARAMETER});
  EXPECT_EQ(lib.Transfer(s.handle, nullptr, 0, nullptr), uint32_t{PTPSTATUS_NULL_POINTER});
  // A length of 4 without a buffer is refused, while the same command with length 0 was accepted
  // above.
  EXPECT_EQ(lib.Transfer(s.handle, &command, 4, nullptr), uint32_t{PTPSTATUS_BAD_PARAMETER});
  EXPECT_EQ(lib.Close(s.handle), 0u);
}

TEST_F(CameraTest, HandlesClosedTwiceStaleOrMadeUpAreRefusedWithoutBeingRead) {
  Library lib;
  PTP_HANDLE h = nullptr;
  ASSERT_EQ(lib.Open(1, nullptr, &h), 0u);
  ASSERT_EQ(lib.Close(h), 0u);
  EXPECT_EQ(lib.Close(h), uint32_t{PTPSTATUS_INVALID_HANDLE}) << "closed twice";
  EXPECT_EQ(lib.Lock(h, 0), uint32_t{PTPSTATUS_INVALID_HANDLE}) << "stale";
  PtpPhase phase{PTP_TRANSFER_COMMAND, kGetDeviceInfo, 0, 0, 0, 0};
  EXPECT_EQ(lib.Transfer(h, &phase, 0, nullptr), uint32_t{PTPSTATUS_INVALID_HANDLE});
  // A value that never came from the library: refused before anything reads through it.
  std::vector<uint32_t> fake = {0xED155AA5, 0, 0, 0, 0};
  EXPECT_EQ(lib.Unlock(reinterpret_cast<PTP_HANDLE>(fake.data())), uint32_t{PTPSTATUS_INVALID_HANDLE});
  // Reading through this address would most likely crash the test, so the value has to be
  // recognised as foreign without looking at what it points to.
  EXPECT_EQ(lib.Close(reinterpret_cast<PTP_HANDLE>(uintptr_t{0x1234})), uint32_t{PTPSTATUS_INVALID_HANDLE});
  EXPECT_EQ(lib.Close(nullptr), uint32_t{PTPSTATUS_INVALID_HANDLE});
  PtpClassRequest request{};
  EXPECT_EQ(lib.Command(h, &request, 0, nullptr), uint32_t{PTPSTATUS_INVALID_HANDLE});
}

TEST_F(CameraTest, TheLockIsRetriedUntilItsTimeOutWhileAnotherHandleHoldsIt) {
  Library lib;
  PTP_HANDLE owner = nullptr, other = nullptr;
  ASSERT_EQ(lib.Open(1, nullptr, &owner), 0u);
  ASSERT_EQ(lib.Open(1, nullptr, &other), 0u);
  ASSERT_EQ(lib.Lock(owner, 0), 0u);
  EXPECT_EQ(lib.Lock(other, 0), uint32_t{PTPSTATUS_LOCK_TIMEDOUT});
  const DWORD start = GetTickCount();
  EXPECT_EQ(lib.Lock(other, 500), uint32_t{PTPSTATUS_LOCK_TIMEDOUT});
  // Unsigned subtraction gives the right span even if the tick count wraps between the two
  // readings.
  EXPECT_GE(GetTickCount() - start, 500u);
  EXPECT_EQ(lib.Unlock(owner), 0u);
  EXPECT_EQ(lib.Lock(other, 500), 0u);
  EXPECT_EQ(lib.Close(owner), 0u);
  EXPECT_EQ(lib.Close(other), 0u);
}

// Opens camera 1 locked with a session, and gives the first object's handle.
void OpenWithSession(Session& s, uint32_t* object) {
  // A failed ASSERT leaves only this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. On success the handle stays open and locked for the caller.
  ASSERT_EQ(s.lib.Open(1, nullptr, &s.handle), 0u);
  ASSERT_EQ(s.lib.Lock(s.handle, 2000), 0u);
  ASSERT_EQ(s.run(kOpenSession, {1}, nullptr), 0u);
  std::vector<uint8_t> handles;
  ASSERT_EQ(s.run(kGetObjectHandles, {0xFFFFFFFF, 0, 0}, &handles), 0u);
  ASSERT_GE(get32(handles, 0), 1u);
  *object = get32(handles, 4);
}

TEST_F(CameraTest, RemovalDuringAReadEndsTheTransactionAndTheUnlimitedLockWithCameraRemoved) {
  Library lib;
  Session s{lib};
  uint32_t object = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithSession(s, &object));

  // Sent phase by phase instead of through Session::run, because the camera has to vanish between
  // two chunks of transaction 7.
  PtpPhase command{PTP_TRANSFER_COMMAND, kGetObject, 7, 4, 4, 0};
  ASSERT_EQ(lib.Transfer(s.handle, &command, 4, &object), 0u);
  std::vector<uint8_t> chunk(512);
  PtpPhase data{PTP_TRANSFER_DATA, kGetObject, 7, 4, 0, 0};
  ASSERT_EQ(lib.Transfer(s.handle, &data, 512, chunk.data()), 0u);
  // Makes sure another chunk is still due, so the transfer after the removal is a real
  // continuation.
  ASSERT_GT(data.Total, 512u);

  usbsim::machine::bus()->unplug(1);
  platform::pnp::wait_idle();  // the camera's stack is gone
  PtpPhase before = data;
  EXPECT_EQ(lib.Transfer(s.handle, &data, 512, chunk.data()), uint32_t{PTPSTATUS_CAMERA_REMOVED});
  EXPECT_EQ(std::memcmp(&before, &data, sizeof data), 0) << "a failed send leaves the caller's record alone";
  PtpPhase response{PTP_TRANSFER_RESPONSE, kGetObject, 7, 0, 0, 0};
  EXPECT_EQ(lib.Transfer(s.handle, &response, 0, nullptr), uint32_t{PTPSTATUS_CAMERA_REMOVED})
      << "not turned into a response code";
  // A lock without limit retries while the camera is busy, so removal must count as a different
  // failure or this call would never return.
  EXPECT_EQ(lib.Lock(s.handle, PTP_LOCK_NO_LIMIT), uint32_t{PTPSTATUS_CAMERA_REMOVED}) << "no endless retries";
  EXPECT_EQ(lib.Close(s.handle), 0u);
  PTP_HANDLE again = nullptr;
  EXPECT_EQ(lib.Open(1, nullptr, &again), uint32_t{PTPSTATUS_CAMERA_NOT_FOUND});
}

TEST_F(CameraTest, ACameraThatStopsAnsweringFailsTheDataPhaseAndTheHandleStillCloses) {
  Library lib;
  Session s{lib};
  uint32_t object = 0;
  ASSERT_NO_FATAL_FAILURE(OpenWithSession(s, &object));

  qdcemu::Faults faults;
  faults.silent = true;
  usbsim::machine::camera(1)->set_faults(faults);
  std::vector<uint8_t> bytes;
  const uint32_t status = s.run(kGetObject, {object}, &bytes, 4096);
  EXPECT_NE(status, 0u);
  // The request did reach the driver, so a status saying it was never tried would be misleading.
  EXPECT_NE(status, uint32_t{PTPSTATUS_COMMAND_NOT_ATTEMPTED});
  // The camera answers again from here, so that Unlock and Close are tested after the failed
  // transfer and not during the silence.
  usbsim::machine::camera(1)->set_faults({});
  EXPECT_EQ(lib.Unlock(s.handle), 0u);
  EXPECT_EQ(lib.Close(s.handle), 0u);
}

}  // namespace
