// GDI objects and device contexts: the object table (a deleted handle fails loudly), stock objects, window and
// memory contexts with their visible areas, selection, saving and restoring, regions and clipping.
#include "internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace gui::internal {

// Moves the old pixels aside, fills the new buffer, then copies back the overlap from the top-left
// corner. Going from 4x3 to 6x2 keeps two rows of four pixels, and columns 4 and 5 take the fill
// value. The old width is saved first because the old rows are still spaced by it, while row()
// already uses the new one.
void Surface::resize(int w, int h, uint32_t fill) {
  std::vector<uint32_t> old = std::move(pixels);
  int ow = width, oh = height;
  width = w;
  height = h;
  pixels.assign(static_cast<size_t>(w) * h, fill);
  for (int y = 0; y < std::min(h, oh); ++y)
    std::memcpy(row(y), old.data() + static_cast<size_t>(y) * ow, sizeof(uint32_t) * std::min(w, ow));
}

// ---- Regions -------------------------------------------------------------------------------------------------

Region Region::Rect(int l, int t, int r, int b) {
  // A region is a box plus a row-major mask with one entry per pixel, relative to the box's
  // top-left corner. The right and bottom edges are outside. Corners may come in any order: (10,
  // 5, 4, 8) becomes the box 4, 5, 10, 8 with 18 set entries. A zero width or height gives an
  // empty mask.
  Region g;
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  g.box = {l, t, r, b};
  g.mask.assign(static_cast<size_t>(r - l) * (b - t), 1);
  return g;
}

// Fewer than three points enclose nothing and give the default, empty region. The last point is
// joined back to the first, so callers need not repeat it.
Region Region::Polygon(const POINT* pts, int n, int mode) {
  Region g;
  if (n < 3) return g;
  LONG l = pts[0].x, t = pts[0].y, r = pts[0].x, b = pts[0].y;
  for (int i = 1; i < n; ++i) {
    l = std::min(l, pts[i].x);
    t = std::min(t, pts[i].y);
    r = std::max(r, pts[i].x);
    b = std::max(b, pts[i].y);
  }
  g.box = {l, t, r, b};
  int w = r - l, h = b - t;
  g.mask.assign(static_cast<size_t>(std::max(0, w)) * std::max(0, h), 0);
  // A pixel is in when its centre is: crossings of the scan line through the centre, counted with direction.
  for (int y = t; y < b; ++y) {
    // Vertices are whole numbers and the centre lies on a half, so a scan line never passes
    // exactly through a vertex and no corner is counted twice. For the triangle (0,0), (4,0),
    // (0,4), row 0 is crossed at x = 0 and x = 3.5, which sets pixels 0 to 3.
    double cy = y + 0.5;
    std::vector<std::pair<double, int>> xs;
    for (int i = 0; i < n; ++i) {
      POINT a = pts[i], c = pts[(i + 1) % n];
      // A horizontal edge never crosses a scan line, and it would divide by zero in the formula
      // for x below.
      if (a.y == c.y) continue;
      int dir = c.y > a.y ? 1 : -1;
      double y0 = std::min(a.y, c.y), y1 = std::max(a.y, c.y);
      if (cy < y0 || cy >= y1) continue;
      double x = a.x + (cy - a.y) * (c.x - a.x) / static_cast<double>(c.y - a.y);
      xs.push_back({x, dir});
    }
    std::sort(xs.begin(), xs.end());
    for (int x = l; x < r; ++x) {
      double cx = x + 0.5;
      int winding = 0, crossings = 0;
      for (auto& [xx, dir] : xs)
        if (xx < cx) {
          winding += dir;
          ++crossings;
        }
      // WINDING takes every pixel whose directed crossings do not cancel out; otherwise an odd
      // number of crossings is needed. In the middle of a five-pointed star drawn in one stroke
      // there are two crossings in the same direction: inside for WINDING, outside for ALTERNATE.
      bool in = mode == WINDING ? winding != 0 : (crossings & 1);
      if (in) g.mask[static_cast<size_t>(y - t) * w + (x - l)] = 1;
    }
  }
  g.trim();
  return g;
}

// Tests each pixel centre against the ellipse equation. In a 4x4 box the corner pixel has dx = dy
// = -0.75, a sum of 1.125, and stays out; its neighbour at (1, 0) has 0.0625 + 0.5625 = 0.625 and
// is in.
Region Region::Ellipse(int l, int t, int r, int b) {
  Region g = Rect(l, t, r, b);
  double cx = (l + r) / 2.0, cy = (t + b) / 2.0, rx = (r - l) / 2.0, ry = (b - t) / 2.0;
  int w = r - l;
  for (int y = t; y < b; ++y)
    for (int x = l; x < r; ++x) {
      double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
      g.mask[static_cast<size_t>(y - t) * w + (x - l)] = dx * dx + dy * dy <= 1.0;
    }
  g.trim();
  return g;
}

// Looks for a set entry rather than at the box, so a region with no mask and one with an all-zero
// mask both count as empty.
bool Region::empty() const { return std::find(mask.begin(), mask.end(), 1) == mask.end(); }

bool Region::contains(int x, int y) const {
  // The box test has to come first, since it keeps the index below within the mask.
  if (!InRect(box, x, y)) return false;
  return mask[static_cast<size_t>(y - box.top) * (box.right - box.left) + (x - box.left)];
}

// Depends on the box being tight: a plain rectangle with unset margins would be reported as
// COMPLEXREGION. That is why the operations that can clear entries end with trim().
int Region::kind() const {
  if (empty()) return NULLREGION;
  return std::find(mask.begin(), mask.end(), 0) == mask.end() ? SIMPLEREGION : COMPLEXREGION;
}

// The mask is stored relative to the box, so moving the box moves the whole shape.
void Region::offset(int dx, int dy) { box = Offset(box, dx, dy); }

// Shrinks the box to the set pixels. A 10x10 box with only pixel (3, 4) set becomes {3, 4, 4, 5}
// with one entry.
void Region::trim() {
  int w = box.right - box.left;
  // The limits start inside out, at the opposite edges. If no pixel is set they stay that way, and
  // r <= l below detects the empty region.
  LONG l = box.right, t = box.bottom, r = box.left, b = box.top;
  for (int y = box.top; y < box.bottom; ++y)
    for (int x = box.left; x < box.right; ++x)
      if (mask[static_cast<size_t>(y - box.top) * w + (x - box.left)]) {
        l = std::min<LONG>(l, x);
        r = std::max<LONG>(r, x + 1);
        t = std::min<LONG>(t, y);
        b = std::max<LONG>(b, y + 1);
      }
  if (r <= l) {
    *this = Region();
    return;
  }
  // The smaller mask is built in a separate region because contains() still reads the old box and
  // mask while it is filled.
  Region g;
  g.box = {l, t, r, b};
  int nw = r - l;
  g.mask.assign(static_cast<size_t>(nw) * (b - t), 0);
  for (int y = t; y < b; ++y)
    for (int x = l; x < r; ++x) g.mask[static_cast<size_t>(y - t) * nw + (x - l)] = contains(x, y);
  *this = std::move(g);
}

