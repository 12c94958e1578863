// Drawing: pens and brushes, lines and shapes, rectangles and focus frames, bitmaps and blits, device-independent
// bitmaps and DrawDib.
#include "internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gui::internal {
namespace {

// Draws lines, shapes, rectangles and bitmaps pixel by pixel for the GDI and USER calls. A drawing
// call resolves its HDC to a DeviceContext first and returns its failure value if there is none.
// Pen and brush output goes through PutPixel and the fill helpers under dc->rop2, while blits and
// DIBs go through WriteRop with a raster operation passed by the caller. BitBlt and StretchBlt
// read the source into a buffer before writing; a DIB is checked by DibReader::open and then
// sampled by DrawDib. Surface pixels are 0xRRGGBB, but a COLORREF has red in its low byte, hence
// ToPixel and ToColor.
bool HasPen(DeviceContext& dc) { return dc.pen && dc.pen->style != PS_NULL; }
bool HasBrush(DeviceContext& dc) { return dc.brush && dc.brush->style != BS_NULL; }

// Stamps a square of the pen's width around the point. Width 3 covers offsets -1 to 1; an even
// width leans to the left and top, so width 2 covers -1 and 0. The caller must have checked
// HasPen, since dc.pen is dereferenced here.
void PenDot(DeviceContext& dc, int x, int y) {
  int w = std::max(1, dc.pen->width);
  uint32_t p = ToPixel(dc.pen->color);
  if (w == 1) {
    PutPixel(dc, x, y, p);
    return;
  }
  for (int dy = -(w / 2); dy < w - w / 2; ++dy)
    for (int dx = -(w / 2); dx < w - w / 2; ++dx) PutPixel(dc, x + dx, y + dy, p);
}

// Bresenham from (x0, y0) to (x1, y1), the last point excluded as on the platform.
void Line(DeviceContext& dc, int x0, int y0, int x1, int y1) {
  if (!HasPen(dc)) return;
  int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
  int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
  // err holds the combined error of both axes, with dy kept negative. From (0, 0) to (3, 1) it
  // starts at 3 - 1 = 2, and the loop paints (0, 0), (1, 0) and (2, 1), then stops on reaching (3,
  // 1).
  int err = dx + dy;
  while (x0 != x1 || y0 != y1) {
    PenDot(dc, x0, y0);
    // Both tests use the same e2, taken before err changes, so that one step can move along x and
    // y together.
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x0 += sx;
    }
    if (e2 <= dx) {
      err += dx;
      y0 += sy;
    }
  }
}

// Fills a region with the brush and outlines it with the pen (the outline: the region's own edge pixels).
void FillAndOutline(DeviceContext& dc, const Region& shape) {
  // The interior goes first because the outline lies inside the shape and has to cover the fill.
  if (HasBrush(dc)) FillRegionPixels(dc, shape, ToPixel(dc.brush->color));
  if (!HasPen(dc)) return;
  uint32_t p = ToPixel(dc.pen->color);
  int w = std::max(1, dc.pen->width);
  RECT b = shape.box;
  for (int y = b.top; y < b.bottom; ++y)
    for (int x = b.left; x < b.right; ++x) {
      if (!shape.contains(x, y)) continue;
      bool edge = false;
      // A pixel belongs to the outline when a step of 1 to w pixels left, right, up or down leaves
      // the shape. The outline therefore grows inward with the pen width and stays within
      // shape.box.
      for (int d = 1; d <= w && !edge; ++d)
        edge = !shape.contains(x - d, y) || !shape.contains(x + d, y) || !shape.contains(x, y - d) ||
               !shape.contains(x, y + d);
      if (edge) PutPixel(dc, x, y, p);
    }
}

}  // namespace

void Draw3dRect(DeviceContext& dc, RECT r, uint32_t topLeft, uint32_t bottomRight) {
  // The top row stops one pixel short, and so does the left column below, because the top-right
  // and bottom-left corners belong to the bottomRight colour.
  FillSpan(dc, r.left, r.right - 1, r.top, topLeft);
  for (int y = r.top; y < r.bottom - 1; ++y) PutPixel(dc, r.left, y, topLeft);
  FillSpan(dc, r.left, r.right, r.bottom - 1, bottomRight);
  for (int y = r.top; y < r.bottom; ++y) PutPixel(dc, r.right - 1, y, bottomRight);
}

