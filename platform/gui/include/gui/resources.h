// Module resources of the window system stand-in: the bitmaps, string tables and dialog templates of a module,
// found by numeric identifier as LoadBitmap, LoadString and the dialog calls ask for them.
//
// A module publishes its resources as a table under the exported name "ModuleResourceTable", ended by an entry of
// type 0; the stand-in reads it the first time one of the module's resources is asked for:
//   extern "C" __attribute__((visibility("default"))) const RESOURCE_ENTRY ModuleResourceTable[] = {
//       {RT_BITMAP, 132, &background_dib, sizeof background_dib},   // a packed DIB: header, colours, bits
//       {RT_STRING, 57666, "Acquire Image(s)", 0},
//       {RT_DIALOG, 130, &status_panel_template, 0},                 // a DIALOG_TEMPLATE (gui/dialogs.h)
//       {0, 0, nullptr, 0}};
// A program (or a test) may also register a table for a module handle itself with RegisterModuleResources.
#pragma once

#include <gui/types.h>

#define RT_BITMAP 2
#define RT_DIALOG 5
#define RT_STRING 6

struct RESOURCE_ENTRY {
  WORD type;         // RT_BITMAP, RT_DIALOG or RT_STRING; 0 ends the table
  WORD id;
  const void* data;  // packed DIB (24 bits, BI_RGB) / DIALOG_TEMPLATE* / NUL-terminated ANSI string
  DWORD size;        // bytes of a packed DIB (checked against its header); 0 for the others
};
#define MODULE_RESOURCE_TABLE_NAME "ModuleResourceTable"

// A bitmap resource as a bitmap of its size and depth (GetObject gives 24 bits per pixel for a 24-bit DIB).
WINUSERAPI HBITMAP WINAPI LoadBitmapA(HINSTANCE hInstance, LPCSTR lpBitmapName);
WINUSERAPI HBITMAP WINAPI LoadBitmap(HINSTANCE hInstance, LPCSTR lpBitmapName);

namespace gui::resources {
// Adds a table for a module (entries added later win over earlier ones with the same type and id).
PLATFORM_API void RegisterModuleResources(HINSTANCE module, const RESOURCE_ENTRY* table);
// The entry of a module's resource, or NULL.
PLATFORM_API const RESOURCE_ENTRY* Find(HINSTANCE module, WORD type, WORD id);
}  // namespace gui::resources
