// The window classes the system provides (buttons, statics, edits, the drop-down list and the common controls),
// registered the first time a window is created or a class is looked up.
#include "controls.h"

namespace gui::internal {

LRESULT CALLBACK DialogClassProc(HWND, UINT, WPARAM, LPARAM);

void RegisterSystemClasses() {
  static bool done = false;
  if (done) return;
  done = true;
  struct Entry {
    const char* name;
    WNDPROC proc;
    UINT style;
    int extra;
    int cursor;
  } entries[] = {
      {WC_BUTTON, ButtonProc, CS_DBLCLKS | CS_PARENTDC | CS_HREDRAW | CS_VREDRAW, 0, 32512},
      {WC_STATIC, StaticProc, CS_PARENTDC | CS_DBLCLKS, 0, 32512},
      {WC_EDIT, EditProc, CS_DBLCLKS | CS_PARENTDC, 0, 32513},
      {WC_COMBOBOX, ComboProc, CS_DBLCLKS | CS_PARENTDC | CS_HREDRAW | CS_VREDRAW, 0, 32512},
      {"ComboLBox", ComboListProc, CS_DBLCLKS | CS_SAVEBITS, 0, 32512},
      {TRACKBAR_CLASS, TrackbarProc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, 0, 32512},
      {PROGRESS_CLASS, ProgressProc, CS_HREDRAW | CS_VREDRAW, 0, 32512},
      {ANIMATE_CLASS, AnimateProc, CS_DBLCLKS, 0, 32512},
      {TOOLTIPS_CLASS, TooltipProc, CS_DBLCLKS | CS_SAVEBITS, 0, 32512},
      {WC_TABCONTROL, TabProc, CS_DBLCLKS | CS_PARENTDC | CS_HREDRAW | CS_VREDRAW, 0, 32512},
      {"#32770", DialogClassProc, CS_DBLCLKS | CS_SAVEBITS, DLGWINDOWEXTRA, 32512},
  };
  State& s = S();
  for (const Entry& e : entries) {
    auto c = std::make_unique<WindowClass>();
    c->name = e.name;
    c->atom = s.nextAtom++;
    c->style = e.style | CS_GLOBALCLASS;
    c->proc = e.proc;
    c->wndExtra = e.extra;
    c->cursor = reinterpret_cast<HCURSOR>(static_cast<uintptr_t>(e.cursor));
    c->system = true;
    if (std::string(e.name) == "#32770") c->background = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    s.classes[std::string("system:") + e.name] = std::move(c);
  }
}

}  // namespace gui::internal
