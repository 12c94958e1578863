// The forwarding driver between a capture application and the camera library, with a stand-in library: messages
// reach the right entry unchanged, the open record names the forwarder, and the library's callback messages come
// back to the application's stream callback, for a 32-bit and for a 16-bit client.
#include <vfw/capture.h>
#include <vfw/wow32.h>
#include <win32/advapi32.h>
#include <win32/loader.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Global because OnStream is a plain function with no view of the fixture; SetUp empties it for
// the next test.
std::vector<std::string> callbacks;

// Notes message, video handle, instance and first parameter in decimal: MM_DRVM_OPEN (0x3D0) for
// handle 0x1000, instance 42 and parameter 0 gives "976 4096 42 0".
void CALLBACK OnStream(HANDLE video, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
  callbacks.push_back(std::to_string(message) + " " + std::to_string(reinterpret_cast<uintptr_t>(video)) + " " +
                      std::to_string(instance) + " " + std::to_string(param1));
}

class ForwarderTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qdc-forwarder-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("QDC_MACHINE_ROOT", root_.c_str(), 1);
    // The forwarder and the library it finds beside itself, installed under the forwarder's own name.
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    fs::create_directories(fs::path(root_) / "capture");
    fs::copy_file(bin / "qdccap.drv", fs::path(root_) / "capture" / "qdccap.drv");
    // Renamed because the forwarder loads its library as QDC518u.
    fs::copy_file(bin / "fakeqdc.dll", fs::path(root_) / "capture" / "QDC518u.dll");
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", 0,
                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const char path[] = "C:\\capture\\qdccap.drv";
    // OpenDriver looks this value up by the driver's name and loads the path it holds; sizeof
    // counts the terminating zero that belongs to REG_SZ data.
    ASSERT_EQ(RegSetValueExA(key, "qdccap.drv", 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path),
              ERROR_SUCCESS);
    RegCloseKey(key);
    callbacks.clear();
  }
  // Both counts must be back at zero, which catches a callback driver left open or a 16:16 address
  // left fixed. library_ is null if the journal was not read.
  void TearDown() override {
    EXPECT_EQ(vfw::drivers::OpenCount(), 0u);
    EXPECT_EQ(vfw::wow::FixCount(), 0u);
    if (library_ != nullptr) FreeLibrary(library_);
    fs::remove_all(root_);
  }

  // The library's journal. The test holds the copy the forwarder loads, so that it outlives the last close.
  std::string LibraryJournal() {
    // Loaded on first use, so the first call must come while the driver is open; after the last
    // close it would load a fresh copy with an empty journal.
    if (library_ == nullptr) library_ = LoadLibraryA("C:\\capture\\QDC518u.dll");
    auto take = reinterpret_cast<void (*)(std::string*)>(GetProcAddress(library_, "FakeLibraryTake"));
    std::string out;
    take(&out);
    return out;
  }

  std::string root_;
  HMODULE library_ = nullptr;
};

TEST_F(ForwarderTest, ThirtyTwoBitClientMessagesAndCallbacks) {
  // The 99 is dwError, which the library must overwrite with 0.
  VIDEO_OPEN_PARMS open{sizeof(VIDEO_OPEN_PARMS), 0, 0, 0, VIDEO_IN, 99, nullptr, nullptr, 0};
  HDRVR driver = OpenDriver(u"qdccap.drv", nullptr, reinterpret_cast<LPARAM>(&open));
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(open.dwError, 0u);
  EXPECT_EQ(LibraryJournal(), "32:1 32:2@0 32:open 0 0 qdccap.drv ");

  VIDEO_STREAM_INIT_PARMS init{33333, reinterpret_cast<DWORD_PTR>(&OnStream), 42, CALLBACK_FUNCTION,
                               reinterpret_cast<HANDLE>(0x1000)};
  EXPECT_EQ(SendDriverMessage(driver, DVM_STREAM_INIT, reinterpret_cast<LPARAM>(&init), 0), DV_ERR_OK);
  EXPECT_EQ(SendDriverMessage(driver, DVM_GETERRORTEXT, 0, 0), DV_ERR_NOTSUPPORTED)
      << "the callback messages' numbers without the tag are capture driver messages, handed on";
  EXPECT_EQ(SendDriverMessage(driver, DVM_STREAM_FINI, 0, 0), DV_ERR_OK);
  // 16384 is 0x4000, DVM_GETERRORTEXT, sent on the application's handle (id 119). The callback
  // driver's open and close do not appear, as the forwarder answers them itself.
  EXPECT_EQ(LibraryJournal(), "32:init 11 32:16384@119 32:fini ");
  // Open, data, close: the library sets 1234 after the open message and leaves it in the record.
  const std::vector<std::string> expected = {"976 4096 42 0", "978 4096 42 1234", "977 4096 42 1234"};
  EXPECT_EQ(callbacks, expected);

  EXPECT_EQ(CloseDriver(driver, 0, 0), 1);
  // The last close brings DRV_DISABLE (5) and DRV_FREE (6); the latter still reaches the library
  // because the forwarder hands it on before unloading.
  EXPECT_EQ(LibraryJournal(), "32:close@119 32:5@0 32:6 ");
}

TEST_F(ForwarderTest, SixteenBitClientGetsTheSixteenBitEntryWithSixteenBitAddresses) {
  VIDEO_OPEN_PARMS open{sizeof(VIDEO_OPEN_PARMS), 0, 0, 0, VIDEO_IN, 99, nullptr, nullptr, 0};
  const DWORD open16 = vfw::wow::Map(&open, sizeof open);
  HDRVR driver = OpenDriver(u"qdccap.drv", u"wow", static_cast<LPARAM>(open16));
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(open.dwError, 0u);
  // The client counts as 16-bit only from DRV_OPEN on, so load and enable still go to the 32-bit
  // entry.
  EXPECT_EQ(LibraryJournal(), "32:1 32:2@0 16:open 0 0 qdccap.drv ");

  // The structure is passed by 16:16 address, yet dwCallback in it stays a flat function pointer,
  // which the forwarder calls directly.
  VIDEO_STREAM_INIT_PARMS init{33333, reinterpret_cast<DWORD_PTR>(&OnStream), 7, CALLBACK_FUNCTION,
                               reinterpret_cast<HANDLE>(0x2000)};
  const DWORD init16 = vfw::wow::Map(&init, sizeof init);
  EXPECT_EQ(SendDriverMessage(driver, DVM_STREAM_INIT, static_cast<LPARAM>(init16), 0), DV_ERR_OK);
  EXPECT_EQ(SendDriverMessage(driver, DVM_STREAM_FINI, 0, 0), DV_ERR_OK);
  const std::vector<std::string> expected = {"976 8192 7 0", "978 8192 7 1234", "977 8192 7 1234"};
  EXPECT_EQ(callbacks, expected);
  EXPECT_EQ(CloseDriver(driver, 0, 0), 1);
  // The choice of the 16-bit entry outlasts the handle, so disable and free go there too.
  EXPECT_EQ(LibraryJournal(), "16:init 11 16:fini 16:close@119 16:5@0 16:6 ");
  vfw::wow::Unmap(init16);
  vfw::wow::Unmap(open16);
}

}  // namespace
