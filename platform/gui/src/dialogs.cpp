// The dialog manager: templates in dialog units made into a dialog window and its controls (template order is
// z-order and tab order), the dialog procedure's default handling, the modal loop, the keyboard of dialogs and
// the dialog item calls.
#include "controls/controls.h"

#include <win32/paths.h>

#include <algorithm>
#include <cstring>

namespace gui::internal {
namespace {

struct DialogState : ControlState {
  int baseX = 8, baseY = 16;
  HFONT font = nullptr;
  bool ownFont = false;
  bool ended = false;
  INT_PTR result = 0;
  WORD defaultId = 0;
};

DialogState* DialogOf(HWND hwnd) {
  Window* w = Find(hwnd, false, "dialog");
  if (!w || !w->cls || w->cls->name != "#32770") return nullptr;
  return &StateOf<DialogState>(hwnd);
}

bool NameIs(const char* a, const char* b) { return a && win32::paths::NamesEqual(a, b); }

// The base units of the template's font: fixed for the two fonts the platform fixes, measured otherwise.
void BaseUnits(const DIALOG_TEMPLATE& t, DialogState& d) {
  if (!t.fontName || NameIs(t.fontName, "System")) {
    d.baseX = 8;
    d.baseY = 16;
    d.font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
    return;
  }
  int height = -MulDiv(t.pointSize, 96, 72);
  d.font = CreateFont(height, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, t.fontName);
  d.ownFont = true;
  if (NameIs(t.fontName, "MS Sans Serif") && t.pointSize == 8) {
    d.baseX = 6;
    d.baseY = 13;
    return;
  }
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, d.font);
  SIZE ext;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  GetTextExtentPoint32(dc, alphabet, 52, &ext);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  d.baseX = (ext.cx / 26 + 1) / 2;
  d.baseY = ext.cy;
}

RECT ToPixels(const DialogState& d, int x, int y, int cx, int cy) {
  return {MulDiv(x, d.baseX, 4), MulDiv(y, d.baseY, 8), MulDiv(x + cx, d.baseX, 4), MulDiv(y + cy, d.baseY, 8)};
}

LRESULT CallDialogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, bool* handled) {
  DLGPROC proc = reinterpret_cast<DLGPROC>(GetWindowLong(hwnd, DWL_DLGPROC));
  *handled = false;
  if (!proc) return 0;
  SetWindowLong(hwnd, DWL_MSGRESULT, 0);
  INT_PTR r = proc(hwnd, msg, wp, lp);
  *handled = r != 0;
  if (!IsWindow(hwnd)) return r;
  switch (msg) {
    case WM_INITDIALOG:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC: return r;
  }
  return r ? GetWindowLong(hwnd, DWL_MSGRESULT) : 0;
}

HWND FirstTabStop(HWND dialog) {
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    LONG style = GetWindowLong(c, GWL_STYLE);
    if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED)) return c;
  }
  return nullptr;
}

HWND DefaultButton(HWND dialog) {
  LRESULT id = SendMessage(dialog, DM_GETDEFID, 0, 0);
  return HIWORD(id) == DC_HASDEFID ? GetDlgItem(dialog, LOWORD(id)) : nullptr;
}

