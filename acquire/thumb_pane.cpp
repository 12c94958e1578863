// The thumbnail pane and its items.
#include "thumb_pane.h"

#include "dib.h"
#include "window_resources.h"

#include <win32/global_memory.h>

namespace {

// Position and size of the picture inside an item, in pixels; OnPaint scales the whole image into
// this rectangle, whatever its own size.
constexpr int kPictureX = 14, kPictureY = 13, kPictureWidth = 80, kPictureHeight = 60;

// GetNext moves position on before the item is returned, so a loop may delete what it gets and
// still carry on. The cast is unchecked, so the list must hold nothing but CThumbItem objects.
CThumbItem* ItemAt(const CObList& list, POSITION& position) { return static_cast<CThumbItem*>(list.GetNext(position)); }

}  // namespace

// ---- The items -----------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CThumbItem, CWnd)
  ON_WM_LBUTTONUP()
  ON_WM_PAINT()
  ON_WM_ERASEBKGND()
  ON_WM_LBUTTONDBLCLK()
  ON_WM_LBUTTONDOWN()
  ON_WM_MOUSEMOVE()
END_MESSAGE_MAP()

CThumbItem::~CThumbItem() {
  m_frameSelected.DeleteObject();
  m_frameMarked.DeleteObject();
  m_frameNormal.DeleteObject();
  // The block stays locked for as long as the item holds it, so the unlock belongs here, just
  // before the free.
  if (m_memory != nullptr) {
    GlobalUnlock(m_memory);
    GlobalFree(m_memory);
  }
}

// The window starts with an empty rectangle and disabled. It shows nothing until the pane's
// Arrange gives it a cell and enables it.
BOOL CThumbItem::Create(CThumbPane* pane, int index) {
  m_pane = pane;
  const BOOL made = CreateSkinChild(this, pane, CRect(0, 0, 0, 0));
  HINSTANCE module = WindowResources();
  m_frameSelected.LoadBitmapFrom(module, IDB_FRAME_SELECTED);
  m_frameMarked.LoadBitmapFrom(module, IDB_FRAME_MARKED);
  m_frameNormal.LoadBitmapFrom(module, IDB_FRAME_NORMAL);
  if (m_hWnd != nullptr) EnableWindow(FALSE);
  m_state = kThumbNormal;
  m_index = index;
  // With a zero size AllocPicture returns 0, so SetSize has to be called before it.
  m_width = m_height = 0;
  return made;
}

void CThumbItem::SetSize(int width, int height) {
  m_width = width;
  m_height = height;
}

// Gives the item a zero-filled buffer of three bytes per pixel, replacing any earlier one, and
// returns 1, or 0 on failure. A pointer taken from m_picture before a successful call is no longer
// valid after it.
int CThumbItem::AllocPicture() {
  if (m_width <= 0 || m_height <= 0) return 0;
  // The product is formed in 64 bits because int would overflow: 40000 x 20000 x 3 is
  // 2,400,000,000, which the next check then rejects.
  const uint64_t bytes = uint64_t(m_width) * uint64_t(m_height) * 3;
  if (bytes > 0x7FFFFFFF) return 0;
  if (m_memory != nullptr) {
    GlobalUnlock(m_memory);
    GlobalFree(m_memory);
    m_memory = nullptr;
    m_picture = nullptr;
  }
  m_memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, static_cast<SIZE_T>(bytes));
  if (m_memory == nullptr) return 0;
  m_picture = static_cast<uint8_t*>(GlobalLock(m_memory));
  if (m_picture == nullptr) {
    GlobalFree(m_memory);
    m_memory = nullptr;
    return 0;
  }
  return 1;
}

void CThumbItem::MoveTo(const CRect& cell) {
  m_cell = cell;
  MoveWindow(&m_cell, TRUE);
  ShowWindow(SW_SHOW);
}

void CThumbItem::SetState(int state) {
  m_state = state;
  // The erase flag must be TRUE, since the frame that shows the state is drawn in OnEraseBkgnd and
  // not in OnPaint.
  if (m_hWnd != nullptr) Invalidate(TRUE);
}

void CThumbItem::OnLButtonUp(UINT, CPoint) {}

BOOL CThumbItem::OnEraseBkgnd(CDC* dc) {
  // Returning TRUE without drawing leaves the pane's background visible where a disabled item
  // lies.
  if (!IsWindowEnabled()) return TRUE;
  CBitmap* frame = m_state == kThumbSelected ? &m_frameSelected
                   : m_state == kThumbMarked ? &m_frameMarked
                                             : &m_frameNormal;
  DrawPicture(dc, *frame, 0, 0);
  return TRUE;
}

