// The DIB class: header and bits with their ownership, drawing through DrawDib.
#include "dib.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

// Dynamically creatable with schema 0. The class is not entered in the class library's registry of serialisable
// classes: that registry outlives a module that is unloaded.
CObject* PASCAL CDib::CreateObject() { return new CDib; }
AFX_IMPLEMENT_RUNTIMECLASS(CDib, CObject, 0, &CDib::CreateObject)

namespace {

#pragma pack(push, 2)
// Packed to 2 bytes because the file has size at offset 2; natural alignment would move it to 4
// and make the record 16 bytes.
struct BmpFileHeader {
  WORD type;
  DWORD size;
  WORD reserved1;
  WORD reserved2;
  DWORD offBits;
};
#pragma pack(pop)
static_assert(sizeof(BmpFileHeader) == 14);

constexpr WORD kBitmapMark = 0x4D42;  // "BM"

// The file facilities' failures: a message box without owner and with the system's caption.
void ShowFailure(const char* text) { MessageBoxA(nullptr, text, nullptr, MB_OK); }

}  // namespace

CDib::~CDib() { Empty(); }

// The old contents go first, so a FALSE result leaves the object empty, not with its former
// picture.
BOOL CDib::Read(CFile* file) {
  Empty();
  BmpFileHeader head = {};
  try {
    if (file->Read(&head, sizeof head) != sizeof head) {
      ShowFailure("read error 1");
      return FALSE;
    }
    if (head.type != kBitmapMark) {
      ShowFailure("Invalid bitmap file");
      return FALSE;
    }
    // The header and colour table run from the end of the file header to the bits; both must fit the file.
    const DWORD length = file->GetLength();
    // The smallest offset is 14 + 40 = 54. A lower one would leave no room for the info header,
    // and below 14 the unsigned subtraction that follows would wrap.
    if (head.offBits < sizeof head + sizeof(BITMAPINFOHEADER) || head.offBits > length) {
      ShowFailure("Invalid bitmap file");
      return FALSE;
    }
    const DWORD headerBytes = head.offBits - sizeof head;
    auto* header = new uint8_t[headerBytes];
    m_header = reinterpret_cast<LPBITMAPINFOHEADER>(header);
    // Set before the read, so that Empty in the handler frees the block when the read fails.
    m_headerOwnership = 1;
    if (file->Read(header, headerBytes) != headerBytes) throw new CFileException(CFileException::endOfFile);
    m_colourTable = header + sizeof(BITMAPINFOHEADER);
    ComputeImageSize();
    // The subtraction cannot wrap, because offBits was checked against length above. The size is
    // tested before it is allocated.
    if (m_imageSize == 0 || m_imageSize > length - head.offBits) throw new CFileException(CFileException::endOfFile);
    m_image = new uint8_t[m_imageSize];
    m_imageOwnership = 1;
    if (file->Read(m_image, m_imageSize) != m_imageSize) throw new CFileException(CFileException::endOfFile);
  } catch (CFileException* error) {
    delete error;
    ShowFailure("Read error 1");
    Empty();
    return FALSE;
  }
  ComputeColourEntries();
  MakePalette();
  return TRUE;
}

BOOL CDib::Write(CFile* file) {
  if (m_header == nullptr) return FALSE;
  const DWORD colours = DWORD(m_colourEntries) * sizeof(RGBQUAD);
  // 54 is the 14-byte file header plus the 40-byte info header. With 256 colours the bits start at
  // 1024 + 54 = 1078.
  BmpFileHeader head = {kBitmapMark, m_imageSize + colours + 54, 0, 0, colours + 54};
  try {
    // The header with its colour table, then the bits wherever they are: for a packed DIB this is one block,
    // and a header over borrowed bits is not read past its end.
    file->Write(&head, sizeof head);
    file->Write(m_header, sizeof(BITMAPINFOHEADER) + colours);
    if (m_image != nullptr) file->Write(m_image, m_imageSize);
  } catch (CFileException* error) {
    delete error;
    ShowFailure("write error");
    return FALSE;
  }
  return TRUE;
}

void CDib::Serialize(CArchive& ar) {
  // Read and Write go to the file directly, past the archive's buffer; the flush brings the file
  // position in step with the archive first.
  ar.Flush();
  if (ar.IsStoring()) {
    Write(ar.GetFile());
  } else {
    Read(ar.GetFile());
  }
}

