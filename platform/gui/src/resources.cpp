// Module resources: the tables modules publish (or register), and the calls that read them: LoadBitmap and
// LoadString (dialog templates are read by the dialog manager).
#include "internal.h"

#include <algorithm>
#include <cstring>

namespace gui::internal {
namespace {

// Tables registered by programs and tests, per module. A module's own exported table is looked up at each call
// instead of kept, so that nothing points into a module after it is unloaded.
std::map<HINSTANCE, std::vector<const RESOURCE_ENTRY*>>& Tables() {
  static auto* tables = new std::map<HINSTANCE, std::vector<const RESOURCE_ENTRY*>>();
  return *tables;
}

const RESOURCE_ENTRY* InTable(const RESOURCE_ENTRY* table, WORD type, WORD id) {
  for (const RESOURCE_ENTRY* e = table; e && e->type; ++e)
    if (e->type == type && e->id == id) return e;
  return nullptr;
}

}  // namespace

void ClearRegisteredResources() { Tables().clear(); }

}  // namespace gui::internal

using namespace gui::internal;

namespace gui::resources {

void RegisterModuleResources(HINSTANCE module, const RESOURCE_ENTRY* table) {
  if (table) Tables()[module].push_back(table);
}

const RESOURCE_ENTRY* Find(HINSTANCE module, WORD type, WORD id) {
  // Later tables win over earlier ones, and registered ones over the module's own.
  auto it = Tables().find(module);
  if (it != Tables().end())
    for (auto t = it->second.rbegin(); t != it->second.rend(); ++t)
      if (const RESOURCE_ENTRY* e = InTable(*t, type, id)) return e;
  if (!module) return nullptr;
  auto* exported = static_cast<const RESOURCE_ENTRY*>(
      win32::loader::FindExport(static_cast<HMODULE>(module), MODULE_RESOURCE_TABLE_NAME));
  return InTable(exported, type, id);
}

}  // namespace gui::resources

WINUSERAPI HBITMAP WINAPI LoadBitmapA(HINSTANCE instance, LPCSTR name) {
  if (!IS_INTRESOURCE(name)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  WORD id = static_cast<WORD>(reinterpret_cast<uintptr_t>(name));
  const RESOURCE_ENTRY* e = gui::resources::Find(instance, RT_BITMAP, id);
  if (!e || !e->data || e->size < sizeof(BITMAPINFOHEADER)) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  auto* h = static_cast<const BITMAPINFOHEADER*>(e->data);
  // The packed DIB must hold its own rows.
  int bpp = h->biBitCount;
  int64_t height = h->biHeight < 0 ? -static_cast<int64_t>(h->biHeight) : h->biHeight;
  uint64_t stride = ((static_cast<uint64_t>(std::max<LONG>(0, h->biWidth)) * bpp + 31) / 32) * 4;
  uint64_t colours = bpp <= 8 ? (h->biClrUsed ? h->biClrUsed : (1u << bpp)) * 4 : 0;
  if (h->biWidth <= 0 || height <= 0 || h->biSize + colours + stride * height > e->size) {
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  HBITMAP bm = CreateDIBitmap(nullptr, h, CBM_INIT, nullptr, reinterpret_cast<const BITMAPINFO*>(h), DIB_RGB_COLORS);
  if (bm) Object(bm, "LoadBitmap")->bitsPixel = bpp == 24 ? 24 : 32;
  return bm;
}
WINUSERAPI HBITMAP WINAPI LoadBitmap(HINSTANCE instance, LPCSTR name) { return LoadBitmapA(instance, name); }

WINUSERAPI int WINAPI LoadStringA(HINSTANCE instance, UINT id, LPSTR buffer, int max) {
  const RESOURCE_ENTRY* e = gui::resources::Find(instance, RT_STRING, static_cast<WORD>(id));
  if (!buffer || max <= 0) return 0;
  if (!e || !e->data || id > 0xFFFF) {
    buffer[0] = 0;
    SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
    return 0;
  }
  auto* text = static_cast<const char*>(e->data);
  int n = std::min<int>(max - 1, static_cast<int>(std::strlen(text)));
  std::memcpy(buffer, text, n);
  buffer[n] = 0;
  return n;
}
WINUSERAPI int WINAPI LoadString(HINSTANCE instance, UINT id, LPSTR buffer, int max) {
  return LoadStringA(instance, id, buffer, max);
}