// Works pixel by pixel over the smallest box that can hold the result: the overlap for AND, the
// first box for DIFF, both boxes for OR and XOR. With one row 0 to 4 and another 2 to 6, AND gives
// 2 to 4, DIFF gives 0 to 2, and XOR gives 0 to 2 plus 4 to 6, a complex region. The result is a
// new region, so neither input changes.
Region Region::Combine(const Region& a, const Region& b, int mode) {
  if (mode == RGN_COPY) return a;
  RECT box = mode == RGN_AND ? Intersect(a.box, b.box) : mode == RGN_DIFF ? a.box : Union(a.box, b.box);
  if (EmptyRect(box)) return Region();
  Region g = Rect(box.left, box.top, box.right, box.bottom);
  int w = box.right - box.left;
  for (int y = box.top; y < box.bottom; ++y)
    for (int x = box.left; x < box.right; ++x) {
      bool ia = a.contains(x, y), ib = b.contains(x, y);
      bool in = mode == RGN_AND ? (ia && ib) : mode == RGN_OR ? (ia || ib) : mode == RGN_XOR ? (ia != ib) : (ia && !ib);
      g.mask[static_cast<size_t>(y - box.top) * w + (x - box.left)] = in;
    }
  g.trim();
  return g;
}

// ---- The object table ----------------------------------------------------------------------------------------

GdiObject* Object(HGDIOBJ h, const char* what) {
  // The lookup has three outcomes: a live object, nullptr for a null or unknown handle, and a
  // fatal stop for a handle that DeleteObject has recorded. Callers therefore only have to deal
  // with the first two.
  AssertUiThread(what);
  if (!h) return nullptr;
  State& s = S();
  auto it = s.objects.find(reinterpret_cast<uintptr_t>(h));
  if (it != s.objects.end()) return it->second.get();
  if (s.deadObjects.count(reinterpret_cast<uintptr_t>(h))) platform::fatal("%s: GDI object %p was deleted", what, h);
  return nullptr;
}

GdiObject* NewObject(DWORD type) {
  AssertUiThread("creating a GDI object");
  State& s = S();
  auto o = std::make_unique<GdiObject>();
  o->type = type;
  o->handle = reinterpret_cast<HGDIOBJ>(s.nextObject);
  // Contexts draw their handles from the same counter, so an object and a context never share a
  // value, and a deleted handle is not handed out again. The tables of dead handles depend on
  // that.
  s.nextObject += 4;
  GdiObject* raw = o.get();
  // The table owns the object. The raw pointer returned here stays good until the entry is erased,
  // even when the table grows.
  s.objects[reinterpret_cast<uintptr_t>(raw->handle)] = std::move(o);
  return raw;
}

namespace {

// Creates each stock object on first request and caches it, so later calls return the same handle.
// Indexes inside the range without a case, such as 9, give nullptr and leave nothing in the cache.
GdiObject* Stock(int i) {
  State& s = S();
  if (i < 0 || i > DEFAULT_GUI_FONT) return nullptr;
  if (s.stock[i]) return s.stock[i];
  GdiObject* o = nullptr;
  auto brush = [&](COLORREF c, int style = BS_SOLID) {
    o = NewObject(OBJ_BRUSH);
    o->color = c;
    o->style = style;
  };
  auto pen = [&](COLORREF c, int style = PS_SOLID) {
    o = NewObject(OBJ_PEN);
    o->color = c;
    o->style = style;
  };
  auto font = [&](const LOGFONTA& lf) {
    o = NewObject(OBJ_FONT);
    o->font = lf;
  };
  switch (i) {
    case WHITE_BRUSH: brush(RGB(255, 255, 255)); break;
    case LTGRAY_BRUSH: brush(RGB(192, 192, 192)); break;
    case GRAY_BRUSH: brush(RGB(128, 128, 128)); break;
    case DKGRAY_BRUSH: brush(RGB(64, 64, 64)); break;
    case BLACK_BRUSH: brush(RGB(0, 0, 0)); break;
    case NULL_BRUSH: brush(0, BS_NULL); break;
    case WHITE_PEN: pen(RGB(255, 255, 255)); break;
    case BLACK_PEN: pen(RGB(0, 0, 0)); break;
    case NULL_PEN: pen(0, PS_NULL); break;
    case SYSTEM_FONT:
    case DEVICE_DEFAULT_FONT:
    case SYSTEM_FIXED_FONT:
    case OEM_FIXED_FONT:
    case ANSI_FIXED_FONT: font(SystemFont()); break;
    case ANSI_VAR_FONT:
    case DEFAULT_GUI_FONT: font(GuiFont()); break;
    case DEFAULT_PALETTE: o = NewObject(OBJ_PAL); break;
    default: return nullptr;
  }
  // This flag makes DeleteObject leave the object alone and lets it outlive ResetObjects, so the
  // cached pointer in s.stock stays valid.
  o->stock = true;
  s.stock[i] = o;
  return o;
}

// The 1x1 one-bit bitmap that a memory context holds before a real one is selected. Being marked
// as stock, it may be selected into many memory contexts at once, which SelectObject refuses for
// other bitmaps.
GdiObject* DefaultBitmap() {
  static GdiObject* one = nullptr;
  if (!one || !S().objects.count(reinterpret_cast<uintptr_t>(one->handle))) {
    one = NewObject(OBJ_BITMAP);
    one->stock = true;
    one->surface = std::make_shared<Surface>();
    one->surface->resize(1, 1, 0);
    one->bitsPixel = 1;
  }
  return one;
}

// A DIB section's bits to its surface and back (rows bottom-up for a positive height, padded to 4 bytes).
void DibCopy(GdiObject* o, bool toSurface) {
  if (!o || !o->dib) return;
  const BITMAPINFOHEADER& h = *o->dib;
  int w = h.biWidth, ht = h.biHeight < 0 ? -h.biHeight : h.biHeight, step = h.biBitCount / 8;
  // Rows are rounded up to whole 32-bit units: 3 pixels at 24 bits are 72 bits, (72 + 31) / 32 = 3
  // units, so 12 bytes for 9 bytes of colour.
  size_t stride = ((static_cast<size_t>(w) * h.biBitCount + 31) / 32) * 4;
  for (int y = 0; y < ht; ++y) {
    // The surface is always top-down. With a positive height of 3, surface row 0 is the last row
    // in memory, index 2; with a negative height the rows match one to one.
    BYTE* row = o->dibBits.data() + stride * (h.biHeight > 0 ? ht - 1 - y : y);
    for (int x = 0; x < w; ++x) {
      BYTE* p = row + static_cast<size_t>(x) * step;
      uint32_t& px = o->surface->row(y)[x];
      if (toSurface) {
        // The first byte, blue, lands in the low eight bits. A fourth byte in 32-bit data is
        // dropped here, and the copy back leaves it as it was.
        px = p[0] | (p[1] << 8) | (p[2] << 16);
      } else {
        p[0] = px & 0xFF;
        p[1] = (px >> 8) & 0xFF;
        p[2] = (px >> 16) & 0xFF;
      }
    }
  }
}

// Changes one of a context's object slots and keeps the selected counts right, which DeleteObject
// relies on. A DIB section leaving the slot has its drawing written back to its bits; one entering
// has its surface loaded from them. Assigning a slot directly would skip both. Passing nullptr
// just releases the slot.
void Select(GdiObject*& slot, GdiObject* o) {
  if (slot) {
    --slot->selected;
    if (slot->dib) DibCopy(slot, false);
  }
  slot = o;
  if (slot) {
    ++slot->selected;
    if (slot->dib) DibCopy(slot, true);
  }
}

// Makes a context with the default pen, brush and font but no bitmap, window or visible area. The
// caller sets the fields for its kind and then calls RefreshContext where the area depends on
// them.
DeviceContext* NewContext(DeviceContext::Kind kind) {
  State& s = S();
  auto dc = std::make_unique<DeviceContext>();
  dc->handle = reinterpret_cast<HDC>(s.nextObject);
  s.nextObject += 4;
  dc->kind = kind;
  Select(dc->pen, Stock(BLACK_PEN));
  Select(dc->brush, Stock(WHITE_BRUSH));
  Select(dc->font, Stock(SYSTEM_FONT));
  DeviceContext* raw = dc.get();
  s.contexts[reinterpret_cast<uintptr_t>(raw->handle)] = std::move(dc);
  return raw;
}

// Releases the four current objects through Select, so their counts drop and a selected DIB
// section gets its last drawing. The handle is then recorded as dead, which makes later use stop
// in Context(). The dc pointer is invalid once the entry is erased.
void FreeContext(DeviceContext* dc) {
  Select(dc->pen, nullptr);
  Select(dc->brush, nullptr);
  Select(dc->font, nullptr);
  Select(dc->bitmap, nullptr);
  State& s = S();
  uintptr_t key = reinterpret_cast<uintptr_t>(dc->handle);
  s.deadContexts[key] = true;
  s.contexts.erase(key);
}

}  // namespace

