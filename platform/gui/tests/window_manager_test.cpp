// The window manager: creation and destruction order, the z-order of children, hit testing past hidden and
// disabled windows, capture, double clicks, timers on the virtual clock, the queue's order, and the strict rules.
#include "fixture.h"

namespace gui_tests {
namespace {

class WindowManagerTest : public GuiTest {
 protected:
  void SetUp() override { RegisterJournalClass(); }
  HWND Child(HWND parent, const char* name, int x, int y, int w, int h, UINT id = 0, DWORD style = WS_VISIBLE) {
    return CreateWindowEx(0, "JournalWindow", name, WS_CHILD | style, x, y, w, h, parent,
                          reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr, nullptr);
  }
  std::vector<std::string>& J() { return TheJournal().entries; }
};

TEST_F(WindowManagerTest, DestroyGoesDownWithDestroyAndUpWithNcDestroy) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  HWND a = Child(top, "a", 0, 0, 10, 10);
  Child(a, "a1", 0, 0, 5, 5);
  Child(top, "b", 10, 0, 10, 10);
  J().clear();
  ASSERT_TRUE(DestroyWindow(top));
  std::vector<std::string> expected{"top:DESTROY", "a:DESTROY", "a1:DESTROY", "b:DESTROY",
                                    "b:NCDESTROY", "a1:NCDESTROY", "a:NCDESTROY", "top:NCDESTROY"};
  EXPECT_EQ(J(), expected);
  EXPECT_FALSE(IsWindow(a));
}

TEST_F(WindowManagerTest, CreationSendsCreateAndSizeAndKeepsChildIdsOf16Bits) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP | WS_VISIBLE, 10, 20, 300, 200, nullptr, nullptr,
                            nullptr, nullptr);
  HWND c = Child(top, "c", 5, 5, 50, 40, 0xFFFF);
  EXPECT_EQ(GetDlgCtrlID(c), 0xFFFF);
  EXPECT_EQ(GetDlgItem(top, 0xFFFF), c);
  EXPECT_EQ(GetParent(c), top);
  std::vector<std::string> expected{"top:CREATE", "top:SIZE 300x200", "c:CREATE", "c:SIZE 50x40"};
  std::vector<std::string> seen;
  for (auto& e : J())
    if (e.find("CREATE") != std::string::npos || e.find("SIZE") != std::string::npos) seen.push_back(e);
  EXPECT_EQ(seen, expected);
  HWND edged = CreateWindowEx(WS_EX_CLIENTEDGE, "JournalWindow", "e", WS_CHILD, 0, 0, 50, 40, top, nullptr, nullptr,
                              nullptr);
  RECT r;
  GetClientRect(edged, &r);
  EXPECT_EQ(r.right, 46) << "a client edge takes two pixels a side";
  POINT p{0, 0};
  ClientToScreen(c, &p);
  EXPECT_EQ(p.x, 15);
  EXPECT_EQ(p.y, 25);
  DestroyWindow(top);
}

// Three overlapping children: a (created first, on top), b and c below. Clicks at one point reach the first one
// that is visible and enabled.
TEST_F(WindowManagerTest, HitTestingSkipsHiddenAndDisabledWindowsToTheSiblingsBelow) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP | WS_VISIBLE, 100, 100, 200, 200, nullptr, nullptr,
                            nullptr, nullptr);
  HWND a = Child(top, "a", 10, 10, 50, 50);
  HWND b = Child(top, "b", 10, 10, 50, 50);
  Child(top, "c", 10, 10, 50, 50);
  struct Case {
    bool aVisible, aEnabled, bEnabled;
    const char* expected;
  } cases[] = {
      {true, true, true, "a:LBUTTONDOWN 5,5 L"},
      {false, true, true, "b:LBUTTONDOWN 5,5 L"},
      {true, false, true, "b:LBUTTONDOWN 5,5 L"},
      {true, false, false, "c:LBUTTONDOWN 5,5 L"},
  };
  for (const Case& c : cases) {
    ShowWindow(a, c.aVisible ? SW_SHOW : SW_HIDE);
    EnableWindow(a, c.aEnabled);
    EnableWindow(b, c.bEnabled);
    gui::test::AdvanceClock(1000);  // no double click from the case before
    J().clear();
    gui::test::Click(115, 115);
    ASSERT_FALSE(J().empty());
    EXPECT_EQ(J()[1], c.expected);
  }
  DestroyWindow(top);
}

