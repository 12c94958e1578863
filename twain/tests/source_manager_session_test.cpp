// The data source in an application's session with the source manager: found by enumeration, opened by name,
// its notifications coming back through the application's message loop, and closed with nothing left behind.
#include "source_fixture.h"

#include <vector>

namespace {

class SessionTest : public SourceFixture {
 protected:
  void SetUp() override {
    SourceFixture::SetUp();
    manager_ = LoadLibraryA("TWAIN_32");
    ASSERT_NE(manager_, nullptr);
    // The entry point is fetched by ordinal 1: GetProcAddress takes a small integer in place of
    // the name pointer.
    dsm_ = reinterpret_cast<DSMENTRYPROC>(GetProcAddress(manager_, reinterpret_cast<LPCSTR>(1)));
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.lpszClassName = "SessionTestApplication";
    RegisterClassA(&windowClass);
    window_ = CreateWindowExA(0, "SessionTestApplication", "application", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                              nullptr, nullptr, nullptr, nullptr);
    // The base set this to 1 for direct calls; here it starts at zero, because the manager assigns
    // the application's identifier when it is opened.
    application_.Id = 0;
    ASSERT_EQ(Manager(nullptr, DG_CONTROL, DAT_PARENT, MSG_OPENDSM, &window_), TWRC_SUCCESS);
  }
  void TearDown() override {
    // The manager was given this window as its parent, so it is closed before the window is
    // destroyed.
    Manager(nullptr, DG_CONTROL, DAT_PARENT, MSG_CLOSEDSM, &window_);
    DestroyWindow(window_);
    UnregisterClassA("SessionTestApplication", nullptr);
    FreeLibrary(manager_);
    SourceFixture::TearDown();
  }
  // A null destination addresses the manager itself, as for opening and enumerating; &source_ has
  // the triplet passed on to the open source.
  TW_UINT16 Manager(pTW_IDENTITY destination, TW_UINT32 group, TW_UINT16 dat, TW_UINT16 message, TW_MEMREF data) {
    return dsm_(&application_, destination, group, dat, message, data);
  }
  void OpenSource() {
    std::strcpy(source_.ProductName, "Zelto Digital Camera");
    ASSERT_EQ(Manager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &source_), TWRC_SUCCESS);
    ASSERT_NE(source_.Id, 0u);
    // Looked up only now because opening the source is what brings its library into the process.
    fake_ = GetModuleHandleA((WindowsFolder() + "\\Zelto.DLL").c_str());
    ASSERT_NE(fake_, nullptr);
  }
  TW_UINT16 Enable() {
    TW_USERINTERFACE ui{TRUE, FALSE, window_};
    return Manager(&source_, DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
  }
  TW_UINT16 Disable() {
    TW_USERINTERFACE ui{TRUE, FALSE, window_};
    return Manager(&source_, DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui);
  }
  // The source-manager events the application's loop sees, every message handed to the source first.
  std::vector<TW_UINT16> Pump() {
    std::vector<TW_UINT16> seen;
    MSG msg;
    // PeekMessageA does not wait, so the loop ends once the queue is empty instead of blocking the
    // test.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TW_EVENT event{&msg, MSG_NULL};
      if (Manager(&source_, DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &event) == TWRC_DSEVENT) {
        // The source may claim a message without having anything to tell the application;
        // TWMessage then stays MSG_NULL and is not recorded. A claimed message is not dispatched
        // here either way.
        if (event.TWMessage != MSG_NULL) seen.push_back(event.TWMessage);
      } else {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
      }
    }
    return seen;
  }

  HMODULE manager_ = nullptr;
  DSMENTRYPROC dsm_ = nullptr;
  HWND window_ = nullptr;
  TW_IDENTITY source_{};
};

