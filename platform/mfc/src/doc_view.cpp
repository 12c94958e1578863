// The document/view frame: the frame window and its view, the document, and the single-document template.
#include "internal.h"

// ---- CFrameWnd -----------------------------------------------------------------------------------------------

IMPLEMENT_DYNCREATE(CFrameWnd, CWnd)

BEGIN_MESSAGE_MAP(CFrameWnd, CWnd)
  ON_WM_CREATE()
  ON_WM_SIZE()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

const CRect CFrameWnd::rectDefault(CW_USEDEFAULT, CW_USEDEFAULT, 0, 0);

CFrameWnd::~CFrameWnd() = default;

BOOL CFrameWnd::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                       LPCSTR, DWORD exStyle, CCreateContext* context) {
  // A frame made with the default rectangle gets the platform's default place and size.
  int width = rect.left == CW_USEDEFAULT ? CW_USEDEFAULT : rect.right - rect.left;
  int height = rect.left == CW_USEDEFAULT ? CW_USEDEFAULT : rect.bottom - rect.top;
  return CreateEx(exStyle, className, windowName, style, rect.left, rect.top, width, height,
                  parent != nullptr ? parent->m_hWnd : nullptr, nullptr, context);
}

BOOL CFrameWnd::LoadFrame(UINT resourceId, DWORD style, CWnd* parent, CCreateContext* context) {
  m_nIDHelp = resourceId;
  if (context != nullptr && context->m_pNewDocTemplate != nullptr)
    m_hResourceModule = context->m_pNewDocTemplate->GetResourceModule();
  CString strings;
  strings.LoadStringFrom(m_hResourceModule, resourceId);
  int end = strings.Find('\n');
  CString title = end < 0 ? strings : strings.Left(end);
  return Create(nullptr, title, style, rectDefault, parent, nullptr, 0, context);
}

BOOL CFrameWnd::PreCreateWindow(CREATESTRUCT& cs) {
  if (cs.lpszClass == nullptr)
    cs.lpszClass = AfxRegisterWndClassFor(nullptr, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW,
                                          ::LoadCursor(nullptr, IDC_ARROW), nullptr, nullptr);
  // Frames have a sunken client edge; the view takes it over when it brings its own.
  cs.dwExStyle |= WS_EX_CLIENTEDGE;
  return TRUE;
}

void CFrameWnd::PostNcDestroy() { delete this; }

BOOL CFrameWnd::OnCmdMsg(UINT id, int code) {
  // Commands go to the active view (and its document) first, then to the frame.
  if (m_pViewActive != nullptr && m_pViewActive->OnCmdMsg(id, code)) return TRUE;
  return CWnd::OnCmdMsg(id, code);
}

int CFrameWnd::OnCreate(LPCREATESTRUCT cs) {
  if (CWnd::OnCreate(cs) == -1) return -1;
  auto* context = static_cast<CCreateContext*>(cs->lpCreateParams);
  if (!OnCreateClient(cs, context)) return -1;
  RecalcLayout();
  return 0;
}

BOOL CFrameWnd::OnCreateClient(LPCREATESTRUCT, CCreateContext* context) {
  if (context == nullptr || context->m_pNewViewClass == nullptr) return TRUE;
  return CreateView(context, AFX_IDW_PANE_FIRST) != nullptr;
}

CWnd* CFrameWnd::CreateView(CCreateContext* context, UINT id) {
  CObject* object = context->m_pNewViewClass->CreateObject();
  auto* view = dynamic_cast<CWnd*>(object);
  if (view == nullptr) {
    delete object;
    return nullptr;
  }
  if (!view->Create(nullptr, nullptr, AFX_WS_DEFAULT_VIEW, CRect(0, 0, 0, 0), this, id, context))
    return nullptr;  // the view let itself go when its window did
  // The view brings its own sunken edge: the frame drops its one.
  if (view->GetExStyle() & WS_EX_CLIENTEDGE) ModifyStyleEx(WS_EX_CLIENTEDGE, 0, SWP_FRAMECHANGED);
  return view;
}

void CFrameWnd::InitialUpdateFrame(CDocument*, BOOL makeVisible) {
  if (m_pViewActive == nullptr) {
    CWnd* pane = FromHandlePermanent(::GetDlgItem(m_hWnd, AFX_IDW_PANE_FIRST));
    if (auto* view = dynamic_cast<CView*>(pane)) SetActiveView(view, FALSE);
  }
  SendMessageToDescendants(WM_INITIALUPDATE, 0, 0, TRUE);
  if (makeVisible) {
    ActivateFrame();
    if (m_hWnd != nullptr) UpdateWindow();
  }
}

void CFrameWnd::ActivateFrame(int command) {
  ShowWindow(command == -1 ? SW_SHOW : command);
  BringWindowToTop();
}

