// The library's document/view frame: a frame window that makes its view, the view that fills it, the document
// they show, and the single-document template that makes all three.
//
// The view deletes itself after its window's WM_NCDESTROY and leaves its document; a document left without views
// deletes itself. The frame outlives its view and deletes itself after its own window's WM_NCDESTROY.
#pragma once

#include <mfc/collections.h>
#include <mfc/window.h>

#include <vector>

class CDocument;
class CView;
class CFrameWnd;
class CDocTemplate;

// What a frame needs to make its view: passed through the frame's creation parameter.
struct CCreateContext {
  CRuntimeClass* m_pNewViewClass = nullptr;
  CDocument* m_pCurrentDoc = nullptr;
  CDocTemplate* m_pNewDocTemplate = nullptr;
  CView* m_pLastView = nullptr;
  CFrameWnd* m_pCurrentFrame = nullptr;
};

#define FWS_ADDTOTITLE 0x00008000L

class AFX_API CFrameWnd : public CWnd {
  DECLARE_DYNCREATE(CFrameWnd)
  DECLARE_MESSAGE_MAP()
 public:
  CFrameWnd() = default;
  ~CFrameWnd() override;
  static const CRect rectDefault;

  BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style = WS_OVERLAPPEDWINDOW,
              const RECT& rect = rectDefault, CWnd* parent = nullptr, LPCSTR menuName = nullptr, DWORD exStyle = 0,
              CCreateContext* context = nullptr);
  // Creates the frame with the title of the string resource (its first part) of the module that made the
  // template in the context (or of the frame's resource module).
  virtual BOOL LoadFrame(UINT resourceId, DWORD style = WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, CWnd* parent = nullptr,
                         CCreateContext* context = nullptr);
  BOOL PreCreateWindow(CREATESTRUCT& cs) override;
  void PostNcDestroy() override;
  BOOL OnCmdMsg(UINT id, int code) override;

  virtual BOOL OnCreateClient(LPCREATESTRUCT cs, CCreateContext* context);
  CWnd* CreateView(CCreateContext* context, UINT id = AFX_IDW_PANE_FIRST);
  // Makes the view the active one, sends the frame's views WM_INITIALUPDATE and shows the frame when asked.
  void InitialUpdateFrame(CDocument* document, BOOL makeVisible);
  virtual void ActivateFrame(int command = -1);
  // Lays the view over the whole client area.
  virtual void RecalcLayout(BOOL notify = TRUE);
  CView* GetActiveView() const { return m_pViewActive; }
  void SetActiveView(CView* view, BOOL notify = TRUE);
  CDocument* GetActiveDocument();

  afx_msg int OnCreate(LPCREATESTRUCT cs);
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg void OnDestroy();

 protected:
  HINSTANCE m_hResourceModule = nullptr;
  CView* m_pViewActive = nullptr;
  UINT m_nIDHelp = 0;
  friend class CView;
};

class AFX_API CView : public CWnd {
  DECLARE_DYNAMIC(CView)
  DECLARE_MESSAGE_MAP()
 public:
  ~CView() override;
  CDocument* GetDocument() const { return m_pDocument; }

  BOOL PreCreateWindow(CREATESTRUCT& cs) override;
  void PostNcDestroy() override;
  BOOL OnCmdMsg(UINT id, int code) override;
  virtual void OnDraw(CDC* dc) = 0;
  virtual void OnInitialUpdate();
  virtual void OnUpdate(CView* sender, LPARAM hint, CObject* hintObject);
  virtual void OnPrepareDC(CDC* dc);

  afx_msg int OnCreate(LPCREATESTRUCT cs);
  afx_msg void OnDestroy();
  afx_msg void OnPaint();
  afx_msg LRESULT OnInitialUpdateMessage(WPARAM, LPARAM);

 protected:
  CView() = default;
  CDocument* m_pDocument = nullptr;
  friend class CDocument;
};

class AFX_API CDocument : public CCmdTarget {
  DECLARE_DYNAMIC(CDocument)
  DECLARE_MESSAGE_MAP()
 public:
  ~CDocument() override;

  virtual BOOL OnNewDocument();
  virtual void OnCloseDocument();
  virtual void DeleteContents();
  virtual void SetModifiedFlag(BOOL modified = TRUE);
  BOOL IsModified() const { return m_bModified; }
  virtual void OnChangedViewList();
  void AddView(CView* view);
  void RemoveView(CView* view);
  POSITION GetFirstViewPosition() const;
  CView* GetNextView(POSITION& position) const;
  void UpdateAllViews(CView* sender, LPARAM hint = 0, CObject* hintObject = nullptr);
  CDocTemplate* GetDocTemplate() const { return m_pDocTemplate; }
  const CString& GetTitle() const { return m_strTitle; }
  virtual void SetTitle(LPCSTR title);

  BOOL m_bAutoDelete = TRUE;  // delete the document when its last view goes

 protected:
  CDocument() = default;
  BOOL m_bModified = FALSE;
  CString m_strTitle;
  CDocTemplate* m_pDocTemplate = nullptr;
  std::vector<CView*> m_viewList;
  friend class CDocTemplate;
  friend class CSingleDocTemplate;
};

class AFX_API CDocTemplate : public CCmdTarget {
  DECLARE_DYNAMIC(CDocTemplate)
 public:
  enum DocStringIndex { windowTitle, docName, fileNewName, filterName, filterExt, regFileTypeId, regFileTypeName };
  ~CDocTemplate() override;

  virtual CDocument* CreateNewDocument();
  virtual CFrameWnd* CreateNewFrame(CDocument* document, CFrameWnd* other);
  virtual void InitialUpdateFrame(CFrameWnd* frame, CDocument* document, BOOL makeVisible = TRUE);
  virtual void AddDocument(CDocument* document);
  virtual void RemoveDocument(CDocument* document);
  // One part of the document string (string resource of the template's identifier, parts separated by '\n').
  BOOL GetDocString(CString& text, DocStringIndex index) const;
  UINT GetResourceID() const { return m_nIDResource; }
  HINSTANCE GetResourceModule() const { return m_hResourceModule; }

 protected:
  CDocTemplate(HINSTANCE module, UINT resourceId, CRuntimeClass* documentClass, CRuntimeClass* frameClass,
               CRuntimeClass* viewClass);
  UINT m_nIDResource;
  HINSTANCE m_hResourceModule;
  CRuntimeClass* m_pDocClass;
  CRuntimeClass* m_pFrameClass;
  CRuntimeClass* m_pViewClass;
  CString m_strDocStrings;
};

class AFX_API CSingleDocTemplate : public CDocTemplate {
  DECLARE_DYNAMIC(CSingleDocTemplate)
 public:
  // A template whose resources (the document string) are the calling module's.
  CSingleDocTemplate(UINT resourceId, CRuntimeClass* documentClass, CRuntimeClass* frameClass,
                     CRuntimeClass* viewClass)
      : CSingleDocTemplate(AfxGetResourceHandle(), resourceId, documentClass, frameClass, viewClass) {}
  CSingleDocTemplate(HINSTANCE module, UINT resourceId, CRuntimeClass* documentClass, CRuntimeClass* frameClass,
                     CRuntimeClass* viewClass);
  ~CSingleDocTemplate() override;
  void AddDocument(CDocument* document) override;
  void RemoveDocument(CDocument* document) override;
  CDocument* GetOnlyDocument() const { return m_pOnlyDoc; }

 protected:
  CDocument* m_pOnlyDoc = nullptr;
};
