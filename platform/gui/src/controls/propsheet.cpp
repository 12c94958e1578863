// The tab control and the property sheet built on it: pages made at their first showing, shown and hidden at
// each switch, told of activation, OK (apply) and Cancel (reset) through WM_NOTIFY.
#include "controls.h"

#include <algorithm>

namespace gui::internal {
namespace {

// Height of the tab row in pixels, shared by painting, hit testing and the placing of the pages.
constexpr int kTabHeight = 18;

struct TabState : FontHolder {
  std::vector<std::string> items;
  int current = -1;
};

// A tab starts where the one before it ends, so the widths are added up from the first. Captions
// 30 and 40 pixels wide give tabs at 2..44 and 44..96.
RECT TabRect(HWND tab, TabState& s, int index) {
  HDC dc = GetDC(tab);
  HGDIOBJ old = SelectControlFont(dc, s.font);
  int x = 2;
  RECT r{0, 0, 0, 0};
  for (int i = 0; i <= index && i < static_cast<int>(s.items.size()); ++i) {
    SIZE ext;
    GetTextExtentPoint32(dc, s.items[i].c_str(), static_cast<int>(s.items[i].size()), &ext);
    r = {x, 2, x + ext.cx + 12, kTabHeight};
    x = r.right;
  }
  SelectObject(dc, old);
  ReleaseDC(tab, dc);
  return r;
}

// The header lives on the stack and is valid only during the call. The parent's answer comes back;
// a nonzero one to TCN_SELCHANGING refuses the switch.
LRESULT NotifyTab(HWND tab, UINT code) {
  NMHDR n{tab, static_cast<UINT_PTR>(GetDlgCtrlID(tab)), code};
  return SendMessage(GetParent(tab), WM_NOTIFY, n.idFrom, reinterpret_cast<LPARAM>(&n));
}

}  // namespace

LRESULT CALLBACK TabProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  TabState& s = StateOf<TabState>(hwnd);
  if (auto r = FontAndEnable(hwnd, s, msg, wp, lp)) return *r;
  switch (msg) {
    case WM_NCHITTEST: {
      // Only the tabs take the mouse; the page area lets it through to the pages below.
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      // The hit test carries screen coordinates, unlike the client ones of the mouse messages.
      ScreenToClient(hwnd, &p);
      // 1 is HTCLIENT and -1 is HTTRANSPARENT, which passes the mouse on to the window beneath.
      return p.y < kTabHeight ? 1 : -1;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      DeviceContext* d = Ready(dc, "tab");
      RECT r = ClientOf(hwnd);
      FillRect(dc, &r, GetSysColorBrush(COLOR_BTNFACE));
      RECT panel{r.left, kTabHeight, r.right, r.bottom};
      Draw3dRect(*d, panel, 0xFFFFFF, 0x000000);
      Draw3dRect(*d, {panel.left + 1, panel.top + 1, panel.right - 1, panel.bottom - 1}, SysPixel(COLOR_3DLIGHT),
                 SysPixel(COLOR_BTNSHADOW));
      HGDIOBJ old = SelectControlFont(dc, s.font);
      SetBkMode(dc, TRANSPARENT);
      for (int i = 0; i < static_cast<int>(s.items.size()); ++i) {
        RECT t = TabRect(hwnd, s, i);
        bool cur = i == s.current;
        // The current tab stands two pixels higher and reaches one row into the panel, covering
        // its top edge so that tab and page look joined.
        RECT face{t.left, cur ? t.top - 2 : t.top, t.right, kTabHeight + (cur ? 1 : 0)};
        FillRectPixels(*d, face, SysPixel(COLOR_BTNFACE));
        FillSpan(*d, face.left + 1, face.right - 1, face.top, 0xFFFFFF);
        for (int y = face.top + 1; y < face.bottom; ++y) {
          PutPixel(*d, face.left, y, 0xFFFFFF);
          PutPixel(*d, face.right - 1, y, 0x000000);
          PutPixel(*d, face.right - 2, y, SysPixel(COLOR_BTNSHADOW));
        }
        RECT text{face.left, face.top, face.right, kTabHeight};
        DrawText(dc, s.items[i].c_str(), -1, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
      }
      SelectObject(dc, old);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN: {
      int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
      for (int i = 0; i < static_cast<int>(s.items.size()); ++i) {
        if (!InRect(TabRect(hwnd, s, i), x, y) || i == s.current) continue;
        // The parent is asked before the index changes and told afterwards, so TCM_GETCURSEL gives
        // the old tab during TCN_SELCHANGING and the new one during TCN_SELCHANGE.
        if (NotifyTab(hwnd, static_cast<UINT>(TCN_SELCHANGING))) return 0;
        s.current = i;
        InvalidateRect(hwnd, nullptr, TRUE);
        NotifyTab(hwnd, static_cast<UINT>(TCN_SELCHANGE));
        return 0;
      }
      return 0;
    }
    case TCM_INSERTITEMA: {
      auto* item = reinterpret_cast<const TCITEMA*>(lp);
      int at = std::clamp(static_cast<int>(wp), 0, static_cast<int>(s.items.size()));
      s.items.insert(s.items.begin() + at, item && item->pszText ? item->pszText : "");
      // The first tab inserted becomes current without a notification.
      if (s.current < 0) s.current = 0;
      InvalidateRect(hwnd, nullptr, TRUE);
      return at;
    }
    case TCM_GETITEMCOUNT: return static_cast<LRESULT>(s.items.size());
    case TCM_GETCURSEL: return s.current;
    // Sends no notification, so the sheet can set the tab from Show without being called back into
    // another switch.
    case TCM_SETCURSEL: {
      int old = s.current;
      if (static_cast<int>(wp) < static_cast<int>(s.items.size())) s.current = static_cast<int>(wp);
      InvalidateRect(hwnd, nullptr, TRUE);
      return old;
    }
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

// ---- The property sheet ----------------------------------------------------------------------------------------

namespace {

constexpr WORD kTabId = 0x3020;

// The window is null until the page is first shown; after that it is kept, hidden or visible, so
// the user's input survives a switch.
struct Page {
  PROPSHEETPAGEA page;
  DIALOG_TEMPLATE child;  // the page's template made a child of the sheet
  HWND hwnd = nullptr;
};

// A modal sheet belongs to PropertySheetA, which frees it on return; a modeless one is freed by
// SheetProc at WM_NCDESTROY.
struct Sheet {
  PROPSHEETHEADERA header;
  std::vector<Page> pages;
  int current = -1;
  RECT area{};  // where pages go, in the sheet's client coordinates
  bool modeless = false;
};

// Lets SheetProc find its state by window. The map is never freed, so it can still be used while
// static objects are being destroyed at exit.
std::map<HWND, Sheet*>& Sheets() {
  static auto* sheets = new std::map<HWND, Sheet*>();
  return *sheets;
}

// The template comes straight from the page or from a dialog resource with a numeric identifier.
// Null, for a string name or a missing resource, makes PropertySheetA fail.
const DIALOG_TEMPLATE* TemplateOfPage(const PROPSHEETPAGEA& p) {
  if (p.dwFlags & PSP_DLGINDIRECT) return p.pResource;
  if (!IS_INTRESOURCE(p.pszTemplate)) return nullptr;
  const RESOURCE_ENTRY* e =
      gui::resources::Find(p.hInstance, RT_DIALOG, static_cast<WORD>(reinterpret_cast<uintptr_t>(p.pszTemplate)));
  return e ? static_cast<const DIALOG_TEMPLATE*>(e->data) : nullptr;
}

// Pages that were never shown have no window and are skipped, so they hear neither apply nor
// reset.
LRESULT NotifyPage(HWND sheet, const Page& p, UINT code, LPARAM lp = 0) {
  if (!p.hwnd || !IsWindow(p.hwnd)) return 0;
  PSHNOTIFY n{{sheet, 0, code}, lp};
  // Cleared first, so a page that leaves the result unset counts as answering 0, which is consent.
  SetWindowLong(p.hwnd, DWL_MSGRESULT, 0);
  SendMessage(p.hwnd, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&n));
  // The handler may have destroyed the page, and its result cannot be read then.
  return IsWindow(p.hwnd) ? GetWindowLong(p.hwnd, DWL_MSGRESULT) : 0;
}

// Leaves the current page: false when it refuses (PSN_KILLACTIVE answered nonzero).
bool Leave(HWND sheet, Sheet& s) {
  if (s.current < 0) return true;
  Page& old = s.pages[s.current];
  if (NotifyPage(sheet, old, PSN_KILLACTIVE)) return false;
  if (IsWindow(old.hwnd)) ShowWindow(old.hwnd, SW_HIDE);
  return true;
}

// Creates the page if needed, then makes it current. On a bad index or a failed creation it
// returns false and leaves the current index alone.
bool Show(HWND sheet, Sheet& s, int index) {
  if (index < 0 || index >= static_cast<int>(s.pages.size())) return false;
  Page& p = s.pages[index];
  if (!p.hwnd) {
    // The page gets a pointer into the vector as its WM_INITDIALOG argument, so the vector must
    // not grow once the sheet is running.
    p.hwnd = CreateDialogIndirectParamA(p.page.hInstance, &p.child, sheet, p.page.pfnDlgProc,
                                        reinterpret_cast<LPARAM>(&p.page));
    if (!p.hwnd) return false;
    SetWindowPos(p.hwnd, HWND_TOP, s.area.left, s.area.top, 0, 0, SWP_NOSIZE | SWP_NOACTIVATE);
  }
  s.current = index;
  // Brings the tab into line when the switch came from PSM_SETCURSEL or the start page and not
  // from a click.
  SendDlgItemMessage(sheet, kTabId, TCM_SETCURSEL, index, 0);
  // Sent while a newly shown page is still hidden, so it can fill its controls before the user
  // sees them.
  NotifyPage(sheet, p, PSN_SETACTIVE);
  if (IsWindow(p.hwnd)) {
    ShowWindow(p.hwnd, SW_SHOW);
    if (HWND first = GetNextDlgTabItem(p.hwnd, nullptr, FALSE)) SetFocus(first);
  }
  return true;
}

// On OK the current page may refuse and keep the sheet open; otherwise each page with a window
// gets PSN_APPLY, with TRUE to mark a closing sheet. Cancel sends PSN_RESET and asks no one.
void Finish(HWND sheet, Sheet& s, bool ok) {
  if (ok) {
    if (s.current >= 0 && NotifyPage(sheet, s.pages[s.current], PSN_KILLACTIVE)) return;
    for (Page& p : s.pages) NotifyPage(sheet, p, PSN_APPLY, TRUE);
  } else {
    for (Page& p : s.pages) NotifyPage(sheet, p, PSN_RESET);
  }
  // A page's handler may have destroyed the sheet, and a modeless sheet's state goes with its
  // window.
  if (!IsWindow(sheet)) return;
  if (s.modeless) {
    s.current = -1;  // PSM_GETCURRENTPAGEHWND answers NULL: the owner destroys the sheet
    ShowWindow(sheet, SW_HIDE);
  } else {
    // This number becomes PropertySheetA's return value: 1 for OK, 0 for Cancel.
    EndDialog(sheet, ok ? 1 : 0);
  }
}

INT_PTR CALLBACK SheetProc(HWND sheet, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_INITDIALOG) {
    Sheet* s = reinterpret_cast<Sheet*>(lp);
    // Messages that come before this entry exists find no state and are left to the default
    // handling.
    Sheets()[sheet] = s;
    HWND tab = GetDlgItem(sheet, kTabId);
    RECT tr;
    GetWindowRect(tab, &tr);
    POINT tl{tr.left, tr.top};
    ScreenToClient(sheet, &tl);
    // Three pixels inside the panel, below the tab row: a tab control at (6, 6) puts the pages at
    // (9, 27). Right and bottom stay 0, since pages keep their own size.
    s->area = {tl.x + 3, tl.y + kTabHeight + 3, 0, 0};
    for (size_t i = 0; i < s->pages.size(); ++i) {
      const Page& p = s->pages[i];
      std::string title = (p.page.dwFlags & PSP_USETITLE) && p.page.pszTitle ? p.page.pszTitle
                          : p.child.caption                               ? p.child.caption
                                                                          : "";
      // The text pointer needs to last only for the call: the tab control copies it into its own
      // string.
      TCITEMA item{TCIF_TEXT, 0, 0, const_cast<LPSTR>(title.c_str()), 0, -1, 0};
      SendMessage(tab, TCM_INSERTITEMA, i, reinterpret_cast<LPARAM>(&item));
    }
    // A start page out of range falls back to the first.
    UINT start = s->header.nStartPage < s->pages.size() ? s->header.nStartPage : 0;
    Show(sheet, *s, static_cast<int>(start));
    // FALSE keeps the dialog manager from moving the focus, which Show has already set.
    return FALSE;
  }
  auto it = Sheets().find(sheet);
  if (it == Sheets().end()) return FALSE;
  Sheet& s = *it->second;
  switch (msg) {
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<const NMHDR*>(lp);
      if (!n || n->idFrom != kTabId) return FALSE;
      if (n->code == static_cast<UINT>(TCN_SELCHANGING)) {
        // Leave hides the old page when it agrees, and the TCN_SELCHANGE that follows shows the
        // new one. The answer goes through DWL_MSGRESULT, because TRUE returned from a dialog
        // procedure only says that the message was handled.
        SetWindowLong(sheet, DWL_MSGRESULT, Leave(sheet, s) ? FALSE : TRUE);
        return TRUE;
      }
      if (n->code == static_cast<UINT>(TCN_SELCHANGE))
        Show(sheet, s, static_cast<int>(SendDlgItemMessage(sheet, kTabId, TCM_GETCURSEL, 0, 0)));
      return TRUE;
    }
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK) Finish(sheet, s, true);
      if (LOWORD(wp) == IDCANCEL) Finish(sheet, s, false);
      if (LOWORD(wp) == ID_APPLY_NOW) {
        if (s.current >= 0 && NotifyPage(sheet, s.pages[s.current], PSN_KILLACTIVE)) return TRUE;
        // FALSE tells the pages that the sheet stays open, unlike the TRUE sent for OK.
        for (Page& p : s.pages) NotifyPage(sheet, p, PSN_APPLY, FALSE);
        // Stays disabled until a page reports a new change with PSM_CHANGED.
        EnableWindow(GetDlgItem(sheet, ID_APPLY_NOW), FALSE);
      }
      return TRUE;
    case PSM_SETCURSEL:
      if (static_cast<int>(wp) != s.current && Leave(sheet, s)) Show(sheet, s, static_cast<int>(wp));
      SetWindowLong(sheet, DWL_MSGRESULT, TRUE);
      return TRUE;
    case PSM_PRESSBUTTON:
      if (wp == PSBTN_OK) Finish(sheet, s, true);
      if (wp == PSBTN_CANCEL) Finish(sheet, s, false);
      return TRUE;
    case PSM_CHANGED: EnableWindow(GetDlgItem(sheet, ID_APPLY_NOW), TRUE); return TRUE;
    case PSM_UNCHANGED: EnableWindow(GetDlgItem(sheet, ID_APPLY_NOW), FALSE); return TRUE;
    case PSM_GETTABCONTROL:
      SetWindowLong(sheet, DWL_MSGRESULT, reinterpret_cast<LONG>(GetDlgItem(sheet, kTabId)));
      return TRUE;
    case PSM_GETCURRENTPAGEHWND:
      SetWindowLong(sheet, DWL_MSGRESULT, s.current >= 0 ? reinterpret_cast<LONG>(s.pages[s.current].hwnd) : 0);
      return TRUE;
    case WM_NCDESTROY:
      if (s.modeless) delete &s;
      Sheets().erase(sheet);
      return FALSE;
  }
  return FALSE;
}

}  // namespace
}  // namespace gui::internal