HWND Make(HINSTANCE instance, const DIALOG_TEMPLATE* t, HWND parent, DLGPROC proc, LPARAM param, bool modal) {
  AssertUiThread("CreateDialog");
  RegisterSystemClasses();
  if (!t) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  DialogState units;
  BaseUnits(*t, units);
  DWORD style = t->style & ~WS_VISIBLE;
  DWORD exStyle = t->exStyle;
  if (t->style & DS_MODALFRAME) exStyle |= WS_EX_DLGMODALFRAME;
  if (t->style & DS_CONTROL) exStyle |= WS_EX_CONTROLPARENT;
  RECT client = ToPixels(units, t->x, t->y, t->cx, t->cy);
  RECT frame{0, 0, client.right - client.left, client.bottom - client.top};
  AdjustWindowRectEx(&frame, style, FALSE, exStyle);
  int width = frame.right - frame.left, height = frame.bottom - frame.top;
  int x = client.left + frame.left, y = client.top + frame.top;
  if (!(style & WS_CHILD)) {
    if (t->style & DS_CENTER) {
      RECT screen;
      GetClientRect(GetDesktopWindow(), &screen);
      x = (screen.right - width) / 2;
      y = (screen.bottom - height) / 2;
    } else if (parent && !(t->style & DS_ABSALIGN)) {
      POINT o{0, 0};
      ClientToScreen(parent, &o);
      x += o.x;
      y += o.y;
    }
  }
  HWND dialog = CreateWindowEx(exStyle, "#32770", t->caption ? t->caption : "", style, x, y, width, height, parent,
                               nullptr, instance, nullptr);
  if (!dialog) {
    if (units.ownFont) DeleteObject(units.font);
    return nullptr;
  }
  DialogState& d = StateOf<DialogState>(dialog);
  d.baseX = units.baseX;
  d.baseY = units.baseY;
  d.font = units.font;
  d.ownFont = units.ownFont;
  SetWindowLong(dialog, DWL_DLGPROC, reinterpret_cast<LONG>(proc));
  for (const DIALOG_ITEM& item : t->items) {
    RECT r = ToPixels(d, item.x, item.y, item.cx, item.cy);
    HWND control = CreateWindowEx(item.exStyle, item.className, item.text ? item.text : "",
                                  item.style | WS_CHILD | WS_VISIBLE, r.left, r.top, r.right - r.left,
                                  r.bottom - r.top, dialog, reinterpret_cast<HMENU>(static_cast<uintptr_t>(item.id)),
                                  instance, nullptr);
    if (!control) {
      // A control that cannot be made fails the dialog, as on the platform.
      DestroyWindow(dialog);
      return nullptr;
    }
    SendMessage(control, WM_SETFONT, reinterpret_cast<WPARAM>(d.font), FALSE);
    if ((item.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON && NameIs(item.className, WC_BUTTON) && !d.defaultId)
      d.defaultId = item.id;
  }
  HWND first = FirstTabStop(dialog);
  bool handled;
  LRESULT focus = CallDialogProc(dialog, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param, &handled);
  if (!IsWindow(dialog)) return nullptr;
  // TRUE from WM_INITDIALOG: the focus goes to the first tab stop (when a top-level dialog is activated).
  if (focus && first && IsWindow(first)) {
    Find(dialog, true, "dialog")->lastFocus = first;
    if (style & WS_CHILD) SetFocus(first);
  }
  if ((t->style & WS_VISIBLE) || modal) ShowWindow(dialog, SW_SHOW);
  return dialog;
}

const DIALOG_TEMPLATE* TemplateOf(HINSTANCE instance, LPCSTR name) {
  if (!IS_INTRESOURCE(name)) return nullptr;
  const RESOURCE_ENTRY* e =
      gui::resources::Find(instance, RT_DIALOG, static_cast<WORD>(reinterpret_cast<uintptr_t>(name)));
  return e ? static_cast<const DIALOG_TEMPLATE*>(e->data) : nullptr;
}

// The modal loop: pumps (through the dialog keyboard) until EndDialog, then enables the owner and destroys the dialog.
INT_PTR RunModal(HWND dialog, HWND owner) {
  DialogState* d = DialogOf(dialog);
  MSG m;
  while (IsWindow(dialog) && !d->ended) {
    // With the queue empty PeekMessage gives a test's step its turn; the step may end the dialog, so the loop
    // looks at its end again before it waits for more.
    if (!PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
      if (IsWindow(dialog) && !d->ended && S().idleSteps.empty()) WaitMessage();
      continue;
    }
    if (m.message == WM_QUIT) {
      PostQuitMessage(static_cast<int>(m.wParam));  // WM_QUIT ends the loop and goes on to the next one
      break;
    }
    if (!IsDialogMessage(dialog, &m)) {
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
    if (IsWindow(dialog)) d = DialogOf(dialog);
  }
  INT_PTR result = IsWindow(dialog) && d ? d->result : -1;
  if (owner && IsWindow(owner)) EnableWindow(owner, TRUE);
  if (IsWindow(dialog)) DestroyWindow(dialog);
  return result;
}

}  // namespace

LRESULT CALLBACK DialogClassProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefDlgProcA(hwnd, msg, wp, lp); }

}  // namespace gui::internal

using namespace gui::internal;

