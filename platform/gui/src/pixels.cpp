// Looking at windows: a pixel of a window as it shows, and PNG files of a window or of the whole screen.
#include "internal.h"

#include <png.h>

#include <cstdio>

namespace gui::internal {
namespace {

// Paints whatever is pending, so that what is saved is what a person would see now.
void Flush() {
  MSG m;
  // The bound ends the loop even if a window asks for painting again after each WM_PAINT.
  for (int rounds = 0; rounds < 100000; ++rounds) {
    if (!NextMessage(&m, nullptr, WM_PAINT, WM_PAINT, true)) return;
    DispatchMessage(&m);
  }
}

bool WritePng(const std::string& path, int width, int height, const std::function<uint32_t(int, int)>& pixel) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // setjmp returns 0 at first and the code goes on. With no error handlers given above, a libpng
  // error in any later call jumps back here with a nonzero value, so this one branch frees the
  // structs and closes the file.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_byte> row(static_cast<size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t p = pixel(x, y);
      // Pixels are 0x00RRGGBB and PNG wants red first: 0x00336699 becomes the bytes 33 66 99.
      row[x * 3] = (p >> 16) & 0xFF;
      row[x * 3 + 1] = (p >> 8) & 0xFF;
      row[x * 3 + 2] = p & 0xFF;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only at the close, so a failure there counts as a failed
  // save.
  return std::fclose(f) == 0;
}

}  // namespace
}  // namespace gui::internal

using namespace gui::internal;

namespace gui::test {

COLORREF Pixel(HWND hwnd, int x, int y) {
  AssertUiThread("gui::test::Pixel");
  Flush();
  Window* w = Find(hwnd, true, "gui::test::Pixel");
  if (!w) return CLR_INVALID;
  Window* top = TopLevelOf(w);
  POINT o = ClientOrigin(w);
  // x and y count from the client area, the framebuffer from the top-level window's corner. With
  // the client origin at (110, 140) and that corner at (100, 100), client (5, 5) is framebuffer
  // (15, 45).
  int fx = o.x + x - top->rect.left, fy = o.y + y - top->rect.top;
  if (w == S().desktop) fx = x, fy = y;
  Surface* s = top->framebuffer.get();
  if (!s || fx < 0 || fy < 0 || fx >= s->width || fy >= s->height) return CLR_INVALID;
  return ToColor(s->row(fy)[fx]);
}

bool SavePng(HWND hwnd, const std::string& path) {
  AssertUiThread("gui::test::SavePng");
  Flush();
  Window* w = Find(hwnd, true, "gui::test::SavePng");
  if (!w) return false;
  Window* top = TopLevelOf(w);
  Surface* s = top->framebuffer.get();
  if (!s) return false;
  RECT r;
  GetWindowRect(hwnd, &r);
  // Unlike Pixel, this starts at the window's outer corner, so the frame is saved too.
  int ox = r.left - top->rect.left, oy = r.top - top->rect.top;
  if (w == S().desktop) ox = oy = 0;
  int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  return WritePng(path, width, height, [&](int x, int y) {
    int fx = ox + x, fy = oy + y;
    // Parts outside the framebuffer come out black, which keeps the image at the window's full
    // size.
    return (fx >= 0 && fy >= 0 && fx < s->width && fy < s->height) ? s->row(fy)[fx] : 0u;
  });
}

bool SaveScreenPng(const std::string& path) {
  AssertUiThread("gui::test::SaveScreenPng");
  Flush();
  Surface* desk = Desktop()->framebuffer.get();
  // The desktop's framebuffer gives only the size here; the colours come from ScreenPixel.
  return WritePng(path, desk->width, desk->height, [](int x, int y) { return ScreenPixel(x, y); });
}

}  // namespace gui::test
