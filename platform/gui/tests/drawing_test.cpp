// Drawing through GDI, looked at through the pixels of the window: shapes, regions as clips, text, bitmaps from a
// module's resources, DIBs stretched by DrawDib, the XOR focus frame.
#include "fixture.h"

#include <cstring>
#include <vector>

namespace gui_tests {
namespace {

// A 24-bit packed DIB, bottom-up: its first row in memory is the picture's bottom row.
std::vector<BYTE> PackedDib(int width, int height, COLORREF (*colour)(int x, int y)) {
  // Rows of a DIB are padded to a multiple of 4 bytes: width 2 needs 6 bytes and takes 8, width 16
  // needs 48 and takes 48.
  int stride = ((width * 3 + 3) / 4) * 4;
  std::vector<BYTE> dib(sizeof(BITMAPINFOHEADER) + static_cast<size_t>(stride) * height);
  auto* h = reinterpret_cast<BITMAPINFOHEADER*>(dib.data());
  *h = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      COLORREF c = colour(x, y);  // y from the top
      // The flip from top-down y to bottom-up memory: in a picture of height 2, y = 0 lands in the
      // second row of memory and y = 1 in the first, right behind the header.
      BYTE* p = dib.data() + sizeof(BITMAPINFOHEADER) + static_cast<size_t>(height - 1 - y) * stride + x * 3;
      // A 24-bit DIB stores blue, green, red, while a COLORREF has red in its lowest byte, so the
      // channels are written one by one.
      p[0] = GetBValue(c);
      p[1] = GetGValue(c);
      p[2] = GetRValue(c);
    }
  return dib;
}

COLORREF Quadrants(int x, int y) {
  static const COLORREF c[4] = {RGB(255, 0, 0), RGB(0, 255, 0), RGB(0, 0, 255), RGB(255, 255, 0)};
  // Row picks the pair, column the entry in it: (1, 0) gives index 1, green, and (0, 1) gives
  // index 2, blue.
  return c[(y > 0 ? 2 : 0) + (x > 0 ? 1 : 0)];
}
COLORREF Stripes(int x, int) { return x < 8 ? RGB(0, 128, 0) : RGB(128, 0, 128); }

std::vector<BYTE> quadrants = PackedDib(2, 2, Quadrants);  // red green / blue yellow
std::vector<BYTE> stripes = PackedDib(16, 6, Stripes);
// The bitmap's data and size stay empty here because the vector's address is known only at run
// time; SetUp fills them in a copy. The table is handed over without a length, so the zero entry
// marks its end.
const RESOURCE_ENTRY kResources[] = {{RT_BITMAP, 132, nullptr, 0}, {RT_STRING, 57666, "Acquire Image(s)", 0}, {0, 0, nullptr, 0}};

// Paints the whole scene on every WM_PAINT. The window is a popup without a border, so these
// client coordinates are also the ones the probes read. Each GDI object made here is deleted again
// before returning, as the fixture counts what is left.
LRESULT CALLBACK PaintProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg != WM_PAINT) return DefWindowProc(hwnd, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  // The size of the window made in SetUp. Its class has no background brush, so this fill is what
  // makes the untouched pixels white.
  RECT all{0, 0, 400, 300};
  FillRect(dc, &all, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  // A red-framed blue rectangle at (10, 10)-(60, 40).
  HPEN red = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
  HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
  HGDIOBJ oldPen = SelectObject(dc, red);
  HGDIOBJ oldBrush = SelectObject(dc, blue);
  Rectangle(dc, 10, 10, 60, 40);
  // A cyan balloon: the triangle and the ellipse of a tooltip, pen and brush both cyan.
  HPEN cyanPen = CreatePen(PS_SOLID, 1, RGB(0, 255, 255));
  HBRUSH cyan = CreateSolidBrush(RGB(0, 255, 255));
  // The returned handles are dropped on purpose: they are red and blue, and the context's original
  // pen and brush are already kept in oldPen and oldBrush.
  SelectObject(dc, cyanPen);
  SelectObject(dc, cyan);
  POINT tri[3] = {{200, 10}, {380, 40}, {290, 70}};
  Polygon(dc, tri, 3);
  Ellipse(dc, 200, 10, 380, 70);
  // GDI objects have to be out of the context before they are deleted, so the originals go back in
  // first.
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(red);
  DeleteObject(blue);
  DeleteObject(cyanPen);
  DeleteObject(cyan);
  // Black through a triangular clip region: only the triangle (0,100) (100,100) (50,150) turns black.
  POINT shape[3] = {{0, 100}, {100, 100}, {50, 150}};
  HRGN rgn = CreatePolygonRgn(shape, 3, WINDING);
  // The context takes a copy of the region, so rgn still belongs to this procedure and is deleted
  // below.
  SelectClipRgn(dc, rgn);
  RECT block{0, 100, 100, 150};
  FillRect(dc, &block, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
  // Without lifting the clip, the text and pictures that follow would be cut to the triangle and
  // vanish.
  SelectClipRgn(dc, nullptr);
  DeleteObject(rgn);
  // Text.
  HFONT font = CreateFont(15, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, PROOF_QUALITY,
                          VARIABLE_PITCH | FF_SWISS, "Arial");
  HGDIOBJ oldFont = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 0, 0));
  TextOut(dc, 120, 100, "Hello, window", 13);
  SetTextColor(dc, RGB(0, 0, 255));
  RECT wrap{225, 25, 355, 55};
  DrawText(dc, "Download  your  Image data from camera", -1, &wrap, DT_CENTER | DT_WORDBREAK);
  SelectObject(dc, oldFont);
  DeleteObject(font);
  // The stripes bitmap from the module's resources, copied at (120, 130).
  HBITMAP bm = LoadBitmap(reinterpret_cast<HINSTANCE>(0x1234), MAKEINTRESOURCE(132));
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ oldBm = SelectObject(mem, bm);
  BitBlt(dc, 120, 130, 16, 6, mem, 0, 0, SRCCOPY);
  // The bitmap must leave the memory context before either of them is deleted.
  SelectObject(mem, oldBm);
  DeleteDC(mem);
  DeleteObject(bm);
  // The 2 x 2 DIB stretched to 80 x 60 at (14, 163), as a thumbnail draws its picture.
  HDRAWDIB dd = DrawDibOpen();
  auto* bi = reinterpret_cast<BITMAPINFOHEADER*>(quadrants.data());
  // Each source pixel becomes a block of 40 x 30: red covers x 14 to 53 and y 163 to 192, green
  // starts at x = 54, blue at y = 193. The bits follow the header directly because a 24-bit DIB
  // has no colour table here.
  DrawDibDraw(dd, dc, 14, 163, 80, 60, bi, quadrants.data() + sizeof(BITMAPINFOHEADER), 0, 0, 2, 2,
              DDF_HALFTONE | DDF_BACKGROUNDPAL);
  DrawDibClose(dd);
  EndPaint(hwnd, &ps);
  return 0;
}

