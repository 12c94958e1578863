// The Driver Information dialog (the capture driver's configuration): the language of the library's windows,
// the interface version, and the cameras the driver serves with their names, firmware versions and sensor
// types. User mode, on the thread that shows the dialog.
#include "dialog_common.h"

#include "services.h"
#include "vfw_driver.h"

#include <cstdio>

namespace {

// Shows a modal dialog that fills itself each time it becomes visible and then acts on each change
// at once. The camera list drives the rest: its item data holds the camera number, and ReadCamera
// opens that camera just long enough to read its three values. A name is written when its field
// loses focus and then read back, so the field shows what the camera holds. A language choice
// redoes the captions at once, and Cancel selects the language that was in use when the dialog
// appeared.
enum : int {
  IDC_CAMERA_LIST = 1001, IDC_NAME = 1002, IDC_LANGUAGE = 1003, IDC_VERSION = 1004, IDC_LANGUAGE_LABEL = 1005,
  IDC_VERSION_LABEL = 1006, IDC_DRIVER_GROUP = 1007, IDC_SELECTION_GROUP = 1008, IDC_INFORMATION_GROUP = 1009,
  IDC_FIRMWARE_LABEL = 1010, IDC_FIRMWARE = 1011, IDC_SENSOR_LABEL = 1012, IDC_SENSOR = 1013,
};
constexpr char kUnreadable[] = "---";
constexpr int kCameraRoom = 16;

class CDriverInfoDlg : public CDialog {
  DECLARE_MESSAGE_MAP()
 public:
  CDriverInfoDlg(uint32_t vendorId, uint32_t productId)
      : CDialog(AfxGetResourceHandle(), IDD_DRIVER_INFORMATION, nullptr), vendorId_(vendorId), productId_(productId) {}

 protected:
  void OnCancel() override;
  afx_msg void OnShowWindow(BOOL show, UINT status);
  afx_msg void OnCameraChosen() { ReadCamera(); }
  afx_msg void OnLanguageChosen();
  afx_msg void OnNameDone();

 private:
  void SetCaptionsAndLanguages();
  uint32_t SelectedCamera() const;
  void ReadCamera();

