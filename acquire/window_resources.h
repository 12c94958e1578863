// The browsing window's own resources: the background, the button faces, the thumbnail pane's pictures, the
// scroll bar's pictures and the tooltip texts. The pictures are drawn here from plain shapes and published as
// 24-bit packed bitmaps beside the library's other resources. Also what the window's skinned parts share: their
// child windows and the copying of a picture onto them.
#pragma once

#include <afxwin.h>

// Bitmaps.
enum : UINT {
  IDB_BACKGROUND = 132,
  IDB_PANE = 135,
  IDB_TRACK = 136,
  IDB_DOWN_ARROW = 137,
  IDB_UP_ARROW = 139,
  IDB_THUMB = 140,
  IDB_ACQUIRE_DOWN = 143,
  IDB_ACQUIRE = 144,
  IDB_ACQUIRE_ALL = 147,
  IDB_ACQUIRE_ALL_DOWN = 148,
  IDB_DOWNLOAD = 151,
  IDB_DOWNLOAD_DOWN = 152,
  IDB_EXIT = 155,
  IDB_EXIT_DOWN = 156,
  IDB_ZOOM_OFF = 164,
  IDB_ZOOM_ON = 166,
  IDB_SAVE_CLIP = 168,
  IDB_SAVE_CLIP_DOWN = 170,
  IDB_HELP = 172,
  IDB_HELP_DOWN = 174,
  IDB_FRAME_NORMAL = 1007,
  IDB_FRAME_MARKED = 1008,
  IDB_FRAME_SELECTED = 1009,
};

// Tooltip texts.
enum : UINT {
  IDS_TIP_ACQUIRE = 57666,
  IDS_TIP_ACQUIRE_ALL = 57667,
  IDS_TIP_DOWNLOAD = 57668,
  IDS_TIP_EXIT = 57669,
  IDS_TIP_ZOOM_OFF = 57670,
  IDS_TIP_ZOOM_ON = 57671,
  IDS_TIP_SAVE_CLIP = 57672,
  IDS_TIP_HELP = 57673,
};

// Makes the window's resources known to the window system under the library's module (again after the window
// system forgot its registered tables); the module handle.
HINSTANCE WindowResources();

// Copies the picture to (x, y), in its full size or the size given; nothing without a picture.
void DrawPicture(CDC* dc, CBitmap& picture, int x, int y, int width = -1, int height = -1);

// Creates a visible child window of a class of its own with control identifier 0xFFFF; on failure shows "Create
// Windows error" and the object goes on without a window.
BOOL CreateSkinChild(CWnd* window, CWnd* parent, const RECT& rect);
