// A data source installed in a fresh machine's TWAIN folder with the stand-in acquisition library beside it,
// loaded through the loader as the source manager loads it, and driven through DS_Entry as an application's
// triplets reach it.
#pragma once

#include "acquisition_interface.h"

#include <twain/twain.h>

#include <gui.h>
#include <platform/machine.h>
#include <win32/global_memory.h>
#include <win32/loader.h>
#include <win32/paths.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class SourceFixture : public testing::Test {
 protected:
  static constexpr TW_UINT32 kApplicationId = 1;
  static constexpr TW_UINT32 kSourceId = 2;

  void SetUp() override {
    bin_ = std::filesystem::canonical("/proc/self/exe").parent_path();
    folder_ = std::filesystem::path(machine_.root()) / "WINDOWS" / "TWAIN_32" / "Zelto";
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(bin_ / "RK200.ds", folder_ / "RK200.ds");
    std::filesystem::copy_file(bin_ / "FakeZelto.dll", folder_ / "Zelto.DLL");
    application_.Id = kApplicationId;
    std::strcpy(application_.ProductName, "Test Application");
  }
  void TearDown() override { Unload(); }

  static std::string WindowsFolder() { return std::string(win32::paths::kWindowsFolder) + "\\TWAIN_32\\Zelto"; }
  // A settings file that was never written reads as an empty string, not as an error.
  std::string IniText() const {
    std::ifstream in(folder_ / "Zelto.ini");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  void Load() {
    module_ = LoadLibraryA((WindowsFolder() + "\\RK200.ds").c_str());
    ASSERT_NE(module_, nullptr);
    entry_ = reinterpret_cast<DSENTRYPROC>(GetProcAddress(module_, "DS_Entry"));
    ASSERT_NE(entry_, nullptr);
    fake_ = GetModuleHandleA((WindowsFolder() + "\\Zelto.DLL").c_str());
  }
  void Unload() {
    if (module_ != nullptr) FreeLibrary(module_);
    // Cleared so that TearDown can run this again after a test has unloaded the source itself,
    // without a second FreeLibrary.
    module_ = nullptr;
    fake_ = nullptr;
  }
  template <typename F>
  F Fake(const char* name) {
    return reinterpret_cast<F>(GetProcAddress(fake_, name));
  }

  TW_UINT16 Call(TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data) {
    return entry_(&application_, group, dat, message, data);
  }
  TW_UINT16 Condition() {
    TW_STATUS status{};
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so compiles only in
    // void functions.
    EXPECT_EQ(Call(DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
  }

  // Drives a freshly loaded source to a TWAIN state: 4 opened, 5 enabled (with its window), 6 a batch of
  // `pictures` announced, 7 the first rows of the first picture taken.
  void ToState(int state, int pictures = 2, int width = 800, int height = 600) {
    // The states build on one another: asking for 6 opens, enables and then announces. A failed
    // ASSERT leaves only this function, so the calling test runs on.
    if (state < 4) return;
    TW_IDENTITY self{};
    self.Id = kSourceId;
    ASSERT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self), TWRC_SUCCESS);
    if (state < 5) return;
    TW_USERINTERFACE ui{TRUE, FALSE, nullptr};
    ASSERT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
    if (state < 6) return;
    Fake<void (*)(int, int, int)>("FakeAcquire")(pictures, width, height);
    if (state < 7) return;
    TW_IMAGEINFO info{};
    ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    // Room for four rows at three bytes a pixel: a width of 800 gives 800 * 3 * 4 = 9600 bytes.
    std::vector<uint8_t> rows(static_cast<size_t>(width) * 3 * 4);
    TW_IMAGEMEMXFER transfer{};
    transfer.Memory = {TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(rows.size()), rows.data()};
    ASSERT_EQ(Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer), TWRC_SUCCESS);
  }

  platform::machine::TestMachine machine_{platform::machine::TestMachine::Options{.devices = 0}};
  std::filesystem::path bin_, folder_;
  HMODULE module_ = nullptr;
  HMODULE fake_ = nullptr;
  DSENTRYPROC entry_ = nullptr;
  TW_IDENTITY application_{};
};
