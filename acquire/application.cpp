// The application object, the frame, the document and the view of the browsing window.
#include "application.h"

#include "resources.h"
#include "transfer_engine.h"

#include <afxext.h>

namespace {

constexpr int kFrameWidth = 640;
constexpr int kFrameHeight = 480;

class CAcquisitionApp : public CWinApp {
 public:
  CAcquisitionApp() : CWinApp("Zelto") {}

  BOOL InitInstance() override {
    AfxEnableControlContainer();
    ResourceModule();  // the library's resources are known to the window system from here on
    m_template = new CSingleDocTemplate(IDS_DOCUMENT, RUNTIME_CLASS(CRK200Doc), RUNTIME_CLASS(CMainFrame),
                                        RUNTIME_CLASS(CRK200View));
    AddDocTemplate(m_template);
    return TRUE;
  }

  // Tells the data source that the user interface goes away, and lets go of a batch and a picture it never took.
  int ExitInstance() override {
    NotifySource(MNOTIFY_CLOSEDSREQ);
    EndTransferBatch();
    FreeTransferBuffers();
    return CWinApp::ExitInstance();
  }

  CSingleDocTemplate* m_template = nullptr;
};

CAcquisitionApp theApp;

}  // namespace

CSingleDocTemplate* AcquisitionTemplate() { return theApp.m_template; }

// ---- The frame -------------------------------------------------------------------------------------------------

IMPLEMENT_DYNCREATE(CMainFrame, CFrameWnd)
BEGIN_MESSAGE_MAP(CMainFrame, CFrameWnd)
  ON_WM_CREATE()
END_MESSAGE_MAP()

BOOL CMainFrame::PreCreateWindow(CREATESTRUCT& cs) {
  if (!CFrameWnd::PreCreateWindow(cs)) return FALSE;
  cs.hMenu = nullptr;
  cs.cx = kFrameWidth;
  cs.cy = kFrameHeight;
  cs.style = WS_POPUP | WS_VISIBLE | WS_DLGFRAME | WS_SYSMENU;
  return TRUE;
}

int CMainFrame::OnCreate(LPCREATESTRUCT cs) {
  if (CFrameWnd::OnCreate(cs) == -1) return -1;
  MoveWindow(0, 0, kFrameWidth, kFrameHeight);
  CenterWindow();
  return 0;
}

// ---- The document ----------------------------------------------------------------------------------------------

IMPLEMENT_DYNCREATE(CRK200Doc, CDocument)
BEGIN_MESSAGE_MAP(CRK200Doc, CDocument)
END_MESSAGE_MAP()

BOOL CRK200Doc::OnNewDocument() { return CDocument::OnNewDocument() ? TRUE : FALSE; }

void CRK200Doc::Serialize(CArchive&) {}
