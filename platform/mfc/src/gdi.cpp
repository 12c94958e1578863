// The drawing classes: GDI objects and device contexts wrapped thinly, with temporary wrappers for handles the
// program did not wrap.
#include "internal.h"

// Pairs GDI handles with C++ objects and forwards drawing calls to the Win32 functions of the same
// names. Creation functions pass the new handle to Attach, which records the wrapper in the
// process-wide handle map; Detach undoes that and hands the handle back. FromHandle goes the other
// way, finding the recorded wrapper or making a temporary one, and the selection functions use it
// to return the previously selected object. Destructors free what is still attached, so a wrapper
// whose handle must be released differently has to detach it first.
IMPLEMENT_DYNAMIC(CGdiObject, CObject)
IMPLEMENT_DYNAMIC(CPen, CGdiObject)
IMPLEMENT_DYNAMIC(CBrush, CGdiObject)
IMPLEMENT_DYNAMIC(CFont, CGdiObject)
IMPLEMENT_DYNAMIC(CBitmap, CGdiObject)
IMPLEMENT_DYNAMIC(CRgn, CGdiObject)
IMPLEMENT_DYNAMIC(CPalette, CGdiObject)
IMPLEMENT_DYNAMIC(CDC, CObject)
IMPLEMENT_DYNAMIC(CPaintDC, CDC)
IMPLEMENT_DYNAMIC(CClientDC, CDC)
IMPLEMENT_DYNAMIC(CWindowDC, CDC)

// ---- GDI objects ---------------------------------------------------------------------------------------------

CGdiObject::~CGdiObject() { DeleteObject(); }

// A null handle, as from a failed creation call, gives FALSE and changes nothing, so callers can
// pass the result of a Create function straight in. Nothing already held is released here, so the
// wrapper should be empty.
BOOL CGdiObject::Attach(HGDIOBJ object) {
  if (object == nullptr) return FALSE;
  m_hObject = object;
  afx::GdiObjects().Add(object, this);
  return TRUE;
}

HGDIOBJ CGdiObject::Detach() {
  HGDIOBJ h = m_hObject;
  // The map drops the entry only if it still names this wrapper, so another wrapper attached later
  // to the same handle keeps its place.
  if (h != nullptr) afx::GdiObjects().Remove(h, this);
  m_hObject = nullptr;
  return h;
}

BOOL CGdiObject::DeleteObject() {
  if (m_hObject == nullptr) return FALSE;
  // Detach runs first, so the map has forgotten the handle before it is destroyed and its value
  // can be reused for a new object.
  return ::DeleteObject(Detach());
}

int CGdiObject::GetObject(int size, LPVOID buffer) const { return ::GetObject(m_hObject, size, buffer); }

BOOL CGdiObject::CreateStockObject(int index) { return Attach(::GetStockObject(index)); }

// Returns null for a null handle. A wrapper made here inside a message handler goes away when the
// outermost handler returns, so callers should not keep the pointer.
CGdiObject* PASCAL CGdiObject::FromHandle(HGDIOBJ object) {
  return afx::GdiObjects().Lookup(object, [](void* h) -> CGdiObject* {
    CGdiObject* o;
    // The wrapper's class must match the kind of handle, because the SelectObject overloads
    // downcast the result without a check.
    switch (::GetObjectType(h)) {
      case OBJ_PEN: o = new CPen; break;
      case OBJ_BRUSH: o = new CBrush; break;
      case OBJ_FONT: o = new CFont; break;
      case OBJ_BITMAP: o = new CBitmap; break;
      case OBJ_REGION: o = new CRgn; break;
      case OBJ_PAL: o = new CPalette; break;
      default: o = new CGdiObject; break;
    }
    // The handle is stored directly rather than through Attach, which would enter this temporary
    // wrapper in the map as a permanent one.
    o->m_hObject = h;
    return o;
  });
}

CPen::CPen(int style, int width, COLORREF color) { CreatePen(style, width, color); }
BOOL CPen::CreatePen(int style, int width, COLORREF color) { return Attach(::CreatePen(style, width, color)); }

CBrush::CBrush(COLORREF color) { CreateSolidBrush(color); }
BOOL CBrush::CreateSolidBrush(COLORREF color) { return Attach(::CreateSolidBrush(color)); }
// Makes a brush of its own from the colour as it is now, so the wrapper may delete it; a later
// change of the system colour does not reach it.
BOOL CBrush::CreateSysColorBrush(int index) { return Attach(::CreateSolidBrush(::GetSysColor(index))); }