void CDib::ComputeColourEntries() {
  if (m_header == nullptr) return;
  // A count in the header wins over the depth: an 8-bit picture with biClrUsed 16 has 16 entries,
  // with 0 it has 256.
  if (m_header->biClrUsed != 0) {
    m_colourEntries = static_cast<int>(m_header->biClrUsed);
    return;
  }
  switch (m_header->biBitCount) {
    case 1: m_colourEntries = 2; break;
    case 4: m_colourEntries = 16; break;
    case 8: m_colourEntries = 256; break;
    case 16:
    case 24:
    case 32: m_colourEntries = 0; break;
    default: break;
  }
}

void CDib::ComputeImageSize() {
  if (m_header == nullptr) return;
  if (m_header->biSizeImage != 0) {
    m_imageSize = m_header->biSizeImage;
    return;
  }
  // Rows are rounded up to 4 bytes: 101 pixels of 24 bits are 2424 bits, (2424 + 31) / 32 = 76
  // words, 304 bytes. The height of a top-down picture is negative, hence the absolute value.
  const uint64_t rowBytes = ((uint64_t(m_header->biBitCount) * uint32_t(std::abs(m_header->biWidth)) + 31) / 32) * 4;
  m_imageSize = static_cast<DWORD>(rowBytes * uint32_t(std::abs(m_header->biHeight)));
}

// Makes a header with a black colour table and no bits, the state CreateSection needs.
BOOL CDib::CreateHeader(int width, int height, int bitCount) {
  Empty();
  int entries = 0;
  if (bitCount == 1) entries = 2;
  else if (bitCount == 4) entries = 16;
  else if (bitCount == 8) entries = 256;
  const size_t bytes = sizeof(BITMAPINFOHEADER) + size_t(entries) * sizeof(RGBQUAD);
  // The parentheses zero the block. With biClrUsed and biSizeImage at 0, the two Compute calls
  // below derive their results from the depth and dimensions.
  auto* block = new (std::nothrow) uint8_t[bytes]();
  if (block == nullptr) return FALSE;
  m_header = reinterpret_cast<LPBITMAPINFOHEADER>(block);
  m_header->biSize = sizeof(BITMAPINFOHEADER);
  m_header->biWidth = width;
  m_header->biHeight = height;
  m_header->biPlanes = 1;
  m_header->biBitCount = static_cast<WORD>(bitCount);
  m_header->biCompression = BI_RGB;
  m_headerOwnership = 1;
  m_colourTable = block + sizeof(BITMAPINFOHEADER);
  ComputeColourEntries();
  ComputeImageSize();
  m_image = nullptr;
  return TRUE;
}

BOOL CDib::Draw(HDC dc, int x, int y, int width, int height, int srcX, int srcY, int srcWidth, int srcHeight) {
  if (m_header == nullptr) return FALSE;
  // Selected as a background palette, matching DDF_BACKGROUNDPAL below, so that drawing does not
  // claim the system palette for the foreground.
  if (m_palette != nullptr) SelectPalette(dc, m_palette, TRUE);
  HDRAWDIB drawer = DrawDibOpen();
  DrawDibDraw(drawer, dc, x, y, width, height, m_header, m_image, srcX, srcY, srcWidth, srcHeight,
              DDF_HALFTONE | DDF_BACKGROUNDPAL);
  DrawDibClose(drawer);
  return TRUE;
}

void CDib::Empty() {
  m_view = nullptr;
  m_mapping = nullptr;
  m_file = nullptr;
  // Ownership 1 is memory from new[], 2 a locked global block, 0 borrowed memory that is left
  // alone. In a packed DIB the bits lie in the header's block, so their own ownership stays 0 and
  // nothing is freed twice.
  if (m_headerOwnership == 1) {
    delete[] reinterpret_cast<uint8_t*>(m_header);
  } else if (m_headerOwnership == 2 && m_global != nullptr) {
    GlobalUnlock(m_global);
    GlobalFree(m_global);
  }
  if (m_imageOwnership == 1) delete[] m_image;
  if (m_palette != nullptr) DeleteObject(m_palette);
  // Deleting the section also releases the bits m_image points to after CreateSection.
  if (m_section != nullptr) DeleteObject(m_section);
  m_colourTable = nullptr;
  m_section = nullptr;
  m_image = nullptr;
  m_header = nullptr;
  m_global = nullptr;
  // Resetting the flags along with the pointers lets Empty run again, as it does before each new
  // content and in the destructor.
  m_headerOwnership = 0;
  m_imageOwnership = 0;
  m_imageSize = 0;
  m_colourEntries = 0;
  m_palette = nullptr;
}

SIZE CDib::GetDimensions() const {
  if (m_header == nullptr) return SIZE{0, 0};
  return SIZE{m_header->biWidth, m_header->biHeight};
}

