// Buttons (push, default, check box, radio button, group box, owner-drawn) and statics (text, frames, bitmaps).
#include "controls.h"

#include <algorithm>

namespace gui::internal {

void NotifyParent(HWND control, WORD code) {
  Window* w = Find(control, true, "notify");
  if (!w || w->topLevel() || !w->parent) return;
  SendMessage(w->parent->handle, WM_COMMAND, MAKEWPARAM(w->id, code), reinterpret_cast<LPARAM>(control));
}

HGDIOBJ SelectControlFont(HDC dc, HFONT font) {
  return SelectObject(dc, font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT));
}

HBRUSH ParentBrush(HWND control, HDC dc, UINT message) {
  Window* w = Find(control, true, "ParentBrush");
  SetBkMode(dc, OPAQUE);
  LRESULT r = 0;
  if (w && !w->topLevel() && w->parent)
    r = SendMessage(w->parent->handle, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
  else
    r = DefWindowProc(control, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control));
  return r ? reinterpret_cast<HBRUSH>(r) : GetSysColorBrush(COLOR_BTNFACE);
}

RECT ClientOf(HWND hwnd) {
  RECT r;
  GetClientRect(hwnd, &r);
  return r;
}

void Redraw(HWND hwnd) {
  InvalidateRect(hwnd, nullptr, TRUE);
  UpdateWindow(hwnd);
}

std::optional<LRESULT> FontAndEnable(HWND hwnd, FontHolder& s, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETFONT:
      s.font = reinterpret_cast<HFONT>(wp);
      if (lp) InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_GETFONT: return reinterpret_cast<LRESULT>(s.font);
    case WM_ENABLE: InvalidateRect(hwnd, nullptr, TRUE); return 0;
  }
  return std::nullopt;
}

namespace {

struct ButtonState : FontHolder {
  UINT check = BST_UNCHECKED;
  bool pushed = false;    // drawn pressed
  bool tracking = false;  // the left button went down on it
  bool focus = false;
  bool spaceDown = false;
};

DWORD TypeOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLong(hwnd, GWL_STYLE)) & BS_TYPEMASK; }

bool IsPush(DWORD type) { return type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_OWNERDRAW; }
bool IsRadio(DWORD type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }

// WM_DRAWITEM to the parent for an owner-drawn button.
void OwnerDraw(HWND hwnd, HDC dc, UINT action) {
  ButtonState& s = StateOf<ButtonState>(hwnd);
  Window* w = Find(hwnd, true, "button");
  DRAWITEMSTRUCT dis{};
  dis.CtlType = ODT_BUTTON;
  dis.CtlID = w->id;
  dis.itemAction = action;
  if (s.pushed) dis.itemState |= ODS_SELECTED;
  if (s.focus) dis.itemState |= ODS_FOCUS;
  if (!w->enabled()) dis.itemState |= ODS_DISABLED;
  dis.hwndItem = hwnd;
  dis.hDC = dc;
  dis.rcItem = ClientOf(hwnd);
  if (w->parent) SendMessage(w->parent->handle, WM_DRAWITEM, w->id, reinterpret_cast<LPARAM>(&dis));
}

void DrawOwnerNow(HWND hwnd, UINT action) {
  HDC dc = GetDC(hwnd);
  OwnerDraw(hwnd, dc, action);
  ReleaseDC(hwnd, dc);
}

