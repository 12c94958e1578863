// The skinned scroll bar with its arrows and thumb.
#include "skin_scrollbar.h"

#include "window_resources.h"

namespace {

// Runs a scroll bar built from bitmaps, whose track, arrows and thumb are separate mouse targets.
// Each turns its input into single steps of the bar, and the steps all pass through SetPos, which
// checks the range, places the thumb and posts the outcome to the parent. Create comes first: it
// loads the bitmaps whose sizes fix the geometry and makes the child windows. Held track and
// arrows repeat on a timer of their own window.
constexpr UINT_PTR kRepeatTimer = 1;
// In milliseconds, so a held arrow steps four times a second.
constexpr UINT kRepeatPeriod = 250;

// A bitmap that failed to load measures 0 by 0, so layout sums stay defined.
BITMAP SizeOf(const CBitmap& bitmap) {
  BITMAP info = {};
  if (bitmap.GetSafeHandle() != nullptr) bitmap.GetBitmap(&info);
  return info;
}

}  // namespace

// ---- The bar -------------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinScrollBar, CWnd)
  ON_WM_ERASEBKGND()
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONUP()
  ON_WM_TIMER()
END_MESSAGE_MAP()

CSkinScrollBar::~CSkinScrollBar() {
  // Create made these three with new and the bar owns them; they are null if it never ran.
  delete m_downArrow;
  delete m_upArrow;
  delete m_thumb;
  m_trackBitmap.DeleteObject();
  m_upBitmap.DeleteObject();
  m_downBitmap.DeleteObject();
  m_thumbBitmap.DeleteObject();
}

BOOL CSkinScrollBar::Create(CWnd* parent, int x, int y, UINT trackId, UINT upId, UINT downId, UINT thumbId) {
  HINSTANCE module = WindowResources();
  m_trackBitmap.LoadBitmapFrom(module, trackId);
  m_upBitmap.LoadBitmapFrom(module, upId);
  m_downBitmap.LoadBitmapFrom(module, downId);
  m_thumbBitmap.LoadBitmapFrom(module, thumbId);
  const BITMAP track = SizeOf(m_trackBitmap), up = SizeOf(m_upBitmap), down = SizeOf(m_downBitmap);
  m_width = track.bmWidth;
  m_height = track.bmHeight;
  m_x = x;
  m_y = y;
  const BOOL made = CreateSkinChild(this, parent, CRect(x, y, x + m_width, y + m_height));

  // The arrow loads its own copy to draw; the bar's copy is kept for measuring in SetRange.
  m_downArrow = new CScrollArrow(this, +1);
  m_downArrow->m_bitmap.LoadBitmapFrom(module, downId);
  CreateSkinChild(m_downArrow, this,
                  CRect(m_width - down.bmWidth, m_height - down.bmHeight, m_width, m_height));
  m_upArrow = new CScrollArrow(this, -1);
  m_upArrow->m_bitmap.LoadBitmapFrom(module, upId);
  CreateSkinChild(m_upArrow, this, CRect(0, 0, up.bmWidth, up.bmHeight));
  m_thumb = new CScrollThumb(this);
  m_thumb->m_bitmap.LoadBitmapFrom(module, thumbId);
  // Starts empty; the SetRange call below gives it its first real rectangle, so the thumb must
  // exist by then.
  CreateSkinChild(m_thumb, this, CRect(0, 0, 0, 0));

  m_minimum = 1;
  m_position = 1;
  SetRange(10);
  SetPos(1);
  return made;
}

void CSkinScrollBar::SetRange(int n) {
  if (n < 0) return;
  if (n == 0) {
    m_maximum = 1;
    SetPos(1);
    return;
  }
  m_maximum = n;
  const int up = SizeOf(m_upBitmap).bmHeight, down = SizeOf(m_downBitmap).bmHeight;
  m_trackLength = m_height - down - up;
  m_trackTop = up;
  // Shrinking the range pulls the position along: from 8 with a new maximum of 5 it becomes 5, and
  // the parent is told -3.
  SetPos(m_position < m_maximum ? m_position : m_maximum);
}

// A position out of range is ignored, yet the thumb is still placed and a change of 0 posted, as
// when stepping past either end.
void CSkinScrollBar::SetPos(int p) {
  const int old = m_position;
  if (p >= m_minimum && p <= m_maximum) m_position = p;
  const int unit = m_maximum > 0 ? m_trackLength / m_maximum : 0;
  m_thumbRect.left = 0;
  m_thumbRect.top = unit * (m_position - 1) + m_trackTop;
  m_thumbRect.right = m_width;
  // The last position absorbs the rounding: a track of 205 with 10 positions gives units of 20,
  // and the tenth thumb is 25 high.
  m_thumbRect.bottom = m_position == m_maximum ? m_trackTop + m_trackLength : m_thumbRect.top + unit;
  if (m_thumb != nullptr && m_thumb->m_hWnd != nullptr) {
    m_thumb->MoveWindow(&m_thumbRect, TRUE);
    m_thumb->Invalidate(TRUE);
  }
  if (m_hWnd != nullptr && ::GetParent(m_hWnd) != nullptr) {
    ::PostMessage(::GetParent(m_hWnd), WM_THUMB_SCROLL, static_cast<WPARAM>(m_position),
                  static_cast<LPARAM>(m_position - old));
  }
}

