// The library's application object: it lives while the library is loaded; at unload it tells the data source that
// the user interface is going away and lets go of a picture that was never taken.
#include "transfer_engine.h"

#include <afxwin.h>

namespace {

class CAcquisitionApp : public CWinApp {
 public:
  CAcquisitionApp() : CWinApp("Zelto") {}

  BOOL InitInstance() override { return TRUE; }

  int ExitInstance() override {
    NotifySource(MSG_CLOSEDSREQ);
    FreeTransferBuffers();
    return CWinApp::ExitInstance();
  }
};

CAcquisitionApp theApp;

}  // namespace
