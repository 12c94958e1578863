// Windows and their classes: creation and destruction in the platform's order, the window tree and z-order,
// geometry, visibility and enabled state, text and window data. UI thread only.
#include "internal.h"

#include <platform/clock.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace gui::internal {

State& S() {
  static State* state = new State();  // lives to the end of the process: modules may still call in at exit
  return *state;
}

// The first thread to get here becomes the UI thread; a later call from another thread is fatal.
// Window state other than the posted queue is used without a lock in this file, so it depends on
// this rule.
void AssertUiThread(const char* what) {
  State& s = S();
  unsigned long self = GetCurrentThreadId();
  if (!s.uiThreadSet) {
    s.uiThreadSet = true;
    s.uiThread = self;
    return;
  }
  if (s.uiThread != self) platform::fatal("%s called on thread %lu; the UI thread is %lu", what, self, s.uiThread);
}

uint64_t NowMs() { return platform::clock::uptime_ms(); }
// Only the low 32 bits are kept, so the value wraps to 0 after about 49.7 days, as the platform's
// tick count does.
DWORD Tick() { return static_cast<DWORD>(NowMs()); }

// Turns a handle into its window, or null. With strict set, a handle whose window was destroyed is
// fatal, while one that never existed still gives null. Code that has just run a window procedure
// or a hook asks with strict off, to learn whether the window survived.
Window* Find(HWND h, bool strict, const char* what) {
  if (!h) return nullptr;
  State& s = S();
  auto it = s.windows.find(reinterpret_cast<uintptr_t>(h));
  if (it != s.windows.end()) return it->second.get();
  if (strict && s.deadWindows.count(reinterpret_cast<uintptr_t>(h)))
    platform::fatal("%s: window %p was destroyed", what, h);
  return nullptr;
}

namespace {
// The screen size is kept apart from the desktop window, so it can be set before that window is
// made.
int screenWidth = 1024;

// The WH_CBT hooks, the latest first.
struct Hook {
  HHOOK handle;
  HOOKPROC proc;
};
std::vector<Hook>& Hooks() {
  static auto* hooks = new std::vector<Hook>();
  return *hooks;
}

// Runs just the one hook at position from. The chain goes on only if that hook calls
// CallNextHookEx, which comes back here with the next position. Past the end the answer is 0,
// which lets the action proceed.
LRESULT CallHooks(size_t from, int code, WPARAM wp, LPARAM lp) {
  auto& hooks = Hooks();
  if (from >= hooks.size()) return 0;
  return hooks[from].proc(code, wp, lp);
}
int screenHeight = 768;

std::string Lower(std::string_view v) {
  std::string out(v);
  // tolower is undefined for negative values other than EOF, so each character passes through
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Looks a class up by atom or by name, ignoring case. For a name, the class registered by this
// very instance wins; failing that a system class; failing that the first class of that name.
// Callers that need an exact owner must compare the instance themselves, as UnregisterClassA does.
WindowClass* FindClass(LPCSTR name, HINSTANCE instance) {
  State& s = S();
  if (IS_INTRESOURCE(name)) {
    ATOM atom = static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    for (auto& [key, c] : s.classes)
      if (c->atom == atom) return c.get();
    return nullptr;
  }
  std::string lower = Lower(name);
  WindowClass* global = nullptr;
  for (auto& [key, c] : s.classes) {
    if (Lower(c->name) != lower) continue;
    if (c->instance == instance) return c.get();
    if (c->system || !global) global = c.get();
  }
  return global;
}
}  // namespace

// Makes the desktop on first use. It is the parent of the top-level windows, so their z-order is
// its list of children. It has no class, which is why the class queries below test cls for null.
// The window map owns it, and s.desktop only points to it.
Window* Desktop() {
  State& s = S();
  if (!s.desktop) {
    auto w = std::make_unique<Window>();
    w->handle = reinterpret_cast<HWND>(s.nextWindow);
    // Handles move up in steps of four and are not given back on destruction, so a dead handle is
    // not mistaken for a newer window.
    s.nextWindow += 4;
    w->style = WS_VISIBLE | WS_POPUP;
    w->rect = {0, 0, screenWidth, screenHeight};
    w->framebuffer = std::make_unique<Surface>();
    w->framebuffer->resize(screenWidth, screenHeight, 0x00008080);
    s.desktop = w.get();
    s.windows[reinterpret_cast<uintptr_t>(w->handle)] = std::move(w);
  }
  return s.desktop;
}

// Widths of the frame on the left, top, right and bottom. A window with WS_CAPTION and
// WS_THICKFRAME gets 4, 22, 4, 4: an edge of 4 and a caption of 18. GetSystemMetrics reports the
// same sizes, so the two must change together.
RECT FrameInsets(DWORD style, DWORD exStyle) {
  int edge = 0;
  if (style & WS_THICKFRAME)
    edge = 4;
  else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME))
    edge = 3;
  else if (style & WS_BORDER)
    edge = 1;
  // The extended edges add to the border instead of replacing it: WS_BORDER with WS_EX_CLIENTEDGE
  // makes 1 + 2 = 3.
  if (exStyle & WS_EX_CLIENTEDGE) edge += 2;
  if (exStyle & WS_EX_STATICEDGE) edge += 1;
  // WS_CAPTION is WS_BORDER and WS_DLGFRAME combined, so both bits must be present; one of them
  // alone gives a frame without a title bar.
  int caption = ((style & WS_CAPTION) == WS_CAPTION) ? 18 : 0;
  return {edge, edge + caption, edge, edge};
}

// The result is in the coordinates of w->rect: the parent's client area for a child, the screen
// for a top-level window.
RECT ClientRectInParent(const Window* w) {
  RECT in = FrameInsets(w->style, w->exStyle);
  RECT r{w->rect.left + in.left, w->rect.top + in.top, w->rect.right - in.right, w->rect.bottom - in.bottom};
  // A window smaller than its frame gets an empty client area instead of one with negative size.
  if (r.right < r.left) r.right = r.left;
  if (r.bottom < r.top) r.bottom = r.top;
  return r;
}

// The screen position of the client area's top left corner, found by adding up the offsets as far
// as the top-level window. A captioned sizable window at (40, 40) has its origin at (44, 62); a
// frameless child at (10, 10) inside it has (54, 72).
POINT ClientOrigin(const Window* w) {
  if (w == S().desktop) return {0, 0};
  RECT c = ClientRectInParent(w);
  POINT p{c.left, c.top};
  if (!w->topLevel() && w->parent) {
    POINT base = ClientOrigin(w->parent);
    p.x += base.x;
    p.y += base.y;
  }
  return p;
}

Window* TopLevelOf(Window* w) {
  while (w && !w->topLevel() && w->parent) w = w->parent;
  return w;
}

// True only if the window and its ancestors up to the top-level window are all marked visible. The
// walk ends there, so neither the owner nor the desktop counts. Null gives true, so callers check
// for it first.
bool ReallyVisible(const Window* w) {
  for (; w; w = w->topLevel() ? nullptr : w->parent)
    if (!w->visible()) return false;
  return true;
}

