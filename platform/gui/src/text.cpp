// Fonts and text through FreeType: every face is drawn with Liberation Sans (metric-compatible with "Arial"; the
// bold face for weights of 600 and more), sized from the font's height as the platform sizes its fonts. Text is
// ANSI (Latin-1 here), anti-aliased in the text colour.
#include "internal.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

namespace gui::internal {
namespace {

// Tried in order for each face; the first folder that holds the file wins.
const char* const kFontFolders[] = {"/usr/share/fonts/truetype/liberation2", "/usr/share/fonts/truetype/liberation"};

// One rendered character at one pixel size, with its measurements in whole pixels.
struct Glyph {
  int advance = 0;
  int left = 0, top = 0;  // bitmap offset from the pen position on the baseline
  int width = 0, rows = 0;
  // Coverage from 0 to 255, one byte per pixel, row after row with no padding: the pixel at row r,
  // column c is alpha[r * width + c]. It is empty for a character without ink, such as a space.
  std::vector<uint8_t> alpha;
};

// An opened font file with its measurements in design units. A value is turned into pixels by
// multiplying by em and dividing by unitsPerEm.
struct Face {
  FT_Face face = nullptr;
  int unitsPerEm = 2048;
  int winAscent = 0, winDescent = 0, avgWidth = 0;
};

// One face at one pixel size. Glyphs are added as they are first needed.
struct Sized {
  FontMetrics metrics{};
  int em = 0;
  // A map rather than a vector of glyphs matters here: inserting leaves existing entries in place,
  // so references returned by GlyphOf survive later insertions.
  std::map<unsigned, Glyph> glyphs;
};

struct Fonts {
  FT_Library library = nullptr;
  Face faces[2];  // regular, bold
  std::map<std::pair<int, int>, Sized> sizes;  // (bold, em pixels)
};

// Loads both faces on first use and keeps them from then on. A missing font or a FreeType that
// cannot start is fatal, so the code below does not test for a null face.
Fonts& F() {
  static Fonts* fonts = nullptr;
  if (!fonts) {
    fonts = new Fonts();
    if (FT_Init_FreeType(&fonts->library)) platform::fatal("FreeType could not start");
    const char* names[2] = {"LiberationSans-Regular.ttf", "LiberationSans-Bold.ttf"};
    for (int i = 0; i < 2; ++i) {
      Face& f = fonts->faces[i];
      for (const char* folder : kFontFolders) {
        std::string path = std::string(folder) + "/" + names[i];
        // FreeType returns 0 for success, hence the negation. After a failed attempt the pointer
        // is reset, since the check after the loop relies on it being null when no folder had the
        // file.
        if (!FT_New_Face(fonts->library, path.c_str(), 0, &f.face)) break;
        f.face = nullptr;
      }
      if (!f.face) platform::fatal("font %s not found (scripts/setup.sh installs fonts-liberation2)", names[i]);
      f.unitsPerEm = f.face->units_per_EM;
      // The OS/2 table holds the ascent and descent Windows uses for its cell height. Without it
      // the general ascender and descender stand in; FreeType gives the descender as a negative
      // number, so its sign is turned.
      auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(f.face, FT_SFNT_OS2));
      f.winAscent = os2 ? os2->usWinAscent : f.face->ascender;
      f.winDescent = os2 ? os2->usWinDescent : -f.face->descender;
      f.avgWidth = os2 ? os2->xAvgCharWidth : f.unitsPerEm / 2;
    }
  }
  return *fonts;
}

// The result doubles as the index into Fonts::faces: 0 is regular, 1 is bold.
bool IsBold(const LOGFONTA& lf) { return lf.lfWeight >= 600; }

// The em size in pixels for a font height: negative = character height (the em), positive = cell height.
int EmOf(const LOGFONTA& lf) {
  Face& f = F().faces[IsBold(lf)];
  int h = lf.lfHeight;
  // A height of 0 asks for the default size and is taken as a cell of 16 pixels.
  if (h == 0) h = 16;
  if (h < 0) return std::max(1, -h);
  // The cell spans ascent plus descent, which is more than the em. With 2048 units per em and a
  // sum of 2288, a cell of 16 gives 16 * 2048 / 2288 = 14.3, so an em of 14.
  return std::max(1, static_cast<int>(std::lround(static_cast<double>(h) * f.unitsPerEm / (f.winAscent + f.winDescent))));
}

// Finds the entry for this weight and em, or builds it with its metrics and no glyphs yet. The
// reference stays valid because map nodes do not move and entries are not erased here.
Sized& SizedOf(const LOGFONTA& lf) {
  int bold = IsBold(lf);
  int em = EmOf(lf);
  Fonts& fonts = F();
  auto key = std::make_pair(bold, em);
  auto it = fonts.sizes.find(key);
  if (it != fonts.sizes.end()) return it->second;
  Sized& s = fonts.sizes[key];
  Face& f = fonts.faces[bold];
  s.em = em;
  s.metrics.ascent = static_cast<int>(std::lround(static_cast<double>(f.winAscent) * em / f.unitsPerEm));
  s.metrics.descent = static_cast<int>(std::lround(static_cast<double>(f.winDescent) * em / f.unitsPerEm));
  if (lf.lfHeight > 0) {
    // A cell height is kept exactly.
    s.metrics.descent = std::max(0, static_cast<int>(lf.lfHeight) - s.metrics.ascent);
  }
  s.metrics.height = s.metrics.ascent + s.metrics.descent;
  // The part of the line height beyond the em: a height of 16 with an em of 14 leaves 2.
  s.metrics.internalLeading = std::max(0, s.metrics.height - em);
  s.metrics.aveCharWidth = static_cast<int>(std::lround(static_cast<double>(f.avgWidth) * em / f.unitsPerEm));
  s.metrics.maxCharWidth = em;
  return s;
}

// Returns the cached glyph or renders it once through FreeType.
const Glyph& GlyphOf(const LOGFONTA& lf, unsigned char c) {
  Sized& s = SizedOf(lf);
  auto it = s.glyphs.find(c);
  if (it != s.glyphs.end()) return it->second;
  // The entry exists before the character is loaded. If loading fails, it stays cached as a blank
  // glyph with no advance and is not tried again.
  Glyph& g = s.glyphs[c];
  FT_Face face = F().faces[IsBold(lf)].face;
  // The pixel size is a setting of the FT_Face, which all sizes of that weight share. Another size
  // may have been rendered last, so it must be set before each load.
  FT_Set_Pixel_Sizes(face, 0, s.em);
  if (FT_Load_Char(face, c, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL)) return g;
  FT_GlyphSlot slot = face->glyph;
  // FreeType gives advances in 1/64 pixel; adding 32 before the shift rounds to the nearest pixel.
  // 480 (7.5 pixels) becomes 512 >> 6 = 8.
  g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
  g.left = slot->bitmap_left;
  g.top = slot->bitmap_top;
  g.width = static_cast<int>(slot->bitmap.width);
  g.rows = static_cast<int>(slot->bitmap.rows);
  g.alpha.resize(static_cast<size_t>(g.width) * g.rows);
  // The slot's buffer is reused by the next load, so the pixels are copied out. Its rows lie pitch
  // bytes apart, which can exceed the width, so they are copied one at a time.
  for (int y = 0; y < g.rows; ++y)
    std::memcpy(g.alpha.data() + static_cast<size_t>(y) * g.width, slot->bitmap.buffer + y * slot->bitmap.pitch,
                g.width);
  return g;
}

// The zeroed structure together with the LF_FACESIZE - 1 limit keeps the face name terminated, as
// strncpy alone does not do for a long name.
LOGFONTA MakeFont(int height, int weight, const char* face) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWeight = weight;
  std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  return lf;
}

}  // namespace