BOOL CSkinScrollBar::OnEraseBkgnd(CDC* dc) {
  DrawPicture(dc, m_trackBitmap, 0, 0, m_width, m_height);
  return TRUE;
}

void CSkinScrollBar::OnLButtonDown(UINT, CPoint point) {
  m_pressed = TRUE;
  // With capture, the release arrives even when the cursor has left the bar, so the repeat can
  // stop.
  SetCapture();
  SetTimer(kRepeatTimer, kRepeatPeriod);
  Step(point.y > m_thumbRect.top ? +1 : -1);
}

void CSkinScrollBar::OnLButtonUp(UINT, CPoint) {
  m_pressed = FALSE;
  if (GetCapture() == this) ReleaseCapture();
  KillTimer(kRepeatTimer);
}

// While the track is held, the thumb walks toward the cursor one position per tick.
void CSkinScrollBar::OnTimer(UINT_PTR id) {
  if (id != kRepeatTimer) return;
  if (!m_pressed) {
    KillTimer(kRepeatTimer);
    return;
  }
  POINT cursor;
  GetCursorPos(&cursor);
  CRect thumb;
  // Taken in screen coordinates to match GetCursorPos. Once the thumb lies under the cursor
  // neither branch applies and the walk pauses.
  m_thumb->GetWindowRect(&thumb);
  if (cursor.y > thumb.bottom) {
    Step(+1);
  } else if (cursor.y < thumb.top) {
    Step(-1);
  }
}

// ---- The arrows ----------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CScrollArrow, CWnd)
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONUP()
  ON_WM_PAINT()
  ON_WM_TIMER()
END_MESSAGE_MAP()

CScrollArrow::~CScrollArrow() { m_bitmap.DeleteObject(); }

void CScrollArrow::OnLButtonDown(UINT, CPoint) {
  m_pressed = TRUE;
  SetCapture();
  SetTimer(kRepeatTimer, kRepeatPeriod);
  // The first step is immediate; the timer adds the later ones.
  m_bar->Step(m_step);
  Invalidate(FALSE);
}

void CScrollArrow::OnLButtonUp(UINT, CPoint) {
  m_pressed = FALSE;
  KillTimer(kRepeatTimer);
  if (GetCapture() == this) ReleaseCapture();
  // A released arrow paints nothing, so the bar is asked to repaint its track.
  m_bar->Invalidate(TRUE);
}

void CScrollArrow::OnPaint() {
  // Constructed even when nothing is drawn, because it validates the window; otherwise WM_PAINT
  // would keep coming.
  CPaintDC dc(this);
  if (m_pressed) DrawPicture(&dc, m_bitmap, 0, 0);
}

void CScrollArrow::OnTimer(UINT_PTR id) {
  if (id != kRepeatTimer) return;
  if (!m_pressed) {
    KillTimer(kRepeatTimer);
    return;
  }
  m_bar->Step(m_step);
}

// ---- The thumb -----------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CScrollThumb, CWnd)
  ON_WM_LBUTTONDOWN()
  ON_WM_LBUTTONUP()
  ON_WM_MOUSEMOVE()
  ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

CScrollThumb::~CScrollThumb() { m_bitmap.DeleteObject(); }

void CScrollThumb::OnLButtonDown(UINT, CPoint) {
  SetCapture();
  m_dragging = TRUE;
}

void CScrollThumb::OnLButtonUp(UINT, CPoint) {
  m_dragging = FALSE;
  if (GetCapture() == this) ReleaseCapture();
}

// The point is relative to the thumb, which moves with each step. For a thumb 20 high, y = 20
// steps down, while 0 to 19 does nothing.
void CScrollThumb::OnMouseMove(UINT, CPoint point) {
  if (!m_dragging) return;
  CRect client;
  GetClientRect(&client);
  if (point.y < client.top) {
    m_bar->Step(-1);
  } else if (point.y >= client.bottom) {
    m_bar->Step(+1);
  }
}

BOOL CScrollThumb::OnEraseBkgnd(CDC* dc) {
  DrawPicture(dc, m_bitmap, 0, 0);
  return TRUE;
}