void DrawButtonFace(DeviceContext& dc, RECT r, bool pressed) {
  FillRectPixels(dc, r, SysPixel(COLOR_BTNFACE));
  // A pressed button swaps the light and dark sides of both rings, which makes the face look
  // sunken. The inner ring is the same rectangle moved in by one pixel.
  if (pressed) {
    Draw3dRect(dc, r, 0x000000, 0xFFFFFF);
    Draw3dRect(dc, {r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, SysPixel(COLOR_BTNSHADOW),
               SysPixel(COLOR_3DLIGHT));
  } else {
    Draw3dRect(dc, r, 0xFFFFFF, 0x000000);
    Draw3dRect(dc, {r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, SysPixel(COLOR_3DLIGHT),
               SysPixel(COLOR_BTNSHADOW));
  }
}

}  // namespace gui::internal

using namespace gui::internal;

// ---- Pens, brushes, modes ------------------------------------------------------------------------------------

WINGDIAPI HPEN WINAPI CreatePen(int style, int width, COLORREF color) {
  GdiObject* o = NewObject(OBJ_PEN);
  o->style = style;
  // A width of 0 asks for the thinnest pen, so it is stored as 1. The mask below drops the high
  // byte of the COLORREF, which is not part of the colour.
  o->width = std::max(1, width);
  o->color = color & 0xFFFFFF;
  return HandleOf<HPEN>(o);
}

WINGDIAPI HBRUSH WINAPI CreateSolidBrush(COLORREF color) {
  GdiObject* o = NewObject(OBJ_BRUSH);
  o->style = BS_SOLID;
  o->color = color & 0xFFFFFF;
  return HandleOf<HBRUSH>(o);
}

WINGDIAPI HBRUSH WINAPI CreateBrushIndirect(const LOGBRUSH* lb) {
  if (!lb) return nullptr;
  GdiObject* o = NewObject(OBJ_BRUSH);
  // The drawing code tells just two kinds of brush apart, so any style except BS_NULL is stored as
  // a solid brush of lbColor.
  o->style = lb->lbStyle == BS_NULL ? BS_NULL : BS_SOLID;
  o->color = lb->lbColor & 0xFFFFFF;
  return HandleOf<HBRUSH>(o);
}

// Builds a setter that stores the new value unchecked and returns the previous one, which the
// caller can pass back later to restore the mode. A bad context gives 0.
#define DC_SETTER(name, type, field, what)                        \
  WINGDIAPI type WINAPI name(HDC hdc, type v) {                   \
    DeviceContext* dc = Context(hdc, what);                       \
    if (!dc) return 0;                                            \
    type old = static_cast<type>(dc->field);                      \
    dc->field = v;                                                \
    return old;                                                   \
  }
DC_SETTER(SetBkMode, int, bkMode, "SetBkMode")
DC_SETTER(SetROP2, int, rop2, "SetROP2")
DC_SETTER(SetPolyFillMode, int, polyFillMode, "SetPolyFillMode")
DC_SETTER(SetStretchBltMode, int, stretchMode, "SetStretchBltMode")
DC_SETTER(SetTextAlign, UINT, textAlign, "SetTextAlign")
#undef DC_SETTER

WINGDIAPI COLORREF WINAPI SetTextColor(HDC hdc, COLORREF c) {
  // The colour setters are written out because their failure value has to be CLR_INVALID: 0 is
  // black, a valid previous colour. They also mask off the high byte.
  DeviceContext* dc = Context(hdc, "SetTextColor");
  if (!dc) return CLR_INVALID;
  COLORREF old = dc->textColor;
  dc->textColor = c & 0xFFFFFF;
  return old;
}
WINGDIAPI COLORREF WINAPI SetBkColor(HDC hdc, COLORREF c) {
  DeviceContext* dc = Context(hdc, "SetBkColor");
  if (!dc) return CLR_INVALID;
  COLORREF old = dc->bkColor;
  dc->bkColor = c & 0xFFFFFF;
  return old;
}
WINGDIAPI int WINAPI GetBkMode(HDC hdc) {
  DeviceContext* dc = Context(hdc, "GetBkMode");
  return dc ? dc->bkMode : 0;
}
WINGDIAPI int WINAPI GetROP2(HDC hdc) {
  DeviceContext* dc = Context(hdc, "GetROP2");
  return dc ? dc->rop2 : 0;
}
WINGDIAPI COLORREF WINAPI GetTextColor(HDC hdc) {
  DeviceContext* dc = Context(hdc, "GetTextColor");
  return dc ? dc->textColor : CLR_INVALID;
}
WINGDIAPI COLORREF WINAPI GetBkColor(HDC hdc) {
  DeviceContext* dc = Context(hdc, "GetBkColor");
  return dc ? dc->bkColor : CLR_INVALID;
}

// ---- Lines and shapes ----------------------------------------------------------------------------------------

WINGDIAPI BOOL WINAPI MoveToEx(HDC hdc, int x, int y, LPPOINT old) {
  DeviceContext* dc = Context(hdc, "MoveToEx");
  if (!dc) return FALSE;
  if (old) *old = dc->position;
  dc->position = {x, y};
  return TRUE;
}

WINGDIAPI BOOL WINAPI LineTo(HDC hdc, int x, int y) {
  DeviceContext* dc = Ready(hdc, "LineTo");
  if (!dc) return FALSE;
  // Line leaves out its end point, so the next LineTo, which starts there, paints that pixel just
  // once. The position moves on even when a null pen drew nothing.
  Line(*dc, dc->position.x, dc->position.y, x, y);
  dc->position = {x, y};
  return TRUE;
}

WINGDIAPI BOOL WINAPI Polyline(HDC hdc, const POINT* pts, int n) {
  DeviceContext* dc = Ready(hdc, "Polyline");
  if (!dc || !pts || n < 2) return FALSE;
  // Consecutive segments share a point that is painted by the later one; the last point of the
  // whole line stays unpainted. The context's current position is neither used nor changed.
  for (int i = 0; i + 1 < n; ++i) Line(*dc, pts[i].x, pts[i].y, pts[i + 1].x, pts[i + 1].y);
  return TRUE;
}

WINGDIAPI BOOL WINAPI Rectangle(HDC hdc, int l, int t, int r, int b) {
  DeviceContext* dc = Ready(hdc, "Rectangle");
  if (!dc) return FALSE;
  // The corners may come in any order, but the fills and loops below need left <= right and top <=
  // bottom.
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  // Without a pen the platform's rectangle is one pixel smaller to the right and bottom.
  RECT inside = HasPen(*dc) ? RECT{l, t, r, b} : RECT{l, t, r - 1, b - 1};
  if (HasBrush(*dc)) FillRectPixels(*dc, inside, ToPixel(dc->brush->color));
  if (HasPen(*dc)) {
    uint32_t p = ToPixel(dc->pen->color);
    RECT outline{l, t, r, b};
    // A wide pen is drawn as nested one-pixel frames going inward. With width 3, a rectangle from
    // 0 to 10 gets frames at 0 to 10, 1 to 9 and 2 to 8, so nothing falls outside the given
    // corners.
    for (int i = 0; i < std::max(1, dc->pen->width); ++i) {
      FillSpan(*dc, outline.left, outline.right, outline.top, p);
      FillSpan(*dc, outline.left, outline.right, outline.bottom - 1, p);
      for (int y = outline.top; y < outline.bottom; ++y) {
        PutPixel(*dc, outline.left, y, p);
        PutPixel(*dc, outline.right - 1, y, p);
      }
      outline = {outline.left + 1, outline.top + 1, outline.right - 1, outline.bottom - 1};
    }
  }
  return TRUE;
}

WINGDIAPI BOOL WINAPI Ellipse(HDC hdc, int l, int t, int r, int b) {
  DeviceContext* dc = Ready(hdc, "Ellipse");
  if (!dc) return FALSE;
  FillAndOutline(*dc, Region::Ellipse(l, t, r, b));
  return TRUE;
}

WINGDIAPI BOOL WINAPI Polygon(HDC hdc, const POINT* pts, int n) {
  DeviceContext* dc = Ready(hdc, "Polygon");
  if (!dc || !pts || n < 2) return FALSE;
  if (HasBrush(*dc)) FillRegionPixels(*dc, Region::Polygon(pts, n, dc->polyFillMode), ToPixel(dc->brush->color));
  // The modulo closes the figure with an edge from the last point back to the first. As each edge
  // omits its end point, a corner is painted by the edge that starts there.
  for (int i = 0; i < n; ++i) Line(*dc, pts[i].x, pts[i].y, pts[(i + 1) % n].x, pts[(i + 1) % n].y);
  return TRUE;
}

WINGDIAPI COLORREF WINAPI GetPixel(HDC hdc, int x, int y) {
  DeviceContext* dc = Ready(hdc, "GetPixel");
  Surface* s = dc ? dc->surface() : nullptr;
  // A point outside the clipping has no colour to report, and neither has one that falls off the
  // surface once the origin is added below. CLR_INVALID cannot be confused with a colour, as its
  // high byte is set.
  if (!s || !dc->allows(x, y)) return CLR_INVALID;
  if (dc->kind == DeviceContext::Kind::Desktop) return ToColor(ScreenPixel(x, y));
  int sx = x + dc->origin.x, sy = y + dc->origin.y;
  if (sx < 0 || sy < 0 || sx >= s->width || sy >= s->height) return CLR_INVALID;
  return ToColor(s->row(sy)[sx]);
}

WINGDIAPI COLORREF WINAPI SetPixel(HDC hdc, int x, int y, COLORREF c) {
  DeviceContext* dc = Ready(hdc, "SetPixel");
  if (!dc) return CLR_INVALID;
  // PutPixel works under the context's drawing mode, but SetPixel must store the plain colour. The
  // mode is switched to R2_COPYPEN for this one pixel and put back afterwards.
  int rop = dc->rop2;
  dc->rop2 = R2_COPYPEN;
  PutPixel(*dc, x, y, ToPixel(c));
  dc->rop2 = rop;
  return c & 0xFFFFFF;
}

// ---- USER's rectangle helpers --------------------------------------------------------------------------------

namespace {
// Accepts the USER convention that a small value is a system colour index plus one: 16 stands for
// index 15, COLOR_BTNFACE. Any other value must be a brush object; a pen or bitmap handle gives
// null, on which FillRect and FrameRect return 0.
GdiObject* BrushOf(HBRUSH hbr, const char* what) {
  uintptr_t v = reinterpret_cast<uintptr_t>(hbr);
  if (v && v <= 31) return Object(GetSysColorBrush(static_cast<int>(v - 1)), what);  // (HBRUSH)(COLOR_x + 1)
  GdiObject* o = Object(hbr, what);
  return o && o->type == OBJ_BRUSH ? o : nullptr;
}
}  // namespace

WINUSERAPI int WINAPI FillRect(HDC hdc, const RECT* r, HBRUSH hbr) {
  DeviceContext* dc = Ready(hdc, "FillRect");
  GdiObject* b = BrushOf(hbr, "FillRect");
  if (!dc || !r || !b) return 0;
  // A null brush paints nothing yet counts as success. Otherwise the fill ignores the drawing
  // mode, which is saved and restored around it.
  if (b->style != BS_NULL) {
    int rop = dc->rop2;
    dc->rop2 = R2_COPYPEN;
    FillRectPixels(*dc, *r, ToPixel(b->color));
    dc->rop2 = rop;
  }
  return 1;
}

WINUSERAPI int WINAPI FrameRect(HDC hdc, const RECT* r, HBRUSH hbr) {
  DeviceContext* dc = Ready(hdc, "FrameRect");
  GdiObject* b = BrushOf(hbr, "FrameRect");
  if (!dc || !r || !b) return 0;
  if (EmptyRect(*r) || b->style == BS_NULL) return 1;
  int rop = dc->rop2;
  dc->rop2 = R2_COPYPEN;
  uint32_t p = ToPixel(b->color);
  FillSpan(*dc, r->left, r->right, r->top, p);
  FillSpan(*dc, r->left, r->right, r->bottom - 1, p);
  // The columns write the four corner pixels a second time. That does no harm in copy mode, but
  // under an inverting mode the second write would undo the first.
  for (int y = r->top; y < r->bottom; ++y) {
    PutPixel(*dc, r->left, y, p);
    PutPixel(*dc, r->right - 1, y, p);
  }
  dc->rop2 = rop;
  return 1;
}

WINUSERAPI BOOL WINAPI InvertRect(HDC hdc, const RECT* r) {
  DeviceContext* dc = Ready(hdc, "InvertRect");
  if (!dc || !r) return FALSE;
  // Clipping to the bounds first keeps the loops short when the caller passes a rectangle far
  // larger than the context.
  RECT b = Intersect(*r, dc->bounds());
  for (int y = b.top; y < b.bottom; ++y)
    for (int x = b.left; x < b.right; ++x) InvertPixel(*dc, x, y);
  return TRUE;
}

WINUSERAPI BOOL WINAPI DrawFocusRect(HDC hdc, const RECT* r) {
  DeviceContext* dc = Ready(hdc, "DrawFocusRect");
  if (!dc || !r || EmptyRect(*r)) return FALSE;
  // Every other pixel of the frame, inverted, so that a second call takes it away.
  for (int x = r->left; x < r->right; ++x) {
    if (((x - r->left) & 1) == 0) InvertPixel(*dc, x, r->top);
    // The dots follow the parity of the distance from the top-left corner, x and y offsets added,
    // so the pattern runs on evenly around the corners. In a frame 4 pixels high the bottom row
    // has offset 3 and inverts the odd columns. The height test keeps a one-row frame from being
    // inverted twice, which would erase it.
    if (r->bottom - 1 > r->top && ((x - r->left + r->bottom - 1 - r->top) & 1) == 0) InvertPixel(*dc, x, r->bottom - 1);
  }
  // The columns leave out the first and last row, whose corner pixels are already done; inverting
  // them again would clear them. The width test guards a one-column frame in the same way.
  for (int y = r->top + 1; y < r->bottom - 1; ++y) {
    if (((y - r->top) & 1) == 0) InvertPixel(*dc, r->left, y);
    if (r->right - 1 > r->left && ((y - r->top + r->right - 1 - r->left) & 1) == 0) InvertPixel(*dc, r->right - 1, y);
  }
  return TRUE;
}

WINUSERAPI BOOL WINAPI DrawEdge(HDC hdc, LPRECT r, UINT edge, UINT flags) {
  DeviceContext* dc = Ready(hdc, "DrawEdge");
  if (!dc || !r) return FALSE;
  RECT box = *r;
  // Draws one ring on the sides chosen by the BF_ flags and then shrinks box, so the next call
  // draws just inside it. The bottom and right sides come last and take the corners they share
  // with the top and left.
  auto ring = [&](uint32_t tl, uint32_t br) {
    if (flags & BF_TOP) FillSpan(*dc, box.left, box.right, box.top, tl);
    if (flags & BF_LEFT)
      for (int y = box.top; y < box.bottom; ++y) PutPixel(*dc, box.left, y, tl);
    if (flags & BF_BOTTOM) FillSpan(*dc, box.left, box.right, box.bottom - 1, br);
    if (flags & BF_RIGHT)
      for (int y = box.top; y < box.bottom; ++y) PutPixel(*dc, box.right - 1, y, br);
    box = {box.left + 1, box.top + 1, box.right - 1, box.bottom - 1};
  };
  uint32_t white = 0xFFFFFF, light = SysPixel(COLOR_3DLIGHT), shadow = SysPixel(COLOR_BTNSHADOW), dark = 0;
  // The outer bits must be tested before the inner ones because each ring shrinks box. EDGE_RAISED
  // sets both raised bits, so it gives a light and dark ring with a white and shadow ring inside.
  if (edge & BDR_RAISEDOUTER) ring(light, dark);
  if (edge & BDR_SUNKENOUTER) ring(shadow, white);
  if (edge & BDR_RAISEDINNER) ring(white, shadow);
  if (edge & BDR_SUNKENINNER) ring(dark, light);
  // The caller's rectangle is left alone unless BF_ADJUST is set; then it becomes the area inside
  // the rings.
  if (flags & BF_ADJUST) *r = box;
  return TRUE;
}

// ---- Bitmaps and blits ---------------------------------------------------------------------------------------

WINGDIAPI HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy) {
  // The product is taken in 64 bits so that it cannot overflow before the comparison. The limit is
  // 67108864 pixels, which 8192 by 8192 just meets. A zero width or height is accepted.
  if (!Context(hdc, "CreateCompatibleBitmap") || cx < 0 || cy < 0 || static_cast<int64_t>(cx) * cy > (1 << 26))
    return nullptr;
  GdiObject* o = NewObject(OBJ_BITMAP);
  o->surface = std::make_shared<Surface>();
  o->surface->resize(cx, cy, 0);
  o->bitsPixel = 32;
  return HandleOf<HBITMAP>(o);
}

