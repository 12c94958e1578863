// The Video Format dialog of the capture driver's in channel: the user picks the camera, the image format, the
// image size and, for 24-bit RGB output, how a size the camera does not capture is filled. The dialog only
// chooses; the channel applies the choice afterwards. User mode, on the thread that shows the dialog.
#include "dialog_common.h"

#include "formats.h"
#include "services.h"
#include "vfw_driver.h"

#include <vfw/compressors.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

namespace {

// Lets the user edit a copy of a stream format and hands it back only on OK. ShowVideoFormatDialog
// fetches the format ranges, runs the dialog on them and builds the result from its getters.
// Inside the dialog index_, width_, height_ and camera_ hold the choice and the controls mirror
// them, so the size and format handlers change these fields first and then call ShowSize,
// FillSizes or UpdateScaling as needed. A typed size is checked against the range of the chosen
// format before it is taken. The camera handle stays open while the dialog shows and is replaced
// when another camera is picked.
enum : int {
  IDC_CAMERA_GROUP = 1017, IDC_CAMERA = 1018, IDC_CAMERA_NAME = 1019, IDC_SIZE_GROUP = 1010, IDC_SIZE = 1012,
  IDC_WIDTH = 1013, IDC_HEIGHT = 1014, IDC_VFFOV = 1059, IDC_SCALE_UP = 1061, IDC_SCALE_DOWN = 1062,
  IDC_FORMAT_GROUP = 1011, IDC_FORMAT = 1015,
};
// Item data of the format list while it holds only the current format.
constexpr DWORD_PTR kOneEntryMark = 0x10000000;
constexpr int kCameraRoom = 64;
// Property IDs, not sizes: UpdateScaling asks the H4 set for these 15 IDs in turn, and each answer
// is one width and height that the camera can capture.
constexpr uint32_t kFirstCaptureSize = 16, kLastCaptureSize = 30;

struct NamedSize {
  const char* name;
  uint32_t width, height;
};
constexpr NamedSize kNamedSizes[] = {{"4CIF", 704, 576}, {"VGA", 640, 480},        {"CIF", 352, 288},
                                     {"QVGA (SIF)", 320, 240}, {"QCIF", 176, 144}, {"QSIF", 160, 120},
                                     {"SQCIF", 128, 96}};

// Whether a size lies within a range and on its grid.
bool OnGrid(const FormatRangeRecord& range, uint32_t width, uint32_t height) {
  if (width < range.MinWidth || width > range.MaxWidth || height < range.MinHeight || height > range.MaxHeight)
    return false;
  // Steps count from the minimum, not from zero, and a step of 0 means that any value in the range
  // will do. With a minimum of 128 and a step of 32, 176 fails (48 % 32 = 16) and 352 passes (224
  // % 32 = 0).
  if (range.WidthStep != 0 && (width - range.MinWidth) % range.WidthStep != 0) return false;
  if (range.HeightStep != 0 && (height - range.MinHeight) % range.HeightStep != 0) return false;
  return true;
}

class CVideoFormatDlg : public CDialog {
  DECLARE_MESSAGE_MAP()
 public:
  // formats must not be empty and index must lie within it, as Entry() reads formats_[index_]
  // unchecked; ShowVideoFormatDialog sees to both.
  CVideoFormatDlg(CWnd* parent, std::vector<FormatRangeRecord> formats, uint32_t index, uint32_t width,
                  uint32_t height, uint32_t camera, bool cameraFromLock, uint32_t vendorId, uint32_t productId)
      : CDialog(AfxGetResourceHandle(), IDD_VIDEO_FORMAT, parent), formats_(std::move(formats)), index_(index),
        width_(width), height_(height), camera_(camera), cameraFromLock_(cameraFromLock), vendorId_(vendorId),
        productId_(productId) {}
  ~CVideoFormatDlg() override { CloseCamera(); }