// One level of SaveDC. The object pointers are plain, and what keeps them valid is the extra
// selected count that SaveDC adds to each.
struct DeviceContext::Saved {
  GdiObject *pen, *brush, *font, *bitmap;
  COLORREF textColor, bkColor;
  int bkMode, rop2, polyFillMode;
  UINT textAlign;
  POINT position;
  std::optional<Region> clip;
};

// Looks up a context and brings its origin and visible area up to date in one step. Both are
// cached values that go stale when a window moves, is hidden or gets a new parent.
DeviceContext* Ready(HDC h, const char* what) {
  DeviceContext* dc = Context(h, what);
  if (dc) RefreshContext(*dc);
  return dc;
}

DeviceContext* Context(HDC h, const char* what) {
  AssertUiThread(what);
  if (!h) return nullptr;
  State& s = S();
  auto it = s.contexts.find(reinterpret_cast<uintptr_t>(h));
  if (it != s.contexts.end()) return it->second.get();
  if (s.deadContexts.count(reinterpret_cast<uintptr_t>(h)))
    platform::fatal("%s: device context %p was released or deleted", what, h);
  return nullptr;
}

Surface* DeviceContext::surface() const {
  switch (kind) {
    case Kind::Memory: return bitmap && bitmap->surface ? bitmap->surface.get() : nullptr;
    case Kind::Desktop: return Desktop()->framebuffer.get();
    // A child window has no pixels of its own here: it draws into the framebuffer of its top-level
    // window, and the context's origin shifts it into place. A window that has gone, or a
    // top-level one without a framebuffer, gives nullptr, and the pixel functions then draw
    // nothing.
    case Kind::Window: {
      Window* w = Find(window, false, "");
      Window* top = w ? TopLevelOf(w) : nullptr;
      return top ? top->framebuffer.get() : nullptr;
    }
  }
  return nullptr;
}

bool DeviceContext::allows(int x, int y) const {
  // Two coordinate systems meet here. The visible area and the excluded rectangles are in surface
  // coordinates, the clip region in the context's own. With origin (10, 20), pixel (3, 4) is
  // tested as (13, 24) against the first two but as (3, 4) against the clip.
  int sx = x + origin.x, sy = y + origin.y;
  if (!InRect(visible, sx, sy)) return false;
  for (const RECT& e : excluded)
    if (InRect(e, sx, sy)) return false;
  return !clip || clip->contains(x, y);
}

// The outer limit for drawing, in the context's coordinates. It leaves out the excluded rectangles
// and the shape of the clip region, so a pixel inside it must still pass allows().
RECT DeviceContext::bounds() const {
  RECT r = Offset(visible, -origin.x, -origin.y);
  if (clip) r = Intersect(r, clip->box);
  return r;
}

// Works out where the context's (0, 0) lies on its surface and which part may be drawn. It has to
// run before drawing whenever the window tree, the selected bitmap or the limit may have changed.
void RefreshContext(DeviceContext& dc) {
  if (dc.kind == DeviceContext::Kind::Memory) {
    Surface* s = dc.surface();
    dc.origin = {0, 0};
    dc.visible = s ? RECT{0, 0, s->width, s->height} : RECT{0, 0, 0, 0};
    return;
  }
  if (dc.kind == DeviceContext::Kind::Desktop) {
    dc.origin = {0, 0};
    dc.visible = Desktop()->rect;
    return;
  }
  Window* w = Find(dc.window, false, "");
  dc.excluded.clear();
  // A window hidden itself or through an ancestor gets an empty area, so drawing to it is accepted
  // and has no effect.
  if (!w || !ReallyVisible(w)) {
    dc.visible = {0, 0, 0, 0};
    return;
  }
  Window* top = TopLevelOf(w);
  // Positions relative to the top-level window's own top-left, where its framebuffer starts.
  auto inTop = [&](const Window* x, bool client) {
    RECT r;
    if (x == top) {
      r = {0, 0, top->rect.right - top->rect.left, top->rect.bottom - top->rect.top};
      if (client) {
        RECT in = FrameInsets(top->style, top->exStyle);
        r = {in.left, in.top, r.right - in.right, r.bottom - in.bottom};
      }
      return r;
    }
    // A child's rectangle is relative to its parent's client area, so it goes to the screen first
    // and then back to the top-level window. With that window at (100, 50) and the parent's client
    // origin at (104, 70), a child at (10, 10) lands at (14, 30).
    POINT base = ClientOrigin(x->parent);
    POINT topOrigin{top->rect.left, top->rect.top};
    r = client ? ClientRectInParent(x) : x->rect;
    return Offset(r, base.x - topOrigin.x, base.y - topOrigin.y);
  };
  RECT area = inTop(w, !dc.windowDC);
  dc.origin = {area.left, area.top};
  RECT visible = area;
  // Each ancestor up to the top-level window cuts the area to its client part, so a child can't
  // draw over its parent's frame or outside it. For a top-level window the loop does not run.
  for (const Window* a = w; a != top; a = a->parent) visible = Intersect(visible, inTop(a->parent, true));
  // The limit is kept in the context's coordinates and has to be shifted by the origin, which is
  // why the origin is set first.
  if (dc.limit) visible = Intersect(visible, Offset(*dc.limit, dc.origin.x, dc.origin.y));
  dc.visible = visible;
  // Children clipped out of a WS_CLIPCHILDREN window, siblings above a WS_CLIPSIBLINGS one.
  if (w->style & WS_CLIPCHILDREN)
    for (const Window* c : w->children)
      if (c->visible()) dc.excluded.push_back(inTop(c, false));
  if ((w->style & WS_CLIPSIBLINGS) && w != top)
    for (const Window* sib : w->parent->children) {
      // Children are listed front to back, so the siblings before this window cover it and those
      // after it do not.
      if (sib == w) break;
      if (sib->visible()) dc.excluded.push_back(inTop(sib, false));
    }
}

