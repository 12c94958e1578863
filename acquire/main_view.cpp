// The browsing window's view: its buttons, commands, background and dragging.
#include "main_view.h"

#include "picture_reader.h"
#include "resources.h"
#include "skin_button.h"
#include "thumb_pane.h"
#include "transfer_engine.h"
#include "window_resources.h"

#include <win32/folders.h>

namespace {

// Builds the browsing view, routes its buttons to commands and moves the window by dragging.
// Creation makes the thumbnail pane, then the buttons from one table, and arms a timer whose first
// tick sends the download command. The acquire commands walk the pane's items, fill the shared
// transfer queue and hand over to TransferNextImage. A drag moves only an outline until the mouse
// button is released. Destruction takes down the controls, then the camera handle, then the
// run-time libraries, and finally notifies the source.
constexpr int kWindowWidth = 640;
constexpr int kWindowHeight = 480;
constexpr int kButtonWidth = 148;
constexpr int kButtonHeight = 29;
constexpr int kButtonX = 1;
constexpr UINT_PTR kStartTimer = 0;

// The faces in the order the view keeps them.
constexpr UINT kFaceIds[14] = {IDB_ACQUIRE,   IDB_ACQUIRE_DOWN,   IDB_ACQUIRE_ALL, IDB_ACQUIRE_ALL_DOWN,
                               IDB_DOWNLOAD,  IDB_DOWNLOAD_DOWN,  IDB_EXIT,        IDB_EXIT_DOWN,
                               IDB_ZOOM_OFF,  IDB_ZOOM_ON,        IDB_SAVE_CLIP,   IDB_SAVE_CLIP_DOWN,
                               IDB_HELP,      IDB_HELP_DOWN};

// A row's position is also the button's index in m_buttons, so the rows must keep the order of the
// kAcquire to kHelp enumeration; CreateZoomButton reads its row through kZoom. The face numbers
// also index m_faces, which is loaded in kFaceIds order.
struct ButtonSpec {
  UINT command;
  int y;
  int face;     // index into kFaceIds
  int pressed;  // index into kFaceIds
  UINT tip;
};
// In creation order: Acquire, Acquire All, Download, Zoom, Exit, Save clip, Help. The Zoom entry is its look with
// the zoom off.
constexpr ButtonSpec kButtons[] = {
    {ID_ACQUIRE, 195, 0, 1, IDS_TIP_ACQUIRE},       {ID_ACQUIRE_ALL, 240, 2, 3, IDS_TIP_ACQUIRE_ALL},
    {ID_DOWNLOAD, 285, 4, 5, IDS_TIP_DOWNLOAD},     {ID_ZOOM, 150, 8, 9, IDS_TIP_ZOOM_OFF},
    {ID_EXIT, 420, 6, 7, IDS_TIP_EXIT},             {ID_SAVE_CLIP, 330, 10, 11, IDS_TIP_SAVE_CLIP},
    {ID_HELP_PAGE, 375, 12, 13, IDS_TIP_HELP}};
// The zoom button shows this face under the mouse in both states, and uses it as the normal face
// only while the zoom is on.
constexpr int kZoomOnFace = 9;

}  // namespace

// Turns "C:\WINDOWS" into that path plus the library's subfolder. The closing backslash lets a
// file name be appended directly. The buffer starts zeroed and one byte is held back, so the text
// is terminated.
std::string LibraryFolder() {
  char windows[261] = {};
  GetWindowsDirectoryA(windows, sizeof windows - 1);
  return std::string(windows) + "\\TWAIN_32\\Zelto\\";
}

IMPLEMENT_DYNCREATE(CRK200View, CView)
BEGIN_MESSAGE_MAP(CRK200View, CView)
  ON_WM_CREATE()
  ON_WM_SIZE()
  ON_COMMAND(ID_ACQUIRE, OnAcquire)
  ON_COMMAND(ID_ACQUIRE_ALL, OnAcquireAll)
  ON_COMMAND(ID_DOWNLOAD, OnDownload)
  ON_COMMAND(ID_ZOOM, OnZoom)
  ON_COMMAND(ID_EXIT, OnExit)
  ON_COMMAND(ID_SAVE_CLIP, OnSaveClip)
  ON_COMMAND(ID_HELP_PAGE, OnHelpPage)
  ON_MESSAGE(WM_THUMB_OPEN, OnThumbOpen)
  ON_WM_TIMER()
  ON_WM_MOUSEMOVE()
  ON_WM_LBUTTONUP()
  ON_WM_LBUTTONDOWN()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

CRK200View::CRK200View() { gCameraHandle = nullptr; }

BOOL CRK200View::PreCreateWindow(CREATESTRUCT& cs) {
  // The null brush keeps Windows from erasing the client area before OnDraw paints the background
  // picture, which would show as flicker.
  cs.lpszClass = AfxRegisterWndClassFor(ResourceModule(), CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW,
                                        LoadCursor(nullptr, IDC_ARROW), nullptr, nullptr);
  return CView::PreCreateWindow(cs);
}

