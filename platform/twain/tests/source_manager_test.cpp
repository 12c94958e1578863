// The source manager as a TWAIN application meets it: its session, the sources it finds installed (each loaded
// only to ask its identity), opening and closing a source, the triplets handed on to the open source, and the
// notifications a source sends its application, which come back through the application's message loop.
#include <twain/twain.h>

#include <gui.h>
#include <gui/testing.h>
#include <platform/machine.h>
#include <win32/loader.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class SourceManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = fs::canonical("/proc/self/exe").parent_path();
    const fs::path twain = fs::path(machine_.root()) / "WINDOWS" / "TWAIN_32";
    fs::create_directories(twain / "Fake");
    fs::create_directories(twain / "Refuser");
    fs::copy_file(bin / "FakeSource.ds", twain / "Fake" / "FakeSource.ds");
    fs::copy_file(bin / "RefuserSource.ds", twain / "Refuser" / "Refuser.DS");
    manager_ = LoadLibraryA("TWAIN_32");
    ASSERT_NE(manager_, nullptr);
    entry_ = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager_, reinterpret_cast<LPCSTR>(1)));
    ASSERT_NE(entry_, nullptr);
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.lpszClassName = "TwainTestApplication";
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, "TwainTestApplication", "application", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                              nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(window_, nullptr);
    std::strcpy(application_.ProductName, "Test Application");
  }
  void TearDown() override {
    DestroyWindow(window_);
    UnregisterClassA("TwainTestApplication", nullptr);
    FreeLibrary(manager_);
  }

  TW_UINT16 Call(pTW_IDENTITY destination, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data) {
    return entry_(&application_, destination, group, dat, message, data);
  }
  TW_UINT16 ManagerCondition() {
    TW_STATUS status{};
    EXPECT_EQ(Call(nullptr, DG_CONTROL, DAT_STATUS, MSG_GET, &status), TWRC_SUCCESS);
    return status.ConditionCode;
  }
  // Pumps the application's queue, handing every message to the source first, as a TWAIN application does,
  // until `events` source-manager events were seen (or the queue is empty); those events, in order.
  std::vector<TW_UINT16> PumpThroughSource(pTW_IDENTITY source, size_t events = SIZE_MAX) {
    std::vector<TW_UINT16> seen;
    MSG msg;
    while (seen.size() < events && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TW_EVENT event{&msg, MSG_NULL};
      if (Call(source, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_DSEVENT) {
        seen.push_back(event.TWMessage);
      } else {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
    }
    return seen;
  }

  platform::machine::TestMachine machine_{platform::machine::TestMachine::Options{.devices = 0}};
  HMODULE manager_ = nullptr;
  DSMENTRYPROC entry_ = nullptr;
  HWND window_ = nullptr;
  TW_IDENTITY application_{};
};

TEST_F(SourceManagerTest, ListsOpensAndClosesSourcesAndDeliversTheirNotifications) {
  EXPECT_EQ(Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, nullptr), TWRC_FAILURE) << "no session yet";
  EXPECT_EQ(ManagerCondition(), TWCC_SEQERROR);
  ASSERT_EQ(Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window_), TWRC_SUCCESS);
  EXPECT_NE(application_.Id, 0u);

  std::vector<std::string> listed;
  TW_IDENTITY identity{};
  for (TW_UINT16 message = MSG_GETFIRST;; message = MSG_GETNEXT) {
    const TW_UINT16 result = Call(nullptr, DG_CONTROL, DAT_IDENTITY, message, &identity);
    if (result == TWRC_ENDOFLIST) break;
    ASSERT_EQ(result, TWRC_SUCCESS);
    listed.push_back(identity.ProductName);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"Fake Camera", "Refuser"}));
  EXPECT_EQ(GetModuleHandleA("C:\\WINDOWS\\TWAIN_32\\Fake\\FakeSource.ds"), nullptr) << "listing unloads sources";

  TW_IDENTITY refuser{};
  std::strcpy(refuser.ProductName, "Refuser");
  EXPECT_EQ(Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &refuser), TWRC_FAILURE);
  EXPECT_EQ(ManagerCondition(), TWCC_BUMMER) << "the refusing source's own condition";
  EXPECT_EQ(GetModuleHandleA("C:\\WINDOWS\\TWAIN_32\\Refuser\\Refuser.DS"), nullptr);

  TW_IDENTITY source{};
  std::strcpy(source.ProductName, "Fake Camera");
  ASSERT_EQ(Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_SUCCESS);
  EXPECT_NE(source.Id, 0u);
  EXPECT_NE(source.Id, application_.Id);
  EXPECT_EQ(Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source), TWRC_FAILURE) << "already open";
  EXPECT_EQ(ManagerCondition(), TWCC_MAXCONNECTIONS);

  // Both notifications come back one per event, the second after the window is woken again.
  TW_USERINTERFACE ui{TRUE, FALSE, window_};
  ASSERT_EQ(Call(&source, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui), TWRC_SUCCESS);
  EXPECT_EQ(PumpThroughSource(&source, 2), (std::vector<TW_UINT16>{MSG_XFERREADY, MSG_CLOSEDSREQ}));
  HMODULE fixture = GetModuleHandleA("C:\\WINDOWS\\TWAIN_32\\Fake\\FakeSource.ds");
  ASSERT_NE(fixture, nullptr);
  auto eventsAsked = reinterpret_cast<int (*)()>(GetProcAddress(fixture, "FixtureEventsAsked"));
  EXPECT_EQ(eventsAsked(), 0) << "queued notifications are answered without the source";
  EXPECT_TRUE(PumpThroughSource(&source).empty()) << "wake-ups left over find nothing waiting";
  const int asked = eventsAsked();
  EXPECT_GT(asked, 0) << "messages with nothing waiting go to the source";
  PostMessageA(window_, WM_NULL, 0, 0);
  EXPECT_TRUE(PumpThroughSource(&source).empty());
  EXPECT_EQ(eventsAsked(), asked + 1);

  EXPECT_EQ(Call(&source, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, nullptr), 42) << "handed on unchanged";
  TW_IDENTITY stranger{};
  stranger.Id = 999;
  EXPECT_EQ(Call(&stranger, DG_CONTROL, DAT_STATUS, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(ManagerCondition(), TWCC_BADDEST);

  EXPECT_EQ(Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window_), TWRC_FAILURE) << "a source is open";
  EXPECT_EQ(ManagerCondition(), TWCC_SEQERROR);
  ASSERT_EQ(Call(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source), TWRC_SUCCESS);
  EXPECT_EQ(GetModuleHandleA("C:\\WINDOWS\\TWAIN_32\\Fake\\FakeSource.ds"), nullptr) << "closing unloads it";
  EXPECT_EQ(Call(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window_), TWRC_SUCCESS);
}

}  // namespace