// ---- Pixel operations ----------------------------------------------------------------------------------------

Surface& ScreenInversions() {
  // A layer of XOR masks the size of the desktop, which ScreenPixel applies over the finished
  // picture. Window contents are not touched, so drawing the same inversion twice restores the
  // screen. After a size change the overlapping part is kept and new pixels start at 0, meaning no
  // inversion.
  static Surface* inversions = new Surface();
  Surface* desk = Desktop()->framebuffer.get();
  if (inversions->width != desk->width || inversions->height != desk->height)
    inversions->resize(desk->width, desk->height, 0);
  return *inversions;
}

// Composes one screen pixel: the first visible top-level window from the front that has a pixel
// there wins, otherwise the desktop's own shows. A point outside a window's shape falls through to
// whatever lies below it.
uint32_t ScreenPixel(int x, int y) {
  Window* desk = Desktop();
  if (x < 0 || y < 0 || x >= desk->framebuffer->width || y >= desk->framebuffer->height) return 0;
  uint32_t p = desk->framebuffer->row(y)[x];
  for (Window* top : desk->children) {
    if (!top->visible() || !top->framebuffer || !InRect(top->rect, x, y)) continue;
    int fx = x - top->rect.left, fy = y - top->rect.top;
    if (top->shape && !top->shape->contains(fx, fy)) continue;
    if (fx < top->framebuffer->width && fy < top->framebuffer->height) {
      p = top->framebuffer->row(fy)[fx];
      break;
    }
  }
  return p ^ ScreenInversions().row(y)[x];
}

namespace {
// The desktop's context over the screen: inverting and XOR drawing land in the inversions, over every window;
// other drawing paints the desktop below the windows.
bool DesktopXor(DeviceContext& dc, int x, int y, uint32_t value) {
  // The result says whether the pixel was dealt with, not whether it changed. Outside the layer or
  // the clip it still returns true, so that the caller doesn't go on to paint the desktop surface.
  if (dc.kind != DeviceContext::Kind::Desktop) return false;
  Surface& inv = ScreenInversions();
  if (x >= 0 && y >= 0 && x < inv.width && y < inv.height && dc.allows(x, y)) inv.row(y)[x] ^= value & 0xFFFFFF;
  return true;
}
}  // namespace

// Draws one pixel with the context's raster mode. It uses the cached origin and visible area, so
// the context must have been refreshed. The desktop's XOR and NOT modes leave early, for the
// inversion layer.
void PutPixel(DeviceContext& dc, int x, int y, uint32_t pixel) {
  if (dc.rop2 == R2_XORPEN && DesktopXor(dc, x, y, pixel)) return;
  if (dc.rop2 == R2_NOT && DesktopXor(dc, x, y, 0xFFFFFF)) return;
  Surface* s = dc.surface();
  if (!s || !dc.allows(x, y)) return;
  int sx = x + dc.origin.x, sy = y + dc.origin.y;
  // The visible area comes from window rectangles, not from the framebuffer's size, so this
  // separate test is what keeps the write inside the pixel buffer.
  if (sx < 0 || sy < 0 || sx >= s->width || sy >= s->height) return;
  // Plain painting on the desktop clears any inversion left at that pixel; otherwise the new
  // colour would show up inverted.
  if (dc.kind == DeviceContext::Kind::Desktop) ScreenInversions().row(sy)[sx] = 0;
  uint32_t& d = s->row(sy)[sx];
  switch (dc.rop2) {
    case R2_XORPEN: d = (d ^ pixel) & 0xFFFFFF; break;
    case R2_NOT: d = ~d & 0xFFFFFF; break;
    case R2_BLACK: d = 0; break;
    case R2_WHITE: d = 0xFFFFFF; break;
    default: d = pixel; break;
  }
}

// Mixes a pixel into the surface by coverage from 0 to 255, ignoring the raster mode. From 255 up
// the pixel is stored as it is, and at 0 or below nothing happens.
void BlendPixel(DeviceContext& dc, int x, int y, uint32_t pixel, int alpha) {
  Surface* s = dc.surface();
  if (!s || alpha <= 0 || !dc.allows(x, y)) return;
  int sx = x + dc.origin.x, sy = y + dc.origin.y;
  if (sx < 0 || sy < 0 || sx >= s->width || sy >= s->height) return;
  uint32_t& d = s->row(sy)[sx];
  if (alpha >= 255) {
    d = pixel;
    return;
  }
  uint32_t out = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    int a = (d >> shift) & 0xFF, b = (pixel >> shift) & 0xFF;
    // Each channel is blended on its own, with 127 added to round the division. From 100 towards
    // 200 at alpha 128: (12700 + 25600 + 127) / 255 = 150.
    out |= static_cast<uint32_t>((a * (255 - alpha) + b * alpha + 127) / 255) << shift;
  }
  d = out;
}

// Ignores the raster mode. A second call on the same pixel undoes the first, on a surface as well
// as in the desktop's inversion layer.
void InvertPixel(DeviceContext& dc, int x, int y) {
  if (DesktopXor(dc, x, y, 0xFFFFFF)) return;
  Surface* s = dc.surface();
  if (!s || !dc.allows(x, y)) return;
  int sx = x + dc.origin.x, sy = y + dc.origin.y;
  if (sx < 0 || sy < 0 || sx >= s->width || sy >= s->height) return;
  s->row(sy)[sx] ^= 0xFFFFFF;
}

