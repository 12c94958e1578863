// The single-line edit (ES_NUMBER refuses typed non-digits, as on the platform a paste does not check them;
// read-only; a length limit) and the drop-down list combo box (unsorted, with item data).
#include "controls.h"

#include <win32/paths.h>

#include <algorithm>
#include <cstring>

namespace gui::internal {
namespace {

// The text itself lives on the window, not here. The caret is a byte index into it, and there is
// no selection: EM_GETSEL reports the caret as both ends.
struct EditState : FontHolder {
  size_t caret = 0;
  size_t limit = 30000;
  bool modified = false;
  bool focus = false;
};

std::string TextOf(HWND hwnd) {
  Window* w = Find(hwnd, true, "edit");
  return w ? w->text : std::string();
}

// Writes the window's text directly. Going through WM_SETTEXT would move the caret to the end and
// clear the modified flag, which is wrong for an edit made by the user.
void SetText(HWND hwnd, const std::string& text) {
  if (Window* w = Find(hwnd, true, "edit")) w->text = text;
}

// Inserts at the caret what fits under the limit; false when nothing could be inserted.
bool Insert(HWND hwnd, EditState& s, const std::string& what) {
  std::string text = TextOf(hwnd);
  // The text is kept apart from the caret, and std::string::insert throws for an index past the
  // end.
  s.caret = std::min(s.caret, text.size());
  // EM_LIMITTEXT can set a limit below the present length; the test keeps the unsigned subtraction
  // from wrapping round to a huge room.
  size_t room = s.limit > text.size() ? s.limit - text.size() : 0;
  // With a limit of 10 and 8 characters present, inserting "abcd" keeps "ab" and reports
  // EN_MAXTEXT.
  std::string part = what.substr(0, room);
  if (part.size() < what.size()) NotifyParent(hwnd, EN_MAXTEXT);
  if (part.empty()) return false;
  text.insert(s.caret, part);
  s.caret += part.size();
  // Text, caret and flag are stored before the notifications, so a parent that reads the edit from
  // EN_UPDATE or EN_CHANGE finds the new content.
  SetText(hwnd, text);
  s.modified = true;
  InvalidateRect(hwnd, nullptr, TRUE);
  NotifyParent(hwnd, EN_UPDATE);
  NotifyParent(hwnd, EN_CHANGE);
  return true;
}

bool ReadOnly(HWND hwnd) { return GetWindowLong(hwnd, GWL_STYLE) & ES_READONLY; }

}  // namespace

LRESULT CALLBACK EditProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  EditState& s = StateOf<EditState>(hwnd);
  DWORD style = static_cast<DWORD>(GetWindowLong(hwnd, GWL_STYLE));
  // Font and enable messages are answered here and never reach the switch.
  if (auto r = FontAndEnable(hwnd, s, msg, wp, lp)) return *r;
  switch (msg) {
    // The window may be created with a text; typing then continues at its end.
    case WM_CREATE: s.caret = TextOf(hwnd).size(); return 0;
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r = ClientOf(hwnd);
      HGDIOBJ oldFont = SelectControlFont(dc, s.font);
      bool grey = ReadOnly(hwnd) || !IsWindowEnabled(hwnd);
      // A read-only or disabled edit asks for its colours as a static does, which is how a parent
      // tells the two looks apart.
      HBRUSH back = ParentBrush(hwnd, dc, grey ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT);
      FillRect(dc, &r, back);
      std::string text = TextOf(hwnd);
      // Masked before drawing and measuring, so the caret is placed by the width of the asterisks
      // and not of the hidden letters.
      if (style & ES_PASSWORD) text.assign(text.size(), '*');
      SetBkMode(dc, TRANSPARENT);
      // Comes after ParentBrush, which sets the context's colours and would overwrite the grey.
      if (!IsWindowEnabled(hwnd)) SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
      RECT t{r.left + 1, r.top, r.right - 1, r.bottom};
      UINT align = (style & ES_CENTER) ? DT_CENTER : (style & ES_RIGHT) ? DT_RIGHT : DT_LEFT;
      DrawText(dc, text.c_str(), static_cast<int>(text.size()), &t, DT_SINGLELINE | DT_NOPREFIX | align);
      if (s.focus) {
        SIZE before;
        // The caret is a line drawn by hand, placed by the width of the text before it. The index
        // is limited to the text's length so the measuring stays inside the string.
        GetTextExtentPoint32(dc, text.c_str(), static_cast<int>(std::min(s.caret, text.size())), &before);
        SIZE cell;
        GetTextExtentPoint32(dc, "X", 1, &cell);
        HPEN pen = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_WINDOWTEXT));
        HGDIOBJ oldPen = SelectObject(dc, pen);
        MoveToEx(dc, t.left + before.cx, t.top + 1, nullptr);
        LineTo(dc, t.left + before.cx, t.top + cell.cy);
        // GDI does not delete a pen that is still selected into a context, so the old one goes
        // back first.
        SelectObject(dc, oldPen);
        DeleteObject(pen);
      }
      SelectObject(dc, oldFont);
      EndPaint(hwnd, &ps);
      return 0;
    }
    // Claims characters and arrows from the dialog manager; DLGC_HASSETSEL marks a control that
    // understands EM_SETSEL.
    case WM_GETDLGCODE: return DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
    case WM_LBUTTONDOWN: SetFocus(hwnd); return 0;
    case WM_SETFOCUS:
      s.focus = true;
      InvalidateRect(hwnd, nullptr, FALSE);
      NotifyParent(hwnd, EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      s.focus = false;
      InvalidateRect(hwnd, nullptr, FALSE);
      NotifyParent(hwnd, EN_KILLFOCUS);
      return 0;
    case WM_CHAR: {
      char c = static_cast<char>(wp);
      // Backspace arrives as a character, while Delete is handled under WM_KEYDOWN.
      if (c == '\b') {
        std::string text = TextOf(hwnd);
        if (ReadOnly(hwnd) || s.caret == 0 || text.empty()) {
          MessageBeep(0xFFFFFFFF);
          return 0;
        }
        s.caret = std::min(s.caret, text.size());
        // Removes the character before the caret: "abc" with the caret at 2 becomes "ac" with the
        // caret at 1.
        text.erase(s.caret - 1, 1);
        --s.caret;
        SetText(hwnd, text);
        s.modified = true;
        InvalidateRect(hwnd, nullptr, TRUE);
        NotifyParent(hwnd, EN_UPDATE);
        NotifyParent(hwnd, EN_CHANGE);
        return 0;
      }
      // Drops the other control characters, such as Enter, Tab and Escape, without a beep. The
      // unsigned cast keeps bytes from 0x80 up from counting as negative and being dropped too.
      if (static_cast<unsigned char>(c) < 0x20) return 0;
      if (ReadOnly(hwnd) || ((style & ES_NUMBER) && (c < '0' || c > '9'))) {
        MessageBeep(0xFFFFFFFF);
        return 0;
      }
      // std::toupper is undefined for negative values other than EOF, hence the unsigned cast.
      if (style & ES_UPPERCASE) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!Insert(hwnd, s, std::string(1, c))) MessageBeep(0xFFFFFFFF);
      return 0;
    }
    case WM_KEYDOWN: {
      size_t n = TextOf(hwnd).size();
      if (wp == VK_LEFT && s.caret > 0) --s.caret;
      if (wp == VK_RIGHT && s.caret < n) ++s.caret;
      if (wp == VK_HOME) s.caret = 0;
      if (wp == VK_END) s.caret = n;
      // Delete takes the character after the caret, so the caret itself stays where it is.
      if (wp == VK_DELETE && !ReadOnly(hwnd) && s.caret < n) {
        std::string text = TextOf(hwnd);
        text.erase(s.caret, 1);
        SetText(hwnd, text);
        s.modified = true;
        NotifyParent(hwnd, EN_UPDATE);
        NotifyParent(hwnd, EN_CHANGE);
      }
      // Repaints for a mere caret move too, since the caret is part of the painted picture.
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    }
    case WM_PASTE:
      // The platform's edit does not apply ES_NUMBER to a paste: letters get in this way.
      if (!ReadOnly(hwnd) && !S().clipboard.empty()) Insert(hwnd, s, S().clipboard);
      return 0;
    case WM_CLEAR:
    case WM_CUT:
      return 0;
    case WM_SETTEXT: {
      // The default handling stores the text, so it must run before the caret is set from the new
      // length.
      DefWindowProc(hwnd, msg, wp, lp);
      s.caret = TextOf(hwnd).size();
      // A text set by the program does not count as the user's change.
      s.modified = false;
      InvalidateRect(hwnd, nullptr, TRUE);
      NotifyParent(hwnd, EN_UPDATE);
      NotifyParent(hwnd, EN_CHANGE);
      return TRUE;
    }
    // Zero asks for the largest limit. A text already longer than the new limit is kept; it just
    // cannot grow.
    case EM_LIMITTEXT: s.limit = wp ? wp : 0x7FFFFFFE; return 0;
    case EM_GETLIMITTEXT: return static_cast<LRESULT>(s.limit);
    case EM_SETREADONLY:
      // The style bit is the sole record of the read-only state. ReadOnly fetches it anew each
      // time, so the change holds from the next key on.
      SetWindowLong(hwnd, GWL_STYLE, static_cast<LONG>(wp ? (style | ES_READONLY) : (style & ~ES_READONLY)));
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case EM_GETMODIFY: return s.modified;
    case EM_SETMODIFY: s.modified = wp != 0; return 0;
    case EM_SETSEL:
      // Only the selection's end is kept, as the caret. The usual "select all" of 0 and -1 puts
      // the caret at the end of the text.
      s.caret = std::min<size_t>(TextOf(hwnd).size(), static_cast<size_t>(lp < 0 ? TextOf(hwnd).size() : lp));
      return 0;
    case EM_GETSEL: {
      // Either pointer may be null; the packed return value carries the same two numbers in 16
      // bits each.
      if (wp) *reinterpret_cast<DWORD*>(wp) = static_cast<DWORD>(s.caret);
      if (lp) *reinterpret_cast<DWORD*>(lp) = static_cast<DWORD>(s.caret);
      return MAKELONG(s.caret, s.caret);
    }
    // Inserts at the caret under the limit, without asking ReadOnly: that check stands in the
    // typing and paste paths.
    case EM_REPLACESEL:
      if (lp) Insert(hwnd, s, reinterpret_cast<LPCSTR>(lp));
      return 0;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

