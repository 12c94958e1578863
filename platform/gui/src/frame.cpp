// The non-client area in the classic look: borders, the dialog frame, the client edge and the caption.
#include "internal.h"

namespace gui::internal {

// Paints the non-client area from the outside in. Each ring is drawn on the edge of r, which then
// shrinks, so the caption and the client-edge rings land inside what was drawn before them. The
// dirty flag is cleared first, even when the window is not visible or has no insets and nothing is
// painted.
void DrawFrame(Window* w) {
  w->frameDirty = false;
  if (!ReallyVisible(w)) return;
  RECT in = FrameInsets(w->style, w->exStyle);
  if (!in.left && !in.top) return;
  HDC hdc = GetWindowDC(w->handle);
  DeviceContext* dc = Ready(hdc, "DrawFrame");
  RECT r{0, 0, w->rect.right - w->rect.left, w->rect.bottom - w->rect.top};
  auto shrink = [&](int n) { r = {r.left + n, r.top + n, r.right - n, r.bottom - n}; };
  uint32_t face = SysPixel(COLOR_BTNFACE), light = SysPixel(COLOR_3DLIGHT), shadow = SysPixel(COLOR_BTNSHADOW);
  if ((w->style & (WS_THICKFRAME | WS_DLGFRAME)) || (w->exStyle & WS_EX_DLGMODALFRAME)) {
    Draw3dRect(*dc, r, light, 0x000000);
    shrink(1);
    Draw3dRect(*dc, r, 0xFFFFFF, shadow);
    shrink(1);
    // Two rings are drawn by now, so a sizing frame adds two face-coloured ones to make 4 pixels,
    // and a dialog frame adds one to make 3.
    int rest = ((w->style & WS_THICKFRAME) ? 4 : 3) - 2;
    for (int i = 0; i < rest; ++i) {
      Draw3dRect(*dc, r, face, face);
      shrink(1);
    }
  } else if (w->style & WS_BORDER) {
    Draw3dRect(*dc, r, 0x000000, 0x000000);
    shrink(1);
  }
  // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so the whole mask is compared; one of the
  // bits alone gives no caption.
  if ((w->style & WS_CAPTION) == WS_CAPTION) {
    bool active = S().active == w->handle;
    RECT bar{r.left, r.top, r.right, r.top + 18};
    FillRectPixels(*dc, {bar.left, bar.top, bar.right, bar.bottom - 1}, SysPixel(active ? COLOR_ACTIVECAPTION : COLOR_INACTIVECAPTION));
    FillSpan(*dc, bar.left, bar.right, bar.bottom - 1, face);
    LOGFONTA lf = SystemFont();
    lf.lfHeight = -11;
    FontMetrics m = MetricsOf(lf);
    DrawString(*dc, lf, bar.left + 4, bar.top + (17 - m.height) / 2, w->text.data(), static_cast<int>(w->text.size()),
               GetSysColor(active ? COLOR_CAPTIONTEXT : COLOR_INACTIVECAPTIONTEXT));
    r.top += 18;
  }
  if (w->exStyle & WS_EX_CLIENTEDGE) {
    Draw3dRect(*dc, r, shadow, 0xFFFFFF);
    shrink(1);
    Draw3dRect(*dc, r, 0x000000, light);
    shrink(1);
  }
  if (w->exStyle & WS_EX_STATICEDGE) {
    Draw3dRect(*dc, r, shadow, 0xFFFFFF);
    shrink(1);
  }
  ReleaseDC(w->handle, hdc);
}

}  // namespace gui::internal