// Fills from x0 up to but not including x1. Cutting the span to bounds() first keeps the loop
// short for far-off coordinates; PutPixel still checks each pixel for excluded areas and the clip
// shape, and applies the raster mode.
void FillSpan(DeviceContext& dc, int x0, int x1, int y, uint32_t pixel) {
  RECT b = dc.bounds();
  x0 = std::max<int>(x0, b.left);
  x1 = std::min<int>(x1, b.right);
  if (y < b.top || y >= b.bottom) return;
  for (int x = x0; x < x1; ++x) PutPixel(dc, x, y, pixel);
}

void FillRectPixels(DeviceContext& dc, const RECT& r, uint32_t pixel) {
  RECT b = Intersect(r, dc.bounds());
  for (int y = b.top; y < b.bottom; ++y) FillSpan(dc, b.left, b.right, y, pixel);
}

void FillRegionPixels(DeviceContext& dc, const Region& rgn, uint32_t pixel) {
  // The region is taken in the context's coordinates, like the clip region.
  RECT b = Intersect(rgn.box, dc.bounds());
  for (int y = b.top; y < b.bottom; ++y)
    for (int x = b.left; x < b.right; ++x)
      if (rgn.contains(x, y)) PutPixel(dc, x, y, pixel);
}

// Clears contexts before objects because contexts hold plain pointers to them. The slots are
// emptied directly rather than through Select, so no DIB bits are written back. With the dead
// tables cleared too, an old handle is simply unknown afterwards and no longer fatal.
void ResetObjects() {
  State& s = S();
  for (auto& [k, dc] : s.contexts) {
    dc->pen = dc->brush = dc->font = dc->bitmap = nullptr;
  }
  s.contexts.clear();
  s.deadContexts.clear();
  // Stock objects and system brushes survive; everything else goes.
  for (auto it = s.objects.begin(); it != s.objects.end();) {
    if (it->second->stock) {
      // The contexts that counted as users are gone, so the count has to start again from zero.
      it->second->selected = 0;
      ++it;
    } else {
      it = s.objects.erase(it);
    }
  }
  s.deadObjects.clear();
}

// The reference normally points into the selected font object, so it should not be kept beyond
// that object's life or a change of selection.
const LOGFONTA& FontOf(DeviceContext& dc) {
  static const LOGFONTA system = SystemFont();
  return dc.font ? dc.font->font : system;
}

}  // namespace gui::internal

using namespace gui::internal;

// ---- Objects -------------------------------------------------------------------------------------------------

WINGDIAPI HGDIOBJ WINAPI GetStockObject(int i) {
  GdiObject* o = Stock(i);
  return o ? o->handle : nullptr;
}

// The object's type picks the slot, and the previous object of that type is returned so that the
// caller can put it back later.
WINGDIAPI HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h) {
  DeviceContext* dc = Context(hdc, "SelectObject");
  GdiObject* o = Object(h, "SelectObject");
  if (!dc || !o) return nullptr;
  GdiObject* old = nullptr;
  switch (o->type) {
    case OBJ_PEN: old = dc->pen; Select(dc->pen, o); break;
    case OBJ_BRUSH: old = dc->brush; Select(dc->brush, o); break;
    case OBJ_FONT: old = dc->font; Select(dc->font, o); break;
    case OBJ_BITMAP:
      if (dc->kind != DeviceContext::Kind::Memory) return nullptr;
      // A bitmap can be selected into one memory context at a time.
      if (o->selected && dc->bitmap != o && !o->stock) return nullptr;
      // An empty slot is reported as the default bitmap, so a successful selection never looks
      // like a failure.
      old = dc->bitmap ? dc->bitmap : DefaultBitmap();
      Select(dc->bitmap, o);
      // A memory context's visible area is the size of its bitmap, so it has to follow the new one
      // at once.
      RefreshContext(*dc);
      break;
    case OBJ_REGION:
      // For a region the return value is its kind, not an earlier handle. The region is copied and
      // its selected count isn't raised, so the program may delete it straight away.
      return reinterpret_cast<HGDIOBJ>(static_cast<uintptr_t>(SelectClipRgn(hdc, reinterpret_cast<HRGN>(h))));
    default: return nullptr;
  }
  return old ? old->handle : nullptr;
}

WINGDIAPI BOOL WINAPI DeleteObject(HGDIOBJ h) {
  GdiObject* o = Object(h, "DeleteObject");
  if (!o) return FALSE;
  // Deleting a stock object reports success and does nothing, so programs may delete whatever
  // GetStockObject gave them.
  if (o->stock) return TRUE;
  // Contexts and saved states point straight at their objects, so one still in use is refused
  // instead of leaving them with a dangling pointer.
  if (o->selected) return FALSE;
  State& s = S();
  uintptr_t key = reinterpret_cast<uintptr_t>(h);
  // Any later use of this handle, a second DeleteObject included, stops in Object() instead of
  // failing quietly.
  s.deadObjects[key] = true;
  s.objects.erase(key);
  return TRUE;
}

WINGDIAPI DWORD WINAPI GetObjectType(HGDIOBJ h) {
  // The handle can be tried as a context first because the two tables never share a value.
  if (DeviceContext* dc = Context(reinterpret_cast<HDC>(h), "GetObjectType"))
    return dc->kind == DeviceContext::Kind::Memory ? OBJ_MEMDC : OBJ_DC;
  GdiObject* o = Object(h, "GetObjectType");
  return o ? o->type : 0;
}

WINGDIAPI HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type) {
  DeviceContext* dc = Context(hdc, "GetCurrentObject");
  if (!dc) return nullptr;
  GdiObject* o = type == OBJ_PEN ? dc->pen : type == OBJ_BRUSH ? dc->brush : type == OBJ_FONT ? dc->font
                 : type == OBJ_BITMAP ? (dc->bitmap ? dc->bitmap : DefaultBitmap()) : nullptr;
  return o ? o->handle : nullptr;
}

WINGDIAPI HBITMAP WINAPI CreateDIBSection(HDC, const BITMAPINFO* bmi, UINT, VOID** bits, HANDLE section, DWORD) {
  // Cleared before the checks, so that after a failure the caller doesn't hold a stale pointer.
  if (bits) *bits = nullptr;
  if (!bmi || section) return nullptr;
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  int height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  // Accepts uncompressed 24 and 32-bit images of up to 2^26 pixels, so 8192x8192 just fits. The
  // product is taken in 64 bits because two large sides would overflow an int.
  if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biCompression != BI_RGB ||
      (h.biBitCount != 24 && h.biBitCount != 32) || h.biWidth <= 0 || height <= 0 ||
      static_cast<int64_t>(h.biWidth) * height > (1 << 26))
    return nullptr;
  GdiObject* o = NewObject(OBJ_BITMAP);
  o->surface = std::make_shared<Surface>();
  o->surface->resize(h.biWidth, height, 0);
  o->bitsPixel = h.biBitCount;
  o->dib = h;
  // The caller gets a pointer straight into this buffer, so it must not be resized while the
  // object lives. Drawing goes to the separate surface, and DibCopy moves pixels between the two.
  o->dibBits.assign(((static_cast<size_t>(h.biWidth) * h.biBitCount + 31) / 32) * 4 * height, 0);
  if (bits) *bits = o->dibBits.data();
  return HandleOf<HBITMAP>(o);
}

// Writes the surfaces of the currently selected DIB sections back to their bits, so that a program
// can read its drawing without deselecting the bitmap first. The copy goes only in that direction.
WINGDIAPI BOOL WINAPI GdiFlush(VOID) {
  for (auto& [key, dc] : S().contexts)
    if (dc->bitmap && dc->bitmap->dib) DibCopy(dc->bitmap, false);
  return TRUE;
}

WINGDIAPI int WINAPI GetObjectA(HANDLE h, int size, LPVOID out) {
  GdiObject* o = Object(h, "GetObject");
  if (!o) return 0;
  // With no buffer it returns the size needed; with one that is too small it returns 0 and writes
  // nothing. No partial record is ever given.
  auto give = [&](const void* rec, int n) {
    if (!out) return n;
    if (size < n) return 0;
    std::memcpy(out, rec, n);
    return n;
  };
  switch (o->type) {
    case OBJ_BITMAP: {
      BITMAP bm{};
      bm.bmWidth = o->surface ? o->surface->width : 0;
      bm.bmHeight = o->surface ? o->surface->height : 0;
      bm.bmPlanes = 1;
      bm.bmBitsPixel = static_cast<WORD>(o->bitsPixel);
      // Plain bitmaps report rows rounded to 16 bits, DIB sections to 32. For 3 pixels at 24 bits
      // that is 10 bytes here and 12 below.
      bm.bmWidthBytes = ((bm.bmWidth * o->bitsPixel + 15) / 16) * 2;
      if (o->dib) {
        bm.bmWidthBytes = ((bm.bmWidth * o->bitsPixel + 31) / 32) * 4;
        bm.bmBits = o->dibBits.data();
      }
      return give(&bm, sizeof bm);
    }
    case OBJ_PEN: {
      LOGPEN lp{static_cast<UINT>(o->style), {o->width, 0}, o->color};
      return give(&lp, sizeof lp);
    }
    case OBJ_BRUSH: {
      LOGBRUSH lb{static_cast<UINT>(o->style), o->color, 0};
      return give(&lb, sizeof lb);
    }
    case OBJ_FONT: return give(&o->font, sizeof o->font);
    case OBJ_PAL: {
      WORD n = static_cast<WORD>(o->palette.size());
      return give(&n, sizeof n);
    }
  }
  return 0;
}
WINGDIAPI int WINAPI GetObject(HANDLE h, int size, LPVOID out) { return GetObjectA(h, size, out); }

// ---- Contexts ------------------------------------------------------------------------------------------------

WINUSERAPI HDC WINAPI GetDC(HWND hwnd) {
  AssertUiThread("GetDC");
  // No window, or the desktop window itself, means the whole screen.
  if (!hwnd || hwnd == Desktop()->handle) return NewContext(DeviceContext::Kind::Desktop)->handle;
  if (!Find(hwnd, true, "GetDC")) return nullptr;
  // Each call makes a new context with default objects, so nothing selected earlier through
  // another GetDC carries over. It lives until ReleaseDC.
  DeviceContext* dc = NewContext(DeviceContext::Kind::Window);
  dc->window = hwnd;
  RefreshContext(*dc);
  return dc->handle;
}

WINUSERAPI HDC WINAPI GetWindowDC(HWND hwnd) {
  AssertUiThread("GetWindowDC");
  if (!hwnd || hwnd == Desktop()->handle) return NewContext(DeviceContext::Kind::Desktop)->handle;
  if (!Find(hwnd, true, "GetWindowDC")) return nullptr;
  DeviceContext* dc = NewContext(DeviceContext::Kind::Window);
  dc->window = hwnd;
  // Puts the origin at the window's outer corner instead of its client area, which makes the frame
  // drawable. It must be set before the refresh that reads it.
  dc->windowDC = true;
  RefreshContext(*dc);
  return dc->handle;
}

WINUSERAPI int WINAPI ReleaseDC(HWND, HDC hdc) {
  AssertUiThread("ReleaseDC");
  DeviceContext* dc = Context(hdc, "ReleaseDC");
  // Only contexts from GetDC and GetWindowDC end here. Those from BeginPaint belong to EndPaint,
  // and memory contexts to DeleteDC.
  if (!dc || dc->kind == DeviceContext::Kind::Memory || dc->paint) return 0;
  FreeContext(dc);
  return 1;
}

WINUSERAPI HWND WINAPI WindowFromDC(HDC hdc) {
  DeviceContext* dc = Context(hdc, "WindowFromDC");
  if (!dc) return nullptr;
  if (dc->kind == DeviceContext::Kind::Desktop) return Desktop()->handle;
  return dc->window;
}

WINUSERAPI HDC WINAPI BeginPaint(HWND hwnd, LPPAINTSTRUCT ps) {
  AssertUiThread("BeginPaint");
  Window* w = Find(hwnd, true, "BeginPaint");
  if (!w || !ps) return nullptr;
  DeviceContext* dc = NewContext(DeviceContext::Kind::Window);
  dc->window = hwnd;
  dc->paint = true;
  RefreshContext(*dc);
  // Without a pending update the area is empty, and so is the limit set below: the window gets a
  // valid context that draws nothing.
  RECT update = w->updatePending ? w->update : RECT{0, 0, 0, 0};
  bool erase = w->erasePending;
  // The pending state is taken and cleared before any message is sent, so an invalidation made
  // while the background is erased stays pending for the next paint.
  w->updatePending = false;
  w->erasePending = false;
  w->update = {0, 0, 0, 0};
  // Children are drawn over their parent: those under the area painted now paint again after it.
  if (!(w->style & WS_CLIPCHILDREN))
    for (Window* child : w->children) {
      if (!child->visible()) continue;
      RECT in = FrameInsets(child->style, child->exStyle);
      // Moves the overlap into the child's client coordinates. For an update of {0, 0, 30, 30}, a
      // child at {10, 10, 50, 50} and a frame of 1, the overlap {10, 10, 30, 30} becomes {-1, -1,
      // 19, 19}.
      RECT part = Offset(Intersect(update, child->rect), -child->rect.left - in.left, -child->rect.top - in.top);
      if (!EmptyRect(Intersect(update, child->rect))) {
        child->frameDirty = true;
        Invalidate(child, EmptyRect(part) ? nullptr : &part, true, true);
      }
    }
  // Painting is limited to the update area.
  dc->limit = update;
  // The limit only takes effect through a refresh, and this has to come before WM_ERASEBKGND so
  // that erasing stays inside the update area too.
  RefreshContext(*dc);
  std::memset(ps, 0, sizeof *ps);
  ps->hdc = dc->handle;
  ps->rcPaint = update;
  ps->fErase = erase ? FALSE : TRUE;
  if (erase) ps->fErase = Send(w, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc->handle), 0) ? FALSE : TRUE;
  return dc->handle;
}

