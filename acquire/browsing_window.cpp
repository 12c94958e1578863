// The browsing window's frame and its plain view, made on the window thread when the data source shows the user
// interface and destroyed with the frame.
#include "browsing_window.h"

#include "resources.h"
#include "transfer_engine.h"

namespace {

// Builds the window pair from two plain window procedures. CreateBrowsingWindow registers the
// classes when needed, then creates the frame and, inside it, the view under a fixed identifier.
// The frame centres itself on creation and uses that identifier to find and resize the view. The
// view publishes its handle in gViewWindow for as long as it exists.
constexpr int AFX_IDW_PANE_FIRST_ID = 0xE900;  // the identifier a frame gives its view

constexpr char kFrameClass[] = "ZeltoMainFrame";
constexpr char kViewClass[] = "CRK200View";
constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;
// No caption bit. The 640 x 480 are the outer size, so the dialog border makes the client area
// smaller.
constexpr DWORD kFrameStyle = WS_POPUP | WS_VISIBLE | WS_DLGFRAME | WS_SYSMENU;

// Centres a window over its owner, or on the screen when it has none.
void CentreOverOwner(HWND window) {
  RECT self = {}, over = {};
  GetWindowRect(window, &self);
  HWND owner = GetWindow(window, GW_OWNER);
  if (owner == nullptr || !GetWindowRect(owner, &over)) {
    over = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  const int width = self.right - self.left, height = self.bottom - self.top;
  // On a 1024 x 768 screen a 640 x 480 window goes to (1024 - 640) / 2 = 192 and (768 - 480) / 2 =
  // 144.
  SetWindowPos(window, nullptr, over.left + ((over.right - over.left) - width) / 2,
               over.top + ((over.bottom - over.top) - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

LRESULT CALLBACK FrameProc(HWND frame, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      // The size is set first because the centring measures the window's current rectangle.
      MoveWindow(frame, 0, 0, kFrameWidth, kFrameHeight, FALSE);
      CentreOverOwner(frame);
      return 0;
    case WM_SIZE: {
      HWND view = GetDlgItem(frame, AFX_IDW_PANE_FIRST_ID);
      // The frame can be sized before its view exists; the view is then created at the client size
      // anyway.
      if (view != nullptr) MoveWindow(view, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
      return 0;
    }
    default:
      return DefWindowProcA(frame, message, wParam, lParam);
  }
}

LRESULT CALLBACK ViewProc(HWND view, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_CREATE:
      gViewWindow = view;
      return 0;
    case WM_DESTROY:
      // The comparison keeps an old view's destruction from clearing the handle of a newer one.
      if (gViewWindow == view) gViewWindow = nullptr;
      return 0;
    default:
      return DefWindowProcA(view, message, wParam, lParam);
  }
}

bool RegisterClasses() {
  HINSTANCE module = ResourceModule();
  WNDCLASSA existing;
  // Registering a name twice in one module fails, so a class left from an earlier window is used
  // again.
  if (!GetClassInfoA(module, kFrameClass, &existing)) {
    WNDCLASSA frame = {};
    frame.lpfnWndProc = FrameProc;
    frame.hInstance = module;
    frame.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    frame.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    frame.lpszClassName = kFrameClass;
    if (RegisterClassA(&frame) == 0) return false;
  }
  if (!GetClassInfoA(module, kViewClass, &existing)) {
    WNDCLASSA view = {};
    view.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
    view.lpfnWndProc = ViewProc;
    view.hInstance = module;
    view.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    view.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
    view.lpszClassName = kViewClass;
    if (RegisterClassA(&view) == 0) return false;
  }
  return true;
}

}  // namespace

HWND CreateBrowsingWindow() {
  if (!RegisterClasses()) return nullptr;
  HINSTANCE module = ResourceModule();
  HWND frame = CreateWindowExA(0, kFrameClass, "Zelto", kFrameStyle, 0, 0, kFrameWidth, kFrameHeight, nullptr,
                               nullptr, module, nullptr);
  if (frame == nullptr) return nullptr;
  RECT client = {};
  GetClientRect(frame, &client);
  // For a child window the menu argument carries its identifier, which must be the one FrameProc
  // looks up. The client rectangle starts at 0, so right and bottom are its width and height.
  HWND view = CreateWindowExA(0, kViewClass, "", WS_CHILD | WS_VISIBLE, 0, 0, client.right, client.bottom, frame,
                              reinterpret_cast<HMENU>(static_cast<UINT_PTR>(AFX_IDW_PANE_FIRST_ID)), module, nullptr);
  if (view == nullptr) {
    // A frame without its view must not stay on the screen, since the caller gets no handle to
    // close it.
    DestroyWindow(frame);
    return nullptr;
  }
  ShowWindow(frame, SW_SHOW);
  UpdateWindow(frame);
  return frame;
}