// The sign matters in these two: 16 is the height of the whole cell, whereas -11 in GuiFont asks
// for an em of 11 pixels.
LOGFONTA SystemFont() { return MakeFont(16, FW_BOLD, "System"); }
LOGFONTA GuiFont() { return MakeFont(-11, FW_NORMAL, "MS Sans Serif"); }

FontMetrics MetricsOf(const LOGFONTA& lf) { return SizedOf(lf).metrics; }

// Adds up the same rounded advances that DrawString moves its pen by, so measured and drawn text
// end at the same pixel. Changing one, for example to add kerning, means changing the other.
int TextWidth(const LOGFONTA& lf, const char* text, int count) {
  int w = 0;
  // Without the cast, characters from 0x80 up would be negative where char is signed and would ask
  // for the wrong glyph.
  for (int i = 0; i < count; ++i) w += GlyphOf(lf, static_cast<unsigned char>(text[i])).advance;
  return w;
}

// Here x and y are the top left corner of the line's cell, not a point on the baseline. The
// underline list holds indexes into text, for underlining single characters when the font itself
// is not underlined.
void DrawString(DeviceContext& dc, const LOGFONTA& lf, int x, int y, const char* text, int count, COLORREF color,
                const std::vector<int>& underline) {
  const FontMetrics& m = SizedOf(lf).metrics;
  uint32_t ink = ToPixel(color);
  int pen = x;
  int baseline = y + m.ascent;
  for (int i = 0; i < count; ++i) {
    const Glyph& g = GlyphOf(lf, static_cast<unsigned char>(text[i]));
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.width; ++c) {
        int a = g.alpha[static_cast<size_t>(r) * g.width + c];
        // A glyph's top is counted upwards from the baseline. With y = 10 and an ascent of 13 the
        // baseline is 23, so a glyph with top 9 starts at row 14.
        if (a) BlendPixel(dc, pen + g.left + c, baseline - g.top + r, ink, a);
      }
    bool under = lf.lfUnderline || std::find(underline.begin(), underline.end(), i) != underline.end();
    // The line covers the full advance rather than the inked width, so the underlines of
    // neighbouring characters join up.
    if (under) FillSpan(dc, pen, pen + g.advance, baseline + 1, ink);
    pen += g.advance;
  }
}

}  // namespace gui::internal