// ---- The drop-down list --------------------------------------------------------------------------------------

namespace {

struct ComboItem {
  std::string text;
  LPARAM data = 0;
};

// The selection is CB_ERR or a valid index into the items, and painting indexes with it unchecked,
// so whatever changes the items must adjust it too. The list handle is set only while the list is
// dropped.
struct ComboState : FontHolder {
  std::vector<ComboItem> items;
  int selected = CB_ERR;
  int listHeight = 100;
  HWND list = nullptr;
  bool focus = false;
};

// Height of one row in the combo's font. Sizing the list, painting its rows and finding the
// clicked one must use this same value.
int ItemHeight(HWND combo) {
  HDC dc = GetDC(combo);
  HGDIOBJ old = SelectControlFont(dc, StateOf<ComboState>(combo).font);
  SIZE ext;
  GetTextExtentPoint32(dc, "X", 1, &ext);
  SelectObject(dc, old);
  ReleaseDC(combo, dc);
  return ext.cy + 2;
}

// The handle is cleared first, because releasing the capture and destroying the window send
// messages that may lead back here; a second call then finds nothing to close. Pass false for
// notify when the caller sends CBN_CLOSEUP itself or the combo is going away.
void CloseList(HWND combo, bool notify) {
  ComboState& s = StateOf<ComboState>(combo);
  HWND list = s.list;
  if (!list) return;
  s.list = nullptr;
  if (GetCapture() == list) ReleaseCapture();
  DestroyWindow(list);
  if (notify) NotifyParent(combo, CBN_CLOSEUP);
}

// Ignores an index out of range or already selected, so arrow keys stop at the ends and
// CBN_SELCHANGE is sent only for a real change.
void Choose(HWND combo, int index) {
  ComboState& s = StateOf<ComboState>(combo);
  if (index < 0 || index >= static_cast<int>(s.items.size()) || index == s.selected) return;
  s.selected = index;
  InvalidateRect(combo, nullptr, TRUE);
  NotifyParent(combo, CBN_SELCHANGE);
}

void OpenList(HWND combo) {
  ComboState& s = StateOf<ComboState>(combo);
  if (s.list) return;
  // Sent before the list is measured, so a parent may fill in the items at this moment and still
  // get the right height.
  NotifyParent(combo, CBN_DROPDOWN);
  if (!IsWindow(combo)) return;
  RECT r;
  GetWindowRect(combo, &r);
  // As high as the rows need, up to the template's height, with 2 pixels for the border. Three
  // rows of 15 give 47 under a limit of 100; an empty list still gets one row.
  int height = std::min<int>(s.listHeight, ItemHeight(combo) * std::max<int>(1, static_cast<int>(s.items.size())) + 2);
  s.list = CreateWindowEx(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "ComboLBox", "", WS_POPUP | WS_BORDER, r.left, r.bottom,
                          r.right - r.left, height, combo, nullptr, nullptr, nullptr);
  // The list finds its combo through this value. Messages that arrive during creation read null
  // there, which is why ComboListProc tests IsWindow before using it.
  SetWindowLong(s.list, GWL_USERDATA, reinterpret_cast<LONG>(combo));
  // Shown without activation: the focus stays on the combo, which handles the keys and closes the
  // list when it loses the focus.
  ShowWindow(s.list, SW_SHOWNA);
  // With the capture, presses outside the list come to it as well and can close it.
  SetCapture(s.list);
}

}  // namespace

