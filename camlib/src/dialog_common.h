// What the capture driver's dialogs share: their resource numbers, reading and writing camera properties through
// one video property handle (every read starts from a zeroed buffer, so a property the driver leaves untouched
// reads 0), captions from the language table, and small control helpers. User mode, on the dialog's thread.
#pragma once

#include <afxwin.h>
#include <afxdlgs.h>
#include <afxcmn.h>

#include <qdc518/properties.h>
#include <qdc518u/video_property.h>

#include <cstdint>
#include <cstring>

#include "video_property.h"

// Dialog resources of the library.
enum : UINT {
  IDD_STANDARD_PAGE = 107,
  IDD_DRIVER_INFORMATION = 129,
  IDD_VIDEO_FORMAT = 131,
  IDD_ADVANCED_PAGE = 133,
  IDD_ZOOM_PAGE = 134,
};

// One control and the language key of its caption.
struct CaptionKey {
  int id;
  const char* key;
};

// Property access through the handle a dialog holds. A get pre-fills the buffer with zeros.
struct CameraProperties {
  QDCPI_HANDLE handle = nullptr;

  uint32_t Get(const GUID& set, uint32_t id, void* value, uint32_t length) const {
    std::memset(value, 0, length);
    return QDCPI_PropertyGet(handle, &set, id, length, value);
  }
  bool GetByte(const GUID& set, uint32_t id, uint8_t* value) const {
    return Get(set, id, value, 1) == QDCPI_STATUS_SUCCESS;
  }
  uint32_t Set(const GUID& set, uint32_t id, const void* value, uint32_t length) const {
    return QDCPI_PropertySet(handle, &set, id, length, value);
  }
  uint32_t SetByte(const GUID& set, uint32_t id, uint8_t value) const { return Set(set, id, &value, 1); }
  uint32_t Default(const GUID& set, uint32_t id) const { return QDCPI_PropertyDefault(handle, &set, id); }
};

// The owner of a dialog as a window object of this module, for as long as the dialog runs (none for null).
class DialogOwner {
 public:
  explicit DialogOwner(HWND owner) {
    if (owner == nullptr) return;
    window_ = CWnd::FromHandlePermanent(owner);
    if (window_ == nullptr && own_.Attach(owner)) window_ = &own_;
  }
  ~DialogOwner() {
    if (window_ == &own_) own_.Detach();
  }
  DialogOwner(const DialogOwner&) = delete;
  DialogOwner& operator=(const DialogOwner&) = delete;
  CWnd* get() const { return window_; }

 private:
  CWnd own_;
  CWnd* window_ = nullptr;
};

// Sets every listed control's caption (and the window's own text when `title` is given) from the language table.
void Dialog_SetCaptions(CWnd* dialog, const CaptionKey* keys, size_t count, const char* title = nullptr);
template <size_t N>
void Dialog_SetCaptions(CWnd* dialog, const CaptionKey (&keys)[N], const char* title = nullptr) {
  Dialog_SetCaptions(dialog, keys, N, title);
}
void Dialog_Show(CWnd* dialog, int id, bool show);
void Dialog_Enable(CWnd* dialog, int id, bool enable);
// Moves a control by (dx, dy) pixels and repaints it.
void Dialog_MoveItemBy(CWnd* dialog, int id, int dx, int dy);
// A control's window rectangle in the dialog's client coordinates.
CRect Dialog_ItemRect(CWnd* dialog, int id);

// The camera name of a handle as the dialogs edit it: at most 31 characters and a terminator in 32 bytes.
constexpr uint32_t kCameraNameSize = 32;
uint32_t Dialog_WriteCameraName(const CameraProperties& camera, const char* name);

// "USB%d" list of the cameras with these ids (room for `room`, repeated with room for all when more exist when
// `growing`); the numbers listed. Each entry's item data is its number.
int Dialog_FillCameraList(CComboBox* list, uint32_t vendorId, uint32_t productId, int room, bool growing);