// A window counts as its own descendant, which the focus and SetParent checks rely on and IsChild
// rules out. The walk stops at the top-level window, so an owned popup is not a descendant of its
// owner.
bool IsDescendant(const Window* ancestor, const Window* w) {
  for (; w; w = w->topLevel() ? nullptr : w->parent)
    if (w == ancestor) return true;
  return false;
}

// Asks the parent to repaint the area the window covers. It reads the current rect and parent, so
// it must run before either of them changes. Top-level windows draw into framebuffers of their own
// and leave nothing to repaint.
void InvalidateInParent(Window* w) {
  if (w->topLevel() || !w->parent) return;
  RECT r = w->rect;
  Invalidate(w->parent, &r, true, true);
}

namespace {

void ResizeFramebuffer(Window* w) {
  if (!w->topLevel()) return;
  int width = std::max<LONG>(0, w->rect.right - w->rect.left);
  int height = std::max<LONG>(0, w->rect.bottom - w->rect.top);
  if (!w->framebuffer) w->framebuffer = std::make_unique<Surface>();
  // A move without a change of size skips this, so the pixels already drawn are kept.
  if (w->framebuffer->width != width || w->framebuffer->height != height)
    w->framebuffer->resize(width, height, SysPixel(COLOR_BTNFACE));
}

// The front of the list is the top of the z-order. The child is first taken out if it is already
// there, so the same call serves to insert and to reorder.
void LinkChild(Window* parent, Window* child, bool top) {
  auto& list = parent->children;
  list.erase(std::remove(list.begin(), list.end(), child), list.end());
  if (top) {
    // Topmost windows stay above the others.
    auto pos = list.begin();
    // An ordinary window is placed just below the topmost ones at the front, so raising it cannot
    // cover them.
    if (!(child->exStyle & WS_EX_TOPMOST))
      while (pos != list.end() && ((*pos)->exStyle & WS_EX_TOPMOST)) ++pos;
    list.insert(pos, child);
  } else {
    list.push_back(child);
  }
}

// Takes the window out of the parent's list but leaves w->parent set.
void Unlink(Window* w) {
  if (!w->parent) return;
  auto& list = w->parent->children;
  list.erase(std::remove(list.begin(), list.end(), w), list.end());
}

// The message carries the size and position of the client area, not of the window with its frame.
void SendSizeAndMove(Window* w) {
  RECT c = ClientRectInParent(w);
  Send(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.right - c.left, c.bottom - c.top));
  Send(w, WM_MOVE, 0, MAKELPARAM(c.left, c.top));
}

// The next top-level window to activate when `gone` goes away: its owner when it can take it, else the top
// visible, enabled window.
Window* NextActive(Window* gone) {
  if (Window* owner = Find(gone->owner, false, "activate"))
    if (owner->visible() && owner->enabled() && !owner->destroying) return owner;
  // The children are listed from the top down, so the first match is the uppermost. Topmost
  // windows are passed over here, although one may still be chosen as the owner above.
  for (Window* w : Desktop()->children)
    if (w != gone && w->visible() && w->enabled() && !w->destroying && !(w->exStyle & WS_EX_TOPMOST)) return w;
  return nullptr;
}

// Sends WM_DESTROY down the tree, parents before children, and collects the windows in that order.
// Nothing in order is freed here; DestroyWindow does that at the end, so the pointers stay usable
// meanwhile.
void DestroyTree(Window* w, std::vector<Window*>& order) {
  // Owned popups go first, then the window's own subtree.
  std::vector<Window*> owned;
  // Gathered into a list first, because destroying a popup alters the desktop's children. Each
  // popup goes through DestroyWindow and is completely gone before its owner gets WM_DESTROY.
  for (Window* top : Desktop()->children)
    if (top->owner == w->handle && !top->destroying) owned.push_back(top);
  for (Window* o : owned) DestroyWindow(o->handle);
  // Set before the message is sent, so a handler that calls DestroyWindow on the same window
  // returns at once.
  w->destroying = true;
  order.push_back(w);
  Send(w, WM_DESTROY, 0, 0);
  // A copy, since handlers may change the real list during the loop.
  std::vector<Window*> kids = w->children;
  for (Window* c : kids)
    if (!c->destroying) DestroyTree(c, order);
}

}  // namespace

void ClearHooks() { Hooks().clear(); }

// The desktop's list is searched anew after each window, because one destruction can take owned
// windows along and run handlers that create or destroy others.
void DestroyAllWindows() {
  for (;;) {
    Window* any = nullptr;
    for (Window* w : Desktop()->children)
      if (!w->destroying) any = w;
    if (!any) break;
    DestroyWindow(any->handle);
  }
}

// Makes CreateWindowExA fail for this class, ignoring case; an empty name matches any class. A
// positive count runs down with each failure, 0 turns this off, and a negative count does not run
// out.
void FailCreation(const std::string& className, int times) {
  S().failClass = className;
  S().failCreations = times;
}

void SetScreen(int width, int height) {
  screenWidth = width;
  screenHeight = height;
  // Without a desktop there is nothing more to do: it takes these sizes when it is created.
  if (S().desktop) {
    S().desktop->rect = {0, 0, width, height};
    S().desktop->framebuffer->resize(width, height, 0x00008080);
  }
}

}  // namespace gui::internal

using namespace gui::internal;

// ---- Classes -------------------------------------------------------------------------------------------------

WINUSERAPI ATOM WINAPI RegisterClassA(const WNDCLASSA* wc) {
  AssertUiThread("RegisterClass");
  // The name must be real text: an atom in its place is refused, as is a missing window procedure.
  if (!wc || !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName) || !wc->lpfnWndProc) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  State& s = S();
  // A class of the same instance, or a global one, blocks the name. A system class does not: an
  // application may register its own "edit", and FindClass then prefers it for that instance.
  if (WindowClass* old = FindClass(wc->lpszClassName, wc->hInstance))
    if (old->instance == wc->hInstance || (old->style & CS_GLOBALCLASS) || old->system) {
      if (!old->system) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
      }
    }
  auto c = std::make_unique<WindowClass>();
  c->name = wc->lpszClassName;
  c->atom = s.nextAtom++;
  c->style = wc->style;
  c->proc = wc->lpfnWndProc;
  c->clsExtra = wc->cbClsExtra;
  // A negative size is taken as 0, since each window allocates this many bytes.
  c->wndExtra = std::max(0, wc->cbWndExtra);
  c->instance = wc->hInstance;
  c->cursor = wc->hCursor;
  c->background = wc->hbrBackground;
  ATOM atom = c->atom;
  char key[32];
  // The instance is part of the key, so two modules can each hold a class of the same name.
  std::snprintf(key, sizeof key, "#%p", static_cast<void*>(wc->hInstance));
  s.classes[Lower(wc->lpszClassName) + key] = std::move(c);
  return atom;
}
WINUSERAPI ATOM WINAPI RegisterClass(const WNDCLASSA* wc) { return RegisterClassA(wc); }