int CRK200View::OnCreate(LPCREATESTRUCT cs) {
  if (CView::OnCreate(cs) == -1) return -1;
  HINSTANCE module = WindowResources();
  m_pane = new CThumbPane;
  m_pane->Create(this);

  for (int i = 0; i < kButtonCount; ++i) {
    m_buttons[i] = new CSkinButton;
    m_buttons[i]->Create(CRect(0, 0, kButtonWidth, kButtonHeight), this, kButtons[i].command);
    m_buttons[i]->ShowWindow(SW_SHOW);
  }
  // The bitmaps are loaded before the next loop hands their addresses to the buttons. They are
  // members of the view, so those addresses stay valid as long as the view exists.
  for (int i = 0; i < 14; ++i) m_faces[i].LoadBitmapFrom(module, kFaceIds[i]);
  for (int i = 0; i < kButtonCount; ++i) {
    const ButtonSpec& b = kButtons[i];
    CBitmap* hover = b.command == ID_ZOOM ? &m_faces[kZoomOnFace] : &m_faces[b.face];
    m_buttons[i]->SetBitmaps(&m_faces[b.face], &m_faces[b.pressed], 1, 0, 0, hover, hover,
                             LoadText(b.tip).c_str());
    m_buttons[i]->MoveTo(kButtonX, b.y);
  }
  Invalidate(TRUE);

  m_dragging = FALSE;
  SetTimer(kStartTimer, 10);
  gViewWindow = m_hWnd;
  return 0;
}

void CRK200View::OnSize(UINT, int cx, int cy) {
  m_client = CRect(0, 0, cx, cy);
  // The pane takes what remains right of x 158 and below y 81: a 640 x 480 client area gives it
  // 482 x 399. The checks cover a size message that comes while there is no pane window.
  if (m_pane != nullptr && m_pane->m_hWnd != nullptr) m_pane->MoveWindow(158, 81, cx - 158, cy - 81, TRUE);
}

void CRK200View::OnDraw(CDC* dc) {
  CBitmap background;
  if (background.LoadBitmapFrom(WindowResources(), IDB_BACKGROUND)) DrawPicture(dc, background, 0, 0);
}

void CRK200View::OnTimer(UINT_PTR id) {
  if (id == kStartTimer) {
    // A Windows timer repeats until it is killed. It is stopped before the command is sent,
    // because SendMessage returns only when the command is finished and a message loop run
    // meanwhile could deliver another tick.
    KillTimer(kStartTimer);
    SendMessage(WM_COMMAND, ID_DOWNLOAD, 0);
  }
  Default();
}

// ---- Acquire -------------------------------------------------------------------------------------------------

// Queues the photo items (the selected ones, or all) in list order, writing each one's object id back at its
// index; then starts the transfer. Clips are never queued.
void CRK200View::QueuePhotos(bool selectedOnly) {
  CObList& items = m_pane->Items();
  for (m_itemPosition = items.GetHeadPosition(); m_itemPosition != nullptr;) {
    auto* item = static_cast<CThumbItem*>(items.GetNext(m_itemPosition));
    if (item->m_type != kThumbPhoto || (selectedOnly && item->m_state != kThumbSelected)) continue;
    gTransferQueue.push_back(item->m_index);
    // The queue carries the item's index, so the object id must stand at that same index in
    // gObjectIdList. An index outside the list writes nothing there.
    if (item->m_index >= 0 && static_cast<size_t>(item->m_index) < gObjectIdList.size()) {
      gObjectIdList[item->m_index] = item->m_objectId;
    }
  }
  EnableWindow(FALSE);
  gFirstPicture = true;
  TransferNextImage(m_hWnd);
}

void CRK200View::OnAcquire() { QueuePhotos(true); }
void CRK200View::OnAcquireAll() { QueuePhotos(false); }

// ---- Zoom ----------------------------------------------------------------------------------------------------

void CRK200View::CreateZoomButton() {
  CSkinButton*& zoom = m_buttons[kZoom];
  delete zoom;
  zoom = new CSkinButton;
  zoom->Create(CRect(1, 150, 149, 179), this, ID_ZOOM);
  zoom->ShowWindow(SW_SHOW);
  // Turning the zoom on swaps the two faces: off is face 8 with 9 when pressed, on is face 9 with
  // 8 when pressed. The rectangle above equals the table's place and size, x 1, y 150, 148 x 29.
  const int face = gDigitalZoom ? kZoomOnFace : kButtons[kZoom].face;
  const int pressed = gDigitalZoom ? kButtons[kZoom].face : kZoomOnFace;
  zoom->SetBitmaps(&m_faces[face], &m_faces[pressed], 1, 0, 0, &m_faces[kZoomOnFace], &m_faces[kZoomOnFace],
                   LoadText(gDigitalZoom ? IDS_TIP_ZOOM_ON : IDS_TIP_ZOOM_OFF).c_str());
}

