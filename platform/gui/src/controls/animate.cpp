// The animation control: opens an AVI clip (uncompressed 8- or 24-bit frames, or Motion JPEG frames decoded with
// libjpeg) and plays it on the platform clock; without the file (or with one it cannot read) it stays blank.
// The file is outside input: every chunk size and offset is checked against the data before it is used.
#include "controls.h"

#include <win32/paths.h>

#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>

namespace gui::internal {
namespace {

constexpr UINT_PTR kFrameTimer = 0x41564931;  // the control's own timer

struct Clip {
  std::vector<BYTE> file;
  BITMAPINFOHEADER format{};
  std::vector<RGBQUAD> palette;
  std::vector<std::pair<size_t, size_t>> frames;  // offset and size of each frame's data in `file`
  DWORD microSecondsPerFrame = 100000;
  bool mjpeg = false;
};

struct AnimateState : ControlState {
  std::unique_ptr<Clip> clip;
  int frame = 0, from = 0, to = 0;
  int repeatsLeft = 0;  // -1: for ever
  bool playing = false;
  // The current frame as a top-down 24-bit DIB, decoded once.
  std::vector<BYTE> pixels;
  int decodedFrame = -1;
};

DWORD Le32(const BYTE* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<DWORD>(p[3]) << 24); }
bool Is(const BYTE* p, const char* four) { return std::memcmp(p, four, 4) == 0; }

// Walks the chunks of [begin, end) of the file; a list is entered, a chunk handed to `chunk`.
bool Walk(Clip& c, size_t begin, size_t end, int depth) {
  if (depth > 8) return false;
  size_t at = begin;
  while (at + 8 <= end) {
    const BYTE* p = c.file.data() + at;
    uint64_t size = Le32(p + 4);
    if (at + 8 + size > end) return false;
    size_t body = at + 8;
    if (Is(p, "LIST") || Is(p, "RIFF")) {
      if (size < 4) return false;
      if (!Walk(c, body + 4, body + size, depth + 1)) return false;
    } else if (Is(p, "avih") && size >= 40) {
      c.microSecondsPerFrame = Le32(c.file.data() + body);
    } else if (Is(p, "strh") && size >= 8) {
      if (Is(c.file.data() + body, "vids"))
        c.mjpeg = Is(c.file.data() + body + 4, "MJPG") || Is(c.file.data() + body + 4, "mjpg");
    } else if (Is(p, "strf") && size >= sizeof(BITMAPINFOHEADER) && c.format.biSize == 0) {
      std::memcpy(&c.format, c.file.data() + body, sizeof(BITMAPINFOHEADER));
      size_t colours = std::min<size_t>((size - sizeof(BITMAPINFOHEADER)) / 4, 256);
      c.palette.resize(colours);
      if (colours) std::memcpy(c.palette.data(), c.file.data() + body + sizeof(BITMAPINFOHEADER), colours * 4);
      if (c.format.biCompression == 0x47504A4D) c.mjpeg = true;  // 'MJPG'
    } else if (p[2] == 'd' && (p[3] == 'c' || p[3] == 'b') && std::isdigit(p[0]) && std::isdigit(p[1])) {
      c.frames.push_back({body, static_cast<size_t>(size)});
    }
    at = body + size + (size & 1);
  }
  return true;
}

std::unique_ptr<Clip> Load(const std::string& windowsPath) {
  std::string path;
  if (!win32::paths::ToLinux(windowsPath, path)) return nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  auto c = std::make_unique<Clip>();
  c->file.assign(std::istreambuf_iterator<char>(in), {});
  if (c->file.size() < 12 || !Is(c->file.data(), "RIFF") || !Is(c->file.data() + 8, "AVI ")) return nullptr;
  size_t riffEnd = std::min<size_t>(c->file.size(), 8 + static_cast<uint64_t>(Le32(c->file.data() + 4)));
  if (!Walk(*c, 12, riffEnd, 0)) return nullptr;
  const BITMAPINFOHEADER& f = c->format;
  if (f.biWidth <= 0 || f.biHeight == 0 || f.biWidth > 4096 || std::abs(f.biHeight) > 4096 || c->frames.empty())
    return nullptr;
  if (!c->mjpeg && !(f.biCompression == BI_RGB && (f.biBitCount == 24 || f.biBitCount == 8))) return nullptr;
  return c;
}

struct JpegError {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
};

void JpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }

// Decodes a frame into top-down B, G, R rows of width x height; false when it cannot.
bool Decode(const Clip& c, int index, std::vector<BYTE>& out) {
  int w = c.format.biWidth, h = std::abs(c.format.biHeight);
  auto [offset, size] = c.frames[index];
  const BYTE* data = c.file.data() + offset;
  out.assign(static_cast<size_t>(w) * h * 3, 0);
  if (!c.mjpeg) {
    size_t stride = ((static_cast<size_t>(w) * c.format.biBitCount + 31) / 32) * 4;
    if (size < stride * h) return false;
    bool bottomUp = c.format.biHeight > 0;
    for (int y = 0; y < h; ++y) {
      const BYTE* row = data + stride * (bottomUp ? h - 1 - y : y);
      BYTE* dst = out.data() + static_cast<size_t>(y) * w * 3;
      for (int x = 0; x < w; ++x) {
        if (c.format.biBitCount == 24) {
          std::memcpy(dst + x * 3, row + x * 3, 3);
        } else if (row[x] < c.palette.size()) {
          const RGBQUAD& q = c.palette[row[x]];
          dst[x * 3] = q.rgbBlue;
          dst[x * 3 + 1] = q.rgbGreen;
          dst[x * 3 + 2] = q.rgbRed;
        }
      }
    }
    return true;
  }
  jpeg_decompress_struct info;
  JpegError error;
  info.err = jpeg_std_error(&error.manager);
  error.manager.error_exit = JpegFail;
  if (setjmp(error.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, const_cast<BYTE*>(data), static_cast<unsigned long>(size));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  std::vector<BYTE> line(static_cast<size_t>(info.output_width) * info.output_components);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = line.data();
    int y = static_cast<int>(info.output_scanline);
    jpeg_read_scanlines(&info, &row, 1);
    if (y >= h) continue;
    BYTE* dst = out.data() + static_cast<size_t>(y) * w * 3;
    for (int x = 0; x < w && x < static_cast<int>(info.output_width); ++x) {
      dst[x * 3] = line[x * 3 + 2];
      dst[x * 3 + 1] = line[x * 3 + 1];
      dst[x * 3 + 2] = line[x * 3];
    }
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

void Stop(HWND hwnd, AnimateState& s) {
  if (s.playing) KillTimer(hwnd, kFrameTimer);
  s.playing = false;
}

}  // namespace

LRESULT CALLBACK AnimateProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  AnimateState& s = StateOf<AnimateState>(hwnd);
  DWORD style = static_cast<DWORD>(GetWindowLong(hwnd, GWL_STYLE));
  switch (msg) {
    case WM_ERASEBKGND: return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r = ClientOf(hwnd);
      FillRect(dc, &r, (style & ACS_TRANSPARENT) ? ParentBrush(hwnd, dc, WM_CTLCOLORSTATIC) : GetSysColorBrush(COLOR_BTNFACE));
      if (s.clip) {
        if (s.decodedFrame != s.frame) {
          if (!Decode(*s.clip, s.frame, s.pixels)) s.pixels.clear();
          s.decodedFrame = s.frame;
        }
        int w = s.clip->format.biWidth, h = std::abs(s.clip->format.biHeight);
        if (!s.pixels.empty()) {
          BITMAPINFO bi{};
          bi.bmiHeader = BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), w, -h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
          // The decoded rows are packed; a DIB's rows are padded to 4 bytes.
          size_t stride = ((static_cast<size_t>(w) * 3 + 3) / 4) * 4;
          std::vector<BYTE> dib(stride * h);
          for (int y = 0; y < h; ++y) std::memcpy(dib.data() + stride * y, s.pixels.data() + static_cast<size_t>(y) * w * 3, w * 3);
          int x = (style & ACS_CENTER) ? (r.right - w) / 2 : 0;
          int y = (style & ACS_CENTER) ? (r.bottom - h) / 2 : 0;
          SetDIBitsToDevice(dc, x, y, w, h, 0, 0, 0, h, dib.data(), &bi, DIB_RGB_COLORS);
        }
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case ACM_OPEN: {
      Stop(hwnd, s);
      s.clip.reset();
      s.decodedFrame = -1;
      s.frame = 0;
      if (lp && !IS_INTRESOURCE(lp)) s.clip = Load(reinterpret_cast<LPCSTR>(lp));
      InvalidateRect(hwnd, nullptr, TRUE);
      if (s.clip && (style & ACS_AUTOPLAY)) SendMessage(hwnd, ACM_PLAY, static_cast<WPARAM>(-1), MAKELPARAM(0, 0xFFFF));
      return s.clip ? TRUE : FALSE;
    }
    case ACM_PLAY: {
      if (!s.clip) return FALSE;
      int last = static_cast<int>(s.clip->frames.size()) - 1;
      s.from = std::min<int>(LOWORD(lp), last);
      s.to = HIWORD(lp) == 0xFFFF ? last : std::min<int>(HIWORD(lp), last);
      s.repeatsLeft = static_cast<int>(wp) == -1 ? -1 : static_cast<int>(wp);
      s.frame = s.from;
      s.playing = true;
      UINT period = std::max<UINT>(10, s.clip->microSecondsPerFrame / 1000);
      SetTimer(hwnd, kFrameTimer, period, nullptr);
      InvalidateRect(hwnd, nullptr, TRUE);
      return TRUE;
    }
    case ACM_STOP: Stop(hwnd, s); return TRUE;
    case WM_TIMER:
      if (wp != kFrameTimer || !s.playing) break;
      if (s.frame < s.to) {
        ++s.frame;
      } else if (s.repeatsLeft == -1 || --s.repeatsLeft > 0) {
        s.frame = s.from;
      } else {
        Stop(hwnd, s);
      }
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_DESTROY: Stop(hwnd, s); return 0;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

}  // namespace gui::internal