// Gives each test a visible window painted by PaintProc, plus a module with one bitmap and one
// string.
class DrawingTest : public GuiTest {
 protected:
  void SetUp() override {
    std::vector<RESOURCE_ENTRY>& table = Table();
    table.assign(std::begin(kResources), std::end(kResources));
    // Relies on the bitmap being the first entry of kResources.
    table[0].data = stripes.data();
    table[0].size = static_cast<DWORD>(stripes.size());
    // The handle 0x1234 is only a key: LoadBitmap and LoadString find this table by passing the
    // same value. The table has static storage, so it is still there when WM_PAINT loads the
    // bitmap after SetUp has returned.
    gui::resources::RegisterModuleResources(reinterpret_cast<HINSTANCE>(0x1234), table.data());
    WNDCLASS wc{};
    wc.lpfnWndProc = PaintProc;
    wc.lpszClassName = "PaintTest";
    RegisterClass(&wc);
    window_ = CreateWindowEx(0, "PaintTest", "Drawing", WS_POPUP | WS_VISIBLE, 50, 50, 400, 300, nullptr, nullptr,
                             nullptr, nullptr);
  }
  // Runs before the destructor of GuiTest, whose census expects no windows.
  void TearDown() override { DestroyWindow(window_); }
  static std::vector<RESOURCE_ENTRY>& Table() {
    static std::vector<RESOURCE_ENTRY> t;
    return t;
  }
  COLORREF At(int x, int y) { return gui::test::Pixel(window_, x, y); }
  HWND window_ = nullptr;
};