WINUSERAPI BOOL WINAPI UnregisterClassA(LPCSTR name, HINSTANCE instance) {
  AssertUiThread("UnregisterClass");
  State& s = S();
  WindowClass* c = FindClass(name, instance);
  // FindClass may fall back to another module's class, so the owner is checked before anything is
  // removed.
  if (!c || c->system || c->instance != instance) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  // Windows point straight at their class, and erasing one in use would leave those pointers
  // dangling.
  for (auto& [h, w] : s.windows)
    if (w->cls == c) return FALSE;  // still in use, as on the platform
  for (auto it = s.classes.begin(); it != s.classes.end(); ++it)
    if (it->second.get() == c) {
      s.classes.erase(it);
      // The erase ends the iterator's life, so the loop must stop here.
      break;
    }
  return TRUE;
}
WINUSERAPI BOOL WINAPI UnregisterClass(LPCSTR name, HINSTANCE instance) { return UnregisterClassA(name, instance); }

WINUSERAPI BOOL WINAPI GetClassInfoA(HINSTANCE instance, LPCSTR name, LPWNDCLASSA out) {
  AssertUiThread("GetClassInfo");
  // The built-in classes may be asked for before any window exists, so they are registered first.
  // The name handed back below is the caller's own pointer, while icon and menu come back null.
  RegisterSystemClasses();
  WindowClass* c = FindClass(name, instance);
  if (!c || !out) {
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
  }
  *out = WNDCLASSA{c->style, c->proc, c->clsExtra, c->wndExtra, c->instance, nullptr, c->cursor, c->background,
                   nullptr, name};
  return TRUE;
}
WINUSERAPI BOOL WINAPI GetClassInfo(HINSTANCE instance, LPCSTR name, LPWNDCLASSA out) {
  return GetClassInfoA(instance, name, out);
}

WINUSERAPI int WINAPI GetClassNameA(HWND hwnd, LPSTR out, int max) {
  Window* w = Find(hwnd, true, "GetClassName");
  if (!w || !out || max <= 0 || !w->cls) return 0;
  // The copy is cut to fit and terminated: "Button" with a max of 5 gives "Butt" and returns 4.
  int n = std::min<int>(max - 1, static_cast<int>(w->cls->name.size()));
  std::memcpy(out, w->cls->name.data(), n);
  out[n] = 0;
  return n;
}
WINUSERAPI int WINAPI GetClassName(HWND hwnd, LPSTR out, int max) { return GetClassNameA(hwnd, out, max); }

WINUSERAPI DWORD WINAPI GetClassLongA(HWND hwnd, int index) {
  Window* w = Find(hwnd, true, "GetClassLong");
  if (!w || !w->cls) return 0;
  switch (index) {
    case GCL_STYLE: return w->cls->style;
    // Pointers are handed out as 32-bit values; this cast compiles only where a pointer is no
    // wider than a DWORD.
    case GCL_WNDPROC: return reinterpret_cast<DWORD>(w->cls->proc);
    case GCL_HBRBACKGROUND: return reinterpret_cast<DWORD>(w->cls->background);
    case GCL_HCURSOR: return reinterpret_cast<DWORD>(w->cls->cursor);
  }
  SetLastError(ERROR_INVALID_INDEX);
  return 0;
}
WINUSERAPI DWORD WINAPI GetClassLong(HWND hwnd, int index) { return GetClassLongA(hwnd, index); }

// ---- Creation and destruction --------------------------------------------------------------------------------

WINUSERAPI HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x,
                                       int y, int width, int height, HWND parentHandle, HMENU menu,
                                       HINSTANCE instance, LPVOID param) {
  // The window is entered into the map and the tree first, then the hook, WM_NCCREATE, WM_CREATE,
  // WM_SIZE and WM_MOVE run in that order, and only then is it shown. The hook and the two
  // creation messages can each refuse the window, which then goes through DestroyWindow and
  // returns null.
  AssertUiThread("CreateWindowEx");
  RegisterSystemClasses();
  State& s = S();
  WindowClass* cls = className ? FindClass(className, instance) : nullptr;
  if (!cls) {
    SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
    return nullptr;
  }
  // Creation failures ordered through FailCreation. The test comes after the class lookup, so
  // asking for an unknown class does not use up one of them.
  if (s.failCreations && (s.failClass.empty() || Lower(s.failClass) == Lower(cls->name))) {
    if (s.failCreations > 0) --s.failCreations;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  Window* parent = Find(parentHandle, true, "CreateWindowEx");
  if (parentHandle && !parent) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  bool child = style & WS_CHILD;
  if (child && !parent) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);  // a child needs its parent
    return nullptr;
  }
  // CW_USEDEFAULT in x decides for y too, whatever y holds: 40, 40 for a top-level window and 0, 0
  // for a child. Width governs height in the same way.
  if (x == CW_USEDEFAULT) x = y = child ? 0 : 40;
  if (width == CW_USEDEFAULT) {
    width = 320;
    height = 240;
  }
  auto owned = std::make_unique<Window>();
  // Ownership moves into the map below, so the rest of the function works with this plain pointer.
  Window* w = owned.get();
  w->handle = reinterpret_cast<HWND>(s.nextWindow);
  s.nextWindow += 4;
  w->cls = cls;
  w->proc = cls->proc;
  w->instance = instance;
  // Visibility is held back until creation is complete. ShowWindow at the end would otherwise find
  // the window already shown and send no WM_SHOWWINDOW.
  w->style = style & ~WS_VISIBLE;
  if (!child) w->style |= WS_CLIPSIBLINGS;
  w->exStyle = exStyle;
  w->extra.assign(cls->wndExtra, 0);
  w->rect = {x, y, x + std::max(0, width), y + std::max(0, height)};
  if (child) {
    w->parent = parent;
    // For a child, the menu argument carries the control's id.
    w->id = static_cast<UINT>(reinterpret_cast<uintptr_t>(menu));
  } else {
    w->parent = Desktop();
    // The owner of a top-level window is the top-level window of the one given.
    if (parent && parent != Desktop()) w->owner = TopLevelOf(parent)->handle;
  }
  // From here on callbacks can look the handle up, which is why this comes before the first hook
  // or message.
  s.windows[reinterpret_cast<uintptr_t>(w->handle)] = std::move(owned);
  ResizeFramebuffer(w);
  // Children join at the bottom, so their z-order follows the order of creation; a top-level
  // window starts on top.
  LinkChild(w->parent, w, !child);
  HWND handle = w->handle;

  // The structure has the position and size after defaults were filled in, but the style as
  // requested, WS_VISIBLE included.
  CREATESTRUCTA cs{param,  instance, menu,      parentHandle, height, width, y, x, static_cast<LONG>(style),
                   windowName, className, exStyle};
  CBT_CREATEWNDA cbt{&cs, nullptr};
  // A hook that returns nonzero refuses the window. It may also have destroyed it, so the handle
  // is looked up again before w is used; the same check follows the messages below.
  if (CallHooks(0, HCBT_CREATEWND, reinterpret_cast<WPARAM>(handle), reinterpret_cast<LPARAM>(&cbt))) {
    if (Find(handle, false, "")) DestroyWindow(handle);
    return nullptr;
  }
  if (!Find(handle, false, "")) return nullptr;
  // WM_NCCREATE refuses with 0, WM_CREATE with -1.
  if (!Send(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) || !Find(handle, false, "")) {
    if (Find(handle, false, "")) DestroyWindow(handle);
    return nullptr;
  }
  if (Send(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    if (Find(handle, false, "")) DestroyWindow(handle);
    return nullptr;
  }
  if (!Find(handle, false, "")) return nullptr;
  SendSizeAndMove(w);
  if (style & WS_VISIBLE) ShowWindow(handle, SW_SHOW);
  // Showing the window runs handlers as well, and one of them may have destroyed it.
  return Find(handle, false, "") ? handle : nullptr;
}

