// The driver layer as capture applications and capture drivers use it: drivers opened by module name or by their
// installed name, messages routed by handle with the driver's own id, the load and free messages around a
// module's first and last open, nested opens, refusals; the 16:16 address table; the installed-codec query.
#include <vfw/compressors.h>
#include <vfw/driver.h>
#include <vfw/wow32.h>
#include <win32/advapi32.h>
#include <win32/loader.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace {

class DriverLayerTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qdc-vfw-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("QDC_MACHINE_ROOT", root_.c_str(), 1);
    // The test holds the driver module itself, to read its journal.
    module_ = LoadLibraryA("fakedrv.dll");
    ASSERT_NE(module_, nullptr);
    take_ = reinterpret_cast<void (*)(std::string*)>(GetProcAddress(module_, "FakeDriverTake"));
    ASSERT_NE(take_, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(vfw::drivers::OpenCount(), 0u);
    FreeLibrary(module_);
    std::filesystem::remove_all(root_);
  }
  std::string Journal() {
    std::string out;
    take_(&out);
    return out;
  }

  std::string root_;
  HMODULE module_ = nullptr;
  void (*take_)(std::string*) = nullptr;
};

TEST_F(DriverLayerTest, OpensRouteMessagesByHandleAndLoadAroundTheFirstAndLastOpen) {
  HDRVR first = OpenDriver(u"fakedrv", nullptr, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Journal(), "1@0 2@0 3@0 ");  // load, enable, open
  HDRVR second = OpenDriver(u"FAKEDRV.DLL", nullptr, 0);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(first, second);
  EXPECT_EQ(Journal(), "3@0 ");  // only the open

  EXPECT_EQ(SendDriverMessage(first, 0x4000, 0, 0), 100);
  EXPECT_EQ(SendDriverMessage(second, 0x4000, 0, 0), 101);
  EXPECT_EQ(Journal(), "16384@100 16384@101 ");

  EXPECT_EQ(CloseDriver(first, 0, 0), 1);
  EXPECT_EQ(Journal(), "4@100 ");
  EXPECT_EQ(SendDriverMessage(first, 0x4000, 0, 0), 0) << "a closed handle reaches no driver";
  EXPECT_EQ(CloseDriver(first, 0, 0), 0);
  EXPECT_EQ(CloseDriver(second, 0, 0), 1);
  EXPECT_EQ(Journal(), "4@101 5@0 6@0 ");  // close, disable, free
}

TEST_F(DriverLayerTest, InstalledNamesRefusalsAndNestedOpens) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Drivers32", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char file[] = "fakedrv.dll";
  ASSERT_EQ(RegSetValueExA(key, "vidc.fake", 0, REG_SZ, reinterpret_cast<const BYTE*>(file), sizeof file),
            ERROR_SUCCESS);
  RegCloseKey(key);

  HDRVR byInstalledName = OpenDriver(u"vidc.fake", nullptr, 0);
  ASSERT_NE(byInstalledName, nullptr);
  Journal();
  EXPECT_EQ(OpenDriver(u"vidc.fake", nullptr, 0xDEAD), nullptr) << "the driver refused the open";
  EXPECT_EQ(Journal(), "3@0 ");

  // A driver that opens a driver (here itself) while it is being opened, and closes it while being closed.
  HDRVR outer = OpenDriver(u"fakedrv", nullptr, 0xBEEF);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(vfw::drivers::OpenCount(), 3u);
  CloseDriver(outer, 0, 0);
  CloseDriver(byInstalledName, 0, 0);
  EXPECT_EQ(vfw::drivers::OpenCount(), 0u);

  EXPECT_EQ(OpenDriver(u"nosuchdriver", nullptr, 0), nullptr);
  EXPECT_EQ(OpenDriver(u"", nullptr, 0), nullptr);
}

TEST(Wow32Test, AddressesResolveInsideTheirBlocksAndFixesAreCounted) {
  BYTE memory[64] = {};
  const DWORD vp = vfw::wow::Map(memory, sizeof memory);
  EXPECT_EQ(vp & 0xFFFF, 0u);
  EXPECT_EQ(WOWGetVDMPointerFix(vp + 10, 54, TRUE), memory + 10);
  EXPECT_EQ(vfw::wow::FixCount(), 1u);
  WOWGetVDMPointerUnfix(vp + 10);
  EXPECT_EQ(vfw::wow::FixCount(), 0u);

  HMEM16 handle = 0;
  const DWORD block = WOWGlobalAllocLock16(0, 24, &handle);
  ASSERT_NE(block, 0u);
  EXPECT_EQ(handle, block >> 16);
  const BYTE* flat = static_cast<const BYTE*>(WOWGetVDMPointerFix(block, 24, TRUE));
  for (int i = 0; i < 24; ++i) EXPECT_EQ(flat[i], 0) << "the block comes zeroed";
  WOWGetVDMPointerUnfix(block);
  EXPECT_EQ(WOWGlobalUnlockFree16(block), 0);

  EXPECT_DEATH(WOWGetVDMPointerFix(vp + 60, 8, TRUE), "past the end");
  EXPECT_DEATH(WOWGetVDMPointerFix(0x7FF70000, 4, TRUE), "unknown address");
  EXPECT_DEATH(WOWGetVDMPointerUnfix(vp), "without a fix");
  vfw::wow::Unmap(vp);
  EXPECT_EQ(vfw::wow::BlockCount(), 0u);

  HWND window = reinterpret_cast<HWND>(0x12345678);
  const WORD window16 = vfw::wow::MapWindow(window);
  EXPECT_EQ(WOWHandle32(window16, WOW_TYPE_HWND), window);
}

TEST(CompressorTest, LocateFindsOnlyInstalledCodecsInTheirModes) {
  vfw::codecs::RemoveAll();
  vfw::codecs::Install(VFW_FOURCC('M', 'J', 'P', 'G'), vfw::codecs::kDecompress);
  BYTE header[40] = {};
  const DWORD mjpg = VFW_FOURCC('M', 'J', 'P', 'G');
  memcpy(header + 16, &mjpg, 4);
  EXPECT_EQ(ICLocate(ICTYPE_VIDEO, 0, header, nullptr, ICMODE_COMPRESS), nullptr);
  HIC codec = ICLocate(ICTYPE_VIDEO, 0, header, nullptr, ICMODE_DECOMPRESS);
  ASSERT_NE(codec, nullptr);
  EXPECT_EQ(vfw::codecs::OpenCount(), 1u);
  EXPECT_EQ(ICClose(codec), 0);
  EXPECT_EQ(vfw::codecs::OpenCount(), 0u);
  const DWORD other = VFW_FOURCC('Q', 'D', 'C', 'X');
  memcpy(header + 16, &other, 4);
  EXPECT_EQ(ICLocate(ICTYPE_VIDEO, 0, header, nullptr, ICMODE_DECOMPRESS), nullptr);
  vfw::codecs::RemoveAll();
}

}  // namespace