TEST_F(DrawingTest, ShapesRegionsBitmapsAndDibsLandOnTheirPixels) {
  Save(window_, "drawing");
  struct Probe {
    int x, y;
    COLORREF expected;
    const char* what;
  } probes[] = {
      {10, 10, RGB(255, 0, 0), "the rectangle's frame in the pen"},
      {59, 39, RGB(255, 0, 0), "the frame's last pixel, right and bottom excluded"},
      {60, 40, RGB(255, 255, 255), "outside the rectangle"},
      {30, 25, RGB(0, 0, 255), "the rectangle's inside in the brush"},
      {290, 65, RGB(0, 255, 255), "the balloon's pointer"},
      {210, 40, RGB(0, 255, 255), "the balloon's left side"},
      {50, 105, RGB(0, 0, 0), "inside the clip triangle"},
      {5, 140, RGB(255, 255, 255), "outside the clip triangle"},
      {121, 131, RGB(0, 128, 0), "the bitmap's left stripe"},
      {130, 135, RGB(128, 0, 128), "the bitmap's right stripe"},
      {20, 170, RGB(255, 0, 0), "the DIB's top-left pixel (its last row in memory)"},
      {90, 170, RGB(0, 255, 0), "the DIB's top-right pixel"},
      {20, 220, RGB(0, 0, 255), "the DIB's bottom-left pixel"},
      {90, 220, RGB(255, 255, 0), "the DIB's bottom-right pixel"},
      {94, 200, RGB(255, 255, 255), "right of the 80-pixel-wide picture"},
  };
  for (const Probe& p : probes) EXPECT_EQ(At(p.x, p.y), p.expected) << p.what << " at " << p.x << "," << p.y;
  // Counts pure red pixels where the text lies; the rectangle's red frame ends at x = 59, outside
  // this area. A lower bound is used since the exact number depends on how the glyphs are
  // rendered.
  int red = 0;
  for (int y = 100; y < 120; ++y)
    for (int x = 120; x < 250; ++x) red += At(x, y) == RGB(255, 0, 0);
  EXPECT_GT(red, 100) << "the red text";
}

