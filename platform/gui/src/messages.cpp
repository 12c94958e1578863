// Messages: sending, the queue (posted messages, then input, then WM_PAINT, then WM_TIMER), the pumps, the default
// window procedure, update areas, timers, activation, focus and capture.
#include "internal.h"

#include <platform/clock.h>

#include <algorithm>
#include <cstring>

namespace gui::internal {

// A direct call that returns the procedure's answer, without the queue. The procedure may destroy
// windows, including this one, so callers that go on using a window look its handle up again
// afterwards.
LRESULT Send(Window* w, UINT msg, WPARAM wp, LPARAM lp) {
  WNDPROC proc = w->proc;
  if (!proc) return 0;
  return proc(w->handle, msg, wp, lp);
}

namespace {

bool Matches(const MSG& m, HWND filter, UINT min, UINT max) {
  // Zero for both bounds means no limit on the message; otherwise both ends are included.
  if (min || max)
    if (m.message < min || m.message > max) return false;
  if (!filter) return true;
  if (m.hwnd == filter) return true;
  // A filter also admits messages for the window's descendants. The lookups are not strict, so a
  // handle that has died since simply does not match.
  Window* f = Find(filter, false, "");
  Window* w = Find(m.hwnd, false, "");
  return f && w && IsDescendant(f, w);
}

// Pre-order walk: a parent paints before the children drawn over it.
Window* FindPaint(Window* w, HWND filter, bool* frameOnly) {
  // A hidden window ends the walk for its whole subtree. The desktop is only the root: its
  // visibility is not asked and it is never returned.
  if (w != S().desktop && !w->visible()) return nullptr;
  if (w != S().desktop && !w->destroying) {
    bool inFilter = !filter || w->handle == filter || IsDescendant(Find(filter, false, ""), w);
    // A pending update wins over a dirty frame, because DispatchMessage draws the frame itself
    // before it sends WM_PAINT.
    if (inFilter && w->updatePending) {
      *frameOnly = false;
      return w;
    }
    if (inFilter && w->frameDirty) {
      *frameOnly = true;
      return w;
    }
  }
  // Children bottom first, so that a child above another paints after it.
  for (auto it = w->children.rbegin(); it != w->children.rend(); ++it)
    if (Window* found = FindPaint(*it, filter, frameOnly)) return found;
  return nullptr;
}

// Turns the oldest raw input into a message for the window it reaches now: the capture, else the window under
// the point (mouse); the focus, else the active window (keys).
bool TakeInput(MSG* msg, HWND filter, UINT min, UINT max, bool remove) {
  State& s = S();
  while (!s.input.empty()) {
    // A copy, because a peek has to leave the entry in the queue.
    RawInput in = s.input.front();
    MSG m{};
    m.message = in.message;
    m.wParam = in.wParam;
    m.lParam = in.lParam;
    m.time = in.time;
    m.pt = in.pt;
    bool mouse = in.message >= WM_MOUSEFIRST && in.message <= WM_MOUSELAST;
    Window* target = nullptr;
    if (mouse) {
      // Capture overrides the position, so a drag keeps its messages outside the window. If the
      // captured window is gone, the lookup gives nullptr and the point decides.
      target = Find(s.capture, false, "");
      if (!target) {
        HWND h = WindowFromPoint(in.pt);
        target = Find(h, false, "");
      }
      if (target) {
        POINT o = ClientOrigin(target);
        // The message carries client coordinates, while m.pt stays on the screen: a point at (130,
        // 90) over a client origin of (100, 50) gives (30, 40). Under capture the values may be
        // negative.
        m.lParam = MAKELPARAM(in.pt.x - o.x, in.pt.y - o.y);
        // Only a press that is being taken counts as a click; peeking at it first must not make it
        // the first half of a double click.
        if (in.message == WM_LBUTTONDOWN && remove) {
          // The pair must hit the same window within the double-click time and 2 pixels each way.
          // A press after a double click starts afresh: three at 0, 200 and 400 ms give down,
          // double click, down. The unsigned time difference survives a wrap of the tick count.
          bool dbl = (target->cls->style & CS_DBLCLKS) && !s.lastWasDoubleClick && s.lastClickWindow == target->handle &&
                     in.time - s.lastClickTime <= GetDoubleClickTime() &&
                     std::abs(in.pt.x - s.lastClickPoint.x) <= 2 && std::abs(in.pt.y - s.lastClickPoint.y) <= 2;
          if (dbl) m.message = WM_LBUTTONDBLCLK;
          s.lastWasDoubleClick = dbl;
          s.lastClickWindow = target->handle;
          s.lastClickTime = in.time;
          s.lastClickPoint = in.pt;
        }
      }
    } else {
      target = Find(s.focus, false, "");
      if (!target) target = Find(s.active, false, "");
      // A disabled window gets no keys, and they are not passed on to another window; the entry is
      // dropped below.
      if (target && !target->enabled()) target = nullptr;
    }
    if (!target) {
      // Nobody takes it (a disabled top-level window, no focus): the platform drops it.
      s.input.pop_front();
      continue;
    }
    m.hwnd = target->handle;
    // Only the oldest deliverable entry is considered. Looking past one that the filter rejects
    // would hand out input in the wrong order.
    if (!Matches(m, filter, min, max)) return false;
    if (remove) {
      s.input.pop_front();
      // This is the step that brings the synchronous key state up to date, so GetKeyState and
      // TranslateMessage see the keys as of the message just taken.
      if (in.message == WM_KEYDOWN) s.keySync[in.wParam & 0xFF] = 1;
      if (in.message == WM_KEYUP) s.keySync[in.wParam & 0xFF] = 0;
      // A button press activates the window's top level.
      if (mouse && (m.message == WM_LBUTTONDOWN || m.message == WM_RBUTTONDOWN || m.message == WM_LBUTTONDBLCLK)) {
        Window* top = TopLevelOf(target);
        // Topmost windows take the click without being activated, and a disabled top level is left
        // as it is.
        if (top && s.active != top->handle && !(top->exStyle & WS_EX_TOPMOST) && top->enabled()) Activate(top);
        // Activation runs window procedures, which may destroy the target. Its press has already
        // left the queue, so the loop moves on to the next entry.
        if (!Find(m.hwnd, false, "")) continue;
      }
    }
    *msg = m;
    return true;
  }
  return false;
}

}  // namespace

bool NextMessage(MSG* msg, HWND filter, UINT min, UINT max, bool remove) {
  State& s = S();
  TakeRealInput();
  {
    // The lock covers only the posted messages and the quit flag. It has to be released before
    // TakeInput, whose hit tests call window procedures: one that posts a message would lock the
    // same non-recursive mutex again.
    std::lock_guard<std::mutex> lock(s.queueLock);
    for (auto it = s.posted.begin(); it != s.posted.end(); ++it) {
      if (!Matches(*it, filter, min, max)) continue;
      *msg = *it;
      if (remove) s.posted.erase(it);
      return true;
    }
    // Quit is a flag and not a queue entry, so it is reported only when no posted message matches,
    // yet ahead of input, paints and timers.
    if (s.quit && (!min || (WM_QUIT >= min && WM_QUIT <= max))) {
      *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(s.quitCode), 0, Tick(), s.cursor};
      if (remove) s.quit = false;
      return true;
    }
  }
  if (TakeInput(msg, filter, min, max, remove)) return true;
  if (!min || (WM_PAINT >= min && WM_PAINT <= max)) {
    for (;;) {
      bool frameOnly = false;
      Window* w = FindPaint(Desktop(), filter, &frameOnly);
      if (!w) break;
      // A window with only its frame to draw needs no message: it is drawn here and the search
      // starts over.
      if (frameOnly) {
        DrawFrame(w);
        continue;
      }
      *msg = MSG{w->handle, WM_PAINT, 0, 0, Tick(), s.cursor};
      return true;
    }
  }
  if (!min || (WM_TIMER >= min && WM_TIMER <= max)) {
    uint64_t now = NowMs();
    Timer* best = nullptr;
    for (Timer& t : s.timers) {
      if (t.due > now) continue;
      // The message range was checked above, so the probe tests only the window.
      MSG probe{t.hwnd, WM_TIMER, 0, 0, 0, {}};
      if (!Matches(probe, filter, 0, 0)) continue;
      // The timer that has been due longest goes first; on a tie, the one set earlier.
      if (!best || t.due < best->due) best = &t;
    }
    if (best) {
      *msg = MSG{best->hwnd, WM_TIMER, best->id, reinterpret_cast<LPARAM>(best->proc), Tick(), s.cursor};
      // Counted from now and not from the missed due time, so late ticks are not made up: a 100 ms
      // timer due at 1000 and read at 1350 fires once and is next due at 1450.
      if (remove) best->due = now + std::max<UINT>(best->period, 1);
      return true;
    }
  }
  // Nothing left to do: every paint is done, so the real screen may show the windows as they are.
  if (!filter && !min && !max) ShowOnRealScreen();
  return false;
}