WINUSERAPI BOOL WINAPI EndPaint(HWND, const PAINTSTRUCT* ps) {
  AssertUiThread("EndPaint");
  if (!ps) return FALSE;
  DeviceContext* dc = Context(ps->hdc, "EndPaint");
  // Only a context made by BeginPaint is accepted. It is freed here, so the handle in the
  // PAINTSTRUCT is dead from then on.
  if (!dc || !dc->paint) return FALSE;
  FreeContext(dc);
  return TRUE;
}

WINGDIAPI HDC WINAPI CreateCompatibleDC(HDC) {
  AssertUiThread("CreateCompatibleDC");
  DeviceContext* dc = NewContext(DeviceContext::Kind::Memory);
  // Until a program selects its own bitmap, the drawable area is this single pixel.
  Select(dc->bitmap, DefaultBitmap());
  RefreshContext(*dc);
  return dc->handle;
}

WINGDIAPI BOOL WINAPI DeleteDC(HDC hdc) {
  DeviceContext* dc = Context(hdc, "DeleteDC");
  if (!dc || dc->kind != DeviceContext::Kind::Memory) return FALSE;
  FreeContext(dc);
  return TRUE;
}

// Returns the new depth, 1 for the first save, which RestoreDC accepts as a level. The origin and
// visible area are not saved, because RefreshContext derives them again.
WINGDIAPI int WINAPI SaveDC(HDC hdc) {
  DeviceContext* dc = Context(hdc, "SaveDC");
  if (!dc) return 0;
  auto saved = std::make_shared<DeviceContext::Saved>(DeviceContext::Saved{
      dc->pen, dc->brush, dc->font, dc->bitmap, dc->textColor, dc->bkColor, dc->bkMode, dc->rop2,
      dc->polyFillMode, dc->textAlign, dc->position, dc->clip});
  // The saved level counts as another user of each object, so the program can't delete one that it
  // has since deselected but will get back on restore.
  for (GdiObject* o : {dc->pen, dc->brush, dc->font, dc->bitmap})
    if (o) ++o->selected;
  dc->saved.push_back(saved);
  return static_cast<int>(dc->saved.size());
}

WINGDIAPI BOOL WINAPI RestoreDC(HDC hdc, int n) {
  DeviceContext* dc = Context(hdc, "RestoreDC");
  if (!dc || dc->saved.empty()) return FALSE;
  // A positive number is an absolute level, a negative one counts back from the newest. With three
  // saved, -1 means level 3 and -3 means level 1; 0 is rejected by the range check.
  int level = n < 0 ? static_cast<int>(dc->saved.size()) + n + 1 : n;
  if (level < 1 || level > static_cast<int>(dc->saved.size())) return FALSE;
  // Levels above the requested one are unwound as well, because each holds counts that must be
  // given back. The last one restored decides the final state.
  while (static_cast<int>(dc->saved.size()) >= level) {
    auto s = dc->saved.back();
    dc->saved.pop_back();
    Select(dc->pen, s->pen);
    Select(dc->brush, s->brush);
    Select(dc->font, s->font);
    Select(dc->bitmap, s->bitmap);
    // Dropped only after Select has taken its own count, so an object going back into its slot
    // never appears unused.
    for (GdiObject* o : {s->pen, s->brush, s->font, s->bitmap})
      if (o) --o->selected;
    dc->textColor = s->textColor;
    dc->bkColor = s->bkColor;
    dc->bkMode = s->bkMode;
    dc->rop2 = s->rop2;
    dc->polyFillMode = s->polyFillMode;
    dc->textAlign = s->textAlign;
    dc->position = s->position;
    dc->clip = s->clip;
  }
  // The restored bitmap may have another size, and the visible area has to match it.
  RefreshContext(*dc);
  return TRUE;
}

WINGDIAPI int WINAPI GetDeviceCaps(HDC hdc, int index) {
  DeviceContext* dc = Context(hdc, "GetDeviceCaps");
  Surface* s = dc ? dc->surface() : nullptr;
  switch (index) {
    // For a memory context this is the selected bitmap's width, so 1 for a fresh one. For a window
    // it is the width of the top-level framebuffer, and without a surface the desktop's is used.
    case HORZRES: return s ? s->width : Desktop()->rect.right;
    case VERTRES: return s ? s->height : Desktop()->rect.bottom;
    case BITSPIXEL: return 32;
    case PLANES: return 1;
    case NUMCOLORS: return -1;
    case LOGPIXELSX:
    case LOGPIXELSY: return 96;
    case SIZEPALETTE: return 0;
    case RASTERCAPS: return 0x7E99;  // a true-colour raster device without palette
  }
  return 0;
}

// ---- Regions -------------------------------------------------------------------------------------------------

namespace {
HRGN NewRegion(Region r) {
  GdiObject* o = NewObject(OBJ_REGION);
  o->region = std::move(r);
  return HandleOf<HRGN>(o);
}
// A live handle of another type is treated like an unknown one, so the region calls report an
// ordinary failure for it.
GdiObject* RegionObject(HRGN h, const char* what) {
  GdiObject* o = Object(h, what);
  return o && o->type == OBJ_REGION ? o : nullptr;
}
}  // namespace

WINGDIAPI HRGN WINAPI CreateRectRgn(int l, int t, int r, int b) { return NewRegion(Region::Rect(l, t, r, b)); }
WINGDIAPI HRGN WINAPI CreateRectRgnIndirect(const RECT* r) {
  return r ? CreateRectRgn(r->left, r->top, r->right, r->bottom) : nullptr;
}
WINGDIAPI HRGN WINAPI CreateEllipticRgn(int l, int t, int r, int b) { return NewRegion(Region::Ellipse(l, t, r, b)); }
WINGDIAPI HRGN WINAPI CreatePolygonRgn(const POINT* pts, int n, int mode) {
  // Two points are accepted and give a handle to an empty region, since Region::Polygon needs
  // three to enclose anything.
  if (!pts || n < 2 || (mode != WINDING && mode != ALTERNATE)) return nullptr;
  return NewRegion(Region::Polygon(pts, n, mode));
}

// The target must already be a region object; its old contents are replaced. It may also be one of
// the sources, because the result is complete before it is assigned. For RGN_COPY the second
// source is not looked at and may be null.
WINGDIAPI int WINAPI CombineRgn(HRGN dst, HRGN a, HRGN b, int mode) {
  GdiObject* d = RegionObject(dst, "CombineRgn");
  GdiObject* ra = RegionObject(a, "CombineRgn");
  GdiObject* rb = mode == RGN_COPY ? ra : RegionObject(b, "CombineRgn");
  if (!d || !ra || !rb || mode < RGN_AND || mode > RGN_COPY) return ERROR;
  d->region = Region::Combine(ra->region, rb->region, mode);
  return d->region.kind();
}