TEST_F(WindowManagerTest, CaptureTakesTheMouseEvenOutsideWithNegativeCoordinatesAndFlags) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP | WS_VISIBLE, 100, 100, 200, 200, nullptr, nullptr,
                            nullptr, nullptr);
  HWND a = Child(top, "a", 50, 50, 20, 20);
  SetCapture(a);
  EXPECT_EQ(GetCapture(), a);
  J().clear();
  gui::test::KeyDown(VK_SHIFT);
  gui::test::MouseMove(120, 110);
  gui::test::PumpUntilIdle();
  gui::test::KeyUp(VK_SHIFT);
  gui::test::KeyDown(VK_CONTROL);
  gui::test::MouseDown(400, 400);
  gui::test::PumpUntilIdle();
  gui::test::KeyUp(VK_CONTROL);
  gui::test::MouseUp(400, 400);
  gui::test::PumpUntilIdle();
  std::vector<std::string> mouse;
  for (auto& e : J())
    if (e.rfind("a:", 0) == 0) mouse.push_back(e);
  std::vector<std::string> expected{"a:MOUSEMOVE -30,-40 S", "a:LBUTTONDOWN 250,250 L C", "a:LBUTTONUP 250,250"};
  EXPECT_EQ(mouse, expected);
  ReleaseCapture();
  EXPECT_EQ(GetCapture(), nullptr);
  EXPECT_EQ(GetAsyncKeyState(VK_CONTROL) & 0x8001, 1) << "pressed since last asked, up now";
  EXPECT_EQ(GetAsyncKeyState(VK_CONTROL), 0);
  DestroyWindow(top);
}

TEST_F(WindowManagerTest, DoubleClicksOnlyForClassesThatAskAndWithinTheTime) {
  WNDCLASS plain{};
  plain.lpfnWndProc = JournalProc;
  plain.lpszClassName = "NoDoubleClicks";
  RegisterClass(&plain);
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr,
                            nullptr, nullptr);
  CreateWindowEx(0, "NoDoubleClicks", "p", WS_CHILD | WS_VISIBLE, 100, 0, 100, 100, top, nullptr, nullptr, nullptr);
  auto downs = [&] {
    std::vector<std::string> d;
    for (auto& e : J())
      if (e.find("DOWN") != std::string::npos || e.find("DBLCLK") != std::string::npos) d.push_back(e.substr(0, e.find(' ')));
    J().clear();
    return d;
  };
  gui::test::DoubleClick(10, 10);
  EXPECT_EQ(downs(), (std::vector<std::string>{"top:LBUTTONDOWN", "top:LBUTTONDBLCLK"}));
  gui::test::AdvanceClock(1000);
  gui::test::DoubleClick(150, 10);
  EXPECT_EQ(downs(), (std::vector<std::string>{"p:LBUTTONDOWN", "p:LBUTTONDOWN"}));
  gui::test::Click(10, 10);
  gui::test::AdvanceClock(600);
  gui::test::Click(10, 10);
  EXPECT_EQ(downs(), (std::vector<std::string>{"top:LBUTTONDOWN", "top:LBUTTONDOWN"})) << "too slow for a double click";
  DestroyWindow(top);
}

TEST_F(WindowManagerTest, TimersFireOnTheVirtualClockWhenTheQueueIsEmpty) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  DWORD start = GetTickCount();
  SetTimer(top, 0, 10, nullptr);
  SetTimer(top, 7, 100, nullptr);
  J().clear();
  gui::test::AdvanceClock(95);
  int tens = 0;
  for (auto& e : J()) tens += e == "top:TIMER 0";
  EXPECT_EQ(tens, 9);
  EXPECT_EQ(std::count(J().begin(), J().end(), "top:TIMER 7"), 0);
  KillTimer(top, 0);
  J().clear();
  gui::test::AdvanceClock(10);
  EXPECT_EQ(J(), (std::vector<std::string>{"top:TIMER 7"}));
  EXPECT_GE(GetTickCount() - start, 105u);
  DestroyWindow(top);
  EXPECT_FALSE(KillTimer(top, 7)) << "a window's timers go with it";
}

TEST_F(WindowManagerTest, PostedMessagesComeInOrderAndSentOnesAtOnce) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  J().clear();
  PostMessage(top, WM_USER, 1, 0);
  PostMessage(top, WM_USER, 2, 0);
  SendMessage(top, WM_USER, 3, 0);
  EXPECT_EQ(J(), (std::vector<std::string>{"top:USER 3"}));
  MSG m;
  while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&m);
  EXPECT_EQ(J(), (std::vector<std::string>{"top:USER 3", "top:USER 1", "top:USER 2"}));
  PostMessage(top, WM_USER, 4, 0);
  DestroyWindow(top);
  J().clear();
  gui::test::PumpUntilIdle();
  EXPECT_TRUE(J().empty()) << "a message queued for a destroyed window is dropped";
  EXPECT_FALSE(PostMessage(top, WM_USER, 5, 0));
}