WINGDIAPI HBITMAP WINAPI CreateBitmap(int w, int h, UINT planes, UINT bits, const VOID* data) {
  if (w < 0 || h < 0 || planes != 1 || (bits != 24 && bits != 32 && bits != 1) ||
      static_cast<int64_t>(w) * h > (1 << 26))
    return nullptr;
  GdiObject* o = NewObject(OBJ_BITMAP);
  o->surface = std::make_shared<Surface>();
  o->surface->resize(w, h, 0);
  o->bitsPixel = static_cast<int>(bits);
  if (data && bits != 1) {
    const BYTE* p = static_cast<const BYTE*>(data);
    // Rows of CreateBitmap data are padded to 16 bits, not to 32 as in a DIB. Three pixels at 24
    // bits are 72 bits, which gives 10 bytes here and would give 12 in a DIB.
    int stride = ((w * static_cast<int>(bits) + 15) / 16) * 2;
    int step = static_cast<int>(bits) / 8;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const BYTE* q = p + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * step;
        // The bytes come in the order blue, green, red, which builds a 0xRRGGBB pixel. The fourth
        // byte of 32-bit data is dropped.
        o->surface->row(y)[x] = q[0] | (q[1] << 8) | (q[2] << 16);
      }
  }
  return HandleOf<HBITMAP>(o);
}