TEST_F(DrawingTest, AFocusFrameDrawnTwiceLeavesThePixelsAsTheyWere) {
  // Lets the pending paint happen first, so that the pixels remembered below are those of the
  // finished scene.
  gui::test::PumpUntilIdle();
  HDC dc = GetDC(window_);
  RECT r{5, 5, 70, 50};
  std::vector<COLORREF> before;
  // The row y = 5 carries the frame's top edge from x = 5 to 69; reading 0 to 79 also covers
  // pixels beyond both its ends.
  for (int x = 0; x < 80; ++x) before.push_back(GetPixel(dc, x, 5));
  DrawFocusRect(dc, &r);
  EXPECT_NE(GetPixel(dc, 5, 5), before[5]) << "inverted";
  DrawFocusRect(dc, &r);
  for (int x = 0; x < 80; ++x) EXPECT_EQ(GetPixel(dc, x, 5), before[x]);
  ReleaseDC(window_, dc);
  // The desktop's context too (the outline of a dragged window).
  HDC desk = GetDC(GetDesktopWindow());
  // The window covers 50 to 449 across and 50 to 349 down, so (600, 500) is bare desktop.
  COLORREF d = GetPixel(desk, 600, 500);
  RECT outline{600, 500, 900, 700};
  DrawFocusRect(desk, &outline);
  EXPECT_EQ(GetPixel(desk, 600, 500), d ^ 0xFFFFFF);
  DrawFocusRect(desk, &outline);
  EXPECT_EQ(GetPixel(desk, 600, 500), d);
  // Over a window the outline shows too: the screen point (100, 60) is the red frame at (50, 10) of the window.
  RECT over{100, 60, 300, 200};
  EXPECT_EQ(GetPixel(desk, 100, 60), RGB(255, 0, 0));
  DrawFocusRect(desk, &over);
  // Red 255,0,0 XORed with white is 0,255,255. The next check shows that the outline lives on the
  // screen only and is not written into the window's picture.
  EXPECT_EQ(GetPixel(desk, 100, 60), RGB(0, 255, 255)) << "inverted over the window";
  EXPECT_EQ(gui::test::Pixel(window_, 50, 10), RGB(255, 0, 0)) << "the window's own pixels stay";
  EXPECT_TRUE(gui::test::SaveScreenPng(Output("outline-over-window")));
  DrawFocusRect(desk, &over);
  EXPECT_EQ(GetPixel(desk, 100, 60), RGB(255, 0, 0));
  ReleaseDC(GetDesktopWindow(), desk);
}

TEST_F(DrawingTest, TextMeasuresAndWrapsWithinItsRectangle) {
  HDC dc = GetDC(window_);
  HFONT font = CreateFont(15, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, FF_ROMAN, "Arial");
  HGDIOBJ old = SelectObject(dc, font);
  SIZE one, two;
  GetTextExtentPoint32(dc, "Exit", 4, &one);
  GetTextExtentPoint32(dc, "ExitExit", 8, &two);
  EXPECT_EQ(one.cy, 15) << "a positive height is the cell height";
  EXPECT_EQ(two.cx, 2 * one.cx);
  RECT calc{25, 15, 155, 45};
  // DT_CALCRECT measures without drawing, and the return value is the height of the wrapped text.
  int h = DrawText(dc, "Download  your  Image data from camera", -1, &calc, DT_CENTER | DT_WORDBREAK | DT_CALCRECT);
  EXPECT_EQ(h, 30) << "two lines of 15 pixels in 130 pixels";
  RECT single{0, 0, 10, 10};
  DrawText(dc, "Acquire", -1, &single, DT_SINGLELINE | DT_CALCRECT);
  SIZE acquire;
  GetTextExtentPoint32(dc, "Acquire", 7, &acquire);
  // For a single line the measured rectangle grows past its initial 10 pixels to the full width of
  // the text.
  EXPECT_EQ(single.right, acquire.cx);
  char text[64];
  // The count leaves out the terminating null; an id that is not in the table gives 0, as checked
  // below.
  EXPECT_EQ(LoadString(reinterpret_cast<HINSTANCE>(0x1234), 57666, text, sizeof text), 16);
  EXPECT_STREQ(text, "Acquire Image(s)");
  EXPECT_EQ(LoadString(reinterpret_cast<HINSTANCE>(0x1234), 57667, text, sizeof text), 0);
  SelectObject(dc, old);
  DeleteObject(font);
  ReleaseDC(window_, dc);
}

