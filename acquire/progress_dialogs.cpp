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

BOOL CALLBACK RepaintChild(HWND child, LPARAM) {
  SendMessageA(child, WM_PAINT, 0, 0);
  return TRUE;
}

}  // namespace

// ---- The status panel ------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CStatusPanel, CDialog)
  ON_BN_CLICKED(IDC_ABORT, OnAbort)
  ON_WM_PAINT()
END_MESSAGE_MAP()

CStatusPanel::CStatusPanel(HWND parent) : CDialog(ResourceModule(), IDD_STATUS_PANEL, nullptr), m_parent(parent) {}

CStatusPanel::~CStatusPanel() {
  if (m_hWnd != nullptr) DestroyWindow();
}

bool CStatusPanel::Create() {
  return CDialog::Create(IDD_STATUS_PANEL, m_parent != nullptr ? CWnd::FromHandle(m_parent) : nullptr) != FALSE;
}

BOOL CStatusPanel::OnInitDialog() {
  CDialog::OnInitDialog();
  CentreWindow(m_hWnd);
  if (m_progress.Create(WS_CHILD | WS_BORDER | 0x0200, CRect(0, 0, 300, 30), this, IDC_PANEL_PROGRESS)) {
    m_progress.ShowWindow(SW_SHOW);
    m_progress.UpdateWindow();
    CentreChild(m_progress.GetSafeHwnd());
  }
  m_aborted = 0;
  return TRUE;
}

void CStatusPanel::SetRange(int low, int high) {
  if (m_progress.GetSafeHwnd() != nullptr) m_progress.SetRange32(low, high);
}

void CStatusPanel::SetPos(int position) {
  if (m_progress.GetSafeHwnd() != nullptr) m_progress.SetPos(position);
}

POINT CStatusPanel::DrawTitle(UINT stringId) {
  POINT after = {0, 0};
  if (m_hWnd == nullptr) return after;
  const std::string text = LoadText(stringId);
  RECT panel = {}, bar = {};
  ::GetWindowRect(m_hWnd, &panel);
  if (m_progress.GetSafeHwnd() != nullptr) ::GetWindowRect(m_progress.GetSafeHwnd(), &bar);
  POINT barLeft = {bar.left, bar.top};
  ::ScreenToClient(m_hWnd, &barLeft);
  HDC dc = ::GetDC(m_hWnd);
  SIZE size = {};
  GetTextExtentPoint32A(dc, text.c_str(), static_cast<int>(text.size()), &size);
  m_title = {text, barLeft.x, (((panel.bottom - panel.top) - (bar.bottom - bar.top)) / 2 - size.cy) / 2, false};
  ::UpdateWindow(m_hWnd);  // a pending first paint would wipe the title out
  DrawText(dc, m_title);
  ::ReleaseDC(m_hWnd, dc);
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
  HDC dc = ::BeginPaint(m_hWnd, &ps);
  DrawText(dc, m_title);
  DrawText(dc, m_count);
  ::EndPaint(m_hWnd, &ps);
}

void CStatusPanel::DrawBoxedText(int x, int y, const std::string& text) {
  if (m_hWnd == nullptr) return;
  m_count = {text, x, y, true};
  ::UpdateWindow(m_hWnd);
  HDC dc = ::GetDC(m_hWnd);
  DrawText(dc, m_count);
  ::ReleaseDC(m_hWnd, dc);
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

BEGIN_MESSAGE_MAP(CUploadDialog, CDialog)
  ON_BN_CLICKED(IDC_UPLOAD_CANCEL, OnCancelButton)
  ON_WM_PAINT()
END_MESSAGE_MAP()

CUploadDialog::CUploadDialog(HWND parent) : CDialog(ResourceModule(), IDD_UPLOAD, nullptr), m_parent(parent) {}

CUploadDialog::~CUploadDialog() {
  if (m_hWnd != nullptr) DestroyWindow();
}

bool CUploadDialog::Create(int range, const std::string& title, HWND parent) {
  m_range = static_cast<WORD>(range);
  m_title = title;
  m_parent = parent;
  return CDialog::Create(IDD_UPLOAD, parent != nullptr ? CWnd::FromHandle(parent) : nullptr) != FALSE;
}

void CUploadDialog::DoDataExchange(CDataExchange* dx) {
  CDialog::DoDataExchange(dx);
  DDX_Control(dx, IDC_UPLOAD_PROGRESS, m_progress);
  DDX_Control(dx, IDC_UPLOAD_ANIMATION, m_animation);
}

BOOL CUploadDialog::OnInitDialog() {
  CDialog::OnInitDialog();
  m_progress.SetStep(1);
  m_progress.SetRange(0, static_cast<short>(m_range));
  SetDlgItemText(IDC_UPLOAD_TEXT, m_title.c_str());
  if (m_animation.Open(UploadAnimationPath().c_str())) m_animation.Play(0, 0xFFFF, 65535);
  return TRUE;
}

// After its own painting the dialog has every descendant paint itself again, so that the animation and the bar
// show over a dialog that is repainted between blocks.
void CUploadDialog::OnPaint() {
  PAINTSTRUCT ps;
  ::BeginPaint(m_hWnd, &ps);
  ::EndPaint(m_hWnd, &ps);
  ::EnumChildWindows(m_hWnd, &RepaintChild, 0);
}

void CUploadDialog::SetTitle(const std::string& text) {
  m_title = text;
  if (m_hWnd != nullptr) SetDlgItemText(IDC_UPLOAD_TEXT, text.c_str());
}

void CUploadDialog::StepIt() {
  if (m_progress.GetSafeHwnd() != nullptr) m_progress.StepIt();
}

void CUploadDialog::Hide() {
  if (m_hWnd != nullptr) ShowWindow(SW_HIDE);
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