namespace {

// Combines one pixel. The masks clear the high byte that an inversion would otherwise set, so
// surface pixels stay within 24 bits. A code not listed here behaves like SRCCOPY.
uint32_t Rop(DWORD rop, uint32_t dst, uint32_t src, uint32_t pat) {
  switch (rop) {
    case SRCCOPY: return src;
    case SRCPAINT: return dst | src;
    case SRCAND: return dst & src;
    case SRCINVERT: return (dst ^ src) & 0xFFFFFF;
    case NOTSRCCOPY: return ~src & 0xFFFFFF;
    case DSTINVERT: return ~dst & 0xFFFFFF;
    case PATCOPY: return pat;
    case PATINVERT: return (dst ^ pat) & 0xFFFFFF;
    case BLACKNESS: return 0;
    case WHITENESS: return 0xFFFFFF;
  }
  return src;
}

// Must agree with Rop: the codes named here are those whose result ignores src. A code unknown to
// Rop copies the source and so counts as needing one. If a new case that ignores src were missing
// here, BitBlt would refuse it without a source context.
bool NeedsSource(DWORD rop) { return rop != PATCOPY && rop != PATINVERT && rop != BLACKNESS && rop != WHITENESS && rop != DSTINVERT; }

void WriteRop(DeviceContext& dc, int x, int y, uint32_t src, DWORD rop) {
  Surface* s = dc.surface();
  if (!s || !dc.allows(x, y)) return;
  // The clip test above takes context coordinates, while the surface is indexed after adding the
  // origin. Both checks are needed, as the row access itself relies on sx and sy being in range.
  int sx = x + dc.origin.x, sy = y + dc.origin.y;
  if (sx < 0 || sy < 0 || sx >= s->width || sy >= s->height) return;
  uint32_t& d = s->row(sy)[sx];
  // Without a usable brush the pattern counts as 0, so PATCOPY paints black and PATINVERT leaves
  // the pixel as it is.
  uint32_t pat = dc.brush && dc.brush->style != BS_NULL ? ToPixel(dc.brush->color) : 0;
  d = Rop(rop, d, src, pat);
}

// A source pixel of a context, or none when it lies outside its surface.
bool ReadPixel(DeviceContext& dc, int x, int y, uint32_t* out) {
  Surface* s = dc.surface();
  if (!s) return false;
  int sx = x + dc.origin.x, sy = y + dc.origin.y;
  if (sx < 0 || sy < 0 || sx >= s->width || sy >= s->height) return false;
  if (dc.kind == DeviceContext::Kind::Desktop) {
    *out = ScreenPixel(sx, sy);
    return true;
  }
  *out = s->row(sy)[sx];
  return true;
}

}  // namespace