void WakeUiThread() {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.queueLock);
    // Created on first use under the lock, because either a posting thread or WaitMessage may get
    // here first. The event resets itself when a wait ends.
    if (!s.queueEvent) s.queueEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
  }
  SetEvent(s.queueEvent);
}

void RunIdleStep() {
  State& s = S();
  if (s.idleSteps.empty()) return;
  // Taken off the queue before it runs, so a step that pumps messages or adds further steps cannot
  // start itself again.
  auto step = std::move(s.idleSteps.front());
  s.idleSteps.pop_front();
  step();
}

// The rectangle is in client coordinates; nullptr means the whole client area and the frame as
// well.
void Invalidate(Window* w, const RECT* r, bool erase, bool children) {
  if (!w || w == S().desktop || w->destroying) return;
  RECT c = ClientRectInParent(w);
  RECT all{0, 0, c.right - c.left, c.bottom - c.top};
  RECT part = r ? Intersect(*r, all) : all;
  if (!r) w->frameDirty = true;
  if (!EmptyRect(part)) {
    // There is one rectangle per window, so separate areas grow into their common bounds:
    // (0,0,10,10) and (50,50,60,60) become (0,0,60,60).
    w->update = w->updatePending ? Union(w->update, part) : part;
    w->updatePending = true;
    // Once asked for, erasing stays pending; a later call without it does not take it back.
    if (erase) w->erasePending = true;
  }
  if (!children || (w->style & WS_CLIPCHILDREN)) return;
  for (Window* child : w->children) {
    if (!child->visible()) continue;
    // Moves the area from the parent's client coordinates to the child's window. With a child at
    // (20,20,120,60) and a frame of 2, the part (0,0,50,50) becomes (0,0,30,30), then
    // (-2,-2,28,28) below; the recursive call cuts it to the client area.
    RECT inChild = Offset(Intersect(part, child->rect), -child->rect.left, -child->rect.top);
    if (EmptyRect(inChild)) continue;
    // The child's own coordinates are its client's: move by its frame.
    RECT in = FrameInsets(child->style, child->exStyle);
    child->frameDirty = true;
    inChild = Offset(inChild, -in.left, -in.top);
    Invalidate(child, &inChild, erase, true);
  }
}

