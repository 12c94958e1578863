// The thumbnail pane of the browsing window: a grid of thumbnail items, three by three in the window's standard
// size, moved by whole rows with the skinned scroll bar. Each item is a small window that paints a frame for its
// state and the object's 80 x 60 picture, and turns clicks into selection changes. Window thread only.
#pragma once

#include "skin_scrollbar.h"

#include <afxcoll.h>
#include <afxwin.h>

#include <cstdint>

// Posted by an item to the pane and by the pane to the view: open the (first) selected item.
#define WM_THUMB_OPEN 0x402

enum ThumbType : int { kThumbPhoto = 1, kThumbClip = 2 };
enum ThumbState : int { kThumbNormal = 0, kThumbMarked = 1, kThumbSelected = 2 };

class CThumbPane;

class CThumbItem : public CWnd {
 public:
  CThumbItem() = default;
  ~CThumbItem() override;

  BOOL Create(CThumbPane* pane, int index);
  void SetSize(int width, int height);
  // 1 when picture memory of width x height x 3 zeroed bytes is ready (m_picture), else 0.
  int AllocPicture();
  void MoveTo(const CRect& cell);
  void Select() { SetState(kThumbSelected); }
  void Deselect() { SetState(kThumbNormal); }
  void Mark() { SetState(kThumbMarked); }

  HGLOBAL m_memory = nullptr;
  uint8_t* m_picture = nullptr;  // bottom-up B, G, R rows of width x 3 bytes
  int m_type = 0;
  uint32_t m_objectId = 0;
  int m_width = 0;
  int m_height = 0;
  int m_state = kThumbNormal;
  CRect m_cell;
  CBitmap m_frameSelected, m_frameMarked, m_frameNormal;
  int m_index = 0;

 protected:
  afx_msg void OnLButtonUp(UINT flags, CPoint point);
  afx_msg void OnPaint();
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  afx_msg void OnLButtonDblClk(UINT flags, CPoint point);
  afx_msg void OnLButtonDown(UINT flags, CPoint point);
  afx_msg void OnMouseMove(UINT flags, CPoint point);
  DECLARE_MESSAGE_MAP()

 private:
  void SetState(int state);
  CThumbPane* m_pane = nullptr;
};

class CThumbPane : public CWnd {
 public:
  CThumbPane() = default;
  ~CThumbPane() override;

  CThumbPane* Create(CWnd* parent);
  // A new item for that position of the object id list, appended and made current.
  void AddItem(int index);
  // Deletes every item.
  void Clear();
  // 1: every selected item back to normal; 2: the first marked one; otherwise every item.
  void SetStates(int mode);
  void ShiftSelect(CThumbItem* item);
  void MarkAll();
  CThumbItem* FindMarkedOrSelected() const;
  int FirstSelectedIndex(int* index) const;
  BOOL RemoveLast();

  CThumbItem* CurrentItem() const { return m_current; }
  CObList& Items() { return m_items; }
  CSkinScrollBar* ScrollBar() const { return m_scrollBar; }
  int Rows() const { return m_rows; }
  int Columns() const { return m_columns; }

  const int m_cellWidth = 108;
  const int m_cellHeight = 86;

 protected:
  afx_msg void OnPaint();
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg int OnCreate(LPCREATESTRUCT cs);
  afx_msg LRESULT OnThumbScroll(WPARAM position, LPARAM change);
  afx_msg void OnVScroll(UINT code, UINT position, CScrollBar* bar);
  afx_msg LRESULT OnThumbOpen(WPARAM wParam, LPARAM lParam);
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  DECLARE_MESSAGE_MAP()

 private:
  void Arrange();
  void ScrollRows(int change);
  void PlaceFirstVisibleAt(int itemIndex);

  CThumbItem* m_current = nullptr;
  CObList m_items{10};
  CBitmap m_background;
  CSkinScrollBar* m_scrollBar = nullptr;
  int m_rows = 0;
  int m_columns = 0;
  const int m_horizontalGap = 30;
  const int m_verticalGap = 25;
  const int m_leftMargin = 30;
  const int m_topMargin = 30;
  POSITION m_firstVisible = nullptr;
  CRect m_client;
};