WINUSERAPI LRESULT WINAPI DefDlgProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  bool handled = false;
  LRESULT r = CallDialogProc(hwnd, msg, wp, lp, &handled);
  if (handled || !IsWindow(hwnd)) return r;
  Window* w = Find(hwnd, true, "DefDlgProc");
  DialogState* d = DialogOf(hwnd);
  switch (msg) {
    case WM_ERASEBKGND: {
      RECT rc;
      GetClientRect(hwnd, &rc);
      HBRUSH b = reinterpret_cast<HBRUSH>(SendMessage(hwnd, WM_CTLCOLORDLG, wp, reinterpret_cast<LPARAM>(hwnd)));
      FillRect(reinterpret_cast<HDC>(wp), &rc, b ? b : GetSysColorBrush(COLOR_BTNFACE));
      return 1;
    }
    case WM_CLOSE: {
      HWND cancel = GetDlgItem(hwnd, IDCANCEL);
      if (!cancel || IsWindowEnabled(cancel))
        SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case WM_SETFOCUS: {
      HWND to = IsWindow(w->lastFocus) && IsChild(hwnd, w->lastFocus) ? w->lastFocus : FirstTabStop(hwnd);
      if (to) SetFocus(to);
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND f = GetFocus();
        if (f && IsChild(hwnd, f)) w->lastFocus = f;
      } else {
        SendMessage(hwnd, WM_SETFOCUS, 0, 0);
      }
      return 0;
    case WM_NEXTDLGCTL: {
      HWND to = lp ? reinterpret_cast<HWND>(wp) : GetNextDlgTabItem(hwnd, GetFocus(), wp != 0);
      if (to) SetFocus(to);
      return 0;
    }
    case DM_GETDEFID:
      if (d && d->defaultId) return MAKELONG(d->defaultId, DC_HASDEFID);
      return 0;
    case DM_SETDEFID:
      if (d) {
        if (HWND old = GetDlgItem(hwnd, d->defaultId))
          if ((GetWindowLong(old, GWL_STYLE) & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
            SendMessage(old, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
        d->defaultId = static_cast<WORD>(wp);
        if (HWND now = GetDlgItem(hwnd, d->defaultId))
          if ((GetWindowLong(now, GWL_STYLE) & BS_TYPEMASK) == BS_PUSHBUTTON)
            SendMessage(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
      }
      return TRUE;
    case WM_NCDESTROY:
      if (d && d->ownFont && d->font) {
        DeleteObject(d->font);
        d->font = nullptr;
      }
      return 0;
    case WM_GETFONT: return d ? reinterpret_cast<LRESULT>(d->font) : 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}
WINUSERAPI LRESULT WINAPI DefDlgProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return DefDlgProcA(hwnd, msg, wp, lp); }

WINUSERAPI HWND WINAPI CreateDialogIndirectParamA(HINSTANCE instance, const DIALOG_TEMPLATE* t, HWND parent,
                                                  DLGPROC proc, LPARAM param) {
  return Make(instance, t, parent, proc, param, false);
}
WINUSERAPI HWND WINAPI CreateDialogParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  return Make(instance, TemplateOf(instance, name), parent, proc, param, false);
}
WINUSERAPI HWND WINAPI CreateDialogParam(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  return CreateDialogParamA(instance, name, parent, proc, param);
}

WINUSERAPI INT_PTR WINAPI DialogBoxIndirectParamA(HINSTANCE instance, const DIALOG_TEMPLATE* t, HWND parent,
                                                  DLGPROC proc, LPARAM param) {
  // The owner is the top-level window of the parent given, disabled while the dialog runs.
  HWND owner = parent ? GetAncestor(parent, GA_ROOT) : nullptr;
  bool ownerWasEnabled = owner && IsWindowEnabled(owner);
  if (ownerWasEnabled) EnableWindow(owner, FALSE);
  HWND dialog = Make(instance, t, owner, proc, param, true);
  if (!dialog) {
    if (ownerWasEnabled) EnableWindow(owner, TRUE);
    return -1;
  }
  return RunModal(dialog, ownerWasEnabled ? owner : nullptr);
}
WINUSERAPI INT_PTR WINAPI DialogBoxParamA(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  return DialogBoxIndirectParamA(instance, TemplateOf(instance, name), parent, proc, param);
}
WINUSERAPI INT_PTR WINAPI DialogBoxParam(HINSTANCE instance, LPCSTR name, HWND parent, DLGPROC proc, LPARAM param) {
  return DialogBoxParamA(instance, name, parent, proc, param);
}

WINUSERAPI BOOL WINAPI EndDialog(HWND hwnd, INT_PTR result) {
  AssertUiThread("EndDialog");
  DialogState* d = DialogOf(hwnd);
  if (!d) return FALSE;
  d->ended = true;
  d->result = result;
  // A modal dialog is destroyed by its loop; a modeless one is only hidden, as on the platform.
  ShowWindow(hwnd, SW_HIDE);
  return TRUE;
}

WINUSERAPI HWND WINAPI GetNextDlgTabItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> stops;
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
    LONG style = GetWindowLong(c, GWL_STYLE);
    if ((style & WS_TABSTOP) && (style & WS_VISIBLE) && !(style & WS_DISABLED)) stops.push_back(c);
  }
  if (stops.empty()) return nullptr;
  // The control's own place among all children, so that a control that is not a stop still finds its next one.
  std::vector<HWND> all;
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) all.push_back(c);
  auto at = std::find(all.begin(), all.end(), control);
  if (at == all.end()) return previous ? stops.back() : stops.front();
  size_t n = all.size();
  size_t i = static_cast<size_t>(at - all.begin());
  for (size_t k = 1; k <= n; ++k) {
    HWND c = all[previous ? (i + n - k) % n : (i + k) % n];
    if (std::find(stops.begin(), stops.end(), c) != stops.end()) return c;
  }
  return control;
}

