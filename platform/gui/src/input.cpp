// The mouse and the keyboard: hit testing, the cursor and its clip, key states, and the test calls that play a
// person at the screen (input at screen positions, the clock, pumping, resetting the window system).
#include "internal.h"

#include <platform/clock.h>

#include <algorithm>

namespace gui::internal {
namespace {

// The bounding rectangle is tested first. The shape is stored in window coordinates, so the screen
// point is moved by the window's top left: for a window at (100, 50), the point (110, 60) asks the
// shape about (10, 10).
bool InShape(const Window* w, POINT screen) {
  RECT wr;
  GetWindowRect(w->handle, &wr);
  if (!InRect(wr, screen.x, screen.y)) return false;
  return !w->shape || w->shape->contains(screen.x - wr.left, screen.y - wr.top);
}

// The deepest visible, enabled window under the point inside `w`: disabled and hidden children are skipped and
// the search goes on to the siblings below them.
Window* Descend(Window* w, POINT screen) {
  POINT o = ClientOrigin(w);
  RECT c = ClientRectInParent(w);
  RECT client{o.x, o.y, o.x + (c.right - c.left), o.y + (c.bottom - c.top)};
  // A point on the frame, outside the client area, belongs to the window itself, because children
  // lie only in the client area.
  if (!InRect(client, screen.x, screen.y)) return w;
  for (Window* child : w->children) {
    if (!child->visible() || !child->enabled() || child->destroying) continue;
    if (!InShape(child, screen)) continue;
    // A window that answers HTTRANSPARENT (a static, a group box) lets the point through to what lies below.
    if (Send(child, WM_NCHITTEST, 0, MAKELPARAM(screen.x, screen.y)) == -1) continue;
    // The topmost child that accepts the point settles the search. If nothing deeper matches, the
    // child itself is the answer and its siblings are not tried.
    return Descend(child, screen);
  }
  return w;
}

// Stores the screen position and the time of the event but no target. TakeInput picks the window
// when the message is read, so input queued before a window opens or moves goes by the layout at
// that later time.
void QueueInput(UINT message, POINT pt, WPARAM wp, LPARAM lp = 0) {
  S().input.push_back(RawInput{message, pt, wp, lp, Tick()});
}

// Reads the live key table, so a caller that changes a button must call Press first: a button-down
// then carries its own MK_ flag and a button-up does not.
WPARAM MouseFlags() {
  State& s = S();
  WPARAM f = 0;
  if (s.keyDown[VK_LBUTTON]) f |= MK_LBUTTON;
  if (s.keyDown[VK_RBUTTON]) f |= MK_RBUTTON;
  if (s.keyDown[VK_SHIFT]) f |= MK_SHIFT;
  if (s.keyDown[VK_CONTROL]) f |= MK_CONTROL;
  return f;
}

void Press(int vk, bool down) {
  State& s = S();
  s.keyDown[vk & 0xFF] = down;
  // Set on the way down and left alone on release, so a key pressed and let go between two
  // GetAsyncKeyState calls is still reported once.
  if (down) s.keyPressedSinceAsked[vk & 0xFF] = 1;
}

POINT Clipped(int x, int y) {
  State& s = S();
  RECT screen = Desktop()->rect;
  RECT r = s.cursorClip ? *s.cursorClip : screen;
  // Right and bottom are exclusive: on a screen 1024 wide, x = 5000 becomes 1023. The inner max
  // keeps the upper bound from falling below the lower one, which std::clamp requires.
  x = std::clamp<int>(x, r.left, std::max<int>(r.left, r.right - 1));
  y = std::clamp<int>(y, r.top, std::max<int>(r.top, r.bottom - 1));
  return {x, y};
}

}  // namespace

// Touches no key state, since no key is involved; the 1 is the repeat count. Like the other
// keyboard input it goes to the focus when it is read.
void QueueCharacter(unsigned char c) { QueueInput(WM_CHAR, S().cursor, c, 1); }

}  // namespace gui::internal

using namespace gui::internal;

// Walks the top-level windows from the top of the z-order. The hit test calls window procedures,
// so the caller must not hold the queue lock, which a procedure needs for posting.
WINUSERAPI HWND WINAPI WindowFromPoint(POINT pt) {
  for (Window* top : Desktop()->children) {
    if (!top->visible() || top->destroying || !InShape(top, pt)) continue;
    if (Send(top, WM_NCHITTEST, 0, MAKELPARAM(pt.x, pt.y)) == -1) continue;  // a tooltip lets the mouse through
    if (!top->enabled()) return nullptr;  // a disabled window takes no input, and hides what lies below it
    return Descend(top, pt)->handle;
  }
  return nullptr;
}

