// The Video Source sheet and its pages. Every page writes a control's property the moment the control changes
// (there is no Apply), keeps the values of its first showing for Cancel, and ends the whole sheet as Cancel
// would when the camera is gone. A control whose property the camera lacks stays hidden.
#include "video_source_sheet.h"

#include "services.h"
#include "vfw_driver.h"

#include <algorithm>
#include <cstdio>

namespace {

// What the three pages share: the one video property handle and the sheet to end when the camera is removed.
struct SheetContext {
  // ShowVideoSourceSheet opens this handle before the sheet shows and closes it after the sheet
  // ends; the pages only borrow it.
  CameraProperties camera;
  CPropertySheet* sheet = nullptr;
};

// A processing-amplifier value: the level, then flags and capabilities written back as read.
struct ProcAmp {
  int32_t level;
  uint32_t flags;
  uint32_t capabilities;
};
// The record goes to and from the driver as raw bytes, so padding or a changed field would break
// the property call.
static_assert(sizeof(ProcAmp) == 12);

// Base of the three pages, giving them the shared handle and short forms for common control calls.
// context must be set before the page's first message handler runs, since Camera() and Write() use
// it unchecked; ShowVideoSourceSheet sets it just before DoModal.
class CSourcePage : public CPropertyPage {
 public:
  CSourcePage(UINT templateId, const char* titleKey) : CPropertyPage(AfxGetResourceHandle(), templateId, 0) {
    // With this flag the tab shows pszTitle instead of the caption in the template. The text is
    // looked up here, at construction, so it is in the language selected at that moment.
    m_psp.dwFlags |= PSP_USETITLE;
    m_psp.pszTitle = Language_GetText(titleKey);
  }
  SheetContext* context = nullptr;

 protected:
  const CameraProperties& Camera() const { return context->camera; }
  // A write; a removed camera ends the sheet as Cancel does (other failures are ignored).
  uint32_t Write(const GUID& set, uint32_t id, const void* value, uint32_t length) {
    const uint32_t status = Camera().Set(set, id, value, length);
    if (status == QDCPI_STATUS_CAMERA_REMOVED) EndSheet();
    return status;
  }
  uint32_t WriteByte(const GUID& set, uint32_t id, uint8_t value) { return Write(set, id, &value, 1); }
  void EndSheet() {
    if (context->sheet != nullptr) context->sheet->EndDialog(IDCANCEL);
  }
  bool Checked(int id) const { return IsDlgButtonChecked(id) == BST_CHECKED; }
  void SetChecked(int id, bool checked) { CheckDlgButton(id, checked ? BST_CHECKED : BST_UNCHECKED); }
  // Tests the control's own style bit. IsWindowVisible would also ask the parents and say no while
  // the page is not on screen, as when OnShowWindow is still building it.
  bool Visible(int id) const {
    CWnd* item = GetDlgItem(id);
    return item != nullptr && (item->GetStyle() & WS_VISIBLE) != 0;
  }
  void Show(int id, bool show) { Dialog_Show(this, id, show); }
  void Enable(int id, bool enable) { Dialog_Enable(this, id, enable); }
  CSliderCtrl* Slider(int id) { return static_cast<CSliderCtrl*>(GetDlgItem(id)); }
  CComboBox* Combo(int id) { return static_cast<CComboBox*>(GetDlgItem(id)); }
};

// ---- Standard page --------------------------------------------------------------------------------------------

enum : int {
  // Control IDs of this page's template. Some numbers return on the Advanced page for other
  // controls (1041 is 50Hz here and Medium there), so an ID must be used only with its own page.
  IDC_BRIGHTNESS = 1020, IDC_CONTRAST = 1021, IDC_COLOUR = 1022, IDC_DEFAULTS = 1023,
  IDC_BRIGHTNESS_LABEL = 1024, IDC_SETTINGS = 1025, IDC_CONTRAST_LABEL = 1026, IDC_COLOUR_LABEL = 1027,
  IDC_COMPRESSION = 1028, IDC_FASTER = 1029, IDC_BETTER = 1030, IDC_50HZ = 1041, IDC_60HZ = 1042,
  IDC_BANDING = 1043, IDC_NEVER_FLICKER = 1057, IDC_COMPRESSION_GROUP = 1058, IDC_DISABLE_BANDING = 1059,
  IDC_LOW_LIGHT = 1063,
};

// This array and the next two run in parallel: entry i of each belongs to the same control, and so
// does procAmp_[i].
constexpr int kProcAmpTrackbars[3] = {IDC_BRIGHTNESS, IDC_CONTRAST, IDC_COLOUR};
constexpr int kProcAmpLabels[3] = {IDC_BRIGHTNESS_LABEL, IDC_CONTRAST_LABEL, IDC_COLOUR_LABEL};
constexpr uint32_t kProcAmpIds[3] = {WDM_PROPERTY_BRIGHTNESS, WDM_PROPERTY_CONTRAST, WDM_PROPERTY_SATURATION};
// A property ID has a meaning only together with its set: 6 of the 547 set is the banding switch,
// while OnDefaults also resets a 6 of the H4 set.
constexpr uint32_t kH4NeverFlicker = 14;
constexpr uint32_t k547Compression = 2, k547DisableBanding = 6, k531LowLight = 4;

// ReadFirst runs once, hides or disables what the camera lacks and keeps the values that OnCancel
// writes back. The handlers then send the state of their control at once, and Defaults resets the
// camera and updates the controls through ReadBack, leaving the kept values alone.
class CStandardPage : public CSourcePage {
  DECLARE_MESSAGE_MAP()
 public:
  CStandardPage() : CSourcePage(IDD_STANDARD_PAGE, "Standard") {}
  void OnCancel() override;

 protected:
  afx_msg void OnShowWindow(BOOL show, UINT status);
  afx_msg void OnHScroll(UINT code, UINT position, CScrollBar* bar);
  // Both radio buttons write one property: 1 for 50 Hz, 0 for 60 Hz.
  afx_msg void On50Hz() { WriteByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ, 1); }
  afx_msg void On60Hz() { WriteByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ, 0); }
  afx_msg void OnNeverFlicker() { WriteByte(PROPSETID_H4_PROPERTY_SET, kH4NeverFlicker, Checked(IDC_NEVER_FLICKER)); }
  afx_msg void OnLowLight() { WriteByte(PROPSETID_531_PROPERTY_SET, k531LowLight, Checked(IDC_LOW_LIGHT)); }
  afx_msg void OnDisableBanding();
  afx_msg void OnDefaults();

 private:
  void SetCaptions();
  void ReadFirst();
  // Updates the controls from the camera's current values (after Defaults).
  void ReadBack();
  void EnableBanding(bool enable);

  bool read_ = false;
  bool lighting_ = false;  // the compression group holds only the lighting control
  ProcAmp procAmp_[3] = {};
  uint8_t banding_ = 0, neverFlicker_ = 0, disableBanding_ = 0, lowLight_ = 0, compression_ = 0;
};

BEGIN_MESSAGE_MAP(CStandardPage, CPropertyPage)
  ON_WM_SHOWWINDOW()
  ON_WM_HSCROLL()
  ON_BN_CLICKED(IDC_50HZ, On50Hz)
  ON_BN_CLICKED(IDC_60HZ, On60Hz)
  ON_BN_CLICKED(IDC_NEVER_FLICKER, OnNeverFlicker)
  ON_BN_CLICKED(IDC_DISABLE_BANDING, OnDisableBanding)
  ON_BN_CLICKED(IDC_LOW_LIGHT, OnLowLight)
  ON_BN_CLICKED(IDC_DEFAULTS, OnDefaults)
END_MESSAGE_MAP()