WINUSERAPI HWND WINAPI CreateWindowEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y,
                                      int width, int height, HWND parent, HMENU menu, HINSTANCE instance,
                                      LPVOID param) {
  return CreateWindowExA(exStyle, className, windowName, style, x, y, width, height, parent, menu, instance, param);
}

// Works in stages: the hook, hiding, WM_DESTROY from the top down, WM_NCDESTROY from the bottom
// up, then freeing the windows, and last the activation of another one. The windows of the subtree
// stay allocated until both rounds of messages are over, so handlers can still use their handles.
WINUSERAPI BOOL WINAPI DestroyWindow(HWND hwnd) {
  AssertUiThread("DestroyWindow");
  State& s = S();
  Window* w = Find(hwnd, true, "DestroyWindow");
  if (!w || w == s.desktop) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  // A handler called during destruction may ask for it again; that counts as done.
  if (w->destroying) return TRUE;
  // The hook is only told and its result is ignored. Since it might destroy the window itself, the
  // handle is checked again.
  CallHooks(0, HCBT_DESTROYWND, reinterpret_cast<WPARAM>(hwnd), 0);
  if (!Find(hwnd, false, "") || w->destroying) return TRUE;
  // Read before the style bit is cleared, as ReallyVisible tests that very bit.
  bool wasVisible = ReallyVisible(w);
  if (w->visible()) {
    w->style &= ~WS_VISIBLE;
    if (wasVisible) InvalidateInParent(w);
  }
  std::vector<Window*> order;
  DestroyTree(w, order);
  // Capture, focus and activation leave the windows that go.
  for (Window* d : order) {
    // Capture and focus are dropped without a message to the windows being destroyed.
    if (s.capture == d->handle) {
      s.capture = nullptr;
    }
    if (s.focus == d->handle) s.focus = nullptr;
  }
  // Remembered now, because the loop below clears s.active.
  bool wasActive = s.active == hwnd;
  // WM_NCDESTROY: the children first, then the window (reverse of the WM_DESTROY order).
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Window* d = *it;
    Send(d, WM_NCDESTROY, 0, 0);
    // Done after WM_NCDESTROY, so timers and messages the handler added for this window in its
    // last moment are removed too.
    s.timers.erase(std::remove_if(s.timers.begin(), s.timers.end(),
                                  [&](const Timer& t) { return t.hwnd == d->handle; }),
                   s.timers.end());
    {
      // The lock is held only for this erase, and no window procedure runs under it.
      std::lock_guard<std::mutex> lock(s.queueLock);
      s.posted.erase(std::remove_if(s.posted.begin(), s.posted.end(),
                                    [&](const MSG& m) { return m.hwnd == d->handle; }),
                     s.posted.end());
    }
    if (s.active == d->handle) s.active = nullptr;
    if (s.lastClickWindow == d->handle) s.lastClickWindow = nullptr;
  }
  // Chosen while w still exists, since NextActive reads its owner.
  Window* next = wasActive ? NextActive(w) : nullptr;
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Window* d = *it;
    Unlink(d);
    uintptr_t key = reinterpret_cast<uintptr_t>(d->handle);
    // Lets a strict Find report later use of this handle as fatal. The key is taken beforehand
    // because erasing the map entry frees d.
    s.deadWindows[key] = true;
    s.windows.erase(key);
  }
  // Activation comes last, when the dead windows have left the tree and handlers can no longer
  // meet them there.
  if (wasActive && next) Activate(next);
  return TRUE;
}

WINUSERAPI BOOL WINAPI IsWindow(HWND hwnd) { return Find(hwnd, false, "IsWindow") ? TRUE : FALSE; }

// ---- Hooks ---------------------------------------------------------------------------------------------------

WINUSERAPI HHOOK WINAPI SetWindowsHookExA(int id, HOOKPROC proc, HINSTANCE, DWORD thread) {
  AssertUiThread("SetWindowsHookEx");
  // Only WH_CBT hooks are supported, and only for all threads (0) or the calling one.
  if (id != WH_CBT || !proc || (thread && thread != GetCurrentThreadId())) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  static uintptr_t next = 0x00300010;
  HHOOK h = reinterpret_cast<HHOOK>(next += 4);
  // The newest hook goes to the front, so it is called first and decides whether the older ones
  // run.
  Hooks().insert(Hooks().begin(), Hook{h, proc});
  return h;
}
WINUSERAPI HHOOK WINAPI SetWindowsHookEx(int id, HOOKPROC proc, HINSTANCE module, DWORD thread) {
  return SetWindowsHookExA(id, proc, module, thread);
}

WINUSERAPI BOOL WINAPI UnhookWindowsHookEx(HHOOK h) {
  auto& hooks = Hooks();
  auto it = std::find_if(hooks.begin(), hooks.end(), [&](const Hook& k) { return k.handle == h; });
  if (it == hooks.end()) return FALSE;
  hooks.erase(it);
  return TRUE;
}

// The position is looked up from the handle on each call, since hooks can come and go. With hooks
// B and A, B newest, a call from B runs position 1, which is A; a call from A asks for position 2
// and gets 0, as does an unknown handle.
WINUSERAPI LRESULT WINAPI CallNextHookEx(HHOOK h, int code, WPARAM wp, LPARAM lp) {
  auto& hooks = Hooks();
  auto it = std::find_if(hooks.begin(), hooks.end(), [&](const Hook& k) { return k.handle == h; });
  return it == hooks.end() ? 0 : CallHooks(static_cast<size_t>(it - hooks.begin()) + 1, code, wp, lp);
}

WINUSERAPI BOOL WINAPI IsChild(HWND parentHandle, HWND hwnd) {
  Window* parent = Find(parentHandle, false, "IsChild");
  Window* w = Find(hwnd, false, "IsChild");
  if (!parent || !w || parent == w) return FALSE;
  return IsDescendant(parent, w) ? TRUE : FALSE;
}

