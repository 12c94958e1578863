// The status panel and the upload dialog over the window system's dialog manager.
#include "progress_dialogs.h"

#include "resources.h"

#include <win32/folders.h>

#include <cstdio>

namespace {

constexpr COLORREF kLightGrey = RGB(192, 192, 192);

// Centres a window over its parent, or on the screen when it has none.
void CentreWindow(HWND window) {
  RECT self = {}, over = {};
  GetWindowRect(window, &self);
  HWND parent = GetParent(window);
  if (parent == nullptr || !GetWindowRect(parent, &over)) {
    over = {0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  }
  const int width = self.right - self.left, height = self.bottom - self.top;
  const int x = over.left + ((over.right - over.left) - width) / 2;
  const int y = over.top + ((over.bottom - over.top) - height) / 2;
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// Centres a child window within its parent's client area.
void CentreChild(HWND child) {
  RECT client = {}, self = {};
  GetClientRect(GetParent(child), &client);
  GetWindowRect(child, &self);
  const int width = self.right - self.left, height = self.bottom - self.top;
  SetWindowPos(child, nullptr, (client.right - width) / 2, (client.bottom - height) / 2, 0, 0,
               SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

template <typename Dialog>
Dialog* DialogOf(HWND dialog, UINT message, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongA(dialog, DWL_USER, static_cast<LONG>(lParam));
    return reinterpret_cast<Dialog*>(lParam);
  }
  return reinterpret_cast<Dialog*>(GetWindowLongA(dialog, DWL_USER));
}

BOOL CALLBACK RepaintChild(HWND child, LPARAM) {
  SendMessageA(child, WM_PAINT, 0, 0);
  return TRUE;
}

}  // namespace

// ---- The status panel ------------------------------------------------------------------------------------------

CStatusPanel::CStatusPanel(HWND parent) : m_parent(parent) {}

CStatusPanel::~CStatusPanel() {
  if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

bool CStatusPanel::Create() {
  m_hWnd = CreateDialogParamA(ResourceModule(), MAKEINTRESOURCE(IDD_STATUS_PANEL), m_parent, &DialogProc,
                              reinterpret_cast<LPARAM>(this));
  return m_hWnd != nullptr;
}

INT_PTR CALLBACK CStatusPanel::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  CStatusPanel* self = DialogOf<CStatusPanel>(dialog, message, lParam);
  if (self == nullptr) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      self->m_hWnd = dialog;
      return self->OnInitDialog();
    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_ABORT) self->OnAbort();
      return TRUE;
    case WM_PAINT:
      self->OnPaint();
      return TRUE;
    case WM_DESTROY:
      self->m_hWnd = nullptr;
      self->m_progress = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

BOOL CStatusPanel::OnInitDialog() {
  CentreWindow(m_hWnd);
  m_progress = CreateWindowExA(0, PROGRESS_CLASS, "", WS_CHILD | WS_BORDER | 0x0200, 0, 0, 300, 30, m_hWnd,
                               reinterpret_cast<HMENU>(static_cast<UINT_PTR>(IDC_PANEL_PROGRESS)), ResourceModule(),
                               nullptr);
  if (m_progress != nullptr) {
    ShowWindow(m_progress, SW_SHOW);
    UpdateWindow(m_progress);
    CentreChild(m_progress);
  }
  m_aborted = 0;
  return TRUE;
}

void CStatusPanel::SetRange(int low, int high) {
  if (m_progress != nullptr) SendMessageA(m_progress, PBM_SETRANGE32, low, high);
}

void CStatusPanel::SetPos(int position) {
  if (m_progress != nullptr) SendMessageA(m_progress, PBM_SETPOS, position, 0);
}

POINT CStatusPanel::DrawTitle(UINT stringId) {
  POINT after = {0, 0};
  if (m_hWnd == nullptr) return after;
  const std::string text = LoadText(stringId);
  RECT panel = {}, bar = {};
  GetWindowRect(m_hWnd, &panel);
  if (m_progress != nullptr) GetWindowRect(m_progress, &bar);
  POINT barLeft = {bar.left, bar.top};
  ScreenToClient(m_hWnd, &barLeft);
  HDC dc = GetDC(m_hWnd);
  SIZE size = {};
  GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  m_title = {text, barLeft.x, (((panel.bottom - panel.top) - (bar.bottom - bar.top)) / 2 - size.cy) / 2, false};
  UpdateWindow(m_hWnd);  // a pending first paint would wipe the title out
  DrawText(dc, m_title);
  ReleaseDC(m_hWnd, dc);
  after = {m_title.x + size.cx, m_title.y};
  return after;
}

void CStatusPanel::DrawText(HDC dc, const DrawnText& drawn) {
  if (drawn.text.empty()) return;
  const int length = static_cast<int>(drawn.text.size());
  if (drawn.boxed) {
    SIZE size = {};
    GetTextExtentPoint32A(dc, drawn.text.c_str(), length, &size);
    RECT box = {drawn.x, drawn.y, drawn.x + size.cx, drawn.y + size.cy};
    HBRUSH grey = CreateSolidBrush(kLightGrey);
    FillRect(dc, &box, grey);
    DeleteObject(grey);
  }
  SetBkMode(dc, TRANSPARENT);
  SetTextAlign(dc, TA_LEFT | TA_TOP);
  TextOutA(dc, drawn.x, drawn.y, drawn.text.c_str(), length);
}

void CStatusPanel::OnPaint() {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(m_hWnd, &ps);
  DrawText(dc, m_title);
  DrawText(dc, m_count);
  EndPaint(m_hWnd, &ps);
}

void CStatusPanel::DrawBoxedText(int x, int y, const std::string& text) {
  if (m_hWnd == nullptr) return;
  m_count = {text, x, y, true};
  UpdateWindow(m_hWnd);
  HDC dc = GetDC(m_hWnd);
  DrawText(dc, m_count);
  ReleaseDC(m_hWnd, dc);
}

void CStatusPanel::DrawCount(int x, int y, int total, int done) {
  DrawBoxedText(x, y, std::to_string(done) + " " + LoadText(IDS_OF) + " " + std::to_string(total));
}

void CStatusPanel::DrawPercent(int x, int y, int value) { DrawBoxedText(x, y, std::to_string(value) + " %"); }

void CStatusPanel::DrawCountPercent(int x, int y, int total, int done, int value) {
  DrawBoxedText(x, y, std::to_string(done) + " " + LoadText(IDS_OF) + " " + std::to_string(total) + "    " +
                          std::to_string(value) + " %");
}

// ---- The upload dialog -----------------------------------------------------------------------------------------

CUploadDialog::CUploadDialog(HWND parent) : m_parent(parent) {}

CUploadDialog::~CUploadDialog() {
  if (m_hWnd != nullptr && IsWindow(m_hWnd)) DestroyWindow(m_hWnd);
}

bool CUploadDialog::Create(int range, const std::string& title, HWND parent) {
  m_range = static_cast<WORD>(range);
  m_title = title;
  m_parent = parent;
  m_hWnd = CreateDialogParamA(ResourceModule(), MAKEINTRESOURCE(IDD_UPLOAD), parent, &DialogProc,
                              reinterpret_cast<LPARAM>(this));
  return m_hWnd != nullptr;
}

INT_PTR CALLBACK CUploadDialog::DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  CUploadDialog* self = DialogOf<CUploadDialog>(dialog, message, lParam);
  if (self == nullptr) return FALSE;
  switch (message) {
    case WM_INITDIALOG:
      self->m_hWnd = dialog;
      return self->OnInitDialog();
    case WM_PAINT:
      self->OnPaint();
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDC_UPLOAD_CANCEL) self->OnCancel();
      return TRUE;
    case WM_DESTROY:
      self->m_hWnd = nullptr;
      return FALSE;
    default:
      return FALSE;
  }
}

BOOL CUploadDialog::OnInitDialog() {
  SendDlgItemMessageA(m_hWnd, IDC_UPLOAD_PROGRESS, PBM_SETSTEP, 1, 0);
  SendDlgItemMessageA(m_hWnd, IDC_UPLOAD_PROGRESS, PBM_SETRANGE, 0, MAKELPARAM(0, m_range));
  SetDlgItemTextA(m_hWnd, IDC_UPLOAD_TEXT, m_title.c_str());
  const std::string clip = UploadAnimationPath();
  if (SendDlgItemMessageA(m_hWnd, IDC_UPLOAD_ANIMATION, ACM_OPEN, 0, reinterpret_cast<LPARAM>(clip.c_str()))) {
    SendDlgItemMessageA(m_hWnd, IDC_UPLOAD_ANIMATION, ACM_PLAY, 65535, MAKELPARAM(0, 0xFFFF));
  }
  return TRUE;
}

// After its own painting the dialog has every descendant paint itself again, so that the animation and the bar
// show over a dialog that is repainted between blocks.
void CUploadDialog::OnPaint() {
  PAINTSTRUCT ps;
  BeginPaint(m_hWnd, &ps);
  EndPaint(m_hWnd, &ps);
  EnumChildWindows(m_hWnd, &RepaintChild, 0);
}

void CUploadDialog::SetTitle(const std::string& text) {
  m_title = text;
  if (m_hWnd != nullptr) SetDlgItemTextA(m_hWnd, IDC_UPLOAD_TEXT, text.c_str());
}

void CUploadDialog::StepIt() {
  if (m_hWnd != nullptr) SendDlgItemMessageA(m_hWnd, IDC_UPLOAD_PROGRESS, PBM_STEPIT, 0, 0);
}

void CUploadDialog::Hide() {
  if (m_hWnd != nullptr) ShowWindow(m_hWnd, SW_HIDE);
}

void PumpMessages(HWND dialog) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (dialog != nullptr && IsWindow(dialog) && IsDialogMessageA(dialog, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

std::string UploadAnimationPath() {
  char windows[260] = {};
  const UINT length = GetWindowsDirectoryA(windows, sizeof windows);
  if (length == 0 || length >= sizeof windows) return std::string();
  return std::string(windows) + "\\TWAIN_32\\Zelto\\filemove.avi";
}