// Takes a packed DIB: header, colour table and bits in one block. With mustDelete the block must
// come from new uint8_t[], or be the locked memory of global; otherwise it stays the caller's and
// must outlive its use here.
void CDib::AttachMemory(LPVOID header, BOOL mustDelete, HGLOBAL global) {
  Empty();
  m_header = static_cast<LPBITMAPINFOHEADER>(header);
  if (mustDelete) {
    m_headerOwnership = global != nullptr ? 2 : 1;
    m_global = global;
  }
  if (m_header == nullptr) return;
  ComputeColourEntries();
  ComputeImageSize();
  m_colourTable = reinterpret_cast<uint8_t*>(m_header) + sizeof(BITMAPINFOHEADER);
  // Needs the entry count computed above: with 256 colours the bits begin 40 + 1024 = 1064 bytes
  // after the header.
  m_image = static_cast<LPBYTE>(m_colourTable) + size_t(m_colourEntries) * sizeof(RGBQUAD);
  MakePalette();
}

BOOL CDib::MakePalette() {
  // Pictures without a colour table get no palette, and UsePalette then returns 0.
  if (m_colourEntries == 0 || m_colourTable == nullptr) return FALSE;
  if (m_palette != nullptr) DeleteObject(m_palette);
  std::vector<uint8_t> block(sizeof(LOGPALETTE) + size_t(m_colourEntries) * sizeof(PALETTEENTRY));
  auto* palette = reinterpret_cast<LOGPALETTE*>(block.data());
  palette->palVersion = 0x300;
  palette->palNumEntries = static_cast<WORD>(m_colourEntries);
  const auto* colours = static_cast<const RGBQUAD*>(m_colourTable);
  for (int i = 0; i < m_colourEntries; ++i) {
    // The table stores blue, green, red and the palette red, green, blue, so the fields are copied
    // by name and not as a block.
    palette->palPalEntry[i] = {colours[i].rgbRed, colours[i].rgbGreen, colours[i].rgbBlue, 0};
  }
  m_palette = CreatePalette(palette);
  return TRUE;
}

UINT CDib::UsePalette(HDC dc, BOOL background) {
  if (m_palette == nullptr) return 0;
  SelectPalette(dc, m_palette, background);
  return RealizePalette(dc);
}

BOOL CDib::SetSystemPalette(HDC dc) {
  // Only for pictures without colours of their own; a palette made from a colour table is not
  // replaced.
  if (m_colourEntries != 0) return FALSE;
  if ((GetDeviceCaps(dc, RASTERCAPS) & RC_PALETTE) == 0) return FALSE;
  int entries = GetDeviceCaps(dc, SIZEPALETTE);
  if (entries == 0) entries = GetDeviceCaps(dc, NUMCOLORS);
  // Device queries can give -1 or more colours than a palette of this kind holds, so the count is
  // bounded before it sizes the block.
  if (entries <= 0 || entries > 256) return FALSE;
  std::vector<uint8_t> block(sizeof(LOGPALETTE) + size_t(entries) * sizeof(PALETTEENTRY));
  auto* palette = reinterpret_cast<LOGPALETTE*>(block.data());
  palette->palVersion = 0x300;
  palette->palNumEntries = static_cast<WORD>(entries);
  GetSystemPaletteEntries(dc, 0, UINT(entries), palette->palPalEntry);
  if (m_palette != nullptr) DeleteObject(m_palette);
  m_palette = CreatePalette(palette);
  return TRUE;
}

HBITMAP CDib::CreateBitmap(HDC dc) {
  if (m_imageSize == 0 || m_header == nullptr || m_image == nullptr) return nullptr;
  // CBM_INIT copies the bits into a new device bitmap. The object does not keep the handle, so the
  // caller has to delete it.
  return CreateDIBitmap(dc, m_header, CBM_INIT, m_image, reinterpret_cast<const BITMAPINFO*>(m_header),
                        DIB_RGB_COLORS);
}

HBITMAP CDib::CreateSection(HDC dc) {
  // Works only on a header without bits, as CreateHeader leaves it. After a success m_image is
  // set, so a second call returns null.
  if (m_header == nullptr || m_image != nullptr) return nullptr;
  void* bits = nullptr;
  m_section = CreateDIBSection(dc, reinterpret_cast<const BITMAPINFO*>(m_header), DIB_RGB_COLORS, &bits, nullptr, 0);
  if (m_section != nullptr) m_image = static_cast<LPBYTE>(bits);
  // The object keeps the section and deletes it in Empty, so the caller must not delete the handle
  // or use it after that.
  return m_section;
}
