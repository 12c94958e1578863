// The window system stand-in's internal model, shared by its sources (not exported): windows and classes, the
// message queue and timers, GDI objects, device contexts, regions, surfaces and fonts.
#pragma once

#include <gui.h>
#include <gui/testing.h>

#include <platform/irql.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gui::internal {

// ---- Pixels --------------------------------------------------------------------------------------------------

// 32-bit pixels 0x00RRGGBB (in memory B, G, R, 0: the order of a 32-bit DIB).
struct Surface {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  void resize(int w, int h, uint32_t fill = 0x00FFFFFF);
  uint32_t* row(int y) { return pixels.data() + static_cast<size_t>(y) * width; }
};
inline uint32_t ToPixel(COLORREF c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }
inline COLORREF ToColor(uint32_t p) { return ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF); }

// A set of pixels: a bounding box and a mask over it (one byte a pixel).
struct Region {
  RECT box{0, 0, 0, 0};
  std::vector<uint8_t> mask;
  static Region Rect(int l, int t, int r, int b);
  static Region Polygon(const POINT* pts, int n, int mode);
  static Region Ellipse(int l, int t, int r, int b);
  bool empty() const;
  bool contains(int x, int y) const;
  int kind() const;  // NULLREGION, SIMPLEREGION, COMPLEXREGION
  void offset(int dx, int dy);
  void trim();  // shrinks the box to the pixels set
  static Region Combine(const Region& a, const Region& b, int mode);
};