void CStandardPage::SetCaptions() {
  static const CaptionKey kKeys[] = {
      {IDC_SETTINGS, "Settings"},        {IDC_BRIGHTNESS_LABEL, "Brightness"}, {IDC_CONTRAST_LABEL, "Contrast"},
      {IDC_COLOUR_LABEL, "Colour"},      {IDC_BANDING, "BandingFilter"},       {IDC_50HZ, "50Hz"},
      {IDC_60HZ, "60Hz"},                {IDC_NEVER_FLICKER, "NeverFlicker"},  {IDC_DISABLE_BANDING, "DisableBandFilter"},
      {IDC_FASTER, "FasterVideo"},       {IDC_BETTER, "BetterQuality"},        {IDC_DEFAULTS, "Defaults"},
      {IDC_LOW_LIGHT, "LowLightBoost"}};
  Dialog_SetCaptions(this, kKeys);
  // Depends on lighting_, so ReadFirst has to run before the first call.
  SetDlgItemText(IDC_COMPRESSION_GROUP, Language_GetText(lighting_ ? "LightingControls" : "CompressionControl"));
}

void CStandardPage::OnShowWindow(BOOL show, UINT status) {
  CPropertyPage::OnShowWindow(show, status);
  if (!show) return;
  // Coming back to this tab must not read again, or Cancel would restore values the user has
  // changed in the meantime.
  if (!read_) {
    read_ = true;
    ReadFirst();
  }
  SetCaptions();
}

// Disables the three choices while Disable Banding Filter is checked. That check box is left out,
// or it could not be cleared again.
void CStandardPage::EnableBanding(bool enable) {
  Enable(IDC_NEVER_FLICKER, enable);
  Enable(IDC_50HZ, enable);
  Enable(IDC_60HZ, enable);
}

void CStandardPage::ReadFirst() {
  const CameraProperties& camera = Camera();
  for (int i = 0; i < 3; ++i) {
    CSliderCtrl* slider = Slider(kProcAmpTrackbars[i]);
    slider->SetRange(0, 10000);
    slider->SetLineSize(100);
    slider->SetPageSize(1000);
    // Reads the whole record, since the flags and capabilities are needed again for each later
    // write. A control without its property is disabled here, not hidden.
    if (camera.Get(PROPSETID_WDM_PROPERTY_SET, kProcAmpIds[i], &procAmp_[i], sizeof procAmp_[i]) ==
        QDCPI_STATUS_SUCCESS) {
      slider->SetPos(procAmp_[i].level);
    } else {
      Enable(kProcAmpTrackbars[i], false);
      Enable(kProcAmpLabels[i], false);
    }
  }

  if (!camera.GetByte(PROPSETID_547_PROPERTY_SET, k547Compression, &compression_)) {
    // This also hides the group box and the low light control; the next block shows them again if
    // the camera has that property, so the order of the two blocks matters.
    for (int id : {IDC_LOW_LIGHT, IDC_COMPRESSION_GROUP, IDC_COMPRESSION, IDC_FASTER, IDC_BETTER}) Show(id, false);
    compression_ = 0;
  }
  if (camera.GetByte(PROPSETID_531_PROPERTY_SET, k531LowLight, &lowLight_)) {
    Show(IDC_LOW_LIGHT, true);
    Show(IDC_COMPRESSION_GROUP, true);
    lighting_ = true;
    SetChecked(IDC_LOW_LIGHT, lowLight_ != 0);
  } else {
    Show(IDC_LOW_LIGHT, false);
  }
  const bool hasNeverFlicker = camera.GetByte(PROPSETID_H4_PROPERTY_SET, kH4NeverFlicker, &neverFlicker_);
  if (hasNeverFlicker) SetChecked(IDC_NEVER_FLICKER, neverFlicker_ != 0);
  Show(IDC_NEVER_FLICKER, hasNeverFlicker);
  const bool hasDisable = camera.GetByte(PROPSETID_547_PROPERTY_SET, k547DisableBanding, &disableBanding_);
  if (hasDisable) {
    SetChecked(IDC_DISABLE_BANDING, disableBanding_ != 0);
    if (disableBanding_ != 0) EnableBanding(false);
  }
  Show(IDC_DISABLE_BANDING, hasDisable);

  if (hasNeverFlicker || hasDisable) {
    // Done only when at least one of the check boxes stays, as they lie to the right of the box in
    // its template width.
    const CRect settings = Dialog_ItemRect(this, IDC_SETTINGS);
    const CRect group = Dialog_ItemRect(this, IDC_BANDING);
    GetDlgItem(IDC_BANDING)->MoveWindow(group.left, group.top, settings.right - group.left, group.Height(), TRUE);
    if (hasNeverFlicker != hasDisable) {
      const int only = hasNeverFlicker ? IDC_NEVER_FLICKER : IDC_DISABLE_BANDING;
      // A lone check box goes down to the 60Hz row. In template units Never Flicker moves from 112
      // to 128, so by 16, and Disable Banding Filter from 122 to 128, so by 6.
      Dialog_MoveItemBy(this, only, 0, Dialog_ItemRect(this, IDC_60HZ).top - Dialog_ItemRect(this, only).top);
    }
  }

  if (camera.GetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ, &banding_)) {
    CheckRadioButton(IDC_50HZ, IDC_60HZ, banding_ != 0 ? IDC_50HZ : IDC_60HZ);
  } else {
    Show(IDC_50HZ, false);
    Show(IDC_60HZ, false);
    Enable(IDC_BANDING, false);
    // The box itself goes only when nothing is left in it; with a check box present it stays,
    // disabled.
    if (!hasNeverFlicker && !hasDisable) Show(IDC_BANDING, false);
  }

  CSliderCtrl* compression = Slider(IDC_COMPRESSION);
  compression->SetRange(1, 10);
  compression->SetLineSize(1);
  compression->SetPageSize(1);
  // The slider runs against the property: a value of 1 sits at position 10, next to Better
  // Quality, and a value of 10 at position 1. OnHScroll turns it back with the same 11 - x.
  compression->SetPos(11 - compression_);
}

void CStandardPage::OnHScroll(UINT code, UINT position, CScrollBar* bar) {
  CPropertyPage::OnHScroll(code, position, bar);
  if (bar == nullptr) return;
  const int id = bar->GetDlgCtrlID();
  if (id == IDC_COMPRESSION) {
    WriteByte(PROPSETID_547_PROPERTY_SET, k547Compression, static_cast<uint8_t>(11 - Slider(id)->GetPos()));
    return;
  }
  for (int i = 0; i < 3; ++i) {
    if (id != kProcAmpTrackbars[i]) continue;
    CSliderCtrl* slider = Slider(id);
    // Rounds down to a multiple of 100, so 5678 becomes 5600, and the thumb is then set to the
    // value really sent. Dragging can stop at any position, unlike the arrow keys, which move by
    // the line size.
    const int level = slider->GetPos() - slider->GetPos() % 100;
    slider->SetPos(level);
    const ProcAmp value = {level, procAmp_[i].flags, procAmp_[i].capabilities};
    Write(PROPSETID_WDM_PROPERTY_SET, kProcAmpIds[i], &value, sizeof value);
  }
}

void CStandardPage::OnDisableBanding() {
  const bool checked = Checked(IDC_DISABLE_BANDING);
  WriteByte(PROPSETID_547_PROPERTY_SET, k547DisableBanding, checked);
  EnableBanding(!checked);
}

