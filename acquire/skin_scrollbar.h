// The thumbnail pane's vertical scroll bar, drawn from bitmaps: the bar paints the track and takes clicks on it,
// an up and a down arrow repeat while held, and a thumb can be dragged. It keeps a position between 1 and its
// maximum and posts every change to its parent as WM_THUMB_SCROLL. Window thread only.
#pragma once

#include <afxwin.h>

// Posted by the bar to its parent: wParam the position after the change, lParam the signed change.
#define WM_THUMB_SCROLL 0x401

class CSkinScrollBar;

// An arrow of the bar: draws its bitmap only while pressed, steps the bar once at the press and then on a timer.
class CScrollArrow : public CWnd {
 public:
  CScrollArrow(CSkinScrollBar* bar, int step) : m_bar(bar), m_step(step) {}
  ~CScrollArrow() override;
  CBitmap m_bitmap;
  BOOL m_pressed = FALSE;

 protected:
  afx_msg void OnLButtonDown(UINT flags, CPoint point);
  afx_msg void OnLButtonUp(UINT flags, CPoint point);
  afx_msg void OnPaint();
  afx_msg void OnTimer(UINT_PTR id);
  DECLARE_MESSAGE_MAP()

 private:
  CSkinScrollBar* m_bar;
  int m_step;  // -1 up, +1 down
};

// The thumb: dragging it steps the bar one position per mouse message above or below it.
class CScrollThumb : public CWnd {
 public:
  explicit CScrollThumb(CSkinScrollBar* bar) : m_bar(bar) {}
  ~CScrollThumb() override;
  CBitmap m_bitmap;
  BOOL m_dragging = FALSE;

 protected:
  afx_msg void OnLButtonDown(UINT flags, CPoint point);
  afx_msg void OnLButtonUp(UINT flags, CPoint point);
  afx_msg void OnMouseMove(UINT flags, CPoint point);
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  DECLARE_MESSAGE_MAP()

 private:
  CSkinScrollBar* m_bar;
};

class CSkinScrollBar : public CWnd {
 public:
  CSkinScrollBar() = default;
  ~CSkinScrollBar() override;

  BOOL Create(CWnd* parent, int x, int y, UINT trackId, UINT upId, UINT downId, UINT thumbId);
  void SetRange(int n);
  void SetPos(int p);
  void Step(int delta) { SetPos(m_position + delta); }
  int GetPos() const { return m_position; }
  int GetMax() const { return m_maximum; }
  int GetMin() const { return m_minimum; }
  // The thumb's place in the bar's client coordinates.
  CRect ThumbRect() const { return m_thumbRect; }

 protected:
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  afx_msg void OnLButtonDown(UINT flags, CPoint point);
  afx_msg void OnLButtonUp(UINT flags, CPoint point);
  afx_msg void OnTimer(UINT_PTR id);
  DECLARE_MESSAGE_MAP()

 private:
  int m_position = 1;
  int m_maximum = 1;
  int m_minimum = 1;
  int m_trackLength = 0;
  int m_trackTop = 0;
  BOOL m_pressed = FALSE;
  CScrollArrow* m_downArrow = nullptr;
  CScrollArrow* m_upArrow = nullptr;
  CScrollThumb* m_thumb = nullptr;
  CBitmap m_trackBitmap, m_upBitmap, m_downBitmap, m_thumbBitmap;
  int m_x = 0, m_y = 0;
  int m_width = 0, m_height = 0;
  CRect m_thumbRect;
};
