// Common controls: the trackbar (WM_HSCROLL / WM_VSCROLL to its parent) and the progress bar.
#include "controls.h"

#include <algorithm>
#include <cmath>

namespace gui::internal {
namespace {

// The setters clamp pos into min..max whenever the position or the range changes, so painting and
// hit testing can take it as being in range.
struct TrackbarState : ControlState {
  int min = 0, max = 100, pos = 0;
  int line = 1, page = 20;
  bool dragging = false;
  bool focus = false;
};

bool Vertical(HWND hwnd) { return GetWindowLong(hwnd, GWL_STYLE) & TBS_VERT; }

// The channel's usable length and the thumb's rectangle for the position.
struct TrackGeometry {
  RECT channel;
  RECT thumb;
  int from, to;  // pixel range of the thumb's centre
};

// Maps the position to pixels for painting and hit testing alike. In a horizontal bar 200 pixels
// wide, the centre runs from 8 to 191; position 50 of 0..100 gives 8 + 50 * 183 / 100 = 99, so the
// thumb covers 94 up to 105.
TrackGeometry GeometryOf(HWND hwnd, const TrackbarState& s) {
  RECT r = ClientOf(hwnd);
  TrackGeometry g{};
  bool vert = Vertical(hwnd);
  int length = vert ? r.bottom : r.right;
  int across = vert ? r.right : r.bottom;
  g.from = 8;
  // A window too small for the margins gets an empty run instead of a negative one.
  g.to = std::max(g.from, length - 9);
  // An empty range would otherwise divide by zero.
  int span = std::max(1, s.max - s.min);
  // The product is taken in 64 bits, because a wide range times the pixel length can pass the int
  // limit.
  int centre = g.from + static_cast<int>(static_cast<int64_t>(s.pos - s.min) * (g.to - g.from) / span);
  int mid = std::min(across / 2, 12);
  if (vert) {
    g.channel = {mid - 2, g.from, mid + 2, g.to + 1};
    g.thumb = {mid - 10, centre - 5, mid + 11, centre + 6};
  } else {
    g.channel = {g.from, mid - 2, g.to + 1, mid + 2};
    g.thumb = {centre - 5, mid - 10, centre + 6, mid + 11};
  }
  return g;
}

// The parent tells its trackbars apart by the handle in lParam. The position travels in the high
// word of wParam, so only its low 16 bits arrive; TBM_GETPOS gives the full value.
void Scroll(HWND hwnd, WORD code, int pos) {
  Window* w = Find(hwnd, true, "trackbar");
  if (!w || w->topLevel()) return;
  SendMessage(w->parent->handle, Vertical(hwnd) ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(code, pos),
              reinterpret_cast<LPARAM>(hwnd));
}

// Stores the clamped position before telling the parent, so a TBM_GETPOS from its handler reads
// the new value. The parent is told even when nothing moved. Its handler may destroy the trackbar,
// so callers check IsWindow before they touch the state again.
void MoveTo(HWND hwnd, TrackbarState& s, int pos, WORD code) {
  pos = std::clamp(pos, s.min, s.max);
  if (pos != s.pos) {
    s.pos = pos;
    Redraw(hwnd);
  }
  Scroll(hwnd, code, pos);
}

// The inverse of GeometryOf: with the same 200 pixel bar, pixel 99 gives 91 * 100 / 183 = 49.7,
// rounded to 50. The result can lie outside the range when the mouse does; MoveTo clamps it.
int PosAt(HWND hwnd, const TrackbarState& s, LPARAM lp) {
  TrackGeometry g = GeometryOf(hwnd, s);
  int p = Vertical(hwnd) ? GET_Y_LPARAM(lp) : GET_X_LPARAM(lp);
  int span = std::max(1, g.to - g.from);
  return s.min + static_cast<int>(std::lround(static_cast<double>(p - g.from) * (s.max - s.min) / span));
}

}  // namespace

LRESULT CALLBACK TrackbarProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  TrackbarState& s = StateOf<TrackbarState>(hwnd);
  switch (msg) {
    // WM_PAINT fills the whole client area itself, so a separate erase would only add flicker.
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      DeviceContext* d = Ready(dc, "trackbar");
      RECT r = ClientOf(hwnd);
      FillRect(dc, &r, ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC));
      TrackGeometry g = GeometryOf(hwnd, s);
      FillRectPixels(*d, g.channel, 0xFFFFFF);
      Draw3dRect(*d, g.channel, SysPixel(COLOR_BTNSHADOW), 0xFFFFFF);
      if (!(GetWindowLong(hwnd, GWL_STYLE) & TBS_NOTICKS) && !Vertical(hwnd)) {
        int span = std::max(1, s.max - s.min);
        // At most ten intervals: 0..100 gets eleven marks, 0..3 gets four.
        int count = std::min(span, 10);
        for (int i = 0; i <= count; ++i) {
          int x = g.from + (g.to - g.from) * i / count;
          FillSpan(*d, x, x + 1, g.thumb.bottom + 2, 0);
          FillSpan(*d, x, x + 1, g.thumb.bottom + 3, 0);
        }
      }
      DrawButtonFace(*d, g.thumb, false);
      if (s.focus) {
        RECT f = r;
        DrawFocusRect(dc, &f);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    // Without this the dialog manager would use the arrow keys to move the focus.
    case WM_GETDLGCODE: return DLGC_WANTARROWS;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      s.focus = msg == WM_SETFOCUS;
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_LBUTTONDOWN: {
      SetFocus(hwnd);
      // SetFocus runs focus handlers before it returns, and one of them may destroy this window
      // and its state.
      if (!IsWindow(hwnd)) return 0;
      TrackGeometry g = GeometryOf(hwnd, s);
      int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
      if (InRect(g.thumb, x, y)) {
        s.dragging = true;
        // Capture keeps the moves and the release coming when the pointer leaves the control.
        SetCapture(hwnd);
        return 0;
      }
      // A press on the channel pages towards it.
      bool before = Vertical(hwnd) ? y < g.thumb.top : x < g.thumb.left;
      // With position 50 and page 20, a press left of the thumb goes to 30 and one right of it to
      // 70.
      MoveTo(hwnd, s, s.pos + (before ? -s.page : s.page), before ? TB_PAGEUP : TB_PAGEDOWN);
      if (IsWindow(hwnd)) Scroll(hwnd, TB_ENDTRACK, s.pos);
      return 0;
    }
    case WM_MOUSEMOVE:
      if (s.dragging) MoveTo(hwnd, s, PosAt(hwnd, s, lp), TB_THUMBTRACK);
      return 0;
    case WM_LBUTTONUP:
      if (!s.dragging) return 0;
      // Cleared before the capture is released and the parent called, so a mouse move handled
      // meanwhile no longer counts as a drag.
      s.dragging = false;
      if (GetCapture() == hwnd) ReleaseCapture();
      MoveTo(hwnd, s, PosAt(hwnd, s, lp), TB_THUMBPOSITION);
      if (IsWindow(hwnd)) Scroll(hwnd, TB_ENDTRACK, s.pos);
      return 0;
    case WM_KEYDOWN: {
      int pos = s.pos;
      // Set by each key that reaches MoveTo; other keys return from the switch.
      WORD code;
      switch (wp) {
        case VK_LEFT:
        case VK_UP: pos -= s.line; code = TB_LINEUP; break;
        case VK_RIGHT:
        case VK_DOWN: pos += s.line; code = TB_LINEDOWN; break;
        case VK_PRIOR: pos -= s.page; code = TB_PAGEUP; break;
        case VK_NEXT: pos += s.page; code = TB_PAGEDOWN; break;
        case VK_HOME: pos = s.min; code = TB_TOP; break;
        case VK_END: pos = s.max; code = TB_BOTTOM; break;
        default: return 0;
      }
      MoveTo(hwnd, s, pos, code);
      if (IsWindow(hwnd)) Scroll(hwnd, TB_ENDTRACK, s.pos);
      return 0;
    }
    case TBM_GETPOS: return s.pos;
    case TBM_GETRANGEMIN: return s.min;
    case TBM_GETRANGEMAX: return s.max;
    // Changes made by message do not notify the parent; only mouse and keyboard input does.
    case TBM_SETPOS:
      s.pos = std::clamp(static_cast<int>(lp), s.min, s.max);
      if (wp) Redraw(hwnd);
      return 0;
    case TBM_SETRANGE:
      // The words are signed: a low word of 0xFFF6 means -10.
      s.min = static_cast<short>(LOWORD(lp));
      s.max = static_cast<short>(HIWORD(lp));
      // std::clamp needs its upper bound no lower than its lower one; with a reversed range the
      // position becomes min.
      s.pos = std::clamp(s.pos, s.min, std::max(s.min, s.max));
      if (wp) Redraw(hwnd);
      return 0;
    // The ends are set one at a time, so min may exceed max in between. Going from 0..100 to
    // 200..300, the first message leaves min 200 and max 100, and the position waits at 200.
    case TBM_SETRANGEMIN:
    case TBM_SETRANGEMAX:
      (msg == TBM_SETRANGEMIN ? s.min : s.max) = static_cast<int>(lp);
      s.pos = std::clamp(s.pos, s.min, std::max(s.min, s.max));
      if (wp) Redraw(hwnd);
      return 0;
    case TBM_SETPAGESIZE: {
      int old = s.page;
      s.page = static_cast<int>(lp);
      return old;
    }
    case TBM_GETPAGESIZE: return s.page;
    case TBM_SETLINESIZE: {
      int old = s.line;
      s.line = static_cast<int>(lp);
      return old;
    }
    case TBM_GETLINESIZE: return s.line;
    case TBM_SETTICFREQ: return 0;
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, TRUE); return 0;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

// ---- Progress bar --------------------------------------------------------------------------------------------

namespace {
struct ProgressState : ControlState {
  int min = 0, max = 100, pos = 0, step = 10;
};
}  // namespace

LRESULT CALLBACK ProgressProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  ProgressState& s = StateOf<ProgressState>(hwnd);
  // Moves the bar within its range and gives the old position, which PBM_SETPOS, PBM_DELTAPOS and
  // PBM_STEPIT return as their answer.
  auto set = [&](int pos) {
    int old = s.pos;
    s.pos = std::clamp(pos, s.min, std::max(s.min, s.max));
    if (s.pos != old) InvalidateRect(hwnd, nullptr, TRUE);
    return old;
  };
  switch (msg) {
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      DeviceContext* d = Ready(dc, "progress");
      RECT r = ClientOf(hwnd);
      FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
      RECT inner{r.left + 1, r.top + 1, r.right - 1, r.bottom - 1};
      int span = std::max(1, s.max - s.min);
      // Position 50 of 0..200 in an inner width of 100 fills 25 pixels.
      int filled = static_cast<int>(static_cast<int64_t>(s.pos - s.min) * (inner.right - inner.left) / span);
      uint32_t blue = SysPixel(COLOR_HIGHLIGHT);
      if (GetWindowLong(hwnd, GWL_STYLE) & PBS_SMOOTH) {
        FillRectPixels(*d, {inner.left, inner.top, inner.left + filled, inner.bottom}, blue);
      } else {
        // Blocks two-thirds as wide as the bar is high, two pixels apart.
        int block = std::max<int>(2, (inner.bottom - inner.top) * 2 / 3);
        // A block is drawn whole once its start is filled, cut only at the bar's end. An inner
        // height of 12 gives blocks of 8 every 10 pixels, so 25 filled pixels show blocks at 0, 10
        // and 20.
        for (int x = inner.left; x < inner.left + filled; x += block + 2)
          FillRectPixels(*d, {x, inner.top, std::min<LONG>(x + block, inner.right), inner.bottom}, blue);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case PBM_SETRANGE: {
      LRESULT old = MAKELONG(s.min, s.max);
      // The words are taken unsigned here, 0 to 65535; PBM_SETRANGE32 takes negative ends.
      s.min = LOWORD(lp);
      s.max = HIWORD(lp);
      set(s.pos);
      // The filled share changes with the range even when the position stays, and set repaints
      // only for a new position.
      InvalidateRect(hwnd, nullptr, TRUE);
      return old;
    }
    case PBM_SETRANGE32: {
      LRESULT old = MAKELONG(s.min, s.max);
      s.min = static_cast<int>(wp);
      s.max = static_cast<int>(lp);
      set(s.pos);
      InvalidateRect(hwnd, nullptr, TRUE);
      return old;
    }
    case PBM_GETRANGE: return wp ? s.min : s.max;
    case PBM_SETPOS: return set(static_cast<int>(wp));
    case PBM_DELTAPOS: return set(s.pos + static_cast<int>(wp));
    case PBM_GETPOS: return s.pos;
    case PBM_SETSTEP: {
      int old = s.step;
      s.step = static_cast<int>(wp);
      return old;
    }
    case PBM_STEPIT: {
      // Past the end the bar starts over, as on the platform.
      int next = s.pos + s.step;
      // The overshoot carries over: at 95 of 0..100, a step of 10 reaches 105 and lands on 5.
      if (next > s.max) next = s.min + (next - s.max);
      // The mirror case for a negative step: from 5, a step of -10 reaches -5 and lands on 95.
      if (next < s.min) next = s.max - (s.min - next);
      return set(next);
    }
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

}  // namespace gui::internal

WINUSERAPI VOID WINAPI InitCommonControls(VOID) {}
WINUSERAPI BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }
