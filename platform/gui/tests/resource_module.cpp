// A module that publishes resources the way the system's modules do: a string, a bitmap and a dialog template
// in its exported resource table.
#include <gui.h>

namespace {
// A 2 x 1 packed DIB: a red and a blue pixel (B, G, R), the row padded to 8 bytes.
struct {
  BITMAPINFOHEADER header{sizeof(BITMAPINFOHEADER), 2, 1, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  BYTE bits[8] = {0, 0, 255, 255, 0, 0, 0, 0};
} const twoPixels;

const DIALOG_TEMPLATE progress{WS_POPUP | WS_CAPTION | DS_MODALFRAME | DS_CENTER, 0, 0, 0, 220, 88, "Progress",
                               "MS Sans Serif", 8,
                               {{WC_STATIC, "Message Text", 1000, 7, 41, 206, 8, SS_LEFT, 0},
                                {WC_BUTTON, "&Cancel", 1002, 163, 67, 50, 16, BS_PUSHBUTTON | WS_TABSTOP, 0}}};
}  // namespace

extern "C" __attribute__((visibility("default"))) const RESOURCE_ENTRY ModuleResourceTable[] = {
    {RT_STRING, 117, "of", 0},
    {RT_BITMAP, 1007, &twoPixels, sizeof twoPixels},
    {RT_DIALOG, 177, &progress, 0},
    {0, 0, nullptr, 0}};