void CFrameWnd::RecalcLayout(BOOL) {
  HWND pane = ::GetDlgItem(m_hWnd, AFX_IDW_PANE_FIRST);
  if (pane == nullptr) return;
  RECT client;
  ::GetClientRect(m_hWnd, &client);
  ::MoveWindow(pane, 0, 0, client.right, client.bottom, TRUE);
}

void CFrameWnd::SetActiveView(CView* view, BOOL) { m_pViewActive = view; }

CDocument* CFrameWnd::GetActiveDocument() {
  return m_pViewActive != nullptr ? m_pViewActive->GetDocument() : nullptr;
}

void CFrameWnd::OnSize(UINT type, int cx, int cy) {
  CWnd::OnSize(type, cx, cy);
  RecalcLayout();
}

void CFrameWnd::OnDestroy() {
  m_pViewActive = nullptr;
  CWnd::OnDestroy();
}

// ---- CView ---------------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CView, CWnd)

BEGIN_MESSAGE_MAP(CView, CWnd)
  ON_WM_CREATE()
  ON_WM_DESTROY()
  ON_WM_PAINT()
  ON_MESSAGE(WM_INITIALUPDATE, OnInitialUpdateMessage)
END_MESSAGE_MAP()

CView::~CView() {
  if (m_pDocument != nullptr) m_pDocument->RemoveView(this);
}

BOOL CView::PreCreateWindow(CREATESTRUCT& cs) {
  if (cs.lpszClass == nullptr)
    cs.lpszClass = AfxRegisterWndClassFor(nullptr, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW,
                                          ::LoadCursor(nullptr, IDC_ARROW), nullptr, nullptr);
  // A view's border is drawn as a sunken client edge.
  if (cs.style & WS_BORDER) {
    cs.dwExStyle |= WS_EX_CLIENTEDGE;
    cs.style &= ~WS_BORDER;
  }
  return TRUE;
}

void CView::PostNcDestroy() { delete this; }

BOOL CView::OnCmdMsg(UINT id, int code) {
  if (CWnd::OnCmdMsg(id, code)) return TRUE;
  return m_pDocument != nullptr && m_pDocument->OnCmdMsg(id, code);
}

void CView::OnInitialUpdate() { OnUpdate(nullptr, 0, nullptr); }
void CView::OnUpdate(CView*, LPARAM, CObject*) { Invalidate(TRUE); }
void CView::OnPrepareDC(CDC*) {}

int CView::OnCreate(LPCREATESTRUCT cs) {
  if (CWnd::OnCreate(cs) == -1) return -1;
  auto* context = static_cast<CCreateContext*>(cs->lpCreateParams);
  if (context != nullptr && context->m_pCurrentDoc != nullptr) context->m_pCurrentDoc->AddView(this);
  return 0;
}

void CView::OnDestroy() {
  if (auto* frame = dynamic_cast<CFrameWnd*>(FromHandlePermanent(::GetParent(m_hWnd))))
    if (frame->m_pViewActive == this) frame->SetActiveView(nullptr, FALSE);
  CWnd::OnDestroy();
}

void CView::OnPaint() {
  CPaintDC dc(this);
  OnPrepareDC(&dc);
  OnDraw(&dc);
}

LRESULT CView::OnInitialUpdateMessage(WPARAM, LPARAM) {
  OnInitialUpdate();
  return 0;
}

CFrameWnd* CWnd::GetParentFrame() const {
  for (HWND h = ::GetParent(m_hWnd); h != nullptr; h = ::GetParent(h))
    if (auto* frame = dynamic_cast<CFrameWnd*>(FromHandlePermanent(h))) return frame;
  return nullptr;
}

// ---- CDocument -----------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CDocument, CCmdTarget)

BEGIN_MESSAGE_MAP(CDocument, CCmdTarget)
END_MESSAGE_MAP()

CDocument::~CDocument() {
  for (CView* v : m_viewList) v->m_pDocument = nullptr;
  if (m_pDocTemplate != nullptr) m_pDocTemplate->RemoveDocument(this);
}

BOOL CDocument::OnNewDocument() {
  DeleteContents();
  SetModifiedFlag(FALSE);
  return TRUE;
}

void CDocument::OnCloseDocument() {
  DeleteContents();
  if (m_bAutoDelete) delete this;
}

void CDocument::DeleteContents() {}
void CDocument::SetModifiedFlag(BOOL modified) { m_bModified = modified; }

void CDocument::OnChangedViewList() {
  // A document nobody shows any more goes.
  if (m_viewList.empty() && m_bAutoDelete) OnCloseDocument();
}

void CDocument::AddView(CView* view) {
  m_viewList.push_back(view);
  view->m_pDocument = this;
  OnChangedViewList();
}