// The point is in the parent's client coordinates. Only direct children are tried, hidden and
// disabled ones included, and the parent is returned when none lies there.
WINUSERAPI HWND WINAPI ChildWindowFromPoint(HWND parentHandle, POINT pt) {
  Window* parent = Find(parentHandle, true, "ChildWindowFromPoint");
  if (!parent) return nullptr;
  RECT c;
  GetClientRect(parentHandle, &c);
  if (!InRect(c, pt.x, pt.y)) return nullptr;
  POINT screen = pt;
  ClientToScreen(parentHandle, &screen);
  for (Window* child : parent->children)
    if (InShape(child, screen)) return child->handle;
  return parentHandle;
}

// ---- Cursor --------------------------------------------------------------------------------------------------

WINUSERAPI int WINAPI ShowCursor(BOOL show) {
  AssertUiThread("ShowCursor");
  // Returns the count after the change: from 0, hiding gives -1 and showing again gives 0.
  return show ? ++S().cursorCount : --S().cursorCount;
}

WINUSERAPI BOOL WINAPI ClipCursor(const RECT* r) {
  AssertUiThread("ClipCursor");
  State& s = S();
  if (!r) {
    s.cursorClip.reset();
    return TRUE;
  }
  RECT clip = Intersect(*r, Desktop()->rect);
  // A rectangle that shares no area with the screen becomes one pixel at its own top left, so a
  // stored clip has room for a cursor position.
  if (EmptyRect(clip)) clip = {r->left, r->top, r->left + 1, r->top + 1};
  s.cursorClip = clip;
  // Must follow the store above, because Clipped reads the clip. The cursor jumps inside at once,
  // and no mouse move is queued for it.
  s.cursor = Clipped(s.cursor.x, s.cursor.y);
  return TRUE;
}

WINUSERAPI BOOL WINAPI GetClipCursor(LPRECT r) {
  if (!r) return FALSE;
  *r = S().cursorClip ? *S().cursorClip : Desktop()->rect;
  return TRUE;
}

WINUSERAPI BOOL WINAPI SetCursorPos(int x, int y) {
  AssertUiThread("SetCursorPos");
  State& s = S();
  s.cursor = Clipped(x, y);
  // A move is queued even when the position stays the same, and it carries the clipped position
  // rather than the one asked for.
  QueueInput(WM_MOUSEMOVE, s.cursor, MouseFlags());
  return TRUE;
}

WINUSERAPI BOOL WINAPI GetCursorPos(LPPOINT p) {
  if (!p) return FALSE;
  *p = S().cursor;
  return TRUE;
}

WINUSERAPI HCURSOR WINAPI SetCursor(HCURSOR c) {
  static HCURSOR current = nullptr;
  HCURSOR old = current;
  current = c;
  return old;
}

WINUSERAPI HCURSOR WINAPI LoadCursorA(HINSTANCE, LPCSTR name) {
  // The system's cursors are identified by their resource numbers; nothing is drawn for them.
  return reinterpret_cast<HCURSOR>(reinterpret_cast<uintptr_t>(name) & 0xFFFF);
}
WINUSERAPI HCURSOR WINAPI LoadCursor(HINSTANCE i, LPCSTR name) { return LoadCursorA(i, name); }
WINUSERAPI HICON WINAPI LoadIconA(HINSTANCE, LPCSTR name) {
  return reinterpret_cast<HICON>(reinterpret_cast<uintptr_t>(name) & 0xFFFF);
}
WINUSERAPI HICON WINAPI LoadIcon(HINSTANCE i, LPCSTR name) { return LoadIconA(i, name); }

// ---- Keyboard ------------------------------------------------------------------------------------------------

WINUSERAPI SHORT WINAPI GetAsyncKeyState(int vk) {
  State& s = S();
  if (vk < 0 || vk > 255) return 0;
  SHORT r = s.keyDown[vk] ? static_cast<SHORT>(0x8000) : 0;
  if (s.keyPressedSinceAsked[vk]) r |= 1;
  s.keyPressedSinceAsked[vk] = 0;
  return r;
}