void CThumbItem::OnPaint() {
  // Constructed before the early return because CPaintDC validates the update region; without it
  // Windows would keep sending WM_PAINT.
  CPaintDC dc(this);
  if (!IsWindowEnabled() || m_picture == nullptr) return;
  CDib dib;
  dib.CreateHeader(m_width, m_height, 24);
  // The dib only borrows the item's buffer. The pointer is cleared again after drawing, so the
  // pixels stay owned by the item.
  dib.m_image = m_picture;
  dib.Draw(dc, kPictureX, kPictureY, kPictureWidth, kPictureHeight, 0, 0, m_width, m_height);
  dib.m_image = nullptr;
}

void CThumbItem::OnLButtonDblClk(UINT flags, CPoint point) {
  // Leaves this item as the sole selected one before the open message goes out, even if Ctrl was
  // held. The message is posted, so it is handled after this handler has returned.
  m_pane->SetStates(1);
  Select();
  ::PostMessage(m_pane->m_hWnd, WM_THUMB_OPEN, 0, 0);
  CWnd::OnLButtonDblClk(flags, point);
}

void CThumbItem::OnLButtonDown(UINT flags, CPoint point) {
  // Ctrl skips the clearing pass, so earlier selections remain. It is tested first, so Ctrl and
  // Shift together act as Ctrl alone.
  if (flags & MK_CONTROL) {
    Select();
  } else if (flags & MK_SHIFT) {
    m_pane->ShiftSelect(this);
  } else {
    m_pane->SetStates(1);
    Select();
  }
  CWnd::OnLButtonDown(flags, point);
}

void CThumbItem::OnMouseMove(UINT flags, CPoint point) { CWnd::OnMouseMove(flags, point); }

// ---- The pane ------------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CThumbPane, CWnd)
  ON_WM_PAINT()
  ON_WM_SIZE()
  ON_WM_CREATE()
  ON_MESSAGE(WM_THUMB_SCROLL, OnThumbScroll)
  ON_WM_VSCROLL()
  ON_MESSAGE(WM_THUMB_OPEN, OnThumbOpen)
  ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

CThumbPane::~CThumbPane() {
  delete m_scrollBar;
  m_scrollBar = nullptr;
  for (POSITION p = m_items.GetHeadPosition(); p != nullptr;) delete ItemAt(m_items, p);
  m_items.RemoveAll();
  m_background.DeleteObject();
}

CThumbPane* CThumbPane::Create(CWnd* parent) {
  // Loaded before the window is created, so the bitmap is ready for the first paint.
  m_background.LoadBitmapFrom(WindowResources(), IDB_PANE);
  CreateSkinChild(this, parent, CRect(0, 0, 10, 10));
  return this;
}

// Runs while Create is still inside CreateSkinChild, so the scroll bar exists by the time Create
// returns. Returning -1 makes the window creation fail.
int CThumbPane::OnCreate(LPCREATESTRUCT cs) {
  if (CWnd::OnCreate(cs) == -1) return -1;
  m_scrollBar = new CSkinScrollBar;
  m_scrollBar->Create(this, 340, 0, IDB_TRACK, IDB_UP_ARROW, IDB_DOWN_ARROW, IDB_THUMB);
  m_scrollBar->SetRange(m_items.GetCount() / 3);
  return 0;
}

// The list owns the new item. Each addition also takes the view back to the first item.
void CThumbPane::AddItem(int index) {
  auto* item = new CThumbItem;
  item->Create(this, index);
  m_items.AddTail(item);
  m_current = item;
  m_firstVisible = m_items.GetHeadPosition();
  if (m_scrollBar != nullptr) m_scrollBar->SetRange((m_items.GetCount() - 4) / 3);
}

void CThumbPane::Clear() {
  for (POSITION p = m_items.GetHeadPosition(); p != nullptr;) delete ItemAt(m_items, p);
  m_items.RemoveAll();
  m_current = nullptr;
  // RemoveAll frees the list nodes, so a kept POSITION would dangle; ScrollRows and Arrange both
  // stop at null.
  m_firstVisible = nullptr;
  if (m_scrollBar != nullptr) m_scrollBar->SetRange(0);
  if (m_hWnd != nullptr) Invalidate(TRUE);
}

// Mode 1 deselects the selected items and leaves marked ones alone. Mode 2 deselects only the
// first marked item, so repeated calls work through the marks one at a time. Any other value
// deselects every item.
void CThumbPane::SetStates(int mode) {
  for (POSITION p = m_items.GetHeadPosition(); p != nullptr;) {
    CThumbItem* item = ItemAt(m_items, p);
    if (mode == 1) {
      if (item->m_state == kThumbSelected) item->Deselect();
    } else if (mode == 2) {
      if (item->m_state == kThumbMarked) {
        item->Deselect();
        return;
      }
    } else {
      item->Deselect();
    }
  }
}