WINGDIAPI int WINAPI OffsetRgn(HRGN h, int x, int y) {
  GdiObject* o = RegionObject(h, "OffsetRgn");
  if (!o) return ERROR;
  o->region.offset(x, y);
  return o->region.kind();
}

WINGDIAPI BOOL WINAPI PtInRegion(HRGN h, int x, int y) {
  GdiObject* o = RegionObject(h, "PtInRegion");
  return o && o->region.contains(x, y);
}

WINGDIAPI int WINAPI GetRgnBox(HRGN h, LPRECT r) {
  GdiObject* o = RegionObject(h, "GetRgnBox");
  if (!o || !r) return ERROR;
  *r = o->region.empty() ? RECT{0, 0, 0, 0} : o->region.box;
  return o->region.kind();
}

WINGDIAPI BOOL WINAPI EqualRgn(HRGN a, HRGN b) {
  GdiObject* ra = RegionObject(a, "EqualRgn");
  GdiObject* rb = RegionObject(b, "EqualRgn");
  if (!ra || !rb) return FALSE;
  // Two regions are equal when no pixel belongs to just one of them. Two empty regions are
  // therefore equal, wherever their boxes lie.
  return Region::Combine(ra->region, rb->region, RGN_XOR).empty();
}

WINGDIAPI BOOL WINAPI FillRgn(HDC hdc, HRGN h, HBRUSH hbr) {
  DeviceContext* dc = Context(hdc, "FillRgn");
  GdiObject* o = RegionObject(h, "FillRgn");
  GdiObject* b = Object(hbr, "FillRgn");
  if (!dc || !o || !b) return FALSE;
  RefreshContext(*dc);
  // A null brush paints nothing and still counts as success. Pixels go through PutPixel, so the
  // raster mode and the clipping apply.
  if (b->style != BS_NULL) FillRegionPixels(*dc, o->region, ToPixel(b->color));
  return TRUE;
}

WINGDIAPI BOOL WINAPI PaintRgn(HDC hdc, HRGN h) {
  DeviceContext* dc = Context(hdc, "PaintRgn");
  return dc && dc->brush ? FillRgn(hdc, h, HandleOf<HBRUSH>(dc->brush)) : FALSE;
}

// Stores a copy in the context's coordinates, so later changes to the region object have no effect
// on the clip. A null handle removes the clip, which differs from an empty region: that one blocks
// all drawing.
WINGDIAPI int WINAPI SelectClipRgn(HDC hdc, HRGN h) {
  DeviceContext* dc = Context(hdc, "SelectClipRgn");
  if (!dc) return ERROR;
  if (!h) {
    dc->clip.reset();
    return SIMPLEREGION;
  }
  GdiObject* o = RegionObject(h, "SelectClipRgn");
  if (!o) return ERROR;
  dc->clip = o->region;
  return o->region.kind();
}

WINGDIAPI int WINAPI IntersectClipRect(HDC hdc, int l, int t, int r, int b) {
  DeviceContext* dc = Context(hdc, "IntersectClipRect");
  if (!dc) return ERROR;
  Region rect = Region::Rect(l, t, r, b);
  // No clip means no restriction, so the rectangle itself becomes the clip. Further calls can only
  // shrink it.
  dc->clip = dc->clip ? Region::Combine(*dc->clip, rect, RGN_AND) : rect;
  return dc->clip->kind();
}

WINGDIAPI int WINAPI ExcludeClipRect(HDC hdc, int l, int t, int r, int b) {
  DeviceContext* dc = Context(hdc, "ExcludeClipRect");
  if (!dc) return ERROR;
  RefreshContext(*dc);
  RECT all = dc->bounds();
  // Something can only be cut out of a finite area, so without a clip the currently drawable
  // bounds serve as the base, which is why the context is refreshed first. With bounds of 100x50,
  // excluding the top ten rows leaves {0, 10, 100, 50}; excluding a hole in the middle leaves a
  // complex region.
  Region base = dc->clip ? *dc->clip : Region::Rect(all.left, all.top, all.right, all.bottom);
  dc->clip = Region::Combine(base, Region::Rect(l, t, r, b), RGN_DIFF);
  return dc->clip->kind();
}

WINGDIAPI int WINAPI GetClipBox(HDC hdc, LPRECT r) {
  DeviceContext* dc = Context(hdc, "GetClipBox");
  if (!dc || !r) return ERROR;
  RefreshContext(*dc);
  *r = dc->bounds();
  // Judged by the box alone, so a clip with holes is reported as SIMPLEREGION here as well.
  return EmptyRect(*r) ? NULLREGION : SIMPLEREGION;
}

WINUSERAPI int WINAPI SetWindowRgn(HWND hwnd, HRGN h, BOOL redraw) {
  AssertUiThread("SetWindowRgn");
  Window* w = Find(hwnd, true, "SetWindowRgn");
  if (!w) return 0;
  if (h) {
    GdiObject* o = RegionObject(h, "SetWindowRgn");
    if (!o) return 0;
    // The shape is copied before the handle is deleted, and is relative to the window's top-left
    // corner, as ScreenPixel reads it. Using the handle afterwards is fatal. A bad handle returns
    // above and leaves the old shape in place.
    w->shape = o->region;
    DeleteObject(h);  // the system owns the region now
  } else {
    w->shape.reset();
  }
  if (redraw) {
    // A new shape can uncover what lies behind the window, so the parent's area is invalidated as
    // well as the window itself.
    InvalidateInParent(w);
    Invalidate(w, nullptr, true, true);
  }
  return 1;
}

// ---- Palettes ------------------------------------------------------------------------------------------------

WINGDIAPI HPALETTE WINAPI CreatePalette(const LOGPALETTE* lp) {
  if (!lp) return nullptr;
  GdiObject* o = NewObject(OBJ_PAL);
  // The entries are copied, so the caller may free its LOGPALETTE right after the call.
  o->palette.assign(lp->palPalEntry, lp->palPalEntry + lp->palNumEntries);
  return HandleOf<HPALETTE>(o);
}
// Checks both handles but stores nothing in the context: drawing is in true colour and needs no
// palette. The default palette is returned as the previous one, so a program's select and restore
// sequence works.
WINGDIAPI HPALETTE WINAPI SelectPalette(HDC hdc, HPALETTE pal, BOOL) {
  return Context(hdc, "SelectPalette") && Object(pal, "SelectPalette")
             ? reinterpret_cast<HPALETTE>(GetStockObject(DEFAULT_PALETTE))
             : nullptr;
}
WINGDIAPI UINT WINAPI RealizePalette(HDC) { return 0; }
WINGDIAPI UINT WINAPI GetSystemPaletteEntries(HDC, UINT, UINT, LPPALETTEENTRY) { return 0; }
