// Helpers the capture driver's dialogs share: captions, showing, enabling and moving controls, the camera list
// and the camera name.
#include "dialog_common.h"

#include "services.h"

#include <cstdio>
#include <vector>

void Dialog_SetCaptions(CWnd* dialog, const CaptionKey* keys, size_t count, const char* title) {
  for (size_t i = 0; i < count; ++i) dialog->SetDlgItemText(keys[i].id, Language_GetText(keys[i].key));
  if (title != nullptr) dialog->SetWindowText(Language_GetText(title));
}

void Dialog_Show(CWnd* dialog, int id, bool show) {
  if (CWnd* item = dialog->GetDlgItem(id)) item->ShowWindow(show ? SW_SHOW : SW_HIDE);
}

void Dialog_Enable(CWnd* dialog, int id, bool enable) {
  if (CWnd* item = dialog->GetDlgItem(id)) item->EnableWindow(enable ? TRUE : FALSE);
}

CRect Dialog_ItemRect(CWnd* dialog, int id) {
  CRect rect(0, 0, 0, 0);
  if (CWnd* item = dialog->GetDlgItem(id)) {
    item->GetWindowRect(&rect);
    dialog->ScreenToClient(&rect);
  }
  return rect;
}

void Dialog_MoveItemBy(CWnd* dialog, int id, int dx, int dy) {
  CWnd* item = dialog->GetDlgItem(id);
  if (item == nullptr) return;
  CRect rect = Dialog_ItemRect(dialog, id);
  item->MoveWindow(rect.left + dx, rect.top + dy, rect.Width(), rect.Height(), TRUE);
}

uint32_t Dialog_WriteCameraName(const CameraProperties& camera, const char* name) {
  char value[kCameraNameSize] = {};
  std::strncpy(value, name, kCameraNameSize - 1);
  return camera.Set(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, value, kCameraNameSize);
}

int Dialog_FillCameraList(CComboBox* list, uint32_t vendorId, uint32_t productId, int room, bool growing) {
  std::vector<int> numbers(static_cast<size_t>(room));
  int count = 0;
  if (QDCPI_CameraEnum(vendorId, productId, numbers.data(), room, &count) != QDCPI_STATUS_SUCCESS) count = 0;
  if (growing && count > room) {
    numbers.resize(static_cast<size_t>(count));
    const int wanted = count;
    if (QDCPI_CameraEnum(vendorId, productId, numbers.data(), wanted, &count) != QDCPI_STATUS_SUCCESS) count = 0;
    if (count > wanted) count = wanted;  // a camera arrived in between: list what fits
  } else if (count > room) {
    count = room;
  }
  for (int i = 0; i < count; ++i) {
    char text[16];
    std::snprintf(text, sizeof text, "USB%d", numbers[static_cast<size_t>(i)]);
    const int item = list->AddString(text);
    list->SetItemData(item, static_cast<DWORD_PTR>(numbers[static_cast<size_t>(i)]));
  }
  return count;
}
