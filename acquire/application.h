// The library's document/view skeleton: the application object that lives while the library is loaded and keeps
// the single-document template, the captionless 640 x 480 frame centred on the screen, the document that holds no
// data, and the view that fills the frame.
#pragma once

#include <afxwin.h>

class CSingleDocTemplate;

// The template the application registered at start-up; null before that (or in a program that links the
// library's code without loading it).
CSingleDocTemplate* AcquisitionTemplate();

class CMainFrame : public CFrameWnd {
  DECLARE_DYNCREATE(CMainFrame)
 public:
  BOOL PreCreateWindow(CREATESTRUCT& cs) override;

 protected:
  afx_msg int OnCreate(LPCREATESTRUCT cs);
  DECLARE_MESSAGE_MAP()
};

class CRK200Doc : public CDocument {
  DECLARE_DYNCREATE(CRK200Doc)
 public:
  BOOL OnNewDocument() override;
  void Serialize(CArchive& ar) override;
  void SetModifiedFlag(BOOL modified = TRUE) override { CDocument::SetModifiedFlag(modified); }

 protected:
  DECLARE_MESSAGE_MAP()
};

// The browsing window's view. It stores its window handle for the transfer engine, which disables it while a
// batch runs.
class CRK200View : public CView {
  DECLARE_DYNCREATE(CRK200View)
 public:
  void OnDraw(CDC* dc) override;

 protected:
  afx_msg int OnCreate(LPCREATESTRUCT cs);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()
};
