// The library's resources: the string table and the dialog templates, found through the window system's
// resource calls under this library's own module handle.
#pragma once

#include <gui.h>

#include <string>

// Strings of the string table.
enum : UINT {
  IDS_DOCUMENT = 128,
  IDS_SELECT_PICTURE = 112,
  IDS_TRANSFERRING = 116,
  IDS_OF = 117,
  IDS_DOWNLOADING = 118,
};

// Dialogs and their items.
enum : WORD {
  IDD_STATUS_PANEL = 130,
  IDD_UPLOAD = 177,
  IDC_ABORT = 1021,
  IDC_PANEL_PROGRESS = 1005,
  IDC_UPLOAD_TEXT = 1000,
  IDC_UPLOAD_PROGRESS = 1001,
  IDC_UPLOAD_CANCEL = 1002,
  IDC_UPLOAD_ANIMATION = 1003,
};

// The module that holds this library's code and resources (the program itself when the code is linked into it);
// its resource table is registered with the window system on first use.
HINSTANCE ResourceModule();
// A text of the string table; empty when there is none.
std::string LoadText(UINT id);
