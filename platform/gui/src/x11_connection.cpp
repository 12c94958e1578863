// The connection to a real X server: one thread of its own loads libX11, makes every X call (Xlib is not
// thread-safe as it is set up here), shows the windows of the scenes the UI thread hands it and hands back the
// mouse, the keyboard and close requests. Loaded only when DISPLAY is set, so no other run needs X at all.
#include "real_screen.h"

#include <gui/user32.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace gui::realscreen {

bool Scene::operator==(const Scene& o) const {
  if (capture != o.capture || active != o.active || windows.size() != o.windows.size()) return false;
  for (size_t i = 0; i < windows.size(); ++i) {
    const ShownWindow &a = windows[i], &b = o.windows[i];
    if (a.id != b.id || a.x != b.x || a.y != b.y || a.width != b.width || a.height != b.height ||
        a.visible != b.visible || a.title != b.title || a.overrideRedirect != b.overrideRedirect ||
        a.decorated != b.decorated || a.owner != b.owner || a.pixels != b.pixels)
      return false;
  }
  return true;
}

namespace {

// The libX11 calls used, looked up at run time.
#define X11_CALLS(X)                                                                                            \
  X(XOpenDisplay) X(XCloseDisplay) X(XDefaultScreen) X(XRootWindow) X(XDefaultVisual) X(XDefaultDepth)           \
  X(XConnectionNumber) X(XCreateWindow) X(XDestroyWindow) X(XMapWindow) X(XUnmapWindow) X(XMoveResizeWindow)     \
  X(XStoreName) X(XInternAtom) X(XSetWMProtocols) X(XSetWMNormalHints) X(XSetTransientForHint) X(XChangeProperty) \
  X(XCreateImage) X(XPutImage) X(XCreateGC) X(XFreeGC) X(XPending) X(XNextEvent) X(XFlush) X(XSync)              \
  X(XLookupString) X(XGrabPointer) X(XUngrabPointer) X(XSetInputFocus) X(XRestackWindows) X(XSetErrorHandler)    \
  X(XSetIOErrorHandler)

struct X11 {
  void* library = nullptr;
#define X11_MEMBER(name) decltype(&::name) name = nullptr;
  X11_CALLS(X11_MEMBER)
#undef X11_MEMBER
  // Newer libX11 only: lets a lost server end the connection instead of the process.
  void (*XSetIOErrorExitHandler)(Display*, void (*)(Display*, void*), void*) = nullptr;

  bool Load() {
    library = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
#define X11_LOOKUP(name)                                                          \
  name = reinterpret_cast<decltype(&::name)>(dlsym(library, #name)); \
  if (!name) return false;
    X11_CALLS(X11_LOOKUP)
#undef X11_LOOKUP
    XSetIOErrorExitHandler = reinterpret_cast<decltype(XSetIOErrorExitHandler)>(dlsym(library, "XSetIOErrorExitHandler"));
    return true;
  }
};

// The server's answers to requests that go wrong (a window already gone, a grab refused) need no action: the
// next scene puts things right. Without a handler Xlib would end the process.
int IgnoreError(Display*, XErrorEvent*) { return 0; }
int LostServer(Display*) { return 0; }
std::atomic<bool> serverLost{false};
void LostServerNoExit(Display*, void*) { serverLost = true; }

// Keys with a virtual key of their own; letters and digits are their own virtual keys.
struct KeyName {
  KeySym sym;
  int vk;
};
constexpr KeyName kKeys[] = {
    {XK_BackSpace, VK_BACK}, {XK_Tab, VK_TAB},     {XK_ISO_Left_Tab, VK_TAB}, {XK_Return, VK_RETURN},
    {XK_KP_Enter, VK_RETURN}, {XK_Escape, VK_ESCAPE}, {XK_space, VK_SPACE},  {XK_Prior, VK_PRIOR},
    {XK_Next, VK_NEXT},      {XK_End, VK_END},     {XK_Home, VK_HOME},       {XK_Left, VK_LEFT},
    {XK_Up, VK_UP},          {XK_Right, VK_RIGHT}, {XK_Down, VK_DOWN},       {XK_Insert, VK_INSERT},
    {XK_Delete, VK_DELETE},  {XK_Shift_L, VK_SHIFT}, {XK_Shift_R, VK_SHIFT}, {XK_Control_L, VK_CONTROL},
    {XK_Control_R, VK_CONTROL}, {XK_Alt_L, VK_MENU}, {XK_Alt_R, VK_MENU},
};

int VirtualKeyOf(KeySym sym) {
  if (sym >= XK_a && sym <= XK_z) return static_cast<int>(sym - XK_a) + 'A';
  if (sym >= XK_A && sym <= XK_Z) return static_cast<int>(sym - XK_A) + 'A';
  if (sym >= XK_0 && sym <= XK_9) return static_cast<int>(sym - XK_0) + '0';
  if (sym >= XK_F1 && sym <= XK_F12) return static_cast<int>(sym - XK_F1) + VK_F1;
  for (const KeyName& k : kKeys)
    if (k.sym == sym) return k.vk;
  return 0;
}

// What the X thread keeps of a window it shows.
struct Shown {
  ::Window xid = 0;
  ShownWindow want;            // as last applied
  std::vector<uint32_t> drawn;  // the pixels the server has been sent
  bool viewable = false;
};

class X11Connection final : public Connection {
 public:
  X11Connection(X11 x, std::function<void()> wake) : x_(x), wake_(std::move(wake)) {
    if (pipe(wakePipe_) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }

  ~X11Connection() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    Wake();
    thread_.join();
    for (int fd : wakePipe_)
      if (fd >= 0) close(fd);
  }

  void Show(Scene scene) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = std::move(scene);
      hasPending_ = true;
    }
    Wake();
  }