void CStandardPage::OnDefaults() {
  // The settings of all three pages, in the camera's order.
  static const struct {
    const GUID* set;
    uint32_t id;
  } kDefaults[] = {
      {&PROPSETID_WDM_PROPERTY_SET, 0}, {&PROPSETID_WDM_PROPERTY_SET, 1}, {&PROPSETID_WDM_PROPERTY_SET, 3},
      {&PROPSETID_H4_PROPERTY_SET, 6},  {&PROPSETID_H4_PROPERTY_SET, 14}, {&PROPSETID_547_PROPERTY_SET, 2},
      {&PROPSETID_547_PROPERTY_SET, 6}, {&PROPSETID_531_PROPERTY_SET, 4}, {&PROPSETID_583_PROPERTY_SET, 0},
      {&PROPSETID_531_PROPERTY_SET, 0}, {&PROPSETID_H4_PROPERTY_SET, 9},  {&PROPSETID_583_PROPERTY_SET, 4},
      {&PROPSETID_583_PROPERTY_SET, 5}, {&PROPSETID_531_PROPERTY_SET, 3}, {&PROPSETID_H4_PROPERTY_SET, 4},
      {&PROPSETID_H4_PROPERTY_SET, 5},  {&PROPSETID_H4_PROPERTY_SET, 11}, {&PROPSETID_H4_PROPERTY_SET, 13},
  };
  // A property the camera lacks just fails and the loop goes on; only a removed camera stops it.
  for (const auto& d : kDefaults) {
    if (Camera().Default(*d.set, d.id) == QDCPI_STATUS_CAMERA_REMOVED) {
      EndSheet();
      return;
    }
  }
  // Updates this page alone. The other two read the camera again whenever they are shown, so they
  // pick up the defaults by themselves.
  ReadBack();
}

void CStandardPage::ReadBack() {
  const CameraProperties& camera = Camera();
  for (int i = 0; i < 3; ++i) {
    ProcAmp value;
    if (camera.Get(PROPSETID_WDM_PROPERTY_SET, kProcAmpIds[i], &value, sizeof value) == QDCPI_STATUS_SUCCESS)
      Slider(kProcAmpTrackbars[i])->SetPos(value.level);
  }
  uint8_t value = 0;
  if (camera.GetByte(PROPSETID_531_PROPERTY_SET, k531LowLight, &value)) SetChecked(IDC_LOW_LIGHT, value != 0);
  if (camera.GetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ, &value))
    CheckRadioButton(IDC_50HZ, IDC_60HZ, value != 0 ? IDC_50HZ : IDC_60HZ);
  if (camera.GetByte(PROPSETID_H4_PROPERTY_SET, kH4NeverFlicker, &value)) SetChecked(IDC_NEVER_FLICKER, value != 0);
  if (camera.GetByte(PROPSETID_547_PROPERTY_SET, k547Compression, &value)) Slider(IDC_COMPRESSION)->SetPos(11 - value);
  if (camera.GetByte(PROPSETID_547_PROPERTY_SET, k547DisableBanding, &value)) {
    SetChecked(IDC_DISABLE_BANDING, value != 0);
    EnableBanding(value == 0);
  }
}

void CStandardPage::OnCancel() {
  // The full records go back, flags and capabilities included. A failed write, as for a property
  // the camera lacks, is passed over, since Write reacts only to a removed camera.
  for (int i = 0; i < 3; ++i) Write(PROPSETID_WDM_PROPERTY_SET, kProcAmpIds[i], &procAmp_[i], sizeof procAmp_[i]);
  WriteByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_BANDING_FILTER_50HZ, banding_);
  WriteByte(PROPSETID_H4_PROPERTY_SET, kH4NeverFlicker, neverFlicker_);
  WriteByte(PROPSETID_547_PROPERTY_SET, k547Compression, compression_);
  WriteByte(PROPSETID_531_PROPERTY_SET, k531LowLight, lowLight_);
  CSourcePage::OnCancel();
}

// ---- Advanced page --------------------------------------------------------------------------------------------

enum : int {
  IDC_SPEED_LIGHT = 1039, IDC_HIGH_SPEED = 1040, IDC_MEDIUM = 1041, IDC_LOW_LIGHT_RATE = 1042,
  IDC_AUTOMATIC = 1062, IDC_BACKLIT = 1063, IDC_SPEED_QUALITY = 1048, IDC_MONOCHROME = 1049,
  IDC_FAST_COLOUR = 1050, IDC_HIGH_QUALITY = 1051, IDC_DEFECT1 = 1055, IDC_DEFECT2 = 1057, IDC_USB = 1043,
  IDC_MAXIMUM_LABEL = 1046, IDC_USB_MAXIMUM = 1045, IDC_547_MAXIMUM = 1052, IDC_CURRENT_LABEL = 1047,
  IDC_CURRENT = 1044, IDC_ERROR_CHECK = 1056,
};
constexpr uint32_t kH4Backlit = 15;
constexpr uint32_t k583SpeedQuality = 0, k583Defect1 = 4, k583Defect2 = 5;
constexpr uint32_t k547Maximum = 0, k547Current = 1;
// Lies above the level in the low four bits, so one byte holds both: 0x82 is automatic, at present
// on Medium.
constexpr uint8_t kAutomaticBit = 0x80;
constexpr UINT_PTR kAdvancedTimer = 1;

// Indexed by the alternate setting. The list offers only entries 2 to 7, but the field for the
// current setting also takes 0 and 1, so all eight texts are needed.
const char* const kUsbBandwidthKeys[8] = {"None",        "UseAvailable", "10%Reserved", "32%Reserved",
                                          "53%Reserved", "64%Reserved",  "74%Reserved", "85%Reserved"};
const char* const k547BandwidthKeys[4] = {"None", "37%Reserved", "59%Reserved", "80%Reserved"};

// Null means that the built-in check, ProcessorHasMmx, is used.
int (*g_mmxProbe)() = nullptr;

// Unlike the Standard page it refills its controls at each showing, but adds list entries, moves
// the layout and keeps the values for Cancel only the first time. A timer follows the sensor level
// while the camera sets it itself.
class CAdvancedPage : public CSourcePage {
  DECLARE_MESSAGE_MAP()
 public:
  CAdvancedPage() : CSourcePage(IDD_ADVANCED_PAGE, "Advanced") {}
  void OnOK() override { KillTimer(timer_); }
  void OnCancel() override;

 protected:
  afx_msg void OnShowWindow(BOOL show, UINT status);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnHighSpeed() { WriteLevel(1); }
  afx_msg void OnMedium() { WriteLevel(2); }
  afx_msg void OnLowLightRate() { WriteLevel(4); }
  afx_msg void OnAutomatic();
  afx_msg void OnBacklit() { WriteByte(PROPSETID_H4_PROPERTY_SET, kH4Backlit, Checked(IDC_BACKLIT)); }
  afx_msg void OnMonochrome() { WriteByte(PROPSETID_583_PROPERTY_SET, k583SpeedQuality, 3); }
  afx_msg void OnFastColour() { WriteByte(PROPSETID_583_PROPERTY_SET, k583SpeedQuality, 0); }
  afx_msg void OnHighQuality() { WriteByte(PROPSETID_583_PROPERTY_SET, k583SpeedQuality, 1); }
  afx_msg void OnDefect1();
  afx_msg void OnDefect2();
  afx_msg void OnErrorCheck() {
    // The control says check for errors, the property says allow corrupt data, so the value is
    // turned round.
    WriteByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_ALLOW_CORRUPT_DATA, Checked(IDC_ERROR_CHECK) ? 0 : 1);
  }
  afx_msg void OnUsbMaximum();
  afx_msg void On547Maximum();

 private:
  void Fill();
  void ShowCurrent(const GUID& set, uint32_t id, const char* const* keys, uint32_t keyCount);
  void SelectLevel(uint8_t level);
  void WriteLevel(uint8_t level) { WriteByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE, level); }

  bool filled_ = false;
  UINT_PTR timer_ = 0;
  // The 2 in speedQuality_ fits none of the three radio buttons and stands for a value that could
  // not be read.
  uint8_t speedQuality_ = 2, bandwidth_ = 0, level_ = 0, defect1_ = 0, defect2_ = 0, allowCorrupt_ = 0;
};