using namespace gui::internal;

// ---- Fonts ---------------------------------------------------------------------------------------------------

WINGDIAPI HFONT WINAPI CreateFontIndirectA(const LOGFONTA* lf) {
  if (!lf) return nullptr;
  GdiObject* o = NewObject(OBJ_FONT);
  o->font = *lf;
  // The caller's name may fill the whole array without a NUL, so the copy is terminated by force.
  o->font.lfFaceName[LF_FACESIZE - 1] = 0;
  return HandleOf<HFONT>(o);
}
WINGDIAPI HFONT WINAPI CreateFontIndirect(const LOGFONTA* lf) { return CreateFontIndirectA(lf); }

WINGDIAPI HFONT WINAPI CreateFontA(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                                   DWORD underline, DWORD strike, DWORD charset, DWORD outPrecision,
                                   DWORD clipPrecision, DWORD quality, DWORD pitch, LPCSTR face) {
  LOGFONTA lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = static_cast<BYTE>(italic);
  lf.lfUnderline = static_cast<BYTE>(underline);
  lf.lfStrikeOut = static_cast<BYTE>(strike);
  lf.lfCharSet = static_cast<BYTE>(charset);
  lf.lfOutPrecision = static_cast<BYTE>(outPrecision);
  lf.lfClipPrecision = static_cast<BYTE>(clipPrecision);
  lf.lfQuality = static_cast<BYTE>(quality);
  lf.lfPitchAndFamily = static_cast<BYTE>(pitch);
  // With no face given, the name stays empty from the initialiser.
  if (face) std::strncpy(lf.lfFaceName, face, LF_FACESIZE - 1);
  return CreateFontIndirectA(&lf);
}
WINGDIAPI HFONT WINAPI CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic,
                                  DWORD underline, DWORD strike, DWORD charset, DWORD outPrecision,
                                  DWORD clipPrecision, DWORD quality, DWORD pitch, LPCSTR face) {
  return CreateFontA(height, width, escapement, orientation, weight, italic, underline, strike, charset, outPrecision,
                     clipPrecision, quality, pitch, face);
}