BOOL CFont::CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic,
                       BYTE underline, BYTE strikeOut, BYTE charSet, BYTE outPrecision, BYTE clipPrecision,
                       BYTE quality, BYTE pitchAndFamily, LPCSTR faceName) {
  return Attach(::CreateFont(height, width, escapement, orientation, weight, italic, underline, strikeOut, charSet,
                             outPrecision, clipPrecision, quality, pitchAndFamily, faceName));
}
BOOL CFont::CreateFontIndirect(const LOGFONT* font) { return Attach(::CreateFontIndirect(font)); }
// A pointSize of 120 means 12 points: 120 * 96 / 720 = 16, passed as -16. The minus sign makes the
// font mapper match character height instead of cell height. The device context is not consulted.
BOOL CFont::CreatePointFont(int pointSize, LPCSTR faceName, CDC*) {
  // Tenths of a point at the screen's 96 pixels per inch, as a character height.
  int height = -MulDiv(pointSize, 96, 720);
  return CreateFont(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                    DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, faceName);
}

BOOL CBitmap::LoadBitmapFrom(HINSTANCE module, UINT id) {
  return Attach(::LoadBitmap(module, MAKEINTRESOURCE(id)));
}
BOOL CBitmap::CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  return Attach(::CreateBitmap(width, height, planes, bitsPerPixel, bits));
}
BOOL CBitmap::CreateCompatibleBitmap(CDC* dc, int width, int height) {
  return Attach(::CreateCompatibleBitmap(dc != nullptr ? dc->m_hDC : nullptr, width, height));
}

BOOL CRgn::CreateRectRgn(int left, int top, int right, int bottom) {
  return Attach(::CreateRectRgn(left, top, right, bottom));
}
BOOL CRgn::CreateRectRgnIndirect(LPCRECT rect) { return Attach(::CreateRectRgnIndirect(rect)); }
BOOL CRgn::CreateEllipticRgn(int left, int top, int right, int bottom) {
  return Attach(::CreateEllipticRgn(left, top, right, bottom));
}
BOOL CRgn::CreatePolygonRgn(const POINT* points, int count, int fillMode) {
  return Attach(::CreatePolygonRgn(points, count, fillMode));
}
// The result replaces the region this object already holds, so one must have been created
// beforehand, even if only an empty one. A null b suits RGN_COPY, which uses only the first
// source.
int CRgn::CombineRgn(const CRgn* a, const CRgn* b, int mode) {
  return ::CombineRgn(*this, a != nullptr ? static_cast<HRGN>(*a) : nullptr,
                      b != nullptr ? static_cast<HRGN>(*b) : nullptr, mode);
}
int CRgn::OffsetRgn(int dx, int dy) { return ::OffsetRgn(*this, dx, dy); }
BOOL CRgn::PtInRegion(int x, int y) const { return m_hObject != nullptr && ::PtInRegion(*this, x, y); }
int CRgn::GetRgnBox(LPRECT rect) const { return ::GetRgnBox(*this, rect); }

BOOL CPalette::CreatePalette(const LOGPALETTE* palette) { return Attach(::CreatePalette(palette)); }

// ---- Device contexts -----------------------------------------------------------------------------------------

CDC::~CDC() {
  // Meant for contexts that DeleteDC may destroy, such as memory ones. Contexts borrowed from a
  // window are detached by their derived destructors, so m_hDC is already null by the time this
  // runs.
  if (m_hDC != nullptr) DeleteDC();
}

BOOL CDC::Attach(HDC dc) {
  if (dc == nullptr) return FALSE;
  // Both handles are always set and cleared together here, so output and attribute queries refer
  // to the same context.
  m_hDC = m_hAttribDC = dc;
  afx::DeviceContexts().Add(dc, this);
  return TRUE;
}

HDC CDC::Detach() {
  HDC dc = m_hDC;
  if (dc != nullptr) afx::DeviceContexts().Remove(dc, this);
  m_hDC = m_hAttribDC = nullptr;
  return dc;
}

// As with GDI objects, the new wrapper gets its handle without Attach and so stays temporary.
CDC* PASCAL CDC::FromHandle(HDC dc) {
  return afx::DeviceContexts().Lookup(dc, [](void* h) {
    CDC* d = new CDC;
    d->m_hDC = d->m_hAttribDC = static_cast<HDC>(h);
    return d;
  });
}

// A null argument asks for a memory context compatible with the screen.
BOOL CDC::CreateCompatibleDC(CDC* dc) { return Attach(::CreateCompatibleDC(dc != nullptr ? dc->m_hDC : nullptr)); }