BEGIN_MESSAGE_MAP(CAdvancedPage, CPropertyPage)
  ON_WM_SHOWWINDOW()
  ON_WM_TIMER()
  ON_BN_CLICKED(IDC_HIGH_SPEED, OnHighSpeed)
  ON_BN_CLICKED(IDC_MEDIUM, OnMedium)
  ON_BN_CLICKED(IDC_LOW_LIGHT_RATE, OnLowLightRate)
  ON_BN_CLICKED(IDC_AUTOMATIC, OnAutomatic)
  ON_BN_CLICKED(IDC_BACKLIT, OnBacklit)
  ON_BN_CLICKED(IDC_MONOCHROME, OnMonochrome)
  ON_BN_CLICKED(IDC_FAST_COLOUR, OnFastColour)
  ON_BN_CLICKED(IDC_HIGH_QUALITY, OnHighQuality)
  ON_BN_CLICKED(IDC_DEFECT1, OnDefect1)
  ON_BN_CLICKED(IDC_DEFECT2, OnDefect2)
  ON_BN_CLICKED(IDC_ERROR_CHECK, OnErrorCheck)
  ON_CBN_SELCHANGE(IDC_USB_MAXIMUM, OnUsbMaximum)
  ON_CBN_SELCHANGE(IDC_547_MAXIMUM, On547Maximum)
END_MESSAGE_MAP()

void CAdvancedPage::OnShowWindow(BOOL show, UINT status) {
  CPropertyPage::OnShowWindow(show, status);
  timer_ = SetTimer(kAdvancedTimer, 1000);
  if (show) Fill();
}

void CAdvancedPage::SelectLevel(uint8_t level) {
  // Drops the automatic bit: 0x82 becomes 2 and selects Medium. With no match id is 0 and all
  // three buttons are cleared.
  const uint8_t low = level & 0x0F;
  const int id = low == 1 ? IDC_HIGH_SPEED : low == 2 ? IDC_MEDIUM : low == 4 ? IDC_LOW_LIGHT_RATE : 0;
  for (int radio : {IDC_HIGH_SPEED, IDC_MEDIUM, IDC_LOW_LIGHT_RATE}) SetChecked(radio, radio == id);
}

void CAdvancedPage::ShowCurrent(const GUID& set, uint32_t id, const char* const* keys, uint32_t keyCount) {
  uint8_t current = 0;
  const bool readable = Camera().GetByte(set, id, &current);
  // A value beyond the key table shows as an empty text rather than reading past its end.
  SetDlgItemText(IDC_CURRENT, readable && current < keyCount ? Language_GetText(keys[current]) : "");
  Enable(IDC_CURRENT_LABEL, readable);
  Enable(IDC_CURRENT, readable);
}

void CAdvancedPage::Fill() {
  static const CaptionKey kKeys[] = {
      {IDC_SPEED_LIGHT, "SpeedLight"},       {IDC_HIGH_SPEED, "HighSpeed"},        {IDC_MEDIUM, "Medium"},
      {IDC_LOW_LIGHT_RATE, "LowLight"},      {IDC_AUTOMATIC, "Automatic"},         {IDC_BACKLIT, "Backlit"},
      {IDC_SPEED_QUALITY, "SpeedQuality"},   {IDC_MONOCHROME, "Monochrome"},       {IDC_FAST_COLOUR, "FastColour"},
      {IDC_HIGH_QUALITY, "HighQualityColour"}, {IDC_DEFECT1, "DefectCorrection1"}, {IDC_DEFECT2, "DefectCorrection2"},
      {IDC_USB, "UsbConnection"},            {IDC_MAXIMUM_LABEL, "MaximumAllowed"}, {IDC_CURRENT_LABEL, "CurrentlyAllocated"},
      {IDC_ERROR_CHECK, "ErrorCheck"}};
  Dialog_SetCaptions(this, kKeys);
  const CameraProperties& camera = Camera();
  const bool first = !filled_;

  uint8_t speedQuality = 2;
  const bool hasSpeedQuality = camera.GetByte(PROPSETID_583_PROPERTY_SET, k583SpeedQuality, &speedQuality);
  for (int id : {IDC_SPEED_QUALITY, IDC_MONOCHROME, IDC_FAST_COLOUR, IDC_HIGH_QUALITY}) Show(id, hasSpeedQuality);
  if (hasSpeedQuality) {
    const int id = speedQuality == 0 ? IDC_FAST_COLOUR : speedQuality == 1 ? IDC_HIGH_QUALITY
                   : speedQuality == 3 ? IDC_MONOCHROME : 0;
    for (int radio : {IDC_MONOCHROME, IDC_FAST_COLOUR, IDC_HIGH_QUALITY}) SetChecked(radio, radio == id);
    if (!CpuHasMmx()) Enable(IDC_FAST_COLOUR, false);
  } else {
    speedQuality = 2;
  }

  uint8_t defect1 = 0, defect2 = 0;
  const bool hasDefect1 = camera.GetByte(PROPSETID_583_PROPERTY_SET, k583Defect1, &defect1);
  // The second correction is asked for only if the first exists, because its check box stands for
  // both together.
  const bool hasDefect2 = hasDefect1 && camera.GetByte(PROPSETID_583_PROPERTY_SET, k583Defect2, &defect2);
  Show(IDC_DEFECT1, hasDefect1);
  Show(IDC_DEFECT2, hasDefect2);
  if (hasDefect1) {
    // Two properties drive two exclusive boxes: 1 and 0 checks the first box, 1 and 1 the second,
    // and 0 and 1 neither.
    const bool both = hasDefect2 && defect1 != 0 && defect2 != 0;
    SetChecked(IDC_DEFECT1, defect1 != 0 && !both);
    SetChecked(IDC_DEFECT2, both);
  }

  uint8_t allowCorrupt = 0;
  const bool hasErrorCheck =
      camera.GetByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_ALLOW_CORRUPT_DATA, &allowCorrupt);
  Show(IDC_ERROR_CHECK, hasErrorCheck);
  if (hasErrorCheck) SetChecked(IDC_ERROR_CHECK, allowCorrupt == 0);

  uint8_t capabilities = 0;
  bool hasSpeedLight = camera.GetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE_CAPS, &capabilities);
  if (hasSpeedLight) {
    static const struct {
      int id;
      uint8_t bit;
    } kChoices[] = {{IDC_HIGH_SPEED, 0x01}, {IDC_MEDIUM, 0x02}, {IDC_LOW_LIGHT_RATE, 0x04}, {IDC_AUTOMATIC, 0x80}};
    int offered = 0;
    for (const auto& c : kChoices) {
      Show(c.id, (capabilities & c.bit) != 0);
      offered += (capabilities & c.bit) != 0;
    }
    // A single offer is no choice: capabilities of 0x01 hide the whole group, while 0x81 shows
    // High Speed and Automatic.
    hasSpeedLight = offered >= 2;
    if (hasSpeedLight) Show(IDC_SPEED_LIGHT, true);
  }
  if (!hasSpeedLight) {
    for (int id : {IDC_SPEED_LIGHT, IDC_HIGH_SPEED, IDC_MEDIUM, IDC_LOW_LIGHT_RATE, IDC_AUTOMATIC}) Show(id, false);
  }
  uint8_t level = 0;
  // Read even if the group is hidden, since the level is kept for Cancel.
  if (camera.GetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE, &level)) {
    const bool automatic = (level & kAutomaticBit) != 0;
    SetChecked(IDC_AUTOMATIC, automatic);
    for (int id : {IDC_HIGH_SPEED, IDC_MEDIUM, IDC_LOW_LIGHT_RATE}) Enable(id, !automatic);
    SelectLevel(level);
  } else {
    SetChecked(IDC_AUTOMATIC, false);
    SelectLevel(0);
  }

  uint8_t backlit = 0;
  const bool hasBacklit = camera.GetByte(PROPSETID_H4_PROPERTY_SET, kH4Backlit, &backlit);
  Show(IDC_BACKLIT, hasBacklit);
  if (hasBacklit) SetChecked(IDC_BACKLIT, backlit != 0);

  uint8_t bandwidth = 0;
  // The USB set is tried first and the 547 set second; the two lists share one place, so the other
  // one is hidden.
  if (camera.GetByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, &bandwidth)) {
    Show(IDC_547_MAXIMUM, false);
    CComboBox* list = Combo(IDC_USB_MAXIMUM);
    // Fill runs at each showing, and adding the texts again would double them.
    if (first)
      for (int setting = 2; setting <= 7; ++setting) list->AddString(Language_GetText(kUsbBandwidthKeys[setting]));
    // Entry 0 stands for setting 2: setting 5 selects entry 3, and setting 1 gives -1, which
    // clears the selection. OnUsbMaximum adds the 2 again.
    list->SetCurSel(static_cast<int>(bandwidth) - 2);
    ShowCurrent(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_CURRENT_ALTERNATE, kUsbBandwidthKeys, 8);
  } else if (camera.GetByte(PROPSETID_547_PROPERTY_SET, k547Maximum, &bandwidth)) {
    Show(IDC_USB_MAXIMUM, false);
    CComboBox* list = Combo(IDC_547_MAXIMUM);
    if (first)
      for (int value = 1; value <= 3; ++value) list->AddString(Language_GetText(k547BandwidthKeys[value]));
    list->SetCurSel(static_cast<int>(bandwidth) - 1);
    ShowCurrent(PROPSETID_547_PROPERTY_SET, k547Current, k547BandwidthKeys, 4);
  } else {
    for (int id : {IDC_USB, IDC_MAXIMUM_LABEL, IDC_CURRENT_LABEL, IDC_CURRENT, IDC_USB_MAXIMUM, IDC_547_MAXIMUM})
      Show(id, false);
  }

  // The layout moves once, at the first showing, when the speed/light group is not there.
  if (first && !hasSpeedLight) {
    const CRect speedLight = Dialog_ItemRect(this, IDC_SPEED_LIGHT);
    // If anything else is left in the upper part, the right column moves into the free left one,
    // by 7 - 125 = -118 template units. Otherwise the USB group moves up, by 7 - 94 = -87.
    if (hasSpeedQuality || hasDefect1 || hasBacklit) {
      const int dx = speedLight.left - Dialog_ItemRect(this, IDC_SPEED_QUALITY).left;
      for (int id : {IDC_SPEED_QUALITY, IDC_MONOCHROME, IDC_FAST_COLOUR, IDC_HIGH_QUALITY, IDC_DEFECT1, IDC_DEFECT2})
        Dialog_MoveItemBy(this, id, dx, 0);
    } else {
      const int dy = speedLight.top - Dialog_ItemRect(this, IDC_USB).top;
      for (int id : {IDC_USB, IDC_MAXIMUM_LABEL, IDC_CURRENT_LABEL, IDC_CURRENT, IDC_547_MAXIMUM, IDC_USB_MAXIMUM,
                     IDC_ERROR_CHECK})
        Dialog_MoveItemBy(this, id, 0, dy);
    }
  }

  if (first) {
    filled_ = true;
    speedQuality_ = speedQuality;
    bandwidth_ = bandwidth;
    level_ = level;
    defect1_ = defect1;
    defect2_ = defect2;
    allowCorrupt_ = allowCorrupt;
  }
}