WINGDIAPI BOOL WINAPI GetTextMetricsA(HDC hdc, LPTEXTMETRICA tm) {
  DeviceContext* dc = Context(hdc, "GetTextMetrics");
  if (!dc || !tm) return FALSE;
  const LOGFONTA& lf = FontOf(*dc);
  FontMetrics m = MetricsOf(lf);
  // Fields that are not set below read as zero, external leading among them.
  std::memset(tm, 0, sizeof *tm);
  tm->tmHeight = m.height;
  tm->tmAscent = m.ascent;
  tm->tmDescent = m.descent;
  tm->tmInternalLeading = m.internalLeading;
  tm->tmAveCharWidth = m.aveCharWidth;
  tm->tmMaxCharWidth = m.maxCharWidth;
  // A weight of 0 means "don't care" and is reported as normal.
  tm->tmWeight = lf.lfWeight ? lf.lfWeight : FW_NORMAL;
  tm->tmDigitizedAspectX = tm->tmDigitizedAspectY = 96;
  tm->tmFirstChar = 0x20;
  tm->tmLastChar = 0xFF;
  tm->tmDefaultChar = '?';
  tm->tmBreakChar = ' ';
  tm->tmPitchAndFamily = VARIABLE_PITCH | FF_SWISS | 0x06;  // TMPF_VECTOR | TMPF_TRUETYPE
  return TRUE;
}
WINGDIAPI BOOL WINAPI GetTextMetrics(HDC hdc, LPTEXTMETRICA tm) { return GetTextMetricsA(hdc, tm); }

// ---- Writing -------------------------------------------------------------------------------------------------

WINGDIAPI BOOL WINAPI GetTextExtentPoint32A(HDC hdc, LPCSTR text, int count, LPSIZE size) {
  DeviceContext* dc = Context(hdc, "GetTextExtentPoint32");
  // A null text is accepted with a count of 0, which measures a width of 0 and the full line
  // height.
  if (!dc || !size || count < 0 || (count && !text)) return FALSE;
  const LOGFONTA& lf = FontOf(*dc);
  size->cx = TextWidth(lf, text, count);
  size->cy = MetricsOf(lf).height;
  return TRUE;
}
WINGDIAPI BOOL WINAPI GetTextExtentPoint32(HDC hdc, LPCSTR text, int count, LPSIZE size) {
  return GetTextExtentPoint32A(hdc, text, count, size);
}

WINGDIAPI BOOL WINAPI ExtTextOutA(HDC hdc, int x, int y, UINT options, const RECT* r, LPCSTR text, UINT count,
                                  const INT*) {
  DeviceContext* dc = Ready(hdc, "ExtTextOut");
  if (!dc || (count && !text)) return FALSE;
  const LOGFONTA& lf = FontOf(*dc);
  FontMetrics m = MetricsOf(lf);
  int width = TextWidth(lf, text, static_cast<int>(count));
  // TA_CENTER (6) contains the bit of TA_RIGHT (2), so both are masked out together and compared
  // for equality. Testing the TA_RIGHT bit alone would take centred text for right-aligned.
  UINT h = dc->textAlign & (TA_RIGHT | TA_CENTER);
  if (h == TA_CENTER)
    x -= width / 2;
  else if (h == TA_RIGHT)
    x -= width;
  // TA_BASELINE (24) likewise contains the bit of TA_BOTTOM (8), so the full baseline value has to
  // be tested first. Whatever the alignment, y ends up as the top of the cell, as DrawString
  // expects.
  if ((dc->textAlign & TA_BASELINE) == TA_BASELINE)
    y -= m.ascent;
  else if (dc->textAlign & TA_BOTTOM)
    y -= m.height;
  // The clip and the raster operation are changed only for this call. Both must be put back before
  // returning, or later drawing in this context would inherit them.
  std::optional<Region> savedClip = dc->clip;
  if (r && (options & ETO_CLIPPED)) {
    Region box = Region::Rect(r->left, r->top, r->right, r->bottom);
    // The rectangle can only narrow an existing clip, so the two are intersected; with no clip
    // set, the rectangle becomes the clip.
    dc->clip = dc->clip ? Region::Combine(*dc->clip, box, RGN_AND) : box;
  }
  int rop = dc->rop2;
  // Text does not take part in the raster operation, so a context left in a mode such as XOR still
  // gets plain copied pixels.
  dc->rop2 = R2_COPYPEN;
  // Painting goes from back to front: the caller's rectangle, then the text's own cell when the
  // background is opaque, then the ink. The two fills are independent, and the cell may reach
  // beyond the rectangle unless ETO_CLIPPED is set.
  if (r && (options & ETO_OPAQUE)) FillRectPixels(*dc, *r, ToPixel(dc->bkColor));
  if (dc->bkMode == OPAQUE) FillRectPixels(*dc, {x, y, x + width, y + m.height}, ToPixel(dc->bkColor));
  DrawString(*dc, lf, x, y, text, static_cast<int>(count), dc->textColor);
  dc->rop2 = rop;
  dc->clip = savedClip;
  return TRUE;
}
WINGDIAPI BOOL WINAPI ExtTextOut(HDC hdc, int x, int y, UINT options, const RECT* r, LPCSTR text, UINT count,
                                 const INT* dx) {
  return ExtTextOutA(hdc, x, y, options, r, text, count, dx);
}

