// The Video Source property sheet of the capture driver's external-in channel: its Standard, Advanced and Zoom
// pages change the camera's picture settings live, and the pan/tilt window inside the Zoom page moves the zoomed
// view over the camera's field. User mode, on the thread that shows the sheet.
#pragma once

#include "dialog_common.h"
#include "video_stream_client.h"

// Runs the sheet modally for the camera of the client (nothing shows when the camera cannot be opened).
void ShowVideoSourceSheet(HWND parent, VfwStreamClient* client, int uncompressed24);

// 1 when the processor has MMX. A test may put a probe of its own in place (null restores the processor's).
int CpuHasMmx();
void Dialogs_SetMmxProbe(int (*probe)());

// The pan/tilt window's geometry for a window of W x H pixels (integer conversions truncate).
struct PanTiltLayout {
  float scale;  // pixels per camera unit
  RECT field;   // client coordinates
  RECT view;
  RECT clip;    // the field less the view's size at the right and bottom (client coordinates)
};
PanTiltLayout PanTilt_Layout(int width, int height, uint32_t fieldWidth, uint32_t fieldHeight, uint32_t viewWidth,
                             uint32_t viewHeight, uint32_t x, uint32_t y);

// The small window in which the user drags the view (a rectangle) across the camera's whole field.
class CPanTiltWnd : public CWnd {
  DECLARE_MESSAGE_MAP()
 public:
  // Resets the defaults (field 100 x 100, view 50 x 50 at 25, 25), then makes the window of its own class.
  BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id,
              CCreateContext* context = nullptr) override;
  // 0 unless all four are non-zero and the view fits; centres the view and sets the changed flag.
  int SetField(uint32_t fieldWidth, uint32_t fieldHeight, uint32_t viewWidth, uint32_t viewHeight);
  // 0 unless the view stays inside the field; does not set the changed flag.
  int SetPosition(uint32_t x, uint32_t y);
  void GetPosition(uint32_t* x, uint32_t* y) const;
  // The changed flag, cleared.
  int TakeChanged();
  PanTiltLayout Layout() const;

 protected:
  afx_msg void OnPaint();
  afx_msg void OnLButtonDown(UINT flags, CPoint point);
  afx_msg void OnMouseMove(UINT flags, CPoint point);
  afx_msg void OnLButtonUp(UINT flags, CPoint point);
  afx_msg void OnKeyDown(UINT key, UINT repeat, UINT flags);
  afx_msg UINT OnGetDlgCode();
  afx_msg void OnSetFocus(CWnd* old);
  afx_msg void OnKillFocus(CWnd* next);
  afx_msg void OnDestroy();

 private:
  // Repaints when any rectangle of the layout changed since the last drawing.
  void Relayout();
  // Redraws the view at its new place without a full paint.
  void DrawMove();
  // Gives back the capture, the cursor and its clipping.
  void EndDrag();

  uint32_t fieldWidth_ = 100, fieldHeight_ = 100;
  uint32_t viewWidth_ = 50, viewHeight_ = 50;
  uint32_t x_ = 25, y_ = 25;
  uint8_t changed_ = 0, dragging_ = 0, focused_ = 0;
  PanTiltLayout drawn_{};  // the layout last drawn
};