void CAdvancedPage::OnTimer(UINT_PTR id) {
  // Without Automatic the buttons belong to the user and must not be moved by the timer.
  if (id != kAdvancedTimer || !Checked(IDC_AUTOMATIC)) return;
  uint8_t level = 0;
  if (Camera().GetByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE, &level)) SelectLevel(level);
}

void CAdvancedPage::OnAutomatic() {
  const bool automatic = Checked(IDC_AUTOMATIC);
  // The level shown stays the starting point, and with neither Medium nor Low Light checked it is
  // 1. Turning Automatic on from Medium writes 0x82; turning it off writes the level the buttons
  // show by then, without the bit.
  uint8_t level = Checked(IDC_MEDIUM) ? 2 : Checked(IDC_LOW_LIGHT_RATE) ? 4 : 1;
  if (automatic) level |= kAutomaticBit;
  for (int id : {IDC_HIGH_SPEED, IDC_MEDIUM, IDC_LOW_LIGHT_RATE}) Enable(id, !automatic);
  WriteLevel(level);
}

void CAdvancedPage::OnDefect1() {
  const bool checked = Checked(IDC_DEFECT1);
  if (WriteByte(PROPSETID_583_PROPERTY_SET, k583Defect1, checked) == QDCPI_STATUS_CAMERA_REMOVED) return;
  if (checked) {
    // The first box means the first correction alone, so the second property is cleared along with
    // its box.
    WriteByte(PROPSETID_583_PROPERTY_SET, k583Defect2, 0);
    SetChecked(IDC_DEFECT2, false);
  }
}

void CAdvancedPage::OnDefect2() {
  const bool checked = Checked(IDC_DEFECT2);
  // This box means both corrections, so it writes the same value to both properties.
  if (WriteByte(PROPSETID_583_PROPERTY_SET, k583Defect1, checked) == QDCPI_STATUS_CAMERA_REMOVED) return;
  WriteByte(PROPSETID_583_PROPERTY_SET, k583Defect2, checked);
  if (checked) SetChecked(IDC_DEFECT1, false);
}

void CAdvancedPage::OnUsbMaximum() {
  const int entry = Combo(IDC_USB_MAXIMUM)->GetCurSel();
  if (entry < 0) return;
  if (WriteByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, static_cast<uint8_t>(entry + 2)) ==
      QDCPI_STATUS_SUCCESS)
    ShowCurrent(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_CURRENT_ALTERNATE, kUsbBandwidthKeys, 8);
}

void CAdvancedPage::On547Maximum() {
  const int entry = Combo(IDC_547_MAXIMUM)->GetCurSel();
  if (entry < 0) return;
  if (WriteByte(PROPSETID_547_PROPERTY_SET, k547Maximum, static_cast<uint8_t>(entry + 1)) == QDCPI_STATUS_SUCCESS)
    ShowCurrent(PROPSETID_547_PROPERTY_SET, k547Current, k547BandwidthKeys, 4);
}

void CAdvancedPage::OnCancel() {
  WriteByte(PROPSETID_583_PROPERTY_SET, k583SpeedQuality, speedQuality_);
  WriteByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_MAXIMUM_ALTERNATE, bandwidth_);
  // The byte read first still holds its automatic bit, so mode and level go back in one write.
  WriteByte(PROPSETID_H4_PROPERTY_SET, H4_PROPERTY_SENSOR_RATE, level_);
  WriteByte(PROPSETID_583_PROPERTY_SET, k583Defect1, defect1_);
  WriteByte(PROPSETID_583_PROPERTY_SET, k583Defect2, defect2_);
  WriteByte(PROPSETID_USB_PROPERTY_SET, USB_PROPERTY_ALLOW_CORRUPT_DATA, allowCorrupt_);
  KillTimer(timer_);
}

// ---- Zoom page ------------------------------------------------------------------------------------------------

enum : int {
  // 1051 is in no row of the template; it is given to the pan/tilt window when that is created
  // over the place held by 1049.
  IDC_ORIENTATION = 1037, IDC_FLIP = 1038, IDC_MIRROR = 1039, IDC_PAN_TILT_ZOOM = 1048,
  IDC_PAN_TILT_PLACE = 1049, IDC_PAN_TILT_WINDOW = 1051, IDC_ZOOM_LABEL = 1053, IDC_ZOOM = 1054,
};
constexpr uint32_t kH4PanTiltField = 10, kH4PanTiltPosition = 11, kH4ZoomMaximum = 12, kH4ZoomLevel = 13;
constexpr uint32_t kH4VfwSoftFlip = 1, kH4VfwSoftMirror = 2;
constexpr UINT_PTR kZoomTimer = 1;

struct PanTiltField {
  uint32_t fieldWidth, fieldHeight, viewWidth, viewHeight;
};
struct PanTiltPosition {
  uint32_t x, y;
};

// Shows flip, mirror, zoom and the pan/tilt window. That window exists only while the page is
// shown: OnShowWindow creates and destroys it, and a timer carries its position to the camera. The
// panTilt_ object itself lives as long as the page.
class CZoomPage : public CSourcePage {
  DECLARE_MESSAGE_MAP()
 public:
  explicit CZoomPage(bool softwareOrientation)
      : CSourcePage(IDD_ZOOM_PAGE, "Zoom"), softwareOrientation_(softwareOrientation) {}
  void OnCancel() override;