BOOL CDC::DeleteDC() {
  if (m_hDC == nullptr) return FALSE;
  return ::DeleteDC(Detach());
}

int CDC::SaveDC() { return ::SaveDC(m_hDC); }
BOOL CDC::RestoreDC(int saved) { return ::RestoreDC(m_hDC, saved); }
int CDC::GetDeviceCaps(int index) const { return ::GetDeviceCaps(m_hDC, index); }

namespace {
HGDIOBJ HandleOf(const CGdiObject* o) { return o != nullptr ? o->m_hObject : nullptr; }
}  // namespace

// Returns the pen that was selected before, which the caller normally selects back before deleting
// its own. If the program wrapped that pen, its own object comes back; otherwise a temporary
// wrapper does. When the call fails, the null handle becomes a null pointer.
CPen* CDC::SelectObject(CPen* pen) {
  return static_cast<CPen*>(CGdiObject::FromHandle(::SelectObject(m_hDC, HandleOf(pen))));
}
CBrush* CDC::SelectObject(CBrush* brush) {
  return static_cast<CBrush*>(CGdiObject::FromHandle(::SelectObject(m_hDC, HandleOf(brush))));
}
CFont* CDC::SelectObject(CFont* font) {
  return static_cast<CFont*>(CGdiObject::FromHandle(::SelectObject(m_hDC, HandleOf(font))));
}
CBitmap* CDC::SelectObject(CBitmap* bitmap) {
  return static_cast<CBitmap*>(CGdiObject::FromHandle(::SelectObject(m_hDC, HandleOf(bitmap))));
}
CGdiObject* CDC::SelectObject(CGdiObject* object) {
  return CGdiObject::FromHandle(::SelectObject(m_hDC, HandleOf(object)));
}
// A region becomes the clip area and there is no previous object to return, so the result is a
// region complexity code instead.
int CDC::SelectObject(CRgn* region) { return SelectClipRgn(region); }
CGdiObject* CDC::SelectStockObject(int index) {
  return CGdiObject::FromHandle(::SelectObject(m_hDC, ::GetStockObject(index)));
}
CPalette* CDC::SelectPalette(CPalette* palette, BOOL background) {
  HPALETTE old = ::SelectPalette(m_hDC, palette != nullptr ? static_cast<HPALETTE>(*palette) : nullptr, background);
  return static_cast<CPalette*>(CGdiObject::FromHandle(old));
}
UINT CDC::RealizePalette() { return ::RealizePalette(m_hDC); }
// A null region removes the clip region rather than clipping everything away.
int CDC::SelectClipRgn(CRgn* region) {
  return ::SelectClipRgn(m_hDC, region != nullptr ? static_cast<HRGN>(*region) : nullptr);
}
int CDC::IntersectClipRect(int left, int top, int right, int bottom) {
  return ::IntersectClipRect(m_hDC, left, top, right, bottom);
}
int CDC::GetClipBox(LPRECT rect) const { return ::GetClipBox(m_hDC, rect); }

// source may be null for raster operations that read no source, such as BLACKNESS or PATCOPY.
BOOL CDC::BitBlt(int x, int y, int width, int height, CDC* source, int xSource, int ySource, DWORD rop) {
  return ::BitBlt(m_hDC, x, y, width, height, source != nullptr ? source->m_hDC : nullptr, xSource, ySource, rop);
}
BOOL CDC::StretchBlt(int x, int y, int width, int height, CDC* source, int xSource, int ySource, int widthSource,
                     int heightSource, DWORD rop) {
  return ::StretchBlt(m_hDC, x, y, width, height, source != nullptr ? source->m_hDC : nullptr, xSource, ySource,
                      widthSource, heightSource, rop);
}
BOOL CDC::PatBlt(int x, int y, int width, int height, DWORD rop) { return ::PatBlt(m_hDC, x, y, width, height, rop); }
COLORREF CDC::GetPixel(int x, int y) const { return ::GetPixel(m_hDC, x, y); }
COLORREF CDC::SetPixel(int x, int y, COLORREF color) { return ::SetPixel(m_hDC, x, y, color); }