  bool RoundTrip() override {
    std::unique_lock<std::mutex> lock(mutex_);
    uint64_t ticket = ++syncWanted_;
    lock.unlock();
    Wake();
    lock.lock();
    done_.wait(lock, [&] { return syncDone_ >= ticket || ended_; });
    return !ended_;
  }

  std::vector<Input> TakeInput() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Input> out(input_.begin(), input_.end());
    input_.clear();
    return out;
  }

  unsigned long WindowOf(uintptr_t id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = published_.find(id);
    return it == published_.end() ? 0 : it->second;
  }

 private:
  void Wake() {
    char c = 1;
    if (wakePipe_[1] >= 0) (void)!write(wakePipe_[1], &c, 1);
  }

  // ---- The X thread ------------------------------------------------------------------------------------------

  void Run() {
    if (Connect()) Serve();
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    published_.clear();
    done_.notify_all();
  }

  bool Connect() {
    d_ = x_.XOpenDisplay(nullptr);
    if (!d_) {
      std::fprintf(stderr, "gui: DISPLAY is set but its X server cannot be reached; windows stay off-screen\n");
      return false;
    }
    x_.XSetErrorHandler(IgnoreError);
    x_.XSetIOErrorHandler(LostServer);
    if (x_.XSetIOErrorExitHandler) x_.XSetIOErrorExitHandler(d_, LostServerNoExit, nullptr);
    int screen = x_.XDefaultScreen(d_);
    root_ = x_.XRootWindow(d_, screen);
    visual_ = x_.XDefaultVisual(d_, screen);
    depth_ = x_.XDefaultDepth(d_, screen);
    // The windows' pixels go to the server as they are: 32-bit words 0x00RRGGBB, which is what a 24-bit
    // true-colour screen takes.
    if (depth_ < 24 || visual_->red_mask != 0xFF0000 || visual_->green_mask != 0xFF00 || visual_->blue_mask != 0xFF) {
      std::fprintf(stderr, "gui: the X server's screen is not 24-bit true colour; windows stay off-screen\n");
      x_.XCloseDisplay(d_);
      d_ = nullptr;
      return false;
    }
    gc_ = x_.XCreateGC(d_, root_, 0, nullptr);
    protocols_ = x_.XInternAtom(d_, "WM_PROTOCOLS", False);
    deleteWindow_ = x_.XInternAtom(d_, "WM_DELETE_WINDOW", False);
    motifHints_ = x_.XInternAtom(d_, "_MOTIF_WM_HINTS", False);
    return true;
  }