LRESULT CALLBACK ComboListProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  HWND combo = reinterpret_cast<HWND>(GetWindowLong(hwnd, GWL_USERDATA));
  switch (msg) {
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r = ClientOf(hwnd);
      FillRect(dc, &r, GetSysColorBrush(COLOR_WINDOW));
      if (IsWindow(combo)) {
        ComboState& s = StateOf<ComboState>(combo);
        HGDIOBJ old = SelectControlFont(dc, s.font);
        int h = ItemHeight(combo);
        SetBkMode(dc, TRANSPARENT);
        for (size_t i = 0; i < s.items.size(); ++i) {
          RECT item{0, static_cast<LONG>(i) * h, r.right, static_cast<LONG>(i + 1) * h};
          bool sel = static_cast<int>(i) == s.selected;
          if (sel) FillRect(dc, &item, GetSysColorBrush(COLOR_HIGHLIGHT));
          SetTextColor(dc, GetSysColor(sel ? COLOR_HIGHLIGHTTEXT : COLOR_WINDOWTEXT));
          RECT t{item.left + 2, item.top, item.right, item.bottom};
          DrawText(dc, s.items[i].text.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        }
        SelectObject(dc, old);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
    // The release is swallowed: the button press that opened the list ends here because of the
    // capture, and it must not pick a row.
    case WM_LBUTTONUP: {
      if (!IsWindow(combo)) return 0;
      if (msg == WM_LBUTTONDOWN) {
        RECT r = ClientOf(hwnd);
        int x = GET_X_LPARAM(lp), y = GET_Y_LPARAM(lp);
        if (InRect(r, x, y)) {
          // With rows of 15 pixels, y = 32 is row 2. A press below the last item gives an index
          // that Choose ignores.
          int index = y / ItemHeight(combo);
          // Closes silently so that the parent hears CBN_SELCHANGE before CBN_CLOSEUP. This list
          // window is destroyed from here on; only the combo may be used.
          CloseList(combo, false);
          Choose(combo, index);
          if (IsWindow(combo)) NotifyParent(combo, CBN_CLOSEUP);
        } else {
          // A press outside the list closes it, as on the platform.
          CloseList(combo, true);
        }
      }
      return 0;
    }
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

LRESULT CALLBACK ComboProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  ComboState& s = StateOf<ComboState>(hwnd);
  if (auto r = FontAndEnable(hwnd, s, msg, wp, lp)) return *r;
  switch (msg) {
    case WM_CREATE: {
      // The template's height is the dropped list's; the field itself is one line high.
      auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lp);
      // A template height of 100 leaves 80 for the list, and the list never gets less than 20.
      s.listHeight = std::max(cs->cy - 20, 20);
      SetWindowPos(hwnd, nullptr, 0, 0, cs->cx, 21, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      DeviceContext* d = Ready(dc, "combo");
      RECT r = ClientOf(hwnd);
      bool enabled = IsWindowEnabled(hwnd);
      FillRect(dc, &r, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
      Draw3dRect(*d, r, SysPixel(COLOR_BTNSHADOW), 0xFFFFFF);
      Draw3dRect(*d, {r.left + 1, r.top + 1, r.right - 1, r.bottom - 1}, 0x000000, SysPixel(COLOR_3DLIGHT));
      RECT button{r.right - 18, r.top + 2, r.right - 2, r.bottom - 2};
      DrawButtonFace(*d, button, s.list != nullptr);
      int cx = (button.left + button.right) / 2, cy = (button.top + button.bottom) / 2 - 1;
      // Four rows of 7, 5, 3 and 1 pixels make the downward arrow.
      for (int i = 0; i < 4; ++i) FillSpan(*d, cx - 3 + i, cx + 4 - i, cy + i, enabled ? 0 : SysPixel(COLOR_GRAYTEXT));
      HGDIOBJ old = SelectControlFont(dc, s.font);
      RECT field{r.left + 3, r.top + 3, button.left - 1, r.bottom - 3};
      SetBkMode(dc, TRANSPARENT);
      // While the list is open, it shows the highlight on the selected row, so the field goes
      // without.
      if (s.focus && !s.list) {
        FillRect(dc, &field, GetSysColorBrush(COLOR_HIGHLIGHT));
        SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
      } else {
        SetTextColor(dc, GetSysColor(enabled ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT));
      }
      if (s.selected >= 0) {
        RECT t{field.left + 1, field.top, field.right, field.bottom};
        DrawText(dc, s.items[s.selected].text.c_str(), -1, &t, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
      }
      SelectObject(dc, old);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    case WM_LBUTTONDOWN:
      SetFocus(hwnd);
      if (!IsWindow(hwnd)) return 0;
      if (s.list)
        CloseList(hwnd, true);
      else
        OpenList(hwnd);
      InvalidateRect(hwnd, nullptr, TRUE);
      return 0;
    case WM_KEYDOWN:
      // With nothing selected, Down starts at the first item, while Up computes an index that
      // Choose refuses.
      if (wp == VK_DOWN || wp == VK_RIGHT) Choose(hwnd, s.selected < 0 ? 0 : s.selected + 1);
      if (wp == VK_UP || wp == VK_LEFT) Choose(hwnd, s.selected - 1);
      if (wp == VK_HOME) Choose(hwnd, 0);
      if (wp == VK_END) Choose(hwnd, static_cast<int>(s.items.size()) - 1);
      if (wp == VK_ESCAPE || wp == VK_RETURN) CloseList(hwnd, true);
      return 0;
    case WM_SETFOCUS:
      s.focus = true;
      InvalidateRect(hwnd, nullptr, TRUE);
      NotifyParent(hwnd, CBN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      s.focus = false;
      CloseList(hwnd, true);
      // Closing the list notifies the parent, whose handler may have destroyed the combo.
      if (IsWindow(hwnd)) {
        InvalidateRect(hwnd, nullptr, TRUE);
        NotifyParent(hwnd, CBN_KILLFOCUS);
      }
      return 0;
    case WM_DESTROY: CloseList(hwnd, false); return 0;
    case WM_GETTEXT: {
      if (!wp || !lp) return 0;
      std::string text = s.selected >= 0 ? s.items[s.selected].text : std::string();
      // The buffer size in wParam includes the terminator: size 4 with "Hello" copies "Hel" and
      // returns 3.
      size_t n = std::min<size_t>(wp - 1, text.size());
      std::memcpy(reinterpret_cast<LPSTR>(lp), text.data(), n);
      reinterpret_cast<LPSTR>(lp)[n] = 0;
      return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH: return s.selected >= 0 ? static_cast<LRESULT>(s.items[s.selected].text.size()) : 0;
    case CB_ADDSTRING:
    case CB_INSERTSTRING: {
      std::string text = lp ? reinterpret_cast<LPCSTR>(lp) : "";
      // CB_INSERTSTRING with -1 appends, like CB_ADDSTRING.
      int at = msg == CB_ADDSTRING || static_cast<int>(wp) < 0 ? static_cast<int>(s.items.size()) : static_cast<int>(wp);
      if (at > static_cast<int>(s.items.size())) return CB_ERR;
      s.items.insert(s.items.begin() + at, ComboItem{text, 0});
      // Keeps the same item selected: with 2 selected, an insertion at 1 moves the selection to 3.
      if (s.selected >= at) ++s.selected;
      InvalidateRect(hwnd, nullptr, TRUE);
      return at;
    }
    case CB_DELETESTRING: {
      int i = static_cast<int>(wp);
      if (i < 0 || i >= static_cast<int>(s.items.size())) return CB_ERR;
      s.items.erase(s.items.begin() + i);
      // Deleting the selected item leaves nothing selected; deleting one before it shifts the
      // index down. The parent gets no notification for either.
      if (s.selected == i)
        s.selected = CB_ERR;
      else if (s.selected > i)
        --s.selected;
      InvalidateRect(hwnd, nullptr, TRUE);
      return static_cast<LRESULT>(s.items.size());
    }
    case CB_RESETCONTENT:
      s.items.clear();
      s.selected = CB_ERR;
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    case CB_GETCOUNT: return static_cast<LRESULT>(s.items.size());
    case CB_GETCURSEL: return s.selected;
    // Any index out of range, -1 included, clears the selection. Being a program's change, it
    // sends no CBN_SELCHANGE.
    case CB_SETCURSEL: {
      int i = static_cast<int>(wp);
      s.selected = (i >= 0 && i < static_cast<int>(s.items.size())) ? i : CB_ERR;
      InvalidateRect(hwnd, nullptr, TRUE);
      return s.selected;
    }
    case CB_GETLBTEXT: {
      int i = static_cast<int>(wp);
      if (i < 0 || i >= static_cast<int>(s.items.size()) || !lp) return CB_ERR;
      // The caller's buffer must hold the text and its terminator; CB_GETLBTEXTLEN gives the
      // length without the terminator.
      std::strcpy(reinterpret_cast<LPSTR>(lp), s.items[i].text.c_str());
      return static_cast<LRESULT>(s.items[i].text.size());
    }
    case CB_GETLBTEXTLEN: {
      int i = static_cast<int>(wp);
      return i >= 0 && i < static_cast<int>(s.items.size()) ? static_cast<LRESULT>(s.items[i].text.size()) : CB_ERR;
    }
    case CB_SETITEMDATA: {
      int i = static_cast<int>(wp);
      if (i < 0 || i >= static_cast<int>(s.items.size())) return CB_ERR;
      s.items[i].data = lp;
      return TRUE;
    }
    case CB_GETITEMDATA: {
      int i = static_cast<int>(wp);
      return i >= 0 && i < static_cast<int>(s.items.size()) ? s.items[i].data : CB_ERR;
    }
    case CB_FINDSTRINGEXACT: {
      if (!lp) return CB_ERR;
      std::string want = reinterpret_cast<LPCSTR>(lp);
      for (size_t k = 0; k < s.items.size(); ++k) {
        // The search starts after the given index and wraps, testing that index last: 1 of four
        // items tries 2, 3, 0, 1, and -1 starts at 0. With no items the loop does not run, so
        // there is no division by zero.
        size_t i = (static_cast<size_t>(static_cast<int>(wp) + 1) + k) % s.items.size();
        if (win32::paths::NamesEqual(s.items[i].text, want)) return static_cast<LRESULT>(i);
      }
      return CB_ERR;
    }
    case CB_SHOWDROPDOWN:
      if (wp)
        OpenList(hwnd);
      else
        CloseList(hwnd, true);
      return TRUE;
    case CB_GETDROPPEDSTATE: return s.list != nullptr;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

}  // namespace gui::internal