TEST_F(WindowManagerTest, KeysGoToTheFocusAndTypeCharacters) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr, nullptr,
                            nullptr, nullptr);
  HWND a = Child(top, "a", 0, 0, 10, 10);
  HWND b = Child(top, "b", 20, 0, 10, 10);
  SetFocus(a);
  J().clear();
  SetFocus(b);
  EXPECT_EQ(J(), (std::vector<std::string>{"a:KILLFOCUS", "b:SETFOCUS"}));
  J().clear();
  gui::test::Type("Hi");
  EXPECT_EQ(J(), (std::vector<std::string>{"b:KEYDOWN 16", "b:KEYDOWN 72", "b:CHAR H", "b:KEYDOWN 73", "b:CHAR i"}));
  EnableWindow(b, FALSE);
  EXPECT_EQ(GetFocus(), nullptr) << "a disabled window loses the focus";
  DestroyWindow(top);
}

TEST_F(WindowManagerTest, WindowCreationFailsWhenATestSaysSo) {
  gui::test::FailWindowCreation("journalwindow", 1);
  EXPECT_EQ(CreateWindowEx(0, "JournalWindow", "x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr), nullptr);
  EXPECT_TRUE(J().empty()) << "no message reached the window procedure";
  HWND next = CreateWindowEx(0, "JournalWindow", "x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(next, nullptr) << "only once";
  DestroyWindow(next);
}

TEST_F(WindowManagerTest, NewChildrenGoBelowTheirElderSiblings) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP, 0, 0, 100, 100, nullptr, nullptr, nullptr, nullptr);
  HWND a = Child(top, "a", 0, 0, 10, 10);
  HWND b = Child(top, "b", 0, 0, 10, 10);
  EXPECT_EQ(GetWindow(top, GW_CHILD), a);
  EXPECT_EQ(GetWindow(a, GW_HWNDNEXT), b);
  SetWindowPos(b, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
  EXPECT_EQ(GetWindow(top, GW_CHILD), b);
  DestroyWindow(top);
}

TEST_F(WindowManagerTest, CursorIsCountedAndClippedAndItsMovesReachTheCapture) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP | WS_VISIBLE, 50, 50, 300, 300, nullptr, nullptr,
                            nullptr, nullptr);
  SetCapture(top);
  EXPECT_EQ(ShowCursor(FALSE), -1);
  EXPECT_EQ(ShowCursor(TRUE), 0);
  RECT clip{100, 100, 200, 150};
  ClipCursor(&clip);
  J().clear();
  SetCursorPos(500, 10);
  POINT p;
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 199) << "right and bottom excluded";
  EXPECT_EQ(p.y, 100);
  gui::test::MouseMove(0, 1000);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(J(), (std::vector<std::string>{"top:MOUSEMOVE 149,50", "top:MOUSEMOVE 50,99"}))
      << "moving the cursor is a mouse move, clipped";
  ReleaseCapture();
  DestroyWindow(top);
  ClipCursor(nullptr);
  gui::test::MouseMove(500, 10);
  GetCursorPos(&p);
  EXPECT_EQ(p.x, 500);
  gui::test::PumpUntilIdle();
}

WNDPROC previousProc = nullptr;
int subclassSeen = 0;
LRESULT CALLBACK SubclassProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_USER) ++subclassSeen;
  return CallWindowProc(previousProc, h, m, w, l);
}

TEST_F(WindowManagerTest, SubclassingReplacesTheProcedure) {
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  previousProc = reinterpret_cast<WNDPROC>(SetWindowLong(top, GWL_WNDPROC, reinterpret_cast<LONG>(SubclassProc)));
  EXPECT_EQ(previousProc, JournalProc);
  J().clear();
  SendMessage(top, WM_USER, 9, 0);
  EXPECT_EQ(subclassSeen, 1);
  EXPECT_EQ(J(), (std::vector<std::string>{"top:USER 9"}));
  SetWindowLong(top, GWL_USERDATA, 1234);
  EXPECT_EQ(GetWindowLong(top, GWL_USERDATA), 1234);
  DestroyWindow(top);
}

DWORD WINAPI CreateOnAnotherThread(LPVOID) {
  CreateWindowEx(0, "JournalWindow", "x", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  return 0;
}

using WindowManagerDeathTest = WindowManagerTest;

TEST_F(WindowManagerDeathTest, MessagesToDestroyedWindowsAndCallsFromOtherThreadsFailLoudly) {
  checkLeaks_ = false;
  HWND top = CreateWindowEx(0, "JournalWindow", "top", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  DestroyWindow(top);
  EXPECT_DEATH(SendMessage(top, WM_USER, 0, 0), "was destroyed");
  EXPECT_DEATH(
      {
        GetDesktopWindow();
        HANDLE t = CreateThread(nullptr, 0, CreateOnAnotherThread, nullptr, 0, nullptr);
        WaitForSingleObject(t, INFINITE);
      },
      "the UI thread is");
}

}  // namespace
}  // namespace gui_tests