TEST_F(DrawingTest, RegionsCombineAndTestPoints) {
  POINT tri[3] = {{0, 0}, {148, 0}, {74, 29}};
  HRGN shape = CreatePolygonRgn(tri, 3, WINDING);
  struct Case {
    int x, y;
    BOOL in;
  } cases[] = {{74, 1, TRUE}, {140, 20, FALSE}, {1, 0, TRUE}, {70, 28, FALSE}, {148, 0, FALSE}};
  for (const Case& c : cases) EXPECT_EQ(PtInRegion(shape, c.x, c.y), c.in) << c.x << "," << c.y;
  HRGN box = CreateRectRgn(0, 0, 148, 29);
  // CombineRgn needs an existing region as its destination and replaces what it holds, so an empty
  // one will do.
  HRGN rest = CreateRectRgn(0, 0, 0, 0);
  // The box without the triangle leaves separate pieces on the left and right, which no single
  // rectangle can describe.
  EXPECT_EQ(CombineRgn(rest, box, shape, RGN_DIFF), COMPLEXREGION);
  EXPECT_TRUE(PtInRegion(rest, 140, 20));
  EXPECT_EQ(CombineRgn(rest, box, box, RGN_DIFF), NULLREGION);
  BITMAP bm{};
  HBITMAP b = LoadBitmap(reinterpret_cast<HINSTANCE>(0x1234), MAKEINTRESOURCE(132));
  EXPECT_EQ(GetObject(b, sizeof bm, &bm), static_cast<int>(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 16);
  EXPECT_EQ(bm.bmHeight, 6);
  EXPECT_EQ(bm.bmBitsPixel, 24);
  for (HGDIOBJ o : {static_cast<HGDIOBJ>(shape), static_cast<HGDIOBJ>(box), static_cast<HGDIOBJ>(rest),
                    static_cast<HGDIOBJ>(b)})
    DeleteObject(o);
}

TEST_F(DrawingTest, ADibSectionsBitsAreItsPixels) {
  BITMAPINFO bi{};
  bi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 3, 2, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  void* raw = nullptr;
  // The section owns the memory that raw points to, so bits may be used only until the section is
  // deleted at the end.
  HBITMAP section = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &raw, nullptr, 0);
  ASSERT_TRUE(section && raw);
  BYTE* bits = static_cast<BYTE*>(raw);
  // Rows of 9 bytes padded to 12; the first row in memory is the bottom one.
  bits[0] = 255;        // bottom-left blue
  bits[12 + 2] = 255;   // top-left red
  HDC dc = GetDC(window_);
  HDC mem = CreateCompatibleDC(dc);
  HGDIOBJ old = SelectObject(mem, section);
  EXPECT_EQ(GetPixel(mem, 0, 1), RGB(0, 0, 255));
  EXPECT_EQ(GetPixel(mem, 0, 0), RGB(255, 0, 0));
  // The right column, x = 2, begins at byte 6 of each row. Its green bytes are therefore at 7 in
  // the bottom row and at 12 + 7 in the top row.
  RECT right{2, 0, 3, 2};
  HBRUSH green = CreateSolidBrush(RGB(0, 255, 0));
  FillRect(mem, &right, green);
  SelectObject(mem, old);
  EXPECT_EQ(bits[6 + 1], 255) << "what was drawn is in the bits once deselected";
  EXPECT_EQ(bits[12 + 6 + 1], 255);
  BITMAP bm{};
  GetObject(section, sizeof bm, &bm);
  EXPECT_EQ(bm.bmWidthBytes, 12);
  EXPECT_EQ(bm.bmBits, raw);
  DeleteObject(green);
  DeleteDC(mem);
  ReleaseDC(window_, dc);
  DeleteObject(section);
}

using DrawingDeathTest = DrawingTest;
// GoogleTest runs suites whose names end in DeathTest before the others, hence the alias.
TEST_F(DrawingDeathTest, ADeletedObjectUsedAgainFailsLoudly) {
  checkLeaks_ = false;
  HBRUSH b = CreateSolidBrush(RGB(1, 2, 3));
  DeleteObject(b);
  HDC dc = GetDC(window_);
  RECT r{0, 0, 5, 5};
  // The fill runs in a child process, which must die with this text on its error output; the
  // parent goes on and releases the context.
  EXPECT_DEATH(FillRect(dc, &r, b), "was deleted");
  ReleaseDC(window_, dc);
}

}  // namespace
}  // namespace gui_tests