WINGDIAPI BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop) {
  DeviceContext* dc = Ready(hdc, "BitBlt");
  if (!dc) return FALSE;
  // Operations that ignore the source may be called with a null hdcSrc, so the source context is
  // looked up just for the others.
  DeviceContext* src = NeedsSource(rop) ? Ready(hdcSrc, "BitBlt") : nullptr;
  if (NeedsSource(rop) && !src) return FALSE;
  // Copy through a buffer so that a blit within one surface reads the pixels as they were.
  std::vector<std::pair<bool, uint32_t>> buffer(static_cast<size_t>(std::max(0, cx)) * std::max(0, cy));
  if (src)
    for (int j = 0; j < cy; ++j)
      for (int i = 0; i < cx; ++i) {
        auto& b = buffer[static_cast<size_t>(j) * cx + i];
        b.first = ReadPixel(*src, x1 + i, y1 + j, &b.second);
      }
  RECT reach = Intersect(RECT{x, y, x + cx, y + cy}, dc->bounds());
  for (int yy = reach.top; yy < reach.bottom; ++yy)
    for (int xx = reach.left; xx < reach.right; ++xx) {
      // The buffer is laid out for the whole rectangle, so the index counts from x and y and not
      // from the clipped reach.
      auto& b = buffer[static_cast<size_t>(yy - y) * cx + (xx - x)];
      // A source pixel outside its surface leaves the destination untouched. The test for src
      // matters: without a source no entry was filled, first is false throughout, and a pattern
      // fill would draw nothing.
      if (src && !b.first) continue;
      WriteRop(*dc, xx, yy, b.second, rop);
    }
  return TRUE;
}

