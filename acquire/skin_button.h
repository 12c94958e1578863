// The browsing window's command buttons: owner-drawn push buttons whose look comes from bitmaps (a normal,
// pressed, hovered and disabled face) and whose shape (a rectangle or a triangle) limits where they draw and take
// clicks; a click outside the shape goes to the parent. Each carries a tooltip drawn as a cyan balloon.
// Window thread only.
#pragma once

#include <afxwin.h>

class CSkinToolTip : public CToolTipCtrl {
 public:
  // Adds the button as the one tool, with the text; 1.
  virtual int AddButtonTool(CWnd* button, LPCSTR text);

 protected:
  afx_msg void OnPaint();
  DECLARE_MESSAGE_MAP()
};

class CSkinButton : public CButton {
 public:
  CSkinButton();
  ~CSkinButton() override;

  // The window, child + visible + owner-drawn, with an empty caption.
  BOOL Create(const RECT& rect, CWnd* parent, UINT id);
  // The faces (any may be null; the owner keeps them), the shape (0 to 5) and the tooltip text (none when null).
  void SetBitmaps(CBitmap* normal, CBitmap* pressed, int shape, int unused1, int unused2, CBitmap* disabled,
                  CBitmap* hover, LPCSTR tip);
  void SetFont(LPCSTR face, int height, int width, int weight, BYTE charSet, BYTE quality, BYTE pitchAndFamily);
  // Moves the top-left corner to (x, y) in the parent, keeping the size, and repaints.
  void MoveTo(int x, int y);
  BOOL PtInShape(int x, int y) const;
  void DrawShadow(CDC* dc);

  BOOL DestroyWindow() override { return TRUE; }
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  void DrawItem(LPDRAWITEMSTRUCT item) override;

  CSkinToolTip& ToolTip() { return m_toolTip; }

 protected:
  afx_msg void OnMouseMove(UINT flags, CPoint point);
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  DECLARE_MESSAGE_MAP()

 private:
  void BuildRegions(int shape);
  void Redraw(UINT action, UINT state);

  CFont* m_font = nullptr;
  BOOL m_rebuildBackBuffer = TRUE;
  UINT m_id = 0;
  COLORREF m_colours[4] = {0x0000FF, 0x000080, 0xFF0000, 0x808080};  // selected, focus, normal, disabled
  BITMAP m_faceSize = {};
  CRgn* m_shadowRegion = nullptr;
  CRgn* m_shapeRegion = nullptr;
  CBitmap* m_normal = nullptr;
  CBitmap* m_pressed = nullptr;
  CBitmap* m_hover = nullptr;
  CBitmap* m_disabled = nullptr;
  CBitmap m_backBuffer;
  BOOL m_pressedLook = FALSE;
  BOOL m_hovering = FALSE;
  CSkinToolTip m_toolTip;
  int m_shadowOffset = 0;
};