void SetFocusTo(Window* w) {
  State& s = S();
  HWND old = s.focus;
  HWND now = w ? w->handle : nullptr;
  if (old == now) return;
  // Stored before any message goes out, so a handler that asks for the focus already sees the new
  // window.
  s.focus = now;
  if (Window* o = Find(old, false, "")) Send(o, WM_KILLFOCUS, reinterpret_cast<WPARAM>(now), 0);
  // The WM_KILLFOCUS handler may have destroyed the new window or moved the focus elsewhere; then
  // the window is not told that it gained it.
  if (w && Find(now, false, "") && s.focus == now) Send(w, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
}

void Activate(Window* w) {
  State& s = S();
  HWND old = s.active;
  if (old == w->handle) return;
  // Set first, because the default answer to WM_ACTIVATE calls SetFocus, which would activate the
  // window again if it were not yet the active one.
  s.active = w->handle;
  if (Window* o = Find(old, false, "")) {
    Send(o, WM_NCACTIVATE, FALSE, 0);
    Send(o, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), reinterpret_cast<LPARAM>(w->handle));
    o->frameDirty = true;
  }
  if (!Find(w->handle, false, "") || s.active != w->handle) return;
  w->frameDirty = true;
  Send(w, WM_NCACTIVATE, TRUE, 0);
  Send(w, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), reinterpret_cast<LPARAM>(old));
}

}  // namespace gui::internal