  uint32_t index() const { return index_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  uint32_t camera() const { return camera_; }

 protected:
  void OnOK() override;
  void OnCancel() override;
  afx_msg void OnShowWindow(BOOL show, UINT status);
  afx_msg void OnSizeChosen();
  afx_msg void OnWidthDone() { TakeEdit(IDC_WIDTH, true); }
  afx_msg void OnHeightDone() { TakeEdit(IDC_HEIGHT, false); }
  afx_msg void OnFormatChosen();
  afx_msg void OnFormatDropDown();
  afx_msg void OnVffov() { UpdateScaling(); }
  afx_msg void OnCameraChosen();
  afx_msg void OnNameDone();

 private:
  const FormatRangeRecord& Entry() const { return formats_[index_]; }
  CComboBox* Combo(int id) const { return static_cast<CComboBox*>(GetDlgItem(id)); }
  bool Checked(int id) const { return IsDlgButtonChecked(id) == BST_CHECKED; }
  void OpenCamera();
  void CloseCamera() {
    if (properties_.handle != nullptr) QDCPI_HandleClose(&properties_.handle);
  }
  void ReadName();
  void FillSizes();
  void ShowSize();
  void UpdateScaling();
  void TakeEdit(int id, bool isWidth);
  void AddFormat(uint32_t index, DWORD_PTR data);

  std::vector<FormatRangeRecord> formats_;
  uint32_t index_;
  uint32_t width_, height_;
  uint32_t camera_;
  bool cameraFromLock_;
  uint32_t vendorId_, productId_;
  CameraProperties properties_;
  bool hasScaling_ = false;
};

BEGIN_MESSAGE_MAP(CVideoFormatDlg, CDialog)
  ON_WM_SHOWWINDOW()
  ON_CBN_SELCHANGE(IDC_SIZE, OnSizeChosen)
  ON_EN_KILLFOCUS(IDC_WIDTH, OnWidthDone)
  ON_EN_KILLFOCUS(IDC_HEIGHT, OnHeightDone)
  ON_CBN_SELCHANGE(IDC_FORMAT, OnFormatChosen)
  ON_CBN_DROPDOWN(IDC_FORMAT, OnFormatDropDown)
  ON_BN_CLICKED(IDC_VFFOV, OnVffov)
  ON_CBN_SELCHANGE(IDC_CAMERA, OnCameraChosen)
  ON_EN_KILLFOCUS(IDC_CAMERA_NAME, OnNameDone)
END_MESSAGE_MAP()

// The name of a format: four characters, then " - " and the bit count in two places, for uncompressed RGB and the
// camera chip's own codes; any other code alone.
void VideoFormat_Name(const VideoFormatRecord& format, char name[10]) {
  char code[5] = {};
  std::memcpy(code, &format.Compression, 4);
  if (format.Compression == kCompressionRgb || (code[0] == 'Q' && code[1] == 'D' && code[2] == 'C')) {
    const char* four = format.Compression == kCompressionRgb ? "RGB " : code;
    const unsigned tens = (format.BitCount / 10) % 10, units = format.BitCount % 10;
    // 24-bit RGB gives "RGB  - 24": four characters, three and two, which with the closing zero
    // fill the ten bytes exactly. Below ten bits the first place is a space.
    std::snprintf(name, 10, "%.4s - %c%c", four, tens == 0 ? ' ' : static_cast<char>('0' + tens),
                  static_cast<char>('0' + units));
  } else {
    std::snprintf(name, 10, "%.4s", code);
  }
}

void CVideoFormatDlg::AddFormat(uint32_t index, DWORD_PTR data) {
  char name[10];
  VideoFormat_Name(formats_[index].DefaultFormat, name);
  const int item = Combo(IDC_FORMAT)->AddString(name);
  Combo(IDC_FORMAT)->SetItemData(item, data);
}

void CVideoFormatDlg::OnShowWindow(BOOL show, UINT status) {
  CDialog::OnShowWindow(show, status);
  if (!show) return;
  static const CaptionKey kKeys[] = {{IDC_CAMERA_GROUP, "CameraSelect"}, {IDC_SIZE_GROUP, "ImageSize"},
                                     {IDC_VFFOV, "VFFOV"},               {IDC_SCALE_UP, "ScaleUp"},
                                     {IDC_SCALE_DOWN, "ScaleDown"},      {IDC_FORMAT_GROUP, "ImageFormat"},
                                     {IDCANCEL, "Cancel"}};
  Dialog_SetCaptions(this, kKeys, "VideoFormat");

  CComboBox* format = Combo(IDC_FORMAT);
  format->ResetContent();
  // Only the current format goes in now. OnFormatDropDown replaces it with the full list when the
  // user first opens it, which puts off the search for codecs until then.
  AddFormat(index_, index_ + kOneEntryMark);
  format->SetCurSel(0);
  FillSizes();
  ShowSize();

  CComboBox* cameras = Combo(IDC_CAMERA);
  cameras->ResetContent();
  Dialog_FillCameraList(cameras, vendorId_, productId_, kCameraRoom, false);
  for (int i = 0; i < cameras->GetCount(); ++i)
    if (cameras->GetItemData(i) == camera_) cameras->SetCurSel(i);
  if (cameraFromLock_) Dialog_Enable(this, IDC_CAMERA, false);
  static_cast<CEdit*>(GetDlgItem(IDC_CAMERA_NAME))->LimitText(kCameraNameSize);

  OpenCamera();
  uint8_t mode = 0;
  // The byte read is 0 for off, 1 for scaling up and anything else for scaling down; OnOK writes
  // 0, 1 or 2 back by the same scheme.
  hasScaling_ = properties_.GetByte(PROPSETID_H4VFW_PROPERTY_SET, H4VFW_PROPERTY_VFFOV_CONTROL, &mode);
  if (hasScaling_) {
    for (int id : {IDC_VFFOV, IDC_SCALE_UP, IDC_SCALE_DOWN}) Dialog_Show(this, id, true);
    CheckDlgButton(IDC_VFFOV, mode != 0 ? BST_CHECKED : BST_UNCHECKED);
    CheckRadioButton(IDC_SCALE_UP, IDC_SCALE_DOWN, mode == 1 ? IDC_SCALE_UP : IDC_SCALE_DOWN);
  }
  // Comes last because it reads the check box and may override the radio choice just set.
  UpdateScaling();
}

void CVideoFormatDlg::OpenCamera() {
  CloseCamera();
  // After a failed open the handle is null, which ReadName and UpdateScaling test, so the name
  // field turns empty and no capture sizes are read.
  if (QDCPI_HandleOpen(camera_, &properties_.handle) != QDCPI_STATUS_SUCCESS) properties_.handle = nullptr;
  ReadName();
}

void CVideoFormatDlg::ReadName() {
  char name[kCameraNameSize + 1] = {};
  if (properties_.handle == nullptr ||
      properties_.Get(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_CAMERA_NAME, name, kCameraNameSize) != 0)
    name[0] = '\0';
  SetDlgItemText(IDC_CAMERA_NAME, name);
}

void CVideoFormatDlg::FillSizes() {
  CComboBox* sizes = Combo(IDC_SIZE);
  sizes->ResetContent();
  const FormatRangeRecord& range = Entry();
  // Packs the size into the item data, height in the upper 16 bits: 640 x 480 becomes 480 * 65536
  // + 640 = 31457920, and OnSizeChosen splits it again. The item is selected only if it equals the
  // present size, so a typed size may leave the list with no selection.
  auto add = [&](const char* text, uint32_t width, uint32_t height) {
    const int item = sizes->AddString(text);
    sizes->SetItemData(item, height * 65536 + width);
    if (width == width_ && height == height_) sizes->SetCurSel(item);
  };
  bool maximumNamed = false;
  for (const NamedSize& named : kNamedSizes)
    maximumNamed |= named.width == range.MaxWidth && named.height == range.MaxHeight;
  // The largest size goes first with its numbers, unless it has a name: a maximum of 640 x 480
  // appears just as VGA, one of 648 x 486 as "648 X 486".
  if (!maximumNamed) {
    char text[32];
    std::snprintf(text, sizeof text, "%d X %d", range.MaxWidth, range.MaxHeight);
    add(text, range.MaxWidth, range.MaxHeight);
  }
  for (const NamedSize& named : kNamedSizes)
    if (OnGrid(range, named.width, named.height)) add(named.name, named.width, named.height);
}

void CVideoFormatDlg::ShowSize() {
  SetDlgItemInt(IDC_WIDTH, width_, FALSE);
  SetDlgItemInt(IDC_HEIGHT, height_, FALSE);
}

void CVideoFormatDlg::UpdateScaling() {
  // These tell whether the camera captures sizes above or below the chosen one. For 320 x 240 with
  // captures of 640 x 480 and 176 x 144 both become true, so either direction is open.
  bool larger = false, smaller = false;
  for (uint32_t id = kFirstCaptureSize; id <= kLastCaptureSize && properties_.handle != nullptr; ++id) {
    uint32_t size[2];
    if (properties_.Get(PROPSETID_H4_PROPERTY_SET, id, size, sizeof size) != QDCPI_STATUS_SUCCESS) break;
    if (size[0] == width_ && size[1] == height_) {
      // An exact match needs no filling, whatever was found before, so both go false and the
      // scaling controls are disabled below.
      larger = smaller = false;
      break;
    }
    const bool isLarger = size[0] > width_ || (size[0] == width_ && size[1] > height_);
    (isLarger ? larger : smaller) = true;
  }
  if (hasScaling_) {
    // With captures on one side only, just one direction can work, so the radio button is moved
    // there: up from smaller captures, down from larger ones.
    if (smaller && !larger) CheckRadioButton(IDC_SCALE_UP, IDC_SCALE_DOWN, IDC_SCALE_UP);
    if (larger && !smaller) CheckRadioButton(IDC_SCALE_UP, IDC_SCALE_DOWN, IDC_SCALE_DOWN);
  }
  const bool vffov = Checked(IDC_VFFOV);
  const VideoFormatRecord& format = Entry().DefaultFormat;
  const bool rgb24 = format.Compression == kCompressionRgb && format.BitCount == 24;
  Dialog_Enable(this, IDC_VFFOV, rgb24 && (larger || smaller));
  Dialog_Enable(this, IDC_SCALE_UP, rgb24 && vffov && smaller);
  Dialog_Enable(this, IDC_SCALE_DOWN, rgb24 && vffov && larger);
}

void CVideoFormatDlg::OnSizeChosen() {
  CComboBox* sizes = Combo(IDC_SIZE);
  const int item = sizes->GetCurSel();
  if (item < 0) return;
  const DWORD_PTR data = sizes->GetItemData(item);
  width_ = data & 0xFFFF;
  height_ = data >> 16;
  ShowSize();
  UpdateScaling();
}

void CVideoFormatDlg::TakeEdit(int id, bool isWidth) {
  char text[16] = {};
  GetDlgItemText(id, text, sizeof text);
  bool digits = text[0] != '\0';
  for (const char* c = text; *c != '\0'; ++c) digits &= std::isdigit(static_cast<unsigned char>(*c)) != 0;
  const unsigned long value = digits ? std::strtoul(text, nullptr, 10) : 0;
  const FormatRangeRecord& range = Entry();
  const uint32_t minimum = isWidth ? range.MinWidth : range.MinHeight;
  const uint32_t maximum = isWidth ? range.MaxWidth : range.MaxHeight;
  const uint32_t step = isWidth ? range.WidthStep : range.HeightStep;
  // At most five digits are taken. Each dimension is checked alone, against its own limits and
  // step.
  if (digits && std::strlen(text) <= 5 && value >= minimum && value <= maximum &&
      (step == 0 || (value - minimum) % step == 0)) {
    (isWidth ? width_ : height_) = static_cast<uint32_t>(value);
    FillSizes();
    UpdateScaling();
  }
  // Runs in both cases: a rejected entry is overwritten with the last accepted size.
  ShowSize();
}

void CVideoFormatDlg::OnFormatChosen() {
  CComboBox* list = Combo(IDC_FORMAT);
  const int item = list->GetCurSel();
  DWORD_PTR data = item < 0 ? 0 : list->GetItemData(item);
  // The list may still hold its single marked entry, so the mark is taken off before the value is
  // used as an index.
  if (data >= kOneEntryMark) data -= kOneEntryMark;
  index_ = data < formats_.size() ? static_cast<uint32_t>(data) : 0;
  const FormatRangeRecord& range = Entry();
  // Rounds down to the grid of the new format before clamping: with a minimum of 160 and a step of
  // 16, a width of 650 loses 490 % 16 = 10 and becomes 640. A value below the minimum is left to
  // the clamp, since the unsigned difference would wrap.
  if (range.WidthStep != 0 && width_ >= range.MinWidth) width_ -= (width_ - range.MinWidth) % range.WidthStep;
  if (range.HeightStep != 0 && height_ >= range.MinHeight) height_ -= (height_ - range.MinHeight) % range.HeightStep;
  width_ = std::clamp<uint32_t>(width_, range.MinWidth, range.MaxWidth);
  height_ = std::clamp<uint32_t>(height_, range.MinHeight, range.MaxHeight);
  ShowSize();
  FillSizes();
  UpdateScaling();
}

void CVideoFormatDlg::OnFormatDropDown() {
  CComboBox* list = Combo(IDC_FORMAT);
  // Only the marked single entry triggers the fill. Afterwards the items carry plain indexes, so
  // opening the list again does nothing, even if just one format remained.
  if (list->GetCount() != 1 || list->GetItemData(0) < kOneEntryMark) return;
  list->ResetContent();
  for (uint32_t i = 0; i < formats_.size(); ++i) {
    const VideoFormatRecord& format = formats_[i].DefaultFormat;
    if (format.Compression != kCompressionRgb) {
      BITMAPINFOHEADER header{};
      header.biSize = sizeof header;
      header.biWidth = format.Width;
      header.biHeight = format.Height;
      header.biPlanes = 1;
      header.biBitCount = format.BitCount;
      header.biCompression = format.Compression;
      header.biSizeImage = format.ImageSize;
      HIC codec = ICLocate(ICTYPE_VIDEO, 0, &header, nullptr, ICMODE_COMPRESS);
      if (codec == nullptr) codec = ICLocate(ICTYPE_VIDEO, 0, &header, nullptr, ICMODE_DECOMPRESS);
      if (codec == nullptr) continue;  // no codec installed for it
      ICClose(codec);
    }
    // Skipped formats make list position and format index differ, hence the index as item data.
    AddFormat(i, i);
    if (i == index_) list->SetCurSel(list->GetCount() - 1);
  }
}

void CVideoFormatDlg::OnCameraChosen() {
  CComboBox* cameras = Combo(IDC_CAMERA);
  const int item = cameras->GetCurSel();
  if (item < 0) return;
  camera_ = static_cast<uint32_t>(cameras->GetItemData(item));
  OpenCamera();
}

void CVideoFormatDlg::OnNameDone() {
  char name[kCameraNameSize + 1] = {};
  GetDlgItemText(IDC_CAMERA_NAME, name, sizeof name);
  // After a refused name the camera's own is read again, so that the field does not keep a name
  // the camera does not have.
  if (properties_.handle == nullptr || Dialog_WriteCameraName(properties_, name) != QDCPI_STATUS_SUCCESS) {
    MessageBeep(MB_OK);
    ReadName();
  }
}

void CVideoFormatDlg::OnOK() {
  uint8_t mode = 0;
  if (Checked(IDC_VFFOV)) mode = Checked(IDC_SCALE_UP) ? 1 : 2;
  // Must come before CloseCamera, as the write goes through the same handle.
  properties_.SetByte(PROPSETID_H4VFW_PROPERTY_SET, H4VFW_PROPERTY_VFFOV_CONTROL, mode);
  CloseCamera();
  EndDialog(IDOK);
}

void CVideoFormatDlg::OnCancel() {
  CloseCamera();
  EndDialog(IDCANCEL);
}

}  // namespace

int ShowVideoFormatDialog(HWND parent, VfwStreamClient* client, VideoFormatRecord* format, uint32_t* camera,
                          int cameraFromLock, uint32_t vendorId, uint32_t productId) {
  const VideoFormatRecord keptFormat = *format;
  const uint32_t keptCamera = *camera;
  uint32_t count = 0;
  if (Format_Enumerate(client, &count, nullptr) != 0 || count == 0) return 0;
  std::vector<FormatRangeRecord> formats(count);
  if (Format_Enumerate(client, &count, formats.data()) != 0) return 0;
  // The count can differ between the two calls, so the vector is cut to what was filled and never
  // grown.
  formats.resize(std::min<size_t>(count, formats.size()));

  uint32_t index = 0;
  if (!Format_FindRange(static_cast<uint32_t>(formats.size()), formats.data(), format, &index)) index = 0;
  DialogOwner owner(parent);
  CVideoFormatDlg dialog(owner.get(), formats, index, format->Width,
                         format->Height, *camera, cameraFromLock != 0, vendorId, productId);
  int result = 0;
  if (dialog.DoModal() == IDOK) {
    // Starts from the default format of the range, which brings the compression and bit count,
    // then puts in the chosen size. The image size depends on all of these and must be computed
    // last.
    VideoFormatRecord chosen = formats[dialog.index()].DefaultFormat;
    chosen.Width = static_cast<uint16_t>(dialog.width());
    chosen.Height = static_cast<uint16_t>(dialog.height());
    chosen.ImageSize = Format_ImageSize(chosen.Compression, chosen.BitCount, chosen.Width, chosen.Height);
    *format = chosen;
    *camera = dialog.camera();
    result = 1;
  } else {
    *format = keptFormat;
  }
  // Checked after Cancel too: a result of 1 means that the camera could be opened just now. If it
  // cannot, format and camera both go back to what the caller passed in.
  QDCPI_HANDLE check = nullptr;
  if (QDCPI_HandleOpen(*camera, &check) != QDCPI_STATUS_SUCCESS) {
    *format = keptFormat;
    *camera = keptCamera;
    return 0;
  }
  QDCPI_HandleClose(&check);
  return result;
}

int VfwDialog_VideoFormat(HWND parent, VfwVideoFormatChoice* choice) {
  // The channel's own client streams; the format list is read on a client of its own for the camera.
  VfwStreamClient client;
  VfwClient_Init(&client);
  if (VfwClient_Open(&client, choice->camera, 0) != 0) return 0;
  const int chosen = ShowVideoFormatDialog(parent, &client, &choice->output, &choice->camera, choice->cameraFromLock,
                                           choice->vendorId, choice->productId);
  VfwClient_Close(&client);
  return chosen;
}
