// The browsing window's view: a 640 x 480 skinned surface filling the captionless frame, with the seven command
// buttons down its left edge and the thumbnail pane on the right. It turns button presses into the window's
// commands (acquire, acquire all, download, zoom, save clip, help, exit), lets the user drag the window by its
// background, starts the camera download by itself 10 ms after it is created, and releases the camera and the
// run-time libraries when it goes away. Window thread only.
#pragma once

#include "library_binding.h"

#include <afxwin.h>

#include <cstdint>
#include <string>

class CSkinButton;
class CThumbPane;

// Command identifiers of the buttons.
enum : UINT {
  ID_ACQUIRE = 1000,
  ID_ACQUIRE_ALL = 1001,
  ID_EXIT = 1003,
  ID_DOWNLOAD = 1004,
  ID_ZOOM = 1022,
  ID_SAVE_CLIP = 1023,
  ID_HELP_PAGE = 1024,
};

// The library folder: the Windows folder followed by "\TWAIN_32\Zelto\".
std::string LibraryFolder();

// The clip picture file's size and pixels (a 24-bit bitmap file; see the readers for what is refused).
int ReadClipBitmapSize(const char* path, int* width, int* height);
int ReadClipBitmapPixels(const char* path, uint8_t* destination);

class CRK200View : public CView {
  DECLARE_DYNCREATE(CRK200View)
 public:
  CRK200View();
  ~CRK200View() override;

  BOOL PreCreateWindow(CREATESTRUCT& cs) override;
  void OnDraw(CDC* dc) override;

  // The load step: both run-time libraries loaded (1) and the camera handle opened again.
  int LoadCameraAndScaler();
  // Saves the object under a name the user chooses (ask) or in the folder; 1 when the file was written.
  int SaveClip(uint32_t objectId, const char* baseName, const char* folder, int ask, int showProgress);
  // Opens the file with the program the system associates with it; 1 when the system opened it.
  int PlayClip(const char* path);

  CThumbPane* Pane() const { return m_pane; }
  CSkinButton* Button(int i) const { return m_buttons[i]; }
  const std::string& LastClipPath() const { return m_lastClipPath; }

  // The buttons, in their order.
  enum { kAcquire, kAcquireAll, kDownload, kZoom, kExit, kSaveClip, kHelp, kButtonCount };

 protected:
  afx_msg int OnCreate(LPCREATESTRUCT cs);
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg void OnAcquire();
  afx_msg void OnAcquireAll();
  afx_msg void OnDownload();
  afx_msg void OnZoom();
  afx_msg void OnExit();
  afx_msg void OnSaveClip();
  afx_msg void OnHelpPage();
  afx_msg LRESULT OnThumbOpen(WPARAM wParam, LPARAM lParam);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnMouseMove(UINT flags, CPoint point);
  afx_msg void OnLButtonUp(UINT flags, CPoint point);
  afx_msg void OnLButtonDown(UINT flags, CPoint point);
  afx_msg void OnDestroy();
  DECLARE_MESSAGE_MAP()

 private:
  void QueuePhotos(bool selectedOnly);
  void CreateZoomButton();
  void DrawDragOutline();

  CameraEntryTable* m_cameraTable = nullptr;
  ScalerEntryTable* m_scalerTable = nullptr;
  CBitmap m_faces[14];
  CRect m_client;
  CThumbPane* m_pane = nullptr;
  POSITION m_itemPosition = nullptr;
  CSkinButton* m_buttons[kButtonCount] = {};
  BOOL m_dragging = FALSE;
  CRect m_dragRect;
  CRect m_desktopRect;
  CPoint m_cursorNow, m_cursorLast;
  std::string m_lastClipPath;
};