WINGDIAPI BOOL WINAPI TextOutA(HDC hdc, int x, int y, LPCSTR text, int count) {
  // ExtTextOutA takes an unsigned count, in which a negative number would turn into a huge length.
  if (count < 0) return FALSE;
  return ExtTextOutA(hdc, x, y, 0, nullptr, text, static_cast<UINT>(count), nullptr);
}
WINGDIAPI BOOL WINAPI TextOut(HDC hdc, int x, int y, LPCSTR text, int count) { return TextOutA(hdc, x, y, text, count); }

namespace {

// One laid-out line as it will be drawn: the prefixes are already gone, underline indexes into
// text, and width is in pixels.
struct Line {
  std::string text;
  std::vector<int> underline;
  int width = 0;
};

// Strips "&" prefixes ("&&" is a literal "&") and notes which characters to underline.
Line Prefixed(const std::string& raw, bool prefix) {
  // "&Save && Exit" becomes "Save & Exit" with index 0 underlined. A lone "&" at the very end has
  // nothing to mark and stays in the text. The width is left at 0 for the caller to fill in.
  Line l;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (prefix && raw[i] == '&' && i + 1 < raw.size()) {
      ++i;
      if (raw[i] != '&') l.underline.push_back(static_cast<int>(l.text.size()));
    }
    l.text += raw[i];
  }
  return l;
}

// Splits the text into paragraphs, then each paragraph into lines no wider than maxWidth if word
// breaking applies. At least one line comes back, even for empty text, so DrawTextA measures a
// full line height for it.
std::vector<Line> LayOut(const LOGFONTA& lf, const std::string& text, UINT format, int maxWidth) {
  std::vector<std::string> paragraphs;
  if (format & DT_SINGLELINE) {
    // Line ends are dropped without a space in their place: "a\r\nb" is drawn as "ab".
    std::string one;
    for (char c : text)
      if (c != '\r' && c != '\n') one += c;
    paragraphs.push_back(one);
  } else {
    std::string cur;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r') continue;
      if (text[i] == '\n') {
        paragraphs.push_back(cur);
        cur.clear();
        continue;
      }
      cur += text[i];
    }
    // Text after the last line feed counts even when it is empty, so "a\n" makes two paragraphs.
    paragraphs.push_back(cur);
  }
  bool prefix = !(format & DT_NOPREFIX);
  std::vector<Line> lines;
  for (const std::string& p : paragraphs) {
    // DT_SINGLELINE overrides DT_WORDBREAK.
    if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE)) {
      Line l = Prefixed(p, prefix);
      l.width = TextWidth(lf, l.text.data(), static_cast<int>(l.text.size()));
      lines.push_back(l);
      continue;
    }
    // Breaks between words; a word wider than the line is cut where it no longer fits.
    auto width = [&](const std::string& raw) {
      // Lines are broken on the raw text, but measured with the prefixes stripped, since an "&"
      // marker takes up no room on screen.
      Line l = Prefixed(raw, prefix);
      return TextWidth(lf, l.text.data(), static_cast<int>(l.text.size()));
    };
    std::vector<std::string> words;
    // Runs of spaces collapse, because empty pieces are not stored; the words are joined again
    // with a single space. The loop allows i to equal the length, and next + 1 then carries it
    // past the end and stops it.
    for (size_t i = 0; i <= p.size();) {
      size_t next = p.find(' ', i);
      if (next == std::string::npos) next = p.size();
      if (next > i) words.push_back(p.substr(i, next - i));
      i = next + 1;
    }
    std::string current;
    auto flush = [&] {
      Line l = Prefixed(current, prefix);
      l.width = TextWidth(lf, l.text.data(), static_cast<int>(l.text.size()));
      lines.push_back(l);
      current.clear();
    };
    // Taken by value because an overlong word is shortened piece by piece below.
    for (std::string word : words) {
      std::string joined = current.empty() ? word : current + " " + word;
      if (width(joined) <= maxWidth) {
        current = joined;
        continue;
      }
      if (!current.empty()) flush();
      // Each pass removes at least one character, and a single character is accepted even if it is
      // too wide. The loop therefore ends for a maxWidth of 0 or less as well.
      while (width(word) > maxWidth && word.size() > 1) {
        size_t cut = 1;
        while (cut + 1 < word.size() && width(word.substr(0, cut + 1)) <= maxWidth) ++cut;
        current = word.substr(0, cut);
        flush();
        word = word.substr(cut);
      }
      // What is left of a cut word opens the next line, and following words may still join it.
      current = word;
    }
    // A paragraph without words still produces one empty line, which keeps blank lines in the
    // text.
    if (!current.empty() || words.empty()) flush();
  }
  return lines;
}

}  // namespace