WINGDIAPI BOOL WINAPI StretchBlt(HDC hdc, int xd, int yd, int wd, int hd, HDC hdcSrc, int xs, int ys, int ws,
                                 int hs, DWORD rop) {
  if (wd == ws && hd == hs) return BitBlt(hdc, xd, yd, wd, hd, hdcSrc, xs, ys, rop);
  DeviceContext* dc = Ready(hdc, "StretchBlt");
  DeviceContext* src = Ready(hdcSrc, "StretchBlt");
  if (!dc || !src || wd == 0 || hd == 0) return FALSE;
  int aw = std::abs(wd), ah = std::abs(hd);
  std::vector<std::pair<bool, uint32_t>> buffer(static_cast<size_t>(aw) * ah);
  for (int j = 0; j < ah; ++j)
    for (int i = 0; i < aw; ++i) {
      // A negative width or height mirrors the picture. The buffer stays in left-to-right,
      // top-to-bottom order of the destination, and just the source position is counted from the
      // other end.
      int di = wd < 0 ? aw - 1 - i : i, dj = hd < 0 ? ah - 1 - j : j;
      // Samples at the middle of each destination pixel. Stretching 2 source pixels to 4 gives
      // 2/8, 6/8, 10/8 and 14/8, so columns 0, 0, 1, 1. The 64-bit product prevents overflow with
      // large sizes.
      int sx = xs + static_cast<int>((static_cast<int64_t>(di) * 2 + 1) * ws / (2 * aw));
      int sy = ys + static_cast<int>((static_cast<int64_t>(dj) * 2 + 1) * hs / (2 * ah));
      auto& b = buffer[static_cast<size_t>(j) * aw + i];
      b.first = ReadPixel(*src, sx, sy, &b.second);
    }
  // With a negative width xd is the rightmost column: xd = 10 and wd = -4 give left = 7 and cover
  // columns 7 to 10. The height works likewise.
  int left = wd < 0 ? xd + wd + 1 : xd, top = hd < 0 ? yd + hd + 1 : yd;
  for (int j = 0; j < ah; ++j)
    for (int i = 0; i < aw; ++i) {
      auto& b = buffer[static_cast<size_t>(j) * aw + i];
      if (b.first) WriteRop(*dc, left + i, top + j, b.second, rop);
    }
  return TRUE;
}

WINGDIAPI BOOL WINAPI PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop) {
  DeviceContext* dc = Ready(hdc, "PatBlt");
  if (!dc) return FALSE;
  // A negative size extends to the left or upward, so the origin moves and the size turns
  // positive: x = 10 with w = -4 becomes x = 6 with w = 4.
  if (w < 0) {
    x += w;
    w = -w;
  }
  if (h < 0) {
    y += h;
    h = -h;
  }
  RECT reach = Intersect(RECT{x, y, x + w, y + h}, dc->bounds());
  // There is no source here, so WriteRop gets 0 for it. The pattern, inversion, black and white
  // operations do not look at that value.
  for (int yy = reach.top; yy < reach.bottom; ++yy)
    for (int xx = reach.left; xx < reach.right; ++xx) WriteRop(*dc, xx, yy, 0, rop);
  return TRUE;
}

// ---- Device-independent bitmaps ------------------------------------------------------------------------------

namespace {

// Reads pixels out of a DIB after checking that its header and bits hold together.
struct DibReader {
  // The three pointers refer to the caller's memory and own nothing, so a reader must not outlive
  // the header and bits it was opened on.
  const BITMAPINFOHEADER* h = nullptr;
  const RGBQUAD* colours = nullptr;
  const BYTE* bits = nullptr;
  int width = 0, height = 0, bpp = 0;
  bool bottomUp = true;
  size_t stride = 0;

