// What the control classes share: their window procedures, their state kept on the window, notifications to the
// parent, the font a control draws with, and the colours its parent chooses.
#pragma once

#include "../internal.h"

namespace gui::internal {

LRESULT CALLBACK ButtonProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK StaticProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK EditProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ComboListProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TrackbarProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK ProgressProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK AnimateProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TooltipProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK TabProc(HWND, UINT, WPARAM, LPARAM);

// The state of type T kept on the control's window (made at first use).
template <typename T>
T& StateOf(HWND hwnd) {
  Window* w = Find(hwnd, true, "control");
  if (!w->control) w->control = std::make_unique<T>();
  return *static_cast<T*>(w->control.get());
}

struct FontHolder : ControlState {
  HFONT font = nullptr;
};

// The messages every control with a font answers alike: WM_SETFONT (repainting when asked), WM_GETFONT and
// WM_ENABLE (repainting). Empty for any other message.
std::optional<LRESULT> FontAndEnable(HWND hwnd, FontHolder& s, UINT msg, WPARAM wp, LPARAM lp);

// WM_COMMAND to the parent with the control's identifier and the notification code.
void NotifyParent(HWND control, WORD code);
// Selects the control's font (WM_SETFONT's, else the dialog font) into the context; gives the previous one.
HGDIOBJ SelectControlFont(HDC dc, HFONT font);
// Asks the parent for the background brush (WM_CTLCOLORSTATIC, WM_CTLCOLORBTN...); sets the context's colours.
HBRUSH ParentBrush(HWND control, HDC dc, UINT message);
// The window's whole client rectangle.
RECT ClientOf(HWND hwnd);
// Repaints the control now.
void Redraw(HWND hwnd);

}  // namespace gui::internal