 protected:
  afx_msg void OnShowWindow(BOOL show, UINT status);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnHScroll(UINT code, UINT position, CScrollBar* bar);
  afx_msg void OnFlip() { WriteOrientation(H4_PROPERTY_IMAGE_FLIP, kH4VfwSoftFlip, Checked(IDC_FLIP)); }
  afx_msg void OnMirror() { WriteOrientation(H4_PROPERTY_IMAGE_MIRROR, kH4VfwSoftMirror, Checked(IDC_MIRROR)); }

 private:
  // Reads the camera's flip (or mirror) into *value; false when neither the camera nor the frame path has it.
  bool ReadOrientation(int id, uint32_t cameraId, uint32_t softwareId, uint8_t* value);
  void WriteOrientation(uint32_t cameraId, uint32_t softwareId, uint8_t value) {
    // Both the camera and the frame path are given the value, and a failure of either is passed
    // over unless the camera is gone. So callers need not know which of them does the flipping.
    if (WriteByte(PROPSETID_H4_PROPERTY_SET, cameraId, value) == QDCPI_STATUS_CAMERA_REMOVED) return;
    WriteByte(PROPSETID_H4VFW_PROPERTY_SET, softwareId, value);
  }

  bool softwareOrientation_;
  bool saved_ = false;
  uint8_t flip_ = 0, mirror_ = 0, level_ = 0;
  PanTiltPosition position_{};
  CPanTiltWnd panTilt_;
};

BEGIN_MESSAGE_MAP(CZoomPage, CPropertyPage)
  ON_WM_SHOWWINDOW()
  ON_WM_TIMER()
  ON_WM_HSCROLL()
  ON_BN_CLICKED(IDC_FLIP, OnFlip)
  ON_BN_CLICKED(IDC_MIRROR, OnMirror)
END_MESSAGE_MAP()

bool CZoomPage::ReadOrientation(int id, uint32_t cameraId, uint32_t softwareId, uint8_t* value) {
  // The camera comes first. If only the frame path has the property, its value is shown, but the
  // box can be changed only with softwareOrientation_.
  if (Camera().GetByte(PROPSETID_H4_PROPERTY_SET, cameraId, value)) return true;
  if (Camera().GetByte(PROPSETID_H4VFW_PROPERTY_SET, softwareId, value)) {
    if (!softwareOrientation_) Enable(id, false);
    return true;
  }
  Show(id, false);
  *value = 0;
  return false;
}

void CZoomPage::OnShowWindow(BOOL show, UINT status) {
  CPropertyPage::OnShowWindow(show, status);
  if (!show) {
    if (Visible(IDC_PAN_TILT_PLACE) && panTilt_.m_hWnd != nullptr) {
      panTilt_.DestroyWindow();
      KillTimer(kZoomTimer);
    }
    return;
  }
  static const CaptionKey kKeys[] = {{IDC_ORIENTATION, "Orientation"}, {IDC_FLIP, "Flip"},
                                     {IDC_MIRROR, "Mirror"},           {IDC_PAN_TILT_ZOOM, "PanTiltZoom"},
                                     {IDC_ZOOM_LABEL, "ZoomCtl"}};
  Dialog_SetCaptions(this, kKeys);

  uint8_t flip = 0, mirror = 0;
  const bool hasFlip = ReadOrientation(IDC_FLIP, H4_PROPERTY_IMAGE_FLIP, kH4VfwSoftFlip, &flip);
  const bool hasMirror = ReadOrientation(IDC_MIRROR, H4_PROPERTY_IMAGE_MIRROR, kH4VfwSoftMirror, &mirror);
  if (!hasFlip && !hasMirror) Show(IDC_ORIENTATION, false);

  PanTiltField field{};
  PanTiltPosition position{};
  uint8_t maximum = 0, level = 0;
  const bool hasPanTilt =
      Camera().Get(PROPSETID_H4_PROPERTY_SET, kH4PanTiltField, &field, sizeof field) == QDCPI_STATUS_SUCCESS &&
      Camera().Get(PROPSETID_H4_PROPERTY_SET, kH4PanTiltPosition, &position, sizeof position) == QDCPI_STATUS_SUCCESS;
  if (!hasPanTilt) {
    // Hiding the place also keeps the pan/tilt window from being created below, as that step asks
    // Visible().
    for (int id : {IDC_PAN_TILT_PLACE, IDC_PAN_TILT_ZOOM}) {
      Show(id, false);
      Enable(id, false);
    }
    Show(IDC_ZOOM_LABEL, false);
    Show(IDC_ZOOM, false);
  } else if (!Camera().GetByte(PROPSETID_H4_PROPERTY_SET, kH4ZoomMaximum, &maximum) ||
             !Camera().GetByte(PROPSETID_H4_PROPERTY_SET, kH4ZoomLevel, &level) || maximum == 0) {
    Enable(IDC_ZOOM, false);
    Enable(IDC_ZOOM_LABEL, false);
    // One of the two may have been read before the other failed, so both are reset; a range of 0
    // to 0 holds the slider still.
    maximum = 0;
    level = 0;
  }

  SetChecked(IDC_FLIP, flip != 0);
  SetChecked(IDC_MIRROR, mirror != 0);
  CSliderCtrl* zoom = Slider(IDC_ZOOM);
  zoom->SetRange(0, maximum);
  zoom->SetLineSize(1);
  zoom->SetPageSize(1);
  zoom->SetPos(level);

  if (!saved_) {
    saved_ = true;
    flip_ = flip;
    mirror_ = mirror;
    position_ = position;
    level_ = level;
  }

  if (Visible(IDC_PAN_TILT_PLACE) && panTilt_.m_hWnd == nullptr) {
    const CRect place = Dialog_ItemRect(this, IDC_PAN_TILT_PLACE);
    panTilt_.Create(nullptr, "Pan Tilt Window", WS_CHILD | WS_VISIBLE | WS_TABSTOP, place, this,
                    IDC_PAN_TILT_WINDOW);
    // The field must come first: SetField puts the view in the middle, and SetPosition checks
    // against the limits of the field. SetField also marks a change, so the first timer tick
    // writes the position back to the camera once.
    panTilt_.SetField(field.fieldWidth, field.fieldHeight, field.viewWidth, field.viewHeight);
    panTilt_.SetPosition(position.x, position.y);
    SetTimer(kZoomTimer, 100);
  }
}

void CZoomPage::OnTimer(UINT_PTR id) {
  // TakeChanged clears the mark, so it stands last and is called only when the window exists.
  // Moves between two ticks, 100 ms apart, become one write of the latest position.
  if (id != kZoomTimer || panTilt_.m_hWnd == nullptr || !panTilt_.TakeChanged()) return;
  PanTiltPosition position{};
  panTilt_.GetPosition(&position.x, &position.y);
  Write(PROPSETID_H4_PROPERTY_SET, kH4PanTiltPosition, &position, sizeof position);
}

void CZoomPage::OnHScroll(UINT code, UINT position, CScrollBar* bar) {
  CPropertyPage::OnHScroll(code, position, bar);
  if (bar == nullptr || bar->GetDlgCtrlID() != IDC_ZOOM) return;
  if (WriteByte(PROPSETID_H4_PROPERTY_SET, kH4ZoomLevel, static_cast<uint8_t>(Slider(IDC_ZOOM)->GetPos())) ==
      QDCPI_STATUS_CAMERA_REMOVED)
    return;
  // The field and position are read again after each zoom step, so that the window draws the view
  // the camera now reports.
  PanTiltField field{};
  PanTiltPosition at{};
  if (Camera().Get(PROPSETID_H4_PROPERTY_SET, kH4PanTiltField, &field, sizeof field) == QDCPI_STATUS_SUCCESS &&
      Camera().Get(PROPSETID_H4_PROPERTY_SET, kH4PanTiltPosition, &at, sizeof at) == QDCPI_STATUS_SUCCESS) {
    if (panTilt_.m_hWnd != nullptr) {
      panTilt_.SetField(field.fieldWidth, field.fieldHeight, field.viewWidth, field.viewHeight);
      panTilt_.SetPosition(at.x, at.y);
    }
  } else {
    Enable(IDC_PAN_TILT_PLACE, false);
    Enable(IDC_PAN_TILT_ZOOM, false);
  }
}