using namespace gui::internal;

// ---- Sending and posting -------------------------------------------------------------------------------------

WINUSERAPI LRESULT WINAPI SendMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  AssertUiThread("SendMessage");
  // A null handle only sets the last error, while an unknown one stops the program below.
  if (!hwnd) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  Window* w = Find(hwnd, true, "SendMessage");
  if (!w) platform::fatal("SendMessage(0x%x) to %p, which is no window", msg, hwnd);
  return Send(w, msg, wp, lp);
}
WINUSERAPI LRESULT WINAPI SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return SendMessageA(hwnd, msg, wp, lp);
}

WINUSERAPI BOOL WINAPI PostMessageA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lock(s.queueLock);
    // The window table is only changed on the UI thread; another thread's post is checked when it is taken.
    if (hwnd && s.uiThreadSet && GetCurrentThreadId() == s.uiThread &&
        !s.windows.count(reinterpret_cast<uintptr_t>(hwnd))) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    s.posted.push_back(MSG{hwnd, msg, wp, lp, Tick(), s.cursor});
  }
  // Called after the lock's scope has closed, because WakeUiThread takes the same mutex.
  WakeUiThread();
  return TRUE;
}
WINUSERAPI BOOL WINAPI PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return PostMessageA(hwnd, msg, wp, lp);
}

WINUSERAPI VOID WINAPI PostQuitMessage(int code) {
  AssertUiThread("PostQuitMessage");
  std::lock_guard<std::mutex> lock(S().queueLock);
  // Only a flag, so calling twice yields one WM_QUIT with the later code, and messages already
  // posted are still delivered first in an unfiltered pump.
  S().quit = true;
  S().quitCode = code;
}

// ---- Pumps ---------------------------------------------------------------------------------------------------

WINUSERAPI BOOL WINAPI PeekMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT flags) {
  AssertUiThread("PeekMessage");
  if (NextMessage(msg, hwnd, min, max, flags & PM_REMOVE)) {
    // Only a message really taken becomes the current one, which GetMessageTime and GetMessagePos
    // report.
    if (flags & PM_REMOVE) S().current = *msg;
    return TRUE;
  }
  // An idle moment of the program: a test's step may act now.
  if (!S().idleSteps.empty()) {
    // One step per call, then a second look, so that input queued by the step is returned by this
    // same call.
    RunIdleStep();
    if (NextMessage(msg, hwnd, min, max, flags & PM_REMOVE)) {
      if (flags & PM_REMOVE) S().current = *msg;
      return TRUE;
    }
  }
  return FALSE;
}
WINUSERAPI BOOL WINAPI PeekMessage(LPMSG msg, HWND hwnd, UINT min, UINT max, UINT flags) {
  return PeekMessageA(msg, hwnd, min, max, flags);
}

WINUSERAPI BOOL WINAPI WaitMessage(VOID) {
  AssertUiThread("WaitMessage");
  State& s = S();
  MSG probe;
  for (;;) {
    // A peek without removal: the message stays for the caller to fetch.
    if (NextMessage(&probe, nullptr, 0, 0, false)) return TRUE;
    if (!s.idleSteps.empty()) {
      RunIdleStep();
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(s.queueLock);
      if (!s.queueEvent) s.queueEvent = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    }
    uint64_t now = NowMs();
    uint64_t next = UINT64_MAX;
    // The wait must end at the earliest timer, since a timer coming due does not signal the event.
    for (const Timer& t : s.timers) next = std::min(next, t.due);
    if (next == UINT64_MAX && platform::clock::current_mode() == platform::clock::mode::virtual_time) {
      // On the virtual clock an hour without a timer, a post or a test's step is a loop nothing will wake: a
      // test that forgot the person's next step. Fail loudly rather than hang.
      if (WaitForSingleObject(s.queueEvent, 3600 * 1000) == WAIT_TIMEOUT && !NextMessage(&probe, nullptr, 0, 0, false) &&
          s.idleSteps.empty())
        platform::fatal("the UI thread waits for input that nothing will give (a test step missing?)");
      continue;
    }
    DWORD wait = next == UINT64_MAX ? INFINITE : static_cast<DWORD>(next > now ? next - now : 0);
    // Why the wait ended does not matter, as the loop looks at everything again. A post that
    // arrived after the peek has already set the event, so the wait returns at once and the post
    // is not missed.
    WaitForSingleObject(s.queueEvent, wait);
  }
}