void PaintButton(HWND hwnd, HDC hdc) {
  ButtonState& s = StateOf<ButtonState>(hwnd);
  DeviceContext* dc = Ready(hdc, "button");
  DWORD type = TypeOf(hwnd);
  RECT r = ClientOf(hwnd);
  bool enabled = IsWindowEnabled(hwnd);
  char text[256] = {};
  GetWindowText(hwnd, text, sizeof text);
  HGDIOBJ oldFont = SelectControlFont(hdc, s.font);
  HBRUSH back = ParentBrush(hwnd, hdc, WM_CTLCOLORBTN);
  SetBkMode(hdc, TRANSPARENT);
  SetTextColor(hdc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
  if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON) {
    RECT face = r;
    if (type == BS_DEFPUSHBUTTON) {
      FrameRect(hdc, &face, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      InflateRect(&face, -1, -1);
    }
    DrawButtonFace(*dc, face, s.pushed);
    RECT t = face;
    if (s.pushed) OffsetRect(&t, 1, 1);
    DrawText(hdc, text, -1, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    if (s.focus) {
      RECT f = face;
      InflateRect(&f, -4, -4);
      DrawFocusRect(hdc, &f);
    }
  } else if (type == BS_GROUPBOX) {
    // Only the frame and the caption: the controls inside lie below the box and show through.
    SIZE ext;
    GetTextExtentPoint32(hdc, "X", 1, &ext);
    RECT frame{r.left, r.top + ext.cy / 2, r.right, r.bottom};
    Draw3dRect(*dc, frame, SysPixel(COLOR_BTNSHADOW), 0xFFFFFF);
    Draw3dRect(*dc, {frame.left + 1, frame.top + 1, frame.right - 1, frame.bottom - 1}, 0xFFFFFF,
               SysPixel(COLOR_BTNSHADOW));
    RECT t{r.left + 8, r.top, r.right - 8, r.top + ext.cy};
    RECT calc = t;
    DrawText(hdc, text, -1, &calc, DT_SINGLELINE | DT_CALCRECT);
    RECT gap{t.left - 2, t.top, calc.right + 2, t.bottom};
    FillRect(hdc, &gap, back);
    DrawText(hdc, text, -1, &t, DT_SINGLELINE);
  } else {
    // Check boxes and radio buttons: the mark at the left, vertically centred, the text beside it.
    FillRect(hdc, &r, back);
    int size = 13;
    int top = r.top + (r.bottom - r.top - size) / 2;
    RECT box{r.left, top, r.left + size, top + size};
    uint32_t markColour = ToPixel(GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
    if (IsRadio(type)) {
      Region outer = Region::Ellipse(box.left, box.top, box.right - 1, box.bottom - 1);
      FillRegionPixels(*dc, outer, SysPixel(COLOR_BTNSHADOW));
      Region inner = Region::Ellipse(box.left + 1, box.top + 1, box.right - 1, box.bottom - 1);
      FillRegionPixels(*dc, inner, s.pushed ? SysPixel(COLOR_BTNFACE) : 0xFFFFFF);
      if (s.check == BST_CHECKED)
        FillRegionPixels(*dc, Region::Ellipse(box.left + 4, box.top + 4, box.right - 4, box.bottom - 4), markColour);
    } else {
      FillRectPixels(*dc, box, s.pushed ? SysPixel(COLOR_BTNFACE) : 0xFFFFFF);
      Draw3dRect(*dc, box, SysPixel(COLOR_BTNSHADOW), 0xFFFFFF);
      Draw3dRect(*dc, {box.left + 1, box.top + 1, box.right - 1, box.bottom - 1}, 0x000000, SysPixel(COLOR_3DLIGHT));
      if (s.check != BST_UNCHECKED) {
        // A tick: down from the left, then up to the right, three pixels thick.
        for (int i = 0; i < 7; ++i) {
          int x = box.left + 3 + i;
          int y = i < 3 ? box.top + 5 + i : box.top + 7 - (i - 2);
          for (int d = 0; d < 3; ++d) PutPixel(*dc, x, y + d, markColour);
        }
      }
    }
    RECT t{r.left + size + 4, r.top, r.right, r.bottom};
    DrawText(hdc, text, -1, &t, DT_SINGLELINE | DT_VCENTER);
    if (s.focus) {
      RECT calc = t;
      DrawText(hdc, text, -1, &calc, DT_SINGLELINE | DT_CALCRECT);
      SIZE ext;
      GetTextExtentPoint32(hdc, "X", 1, &ext);
      int ty = r.top + (r.bottom - r.top - ext.cy) / 2;
      RECT f{t.left - 1, ty - 1, calc.right + 1, ty + ext.cy + 1};
      DrawFocusRect(hdc, &f);
    }
  }
  SelectObject(hdc, oldFont);
}

void Repaint(HWND hwnd, UINT ownerAction) {
  if (TypeOf(hwnd) == BS_OWNERDRAW)
    DrawOwnerNow(hwnd, ownerAction);
  else
    Redraw(hwnd);
}

void SetPushed(HWND hwnd, bool pushed) {
  ButtonState& s = StateOf<ButtonState>(hwnd);
  if (s.pushed == pushed) return;
  s.pushed = pushed;
  Repaint(hwnd, ODA_SELECT);
}

// The radio buttons of the button's group: from the nearest WS_GROUP sibling at or before it to the next one.
std::vector<HWND> GroupOf(HWND hwnd) {
  std::vector<HWND> group;
  HWND parent = GetParent(hwnd);
  if (!parent) return {hwnd};
  std::vector<HWND> siblings;
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) siblings.push_back(c);
  auto me = std::find(siblings.begin(), siblings.end(), hwnd);
  auto start = me;
  while (start != siblings.begin() && !(GetWindowLong(*start, GWL_STYLE) & WS_GROUP)) --start;
  for (auto it = start; it != siblings.end(); ++it) {
    if (it != start && (GetWindowLong(*it, GWL_STYLE) & WS_GROUP)) break;
    group.push_back(*it);
  }
  return group;
}

// A click: auto buttons change their check, then the parent hears BN_CLICKED.
void Clicked(HWND hwnd) {
  ButtonState& s = StateOf<ButtonState>(hwnd);
  DWORD type = TypeOf(hwnd);
  if (type == BS_AUTOCHECKBOX) {
    s.check = s.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
    Redraw(hwnd);
  } else if (type == BS_AUTO3STATE) {
    s.check = (s.check + 1) % 3;
    Redraw(hwnd);
  } else if (type == BS_AUTORADIOBUTTON) {
    for (HWND other : GroupOf(hwnd))
      if (other != hwnd && IsRadio(TypeOf(other)) && SendMessage(other, BM_GETCHECK, 0, 0) == BST_CHECKED)
        SendMessage(other, BM_SETCHECK, BST_UNCHECKED, 0);
    SendMessage(hwnd, BM_SETCHECK, BST_CHECKED, 0);
  }
  NotifyParent(hwnd, BN_CLICKED);
}

bool Inside(HWND hwnd, LPARAM lp) {
  RECT r = ClientOf(hwnd);
  return InRect(r, GET_X_LPARAM(lp), GET_Y_LPARAM(lp));
}

}  // namespace

LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  ButtonState& s = StateOf<ButtonState>(hwnd);
  DWORD type = TypeOf(hwnd);
  if (auto r = FontAndEnable(hwnd, s, msg, wp, lp)) return *r;
  switch (msg) {
    case WM_NCHITTEST:
      if (type == BS_GROUPBOX) return -1;  // HTTRANSPARENT: clicks go to what lies below
      break;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (type == BS_OWNERDRAW)
        OwnerDraw(hwnd, dc, ODA_DRAWENTIRE);
      else
        PaintButton(hwnd, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: return type == BS_OWNERDRAW ? 0 : 1;
    case WM_GETDLGCODE:
      if (type == BS_GROUPBOX) return DLGC_STATIC;
      if (IsRadio(type)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (IsPush(type)) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      return DLGC_BUTTON;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (type == BS_GROUPBOX) return 0;
      SetFocus(hwnd);
      if (!IsWindow(hwnd)) return 0;
      SetCapture(hwnd);
      s.tracking = true;
      SetPushed(hwnd, true);
      return 0;
    case WM_MOUSEMOVE:
      if (s.tracking) SetPushed(hwnd, Inside(hwnd, lp));
      return 0;
    case WM_LBUTTONUP: {
      if (!s.tracking) return 0;
      s.tracking = false;
      bool inside = Inside(hwnd, lp);
      SetPushed(hwnd, false);
      if (GetCapture() == hwnd) ReleaseCapture();
      if (inside && IsWindow(hwnd)) Clicked(hwnd);
      return 0;
    }
    case WM_CAPTURECHANGED:
      if (s.tracking && reinterpret_cast<HWND>(lp) != hwnd) {
        s.tracking = false;
        SetPushed(hwnd, false);
      }
      return 0;
    case WM_KEYDOWN:
      if (wp == VK_SPACE && type != BS_GROUPBOX) {
        s.spaceDown = true;
        SetPushed(hwnd, true);
      }
      return 0;
    case WM_KEYUP:
      if (wp == VK_SPACE && s.spaceDown) {
        s.spaceDown = false;
        SetPushed(hwnd, false);
        Clicked(hwnd);
      }
      return 0;
    case WM_SETFOCUS:
      s.focus = true;
      Repaint(hwnd, ODA_FOCUS);
      return 0;
    case WM_KILLFOCUS:
      s.focus = false;
      if (s.spaceDown) {
        s.spaceDown = false;
        s.pushed = false;
      }
      if (IsWindow(hwnd)) Repaint(hwnd, ODA_FOCUS);
      return 0;
    case WM_SETTEXT: {
      LRESULT r = DefWindowProc(hwnd, msg, wp, lp);
      Redraw(hwnd);
      return r;
    }
    case BM_GETCHECK: return s.check;
    case BM_SETCHECK:
      if (type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON || type == BS_OWNERDRAW || type == BS_GROUPBOX) return 0;
      if (s.check != wp) {
        s.check = static_cast<UINT>(wp);
        Redraw(hwnd);
      }
      return 0;
    case BM_GETSTATE: return s.check | (s.pushed ? BST_PUSHED : 0) | (s.focus ? BST_FOCUS : 0);
    case BM_SETSTATE: SetPushed(hwnd, wp != 0); return 0;
    case BM_SETSTYLE: {
      DWORD style = static_cast<DWORD>(GetWindowLong(hwnd, GWL_STYLE));
      SetWindowLong(hwnd, GWL_STYLE, static_cast<LONG>((style & ~0xFFFFu) | (wp & 0xFFFF)));
      if (lp) Redraw(hwnd);
      return 0;
    }
    case BM_CLICK:
      if (IsWindowEnabled(hwnd)) Clicked(hwnd);
      return 0;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

// ---- Statics -------------------------------------------------------------------------------------------------

namespace {
struct StaticState : FontHolder {
  HBITMAP bitmap = nullptr;
};
}  // namespace

LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  StaticState& s = StateOf<StaticState>(hwnd);
  DWORD style = static_cast<DWORD>(GetWindowLong(hwnd, GWL_STYLE));
  DWORD type = style & SS_TYPEMASK;
  if (auto r = FontAndEnable(hwnd, s, msg, wp, lp)) return *r;
  switch (msg) {
    case WM_NCCREATE:
      if (style & SS_SUNKEN) SetWindowLong(hwnd, GWL_EXSTYLE, GetWindowLong(hwnd, GWL_EXSTYLE) | WS_EX_STATICEDGE);
      break;
    case WM_NCHITTEST:
      if (!(style & SS_NOTIFY)) return -1;  // HTTRANSPARENT
      return 1;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r = ClientOf(hwnd);
      HGDIOBJ oldFont = SelectControlFont(dc, s.font);
      HBRUSH back = ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC);
      DeviceContext* d = Ready(dc, "static");
      switch (type) {
        case SS_BLACKRECT: FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))); break;
        case SS_GRAYRECT: FillRect(dc, &r, GetSysColorBrush(COLOR_BTNSHADOW)); break;
        case SS_WHITERECT: FillRect(dc, &r, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH))); break;
        case SS_BLACKFRAME:
        case SS_GRAYFRAME:
        case SS_WHITEFRAME:
          FillRect(dc, &r, back);
          FrameRect(dc, &r, type == SS_BLACKFRAME ? static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH))
                            : type == SS_GRAYFRAME ? GetSysColorBrush(COLOR_BTNSHADOW)
                                                   : static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
          break;
        case SS_ETCHEDFRAME:
          FillRect(dc, &r, back);
          Draw3dRect(*d, r, SysPixel(COLOR_BTNSHADOW), 0xFFFFFF);
          Draw3dRect(*d, {r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, 0xFFFFFF, SysPixel(COLOR_BTNSHADOW));
          break;
        case SS_BITMAP: {
          FillRect(dc, &r, back);
          BITMAP bm{};
          if (s.bitmap && GetObject(s.bitmap, sizeof bm, &bm)) {
            HDC mem = CreateCompatibleDC(dc);
            HGDIOBJ old = SelectObject(mem, s.bitmap);
            int x = (style & SS_CENTERIMAGE) ? (r.right - bm.bmWidth) / 2 : 0;
            int y = (style & SS_CENTERIMAGE) ? (r.bottom - bm.bmHeight) / 2 : 0;
            BitBlt(dc, x, y, bm.bmWidth, bm.bmHeight, mem, 0, 0, SRCCOPY);
            SelectObject(mem, old);
            DeleteDC(mem);
          }
          break;
        }
        default: {
          FillRect(dc, &r, back);
          char text[1024] = {};
          GetWindowText(hwnd, text, sizeof text);
          UINT format = (style & SS_NOPREFIX) ? DT_NOPREFIX : 0;
          if (type == SS_CENTER) format |= DT_CENTER;
          if (type == SS_RIGHT) format |= DT_RIGHT;
          if (type == SS_SIMPLE || type == SS_LEFTNOWORDWRAP)
            format |= DT_SINGLELINE;
          else
            format |= DT_WORDBREAK;
          if (style & SS_CENTERIMAGE) format |= DT_SINGLELINE | DT_VCENTER;
          SetBkMode(dc, TRANSPARENT);
          if (!IsWindowEnabled(hwnd)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
          DrawText(dc, text, -1, &r, format);
        }
      }
      SelectObject(dc, oldFont);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_SETTEXT: {
      LRESULT r = DefWindowProc(hwnd, msg, wp, lp);
      InvalidateRect(hwnd, nullptr, TRUE);
      return r;
    }
    case WM_GETDLGCODE: return DLGC_STATIC;
    case STM_SETIMAGE: {
      HBITMAP old = s.bitmap;
      s.bitmap = reinterpret_cast<HBITMAP>(lp);
      InvalidateRect(hwnd, nullptr, TRUE);
      return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETIMAGE: return reinterpret_cast<LRESULT>(s.bitmap);
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

}  // namespace gui::internal