// Selects everything between the first selected item in list order and the clicked one, both
// included, in whichever direction. With item 2 selected and item 5 clicked, items 2 to 5 end up
// selected; clicking item 0 instead gives 0 to 2.
void CThumbPane::ShiftSelect(CThumbItem* clicked) {
  CThumbItem* anchor = nullptr;
  for (POSITION p = m_items.GetHeadPosition(); p != nullptr && anchor == nullptr;) {
    CThumbItem* item = ItemAt(m_items, p);
    if (item->m_state == kThumbSelected) anchor = item;
  }
  // The anchor has to be found before this call, which wipes the state that identifies it.
  SetStates(0);
  if (anchor == nullptr || anchor == clicked) {
    clicked->Select();
    return;
  }
  bool inRange = false;
  for (POSITION p = m_items.GetHeadPosition(); p != nullptr;) {
    CThumbItem* item = ItemAt(m_items, p);
    const bool end = item == anchor || item == clicked;
    if (end && !inRange) {
      inRange = true;
      item->Select();
      continue;
    }
    if (inRange) item->Select();
    // Reached with end set only at the second end of the range, after that item has been selected.
    if (end) break;
  }
}

void CThumbPane::MarkAll() {
  CThumbItem* selected = nullptr;
  for (POSITION p = m_items.GetHeadPosition(); p != nullptr;) {
    CThumbItem* item = ItemAt(m_items, p);
    // Remembered before Mark is applied, since the state is what identifies the item. Select then
    // runs after the loop, so marking does not override it; with nothing selected the head is
    // used.
    if (selected == nullptr && item->m_state == kThumbSelected) selected = item;
    item->Mark();
  }
  if (selected == nullptr && !m_items.IsEmpty()) selected = static_cast<CThumbItem*>(m_items.GetHead());
  if (selected != nullptr) selected->Select();
}

// The first marked item wins over any selected one; without marks the last selected item is
// returned, not the first. States selected, normal, selected give the third item. Returns null
// when neither state occurs.
CThumbItem* CThumbPane::FindMarkedOrSelected() const {
  CThumbItem* lastSelected = nullptr;
  for (POSITION p = m_items.GetHeadPosition(); p != nullptr;) {
    CThumbItem* item = ItemAt(m_items, p);
    if (item->m_state == kThumbMarked) return item;
    if (item->m_state == kThumbSelected) lastSelected = item;
  }
  return lastSelected;
}

// Yields the index given to AddItem, which need not be the place in the list. When it returns 0,
// *index is left untouched.
int CThumbPane::FirstSelectedIndex(int* index) const {
  for (POSITION p = m_items.GetHeadPosition(); p != nullptr;) {
    CThumbItem* item = ItemAt(m_items, p);
    if (item->m_state == kThumbSelected) {
      *index = item->m_index;
      return 1;
    }
  }
  return 0;
}

// Returns TRUE while items remain, and FALSE once the list is empty or if it already was.
BOOL CThumbPane::RemoveLast() {
  if (!m_items.IsEmpty()) {
    CThumbItem* last = static_cast<CThumbItem*>(m_items.RemoveTail());
    if (m_current == last) m_current = nullptr;
    delete last;
  }
  if (m_items.IsEmpty()) {
    m_items.RemoveAll();
    m_firstVisible = nullptr;
  } else {
    // The removed tail may have been the first visible item, so the position is reset to the head,
    // which is sure to exist.
    m_firstVisible = m_items.GetHeadPosition();
  }
  if (m_scrollBar != nullptr) m_scrollBar->SetRange(m_items.GetCount() / 3);
  return m_items.IsEmpty() ? FALSE : TRUE;
}

// OnPaint draws the background itself, so a separate erase would only add flicker.
BOOL CThumbPane::OnEraseBkgnd(CDC*) { return TRUE; }

void CThumbPane::OnPaint() {
  CPaintDC dc(this);
  DrawPicture(&dc, m_background, 0, 0);
  Arrange();
}

// Items outside the visible rows are disabled, so they paint nothing and vanish under the background.
void CThumbPane::Arrange() {
  if (m_items.IsEmpty()) return;
  for (POSITION p = m_items.GetHeadPosition(); p != nullptr;) ItemAt(m_items, p)->EnableWindow(FALSE);
  POSITION p = m_firstVisible;
  const int stepX = m_cellWidth + m_horizontalGap, stepY = m_cellHeight + m_verticalGap;
  // If m_columns or m_rows is 0 the body never runs, which also keeps the divisions by m_columns
  // from dividing by zero. With 3 columns, c = 4 lands in column 1 of row 1.
  for (int c = 0; c < m_columns * m_rows && p != nullptr; ++c) {
    CThumbItem* item = ItemAt(m_items, p);
    const int left = (c % m_columns) * stepX + m_leftMargin, top = (c / m_columns) * stepY + m_topMargin;
    item->MoveTo(CRect(left, top, left + m_cellWidth, top + m_cellHeight));
    item->EnableWindow(TRUE);
  }
}

void CThumbPane::OnSize(UINT, int cx, int cy) {
  // Whole cells only: with a cell and gap of 100 together, a width of 400 gives (400 - 48) / 100 =
  // 3 columns.
  m_columns = (cx - 48) / (m_cellWidth + m_horizontalGap);
  m_rows = (cy - 30) / (m_cellHeight + m_verticalGap);
  m_client = CRect(0, 0, cx, cy);
  if (m_scrollBar != nullptr && m_scrollBar->m_hWnd != nullptr) {
    m_scrollBar->MoveWindow(cx - 27, 8, 27, cy - 8, TRUE);
  }
}

// The signed row count travels in LPARAM; positive values move towards the end of the list.
LRESULT CThumbPane::OnThumbScroll(WPARAM, LPARAM change) {
  ScrollRows(static_cast<int>(change));
  return 0;
}

// Moves the first visible item by whole rows; a walk past either end of the list moves nothing.
void CThumbPane::ScrollRows(int change) {
  if (m_firstVisible == nullptr) return;
  POSITION p = m_firstVisible;
  const int steps = (change < 0 ? -change : change) * m_columns;
  for (int i = 0; i < steps; ++i) {
    if (change > 0) {
      m_items.GetNext(p);
    } else {
      m_items.GetPrev(p);
    }
    // m_firstVisible is written only after the full walk. With 7 items in 3 columns, 2 rows down
    // from the top reaches item 6, while 3 rows runs off the end and changes nothing.
    if (p == nullptr) return;
  }
  m_firstVisible = p;
  CRect area(20, 20, 430, 360);
  // Nothing has moved yet: the repaint calls Arrange, which places the items from the new first
  // position.
  InvalidateRect(&area, TRUE);
}

void CThumbPane::PlaceFirstVisibleAt(int itemIndex) {
  // Negative indexes become 0. An index past the end makes FindIndex return null, and the view
  // stays as it is.
  POSITION p = m_items.FindIndex(itemIndex < 0 ? 0 : itemIndex);
  if (p == nullptr) return;
  m_firstVisible = p;
  CRect area(20, 20, 430, 360);
  InvalidateRect(&area, TRUE);
}

// The standard scroll requests, which nothing here sends: line and page moves, a thumb position and the ends.
void CThumbPane::OnVScroll(UINT code, UINT position, CScrollBar*) {
  if (m_scrollBar == nullptr) return;
  // Clamps to the bar's range and calls SetPos only on a real change. In a range of 0 to 5, a page
  // down from 4 gives 6 and ends at 5.
  auto move = [&](int delta) {
    const int before = m_scrollBar->GetPos();
    int after = before + delta;
    if (after < m_scrollBar->GetMin()) after = m_scrollBar->GetMin();
    if (after > m_scrollBar->GetMax()) after = m_scrollBar->GetMax();
    if (after != before) m_scrollBar->SetPos(after);
  };
  switch (code) {
    case SB_LINEUP: move(-1); break;
    case SB_LINEDOWN: move(+1); break;
    case SB_PAGEUP: move(-2); break;
    case SB_PAGEDOWN: move(+2); break;
    // Positions count rows from 1: with 3 columns, position 3 puts item 6 first. Position 0 gives
    // -3, which is raised to 0.
    case SB_THUMBPOSITION: PlaceFirstVisibleAt((static_cast<int>(position) - 1) * m_columns); break;
    case SB_TOP: PlaceFirstVisibleAt(0); break;
    case SB_BOTTOM: PlaceFirstVisibleAt(m_items.GetCount() - 1 - m_columns); break;
    default: break;
  }
}

// Passes the request on to the pane's parent with the same parameters, so an item needs to know
// only its pane.
LRESULT CThumbPane::OnThumbOpen(WPARAM wParam, LPARAM lParam) {
  ::PostMessage(::GetParent(m_hWnd), WM_THUMB_OPEN, wParam, lParam);
  return 0;
}