WINUSERAPI BOOL WINAPI GetMessageA(LPMSG msg, HWND hwnd, UINT min, UINT max) {
  AssertUiThread("GetMessage");
  State& s = S();
  for (;;) {
    if (NextMessage(msg, hwnd, min, max, true)) {
      s.current = *msg;
      // WM_QUIT gives FALSE, which ends the usual message loop; the message is still filled in
      // with the exit code in wParam.
      return msg->message == WM_QUIT ? FALSE : TRUE;
    }
    if (!s.idleSteps.empty()) {
      // Runs a single step and looks at the queue again, so what one step causes is handled before
      // the next step acts.
      RunIdleStep();
      continue;
    }
    WaitMessage();
  }
}
WINUSERAPI BOOL WINAPI GetMessage(LPMSG msg, HWND hwnd, UINT min, UINT max) { return GetMessageA(msg, hwnd, min, max); }

WINUSERAPI BOOL WINAPI TranslateMessage(const MSG* msg) {
  if (!msg || msg->message != WM_KEYDOWN) return FALSE;
  State& s = S();
  int vk = static_cast<int>(msg->wParam);
  // Uses the state as of the message just taken, not the live one. Type queues a whole text before
  // pumping, so by now the live table shows Shift released again.
  bool shift = s.keySync[VK_SHIFT];
  char c = 0;
  // Letter key codes equal the capital letters: key 'A' gives 'a', or 'A' with Shift. A digit with
  // Shift gives no character.
  if (vk >= 'A' && vk <= 'Z')
    c = static_cast<char>(shift ? vk : vk - 'A' + 'a');
  else if (vk >= '0' && vk <= '9' && !shift)
    c = static_cast<char>(vk);
  else if (vk == VK_SPACE)
    c = ' ';
  else if (vk == VK_RETURN)
    c = '\r';
  else if (vk == VK_BACK)
    c = '\b';
  else if (vk == VK_ESCAPE)
    c = 0x1B;
  else if (vk == VK_TAB)
    c = '\t';
  if (!c || s.keySync[VK_CONTROL]) return FALSE;
  std::lock_guard<std::mutex> lock(s.queueLock);
  // Placed at the front, so the character is the next message, ahead of other posts and of queued
  // input; typed text keeps its order.
  s.posted.push_front(MSG{msg->hwnd, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), msg->lParam,
                          msg->time, msg->pt});
  return TRUE;
}

WINUSERAPI LRESULT WINAPI DispatchMessageA(const MSG* msg) {
  AssertUiThread("DispatchMessage");
  if (!msg || !msg->hwnd) return 0;
  // A message queued for a window that has gone since is dropped.
  Window* w = Find(msg->hwnd, false, "DispatchMessage");
  if (!w) return 0;
  // A timer with a callback calls it directly, and the window procedure does not see the message.
  if (msg->message == WM_TIMER && msg->lParam) {
    reinterpret_cast<TIMERPROC>(msg->lParam)(msg->hwnd, WM_TIMER, msg->wParam, Tick());
    return 0;
  }
  // The frame is drawn before the window paints its client area.
  if (msg->message == WM_PAINT && w->frameDirty) DrawFrame(w);
  return Send(w, msg->message, msg->wParam, msg->lParam);
}
WINUSERAPI LRESULT WINAPI DispatchMessage(const MSG* msg) { return DispatchMessageA(msg); }