WINUSERAPI SHORT WINAPI GetKeyState(int vk) {
  State& s = S();
  if (vk < 0 || vk > 255) return 0;
  // TakeInput updates keySync for key messages only, so the mouse buttons have to come from the
  // live table; Shift and Control are read there too. Other keys change here only once their
  // message has been taken from the queue.
  if (vk == VK_LBUTTON || vk == VK_RBUTTON || vk == VK_SHIFT || vk == VK_CONTROL)
    return s.keyDown[vk] ? static_cast<SHORT>(0x8000) : 0;
  return s.keySync[vk] ? static_cast<SHORT>(0x8000) : 0;
}

WINUSERAPI UINT WINAPI GetDoubleClickTime(VOID) { return 500; }

// ---- The test calls ------------------------------------------------------------------------------------------

namespace gui::test {

void MouseMove(int x, int y) {
  AssertUiThread("gui::test::MouseMove");
  State& s = S();
  s.cursor = Clipped(x, y);
  QueueInput(WM_MOUSEMOVE, s.cursor, MouseFlags());
}

void MouseDown(int x, int y, Button b) {
  AssertUiThread("gui::test::MouseDown");
  State& s = S();
  s.cursor = Clipped(x, y);
  // Press comes before MouseFlags in the next statement, so that the message includes the button
  // now held.
  Press(b == Button::Left ? VK_LBUTTON : VK_RBUTTON, true);
  QueueInput(b == Button::Left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN, s.cursor, MouseFlags());
}

void MouseUp(int x, int y, Button b) {
  AssertUiThread("gui::test::MouseUp");
  State& s = S();
  s.cursor = Clipped(x, y);
  Press(b == Button::Left ? VK_LBUTTON : VK_RBUTTON, false);
  QueueInput(b == Button::Left ? WM_LBUTTONUP : WM_RBUTTONUP, s.cursor, MouseFlags());
}

// Returns after the queue has run empty, so the handlers of the click have run by then. MouseMove,
// MouseDown and MouseUp alone only queue.
void Click(int x, int y, Button b) {
  MouseMove(x, y);
  MouseDown(x, y, b);
  MouseUp(x, y, b);
  PumpUntilIdle();
}

// All events are queued before the pump, which keeps the two presses close in time. The second
// becomes WM_LBUTTONDBLCLK only for a window whose class has CS_DBLCLKS.
void DoubleClick(int x, int y) {
  MouseMove(x, y);
  MouseDown(x, y);
  MouseUp(x, y);
  MouseDown(x, y);
  MouseUp(x, y);
  PumpUntilIdle();
}

// Clicks the middle of the client area through the normal hit test, so a window lying above that
// point receives the click instead.
void ClickWindow(HWND hwnd) {
  RECT r;
  GetClientRect(hwnd, &r);
  POINT p{(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  ClientToScreen(hwnd, &p);
  Click(p.x, p.y);
}

void KeyDown(int vk) {
  AssertUiThread("gui::test::KeyDown");
  Press(vk, true);
  QueueInput(WM_KEYDOWN, S().cursor, vk, 1);
}

void KeyUp(int vk) {
  AssertUiThread("gui::test::KeyUp");
  Press(vk, false);
  QueueInput(WM_KEYUP, S().cursor, vk, static_cast<LPARAM>(0xC0000001));
}

void Key(int vk) {
  KeyDown(vk);
  KeyUp(vk);
  PumpUntilIdle();
}

// Letters, digits and spaces go through key messages, which TranslateMessage turns back into
// characters: 'a' is key 'A' without Shift, 'A' the same key with Shift around it, and '!' is
// queued as WM_CHAR.
void Type(const std::string& text) {
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    int vk = 0;
    bool shift = false;
    if (u >= 'a' && u <= 'z') vk = u - 'a' + 'A';
    if (u >= 'A' && u <= 'Z') {
      vk = u;
      shift = true;
    }
    if (u >= '0' && u <= '9') vk = u;
    if (u == ' ') vk = VK_SPACE;
    if (vk) {
      if (shift) KeyDown(VK_SHIFT);
      KeyDown(vk);
      KeyUp(vk);
      if (shift) KeyUp(VK_SHIFT);
    } else {
      // A character without a key of its own arrives as the character.
      QueueCharacter(u);
    }
  }
  PumpUntilIdle();
}

void SetClipboardText(const std::string& text) { S().clipboard = text; }

void PumpUntilIdle() {
  AssertUiThread("gui::test::PumpUntilIdle");
  MSG m;
  // A bound on the rounds keeps a window that never validates from hanging the test.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    // Calls NextMessage directly rather than PeekMessage, so this loop itself runs no WhenIdle
    // steps.
    if (!NextMessage(&m, nullptr, 0, 0, true)) return;
    // The quit flag is consumed here and the loop goes on, so a test can keep pumping after the
    // program asked to quit.
    if (m.message == WM_QUIT) continue;
    S().current = m;
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  platform::fatal("gui::test::PumpUntilIdle: the queue never emptied (a WM_PAINT never validated?)");
}

void AdvanceClock(unsigned ms) {
  AssertUiThread("gui::test::AdvanceClock");
  // The end is fixed before pumping, so time that handlers spend counts towards the advance.
  uint64_t end = NowMs() + ms;
  PumpUntilIdle();
  for (;;) {
    uint64_t now = NowMs();
    uint64_t next = end;
    // Stops at each timer on the way instead of jumping to the end. From 1000, advancing 250 with
    // a 100 ms timer due at 1100 wakes at 1100, 1200 and 1250. An overdue timer counts as due now,
    // so there is no sleep before it.
    for (const Timer& t : S().timers) next = std::min(next, std::max(t.due, now));
    if (next > now) Sleep(static_cast<DWORD>(next - now));
    PumpUntilIdle();
    if (NowMs() >= end) return;
  }
}

// Steps run in the order added, one at a time, when PeekMessage, GetMessage or WaitMessage finds
// nothing to deliver.
void WhenIdle(std::function<void()> step) { S().idleSteps.push_back(std::move(step)); }
size_t PendingIdleSteps() { return S().idleSteps.size(); }

void SetScreenSize(int width, int height) { SetScreen(width, height); }

void FailWindowCreation(const std::string& className, int times) { FailCreation(className, times); }

// Leaves out the desktop window and the stock objects, which belong to the window system; device
// contexts are counted without exception.
Census Live() {
  State& s = S();
  Census c{0, 0, 0};
  for (auto& [h, w] : s.windows)
    if (w.get() != s.desktop) ++c.windows;
  for (auto& [h, o] : s.objects)
    if (!o->stock) ++c.gdiObjects;
  c.deviceContexts = static_cast<int>(s.contexts.size());
  return c;
}

Census Reset() {
  State& s = S();
  // The caller may be a new thread; so may the next test's first caller (the binding is dropped again at the end).
  s.uiThreadSet = false;
  AssertUiThread("gui::test::Reset");
  // Counted before anything is torn down, so the result tells what the caller had left open.
  Census before = Live();
  s.idleSteps.clear();
  DestroyAllWindows();
  ClearHooks();
  ClearRegisteredResources();
  ResetObjects();
  s.timers.clear();
  {
    // Other threads may post, so the posted queue and the quit flag are cleared under the lock.
    std::lock_guard<std::mutex> lock(s.queueLock);
    s.posted.clear();
    s.quit = false;
  }
  s.input.clear();
  // System classes stay registered. The others go only after the windows, which hold plain
  // pointers to their class.
  for (auto it = s.classes.begin(); it != s.classes.end();)
    it = it->second->system ? std::next(it) : s.classes.erase(it);
  s.active = s.focus = s.capture = nullptr;
  s.cursor = {0, 0};
  s.cursorCount = 0;
  s.cursorClip.reset();
  std::fill(std::begin(s.keyDown), std::end(s.keyDown), 0);
  std::fill(std::begin(s.keyPressedSinceAsked), std::end(s.keyPressedSinceAsked), 0);
  std::fill(std::begin(s.keySync), std::end(s.keySync), 0);
  // Forgets the last press, so that the first one of the next test cannot pair with it as a double
  // click.
  s.lastClickWindow = nullptr;
  s.lastWasDoubleClick = false;
  s.clipboard.clear();
  FailCreation("", 0);
  s.messageBoxScript = nullptr;
  s.messageBoxes.clear();
  s.beeps.clear();
  s.shellScript = nullptr;
  s.shellCalls.clear();
  s.saveFileScript = nullptr;
  s.saveFileCalls.clear();
  SetScreen(1024, 768);
  ScreenInversions().resize(0, 0, 0);
  ShowOnRealScreen();
  s.uiThreadSet = false;
  return before;
}

}  // namespace gui::test
