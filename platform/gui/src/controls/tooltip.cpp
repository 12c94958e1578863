// The tooltip: a topmost popup that watches its tools' mouse messages (TTF_SUBCLASS), shows the tool's text after
// the initial delay while the mouse rests over it and hides when it leaves, is pressed, or after the pop delay.
// Its WM_PAINT can be overridden by subclassing the tooltip window.
#include "controls.h"

#include <algorithm>

namespace gui::internal {
namespace {

constexpr UINT_PTR kShowTimer = 1, kPopTimer = 2, kLeaveTimer = 3;

struct Tool {
  UINT flags;
  HWND owner;
  UINT_PTR id;
  RECT rect;
  std::string text;
};

struct TooltipState : ControlState {
  std::vector<Tool> tools;
  int maxWidth = -1;
  COLORREF back = GetSysColor(COLOR_INFOBK);
  COLORREF fore = GetSysColor(COLOR_INFOTEXT);
  UINT initial = gui::tooltip::kInitialDelay;
  UINT autopop = gui::tooltip::kAutoPopDelay;
  bool active = true;
  int current = -1;  // the tool the mouse rests on
};

// The windows a tooltip has subclassed: their procedure before, and the tooltip.
struct Watch {
  WNDPROC previous;
  HWND tip;
};
std::map<HWND, Watch>& Watched() {
  static auto* watched = new std::map<HWND, Watch>();
  return *watched;
}

HWND ToolWindow(const Tool& t) { return (t.flags & TTF_IDISHWND) ? reinterpret_cast<HWND>(t.id) : t.owner; }

// Whether the screen point lies on the tool.
bool OverTool(const Tool& t, POINT screen) {
  HWND w = ToolWindow(t);
  if (!IsWindow(w) || !IsWindowVisible(w)) return false;
  RECT r;
  if (t.flags & TTF_IDISHWND) {
    GetWindowRect(w, &r);
  } else {
    r = t.rect;
    MapWindowPoints(w, nullptr, reinterpret_cast<POINT*>(&r), 2);
  }
  return InRect(r, screen.x, screen.y);
}

void Hide(HWND tip, TooltipState& s) {
  KillTimer(tip, kShowTimer);
  KillTimer(tip, kPopTimer);
  KillTimer(tip, kLeaveTimer);
  s.current = -1;
  if (IsWindowVisible(tip)) ShowWindow(tip, SW_HIDE);
}

void Show(HWND tip, TooltipState& s) {
  if (s.current < 0 || s.current >= static_cast<int>(s.tools.size())) return;
  const Tool& t = s.tools[s.current];
  SetWindowText(tip, t.text.c_str());
  HDC dc = GetDC(tip);
  HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
  RECT calc{0, 0, s.maxWidth > 0 ? s.maxWidth : 10000, 0};
  DrawText(dc, t.text.c_str(), -1, &calc, DT_CALCRECT | DT_NOPREFIX | (s.maxWidth >= 0 ? DT_WORDBREAK : DT_SINGLELINE));
  SelectObject(dc, old);
  ReleaseDC(tip, dc);
  POINT cursor;
  GetCursorPos(&cursor);
  SetWindowPos(tip, HWND_TOPMOST, cursor.x, cursor.y + 20, calc.right + 8, calc.bottom + 4,
               SWP_NOACTIVATE | SWP_SHOWWINDOW);
  SetTimer(tip, kPopTimer, s.autopop, nullptr);
  SetTimer(tip, kLeaveTimer, 100, nullptr);
}

// A mouse message of a watched tool window.
void Relay(HWND tip, HWND from, UINT msg) {
  TooltipState& s = StateOf<TooltipState>(tip);
  if (!s.active) return;
  if (msg == WM_LBUTTONDOWN || msg == WM_RBUTTONDOWN || msg == WM_LBUTTONDBLCLK) {
    Hide(tip, s);
    return;
  }
  if (msg != WM_MOUSEMOVE) return;
  POINT cursor;
  GetCursorPos(&cursor);
  for (size_t i = 0; i < s.tools.size(); ++i) {
    if (ToolWindow(s.tools[i]) != from || !OverTool(s.tools[i], cursor)) continue;
    if (s.current == static_cast<int>(i)) return;
    Hide(tip, s);
    s.current = static_cast<int>(i);
    SetTimer(tip, kShowTimer, s.initial, nullptr);
    return;
  }
  Hide(tip, s);
}

LRESULT CALLBACK WatchProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto it = Watched().find(hwnd);
  if (it == Watched().end()) return DefWindowProc(hwnd, msg, wp, lp);
  Watch watch = it->second;
  if (msg >= WM_MOUSEFIRST && msg <= WM_MOUSELAST && IsWindow(watch.tip)) Relay(watch.tip, hwnd, msg);
  LRESULT r = CallWindowProc(watch.previous, hwnd, msg, wp, lp);
  if (msg == WM_NCDESTROY) Watched().erase(hwnd);
  return r;
}

void Unwatch(HWND tip) {
  for (auto it = Watched().begin(); it != Watched().end();) {
    if (it->second.tip == tip && IsWindow(it->first)) {
      // Only a procedure still ours can be put back; a later subclass keeps calling into ours, which passes on.
      if (reinterpret_cast<WNDPROC>(GetWindowLong(it->first, GWL_WNDPROC)) == WatchProc) {
        SetWindowLong(it->first, GWL_WNDPROC, reinterpret_cast<LONG>(it->second.previous));
        it = Watched().erase(it);
        continue;
      }
      it->second.tip = nullptr;
    }
    ++it;
  }
}

}  // namespace

LRESULT CALLBACK TooltipProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  TooltipState& s = StateOf<TooltipState>(hwnd);
  switch (msg) {
    case WM_NCHITTEST: return -1;  // the tip never takes the mouse
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r = ClientOf(hwnd);
      HBRUSH back = CreateSolidBrush(s.back);
      FillRect(dc, &r, back);
      DeleteObject(back);
      FrameRect(dc, &r, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
      char text[512] = {};
      GetWindowText(hwnd, text, sizeof text);
      HGDIOBJ old = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, s.fore);
      RECT t{r.left + 4, r.top + 2, r.right - 4, r.bottom - 2};
      DrawText(dc, text, -1, &t, DT_NOPREFIX | (s.maxWidth >= 0 ? DT_WORDBREAK : DT_SINGLELINE));
      SelectObject(dc, old);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_TIMER:
      if (wp == kShowTimer) {
        KillTimer(hwnd, kShowTimer);
        POINT cursor;
        GetCursorPos(&cursor);
        if (s.current >= 0 && s.current < static_cast<int>(s.tools.size()) && OverTool(s.tools[s.current], cursor))
          Show(hwnd, s);
        else
          Hide(hwnd, s);
      } else if (wp == kPopTimer) {
        int keep = s.current;
        Hide(hwnd, s);
        s.current = keep;  // no second showing until the mouse leaves this tool
      } else if (wp == kLeaveTimer) {
        POINT cursor;
        GetCursorPos(&cursor);
        if (s.current < 0 || !OverTool(s.tools[s.current], cursor)) Hide(hwnd, s);
      }
      return 0;
    case TTM_ADDTOOLA: {
      auto* ti = reinterpret_cast<const TOOLINFOA*>(lp);
      if (!ti || ti->cbSize < offsetof(TOOLINFOA, lParam)) return FALSE;
      Tool t{ti->uFlags, ti->hwnd, ti->uId, ti->rect, ""};
      if (ti->lpszText && ti->lpszText != LPSTR_TEXTCALLBACKA) {
        if (IS_INTRESOURCE(ti->lpszText)) {
          char text[512];
          if (LoadString(ti->hinst, static_cast<UINT>(reinterpret_cast<uintptr_t>(ti->lpszText)), text, sizeof text))
            t.text = text;
        } else {
          t.text = ti->lpszText;
        }
      }
      HWND watched = ToolWindow(t);
      if ((t.flags & TTF_SUBCLASS) && IsWindow(watched) && !Watched().count(watched)) {
        WNDPROC previous = reinterpret_cast<WNDPROC>(GetWindowLong(watched, GWL_WNDPROC));
        Watched()[watched] = Watch{previous, hwnd};
        SetWindowLong(watched, GWL_WNDPROC, reinterpret_cast<LONG>(WatchProc));
      }
      s.tools.push_back(t);
      return TRUE;
    }
    case TTM_DELTOOLA: {
      auto* ti = reinterpret_cast<const TOOLINFOA*>(lp);
      if (!ti) return 0;
      s.tools.erase(std::remove_if(s.tools.begin(), s.tools.end(),
                                   [&](const Tool& t) { return t.owner == ti->hwnd && t.id == ti->uId; }),
                    s.tools.end());
      Hide(hwnd, s);
      return 0;
    }
    case TTM_UPDATETIPTEXTA: {
      auto* ti = reinterpret_cast<const TOOLINFOA*>(lp);
      if (!ti) return 0;
      for (Tool& t : s.tools)
        if (t.owner == ti->hwnd && t.id == ti->uId && ti->lpszText && !IS_INTRESOURCE(ti->lpszText)) t.text = ti->lpszText;
      return 0;
    }
    case TTM_GETTOOLCOUNT: return static_cast<LRESULT>(s.tools.size());
    case TTM_ACTIVATE:
      s.active = wp != 0;
      if (!s.active) Hide(hwnd, s);
      return 0;
    case TTM_SETMAXTIPWIDTH: {
      int old = s.maxWidth;
      s.maxWidth = static_cast<int>(lp);
      return old;
    }
    case TTM_GETMAXTIPWIDTH: return s.maxWidth;
    case TTM_SETTIPBKCOLOR: s.back = static_cast<COLORREF>(wp); return 0;
    case TTM_GETTIPBKCOLOR: return s.back;
    case TTM_SETTIPTEXTCOLOR: s.fore = static_cast<COLORREF>(wp); return 0;
    case TTM_SETDELAYTIME: {
      UINT value = LOWORD(lp) == 0xFFFF ? 0 : LOWORD(lp);
      if (wp == TTDT_INITIAL) s.initial = value ? value : gui::tooltip::kInitialDelay;
      if (wp == TTDT_AUTOPOP) s.autopop = value ? value : gui::tooltip::kAutoPopDelay;
      if (wp == TTDT_AUTOMATIC) {
        s.initial = value ? value : gui::tooltip::kInitialDelay;
        s.autopop = value ? value * 10 : gui::tooltip::kAutoPopDelay;
      }
      return 0;
    }
    case TTM_GETDELAYTIME: return wp == TTDT_AUTOPOP ? s.autopop : s.initial;
    case TTM_POP: Hide(hwnd, s); return 0;
    case TTM_RELAYEVENT: {
      auto* m = reinterpret_cast<const MSG*>(lp);
      if (m) Relay(hwnd, m->hwnd, m->message);
      return 0;
    }
    case WM_DESTROY: Unwatch(hwnd); return 0;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

}  // namespace gui::internal