inline bool InRect(const RECT& r, int x, int y) { return x >= r.left && x < r.right && y >= r.top && y < r.bottom; }
inline bool EmptyRect(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
RECT Intersect(const RECT& a, const RECT& b);
RECT Union(const RECT& a, const RECT& b);
inline RECT Offset(RECT r, int dx, int dy) { return {r.left + dx, r.top + dy, r.right + dx, r.bottom + dy}; }

// ---- GDI objects ---------------------------------------------------------------------------------------------

struct GdiObject {
  DWORD type = 0;  // OBJ_PEN, OBJ_BRUSH, OBJ_FONT, OBJ_BITMAP, OBJ_REGION, OBJ_PAL
  HGDIOBJ handle = nullptr;
  bool stock = false;
  int selected = 0;  // device contexts it is selected into
  // pen and brush
  int style = 0;
  int width = 1;
  COLORREF color = 0;
  // font
  LOGFONTA font{};
  // bitmap
  std::shared_ptr<Surface> surface;
  int bitsPixel = 32;
  // a DIB section: its header and its own bits, kept in step with the surface
  std::optional<BITMAPINFOHEADER> dib;
  std::vector<BYTE> dibBits;
  // region
  Region region;
  // palette
  std::vector<PALETTEENTRY> palette;
};

// Looks an object up; a deleted handle fails loudly, NULL or an unknown value gives nullptr.
GdiObject* Object(HGDIOBJ h, const char* what);
GdiObject* NewObject(DWORD type);
template <typename H>
H HandleOf(GdiObject* o) {
  return reinterpret_cast<H>(o->handle);
}

struct Window;

struct DeviceContext {
  HDC handle = nullptr;
  enum class Kind { Window, Memory, Desktop } kind = Kind::Memory;
  HWND window = nullptr;  // the window it draws on (Window kind)
  bool paint = false;     // from BeginPaint
  bool windowDC = false;  // GetWindowDC: origin at the window's top-left
  // Where logical (0, 0) lies on the surface, and the part of the surface the context may touch (surface
  // coordinates) less the rectangles of windows clipped out.
  POINT origin{0, 0};
  RECT visible{0, 0, 0, 0};
  std::vector<RECT> excluded;
  std::optional<Region> clip;  // the selected clip region (device coordinates)
  std::optional<RECT> limit;   // BeginPaint's update area (device coordinates)
  GdiObject* pen = nullptr;
  GdiObject* brush = nullptr;
  GdiObject* font = nullptr;
  GdiObject* bitmap = nullptr;
  COLORREF textColor = 0x000000;
  COLORREF bkColor = 0xFFFFFF;
  int bkMode = OPAQUE;
  int rop2 = R2_COPYPEN;
  int polyFillMode = ALTERNATE;
  int stretchMode = BLACKONWHITE;
  UINT textAlign = TA_LEFT | TA_TOP;
  POINT position{0, 0};
  struct Saved;
  std::vector<std::shared_ptr<Saved>> saved;

  Surface* surface() const;
  // Whether a device pixel (logical coordinates) may be drawn.
  bool allows(int x, int y) const;
  // The device rectangle (logical coordinates) drawing can reach at most.
  RECT bounds() const;
};
DeviceContext* Context(HDC h, const char* what);
// Refreshes a window context's origin and visible area from its window's place (windows move between calls).
void RefreshContext(DeviceContext& dc);
// Context() then RefreshContext(): the context ready to draw on, or nullptr.
DeviceContext* Ready(HDC h, const char* what);
void SetScreen(int width, int height);
void FailCreation(const std::string& className, int times);

// Pixel operations on a context (logical coordinates, clipped).
void PutPixel(DeviceContext& dc, int x, int y, uint32_t pixel);
void BlendPixel(DeviceContext& dc, int x, int y, uint32_t pixel, int alpha);
void FillSpan(DeviceContext& dc, int x0, int x1, int y, uint32_t pixel);  // x1 excluded
void FillRectPixels(DeviceContext& dc, const RECT& r, uint32_t pixel);
void InvertPixel(DeviceContext& dc, int x, int y);
void FillRegionPixels(DeviceContext& dc, const Region& rgn, uint32_t pixel);
uint32_t SysPixel(int index);
// What the screen shows at a point: the top visible window there (its framebuffer) or the desktop, with the
// inversions drawn through the desktop's context over it.
uint32_t ScreenPixel(int x, int y);
// The inversions drawn through the desktop's context (XOR values over the screen, 0 for none): a dragged outline
// shows over the windows below it and goes again when drawn a second time.
Surface& ScreenInversions();

// ---- Text ----------------------------------------------------------------------------------------------------

struct FontMetrics {
  int ascent;
  int descent;
  int height;  // ascent + descent
  int internalLeading;
  int aveCharWidth;
  int maxCharWidth;
};
FontMetrics MetricsOf(const LOGFONTA& lf);
int TextWidth(const LOGFONTA& lf, const char* text, int count);
// Draws the characters with the cell's top-left at (x, y); `underline` marks character indexes to underline.
void DrawString(DeviceContext& dc, const LOGFONTA& lf, int x, int y, const char* text, int count, COLORREF color,
                const std::vector<int>& underline = {});
const LOGFONTA& FontOf(DeviceContext& dc);
LOGFONTA SystemFont();
LOGFONTA GuiFont();

// ---- Windows -------------------------------------------------------------------------------------------------

struct WindowClass {
  std::string name;
  ATOM atom = 0;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int clsExtra = 0;
  int wndExtra = 0;
  HINSTANCE instance = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  bool system = false;
};

// Per-window state of a control class (button, edit...), owned by its window.
struct ControlState {
  virtual ~ControlState() = default;
};

struct Window {
  HWND handle = nullptr;
  WindowClass* cls = nullptr;
  Window* parent = nullptr;  // the desktop for a top-level window
  HWND owner = nullptr;
  std::vector<Window*> children;  // z-order, top first
  DWORD style = 0;
  DWORD exStyle = 0;
  RECT rect{0, 0, 0, 0};  // in the parent's client coordinates (the screen for a top-level window)
  std::string text;
  WNDPROC proc = nullptr;
  LONG userData = 0;
  UINT id = 0;
  HINSTANCE instance = nullptr;
  std::vector<uint8_t> extra;
  bool destroying = false;
  // Painting: the update area (client coordinates) and whether it needs erasing; the frame needs drawing.
  bool updatePending = false;
  RECT update{0, 0, 0, 0};
  bool erasePending = false;
  bool frameDirty = false;
  std::optional<Region> shape;  // SetWindowRgn (window coordinates)
  std::unique_ptr<Surface> framebuffer;  // top-level windows
  std::unique_ptr<ControlState> control;
  HWND lastFocus = nullptr;  // the dialog's last focused control

  bool topLevel() const { return !(style & WS_CHILD); }
  bool visible() const { return style & WS_VISIBLE; }
  bool enabled() const { return !(style & WS_DISABLED); }
};

// The frame sizes around the client area.
RECT FrameInsets(DWORD style, DWORD exStyle);
RECT ClientRectInParent(const Window* w);  // the client area in the parent's client coordinates
POINT ClientOrigin(const Window* w);       // the client area's top-left on the screen
Window* TopLevelOf(Window* w);
bool ReallyVisible(const Window* w);  // it and every ancestor visible
bool IsDescendant(const Window* ancestor, const Window* w);
void DrawFrame(Window* w);  // the non-client area

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT period;
  uint64_t due;
  TIMERPROC proc;
};