  // Checks the header and works out where the colours and pixels lie. It has to return true before
  // at() is called; after a failure the fields may be only partly set.
  bool open(const BITMAPINFOHEADER* header, const void* data) {
    h = header;
    if (!h || h->biSize < sizeof(BITMAPINFOHEADER) || h->biPlanes != 1 || h->biCompression != BI_RGB) return false;
    bpp = h->biBitCount;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;
    width = h->biWidth;
    // A positive height means that the bottom row is stored first, a negative one that the top row
    // is. From here on height is the plain row count.
    bottomUp = h->biHeight > 0;
    height = bottomUp ? h->biHeight : -h->biHeight;
    if (width <= 0 || height <= 0 || static_cast<int64_t>(width) * height > (1 << 26)) return false;
    // DIB rows are padded to 4 bytes: 3 pixels at 24 bits are 72 bits and take 12 bytes.
    stride = ((static_cast<size_t>(width) * bpp + 31) / 32) * 4;
    // The colour table starts after biSize bytes, not after sizeof(BITMAPINFOHEADER), because
    // later header versions are longer.
    colours = reinterpret_cast<const RGBQUAD*>(reinterpret_cast<const BYTE*>(h) + h->biSize);
    // A biClrUsed of 0 means a full table, such as 256 entries at 8 bits. The count matters when
    // data is null: the DIB is then taken as packed, with its pixels right behind the table.
    size_t ncol = bpp <= 8 ? (h->biClrUsed ? h->biClrUsed : (1u << bpp)) : 0;
    bits = data ? static_cast<const BYTE*>(data) : reinterpret_cast<const BYTE*>(colours + ncol);
    return true;
  }
  // (x, y) top-down.
  uint32_t at(int x, int y) const {
    // Callers count rows from the top, so for a bottom-up DIB of height 10 row 0 is the tenth row
    // in memory. Nothing is range-checked here; x and y must lie within width and height.
    const BYTE* row = bits + stride * static_cast<size_t>(bottomUp ? height - 1 - y : y);
    switch (bpp) {
      case 24: {
        const BYTE* p = row + static_cast<size_t>(x) * 3;
        return p[0] | (p[1] << 8) | (p[2] << 16);
      }
      case 32: {
        const BYTE* p = row + static_cast<size_t>(x) * 4;
        return p[0] | (p[1] << 8) | (p[2] << 16);
      }
      default: {
        // Within a byte the leftmost pixel sits in the highest bits. At 1 bit, x = 10 is in byte 1
        // at shift 5; at 4 bits, an even x is the upper half.
        int index = bpp == 8 ? row[x] : bpp == 4 ? (row[x / 2] >> ((x & 1) ? 0 : 4)) & 0xF : (row[x / 8] >> (7 - x % 8)) & 1;
        const RGBQUAD& q = colours[index];
        return q.rgbBlue | (q.rgbGreen << 8) | (q.rgbRed << 16);
      }
    }
  }
};

// Draws the DIB's source rectangle (top-down coordinates) into the destination, stretched (nearest pixel).
int DrawDib(DeviceContext& dc, const DibReader& dib, int xd, int yd, int wd, int hd, int xs, int ys, int ws, int hs,
            DWORD rop) {
  if (wd == 0 || hd == 0 || ws <= 0 || hs <= 0) return 0;
  int aw = std::abs(wd), ah = std::abs(hd);
  int left = wd < 0 ? xd + wd + 1 : xd, top = hd < 0 ? yd + hd + 1 : yd;
  // Walking just the part within the bounds keeps a hugely stretched DIB from costing time for
  // pixels that cannot show. The offsets are still taken from left and top, so clipping does not
  // shift the picture.
  RECT reach = Intersect(RECT{left, top, left + aw, top + ah}, dc.bounds());
  for (int y = reach.top; y < reach.bottom; ++y) {
    int j = y - top;
    if (hd < 0) j = ah - 1 - j;
    int sy = ys + static_cast<int>((static_cast<int64_t>(j) * 2 + 1) * hs / (2 * ah));
    // A source rectangle may reach beyond the DIB. Such rows and columns are skipped, which keeps
    // at() in range and leaves the destination pixels as they were.
    if (sy < 0 || sy >= dib.height) continue;
    for (int x = reach.left; x < reach.right; ++x) {
      int i = x - left;
      if (wd < 0) i = aw - 1 - i;
      int sx = xs + static_cast<int>((static_cast<int64_t>(i) * 2 + 1) * ws / (2 * aw));
      if (sx < 0 || sx >= dib.width) continue;
      WriteRop(dc, x, y, dib.at(sx, sy), rop);
    }
  }
  return hs;
}

}  // namespace

WINGDIAPI int WINAPI StretchDIBits(HDC hdc, int xd, int yd, int wd, int hd, int xs, int ys, int ws, int hs,
                                   const VOID* bits, const BITMAPINFO* bmi, UINT, DWORD rop) {
  DeviceContext* dc = Ready(hdc, "StretchDIBits");
  DibReader dib;
  if (!dc || !bmi || !dib.open(&bmi->bmiHeader, bits)) return 0;
  // The source rectangle's y counts from the bottom row of a bottom-up DIB.
  int top = dib.bottomUp ? dib.height - ys - hs : ys;
  return DrawDib(*dc, dib, xd, yd, wd, hd, xs, top, ws, hs, rop);
}

WINGDIAPI int WINAPI SetDIBitsToDevice(HDC hdc, int xd, int yd, DWORD w, DWORD h, int xs, int ys, UINT, UINT lines,
                                       const VOID* bits, const BITMAPINFO* bmi, UINT) {
  DeviceContext* dc = Ready(hdc, "SetDIBitsToDevice");
  DibReader dib;
  if (!dc || !bmi || !dib.open(&bmi->bmiHeader, bits)) return 0;
  // DrawDib wants the top row of the source. For a bottom-up DIB of height 100, ys = 10 and h = 20
  // mean rows 10 to 29 from the bottom, which start at row 70 from the top.
  int top = dib.bottomUp ? dib.height - ys - static_cast<int>(h) : ys;
  // With equal source and destination sizes the sampling in DrawDib maps each pixel to itself, so
  // nothing is stretched.
  DrawDib(*dc, dib, xd, yd, static_cast<int>(w), static_cast<int>(h), xs, top, static_cast<int>(w),
          static_cast<int>(h), SRCCOPY);
  return static_cast<int>(lines);
}