WINUSERAPI int WINAPI DrawTextA(HDC hdc, LPCSTR text, int count, LPRECT r, UINT format) {
  DeviceContext* dc = Ready(hdc, "DrawText");
  if (!dc || !r || !text) return 0;
  // A negative count means the text is NUL-terminated; otherwise exactly count characters are
  // taken.
  std::string s = count < 0 ? std::string(text) : std::string(text, static_cast<size_t>(count));
  const LOGFONTA& lf = FontOf(*dc);
  FontMetrics m = MetricsOf(lf);
  std::vector<Line> lines = LayOut(lf, s, format, r->right - r->left);
  int height = m.height * static_cast<int>(lines.size());
  // Measures only and draws nothing. The bottom edge is set to the height of the lines.
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const Line& l : lines) widest = std::max(widest, l.width);
    // Wrapped text keeps the caller's width, except where a line came out wider, as a single
    // character too big for the box does. Unwrapped text shrinks or widens the rectangle to its
    // longest line.
    if (!(format & DT_WORDBREAK) || (format & DT_SINGLELINE) || widest > r->right - r->left) r->right = r->left + widest;
    r->bottom = r->top + height;
    return height;
  }
  int y = r->top;
  if (format & DT_SINGLELINE) {
    // Vertical alignment applies to single lines only. In a box from 10 to 40 with a line height
    // of 16, the text starts at 10 + (30 - 16) / 2 = 17.
    if (format & DT_VCENTER)
      y = r->top + (r->bottom - r->top - m.height) / 2;
    else if (format & DT_BOTTOM)
      y = r->bottom - m.height;
  }
  std::optional<Region> savedClip = dc->clip;
  // Unlike ExtTextOutA, clipping to the rectangle is the default here and must be turned off by
  // flag.
  if (!(format & DT_NOCLIP)) {
    Region box = Region::Rect(r->left, r->top, r->right, r->bottom);
    dc->clip = dc->clip ? Region::Combine(*dc->clip, box, RGN_AND) : box;
  }
  int rop = dc->rop2;
  dc->rop2 = R2_COPYPEN;
  for (const Line& l : lines) {
    int x = r->left;
    // Each line is aligned by its own width. A centred line wider than the box starts left of it,
    // and the clip then cuts both ends.
    if (format & DT_CENTER)
      x = r->left + (r->right - r->left - l.width) / 2;
    else if (format & DT_RIGHT)
      x = r->right - l.width;
    if (dc->bkMode == OPAQUE) FillRectPixels(*dc, {x, y, x + l.width, y + m.height}, ToPixel(dc->bkColor));
    DrawString(*dc, lf, x, y, l.text.data(), static_cast<int>(l.text.size()), dc->textColor, l.underline);
    y += m.height;
  }
  dc->rop2 = rop;
  dc->clip = savedClip;
  return height;
}
WINUSERAPI int WINAPI DrawText(HDC hdc, LPCSTR text, int count, LPRECT r, UINT format) {
  return DrawTextA(hdc, text, count, r, format);
}