WINUSERAPI BOOL WINAPI InSendMessage(VOID) { return FALSE; }
WINUSERAPI DWORD WINAPI GetMessageTime(VOID) { return S().current.time; }
WINUSERAPI DWORD WINAPI GetMessagePos(VOID) { return MAKELONG(S().current.pt.x, S().current.pt.y); }

// ---- The default window procedure ----------------------------------------------------------------------------

namespace {
HBRUSH ClassBrush(Window* w) {
  HBRUSH b = w->cls ? w->cls->background : nullptr;
  uintptr_t v = reinterpret_cast<uintptr_t>(b);
  // A small value is a system colour index plus one and not a handle: 6 means COLOR_WINDOW, which
  // is 5. The offset keeps colour 0 apart from having no brush.
  if (v && v <= 31) return GetSysColorBrush(static_cast<int>(v - 1));  // (HBRUSH)(COLOR_x + 1)
  return b;
}
}  // namespace

WINUSERAPI LRESULT WINAPI DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  Window* w = Find(hwnd, true, "DefWindowProc");
  if (!w) return 0;
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lp);
      // A name that is a resource number is not a pointer to text and must not be read as a
      // string.
      if (cs && cs->lpszName && !IS_INTRESOURCE(cs->lpszName)) w->text = cs->lpszName;
      return TRUE;
    }
    case WM_SETTEXT:
      w->text = lp ? reinterpret_cast<LPCSTR>(lp) : "";
      // WS_CAPTION consists of two style bits, so both are compared; a window with only a border
      // has no title to redraw.
      if ((w->style & WS_CAPTION) == WS_CAPTION) w->frameDirty = true;
      return TRUE;
    case WM_GETTEXT: {
      if (!wp || !lp) return 0;
      auto* out = reinterpret_cast<LPSTR>(lp);
      // wp is the buffer size including the terminator: with 5 and the text "Hello!", "Hell" is
      // copied and 4 returned.
      size_t n = std::min<size_t>(wp - 1, w->text.size());
      std::memcpy(out, w->text.data(), n);
      out[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(w->text.size());
    case WM_CLOSE: DestroyWindow(hwnd); return 0;
    case WM_ERASEBKGND: {
      HBRUSH b = ClassBrush(w);
      // Without a class brush nothing is filled, and 0 tells the caller that the background was
      // not erased.
      if (!b) return 0;
      RECT r;
      GetClientRect(hwnd, &r);
      FillRect(reinterpret_cast<HDC>(wp), &r, b);
      return 1;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Draws nothing, but the pair validates the update area; otherwise the queue would offer
      // WM_PAINT for this window endlessly.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE) SetFocus(hwnd);
      return 0;
    case WM_NCACTIVATE: return TRUE;
    case WM_NCHITTEST: return 1;  // HTCLIENT
    case WM_MOUSEACTIVATE: return 1;  // MA_ACTIVATE
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORSCROLLBAR: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
      // The brush is the answer: the control that asked fills its background with it, after the
      // text colours set on its context.
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX: {
      HDC dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
    }
    case WM_SYSCOMMAND:
      // The low four bits are masked off before comparing. The close request is sent as WM_CLOSE,
      // so the window's own procedure can still refuse it.
      if ((wp & 0xFFF0) == 0xF060) SendMessageA(hwnd, WM_CLOSE, 0, 0);  // SC_CLOSE
      return 0;
  }
  return 0;
}
WINUSERAPI LRESULT WINAPI DefWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return DefWindowProcA(hwnd, msg, wp, lp);
}

WINUSERAPI LRESULT WINAPI CallWindowProcA(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  AssertUiThread("CallWindowProc");
  if (!proc) return 0;
  Find(hwnd, true, "CallWindowProc");
  return proc(hwnd, msg, wp, lp);
}
WINUSERAPI LRESULT WINAPI CallWindowProc(WNDPROC proc, HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return CallWindowProcA(proc, hwnd, msg, wp, lp);
}

// ---- Update areas --------------------------------------------------------------------------------------------