void CZoomPage::OnCancel() {
  WriteOrientation(H4_PROPERTY_IMAGE_FLIP, kH4VfwSoftFlip, flip_);
  WriteOrientation(H4_PROPERTY_IMAGE_MIRROR, kH4VfwSoftMirror, mirror_);
  Write(PROPSETID_H4_PROPERTY_SET, kH4PanTiltPosition, &position_, sizeof position_);
  WriteByte(PROPSETID_H4_PROPERTY_SET, kH4ZoomLevel, level_);
}

// The processor identification instruction exists when bit 21 of the flags register can be toggled; function
// 1's feature word then tells MMX by bit 23.
int ProcessorHasMmx() {
#if defined(__i386__)
  uint32_t before = 0, after = 0;
  // The last push and pop put the caller's flags back, and "cc" tells the compiler that the flags
  // were touched.
  asm volatile(
      "pushfl\n\t"
      "popl %0\n\t"
      "movl %0, %1\n\t"
      "xorl $0x200000, %1\n\t"
      "pushl %1\n\t"
      "popfl\n\t"
      "pushfl\n\t"
      "popl %1\n\t"
      "pushl %0\n\t"
      "popfl\n\t"
      : "=&r"(before), "=&r"(after)
      :
      : "cc");
  // Equal bits mean that the flip did not hold, so the instruction is missing and running it would
  // raise an invalid opcode fault.
  if (((before ^ after) & 0x200000) == 0) return 0;
#endif
#if defined(__i386__) || defined(__x86_64__)
  uint32_t eax = 1, ebx = 0, ecx = 0, edx = 0;
  asm volatile("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx));
  return (edx & 0x800000) != 0 ? 1 : 0;
#else
  return 0;
#endif
}

}  // namespace

// A probe that has been set wins over the processor's answer; setting null brings the built-in
// check back.
int CpuHasMmx() { return g_mmxProbe != nullptr ? g_mmxProbe() : ProcessorHasMmx(); }
void Dialogs_SetMmxProbe(int (*probe)()) { g_mmxProbe = probe; }

// ---- Pan/tilt window ------------------------------------------------------------------------------------------

PanTiltLayout PanTilt_Layout(int width, int height, uint32_t fieldWidth, uint32_t fieldHeight, uint32_t viewWidth,
                             uint32_t viewHeight, uint32_t x, uint32_t y) {
  // Painting and mouse work both use this one calculation. For example, a 206 x 156 window, a 400
  // x 300 field and a 200 x 150 view at 100, 75 give a scale of 0.5, a field from 3, 3 to 203,
  // 153, a view from 53, 40 to 153, 115 and a clip from 3, 3 to 103, 78.
  PanTiltLayout layout{};
  // An empty field gives an empty layout with scale 0, which also avoids the division by zero
  // below. OnMouseMove checks for that scale.
  if (fieldWidth == 0 || fieldHeight == 0) return layout;
  // The smaller ratio keeps the proportions and fits both ways; the 6 leaves a border of 3 pixels
  // on each side.
  layout.scale = std::min(static_cast<float>(width - 6) / static_cast<float>(fieldWidth),
                          static_cast<float>(height - 6) / static_cast<float>(fieldHeight));
  const float scale = layout.scale;
  const int w = static_cast<int>(static_cast<float>(fieldWidth) * scale);
  const int h = static_cast<int>(static_cast<float>(fieldHeight) * scale);
  const int left = (width - w - 6) / 2 + 3;
  const int top = (height - h - 6) / 2 + 3;
  layout.field = {left, top, left + w, top + h};
  const int viewLeft = left + static_cast<int>(static_cast<float>(x) * scale);
  const int viewTop = top + static_cast<int>(static_cast<float>(y) * scale);
  const int viewW = static_cast<int>(static_cast<float>(viewWidth) * scale);
  const int viewH = static_cast<int>(static_cast<float>(viewHeight) * scale);
  layout.view = {viewLeft, viewTop, viewLeft + viewW, viewTop + viewH};
  // Not the rectangle of the field but the range for the view's upper left corner, which is why
  // the view's size is taken off on the right and at the bottom.
  layout.clip = {left, top, left + w - viewW, top + h - viewH};
  return layout;
}

BEGIN_MESSAGE_MAP(CPanTiltWnd, CWnd)
  ON_WM_PAINT()
  ON_WM_LBUTTONDOWN()
  ON_WM_MOUSEMOVE()
  ON_WM_LBUTTONUP()
  ON_WM_KEYDOWN()
  ON_WM_GETDLGCODE()
  ON_WM_SETFOCUS()
  ON_WM_KILLFOCUS()
  ON_WM_DESTROY()
END_MESSAGE_MAP()

BOOL CPanTiltWnd::Create(LPCSTR, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id,
                         CCreateContext* context) {
  fieldWidth_ = fieldHeight_ = 100;
  viewWidth_ = viewHeight_ = 50;
  x_ = y_ = 25;
  changed_ = dragging_ = focused_ = 0;
  drawn_ = {};
  LPCSTR className = AfxRegisterWndClass(CS_DBLCLKS, ::LoadCursor(nullptr, IDC_ARROW));
  return CWnd::Create(className, windowName, style, rect, parent, id, context);
}

PanTiltLayout CPanTiltWnd::Layout() const {
  CRect client;
  GetClientRect(&client);
  return PanTilt_Layout(client.Width(), client.Height(), fieldWidth_, fieldHeight_, viewWidth_, viewHeight_, x_, y_);
}

int CPanTiltWnd::SetField(uint32_t fieldWidth, uint32_t fieldHeight, uint32_t viewWidth, uint32_t viewHeight) {
  if (fieldWidth == 0 || fieldHeight == 0 || viewWidth == 0 || viewHeight == 0) return 0;
  // From here on the view is never larger than the field. The unsigned subtractions in
  // SetPosition, OnMouseMove and OnKeyDown rely on that, as they would wrap otherwise. A refused
  // call changes nothing.
  if (viewWidth > fieldWidth || viewHeight > fieldHeight) return 0;
  fieldWidth_ = fieldWidth;
  fieldHeight_ = fieldHeight;
  viewWidth_ = viewWidth;
  viewHeight_ = viewHeight;
  x_ = (fieldWidth - viewWidth) / 2;
  y_ = (fieldHeight - viewHeight) / 2;
  changed_ = 1;
  Relayout();
  return 1;
}

int CPanTiltWnd::SetPosition(uint32_t x, uint32_t y) {
  // A position that would push the view over the edge is refused, not clamped. Unlike SetField
  // this method marks no change: its callers pass positions just read from the camera.
  if (x > fieldWidth_ - viewWidth_ || y > fieldHeight_ - viewHeight_) return 0;
  x_ = x;
  y_ = y;
  Relayout();
  return 1;
}

void CPanTiltWnd::GetPosition(uint32_t* x, uint32_t* y) const {
  if (x != nullptr) *x = x_;
  if (y != nullptr) *y = y_;
}

int CPanTiltWnd::TakeChanged() {
  // Reading and clearing go together, so each change is reported once.
  const int changed = changed_;
  changed_ = 0;
  return changed;
}

void CPanTiltWnd::Relayout() {
  if (m_hWnd == nullptr) return;
  const PanTiltLayout now = Layout();
  // Compares pixels, not field units: a small step that rounds to the same rectangles causes no
  // repaint.
  if (!EqualRect(&now.field, &drawn_.field) || !EqualRect(&now.view, &drawn_.view) ||
      !EqualRect(&now.clip, &drawn_.clip))
    Invalidate(FALSE);
}