// ---- Visibility, enabled state -------------------------------------------------------------------------------

WINUSERAPI BOOL WINAPI ShowWindow(HWND hwnd, int cmd) {
  // The return value is the window's own visibility before the call, regardless of its ancestors.
  AssertUiThread("ShowWindow");
  State& s = S();
  Window* w = Find(hwnd, true, "ShowWindow");
  if (!w) return FALSE;
  BOOL was = w->visible() ? TRUE : FALSE;
  bool show = cmd != SW_HIDE;
  // Nothing changes, so no WM_SHOWWINDOW is sent; an enabled top-level window may still be
  // activated, unless the command is one of those that leave activation alone.
  if (show == static_cast<bool>(was)) {
    if (show && w->topLevel() && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE && cmd != SW_SHOWMINNOACTIVE &&
        s.active != hwnd && w->enabled())
      Activate(w);
    return was;
  }
  // Sent while the style still has the old state. The handler may destroy the window, hence the
  // check that follows.
  Send(w, WM_SHOWWINDOW, show, 0);
  if (!Find(hwnd, false, "")) return was;
  if (show) {
    w->style |= WS_VISIBLE;
    w->frameDirty = true;
    Invalidate(w, nullptr, true, true);
    if (w->topLevel() && cmd != SW_SHOWNA && cmd != SW_SHOWNOACTIVATE && cmd != SW_SHOWMINNOACTIVE &&
        w->enabled()) {
      // The window is raised before it is activated, so handlers of the activation find it already
      // in its new place.
      LinkChild(w->parent, w, true);
      Activate(w);
    }
  } else {
    InvalidateInParent(w);
    w->style &= ~WS_VISIBLE;
    // Focus may not stay inside a hidden window: it goes to the parent of a child, and to no
    // window at all for a top-level one.
    if (s.focus && IsDescendant(w, Find(s.focus, false, ""))) {
      Window* parent = w->topLevel() ? nullptr : w->parent;
      SetFocusTo(parent);
    }
    if (w->topLevel() && s.active == hwnd) {
      Window* next = NextActive(w);
      // Cleared even if no successor exists, so a hidden window does not remain the active one.
      s.active = nullptr;
      if (next) Activate(next);
    }
  }
  return was;
}

// A child with WS_VISIBLE in a hidden dialog is reported as not visible.
WINUSERAPI BOOL WINAPI IsWindowVisible(HWND hwnd) {
  Window* w = Find(hwnd, false, "IsWindowVisible");
  return w && ReallyVisible(w) ? TRUE : FALSE;
}

// Returns TRUE if the window was disabled before the call, not whether the call worked. WM_ENABLE
// is sent only when the state changes.
WINUSERAPI BOOL WINAPI EnableWindow(HWND hwnd, BOOL enable) {
  AssertUiThread("EnableWindow");
  State& s = S();
  Window* w = Find(hwnd, true, "EnableWindow");
  if (!w) return FALSE;
  BOOL wasDisabled = w->enabled() ? FALSE : TRUE;
  if (static_cast<bool>(enable) == w->enabled()) return wasDisabled;
  if (enable) {
    w->style &= ~WS_DISABLED;
  } else {
    w->style |= WS_DISABLED;
    // Focus is taken away even if a descendant holds it, while capture is released only if this
    // very window has it.
    if (s.focus && IsDescendant(w, Find(s.focus, false, ""))) SetFocusTo(nullptr);
    if (s.capture == hwnd) ReleaseCapture();
  }
  Send(w, WM_ENABLE, enable ? TRUE : FALSE, 0);
  return wasDisabled;
}

// Looks at the window's own state only: a child of a disabled parent still counts as enabled,
// unlike the test for visibility.
WINUSERAPI BOOL WINAPI IsWindowEnabled(HWND hwnd) {
  Window* w = Find(hwnd, false, "IsWindowEnabled");
  return w && w->enabled() ? TRUE : FALSE;
}

WINUSERAPI BOOL WINAPI IsIconic(HWND) { return FALSE; }
WINUSERAPI BOOL WINAPI IsZoomed(HWND) { return FALSE; }

// ---- Geometry ------------------------------------------------------------------------------------------------