TEST_F(SessionTest, EnumerationFindsTheSourceAndLeavesItsSettingsFile) {
  TW_IDENTITY found{};
  ASSERT_EQ(Manager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETFIRST, &found), TWRC_SUCCESS);
  EXPECT_STREQ(found.ProductName, "Zelto Digital Camera");
  EXPECT_STREQ(found.Manufacturer, "Tessaril International Inc.");
  // The list ends after one entry, so this source is the only one the manager finds.
  EXPECT_EQ(Manager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GETNEXT, &found), TWRC_ENDOFLIST);
  EXPECT_NE(IniText().find("ProductName=Zelto Digital Camera"), std::string::npos) << IniText();
}

TEST_F(SessionTest, ADisableAndEnableCycleWithoutReopeningStillDeliversTransferReady) {
  OpenSource();
  ASSERT_EQ(Enable(), TWRC_SUCCESS);
  ASSERT_EQ(Disable(), TWRC_SUCCESS);
  ASSERT_EQ(Enable(), TWRC_SUCCESS);
  Fake<void (*)(int, int, int)>("FakeAcquire")(1, 16, 16);
  EXPECT_EQ(Pump(), std::vector<TW_UINT16>{MSG_XFERREADY});
  TW_IMAGEINFO info{};
  EXPECT_EQ(Manager(&source_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  // The library's close request (its Exit button) reaches the application the same way.
  Fake<void (*)(uint16_t)>("FakeSendNotification")(MNOTIFY_CLOSEDSREQ);
  EXPECT_EQ(Pump(), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
  // The announced picture has been described but not taken, and disabling is still expected to
  // succeed.
  ASSERT_EQ(Disable(), TWRC_SUCCESS);
  ASSERT_EQ(Manager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_), TWRC_SUCCESS);
}

TEST_F(SessionTest, ClosingTheSourceMidTransferLeavesNothingBehind) {
  // Counted after SetUp, so blocks the open manager already holds belong to the baseline.
  const unsigned before = win32::global_memory::LiveBlocks();
  OpenSource();
  ASSERT_EQ(Enable(), TWRC_SUCCESS);
  Fake<void (*)(int, int, int)>("FakeAcquire")(3, 320, 240);
  // Three pictures are announced, yet one MSG_XFERREADY is expected for the whole batch.
  ASSERT_EQ(Pump(), std::vector<TW_UINT16>{MSG_XFERREADY});
  TW_IMAGEINFO info{};
  ASSERT_EQ(Manager(&source_, DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  // Ten rows of 320 * 3 = 960 bytes, against a picture 240 rows high, so the transfer is still
  // under way when the source is closed.
  HGLOBAL buffer = GlobalAlloc(GHND, 960 * 10);
  TW_IMAGEMEMXFER transfer{};
  transfer.Memory = {TWMF_APPOWNS | TWMF_HANDLE, 960 * 10, buffer};
  ASSERT_EQ(Manager(&source_, DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &transfer), TWRC_SUCCESS);
  for (TW_UINT16 cap : {ICAP_XRESOLUTION, CAP_SUPPORTEDCAPS, ICAP_PHYSICALHEIGHT}) {
    TW_CAPABILITY capability{cap, 0, nullptr};
    ASSERT_EQ(Manager(&source_, DG_CONTROL, DAT_CAPABILITY, MSG_GET, &capability), TWRC_SUCCESS);
    // The container returned by MSG_GET belongs to the application; left unfreed, it would count
    // as a leaked block below.
    GlobalFree(capability.hContainer);
  }
  ASSERT_EQ(Manager(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &source_), TWRC_SUCCESS);
  // The library goes away with the source, so the old handle must not be used again.
  fake_ = nullptr;
  GlobalFree(buffer);
  EXPECT_EQ(win32::global_memory::LiveBlocks(), before);
  EXPECT_EQ(GetModuleHandleA((WindowsFolder() + "\\RK200.ds").c_str()), nullptr) << "the source is unloaded";
  EXPECT_EQ(GetModuleHandleA((WindowsFolder() + "\\Zelto.DLL").c_str()), nullptr) << "and its library with it";
}

}  // namespace