WINGDIAPI HBITMAP WINAPI CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* h, DWORD init, const VOID* bits,
                                        const BITMAPINFO* bmi, UINT) {
  if (!h) return nullptr;
  HBITMAP bm = CreateCompatibleBitmap(hdc ? hdc : nullptr, h->biWidth, std::abs(h->biHeight));
  if (!bm) {
    // Without a context the bitmap is still made.
    bm = CreateBitmap(h->biWidth, std::abs(h->biHeight), 1, 32, nullptr);
  }
  // The picture is copied just when CBM_INIT and a BITMAPINFO are given. If that DIB then fails to
  // open, the caller still gets the bitmap, without the picture.
  if (!bm || !(init & CBM_INIT) || !bmi) return bm;
  DibReader dib;
  if (!dib.open(&bmi->bmiHeader, bits)) return bm;
  GdiObject* o = Object(bm, "CreateDIBitmap");
  // The bitmap's size comes from h but the pixels are described by bmi. The two headers may
  // differ, so the loops stop at the smaller size.
  for (int y = 0; y < dib.height && y < o->surface->height; ++y)
    for (int x = 0; x < dib.width && x < o->surface->width; ++x) o->surface->row(y)[x] = dib.at(x, y);
  return bm;
}

WINGDIAPI int WINAPI GetDIBits(HDC, HBITMAP hbm, UINT start, UINT lines, LPVOID out, LPBITMAPINFO bmi, UINT) {
  GdiObject* o = Object(hbm, "GetDIBits");
  if (!o || o->type != OBJ_BITMAP || !bmi) return 0;
  BITMAPINFOHEADER& h = bmi->bmiHeader;
  Surface& s = *o->surface;
  if (!out) {
    // Only the header is asked for.
    h.biWidth = s.width;
    h.biHeight = s.height;
    h.biPlanes = 1;
    // A depth set by the caller is kept, so that biSizeImage below fits the format it is about to
    // request. Otherwise a 24-bit bitmap reports 24 and the rest report 32.
    if (!h.biBitCount) h.biBitCount = static_cast<WORD>(o->bitsPixel == 24 ? 24 : 32);
    h.biCompression = BI_RGB;
    h.biSizeImage = static_cast<DWORD>(((s.width * h.biBitCount + 31) / 32) * 4 * s.height);
    return 1;
  }
  int bpp = h.biBitCount;
  if (bpp != 24 && bpp != 32) return 0;
  size_t stride = ((static_cast<size_t>(s.width) * bpp + 31) / 32) * 4;
  // The caller's sign of biHeight picks the row order of the output. The header query above stores
  // a positive height, so passing that header back yields bottom-up rows.
  bool bottomUp = h.biHeight > 0;
  BYTE* dst = static_cast<BYTE*>(out);
  UINT done = 0;
  // Lines past the end of the bitmap are not written, and done counts those that were: start = 90
  // and lines = 20 on a height of 100 return 10.
  for (UINT line = start; line < start + lines && static_cast<int>(line) < s.height; ++line, ++done) {
    int y = bottomUp ? s.height - 1 - static_cast<int>(line) : static_cast<int>(line);
    // The output starts with the first requested line, so the buffer needs room for the requested
    // lines and not for the whole bitmap.
    BYTE* row = dst + stride * (line - start);
    for (int x = 0; x < s.width; ++x) {
      uint32_t p = s.row(y)[x];
      BYTE* q = row + static_cast<size_t>(x) * (bpp / 8);
      q[0] = p & 0xFF;
      q[1] = (p >> 8) & 0xFF;
      q[2] = (p >> 16) & 0xFF;
      if (bpp == 32) q[3] = 0;
    }
  }
  return static_cast<int>(done);
}

// ---- DrawDib -------------------------------------------------------------------------------------------------

WINGDIAPI HDRAWDIB WINAPI DrawDibOpen(VOID) {
  // A DrawDib handle holds nothing here; it is an object so that a leak shows in the census.
  GdiObject* o = NewObject(OBJ_PAL);
  return HandleOf<HDRAWDIB>(o);
}

// The handle is an ordinary object made by NewObject, so the general DeleteObject releases it.
WINGDIAPI BOOL WINAPI DrawDibClose(HDRAWDIB hdd) { return DeleteObject(reinterpret_cast<HGDIOBJ>(hdd)); }

WINGDIAPI BOOL WINAPI DrawDibDraw(HDRAWDIB hdd, HDC hdc, int xd, int yd, int wd, int hd, LPBITMAPINFOHEADER lpbi,
                                  LPVOID bits, int xs, int ys, int ws, int hs, UINT) {
  if (!Object(reinterpret_cast<HGDIOBJ>(hdd), "DrawDibDraw")) return FALSE;
  DeviceContext* dc = Ready(hdc, "DrawDibDraw");
  DibReader dib;
  if (!dc || !dib.open(lpbi, bits)) return FALSE;
  // A negative size stands for a default. The source sizes must be settled first because the
  // destination takes its own from them: for a DIB 320 wide, ws = -1 and wd = -1 both end up as
  // 320. Mirroring by a negative wd or hd is thus not available through this call.
  if (ws < 0) ws = dib.width;
  if (hs < 0) hs = dib.height;
  if (wd < 0) wd = ws;
  if (hd < 0) hd = hs;
  // Unlike StretchDIBits, xs and ys are passed straight on, so ys counts from the top row even for
  // a bottom-up DIB.
  DrawDib(*dc, dib, xd, yd, wd, hd, xs, ys, ws, hs, SRCCOPY);
  return TRUE;
}

// No palette is realized, so the number of changed entries is 0.
WINGDIAPI UINT WINAPI DrawDibRealize(HDRAWDIB, HDC, BOOL) { return 0; }