WINUSERAPI HWND WINAPI GetNextDlgGroupItem(HWND dialog, HWND control, BOOL previous) {
  std::vector<HWND> all;
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) all.push_back(c);
  auto at = std::find(all.begin(), all.end(), control);
  if (at == all.end()) return nullptr;
  // The group: from the WS_GROUP control at or before the control to the one before the next WS_GROUP.
  auto start = at;
  while (start != all.begin() && !(GetWindowLong(*start, GWL_STYLE) & WS_GROUP)) --start;
  auto end = at + 1;
  while (end != all.end() && !(GetWindowLong(*end, GWL_STYLE) & WS_GROUP)) ++end;
  std::vector<HWND> group(start, end);
  size_t n = group.size();
  size_t i = static_cast<size_t>(std::find(group.begin(), group.end(), control) - group.begin());
  for (size_t k = 1; k <= n; ++k) {
    HWND c = group[previous ? (i + n - k) % n : (i + k) % n];
    if (IsWindowVisible(c) && IsWindowEnabled(c)) return c;
  }
  return control;
}

WINUSERAPI BOOL WINAPI IsDialogMessageA(HWND dialog, LPMSG msg) {
  AssertUiThread("IsDialogMessage");
  if (!msg || !IsWindow(dialog)) return FALSE;
  if (msg->hwnd != dialog && !IsChild(dialog, msg->hwnd)) return FALSE;
  if (msg->message == WM_KEYDOWN) {
    LRESULT code = SendMessage(msg->hwnd, WM_GETDLGCODE, msg->wParam, reinterpret_cast<LPARAM>(msg));
    bool shift = GetKeyState(VK_SHIFT) & 0x8000;
    switch (msg->wParam) {
      case VK_TAB:
        if (code & (DLGC_WANTTAB | DLGC_WANTALLKEYS)) break;
        if (HWND next = GetNextDlgTabItem(dialog, GetFocus(), shift)) {
          SetFocus(next);
          if (SendMessage(next, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL) SendMessage(next, EM_SETSEL, 0, -1);
        }
        return TRUE;
      case VK_ESCAPE:
        if (code & DLGC_WANTALLKEYS) break;
        SendMessage(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                    reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
        return TRUE;
      case VK_RETURN: {
        if (code & DLGC_WANTALLKEYS) break;
        HWND focus = GetFocus();
        HWND button = nullptr;
        if (focus && (SendMessage(focus, WM_GETDLGCODE, 0, 0) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)))
          button = focus;
        else
          button = DefaultButton(dialog);
        int id = button ? GetDlgCtrlID(button) : IDOK;
        if (button && !IsWindowEnabled(button)) {
          MessageBeep(0);
          return TRUE;
        }
        SendMessage(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
        return TRUE;
      }
      case VK_LEFT:
      case VK_UP:
      case VK_RIGHT:
      case VK_DOWN: {
        if (code & DLGC_WANTARROWS) break;
        HWND focus = GetFocus();
        if (!focus) break;
        HWND next = GetNextDlgGroupItem(dialog, focus, msg->wParam == VK_LEFT || msg->wParam == VK_UP);
        if (next && next != focus) {
          SetFocus(next);
          if ((SendMessage(next, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) &&
              (GetWindowLong(next, GWL_STYLE) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
            SendMessage(next, BM_CLICK, 0, 0);
        }
        return TRUE;
      }
    }
  }
  TranslateMessage(msg);
  DispatchMessage(msg);
  return TRUE;
}
WINUSERAPI BOOL WINAPI IsDialogMessage(HWND dialog, LPMSG msg) { return IsDialogMessageA(dialog, msg); }

WINUSERAPI BOOL WINAPI MapDialogRect(HWND dialog, LPRECT r) {
  DialogState* d = DialogOf(dialog);
  if (!d || !r) return FALSE;
  *r = RECT{MulDiv(r->left, d->baseX, 4), MulDiv(r->top, d->baseY, 8), MulDiv(r->right, d->baseX, 4),
            MulDiv(r->bottom, d->baseY, 8)};
  return TRUE;
}

WINUSERAPI LONG WINAPI GetDialogBaseUnits(VOID) { return MAKELONG(8, 16); }

WINUSERAPI UINT WINAPI GetDlgItemTextA(HWND dialog, int id, LPSTR out, int max) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) {
    if (out && max > 0) out[0] = 0;
    return 0;
  }
  return static_cast<UINT>(GetWindowText(c, out, max));
}
WINUSERAPI UINT WINAPI GetDlgItemText(HWND dialog, int id, LPSTR out, int max) { return GetDlgItemTextA(dialog, id, out, max); }
WINUSERAPI BOOL WINAPI SetDlgItemTextA(HWND dialog, int id, LPCSTR text) {
  HWND c = GetDlgItem(dialog, id);
  return c ? SetWindowText(c, text) : FALSE;
}
WINUSERAPI BOOL WINAPI SetDlgItemText(HWND dialog, int id, LPCSTR text) { return SetDlgItemTextA(dialog, id, text); }

WINUSERAPI UINT WINAPI GetDlgItemInt(HWND dialog, int id, BOOL* ok, BOOL isSigned) {
  char text[64] = {};
  if (ok) *ok = FALSE;
  if (!GetDlgItemText(dialog, id, text, sizeof text)) return 0;
  char* end = nullptr;
  const char* p = text;
  while (*p == ' ') ++p;
  long long v = std::strtoll(p, &end, 10);
  if (end == p || (!isSigned && v < 0) || v > 0xFFFFFFFFLL || v < INT32_MIN) return 0;
  if (ok) *ok = TRUE;
  return static_cast<UINT>(v);
}
WINUSERAPI BOOL WINAPI SetDlgItemInt(HWND dialog, int id, UINT value, BOOL isSigned) {
  std::string text = isSigned ? std::to_string(static_cast<int>(value)) : std::to_string(value);
  return SetDlgItemText(dialog, id, text.c_str());
}

WINUSERAPI BOOL WINAPI CheckDlgButton(HWND dialog, int id, UINT check) {
  HWND c = GetDlgItem(dialog, id);
  if (!c) return FALSE;
  SendMessage(c, BM_SETCHECK, check, 0);
  return TRUE;
}
WINUSERAPI UINT WINAPI IsDlgButtonChecked(HWND dialog, int id) {
  HWND c = GetDlgItem(dialog, id);
  return c ? static_cast<UINT>(SendMessage(c, BM_GETCHECK, 0, 0)) : 0;
}
WINUSERAPI BOOL WINAPI CheckRadioButton(HWND dialog, int first, int last, int check) {
  for (int id = first; id <= last; ++id)
    if (HWND c = GetDlgItem(dialog, id)) SendMessage(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  return TRUE;
}
WINUSERAPI LRESULT WINAPI SendDlgItemMessageA(HWND dialog, int id, UINT msg, WPARAM wp, LPARAM lp) {
  HWND c = GetDlgItem(dialog, id);
  return c ? SendMessage(c, msg, wp, lp) : 0;
}
WINUSERAPI LRESULT WINAPI SendDlgItemMessage(HWND dialog, int id, UINT msg, WPARAM wp, LPARAM lp) {
  return SendDlgItemMessageA(dialog, id, msg, wp, lp);
}