using namespace gui::internal;

WINUSERAPI INT_PTR WINAPI PropertySheetA(LPCPROPSHEETHEADERA header) {
  AssertUiThread("PropertySheet");
  // Accepts only an array of page structures, flagged by PSH_PROPSHEETPAGE; anything else fails
  // with -1.
  if (!header || !(header->dwFlags & PSH_PROPSHEETPAGE) || !header->ppsp || header->nPages == 0) return -1;
  auto sheet = std::make_unique<Sheet>();
  sheet->header = *header;
  sheet->modeless = header->dwFlags & PSH_MODELESS;
  short width = 0, height = 0;
  const char* font = "MS Sans Serif";
  WORD points = 8;
  for (UINT i = 0; i < header->nPages; ++i) {
    const PROPSHEETPAGEA& p = header->ppsp[i];
    const DIALOG_TEMPLATE* t = TemplateOfPage(p);
    if (!t) return -1;
    Page page{p, *t, nullptr};
    // The page loses its own frame and becomes a child. Without WS_VISIBLE it stays hidden until
    // Show has sent PSN_SETACTIVE, and DS_CONTROL lets the Tab key move into its controls.
    page.child.style = (t->style & ~(WS_POPUP | WS_CAPTION | WS_VISIBLE | WS_DISABLED | DS_MODALFRAME | DS_CENTER |
                                     WS_SYSMENU | WS_THICKFRAME | WS_BORDER)) |
                       WS_CHILD | DS_CONTROL;
    page.child.x = page.child.y = 0;
    width = std::max(width, t->cx);
    height = std::max(height, t->cy);
    // The frame takes the first page's font, because dialog units depend on the font and the sizes
    // gathered here are in the pages' units.
    if (i == 0 && t->fontName) {
      font = t->fontName;
      points = t->pointSize;
    }
    sheet->pages.push_back(page);
  }
  std::string caption = header->pszCaption && !IS_INTRESOURCE(header->pszCaption) ? header->pszCaption : "";
  if (header->dwFlags & PSH_PROPTITLE) caption = "Properties for " + caption;
  // The sheet: the tabs around the largest page, the buttons below at the right.
  short cx = static_cast<short>(width + 14), cy = static_cast<short>(height + 14 + 8 + 21);
  // A largest page of 200 by 100 units gives a sheet of 214 by 143 and a tab control of 206 by
  // 118.
  DIALOG_TEMPLATE frame{WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER, 0, 0, 0, cx, cy,
                        nullptr, font, points, {}};
  frame.caption = caption.c_str();
  frame.items.push_back({WC_TABCONTROL, "", kTabId, 4, 4, static_cast<short>(width + 6), static_cast<short>(height + 18),
                         WS_TABSTOP, 0});
  bool apply = !(header->dwFlags & PSH_NOAPPLYNOW);
  short right = static_cast<short>(cx - 4);
  std::vector<std::pair<WORD, const char*>> buttons = {{IDOK, "OK"}, {IDCANCEL, "Cancel"}};
  if (apply) buttons.push_back({ID_APPLY_NOW, "&Apply"});
  // Lines the buttons up against the right margin, 50 wide and 4 apart. In a sheet 214 wide, three
  // buttons start at 210 - 162 + 4 = 52, then 106 and 160, and the last ends at 210.
  short x = static_cast<short>(right - 54 * static_cast<short>(buttons.size()) + 4);
  for (auto& [id, text] : buttons) {
    DWORD style = (id == IDOK ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON) | WS_TABSTOP | (id == ID_APPLY_NOW ? WS_DISABLED : 0);
    frame.items.push_back({WC_BUTTON, text, id, x, static_cast<short>(cy - 18), 50, 14, style, 0});
    x = static_cast<short>(x + 54);
  }
  if (sheet->modeless) {
    frame.style |= WS_VISIBLE;
    // From here the window's destruction frees the state, as this function returns while the sheet
    // is still open.
    Sheet* raw = sheet.release();
    HWND h = CreateDialogIndirectParamA(header->hInstance, &frame, header->hwndParent, SheetProc,
                                        reinterpret_cast<LPARAM>(raw));
    if (!h) delete raw;
    return reinterpret_cast<INT_PTR>(h);
  }
  // Runs until Finish calls EndDialog, so the state and the caption held here outlive the dialog.
  return DialogBoxIndirectParamA(header->hInstance, &frame, header->hwndParent, SheetProc,
                                 reinterpret_cast<LPARAM>(sheet.get()));
}
WINUSERAPI INT_PTR WINAPI PropertySheet(LPCPROPSHEETHEADERA header) { return PropertySheetA(header); }
