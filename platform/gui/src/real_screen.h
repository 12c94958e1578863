// The hand-over between the window manager (UI thread) and the thread that owns the connection to a real X server,
// where top-level windows are shown for a person. Plain data only: the window manager knows nothing of X, the X
// side nothing of windows beyond what is here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gui::realscreen {

// A top-level window as the screen should show it: its place, its pixels (0x00RRGGBB, width x height, the frame
// included, as the off-screen PNG has them) and what a window manager needs to know of it.
struct ShownWindow {
  uintptr_t id = 0;  // the HWND
  int x = 0, y = 0, width = 0, height = 0;
  bool visible = false;
  std::string title;
  bool overrideRedirect = false;  // tooltips and other owned popups: placed as they are, no window manager frame
  bool decorated = true;          // a window manager's frame wanted (the window has a caption of its own too)
  uintptr_t owner = 0;
  std::shared_ptr<const std::vector<uint32_t>> pixels;
};

struct Scene {
  std::vector<ShownWindow> windows;  // in z-order, top first
  uintptr_t capture = 0;             // the top-level window whose part holds the mouse capture
  uintptr_t active = 0;              // the active top-level window: it gets the keyboard
  bool operator==(const Scene&) const;
};

// Input a person gave on the server, relative to the top-left of the window it reached.
struct Input {
  enum class Kind { Move, ButtonDown, ButtonUp, KeyDown, KeyUp, Character, Close } kind = Kind::Move;
  uintptr_t window = 0;
  int x = 0, y = 0;
  bool rightButton = false;
  int virtualKey = 0;
  unsigned char character = 0;
  unsigned long serverTime = 0;  // ms, the server's clock
};

// The connection: one thread of its own makes every X call. Every member is called on the UI thread.
class Connection {
 public:
  virtual ~Connection() = default;
  // Loads the X library and starts the thread that connects to the server DISPLAY names; `wake` is called on
  // that thread whenever input arrives. Null when the library cannot be loaded.
  static std::unique_ptr<Connection> Open(std::function<void()> wake);
  // The windows as they are now; a scene not yet shown is replaced by a newer one.
  virtual void Show(Scene scene) = 0;
  // Waits until the server shows the last scene and everything the server had sent by then has been read.
  // False when there is no server (it could not be reached or went away).
  virtual bool RoundTrip() = 0;
  virtual std::vector<Input> TakeInput() = 0;
  // The X window showing a window, 0 when none.
  virtual unsigned long WindowOf(uintptr_t id) = 0;
};

}  // namespace gui::realscreen
