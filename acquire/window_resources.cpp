// The browsing window's pictures, drawn from plain shapes into packed 24-bit bitmaps, and its tooltip texts.
#include "window_resources.h"

#include "resources.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace {

struct Rgb {
  uint8_t r, g, b;
};

using Painter = std::function<Rgb(int x, int y)>;

// A packed DIB (40-byte header, bottom-up rows padded to 4 bytes) of the picture the painter gives, top-down.
std::vector<uint8_t> PackedBitmap(int width, int height, const Painter& paint) {
  const int stride = (width * 3 + 3) & ~3;
  std::vector<uint8_t> dib(sizeof(BITMAPINFOHEADER) + size_t(stride) * height, 0);
  BITMAPINFOHEADER header = {};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biSizeImage = DWORD(stride) * height;
  std::memcpy(dib.data(), &header, sizeof header);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = dib.data() + sizeof header + size_t(height - 1 - y) * stride;
    for (int x = 0; x < width; ++x) {
      const Rgb c = paint(x, y);
      row[3 * x] = c.b;
      row[3 * x + 1] = c.g;
      row[3 * x + 2] = c.r;
    }
  }
  return dib;
}

Rgb Mix(Rgb a, Rgb b, int num, int den) {
  auto m = [&](uint8_t p, uint8_t q) { return uint8_t(p + (int(q) - int(p)) * num / den); };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

// The glyph each button face carries, in a 29-pixel square at the face's left.
enum class Glyph { Picture, Pictures, Arrow, Cross, Magnifier, Film, Question };

bool InGlyph(Glyph g, int x, int y) {
  const int cx = x - 18, cy = y - 14;
  switch (g) {
    case Glyph::Picture: return (std::abs(cx) == 8 && std::abs(cy) <= 6) || (std::abs(cy) == 6 && std::abs(cx) <= 8) ||
                                (cy > 0 && cy < 6 && std::abs(cx + 2) < cy);
    case Glyph::Pictures:
      return ((std::abs(cx - 2) == 7 || std::abs(cy - 2) == 5) && std::abs(cx - 2) <= 7 && std::abs(cy - 2) <= 5) ||
             ((std::abs(cx + 2) == 7 || std::abs(cy + 2) == 5) && std::abs(cx + 2) <= 7 && std::abs(cy + 2) <= 5);
    case Glyph::Arrow: return (std::abs(cx) <= 2 && cy >= -8 && cy <= 2) || (cy > 2 && cy <= 8 && std::abs(cx) <= 8 - cy);
    case Glyph::Cross: return std::abs(cx) <= 8 && std::abs(cy) <= 8 && (std::abs(cx - cy) <= 1 || std::abs(cx + cy) <= 1);
    case Glyph::Magnifier: {
      const int d = (cx + 2) * (cx + 2) + (cy + 2) * (cy + 2);
      return (d >= 25 && d <= 42) || (cx >= 3 && cy >= 3 && cx <= 8 && std::abs(cx - cy) <= 1);
    }
    case Glyph::Film: return std::abs(cx) <= 9 && std::abs(cy) <= 6 && (std::abs(cy) >= 5 ? (cx + 20) % 3 != 0 : std::abs(cy) <= 3);
    case Glyph::Question: {
      const int d = cx * cx + (cy + 3) * (cy + 3);
      return (d >= 16 && d <= 30 && !(cy > -3 && cx < 0)) || (std::abs(cx) <= 1 && cy >= 2 && cy <= 4) ||
             (std::abs(cx) <= 1 && cy >= 7 && cy <= 8);
    }
  }
  return false;
}

// A 148 x 29 face: a bevelled bar of the colour with its glyph; pressed faces are darker and sunk by a pixel.
std::vector<uint8_t> Face(Rgb colour, Glyph glyph, bool pressed) {
  return PackedBitmap(148, 29, [=](int x, int y) {
    const Rgb light = Mix(colour, {255, 255, 255}, 1, 2);
    const Rgb dark = Mix(colour, {0, 0, 0}, 1, 2);
    const Rgb body = pressed ? Mix(colour, {0, 0, 0}, 1, 4) : colour;
    if (x == 0 || y == 0) return pressed ? dark : light;
    if (x == 147 || y == 28) return pressed ? light : dark;
    const int s = pressed ? 1 : 0;
    if (InGlyph(glyph, x - s, y - s)) return Rgb{255, 255, 255};
    if (x > 36 && x < 140 && (y - s) == 14) return Mix(body, {255, 255, 255}, 1, 3);  // a rule where a label sits
    return Mix(body, dark, y, 60);
  });
}

struct Store {
  std::vector<std::vector<uint8_t>> pictures;
  std::vector<RESOURCE_ENTRY> table;
};

const Store& Resources() {
  static const Store store = [] {
    Store s;
    struct Picture {
      UINT id;
      std::vector<uint8_t> dib;
    };
    const Rgb navy{24, 40, 88}, teal{0, 128, 128}, green{40, 128, 56}, blue{48, 88, 176}, red{168, 40, 40},
        orange{200, 112, 24}, violet{112, 64, 160}, gold{176, 144, 32}, grey{192, 192, 192};
    std::vector<Picture> pictures = {
        {IDB_BACKGROUND, PackedBitmap(640, 480,
                                      [=](int x, int y) {
                                        if (x < 152) return Mix(navy, Rgb{8, 12, 32}, y, 480);
                                        if (y < 76) return Mix(Rgb{64, 96, 168}, navy, y, 76);
                                        return Mix(navy, Rgb{16, 24, 56}, x - 152, 488);
                                      })},
        {IDB_PANE, PackedBitmap(483, 398,
                                [=](int x, int y) {
                                  if (x < 2 || y < 2) return Rgb{128, 128, 128};
                                  return ((x / 8 + y / 8) % 2) ? Rgb{220, 224, 232} : Rgb{212, 216, 226};
                                })},
        {IDB_TRACK, PackedBitmap(27, 382,
                                 [=](int x, int y) {
                                   if (y < 27 || y >= 355) {  // the arrows' places, drawn as raised arrows
                                     const int cy = y < 27 ? y : 381 - y;
                                     if (std::abs(x - 13) <= cy / 2 - 4 && cy > 8 && cy < 20) return Rgb{32, 32, 64};
                                     return Rgb{176, 184, 208};
                                   }
                                   if (x == 13) return Rgb{112, 120, 152};
                                   return Rgb{144, 152, 184};
                                 })},
        {IDB_UP_ARROW, PackedBitmap(27, 27,
                                    [=](int x, int y) {
                                      if (std::abs(x - 13) <= y / 2 - 4 && y > 8 && y < 20) return Rgb{255, 255, 255};
                                      return Rgb{64, 72, 120};
                                    })},
        {IDB_DOWN_ARROW, PackedBitmap(27, 27,
                                      [=](int x, int y) {
                                        const int cy = 26 - y;
                                        if (std::abs(x - 13) <= cy / 2 - 4 && cy > 8 && cy < 20) return Rgb{255, 255, 255};
                                        return Rgb{64, 72, 120};
                                      })},
        {IDB_THUMB, PackedBitmap(27, 390,
                                 [=](int x, int y) {
                                   if (x < 2 || x > 24 || y < 2) return Rgb{232, 236, 248};
                                   if (y % 6 == 0 && x > 7 && x < 19) return Rgb{232, 236, 248};
                                   return Rgb{72, 96, 176};
                                 })},
        {IDB_ACQUIRE, Face(green, Glyph::Picture, false)},
        {IDB_ACQUIRE_DOWN, Face(green, Glyph::Picture, true)},
        {IDB_ACQUIRE_ALL, Face(teal, Glyph::Pictures, false)},
        {IDB_ACQUIRE_ALL_DOWN, Face(teal, Glyph::Pictures, true)},
        {IDB_DOWNLOAD, Face(blue, Glyph::Arrow, false)},
        {IDB_DOWNLOAD_DOWN, Face(blue, Glyph::Arrow, true)},
        {IDB_EXIT, Face(red, Glyph::Cross, false)},
        {IDB_EXIT_DOWN, Face(red, Glyph::Cross, true)},
        {IDB_ZOOM_OFF, Face(gold, Glyph::Magnifier, false)},
        {IDB_ZOOM_ON, Face(orange, Glyph::Magnifier, true)},
        {IDB_SAVE_CLIP, Face(violet, Glyph::Film, false)},
        {IDB_SAVE_CLIP_DOWN, Face(violet, Glyph::Film, true)},
        {IDB_HELP, Face(grey, Glyph::Question, false)},
        {IDB_HELP_DOWN, Face(grey, Glyph::Question, true)},
    };
    // The item frames: a ground of the state's colour with a window where the 80 x 60 picture goes (14, 13).
    const struct {
      UINT id;
      Rgb colour;
    } frames[] = {{IDB_FRAME_NORMAL, {160, 168, 184}}, {IDB_FRAME_MARKED, {224, 192, 64}},
                  {IDB_FRAME_SELECTED, {224, 48, 48}}};
    for (const auto& f : frames) {
      pictures.push_back({f.id, PackedBitmap(108, 86, [c = f.colour](int x, int y) {
                            if (x >= 12 && x < 96 && y >= 11 && y < 75) return Rgb{40, 40, 40};
                            if (x < 2 || y < 2 || x > 105 || y > 83) return Mix(c, Rgb{0, 0, 0}, 1, 2);
                            return c;
                          })});
    }
    for (auto& p : pictures) s.pictures.push_back(std::move(p.dib));
    for (size_t i = 0; i < pictures.size(); ++i) {
      s.table.push_back({RT_BITMAP, WORD(pictures[i].id), s.pictures[i].data(), DWORD(s.pictures[i].size())});
    }
    const struct {
      UINT id;
      const char* text;
    } strings[] = {{IDS_TIP_ACQUIRE, "Acquire Image(s)"},
                   {IDS_TIP_ACQUIRE_ALL, "Acquire All Images"},
                   {IDS_TIP_DOWNLOAD, "Download  your  Image data from camera"},
                   {IDS_TIP_EXIT, "Exit"},
                   {IDS_TIP_ZOOM_OFF, "Digital Zoom"},
                   {IDS_TIP_ZOOM_ON, "4X Digitl Zoom"},
                   {IDS_TIP_SAVE_CLIP, "Save AVI File"},
                   {IDS_TIP_HELP, "Help"}};
    for (const auto& t : strings) s.table.push_back({RT_STRING, WORD(t.id), t.text, 0});
    s.table.push_back({0, 0, nullptr, 0});
    return s;
  }();
  return store;
}

}  // namespace

