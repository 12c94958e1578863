// The library's string table and dialog templates, published to the window system as the module's resources.
#include "resources.h"

#include <win32/loader.h>

namespace {

const DIALOG_TEMPLATE kStatusPanel = {
    WS_POPUP | WS_VISIBLE | DS_MODALFRAME | DS_CENTER, 0, 0, 0, 190, 71, "", "System", 10,
    {{WC_BUTTON, "Abort", IDC_ABORT, 73, 51, 36, 13, BS_PUSHBUTTON | WS_TABSTOP, 0}}};

const DIALOG_TEMPLATE kUpload = {
    WS_POPUP | WS_VISIBLE | WS_CAPTION | DS_MODALFRAME | DS_CENTER,
    0, 0, 0, 220, 88, "Progress", "MS Sans Serif", 8,
    {{ANIMATE_CLASS, "", IDC_UPLOAD_ANIMATION, 7, 7, 206, 28, ACS_CENTER | ACS_TRANSPARENT, 0},
     {WC_STATIC, "Message Text", IDC_UPLOAD_TEXT, 7, 41, 206, 8, SS_LEFT, 0},
     {PROGRESS_CLASS, "", IDC_UPLOAD_PROGRESS, 7, 55, 206, 9, WS_BORDER, 0},
     {WC_BUTTON, "&Cancel", IDC_UPLOAD_CANCEL, 163, 67, 50, 16, BS_PUSHBUTTON | WS_TABSTOP, 0}}};

}  // namespace

extern "C" __attribute__((visibility("default"))) const RESOURCE_ENTRY ModuleResourceTable[] = {
    {RT_STRING, IDS_DOCUMENT, "Skellow Zelto\n\nZelto\n\n\nZelto.Document\nZelto Document", 0},
    {RT_STRING, IDS_SELECT_PICTURE, "Please click left mouse button and select a picture.", 0},
    {RT_STRING, IDS_TRANSFERRING, "Transferring image to application ...", 0},
    {RT_STRING, IDS_OF, "of", 0},
    {RT_STRING, IDS_DOWNLOADING, "Download image(s) from camera... ", 0},
    {RT_DIALOG, IDD_STATUS_PANEL, &kStatusPanel, 0},
    {RT_DIALOG, IDD_UPLOAD, &kUpload, 0},
    {0, 0, nullptr, 0}};

HINSTANCE ResourceModule() {
  static const HINSTANCE module = win32::loader::ModuleOfAddress(reinterpret_cast<const void*>(&ResourceModule));
  // A program that links this code has no published table of its own; the window system may also have forgotten
  // a table registered earlier (a test's fresh window system).
  if (gui::resources::Find(module, RT_STRING, IDS_OF) == nullptr) {
    gui::resources::RegisterModuleResources(module, ModuleResourceTable);
  }
  return module;
}

std::string LoadText(UINT id) {
  char text[256] = {};
  const int length = LoadStringA(ResourceModule(), id, text, sizeof text);
  return length > 0 ? std::string(text, length) : std::string();
}