  void Serve() {
    for (;;) {
      while (!serverLost && x_.XPending(d_) > 0) HandleEvent();
      if (serverLost) return;
      bool stop, apply;
      uint64_t wanted;
      Scene scene;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        stop = stop_;
        apply = hasPending_;
        if (apply) scene = std::move(pending_);
        hasPending_ = false;
        wanted = syncWanted_;
      }
      if (stop) break;
      if (apply) Apply(scene);
      if (wanted > syncDone_) {
        // Everything sent so far is shown, and whatever the server sent before it answered has been read (the
        // draws that reading asked for too).
        for (int rounds = 0; rounds < 10 && !serverLost; ++rounds) {
          x_.XSync(d_, False);
          if (x_.XPending(d_) == 0) break;
          while (!serverLost && x_.XPending(d_) > 0) HandleEvent();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        syncDone_ = wanted;
        done_.notify_all();
        if (serverLost) return;
        continue;
      }
      x_.XFlush(d_);
      if (x_.XPending(d_) > 0) continue;
      pollfd fds[2] = {{x_.XConnectionNumber(d_), POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!read(wakePipe_[0], buf, sizeof buf);
      }
    }
    for (auto& [id, s] : shown_) x_.XDestroyWindow(d_, s.xid);
    shown_.clear();
    x_.XFreeGC(d_, gc_);
    x_.XCloseDisplay(d_);
    d_ = nullptr;
  }

  // Makes the server's windows what the scene says: new ones created, gone ones destroyed, each placed, shown or
  // hidden, stacked, drawn where its pixels changed; the mouse grabbed while a window holds the capture.
  void Apply(const Scene& scene) {
    for (auto it = shown_.begin(); it != shown_.end();) {
      bool kept = std::any_of(scene.windows.begin(), scene.windows.end(), [&](const ShownWindow& w) { return w.id == it->first; });
      if (kept) {
        ++it;
        continue;
      }
      Forget(it->second.xid);
      x_.XDestroyWindow(d_, it->second.xid);
      it = shown_.erase(it);
    }
    for (const ShownWindow& w : scene.windows) Place(w);
    std::vector<::Window> stack;
    for (const ShownWindow& w : scene.windows)
      if (w.visible) stack.push_back(shown_[w.id].xid);
    if (stack != stacked_ && stack.size() > 1) x_.XRestackWindows(d_, stack.data(), static_cast<int>(stack.size()));
    stacked_ = stack;
    capture_ = scene.capture;
    if (scene.active != active_) {
      active_ = scene.active;
      focusPending_ = true;
    }
    UpdateGrabAndFocus();
  }

  void Place(const ShownWindow& w) {
    auto it = shown_.find(w.id);
    if (it == shown_.end()) {
      it = shown_.emplace(w.id, Shown{}).first;
      it->second.xid = Create(w);
      std::lock_guard<std::mutex> lock(mutex_);
      published_[w.id] = it->second.xid;
    }
    Shown& s = it->second;
    bool created = s.want.id == 0;
    if (!created && (s.want.x != w.x || s.want.y != w.y || s.want.width != w.width || s.want.height != w.height)) {
      x_.XMoveResizeWindow(d_, s.xid, w.x, w.y, static_cast<unsigned>(w.width), static_cast<unsigned>(w.height));
      SizeHints(s.xid, w);
    }
    if (!created && s.want.title != w.title) x_.XStoreName(d_, s.xid, w.title.c_str());
    if (w.visible && (created || !s.want.visible)) x_.XMapWindow(d_, s.xid);
    if (!w.visible && !created && s.want.visible) x_.XUnmapWindow(d_, s.xid);
    s.want = w;
    if (s.viewable) Draw(s, false);
  }

  ::Window Create(const ShownWindow& w) {
    XSetWindowAttributes a{};
    a.override_redirect = w.overrideRedirect ? True : False;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask |
                   KeyReleaseMask | StructureNotifyMask;
    a.bit_gravity = NorthWestGravity;
    ::Window xid = x_.XCreateWindow(d_, root_, w.x, w.y, static_cast<unsigned>(std::max(w.width, 1)),
                                    static_cast<unsigned>(std::max(w.height, 1)), 0, depth_, InputOutput, visual_,
                                    CWOverrideRedirect | CWEventMask | CWBitGravity, &a);
    x_.XStoreName(d_, xid, w.title.c_str());
    Atom protocols[] = {deleteWindow_};
    x_.XSetWMProtocols(d_, xid, protocols, 1);
    SizeHints(xid, w);
    if (w.owner) {
      auto owner = shown_.find(w.owner);
      if (owner != shown_.end()) x_.XSetTransientForHint(d_, xid, owner->second.xid);
    }
    if (!w.decorated) {
      // flags = decorations given; decorations = none: the window draws its own frame.
      long hints[5] = {2, 0, 0, 0, 0};
      x_.XChangeProperty(d_, xid, motifHints_, motifHints_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(hints), 5);
    }
    reverse_[xid] = w.id;
    return xid;
  }

  // The place the program chose, and a size the window manager must not change (the window does not follow).
  void SizeHints(::Window xid, const ShownWindow& w) {
    XSizeHints h{};
    h.flags = USPosition | USSize | PPosition | PSize | PMinSize | PMaxSize;
    h.x = w.x;
    h.y = w.y;
    h.width = h.min_width = h.max_width = w.width;
    h.height = h.min_height = h.max_height = w.height;
    x_.XSetWMNormalHints(d_, xid, &h);
  }

  // Sends the server the part of the window whose pixels differ from what it was sent (all of it when `all`).
  void Draw(Shown& s, bool all) {
    if (!s.want.pixels || s.want.width <= 0 || s.want.height <= 0) return;
    const std::vector<uint32_t>& p = *s.want.pixels;
    int w = s.want.width, h = s.want.height;
    if (p.size() != static_cast<size_t>(w) * h) return;
    int top = 0, bottom = h, left = 0, right = w;
    if (!all && s.drawn.size() == p.size()) {
      top = h, bottom = 0, left = w, right = 0;
      for (int y = 0; y < h; ++y) {
        const uint32_t* a = p.data() + static_cast<size_t>(y) * w;
        const uint32_t* b = s.drawn.data() + static_cast<size_t>(y) * w;
        if (std::memcmp(a, b, sizeof(uint32_t) * w) == 0) continue;
        top = std::min(top, y);
        bottom = y + 1;
        int l = 0, r = w;
        while (a[l] == b[l]) ++l;
        while (a[r - 1] == b[r - 1]) --r;
        left = std::min(left, l);
        right = std::max(right, r);
      }
      if (top >= bottom) return;
    }
    s.drawn = p;
    Put(s, left, top, right - left, bottom - top);
  }

  void Put(Shown& s, int x, int y, int w, int h) {
    x = std::max(x, 0), y = std::max(y, 0);
    w = std::min(w, s.want.width - x), h = std::min(h, s.want.height - y);
    if (w <= 0 || h <= 0 || s.drawn.size() != static_cast<size_t>(s.want.width) * s.want.height) return;
    XImage* image = x_.XCreateImage(d_, visual_, static_cast<unsigned>(depth_), ZPixmap, 0,
                                    reinterpret_cast<char*>(s.drawn.data()), static_cast<unsigned>(s.want.width),
                                    static_cast<unsigned>(s.want.height), 32, s.want.width * 4);
    if (!image) return;
    x_.XPutImage(d_, s.xid, gc_, image, x, y, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    image->data = nullptr;  // the pixels stay ours
    XDestroyImage(image);
  }

  void UpdateGrabAndFocus() {
    auto viewable = [&](uintptr_t id) -> Shown* {
      auto it = shown_.find(id);
      return it != shown_.end() && it->second.viewable ? &it->second : nullptr;
    };
    // The capture takes the mouse wherever it goes, over the other windows and beyond them.
    Shown* c = capture_ ? viewable(capture_) : nullptr;
    if (c && grabbed_ != c->xid) {
      int r = x_.XGrabPointer(d_, c->xid, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                              GrabModeAsync, GrabModeAsync, None, None, CurrentTime);
      grabbed_ = r == GrabSuccess ? c->xid : 0;
    } else if (!c && grabbed_) {
      x_.XUngrabPointer(d_, CurrentTime);
      grabbed_ = 0;
    }
    if (focusPending_ && active_)
      if (Shown* a = viewable(active_)) {
        x_.XSetInputFocus(d_, a->xid, RevertToPointerRoot, CurrentTime);
        focusPending_ = false;
      }
  }

  void Forget(::Window xid) {
    reverse_.erase(xid);
    if (grabbed_ == xid) grabbed_ = 0;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = published_.begin(); it != published_.end(); ++it)
      if (it->second == xid) {
        published_.erase(it);
        break;
      }
  }

  void HandleEvent() {
    XEvent e;
    x_.XNextEvent(d_, &e);
    auto it = reverse_.find(e.xany.window);
    if (it == reverse_.end()) return;
    uintptr_t id = it->second;
    Shown& s = shown_[id];
    Input in;
    in.window = id;
    switch (e.type) {
      case Expose:
        Put(s, e.xexpose.x, e.xexpose.y, e.xexpose.width, e.xexpose.height);
        if (s.drawn.empty()) Draw(s, true);
        return;
      case MapNotify:
        s.viewable = true;
        Draw(s, s.drawn.empty());
        UpdateGrabAndFocus();
        return;
      case UnmapNotify: s.viewable = false; return;
      case DestroyNotify:
        // Destroyed by someone else (a tool, a window manager's kill): a request to close. Shown again at the next
        // scene if the program keeps the window.
        Forget(s.xid);
        shown_.erase(id);
        stacked_.clear();
        in.kind = Input::Kind::Close;
        break;
      case ClientMessage:
        if (e.xclient.message_type != protocols_ || static_cast<Atom>(e.xclient.data.l[0]) != deleteWindow_) return;
        in.kind = Input::Kind::Close;
        break;
      case MotionNotify:
        in.kind = Input::Kind::Move;
        in.x = e.xmotion.x, in.y = e.xmotion.y, in.serverTime = e.xmotion.time;
        break;
      case ButtonPress:
      case ButtonRelease:
        if (e.xbutton.button != Button1 && e.xbutton.button != Button3) return;
        in.kind = e.type == ButtonPress ? Input::Kind::ButtonDown : Input::Kind::ButtonUp;
        in.rightButton = e.xbutton.button == Button3;
        in.x = e.xbutton.x, in.y = e.xbutton.y, in.serverTime = e.xbutton.time;
        break;
      case KeyPress:
      case KeyRelease: {
        char text[8] = {};
        KeySym sym = 0;
        int n = x_.XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
        in.serverTime = e.xkey.time;
        in.virtualKey = VirtualKeyOf(sym);
        if (in.virtualKey) {
          in.kind = e.type == KeyPress ? Input::Kind::KeyDown : Input::Kind::KeyUp;
        } else if (e.type == KeyPress && n == 1 && static_cast<unsigned char>(text[0]) >= 0x20 && text[0] != 0x7F) {
          // A character without a key of its own arrives as the character.
          in.kind = Input::Kind::Character;
          in.character = static_cast<unsigned char>(text[0]);
        } else {
          return;
        }
        break;
      }
      default: return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      input_.push_back(in);
    }
    wake_();
  }

  X11 x_;
  std::function<void()> wake_;
  int wakePipe_[2] = {-1, -1};
  std::thread thread_;

  std::mutex mutex_;  // guards what both threads touch: below, up to the X thread's own state
  std::condition_variable done_;
  Scene pending_;
  bool hasPending_ = false;
  bool stop_ = false;
  bool ended_ = false;
  uint64_t syncWanted_ = 0;
  uint64_t syncDone_ = 0;
  std::deque<Input> input_;
  std::map<uintptr_t, unsigned long> published_;

  // The X thread's own.
  Display* d_ = nullptr;
  ::Window root_ = 0;
  Visual* visual_ = nullptr;
  int depth_ = 0;
  GC gc_ = nullptr;
  Atom protocols_ = 0, deleteWindow_ = 0, motifHints_ = 0;
  std::map<uintptr_t, Shown> shown_;
  std::map<::Window, uintptr_t> reverse_;
  std::vector<::Window> stacked_;
  uintptr_t capture_ = 0, active_ = 0;
  bool focusPending_ = false;
  ::Window grabbed_ = 0;
};

}  // namespace

std::unique_ptr<Connection> Connection::Open(std::function<void()> wake) {
  X11 x;
  if (!x.Load()) {
    std::fprintf(stderr, "gui: DISPLAY is set but libX11 cannot be loaded; windows stay off-screen\n");
    return nullptr;
  }
  return std::make_unique<X11Connection>(x, std::move(wake));
}

}  // namespace gui::realscreen
