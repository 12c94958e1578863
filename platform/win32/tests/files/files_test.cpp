// Global memory handles and their locks, settings files read and written by section and key, and the machine's
// folders, each on a fresh machine root.
#include <win32.h>
#include <win32/paths.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Path mapping reads the machine root from the environment at every call, so pointing the variable
// at a new folder before each test is enough to keep the tests' files apart.
class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qdc-files-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the string must be writable and
    // root_ is copied from it only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    setenv("QDC_MACHINE_ROOT", root_.c_str(), 1);
    // Bare-named settings files go into this folder, and CreateDirectoryA makes only the last
    // folder of a path, so it has to exist beforehand.
    fs::create_directories(fs::path(root_) / "WINDOWS");
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Read(const std::string& relative) {
    // Binary mode leaves the bytes as stored, so the tests can check the \r\n line ends. A file
    // that can't be opened reads as an empty string.
    std::ifstream file(fs::path(root_) / relative, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  std::string root_;
};

TEST_F(FilesTest, MovableBlocksAreReachedOnlyThroughLockedHandles) {
  // The count at the start is the baseline for the leak check at the end, so blocks that were
  // already live don't matter.
  const unsigned before = win32::global_memory::LiveBlocks();
  HGLOBAL block = GlobalAlloc(GHND, 100);
  ASSERT_NE(block, nullptr);
  auto* bytes = static_cast<BYTE*>(GlobalLock(block));
  ASSERT_NE(bytes, nullptr);
  EXPECT_NE(static_cast<void*>(bytes), static_cast<void*>(block)) << "a movable block's handle is not its address";
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bytes[i], 0);
  EXPECT_EQ(GlobalSize(block), 100u);
  EXPECT_EQ(GlobalHandle(bytes), block);
  // This second lock brings the count to 2. The unlocks below take it to 1 (TRUE), then 0 (FALSE
  // with ERROR_SUCCESS), then fail (FALSE with 158), so only the last error tells the two FALSE
  // results apart.
  EXPECT_EQ(GlobalLock(block), bytes);
  EXPECT_TRUE(GlobalUnlock(block)) << "still locked once";
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the last lock went";
  EXPECT_FALSE(GlobalUnlock(block));
  EXPECT_EQ(GetLastError(), 158u) << "not locked";

  ASSERT_EQ(GlobalReAlloc(block, 200, GMEM_ZEROINIT), block);
  EXPECT_EQ(GlobalSize(block), 200u);
  // Resizing keeps the handle but may move the data, so the address has to be taken again.
  bytes = static_cast<BYTE*>(GlobalLock(block));
  EXPECT_EQ(bytes[199], 0);
  EXPECT_EQ(GlobalReAlloc(block, 300, 0), nullptr) << "a locked block keeps its size";
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), nullptr);
  EXPECT_EQ(GlobalLock(block), nullptr) << "a freed handle names nothing";
  // GlobalFree returns null on success and the handle itself on failure, here because the block is
  // already freed.
  EXPECT_EQ(GlobalFree(block), block);
  EXPECT_EQ(GlobalSize(block), 0u);

  HGLOBAL fixed = GlobalAlloc(GPTR, 8);
  EXPECT_EQ(GlobalLock(fixed), static_cast<void*>(fixed)) << "a fixed block's handle is its address";
  GlobalFree(fixed);

  // Just one allocation fails; the next one must succeed again.
  win32::global_memory::FailAllocations(1);
  EXPECT_EQ(GlobalAlloc(GHND, 10), nullptr);
  HGLOBAL after = GlobalAlloc(GHND, 10);
  EXPECT_NE(after, nullptr);
  GlobalFree(after);
  EXPECT_EQ(win32::global_memory::LiveBlocks(), before);
}