WINUSERAPI BOOL WINAPI SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  // Works in a fixed order: the new rectangle is computed, the z-order changed, the geometry
  // applied and announced, and finally the window shown or hidden. Child positions are relative to
  // the parent's client area, top-level ones to the screen.
  AssertUiThread("SetWindowPos");
  Window* w = Find(hwnd, true, "SetWindowPos");
  if (!w || w == S().desktop) return FALSE;
  RECT old = w->rect;
  RECT now = old;
  if (!(flags & SWP_NOMOVE)) now = Offset(now, x - old.left, y - old.top);
  // The size counts from the new left and top, so this must follow the move. {10, 10, 110, 60}
  // moved to (20, 10) with size 50 by 50 becomes {20, 10, 70, 60}.
  if (!(flags & SWP_NOSIZE)) {
    now.right = now.left + std::max(0, cx);
    now.bottom = now.top + std::max(0, cy);
  }
  bool moved = now.left != old.left || now.top != old.top;
  bool sized = (now.right - now.left) != (old.right - old.left) || (now.bottom - now.top) != (old.bottom - old.top);
  bool redraw = !(flags & SWP_NOREDRAW);
  if (!(flags & SWP_NOZORDER)) {
    if (after == HWND_TOPMOST) {
      // LinkChild reads this style to find the place, so here and in the next case it is changed
      // first.
      w->exStyle |= WS_EX_TOPMOST;
      LinkChild(w->parent, w, true);
    } else if (after == HWND_NOTOPMOST) {
      w->exStyle &= ~WS_EX_TOPMOST;
      LinkChild(w->parent, w, true);
    } else if (after == HWND_TOP) {
      LinkChild(w->parent, w, true);
    } else if (after == HWND_BOTTOM) {
      LinkChild(w->parent, w, false);
    } else if (Window* a = Find(after, true, "SetWindowPos"); a && a->parent == w->parent && a != w) {
      auto& list = w->parent->children;
      list.erase(std::remove(list.begin(), list.end(), w), list.end());
      list.insert(std::find(list.begin(), list.end(), a) + 1, w);
    }
    if (redraw && !w->topLevel()) InvalidateInParent(w);
  }
  if (moved || sized) {
    // The old area must be invalidated before the rectangle changes, because InvalidateInParent
    // reads it from the window. The new area follows after the change.
    if (redraw && ReallyVisible(w)) InvalidateInParent(w);
    w->rect = now;
    ResizeFramebuffer(w);
    if (redraw && ReallyVisible(w)) {
      w->frameDirty = true;
      Invalidate(w, nullptr, true, true);
    }
    if (sized || (flags & SWP_FRAMECHANGED)) {
      RECT c = ClientRectInParent(w);
      Send(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(c.right - c.left, c.bottom - c.top));
    }
    // The WM_SIZE handler may have destroyed the window, so it is looked up again before WM_MOVE.
    if (moved && Find(hwnd, false, "")) {
      RECT c = ClientRectInParent(w);
      Send(w, WM_MOVE, 0, MAKELPARAM(c.left, c.top));
    }
  } else if (flags & SWP_FRAMECHANGED) {
    w->frameDirty = true;
    Invalidate(w, nullptr, true, false);
  }
  if (!Find(hwnd, false, "")) return TRUE;
  if (flags & SWP_SHOWWINDOW) ShowWindow(hwnd, (flags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
  if (flags & SWP_HIDEWINDOW) ShowWindow(hwnd, SW_HIDE);
  return TRUE;
}

WINUSERAPI BOOL WINAPI MoveWindow(HWND hwnd, int x, int y, int width, int height, BOOL repaint) {
  // SWP_NOZORDER is essential: the null passed as the second argument equals HWND_TOP and would
  // otherwise raise the window.
  return SetWindowPos(hwnd, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

WINUSERAPI BOOL WINAPI BringWindowToTop(HWND hwnd) {
  return SetWindowPos(hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
}

WINUSERAPI BOOL WINAPI GetWindowRect(HWND hwnd, LPRECT out) {
  Window* w = hwnd ? Find(hwnd, true, "GetWindowRect") : nullptr;
  if (!w || !out) return FALSE;
  if (w->topLevel() || w == S().desktop) {
    *out = w->rect;
    return TRUE;
  }
  // A child's rectangle is relative to its parent's client area, so that area's screen position is
  // added.
  POINT base = ClientOrigin(w->parent);
  *out = Offset(w->rect, base.x, base.y);
  return TRUE;
}

WINUSERAPI BOOL WINAPI GetClientRect(HWND hwnd, LPRECT out) {
  Window* w = Find(hwnd, true, "GetClientRect");
  if (!w || !out) return FALSE;
  // Only the size is of interest: the result starts at 0, 0 whatever the position of the window.
  RECT c = w == S().desktop ? w->rect : ClientRectInParent(w);
  *out = {0, 0, c.right - c.left, c.bottom - c.top};
  return TRUE;
}

WINUSERAPI BOOL WINAPI ClientToScreen(HWND hwnd, LPPOINT p) {
  Window* w = Find(hwnd, true, "ClientToScreen");
  if (!w || !p) return FALSE;
  POINT o = ClientOrigin(w);
  p->x += o.x;
  p->y += o.y;
  return TRUE;
}

WINUSERAPI BOOL WINAPI ScreenToClient(HWND hwnd, LPPOINT p) {
  Window* w = Find(hwnd, true, "ScreenToClient");
  if (!w || !p) return FALSE;
  POINT o = ClientOrigin(w);
  p->x -= o.x;
  p->y -= o.y;
  return TRUE;
}

WINUSERAPI int WINAPI MapWindowPoints(HWND from, HWND to, LPPOINT pts, UINT n) {
  // Null stands for the screen, whose origin is the desktop's 0, 0.
  Window* a = from ? Find(from, true, "MapWindowPoints") : Desktop();
  Window* b = to ? Find(to, true, "MapWindowPoints") : Desktop();
  if (!a || !b) return 0;
  POINT oa = ClientOrigin(a), ob = ClientOrigin(b);
  int dx = oa.x - ob.x, dy = oa.y - ob.y;
  for (UINT i = 0; i < n; ++i) {
    pts[i].x += dx;
    pts[i].y += dy;
  }
  // The shift is packed with x in the low word and y in the high word. A shift of 0, 0 looks the
  // same as the failure above.
  return MAKELONG(dx, dy);
}

WINUSERAPI BOOL WINAPI AdjustWindowRectEx(LPRECT r, DWORD style, BOOL, DWORD exStyle) {
  if (!r) return FALSE;
  // The reverse of ClientRectInParent: from a wanted client area to the window around it. {0, 0,
  // 100, 50} with WS_CAPTION and WS_THICKFRAME becomes {-4, -22, 104, 54}.
  RECT in = FrameInsets(style, exStyle);
  r->left -= in.left;
  r->top -= in.top;
  r->right += in.right;
  r->bottom += in.bottom;
  return TRUE;
}

// ---- Text and window data ------------------------------------------------------------------------------------

WINUSERAPI BOOL WINAPI SetWindowTextA(HWND hwnd, LPCSTR text) {
  AssertUiThread("SetWindowText");
  Window* w = Find(hwnd, true, "SetWindowText");
  if (!w) return FALSE;
  // The text goes through the window's own procedure, so a control can react to it. A null text is
  // sent as an empty string.
  return Send(w, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text ? text : "")) ? TRUE : FALSE;
}
WINUSERAPI BOOL WINAPI SetWindowText(HWND hwnd, LPCSTR text) { return SetWindowTextA(hwnd, text); }

WINUSERAPI int WINAPI GetWindowTextA(HWND hwnd, LPSTR out, int max) {
  AssertUiThread("GetWindowText");
  Window* w = Find(hwnd, true, "GetWindowText");
  if (!w || !out || max <= 0) return 0;
  return static_cast<int>(Send(w, WM_GETTEXT, max, reinterpret_cast<LPARAM>(out)));
}
WINUSERAPI int WINAPI GetWindowText(HWND hwnd, LPSTR out, int max) { return GetWindowTextA(hwnd, out, max); }

WINUSERAPI int WINAPI GetWindowTextLengthA(HWND hwnd) {
  Window* w = Find(hwnd, true, "GetWindowTextLength");
  return w ? static_cast<int>(Send(w, WM_GETTEXTLENGTH, 0, 0)) : 0;
}
WINUSERAPI int WINAPI GetWindowTextLength(HWND hwnd) { return GetWindowTextLengthA(hwnd); }

// Negative indexes name fields of the window; those from 0 up are byte offsets into the extra
// bytes its class asked for. A stored 0 and a failure both return 0, and only the failure sets the
// last error.
WINUSERAPI LONG WINAPI GetWindowLongA(HWND hwnd, int index) {
  Window* w = Find(hwnd, true, "GetWindowLong");
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  switch (index) {
    case GWL_WNDPROC: return reinterpret_cast<LONG>(w->proc);
    case GWL_HINSTANCE: return reinterpret_cast<LONG>(w->instance);
    case GWL_HWNDPARENT: return reinterpret_cast<LONG>(w->topLevel() ? w->owner : w->parent->handle);
    case GWL_ID: return static_cast<LONG>(w->id);
    case GWL_STYLE: return static_cast<LONG>(w->style);
    case GWL_EXSTYLE: return static_cast<LONG>(w->exStyle);
    case GWL_USERDATA: return w->userData;
  }
  // All four bytes must lie within the extra space: with 8 bytes, offsets 0 to 4 are accepted,
  // while 5 would end at 9.
  if (index < 0 || static_cast<size_t>(index) + 4 > w->extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  LONG v;
  // The offset need not be a multiple of four, so the value is copied instead of being read
  // through a LONG pointer.
  std::memcpy(&v, w->extra.data() + index, 4);
  return v;
}
WINUSERAPI LONG WINAPI GetWindowLong(HWND hwnd, int index) { return GetWindowLongA(hwnd, index); }

WINUSERAPI LONG WINAPI SetWindowLongA(HWND hwnd, int index, LONG value) {
  AssertUiThread("SetWindowLong");
  Window* w = Find(hwnd, true, "SetWindowLong");
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  // Read before anything is changed, as the previous value is the result. Code that replaces a
  // window procedure needs it to pass messages on to the old one.
  LONG old = GetWindowLongA(hwnd, index);
  switch (index) {
    case GWL_WNDPROC: w->proc = reinterpret_cast<WNDPROC>(value); return old;
    case GWL_HINSTANCE: w->instance = reinterpret_cast<HINSTANCE>(value); return old;
    case GWL_HWNDPARENT:
      // For a child the value is ignored; its parent changes through SetParent, which also moves
      // it in the tree.
      if (w->topLevel()) w->owner = reinterpret_cast<HWND>(value);
      return old;
    case GWL_ID: w->id = static_cast<UINT>(value); return old;
    case GWL_STYLE:
      // Visibility and the kind of window change only through their own calls.
      w->style = (static_cast<DWORD>(value) & ~(WS_VISIBLE | WS_CHILD)) | (w->style & (WS_VISIBLE | WS_CHILD));
      if (!(w->style & WS_CHILD) && (static_cast<DWORD>(value) & WS_POPUP)) w->style |= WS_POPUP;
      return old;
    case GWL_EXSTYLE: w->exStyle = static_cast<DWORD>(value); return old;
    case GWL_USERDATA: w->userData = value; return old;
  }
  if (index < 0 || static_cast<size_t>(index) + 4 > w->extra.size()) {
    SetLastError(ERROR_INVALID_INDEX);
    return 0;
  }
  std::memcpy(w->extra.data() + index, &value, 4);
  return old;
}
WINUSERAPI LONG WINAPI SetWindowLong(HWND hwnd, int index, LONG value) { return SetWindowLongA(hwnd, index, value); }

// ---- The window tree -----------------------------------------------------------------------------------------

WINUSERAPI HWND WINAPI GetWindow(HWND hwnd, UINT cmd) {
  Window* w = Find(hwnd, true, "GetWindow");
  if (!w) return nullptr;
  // Children and owner are answered before the sibling list is needed, so they work for a window
  // without a parent too.
  if (cmd == GW_CHILD) return w->children.empty() ? nullptr : w->children.front()->handle;
  if (cmd == GW_OWNER) return w->topLevel() ? w->owner : nullptr;
  if (!w->parent) return nullptr;
  auto& list = w->parent->children;
  auto it = std::find(list.begin(), list.end(), w);
  switch (cmd) {
    case GW_HWNDFIRST: return list.front()->handle;
    case GW_HWNDLAST: return list.back()->handle;
    // Next means lower in the z-order, previous means higher. At either end of the list the answer
    // is null.
    case GW_HWNDNEXT: return (it != list.end() && it + 1 != list.end()) ? (*(it + 1))->handle : nullptr;
    case GW_HWNDPREV: return (it != list.begin() && it != list.end()) ? (*(it - 1))->handle : nullptr;
  }
  return nullptr;
}

WINUSERAPI HWND WINAPI GetParent(HWND hwnd) {
  Window* w = Find(hwnd, true, "GetParent");
  if (!w || w == S().desktop) return nullptr;
  // A popup reports its owner here, whereas an overlapped window reports nothing even if it has
  // one; GetWindow with GW_OWNER gives it in both cases.
  if (w->topLevel()) return (w->style & WS_POPUP) ? w->owner : nullptr;
  return w->parent->handle;
}

WINUSERAPI HWND WINAPI SetParent(HWND child, HWND parentHandle) {
  AssertUiThread("SetParent");
  Window* w = Find(child, true, "SetParent");
  Window* parent = parentHandle ? Find(parentHandle, true, "SetParent") : Desktop();
  // A window cannot move into itself or its own subtree, which would close the tree into a loop
  // that the upward walks never leave.
  if (!w || !parent || IsDescendant(w, parent)) return nullptr;
  HWND old = w->parent ? w->parent->handle : nullptr;
  // Must come before the unlinking, while w->parent is still the one to repaint. The rectangle is
  // not converted, so the window keeps its coordinates relative to the new parent.
  if (ReallyVisible(w)) InvalidateInParent(w);
  Unlink(w);
  w->parent = parent;
  LinkChild(parent, w, true);
  if (ReallyVisible(w)) Invalidate(w, nullptr, true, true);
  return old;
}

WINUSERAPI HWND WINAPI GetAncestor(HWND hwnd, UINT flags) {
  Window* w = Find(hwnd, true, "GetAncestor");
  if (!w) return nullptr;
  if (flags == GA_PARENT) return w->parent ? w->parent->handle : nullptr;
  Window* top = TopLevelOf(w);
  // Goes from owner to owner until one is missing or already gone. Flags other than GA_PARENT and
  // GA_ROOTOWNER give the top-level window itself.
  if (flags == GA_ROOTOWNER)
    while (Window* o = Find(top->owner, false, "")) top = o;
  return top->handle;
}

WINUSERAPI HWND WINAPI GetTopWindow(HWND hwnd) {
  Window* w = hwnd ? Find(hwnd, true, "GetTopWindow") : Desktop();
  return w && !w->children.empty() ? w->children.front()->handle : nullptr;
}

WINUSERAPI HWND WINAPI GetDlgItem(HWND dialog, int id) {
  Window* w = Find(dialog, true, "GetDlgItem");
  if (!w) return nullptr;
  // Only direct children are searched, and the uppermost wins if an id occurs twice. The ids -1
  // and 0xFFFF are treated as equal, so an id stored in 16 bits matches its 32-bit form.
  for (Window* c : w->children)
    if (c->id == static_cast<UINT>(id) || (id == -1 && c->id == 0xFFFF) ||
        (static_cast<UINT>(id) == 0xFFFF && c->id == static_cast<UINT>(-1)))
      return c->handle;
  return nullptr;
}

WINUSERAPI int WINAPI GetDlgCtrlID(HWND hwnd) {
  Window* w = Find(hwnd, true, "GetDlgCtrlID");
  return w && !w->topLevel() ? static_cast<int>(w->id) : 0;
}

WINUSERAPI HWND WINAPI GetDesktopWindow(VOID) { return Desktop()->handle; }

WINUSERAPI BOOL WINAPI EnumChildWindows(HWND parentHandle, WNDENUMPROC proc, LPARAM lp) {
  Window* parent = parentHandle ? Find(parentHandle, true, "EnumChildWindows") : Desktop();
  if (!parent || !proc) return FALSE;
  // The handles are collected before the first callback, each window ahead of its own children.
  // Callbacks may then create or destroy windows freely: those gone by their turn are skipped, and
  // new ones are not visited.
  std::vector<HWND> all;
  std::function<void(Window*)> walk = [&](Window* w) {
    for (Window* c : w->children) {
      all.push_back(c->handle);
      walk(c);
    }
  };
  walk(parent);
  for (HWND h : all)
    if (Find(h, false, "") && !proc(h, lp)) break;
  return TRUE;
}

// ---- System metrics and colours ------------------------------------------------------------------------------

WINUSERAPI int WINAPI GetSystemMetrics(int index) {
  // The frame, edge and caption sizes match those in FrameInsets. An index not listed gives 0.
  switch (index) {
    case SM_CXSCREEN: return Desktop()->rect.right;
    case SM_CYSCREEN: return Desktop()->rect.bottom;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL: return 16;
    case SM_CYCAPTION: return 18;
    case SM_CXBORDER:
    case SM_CYBORDER: return 1;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return 3;
    case SM_CXFRAME:
    case SM_CYFRAME: return 4;
    case SM_CXEDGE:
    case SM_CYEDGE: return 2;
    case SM_CXDOUBLECLK:
    case SM_CYDOUBLECLK: return 4;
  }
  return 0;
}

WINUSERAPI DWORD WINAPI GetSysColor(int index) {
  // The classic Windows scheme.
  static const COLORREF colours[] = {
      RGB(192, 192, 192), RGB(0, 128, 128),   RGB(0, 0, 128),     RGB(128, 128, 128), RGB(192, 192, 192),
      RGB(255, 255, 255), RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(0, 0, 0),       RGB(255, 255, 255),
      RGB(192, 192, 192), RGB(192, 192, 192), RGB(128, 128, 128), RGB(0, 0, 128),     RGB(255, 255, 255),
      RGB(192, 192, 192), RGB(128, 128, 128), RGB(128, 128, 128), RGB(0, 0, 0),       RGB(192, 192, 192),
      RGB(255, 255, 255), RGB(0, 0, 0),       RGB(223, 223, 223), RGB(0, 0, 0),       RGB(255, 255, 225)};
  // The index is the position in the table: COLOR_BTNFACE, 15, is the grey of 192. Outside the
  // table the answer is 0, which cannot be told from black.
  if (index < 0 || index >= static_cast<int>(sizeof colours / sizeof colours[0])) return 0;
  return colours[index];
}

namespace gui::internal {
uint32_t SysPixel(int index) { return ToPixel(GetSysColor(index)); }
}  // namespace gui::internal

WINUSERAPI HBRUSH WINAPI GetSysColorBrush(int index) {
  static std::map<int, HBRUSH> brushes;
  // System brushes are stock objects: created once, never deleted.
  auto it = brushes.find(index);
  // The cached brush is reused only while its object still exists; otherwise a new one takes its
  // place.
  if (it != brushes.end() && Object(it->second, "GetSysColorBrush")) return it->second;
  GdiObject* o = NewObject(OBJ_BRUSH);
  o->stock = true;
  o->color = GetSysColor(index);
  return brushes[index] = HandleOf<HBRUSH>(o);
}

// ---- Rectangles ----------------------------------------------------------------------------------------------

WINUSERAPI BOOL WINAPI SetRect(LPRECT r, int l, int t, int rr, int b) {
  if (!r) return FALSE;
  *r = {l, t, rr, b};
  return TRUE;
}
WINUSERAPI BOOL WINAPI SetRectEmpty(LPRECT r) { return SetRect(r, 0, 0, 0, 0); }
WINUSERAPI BOOL WINAPI CopyRect(LPRECT d, const RECT* s) {
  if (!d || !s) return FALSE;
  *d = *s;
  return TRUE;
}
WINUSERAPI BOOL WINAPI InflateRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  *r = {r->left - dx, r->top - dy, r->right + dx, r->bottom + dy};
  return TRUE;
}
WINUSERAPI BOOL WINAPI OffsetRect(LPRECT r, int dx, int dy) {
  if (!r) return FALSE;
  *r = Offset(*r, dx, dy);
  return TRUE;
}
// A missing rectangle counts as empty.
WINUSERAPI BOOL WINAPI IsRectEmpty(const RECT* r) { return !r || EmptyRect(*r); }
WINUSERAPI BOOL WINAPI EqualRect(const RECT* a, const RECT* b) {
  // RECT is four LONGs without padding, so comparing the bytes compares the values.
  return a && b && std::memcmp(a, b, sizeof(RECT)) == 0;
}
WINUSERAPI BOOL WINAPI IntersectRect(LPRECT d, const RECT* a, const RECT* b) {
  if (!d || !a || !b) return FALSE;
  *d = Intersect(*a, *b);
  // The destination is written even when there is no overlap; it then holds all zeros.
  return !EmptyRect(*d);
}
WINUSERAPI BOOL WINAPI UnionRect(LPRECT d, const RECT* a, const RECT* b) {
  if (!d || !a || !b) return FALSE;
  *d = Union(*a, *b);
  return !EmptyRect(*d);
}
WINUSERAPI BOOL WINAPI PtInRect(const RECT* r, POINT p) { return r && InRect(*r, p.x, p.y); }
WINUSERAPI int WINAPI MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  // The product is formed in 64 bits, so a * b cannot overflow before the division brings it back
  // into range.
  int64_t p = static_cast<int64_t>(a) * b;
  // With a positive divisor, half of it is added away from zero, because integer division cuts
  // towards zero. MulDiv(7, 1, 2) gives (7 + 1) / 2 = 4, and MulDiv(-7, 1, 2) gives (-7 - 1) / 2 =
  // -4.
  int64_t q = (p >= 0) == (c > 0) ? (p + (c > 0 ? c : -c) / 2) / c : (p - (c > 0 ? c : -c) / 2) / c;
  // -1 reports both a zero divisor and a result too large for an int, but it can also be a genuine
  // result.
  if (q > INT32_MAX || q < INT32_MIN) return -1;
  return static_cast<int>(q);
}

namespace gui::internal {
RECT Intersect(const RECT& a, const RECT& b) {
  // The overlap runs from the larger of the left and top edges to the smaller of the right and
  // bottom ones: {0, 0, 10, 10} and {5, 5, 20, 20} give {5, 5, 10, 10}. Rectangles that lie apart
  // would come out inverted, so they are turned into zeros.
  RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right), std::min(a.bottom, b.bottom)};
  if (EmptyRect(r)) r = {0, 0, 0, 0};
  return r;
}
RECT Union(const RECT& a, const RECT& b) {
  // An empty rectangle adds nothing; its coordinates would otherwise stretch the result towards a
  // place that covers no pixels.
  if (EmptyRect(a)) return b;
  if (EmptyRect(b)) return a;
  return {std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right), std::max(a.bottom, b.bottom)};
}
}  // namespace gui::internal