void CRK200View::OnZoom() {
  gDigitalZoom = !gDigitalZoom;
  CreateZoomButton();
}

// ---- Opening a thumbnail, exit -------------------------------------------------------------------------------

LRESULT CRK200View::OnThumbOpen(WPARAM, LPARAM) {
  CObList& items = m_pane->Items();
  for (m_itemPosition = items.GetHeadPosition(); m_itemPosition != nullptr;) {
    auto* item = static_cast<CThumbItem*>(items.GetNext(m_itemPosition));
    if (item->m_state != kThumbSelected) continue;
    if (item->m_type == kThumbClip) SendMessage(WM_COMMAND, ID_SAVE_CLIP, 0);
    if (item->m_type == kThumbPhoto) SendMessage(WM_COMMAND, ID_ACQUIRE, 0);
    // Only the first selected item decides which command runs, though ID_ACQUIRE then queues every
    // selected photo. The loop must end here, since QueuePhotos walks the list with the same
    // m_itemPosition and leaves it null.
    break;
  }
  return 0;
}

void CRK200View::OnExit() {
  m_pane->Clear();
  DestroyWindow();
}

// ---- Dragging the window by its background --------------------------------------------------------------------

void CRK200View::DrawDragOutline() {
  CWnd* desktop = GetDesktopWindow();
  CDC* dc = desktop->GetDC();
  if (dc == nullptr) return;
  CRect outline(m_dragRect.left, m_dragRect.top, m_dragRect.left + kWindowWidth, m_dragRect.top + kWindowHeight);
  // DrawFocusRect inverts pixels, so a second call with the same rectangle removes the outline.
  // Each draw must therefore be paired with an erase before m_dragRect changes.
  dc->DrawFocusRect(&outline);
  desktop->ReleaseDC(dc);
}

void CRK200View::OnLButtonDown(UINT flags, CPoint point) {
  SetCapture();
  m_dragging = TRUE;
  GetParent()->GetWindowRect(&m_dragRect);
  GetDesktopWindow()->GetClientRect(&m_desktopRect);
  DrawDragOutline();
  GetCursorPos(&m_cursorLast);
  CView::OnLButtonDown(flags, point);
}

void CRK200View::OnMouseMove(UINT flags, CPoint point) {
  if (m_dragging) {
    DrawDragOutline();
    GetCursorPos(&m_cursorNow);
    int x = m_dragRect.left + (m_cursorNow.x - m_cursorLast.x);
    int y = m_dragRect.top + (m_cursorNow.y - m_cursorLast.y);
    if (x < m_desktopRect.left) x = 0;
    if (y < m_desktopRect.top) y = 0;
    // Keeps the whole window on the desktop: on one 1024 pixels wide, x 500 would end at 1140, so
    // x becomes 384.
    if (x + kWindowWidth > m_desktopRect.right) x = m_desktopRect.right - kWindowWidth;
    if (y + kWindowHeight > m_desktopRect.bottom) y = m_desktopRect.bottom - kWindowHeight;
    m_dragRect = CRect(x, y, x + kWindowWidth, y + kWindowHeight);
    DrawDragOutline();
    // The next step is measured from here even when the outline was held at an edge, so moving the
    // cursor back shifts the outline at once.
    m_cursorLast = m_cursorNow;
  }
  CView::OnMouseMove(flags, point);
}

void CRK200View::OnLButtonUp(UINT flags, CPoint point) {
  if (m_dragging) {
    // Erases the last outline while m_dragRect still describes it; only now does the real window
    // move.
    DrawDragOutline();
    GetParent()->MoveWindow(m_dragRect.left, m_dragRect.top, kWindowWidth, kWindowHeight, TRUE);
    m_dragging = FALSE;
    ReleaseCapture();
  }
  CView::OnLButtonUp(flags, point);
}

// ---- Going away ----------------------------------------------------------------------------------------------

void CRK200View::OnDestroy() {
  // The global is cleared only if it still names this window, so the handle of another view that
  // has since registered itself survives.
  if (gViewWindow == m_hWnd) gViewWindow = nullptr;
  CView::OnDestroy();
}

CRK200View::~CRK200View() {
  delete m_pane;
  m_pane = nullptr;
  for (CSkinButton*& button : m_buttons) {
    delete button;
    button = nullptr;
  }
  for (CBitmap& face : m_faces) face.DeleteObject();
  gObjectIdList.clear();
  gObjectIdList.shrink_to_fit();
  // The handle is closed while the camera library is still loaded, because Camera_HandleClose
  // forwards into it.
  if (gCameraHandle != nullptr) Camera_HandleClose(&gCameraHandle);
  // A view that never loaded a library frees nothing (a null table would mean whichever table is current).
  if (m_cameraTable != nullptr) FreeCameraLibrary(m_cameraTable);
  if (m_scalerTable != nullptr) FreeScalerLibrary(m_scalerTable);
  NotifySource(MNOTIFY_CLOSEDSREQ);
}