TEST_F(FilesTest, SettingsFilesByBareNameAndPathWithListsDefaultsAndRemovals) {
  // Writing creates the file; a bare name lies in the Windows folder.
  ASSERT_TRUE(WritePrivateProfileStringA("About", "ProductName", "Camera", "test.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("About", "Manufacturer", "Maker", "test.ini"));
  // The full path in capitals must reach the test.ini already made, not create a second file
  // beside it.
  ASSERT_TRUE(WritePrivateProfileStringA("Other", "Size", "42", "C:\\WINDOWS\\TEST.INI"));
  EXPECT_EQ(Read("WINDOWS/test.ini"), "[About]\r\nProductName=Camera\r\nManufacturer=Maker\r\n[Other]\r\nSize=42\r\n");
  ASSERT_TRUE(WritePrivateProfileStringA("about", "productname", "Other Camera", "test.ini"));

  char text[64];
  // The result leaves out the final terminator. Expected lists are built with an explicit length
  // because they hold NULs: 11 + 1 + 12 + 1 = 25 for the two keys.
  struct Case {
    const char* section;
    const char* key;
    DWORD size;
    DWORD result;
    std::string text;
  };
  const Case cases[] = {
      {"About", "ProductName", sizeof text, 12, "Other Camera"},  // sections and keys match without case
      {"About", "ProductName", 6, 5, "Other"},                    // cut to fit with its terminator
      {"About", "Missing", sizeof text, 7, "default"},
      {"Missing", "Size", sizeof text, 7, "default"},
      {"About", nullptr, sizeof text, 25, std::string("ProductName\0Manufacturer\0", 25)},
      {nullptr, nullptr, sizeof text, 12, std::string("About\0Other\0", 12)},
      {nullptr, nullptr, 9, 7, std::string("About\0O\0\0", 9)},  // a list cut to fit: size - 2
      {nullptr, nullptr, 7, 5, std::string("About\0\0", 7)},     // the names so far fill it
      {" About ", " ProductName ", sizeof text, 12, "Other Camera"},  // names without their spaces
  };
  for (const Case& c : cases) {
    // The filler shows that the NULs compared below were written by the call.
    std::memset(text, 'x', sizeof text);
    const DWORD result = GetPrivateProfileStringA(c.section, c.key, "default", text, c.size, "test.ini");
    EXPECT_EQ(result, c.result) << (c.section ? c.section : "(sections)") << "/" << (c.key ? c.key : "(keys)");
    EXPECT_EQ(std::string(text, c.text.size()), c.text);
  }
  EXPECT_EQ(GetPrivateProfileIntA("Other", "Size", 7, "test.ini"), 42u);
  EXPECT_EQ(GetPrivateProfileIntA("Other", "Missing", 7, "test.ini"), 7u);

  // A null value removes one key; a null key, as in the next call, removes the whole section with
  // its header.
  ASSERT_TRUE(WritePrivateProfileStringA("About", "Manufacturer", nullptr, "test.ini"));
  ASSERT_TRUE(WritePrivateProfileStringA("Other", nullptr, nullptr, "test.ini"));
  EXPECT_EQ(Read("WINDOWS/test.ini"), "[About]\r\nProductName=Other Camera\r\n");
  EXPECT_EQ(GetPrivateProfileStringA("About", "Key", "d", text, sizeof text, "C:\\NoSuchFolder\\x.ini"), 1u);
  EXPECT_FALSE(WritePrivateProfileStringA("About", "Key", "v", "C:\\NoSuchFolder\\x.ini"));
}

TEST_F(FilesTest, FoldersAsProgramsSeeThemAndMadeOnce) {
  char folder[260];
  EXPECT_EQ(GetWindowsDirectoryA(folder, sizeof folder), 10u);
  EXPECT_STREQ(folder, "C:\\WINDOWS");
  // The path has 10 characters, so a buffer of 10 has no room for the terminator and the result is
  // 11.
  EXPECT_EQ(GetWindowsDirectoryA(folder, 10), 11u) << "too small: the size needed";
  EXPECT_EQ(GetSystemDirectoryA(folder, sizeof folder), 19u);
  EXPECT_STREQ(folder, "C:\\WINDOWS\\SYSTEM32");

  EXPECT_TRUE(CreateDirectoryA("C:\\WINDOWS\\TWAIN_32", nullptr));
  EXPECT_TRUE(fs::is_directory(fs::path(root_) / "WINDOWS" / "TWAIN_32"));
  // The same folder in lower case counts as existing, though the names on disk are in capitals.
  EXPECT_FALSE(CreateDirectoryA("C:\\windows\\twain_32", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_FALSE(CreateDirectoryA("C:\\A\\B\\C", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

}  // namespace