  uint32_t vendorId_, productId_;
  uint32_t openingLanguage_ = 0;
};

// Neither SetCurSel nor AddString sends CBN_SELCHANGE, so filling the lists from code does not
// call these handlers back.
BEGIN_MESSAGE_MAP(CDriverInfoDlg, CDialog)
  ON_WM_SHOWWINDOW()
  ON_CBN_SELCHANGE(IDC_CAMERA_LIST, OnCameraChosen)
  ON_CBN_SELCHANGE(IDC_LANGUAGE, OnLanguageChosen)
  ON_EN_KILLFOCUS(IDC_NAME, OnNameDone)
END_MESSAGE_MAP()

void CDriverInfoDlg::SetCaptionsAndLanguages() {
  static const CaptionKey kKeys[] = {
      {IDC_DRIVER_GROUP, "DriverInformation"}, {IDC_LANGUAGE_LABEL, "Language"},
      {IDC_VERSION_LABEL, "Version"},          {IDC_SELECTION_GROUP, "CameraSelection"},
      {IDC_INFORMATION_GROUP, "CameraInformation"}, {IDC_FIRMWARE_LABEL, "FirmwareVersion"},
      {IDC_SENSOR_LABEL, "SensorType"},        {IDCANCEL, "Cancel"}};
  Dialog_SetCaptions(this, kKeys, "DriverInformation");
  auto* languages = static_cast<CComboBox*>(GetDlgItem(IDC_LANGUAGE));
  // Runs again after each language change, so the old names must go first or they would appear
  // twice.
  languages->ResetContent();
  const uint32_t count = Language_GetCount();
  Dialog_Show(this, IDC_LANGUAGE_LABEL, count >= 2);
  Dialog_Show(this, IDC_LANGUAGE, count >= 2);
  if (count < 2) return;
  // Items go in by index into an unsorted list, so position equals language index;
  // OnLanguageChosen passes the position straight to Language_Select.
  for (uint32_t i = 0; i < count; ++i) languages->AddString(Language_GetName(i));
  languages->SetCurSel(static_cast<int>(Language_GetCurrent()));
}

void CDriverInfoDlg::OnShowWindow(BOOL show, UINT status) {
  CDialog::OnShowWindow(show, status);
  if (!show) return;
  openingLanguage_ = Language_GetCurrent();
  SetCaptionsAndLanguages();
  char version[16];
  std::snprintf(version, sizeof version, "%d-%02d", 0, QDCPI_VERSION);
  SetDlgItemText(IDC_VERSION, version);
  auto* cameras = static_cast<CComboBox*>(GetDlgItem(IDC_CAMERA_LIST));
  cameras->ResetContent();
  Dialog_FillCameraList(cameras, vendorId_, productId_, kCameraRoom, true);
  cameras->SetCurSel(0);
  static_cast<CEdit*>(GetDlgItem(IDC_NAME))->LimitText(kCameraNameSize);
  ReadCamera();
}

uint32_t CDriverInfoDlg::SelectedCamera() const {
  auto* cameras = static_cast<CComboBox*>(GetDlgItem(IDC_CAMERA_LIST));
  const int item = cameras->GetCurSel();
  // Zero stands for no camera; both callers test for it before opening.
  return item < 0 ? 0 : static_cast<uint32_t>(cameras->GetItemData(item));
}

void CDriverInfoDlg::ReadCamera() {
  const char* name = kUnreadable;
  // nameText has one byte more than is read into it, so a name of full length still ends in zero.
  char firmware[16], sensor[24], nameText[kCameraNameSize + 1] = {};
  std::strcpy(firmware, kUnreadable);
  std::strcpy(sensor, kUnreadable);
  CameraProperties camera;
  const uint32_t number = SelectedCamera();
  if (number != 0 && QDCPI_HandleOpen(number, &camera.handle) == QDCPI_STATUS_SUCCESS) {
    if (camera.Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, nameText, kCameraNameSize) == 0) name = nameText;
    uint8_t bytes[2];
    // Bytes 2 and 7 show as 2-07.
    if (camera.Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_FIRMWARE_VERSION, bytes, 2) == 0)
      std::snprintf(firmware, sizeof firmware, "%01d-%02d", bytes[0], bytes[1]);
    // The first byte and the upper half of the second form one number, the lower half another:
    // 0x34, 0x25 gives 52 * 16 + 2 = 834 and 5, shown as 834 (5).
    if (camera.Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_TYPE, bytes, 2) == 0)
      std::snprintf(sensor, sizeof sensor, "%3d (%d)", bytes[0] * 16 + bytes[1] / 16, bytes[1] % 16);
    QDCPI_HandleClose(&camera.handle);
  }
  SetDlgItemText(IDC_NAME, name);
  SetDlgItemText(IDC_FIRMWARE, firmware);
  SetDlgItemText(IDC_SENSOR, sensor);
}

void CDriverInfoDlg::OnLanguageChosen() {
  const int item = static_cast<CComboBox*>(GetDlgItem(IDC_LANGUAGE))->GetCurSel();
  if (item < 0 || !Language_Select(static_cast<uint32_t>(item))) return;
  SetCaptionsAndLanguages();
  // Saved under its name rather than its index, so the entry does not depend on the order of the
  // language table.
  RegistryKey user;
  if (user.Open(HKEY_CURRENT_USER, kCameraKey, true, false))
    user.WriteString(kValueLanguageName, Language_GetName(Language_GetCurrent()));
}

void CDriverInfoDlg::OnNameDone() {
  char name[kCameraNameSize + 1] = {};
  GetDlgItemText(IDC_NAME, name, sizeof name);
  CameraProperties camera;
  const uint32_t number = SelectedCamera();
  if (number == 0 || QDCPI_HandleOpen(number, &camera.handle) != QDCPI_STATUS_SUCCESS) {
    SetDlgItemText(IDC_NAME, kUnreadable);
    return;
  }
  // The result is not needed here: ReadCamera shows the camera's present name whether or not the
  // write worked. It opens a handle of its own, so this one is closed first.
  Dialog_WriteCameraName(camera, name);
  QDCPI_HandleClose(&camera.handle);
  ReadCamera();
}

void CDriverInfoDlg::OnCancel() {
  Language_Select(openingLanguage_);
  CDialog::OnCancel();
}

}  // namespace

void ShowDriverInfoDialog(uint32_t vendorId, uint32_t productId) {
  CDriverInfoDlg dialog(vendorId, productId);
  dialog.DoModal();
}

void VfwDialog_DriverInformation(uint32_t vendorId, uint32_t productId) { ShowDriverInfoDialog(vendorId, productId); }