void CPanTiltWnd::OnPaint() {
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(m_hWnd, &paint);
  // Remembered as what is on the screen; DrawMove needs it to erase the old frame and Relayout to
  // compare.
  drawn_ = Layout();
  CRect client;
  GetClientRect(&client);
  client.DeflateRect(3, 3);
  HBRUSH face = ::CreateSolidBrush(::GetSysColor(COLOR_BTNFACE));
  HBRUSH black = ::CreateSolidBrush(RGB(0, 0, 0));
  HBRUSH red = ::CreateSolidBrush(RGB(255, 0, 0));
  ::FillRect(dc, &client, face);
  ::FrameRect(dc, &drawn_.field, black);
  ::FrameRect(dc, &drawn_.view, dragging_ || focused_ ? red : black);
  ::DeleteObject(red);
  ::DeleteObject(black);
  ::DeleteObject(face);
  ::EndPaint(m_hWnd, &paint);
}

void CPanTiltWnd::DrawMove() {
  // Redraws only the frames, without a paint message: the old view frame is covered in the face
  // colour, then the field frame is drawn again because the two may have shared an edge, and the
  // new view comes last.
  const PanTiltLayout now = Layout();
  HDC dc = ::GetDC(m_hWnd);
  HBRUSH face = ::CreateSolidBrush(::GetSysColor(COLOR_BTNFACE));
  HBRUSH black = ::CreateSolidBrush(RGB(0, 0, 0));
  HBRUSH red = ::CreateSolidBrush(RGB(255, 0, 0));
  ::FrameRect(dc, &drawn_.view, face);
  ::FrameRect(dc, &now.field, black);
  ::FrameRect(dc, &now.view, red);
  ::DeleteObject(red);
  ::DeleteObject(black);
  ::DeleteObject(face);
  ::ReleaseDC(m_hWnd, dc);
  drawn_ = now;
}

void CPanTiltWnd::OnLButtonDown(UINT, CPoint point) {
  const PanTiltLayout layout = Layout();
  if (!PtInRect(&layout.view, point)) return;
  SetCapture();
  ::ShowCursor(FALSE);
  // ClipCursor takes screen coordinates. Holding the cursor inside clip keeps the view inside the
  // field by itself.
  RECT clip = layout.clip;
  ClientToScreen(&clip);
  ::ClipCursor(&clip);
  // The hidden cursor is put on the view's corner, so during the drag its position is the corner's
  // and no grab offset has to be kept.
  POINT corner = {layout.view.left, layout.view.top};
  ClientToScreen(&corner);
  ::SetCursorPos(corner.x, corner.y);
  dragging_ = 1;
  Invalidate(FALSE);
}

void CPanTiltWnd::OnMouseMove(UINT, CPoint point) {
  if (!dragging_) return;
  const PanTiltLayout layout = Layout();
  // A window too small for its border has no usable scale, and the division below needs one above
  // 0.
  if (layout.scale <= 0) return;
  POINT cursor = point;
  ClientToScreen(&cursor);
  RECT clip = layout.clip;
  ClientToScreen(&clip);
  const uint32_t maxX = fieldWidth_ - viewWidth_, maxY = fieldHeight_ - viewHeight_;
  // Turns a pixel into field units. With a clip from 3 to 103, a scale of 0.5 and a maximum of
  // 200, pixel 53 gives 50 / 0.5 = 100. The cursor cannot reach the right edge of the clip, so 102
  // is its last pixel; without the first test that would give 198 and never 200.
  auto along = [&](int at, int low, int high, uint32_t maximum) -> uint32_t {
    if (at >= high - 1) return maximum;  // the last pixel reaches the far edge exactly
    if (at <= low) return 0;
    return std::min(maximum, static_cast<uint32_t>(static_cast<float>(at - low) / layout.scale));
  };
  x_ = along(cursor.x, clip.left, clip.right, maxX);
  y_ = along(cursor.y, clip.top, clip.bottom, maxY);
  DrawMove();
  changed_ = 1;
}

// Undoes what OnLButtonDown did to the mouse. ShowCursor counts its calls, so each drag needs
// exactly one TRUE for its FALSE.
void CPanTiltWnd::EndDrag() {
  dragging_ = 0;
  ::ReleaseCapture();
  ::ShowCursor(TRUE);
  ::ClipCursor(nullptr);
}

void CPanTiltWnd::OnLButtonUp(UINT, CPoint point) {
  if (!dragging_) return;
  EndDrag();
  Invalidate(FALSE);
  const PanTiltLayout layout = Layout();
  // The hidden cursor stood on the view's corner; it reappears in the middle of the view, where a
  // new press starts the next drag.
  POINT centre = {point.x + (layout.view.right - layout.view.left) / 2,
                  point.y + (layout.view.bottom - layout.view.top) / 2};
  ClientToScreen(&centre);
  ::SetCursorPos(centre.x, centre.y);
}

void CPanTiltWnd::OnKeyDown(UINT key, UINT repeat, UINT flags) {
  // The coordinates are unsigned, so each key tests the limit before its step of one field unit.
  const uint32_t maxX = fieldWidth_ - viewWidth_, maxY = fieldHeight_ - viewHeight_;
  switch (key) {
    case VK_LEFT: if (x_ > 0) --x_; break;
    case VK_UP: if (y_ > 0) --y_; break;
    case VK_RIGHT: if (x_ < maxX) ++x_; break;
    case VK_DOWN: if (y_ < maxY) ++y_; break;
    default: CWnd::OnKeyDown(key, repeat, flags); return;
  }
  DrawMove();
  changed_ = 1;
}

// Without this the dialog would take the arrow keys to move the focus.
UINT CPanTiltWnd::OnGetDlgCode() { return DLGC_WANTARROWS; }

void CPanTiltWnd::OnSetFocus(CWnd*) {
  focused_ = 1;
  Invalidate(FALSE);
}

void CPanTiltWnd::OnKillFocus(CWnd*) {
  focused_ = 0;
  Invalidate(FALSE);
}

void CPanTiltWnd::OnDestroy() {
  // Closing the sheet or changing the tab in mid-drag would otherwise leave the cursor hidden and
  // locked in.
  if (dragging_) EndDrag();
  CWnd::OnDestroy();
}

// ---- The sheet ------------------------------------------------------------------------------------------------

void ShowVideoSourceSheet(HWND parent, VfwStreamClient* client, int uncompressed24) {
  // The pages are declared before the sheet and so are destroyed after it; the sheet is given
  // their addresses.
  CStandardPage standard;
  CAdvancedPage advanced;
  CZoomPage zoom(uncompressed24 != 0);
  DialogOwner owner(parent);
  CPropertySheet sheet(Language_GetText("VideoSource"), owner.get());
  sheet.AddPage(&standard);
  sheet.AddPage(&advanced);
  sheet.AddPage(&zoom);
  sheet.m_psh.dwFlags |= PSH_NOAPPLYNOW;

  uint32_t number = 0;
  SheetContext context;
  // Without a client, a camera number or a handle the sheet is not shown, and the pages are just
  // taken out again.
  if (client != nullptr && VfwClient_GetPnPId(client, &number, nullptr, nullptr) == 0 && number != 0 &&
      QDCPI_HandleOpen(number, &context.camera.handle) == QDCPI_STATUS_SUCCESS) {
    context.sheet = &sheet;
    standard.context = advanced.context = zoom.context = &context;
    sheet.DoModal();
    QDCPI_HandleClose(&context.camera.handle);
  }
  sheet.RemovePage(&zoom);
  sheet.RemovePage(&advanced);
  sheet.RemovePage(&standard);
}

void VfwDialog_VideoSource(HWND parent, VfwStreamClient* client, int uncompressed24) {
  ShowVideoSourceSheet(parent, client, uncompressed24);
}