HINSTANCE WindowResources() {
  HINSTANCE module = ResourceModule();
  if (gui::resources::Find(module, RT_BITMAP, IDB_BACKGROUND) == nullptr) {
    gui::resources::RegisterModuleResources(module, Resources().table.data());
  }
  return module;
}

void DrawPicture(CDC* dc, CBitmap& picture, int x, int y, int width, int height) {
  if (picture.GetSafeHandle() == nullptr) return;
  BITMAP size = {};
  picture.GetBitmap(&size);
  CDC memory;
  if (!memory.CreateCompatibleDC(dc)) return;
  CBitmap* old = memory.SelectObject(&picture);
  dc->BitBlt(x, y, width < 0 ? size.bmWidth : width, height < 0 ? size.bmHeight : height, &memory, 0, 0, SRCCOPY);
  memory.SelectObject(old);
}

BOOL CreateSkinChild(CWnd* window, CWnd* parent, const RECT& rect) {
  LPCSTR cls = AfxRegisterWndClassFor(ResourceModule(), CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW,
                                      LoadCursor(nullptr, IDC_ARROW), nullptr, nullptr);
  if (!window->CreateEx(0, cls, "", WS_CHILD | WS_VISIBLE, rect, parent, 0xFFFF)) {
    MessageBox(nullptr, "Create Windows error", "Error", MB_OK);
    return FALSE;
  }
  return TRUE;
}
