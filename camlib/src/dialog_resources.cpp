// The library's resources, published to the window system: the dialog templates (in dialog units) of the Video
// Source sheet's three pages, the Video Format dialog and the Driver Information dialog. Every caption shown is
// replaced from the language table when the dialog shows; the template texts are the English ones.
#include "dialog_common.h"

#include <gui/resources.h>

namespace {

// Constant templates built from a few shared style sets, with one exported table at the end that
// maps each resource ID to its template. A control row gives class, text, ID, position, size and
// styles; the dialog classes use the IDs to find, hide, move and read the controls. Row order is
// also the tab order. Some rows overlap, such as the two bandwidth lists, because the dialog code
// settles which one stays visible once it has asked the camera.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kGroupBox = BS_GROUPBOX;
constexpr DWORD kCheck = BS_AUTOCHECKBOX | WS_TABSTOP;
// Has no WS_GROUP, so it joins the group opened by the kFirstRadio row before it; checking one
// button clears the others of that group by itself.
constexpr DWORD kRadio = BS_AUTORADIOBUTTON;
// Opens a radio group that runs until the next row with WS_GROUP. That is why the check box after
// a radio set, such as Never Flicker or Automatic, adds the style: it ends the set.
constexpr DWORD kFirstRadio = BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP;
constexpr DWORD kTrackbar = TBS_HORZ | TBS_BOTH | TBS_NOTICKS | WS_TABSTOP;
// For a drop-down list the height in the row covers the opened list, so 90 units at y 106 may run
// past a page that is 170 units high.
constexpr DWORD kList = CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP;
constexpr DWORD kEdit = ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP;
constexpr DWORD kReadOnly = ES_AUTOHSCROLL | ES_READONLY | WS_BORDER;
constexpr DWORD kPage = WS_CHILD | WS_CAPTION | DS_SETFONT;
constexpr DWORD kModal = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
constexpr char kFont[] = "MS Sans Serif";

// The Banding Filter box is 70 units wide (7 to 77), while the two check boxes beside it start at
// 90. CStandardPage::ReadFirst widens the box to the right edge of Settings (7 + 221 = 228) when
// the camera has either of them. Low Light Boost lies over the compression slider and is shown or
// hidden there too.
const DIALOG_TEMPLATE kStandardPage = {
    kPage, 0, 0, 0, 235, 188, "Standard", kFont, 8,
    {
        {WC_BUTTON, "Settings", 1025, 7, 7, 221, 88, kGroupBox, 0},
        {WC_STATIC, "Brightness", 1024, 14, 24, 52, 8, SS_LEFT, 0},
        {TRACKBAR_CLASS, "", 1020, 70, 20, 150, 16, kTrackbar, 0},
        {WC_STATIC, "Contrast", 1026, 14, 48, 52, 8, SS_LEFT, 0},
        {TRACKBAR_CLASS, "", 1021, 70, 44, 150, 16, kTrackbar, 0},
        {WC_STATIC, "Colour", 1027, 14, 72, 52, 8, SS_LEFT, 0},
        {TRACKBAR_CLASS, "", 1022, 70, 68, 150, 16, kTrackbar, 0},
        {WC_BUTTON, "Banding Filter", 1043, 7, 100, 70, 44, kGroupBox, 0},
        {WC_BUTTON, "50Hz", 1041, 14, 112, 50, 10, kFirstRadio, 0},
        {WC_BUTTON, "60Hz", 1042, 14, 128, 50, 10, kRadio, 0},
        {WC_BUTTON, "Never Flicker", 1057, 90, 112, 130, 10, kCheck | WS_GROUP, 0},
        {WC_BUTTON, "Disable Banding Filter", 1059, 90, 122, 130, 10, kCheck, 0},
        {WC_BUTTON, "Compression Control", 1058, 7, 148, 150, 36, kGroupBox, 0},
        {TRACKBAR_CLASS, "", 1028, 12, 157, 140, 12, kTrackbar, 0},
        {WC_STATIC, "Faster Video", 1029, 12, 172, 60, 8, SS_LEFT, 0},
        {WC_STATIC, "Better Quality", 1030, 96, 172, 58, 8, SS_LEFT, 0},
        {WC_BUTTON, "Defaults", 1023, 170, 164, 58, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
        {WC_BUTTON, "Low Light Boost", 1063, 12, 160, 140, 10, kCheck, 0},
    }};

// The lists 1045 and 1052 share one place, and CAdvancedPage::Fill leaves at most one of them
// visible. The boxes of the left and right columns are equally large, 110 by 64, so the right one
// can take the left one's place when there is no speed choice; keep them equal when changing
// either.
const DIALOG_TEMPLATE kAdvancedPage = {
    kPage, 0, 0, 0, 242, 170, "Advanced", kFont, 8,
    {
        {WC_BUTTON, "Speed / Light", 1039, 7, 7, 110, 64, kGroupBox, 0},
        {WC_BUTTON, "High Speed", 1040, 14, 19, 95, 10, kFirstRadio, 0},
        {WC_BUTTON, "Medium", 1041, 14, 31, 95, 10, kRadio, 0},
        {WC_BUTTON, "Low Light", 1042, 14, 43, 95, 10, kRadio, 0},
        {WC_BUTTON, "Automatic", 1062, 14, 57, 95, 10, kCheck | WS_GROUP, 0},
        {WC_BUTTON, "Backlit", 1063, 14, 77, 95, 10, kCheck, 0},
        {WC_BUTTON, "Speed / Quality", 1048, 125, 7, 110, 64, kGroupBox, 0},
        {WC_BUTTON, "Monochrome", 1049, 132, 17, 98, 10, kFirstRadio, 0},
        {WC_BUTTON, "Fast Colour", 1050, 132, 27, 98, 10, kRadio, 0},
        {WC_BUTTON, "High Quality Colour", 1051, 132, 37, 98, 10, kRadio, 0},
        {WC_BUTTON, "Defect Correction 1", 1055, 132, 48, 98, 10, kCheck | WS_GROUP, 0},
        {WC_BUTTON, "Defect Correction 2", 1057, 132, 58, 98, 10, kCheck, 0},
        {WC_BUTTON, "USB Connection", 1043, 7, 94, 228, 68, kGroupBox, 0},
        {WC_STATIC, "Maximum Allowed", 1046, 14, 108, 80, 8, SS_LEFT, 0},
        {WC_COMBOBOX, "", 1045, 100, 106, 128, 90, kList, 0},
        {WC_COMBOBOX, "", 1052, 100, 106, 128, 90, kList, 0},
        {WC_STATIC, "Currently Allocated", 1047, 14, 126, 80, 8, SS_LEFT, 0},
        {WC_EDIT, "", 1044, 100, 124, 128, 12, kReadOnly, 0},
        {WC_BUTTON, "Error Check", 1056, 14, 144, 210, 10, kCheck, 0},
    }};

// The sunken static 1049 only marks a place: CZoomPage creates the pan/tilt window over its
// rectangle at run time, so a new size here changes that window too.
const DIALOG_TEMPLATE kZoomPage = {
    kPage, 0, 0, 0, 235, 185, "Zoom", kFont, 8,
    {
        {WC_BUTTON, "Orientation", 1037, 7, 7, 221, 30, kGroupBox, 0},
        {WC_BUTTON, "Flip", 1038, 14, 20, 80, 10, kCheck, 0},
        {WC_BUTTON, "Mirror", 1039, 110, 20, 80, 10, kCheck, 0},
        {WC_BUTTON, "Pan / Tilt / Zoom", 1048, 7, 42, 221, 136, kGroupBox, 0},
        {WC_STATIC, "", 1049, 14, 54, 207, 90, SS_SUNKEN, 0},
        {WC_STATIC, "Zoom", 1053, 14, 154, 40, 8, SS_LEFT, 0},
        {TRACKBAR_CLASS, "", 1054, 60, 150, 160, 16, kTrackbar, 0},
    }};

// The X between width and height has the ID 0xFFFF, the usual number for a static text that no
// code looks up.
const DIALOG_TEMPLATE kVideoFormat = {
    kModal, 0, 0, 0, 204, 167, "Video Format", kFont, 8,
    {
        {WC_BUTTON, "Camera Select", 1017, 7, 7, 190, 30, kGroupBox, 0},
        {WC_COMBOBOX, "", 1018, 14, 18, 60, 80, kList, 0},
        {WC_EDIT, "", 1019, 80, 18, 110, 12, kEdit, 0},
        {WC_BUTTON, "Image Size", 1010, 7, 42, 190, 62, kGroupBox, 0},
        {WC_COMBOBOX, "", 1012, 14, 54, 100, 100, kList, 0},
        {WC_EDIT, "", 1013, 120, 54, 30, 12, kEdit | ES_NUMBER, 0},
        {WC_STATIC, "X", 0xFFFF, 153, 56, 6, 8, SS_LEFT, 0},
        {WC_EDIT, "", 1014, 160, 54, 30, 12, kEdit | ES_NUMBER, 0},
        {WC_BUTTON, "Scaled Full Field Of View", 1059, 14, 72, 176, 10, kCheck, 0},
        {WC_BUTTON, "Scale Up", 1061, 24, 87, 70, 10, kFirstRadio, 0},
        {WC_BUTTON, "Scale Down", 1062, 100, 87, 80, 10, kRadio, 0},
        {WC_BUTTON, "Image Format", 1011, 7, 108, 190, 32, kGroupBox, 0},
        {WC_COMBOBOX, "", 1015, 14, 120, 176, 100, kList | WS_GROUP, 0},
        {WC_BUTTON, "OK", IDOK, 90, 146, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
        {WC_BUTTON, "Cancel", IDCANCEL, 147, 146, 50, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
    }};

// The numbers 1010 to 1013 name other controls in the Video Format template. That is no clash, as
// an ID needs to be unique only within its own dialog.
const DIALOG_TEMPLATE kDriverInformation = {
    kModal, 0, 0, 0, 209, 181, "Driver Information", kFont, 8,
    {
        {WC_BUTTON, "Driver Information", 1007, 7, 7, 195, 48, kGroupBox, 0},
        {WC_STATIC, "Language", 1005, 14, 21, 62, 8, SS_LEFT, 0},
        {WC_COMBOBOX, "", 1003, 80, 19, 115, 80, kList, 0},
        {WC_STATIC, "Version", 1006, 14, 37, 62, 8, SS_LEFT, 0},
        {WC_EDIT, "", 1004, 80, 35, 115, 12, kReadOnly, 0},
        {WC_BUTTON, "Camera Selection", 1008, 7, 60, 195, 30, kGroupBox, 0},
        {WC_COMBOBOX, "", 1001, 14, 72, 60, 80, kList, 0},
        {WC_EDIT, "", 1002, 80, 72, 115, 12, kEdit, 0},
        {WC_BUTTON, "Camera Information", 1009, 7, 95, 195, 50, kGroupBox, 0},
        {WC_STATIC, "Firmware Version", 1010, 14, 109, 80, 8, SS_LEFT, 0},
        {WC_EDIT, "", 1011, 100, 107, 95, 12, kReadOnly, 0},
        {WC_STATIC, "Sensor Type", 1012, 14, 127, 80, 8, SS_LEFT, 0},
        {WC_EDIT, "", 1013, 100, 125, 95, 12, kReadOnly, 0},
        {WC_BUTTON, "OK", IDOK, 95, 160, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
        {WC_BUTTON, "Cancel", IDCANCEL, 152, 160, 50, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
    }};

}  // namespace

// Exported under its unmangled C name, so it can be looked up by that name in the built library.
// The row of zeros with a null pointer marks the end and must stay last; a new template needs a
// row here before it can be found by its IDD number.
extern "C" __attribute__((visibility("default"))) const RESOURCE_ENTRY ModuleResourceTable[] = {
    {RT_DIALOG, IDD_STANDARD_PAGE, &kStandardPage, 0},
    {RT_DIALOG, IDD_DRIVER_INFORMATION, &kDriverInformation, 0},
    {RT_DIALOG, IDD_VIDEO_FORMAT, &kVideoFormat, 0},
    {RT_DIALOG, IDD_ADVANCED_PAGE, &kAdvancedPage, 0},
    {RT_DIALOG, IDD_ZOOM_PAGE, &kZoomPage, 0},
    {0, 0, nullptr, 0}};