void CDocument::RemoveView(CView* view) {
  for (auto it = m_viewList.begin(); it != m_viewList.end(); ++it) {
    if (*it != view) continue;
    m_viewList.erase(it);
    view->m_pDocument = nullptr;
    OnChangedViewList();
    return;
  }
}

POSITION CDocument::GetFirstViewPosition() const { return AfxFirstPosition(m_viewList); }
CView* CDocument::GetNextView(POSITION& position) const { return AfxNextAt(m_viewList, position); }

void CDocument::UpdateAllViews(CView* sender, LPARAM hint, CObject* hintObject) {
  for (CView* v : std::vector<CView*>(m_viewList))
    if (v != sender) v->OnUpdate(sender, hint, hintObject);
}

void CDocument::SetTitle(LPCSTR title) { m_strTitle = title; }

// ---- Templates -----------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CDocTemplate, CCmdTarget)
IMPLEMENT_DYNAMIC(CSingleDocTemplate, CDocTemplate)

CDocTemplate::CDocTemplate(HINSTANCE module, UINT resourceId, CRuntimeClass* documentClass,
                           CRuntimeClass* frameClass, CRuntimeClass* viewClass)
    : m_nIDResource(resourceId),
      m_hResourceModule(module),
      m_pDocClass(documentClass),
      m_pFrameClass(frameClass),
      m_pViewClass(viewClass) {
  m_strDocStrings.LoadStringFrom(module, resourceId);
}

CDocTemplate::~CDocTemplate() = default;

CDocument* CDocTemplate::CreateNewDocument() {
  CObject* object = m_pDocClass != nullptr ? m_pDocClass->CreateObject() : nullptr;
  auto* document = dynamic_cast<CDocument*>(object);
  if (document == nullptr) {
    delete object;
    return nullptr;
  }
  AddDocument(document);
  return document;
}

CFrameWnd* CDocTemplate::CreateNewFrame(CDocument* document, CFrameWnd*) {
  CCreateContext context;
  context.m_pCurrentDoc = document;
  context.m_pNewViewClass = m_pViewClass;
  context.m_pNewDocTemplate = this;
  CObject* object = m_pFrameClass != nullptr ? m_pFrameClass->CreateObject() : nullptr;
  auto* frame = dynamic_cast<CFrameWnd*>(object);
  if (frame == nullptr) {
    delete object;
    return nullptr;
  }
  // A frame whose window could not be made has deleted itself (its PostNcDestroy), and a view it made went with
  // it. The document stays for the caller, who made it and deletes it: it must not go with that view.
  BOOL autoDelete = document != nullptr && document->m_bAutoDelete;
  if (document != nullptr) document->m_bAutoDelete = FALSE;
  BOOL made = frame->LoadFrame(m_nIDResource, WS_OVERLAPPEDWINDOW | FWS_ADDTOTITLE, nullptr, &context);
  if (document != nullptr) document->m_bAutoDelete = autoDelete;
  return made ? frame : nullptr;
}

void CDocTemplate::InitialUpdateFrame(CFrameWnd* frame, CDocument* document, BOOL makeVisible) {
  frame->InitialUpdateFrame(document, makeVisible);
}

void CDocTemplate::AddDocument(CDocument* document) { document->m_pDocTemplate = this; }

void CDocTemplate::RemoveDocument(CDocument* document) {
  if (document->m_pDocTemplate == this) document->m_pDocTemplate = nullptr;
}

BOOL CDocTemplate::GetDocString(CString& text, DocStringIndex index) const {
  text.Empty();
  int start = 0;
  for (int i = 0; i < index; ++i) {
    start = m_strDocStrings.Find('\n', start);
    if (start < 0) return FALSE;
    ++start;
  }
  int end = m_strDocStrings.Find('\n', start);
  text = end < 0 ? m_strDocStrings.Mid(start) : m_strDocStrings.Mid(start, end - start);
  return TRUE;
}

CSingleDocTemplate::CSingleDocTemplate(HINSTANCE module, UINT resourceId, CRuntimeClass* documentClass,
                                       CRuntimeClass* frameClass, CRuntimeClass* viewClass)
    : CDocTemplate(module, resourceId, documentClass, frameClass, viewClass) {}

CSingleDocTemplate::~CSingleDocTemplate() {
  // A document still shown outlives the template; it only forgets it.
  if (m_pOnlyDoc != nullptr) m_pOnlyDoc->m_pDocTemplate = nullptr;
}

void CSingleDocTemplate::AddDocument(CDocument* document) {
  CDocTemplate::AddDocument(document);
  m_pOnlyDoc = document;
}

void CSingleDocTemplate::RemoveDocument(CDocument* document) {
  CDocTemplate::RemoveDocument(document);
  if (m_pOnlyDoc == document) m_pOnlyDoc = nullptr;
}
