// The skinned command button and its balloon tooltip.
#include "skin_button.h"

#include "resources.h"

namespace {

// Draws command buttons from bitmaps, confines their painting and clicks to a region, and can give
// each a balloon tooltip it paints itself. SetBitmaps takes the faces; the normal one sets the
// size from which BuildRegions cuts the shape. Owner-draw requests and mouse moves meet in
// DrawItem, which composes face and caption in a back buffer and copies the result to the window
// once. Hover state, pressed look and mouse capture carry over between messages. The button's
// window must exist before SetBitmaps for the tooltip to be attached.
constexpr COLORREF kBalloon = 0xFFFF00;   // cyan
// A COLORREF holds red in its low byte and blue in its high one, so 0xFF0000 is full blue.
constexpr COLORREF kTipText = 0xFF0000;   // blue
constexpr int kBalloonWidth = 180;
constexpr int kBalloonHeight = 60;

}  // namespace

// ---- The tooltip ---------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinToolTip, CToolTipCtrl)
  ON_WM_PAINT()
END_MESSAGE_MAP()

int CSkinToolTip::AddButtonTool(CWnd* button, LPCSTR text) {
  Create(button, 0);
  SetMaxTipWidth(0);
  SetTipBkColor(kBalloon);
  ::SetWindowLong(m_hWnd, GWL_STYLE, WS_POPUP);
  TOOLINFO tool = {};
  tool.cbSize = sizeof tool;
  // TTF_IDISHWND makes uId a window handle, so the whole button is the tool and no rectangle is
  // needed. TTF_SUBCLASS lets the tooltip watch the button's mouse messages without the button
  // relaying them.
  tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  tool.hwnd = button->GetParent() != nullptr ? button->GetParent()->m_hWnd : nullptr;
  tool.uId = reinterpret_cast<UINT_PTR>(button->m_hWnd);
  tool.hinst = ResourceModule();
  tool.lpszText = const_cast<LPSTR>(text);
  SendMessage(TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
  return 1;
}

// A balloon with a pointer, whatever the text's length; the text wraps inside it.
void CSkinToolTip::OnPaint() {
  CPaintDC dc(this);
  CRect window;
  GetWindowRect(&window);
  CString text;
  GetWindowText(text);
  ::SetWindowPos(m_hWnd, nullptr, window.left, window.top, kBalloonWidth, kBalloonHeight,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  CPen pen(PS_SOLID, 1, kBalloon);
  CBrush brush(kBalloon);
  CPen* oldPen = dc.SelectObject(&pen);
  CBrush* oldBrush = dc.SelectObject(&brush);
  // The ellipse drawn next covers nearly all of this triangle, whose other two corners lie on the
  // oval's right and bottom extremes. What still shows is the tip at (0, 0), which becomes the
  // balloon's pointer.
  const POINT pointer[3] = {{0, 0}, {180, 30}, {90, 60}};
  dc.Polygon(pointer, 3);
  dc.Ellipse(0, 0, kBalloonWidth, kBalloonHeight);
  SetMaxTipWidth(0);
  CFont font;
  font.CreateFont(15, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                  DEFAULT_QUALITY, FF_ROMAN, "Arial");
  CFont* oldFont = dc.SelectObject(&font);
  dc.SetBkMode(TRANSPARENT);
  dc.SetTextColor(kTipText);
  // The box is 130 by 30, centred in the 180 by 60 balloon, and its corners stay inside the
  // ellipse. Wrapped text taller than 30 is clipped.
  CRect box(25, 15, 155, 45);
  dc.DrawText(text, &box, DT_CENTER | DT_WORDBREAK);
  // The old objects go back first because font, brush and pen are deleted on return, and GDI does
  // not delete an object still selected into a device context.
  dc.SelectObject(oldFont);
  dc.SelectObject(oldBrush);
  dc.SelectObject(oldPen);
}

// ---- The button ----------------------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CSkinButton, CButton)
  ON_WM_MOUSEMOVE()
  ON_WM_ERASEBKGND()
END_MESSAGE_MAP()

CSkinButton::CSkinButton() {
  m_font = new CFont;
  m_font->CreateFont(15, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                     PROOF_QUALITY, VARIABLE_PITCH | FF_SWISS, "Arial");
  // This provisional size gives the button a usable region before SetBitmaps is called.
  m_faceSize.bmWidth = 16;
  m_faceSize.bmHeight = 16;
  BuildRegions(0);
}

CSkinButton::~CSkinButton() {
  delete m_shadowRegion;
  delete m_shapeRegion;
  delete m_font;
  // The qualified calls matter: CSkinButton overrides DestroyWindow to do nothing but return TRUE,
  // so an unqualified call for the button would leave its window standing.
  if (m_toolTip.m_hWnd != nullptr) m_toolTip.CWnd::DestroyWindow();
  if (m_hWnd != nullptr) CWnd::DestroyWindow();
}

// The id is kept for the draw requests that Redraw makes up itself. The caption starts empty, so
// DrawItem draws no text until one is set.
BOOL CSkinButton::Create(const RECT& rect, CWnd* parent, UINT id) {
  m_id = id;
  return CButton::Create("", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, rect, parent, id);
}

void CSkinButton::SetBitmaps(CBitmap* normal, CBitmap* pressed, int shape, int, int, CBitmap* disabled,
                             CBitmap* hover, LPCSTR tip) {
  m_normal = normal;
  m_pressed = pressed;
  m_disabled = disabled;
  m_hover = hover;
  if (m_normal != nullptr && m_normal->GetSafeHandle() != nullptr) {
    // The normal face alone sets the size; a wider pressed or hover face is cropped to it. With a
    // normal face 50 wide, a 60 wide one loses its last 10 columns.
    m_normal->GetBitmap(&m_faceSize);
  } else {
    m_faceSize = {};
    m_faceSize.bmWidth = 16;
    m_faceSize.bmHeight = 16;
  }
  // The back buffer has the old face's size, so the next DrawItem must replace it.
  m_rebuildBackBuffer = TRUE;
  if (tip != nullptr && m_hWnd != nullptr) m_toolTip.AddButtonTool(this, tip);
  // This has to follow the size update above, since the regions are computed from m_faceSize.
  BuildRegions(shape);
}

void CSkinButton::BuildRegions(int shape) {
  delete m_shadowRegion;
  delete m_shapeRegion;
  m_shadowRegion = new CRgn;
  m_shapeRegion = new CRgn;
  const int w = m_faceSize.bmWidth, h = m_faceSize.bmHeight, o = m_shadowOffset;
  // Shifts all three corners by d, which is 0 for the shape itself and the shadow offset for its
  // shadow.
  auto triangle = [](CRgn* region, POINT a, POINT b, POINT c, int d) {
    const POINT points[3] = {{a.x + d, a.y + d}, {b.x + d, b.y + d}, {c.x + d, c.y + d}};
    region->CreatePolygonRgn(points, 3, WINDING);
  };
  switch (shape) {
    case 0:
      // The right and bottom edges are excluded: a 16 by 16 face takes points 0 to 15 on each
      // axis.
      m_shapeRegion->CreateRectRgn(0, 0, w, h);
      m_shadowRegion->CreateRectRgn(o, o, w + o, h + o);
      break;
    case 1:
      m_shapeRegion->CreateRectRgn(0, 0, w, h);
      m_shadowRegion->CreateRectRgn(o, o, w, h);
      break;
    case 2:
      // Points downward: a 40 by 20 face gives (0, 0), (40, 0) and (20, 20).
      triangle(m_shapeRegion, {0, 0}, {w, 0}, {w / 2, h}, 0);
      triangle(m_shadowRegion, {0, 0}, {w, 0}, {w / 2, h}, o);
      break;
    case 3:
      triangle(m_shapeRegion, {0, h}, {w / 2, 0}, {w, h}, 0);
      triangle(m_shadowRegion, {0, h}, {w / 2, 0}, {w, h}, o);
      break;
    case 4:
      m_shapeRegion->CreateRectRgn(0, 0, w, h);
      m_shadowRegion->CreateRectRgn(0, 0, w, h);
      break;
    case 5:
      triangle(m_shapeRegion, {0, 0}, {0, h}, {w, h}, 0);
      triangle(m_shadowRegion, {0, 0}, {0, h}, {w, h}, o);
      break;
    // Other values leave both regions without a handle; PtInShape then answers false everywhere
    // and clicks go to the parent.
    default: break;
  }
}

void CSkinButton::SetFont(LPCSTR face, int height, int width, int weight, BYTE charSet, BYTE quality,
                          BYTE pitchAndFamily) {
  delete m_font;
  m_font = new CFont;
  m_font->CreateFont(height, width, 0, 0, weight, 0, 0, 0, charSet, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, quality,
                     pitchAndFamily, face);
}

// The window rectangle is in screen coordinates, but just its width and height are used, so no
// conversion to the parent is needed.
void CSkinButton::MoveTo(int x, int y) {
  CRect r;
  GetWindowRect(&r);
  MoveWindow(x, y, r.Width(), r.Height(), TRUE);
}

BOOL CSkinButton::PtInShape(int x, int y) const {
  return m_shapeRegion != nullptr && m_shapeRegion->GetSafeHandle() != nullptr && m_shapeRegion->PtInRegion(x, y);
}

void CSkinButton::DrawShadow(CDC* dc) {
  CRect client;
  GetClientRect(&client);
  dc->SelectClipRgn(m_shadowRegion);
  CBrush* black = CBrush::FromHandle(static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  dc->FillRect(&client, black);
  MessageBox(nullptr, "Draw Shadow ", "debug", MB_OK);
}

void CSkinButton::DrawItem(LPDRAWITEMSTRUCT item) {
  // Uses its own device context instead of the one in the request, which is why Redraw can pass an
  // item without one.
  CDC* dc = GetDC();
  if (dc == nullptr) return;
  CDC face, back;
  if (!face.CreateCompatibleDC(dc) || !back.CreateCompatibleDC(dc)) {
    ReleaseDC(dc);
    return;
  }
  const UINT action = item->itemAction, state = item->itemState;
  CBitmap* chosen = m_normal;
  // Pressed wins over hover, and hover over disabled. The pressed face needs the select action as
  // well as the selected state.
  if ((action & ODA_SELECT) && (state & ODS_SELECTED)) {
    chosen = m_pressed;
  } else if (m_hovering) {
    chosen = m_hover;
  } else if (m_disabled != nullptr && (state & ODS_DISABLED)) {
    chosen = m_disabled;
  }
  dc->SelectClipRgn(m_shapeRegion);
  const int w = m_faceSize.bmWidth, h = m_faceSize.bmHeight;
  if (m_rebuildBackBuffer) {
    m_rebuildBackBuffer = FALSE;
    // Each call deselects the buffer before it ends, so it can be deleted here; the CBitmap must
    // be empty before it takes a new handle.
    m_backBuffer.DeleteObject();
    // Made compatible with the window's context, because a new memory context holds a monochrome
    // bitmap and would yield a monochrome buffer.
    m_backBuffer.CreateCompatibleBitmap(dc, w, h);
  }
  CBitmap* oldBack = back.SelectObject(&m_backBuffer);
  if (chosen != nullptr && chosen->GetSafeHandle() != nullptr) {
    CBitmap* oldFace = face.SelectObject(chosen);
    back.BitBlt(0, 0, w, h, &face, 0, 0, SRCCOPY);
    face.SelectObject(oldFace);
  }
  // The first match decides the caption colour, so a release, which is also a select action, uses
  // the selected colour. The pressed look changes here on select actions alone.
  if (action & ODA_SELECT) {
    back.SetTextColor(m_colours[0]);
    m_pressedLook = (state & ODS_SELECTED) ? TRUE : FALSE;
  } else if (state & ODS_DISABLED) {
    back.SetTextColor(m_colours[3]);
  } else if (state & ODS_FOCUS) {
    back.SetTextColor(m_colours[1]);
  } else if (action & ODA_FOCUS) {
    back.SetTextColor(m_colours[0]);
  } else if (action & ODA_DRAWENTIRE) {
    back.SetTextColor(m_colours[2]);
  }
  char caption[128] = {};
  GetWindowText(caption, sizeof caption);
  CFont* oldFont = back.SelectObject(m_font);
  back.SetBkMode(TRANSPARENT);
  const int length = static_cast<int>(strlen(caption));
  if (length > 0) {
    const CSize extent = back.GetTextExtent(caption, length);
    // Centres the caption: 50 wide on an 80 wide face starts at 15. Wider text starts at a
    // negative position and is cut at both ends.
    back.TextOut((w - extent.cx) / 2, (h - extent.cy) / 2, caption, length);
  }
  back.SelectObject(oldFont);
  dc->BitBlt(0, 0, w, h, &back, 0, 0, SRCCOPY);
  back.SelectObject(oldBack);
  ReleaseDC(dc);
}

// Draws the button as the platform would for an owner-draw request of this action and state.
void CSkinButton::Redraw(UINT action, UINT state) {
  DRAWITEMSTRUCT item = {};
  item.CtlType = ODT_BUTTON;
  item.CtlID = m_id;
  item.itemAction = action;
  item.itemState = state;
  item.hwndItem = m_hWnd;
  GetClientRect(&item.rcItem);
  DrawItem(&item);
}

void CSkinButton::OnMouseMove(UINT flags, CPoint point) {
  m_hovering = FALSE;
  if (PtInShape(point.x, point.y)) {
    // Capture keeps mouse moves coming after the cursor leaves the window, so the hover look can
    // be ended.
    if (GetCapture() != this) SetCapture();
    if (m_hover != nullptr) m_hovering = TRUE;
    Redraw(ODA_SELECT, m_pressedLook ? ODS_SELECTED : 0);
  } else {
    // While the left button is held, the pressed look and the capture survive leaving the shape.
    if ((flags & MK_LBUTTON) == 0) m_pressedLook = FALSE;
    if (!m_pressedLook && GetCapture() == this) {
      ReleaseCapture();
      if (m_hover != nullptr) Redraw(ODA_DRAWENTIRE, ODS_DEFAULT);
    }
  }
  CButton::OnMouseMove(flags, point);
}

// Reports the background as done, so no default erase flashes before the finished face is copied.
BOOL CSkinButton::OnEraseBkgnd(CDC*) { return TRUE; }

// Clicks outside the shape fall through to the parent; keys reach the parent as well as the button.
LRESULT CSkinButton::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP) {
    // The casts keep the sign: under capture, x can be -5, which would otherwise read as 65531.
    const int x = static_cast<short>(LOWORD(lParam)), y = static_cast<short>(HIWORD(lParam));
    if (!PtInShape(x, y)) {
      POINT p{x, y};
      ::MapWindowPoints(m_hWnd, ::GetParent(m_hWnd), &p, 1);
      ::PostMessage(::GetParent(m_hWnd), message, wParam, MAKELPARAM(p.x, p.y));
      // Returning here keeps the click from the button's own handling, so it does not become
      // pressed.
      return 1;
    }
  } else if (message == WM_KEYDOWN) {
    ::PostMessage(::GetParent(m_hWnd), message, wParam, lParam);
  }
  return CButton::DefWindowProc(message, wParam, lParam);
}