WINUSERAPI BOOL WINAPI InvalidateRect(HWND hwnd, const RECT* r, BOOL erase) {
  AssertUiThread("InvalidateRect");
  Window* w = hwnd ? Find(hwnd, true, "InvalidateRect") : nullptr;
  if (!w) {
    // NULL: every window, as the platform repaints the whole screen.
    for (Window* top : Desktop()->children) Invalidate(top, nullptr, erase, true);
    return TRUE;
  }
  Invalidate(w, r, erase, true);
  return TRUE;
}

WINUSERAPI BOOL WINAPI InvalidateRgn(HWND hwnd, HRGN rgn, BOOL erase) {
  RECT box{0, 0, 0, 0};
  if (rgn) {
    // Only the region's bounding box is kept, so an L-shaped region repaints its missing corner
    // too.
    GetRgnBox(rgn, &box);
    return InvalidateRect(hwnd, &box, erase);
  }
  return InvalidateRect(hwnd, nullptr, erase);
}

WINUSERAPI BOOL WINAPI ValidateRect(HWND hwnd, const RECT* r) {
  Window* w = Find(hwnd, true, "ValidateRect");
  if (!w) return FALSE;
  // Only a rectangle that covers the whole update area clears it. With (0,0,100,100) pending,
  // validating (0,0,100,50) leaves all of it to be painted.
  if (!r || (r->left <= w->update.left && r->top <= w->update.top && r->right >= w->update.right &&
             r->bottom >= w->update.bottom)) {
    w->updatePending = false;
    w->erasePending = false;
    w->update = {0, 0, 0, 0};
  }
  return TRUE;
}

WINUSERAPI BOOL WINAPI RedrawWindow(HWND hwnd, const RECT* r, HRGN rgn, UINT flags) {
  AssertUiThread("RedrawWindow");
  Window* w = hwnd ? Find(hwnd, true, "RedrawWindow") : nullptr;
  if (!w) return FALSE;
  RECT box;
  if (rgn) {
    GetRgnBox(rgn, &box);
    // A region takes the place of the rectangle, through its bounding box, for invalidating and
    // validating alike.
    r = &box;
  }
  if (flags & RDW_INVALIDATE) {
    // Children are included unless RDW_NOCHILDREN is given, and RDW_ALLCHILDREN overrides that.
    bool children = (flags & RDW_ALLCHILDREN) || !(flags & RDW_NOCHILDREN);
    Invalidate(w, r, (flags & RDW_ERASE) && !(flags & RDW_NOERASE), children);
    if (flags & RDW_FRAME) w->frameDirty = true;
  }
  if (flags & RDW_VALIDATE) ValidateRect(hwnd, r);
  // Comes last, so an area invalidated by this same call is painted before it returns.
  if (flags & (RDW_UPDATENOW | RDW_ERASENOW)) UpdateWindow(hwnd);
  return TRUE;
}

WINUSERAPI BOOL WINAPI GetUpdateRect(HWND hwnd, LPRECT r, BOOL) {
  Window* w = Find(hwnd, true, "GetUpdateRect");
  if (!w) return FALSE;
  if (r) *r = w->updatePending ? w->update : RECT{0, 0, 0, 0};
  return w->updatePending;
}

WINUSERAPI BOOL WINAPI UpdateWindow(HWND hwnd) {
  AssertUiThread("UpdateWindow");
  Window* w = Find(hwnd, true, "UpdateWindow");
  if (!w) return FALSE;
  if (w->frameDirty && ReallyVisible(w)) DrawFrame(w);
  // Sends WM_PAINT directly, past the queue, to this window only. For a window that is hidden, or
  // has a hidden ancestor, the update stays pending.
  if (w->updatePending && ReallyVisible(w)) Send(w, WM_PAINT, 0, 0);
  return TRUE;
}

// ---- Timers --------------------------------------------------------------------------------------------------

