// The real screen: when DISPLAY names an X server, every top-level window is also shown there, its pixels as the
// off-screen framebuffer has them once the paints are done, and what a person does there comes back as input, as
// the test calls inject it. Without DISPLAY none of this runs: no X library is loaded and no thread started.
// UI thread; the X calls themselves are made on the connection's own thread (x11_connection.cpp).
#include "internal.h"
#include "real_screen.h"

#include <cstdlib>

namespace gui::internal {
namespace {

using realscreen::Connection;
using realscreen::Input;
using Pixels = std::shared_ptr<const std::vector<uint32_t>>;

bool Wanted() {
  static const bool wanted = [] {
    const char* display = std::getenv("DISPLAY");
    return display && *display;
  }();
  return wanted;
}

struct RealScreen {
  bool tried = false;
  std::unique_ptr<Connection> connection;
  realscreen::Scene shown;  // the last scene handed over
  std::vector<uint32_t> scratch;
};

RealScreen& R() {
  static RealScreen* r = new RealScreen();  // to the end of the process; the connection ends at exit
  return *r;
}

Connection* TheConnection() {
  RealScreen& r = R();
  if (!r.tried && Wanted()) {
    r.tried = true;
    r.connection = Connection::Open(WakeUiThread);
    if (r.connection) std::atexit([] { R().connection.reset(); });
  }
  return r.connection.get();
}

const realscreen::ShownWindow* Previous(uintptr_t id) {
  for (const auto& w : R().shown.windows)
    if (w.id == id) return &w;
  return nullptr;
}

// What the screen shows of a window: its framebuffer with the inversions drawn over the screen (a dragged
// outline) on top. The previous pixels when nothing changed, so that an unchanged window is not sent again.
Pixels PixelsOf(Window* w, const Pixels& previous) {
  Surface* fb = w->framebuffer.get();
  Surface& inversions = ScreenInversions();
  std::vector<uint32_t>& out = R().scratch;
  out.assign(fb->pixels.begin(), fb->pixels.end());
  for (int y = 0; y < fb->height; ++y) {
    int sy = w->rect.top + y;
    if (sy < 0 || sy >= inversions.height) continue;
    const uint32_t* inv = inversions.row(sy);
    uint32_t* row = out.data() + static_cast<size_t>(y) * fb->width;
    for (int x = 0; x < fb->width; ++x) {
      int sx = w->rect.left + x;
      if (sx >= 0 && sx < inversions.width) row[x] ^= inv[sx];
    }
  }
  if (previous && *previous == out) return previous;
  return std::make_shared<const std::vector<uint32_t>>(out);
}

}  // namespace

void ShowOnRealScreen() {
  if (!Wanted()) return;
  Connection* c = TheConnection();
  if (!c) return;
  State& s = S();
  realscreen::Scene scene;
  for (Window* w : Desktop()->children) {
    if (w->destroying || !w->framebuffer) continue;
    const realscreen::ShownWindow* before = Previous(reinterpret_cast<uintptr_t>(w->handle));
    if (!w->visible() && !before) continue;  // never shown: nothing to hide
    realscreen::ShownWindow shown;
    shown.id = reinterpret_cast<uintptr_t>(w->handle);
    shown.x = w->rect.left;
    shown.y = w->rect.top;
    shown.width = w->framebuffer->width;
    shown.height = w->framebuffer->height;
    shown.visible = w->visible();
    shown.title = w->text;
    bool caption = (w->style & WS_CAPTION) == WS_CAPTION;
    shown.decorated = caption;
    shown.overrideRedirect = !caption && (w->owner || (w->exStyle & (WS_EX_TOPMOST | WS_EX_TOOLWINDOW)));
    shown.owner = reinterpret_cast<uintptr_t>(w->owner);
    Pixels previous = before ? before->pixels : nullptr;
    shown.pixels = shown.visible ? PixelsOf(w, previous) : previous;
    scene.windows.push_back(std::move(shown));
  }
  if (Window* capture = Find(s.capture, false, "")) scene.capture = reinterpret_cast<uintptr_t>(TopLevelOf(capture)->handle);
  scene.active = reinterpret_cast<uintptr_t>(s.active);
  if (scene == R().shown) return;
  R().shown = scene;
  c->Show(std::move(scene));
}

bool TakeRealInput() {
  if (!Wanted() || !R().connection) return false;
  std::vector<Input> inputs = R().connection->TakeInput();
  if (inputs.empty()) return false;
  // The server's times keep the spacing of the person's clicks (a double click is one), however late they are read.
  unsigned long newest = 0;
  for (const Input& in : inputs) newest = std::max(newest, in.serverTime);
  DWORD now = Tick();
  State& s = S();
  for (const Input& in : inputs) {
    HWND hwnd = reinterpret_cast<HWND>(in.window);
    Window* w = Find(hwnd, false, "");
    if (!w) continue;
    int x = w->rect.left + in.x, y = w->rect.top + in.y;
    size_t queued = s.input.size();
    auto button = in.rightButton ? test::Button::Right : test::Button::Left;
    switch (in.kind) {
      case Input::Kind::Move: test::MouseMove(x, y); break;
      case Input::Kind::ButtonDown: test::MouseDown(x, y, button); break;
      case Input::Kind::ButtonUp: test::MouseUp(x, y, button); break;
      case Input::Kind::KeyDown: test::KeyDown(in.virtualKey); break;
      case Input::Kind::KeyUp: test::KeyUp(in.virtualKey); break;
      case Input::Kind::Character: QueueCharacter(in.character); break;
      case Input::Kind::Close: PostMessageA(hwnd, WM_CLOSE, 0, 0); break;
    }
    if (s.input.size() > queued && in.serverTime)
      s.input.back().time = now - static_cast<DWORD>(newest - in.serverTime);
  }
  return true;
}

}  // namespace gui::internal

using namespace gui::internal;

namespace gui::test {

bool SyncRealScreen() {
  AssertUiThread("gui::test::SyncRealScreen");
  if (!Wanted()) return false;
  for (int rounds = 0; rounds < 1000; ++rounds) {
    PumpUntilIdle();
    ShowOnRealScreen();
    Connection* c = R().connection.get();
    if (!c || !c->RoundTrip()) return false;
    if (!TakeRealInput()) return true;
  }
  return true;
}

unsigned long RealWindowOf(HWND hwnd) {
  AssertUiThread("gui::test::RealWindowOf");
  Connection* c = R().connection.get();
  return c ? c->WindowOf(reinterpret_cast<uintptr_t>(hwnd)) : 0;
}

}  // namespace gui::test