struct RawInput {
  UINT message;  // WM_MOUSEMOVE, WM_LBUTTONDOWN..., WM_KEYDOWN, WM_KEYUP, WM_CHAR
  POINT pt;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
};

struct State {
  std::mutex queueLock;  // posted messages may come from any thread
  std::deque<MSG> posted;
  HANDLE queueEvent = nullptr;
  bool quit = false;
  int quitCode = 0;
  std::deque<RawInput> input;

  bool uiThreadSet = false;
  unsigned long uiThread = 0;

  std::map<std::string, std::unique_ptr<WindowClass>> classes;  // key: lower-case name + instance
  ATOM nextAtom = 0xC000;
  std::map<uintptr_t, std::unique_ptr<Window>> windows;
  std::map<uintptr_t, bool> deadWindows;
  uintptr_t nextWindow = 0x00010010;
  Window* desktop = nullptr;

  std::map<uintptr_t, std::unique_ptr<GdiObject>> objects;
  std::map<uintptr_t, bool> deadObjects;
  std::map<uintptr_t, std::unique_ptr<DeviceContext>> contexts;
  std::map<uintptr_t, bool> deadContexts;
  uintptr_t nextObject = 0x00200010;
  GdiObject* stock[18] = {};

  std::vector<Timer> timers;

  HWND active = nullptr;
  HWND focus = nullptr;
  HWND capture = nullptr;
  POINT cursor{0, 0};
  int cursorCount = 0;
  std::optional<RECT> cursorClip;
  uint8_t keyDown[256] = {};
  uint8_t keyPressedSinceAsked[256] = {};
  uint8_t keySync[256] = {};  // GetKeyState: as of the input message retrieved last
  HWND lastClickWindow = nullptr;
  DWORD lastClickTime = 0;
  POINT lastClickPoint{0, 0};
  bool lastWasDoubleClick = false;
  MSG current{};

  std::deque<std::function<void()>> idleSteps;
  std::string failClass;
  int failCreations = 0;
  std::string clipboard;

  std::function<int(const test::MessageBoxCall&)> messageBoxScript;
  std::vector<test::MessageBoxCall> messageBoxes;
  std::vector<UINT> beeps;
  std::function<int(const test::ShellExecuteCall&)> shellScript;
  std::vector<test::ShellExecuteCall> shellCalls;
  std::function<std::string(const test::FileDialogCall&)> saveFileScript;
  std::vector<test::FileDialogCall> saveFileCalls;
};
State& S();

// Fails loudly unless called on the UI thread (the first thread to use the window manager becomes it).
void AssertUiThread(const char* what);
// A live window, or nullptr (NULL, unknown). A destroyed window fails loudly when `strict`.
Window* Find(HWND h, bool strict, const char* what);
Window* Desktop();
uint64_t NowMs();
DWORD Tick();

LRESULT Send(Window* w, UINT msg, WPARAM wp, LPARAM lp);
void Invalidate(Window* w, const RECT* r, bool erase, bool children);
void InvalidateInParent(Window* w);  // the parent's area under the window
// The next message to dispatch without waiting (posted, input, paint, timer); false when there is none.
bool NextMessage(MSG* msg, HWND filter, UINT min, UINT max, bool remove);
void RunIdleStep();
void DestroyAllWindows();
void ClearHooks();
void ClearRegisteredResources();
void ResetObjects();
void RegisterSystemClasses();
void SetFocusTo(Window* w);
void Activate(Window* w);

// Wakes the UI thread from its wait for messages; any thread may call it.
void WakeUiThread();
// Queues a character that has no key of its own (WM_CHAR to the focus).
void QueueCharacter(unsigned char c);

// The real screen (real_screen.cpp): when DISPLAY names an X server, top-level windows are also shown there. Both
// do nothing without DISPLAY. ShowOnRealScreen hands over the windows as they are now (called when the queue is
// empty, every paint done); TakeRealInput turns what a person did there into input, true when there was some.
void ShowOnRealScreen();
bool TakeRealInput();

// Controls: their window procedures and the drawing they share.
void DrawButtonFace(DeviceContext& dc, RECT r, bool pressed);
void Draw3dRect(DeviceContext& dc, RECT r, uint32_t topLeft, uint32_t bottomRight);

}  // namespace gui::internal