WINUSERAPI UINT_PTR WINAPI SetTimer(HWND hwnd, UINT_PTR id, UINT elapse, TIMERPROC proc) {
  AssertUiThread("SetTimer");
  State& s = S();
  if (hwnd && !Find(hwnd, true, "SetTimer")) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (elapse < 10) elapse = 10;  // the platform's floor (USER_TIMER_MINIMUM)
  if (!hwnd) {
    // A thread timer gets an identifier of its own.
    static UINT_PTR next = 0x7000;
    id = ++next;
  }
  for (Timer& t : s.timers)
    if (t.hwnd == hwnd && t.id == id) {
      // Setting a window's existing timer again replaces its period and callback and starts the
      // wait anew, rather than adding a second timer.
      t.period = elapse;
      t.due = NowMs() + elapse;
      t.proc = proc;
      return hwnd ? (id ? id : 1) : id;
    }
  s.timers.push_back(Timer{hwnd, id, elapse, NowMs() + elapse, proc});
  return hwnd ? (id ? id : 1) : id;
}

WINUSERAPI BOOL WINAPI KillTimer(HWND hwnd, UINT_PTR id) {
  AssertUiThread("KillTimer");
  State& s = S();
  // Window and identifier must both match, since different windows may use the same number.
  auto it = std::find_if(s.timers.begin(), s.timers.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == s.timers.end()) return FALSE;
  s.timers.erase(it);
  // A WM_TIMER already queued for it goes too.
  std::lock_guard<std::mutex> lock(s.queueLock);
  s.posted.erase(std::remove_if(s.posted.begin(), s.posted.end(),
                                [&](const MSG& m) { return m.message == WM_TIMER && m.hwnd == hwnd && m.wParam == id; }),
                 s.posted.end());
  return TRUE;
}

// ---- Activation, focus, capture ------------------------------------------------------------------------------

WINUSERAPI HWND WINAPI GetActiveWindow(VOID) { return S().active; }
WINUSERAPI HWND WINAPI GetForegroundWindow(VOID) { return S().active; }

WINUSERAPI HWND WINAPI SetActiveWindow(HWND hwnd) {
  AssertUiThread("SetActiveWindow");
  HWND old = S().active;
  Window* w = Find(hwnd, true, "SetActiveWindow");
  // A child cannot be active itself, so its top-level window is activated.
  if (w) Activate(TopLevelOf(w));
  return old;
}
// The previous window is null when none was active, which is no failure, so the active window is
// then compared with the one asked for.
WINUSERAPI BOOL WINAPI SetForegroundWindow(HWND hwnd) { return SetActiveWindow(hwnd) || S().active == hwnd; }

WINUSERAPI HWND WINAPI SetFocus(HWND hwnd) {
  AssertUiThread("SetFocus");
  State& s = S();
  HWND old = s.focus;
  if (!hwnd) {
    SetFocusTo(nullptr);
    return old;
  }
  Window* w = Find(hwnd, true, "SetFocus");
  if (!w) return nullptr;
  if (!w->enabled()) return nullptr;
  Window* top = TopLevelOf(w);
  if (top && s.active != top->handle) {
    // Activation may itself move the focus to the top-level window through WM_ACTIVATE; the call
    // to SetFocusTo below then gives it to the window asked for.
    Activate(top);
    if (!Find(hwnd, false, "")) return old;
  }
  SetFocusTo(w);
  return old;
}

WINUSERAPI HWND WINAPI GetFocus(VOID) { return S().focus; }

WINUSERAPI HWND WINAPI SetCapture(HWND hwnd) {
  AssertUiThread("SetCapture");
  State& s = S();
  HWND old = s.capture;
  if (!Find(hwnd, true, "SetCapture")) return old;
  if (old == hwnd) return old;
  // Stored before the old holder hears of it, so its handler sees the new capture window, whose
  // handle also comes in lParam.
  s.capture = hwnd;
  if (Window* o = Find(old, false, "")) Send(o, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(hwnd));
  return old;
}

WINUSERAPI BOOL WINAPI ReleaseCapture(VOID) {
  AssertUiThread("ReleaseCapture");
  State& s = S();
  HWND old = s.capture;
  // Cleared before the message goes out, so a handler that releases the capture again finds none
  // and sends nothing further.
  s.capture = nullptr;
  if (Window* o = Find(old, false, "")) Send(o, WM_CAPTURECHANGED, 0, 0);
  return TRUE;
}

WINUSERAPI HWND WINAPI GetCapture(VOID) { return S().capture; }