void CDC::FillRect(LPCRECT rect, CBrush* brush) {
  ::FillRect(m_hDC, rect, brush != nullptr ? static_cast<HBRUSH>(*brush) : nullptr);
}
void CDC::FillSolidRect(LPCRECT rect, COLORREF color) {
  // The brush lives only for this call and is never selected into the context, so it can be
  // deleted at once and the current brush stays as it was.
  HBRUSH brush = ::CreateSolidBrush(color);
  ::FillRect(m_hDC, rect, brush);
  ::DeleteObject(brush);
}
void CDC::FillSolidRect(int x, int y, int width, int height, COLORREF color) {
  // Turns a size into edges: x 10, y 20, width 30 and height 40 give the rectangle 10, 20, 40, 60,
  // whose right and bottom edges are not painted.
  RECT r{x, y, x + width, y + height};
  FillSolidRect(&r, color);
}
void CDC::FrameRect(LPCRECT rect, CBrush* brush) {
  ::FrameRect(m_hDC, rect, brush != nullptr ? static_cast<HBRUSH>(*brush) : nullptr);
}
void CDC::DrawFocusRect(LPCRECT rect) { ::DrawFocusRect(m_hDC, rect); }
// Both arguments are dereferenced, so unlike in FillRect neither may be null.
BOOL CDC::FillRgn(CRgn* region, CBrush* brush) { return ::FillRgn(m_hDC, *region, *brush); }
BOOL CDC::Rectangle(int left, int top, int right, int bottom) { return ::Rectangle(m_hDC, left, top, right, bottom); }
BOOL CDC::Ellipse(int left, int top, int right, int bottom) { return ::Ellipse(m_hDC, left, top, right, bottom); }
BOOL CDC::Polygon(const POINT* points, int count) { return ::Polygon(m_hDC, points, count); }
CPoint CDC::MoveTo(int x, int y) {
  // Zeroed first, so a failed call returns the point 0, 0 and not stray values.
  POINT old{0, 0};
  ::MoveToEx(m_hDC, x, y, &old);
  return CPoint(old);
}
BOOL CDC::LineTo(int x, int y) { return ::LineTo(m_hDC, x, y); }
int CDC::SetPolyFillMode(int mode) { return ::SetPolyFillMode(m_hDC, mode); }
int CDC::SetROP2(int mode) { return ::SetROP2(m_hDC, mode); }

int CDC::SetBkMode(int mode) { return ::SetBkMode(m_hDC, mode); }
COLORREF CDC::SetBkColor(COLORREF color) { return ::SetBkColor(m_hDC, color); }
COLORREF CDC::SetTextColor(COLORREF color) { return ::SetTextColor(m_hDC, color); }
UINT CDC::SetTextAlign(UINT align) { return ::SetTextAlign(m_hDC, align); }
BOOL CDC::TextOut(int x, int y, LPCSTR text, int length) { return ::TextOut(m_hDC, x, y, text, length); }
// A length of -1 means the text is zero-terminated. With DT_CALCRECT the function draws nothing
// and writes the needed size into rect, which is why rect is not const.
int CDC::DrawText(LPCSTR text, int length, LPRECT rect, UINT format) {
  return ::DrawText(m_hDC, text, length, rect, format);
}
CSize CDC::GetTextExtent(LPCSTR text, int length) const {
  SIZE size{0, 0};
  ::GetTextExtentPoint32(m_hDC, text, length, &size);
  return CSize(size);
}
BOOL CDC::GetTextMetrics(LPTEXTMETRIC metrics) const { return ::GetTextMetrics(m_hDC, metrics); }

// The window must not be null. BeginPaint fills m_ps, which has to stay unchanged until the
// destructor gives it to EndPaint.
CPaintDC::CPaintDC(CWnd* window) : m_hWnd(window->m_hWnd) { Attach(::BeginPaint(m_hWnd, &m_ps)); }
CPaintDC::~CPaintDC() {
  // Detaching leaves nothing for the base destructor to delete; a context from BeginPaint is ended
  // with EndPaint, not DeleteDC.
  Detach();
  ::EndPaint(m_hWnd, &m_ps);
}

// A null window gives a context for the whole screen. The window handle is kept because ReleaseDC
// needs the same one later, when the CWnd may no longer hold it.
CClientDC::CClientDC(CWnd* window) : m_hWnd(window != nullptr ? window->m_hWnd : nullptr) {
  Attach(::GetDC(m_hWnd));
}
// Detach supplies the handle and empties the wrapper in one step, so the context is released here
// and the base destructor does not delete it as well.
CClientDC::~CClientDC() { ::ReleaseDC(m_hWnd, Detach()); }

// Covers the whole window, including title bar and borders, with the origin at the window's corner
// rather than that of the client area.
CWindowDC::CWindowDC(CWnd* window) : m_hWnd(window != nullptr ? window->m_hWnd : nullptr) {
  Attach(::GetWindowDC(m_hWnd));
}
CWindowDC::~CWindowDC() { ::ReleaseDC(m_hWnd, Detach()); }
