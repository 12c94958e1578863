// The library's device-independent bitmap: a header (with the colour table its depth needs) and pixel bits, each
// owned or borrowed, drawn stretched through DrawDib. The thumbnail items wrap their 24-bit picture memory in one.
#pragma once

#include <afxwin.h>
#include <win32/global_memory.h>

class CDib : public CObject {
  DECLARE_DYNCREATE(CDib)
 public:
  CDib() = default;
  ~CDib() override;
  CDib(const CDib&) = delete;
  CDib& operator=(const CDib&) = delete;

  // A BMP file read into owned blocks, or written (file header, header and colour table, bits); 0 with a message
  // box on failure.
  BOOL Read(CFile* file);
  BOOL Write(CFile* file);
  // Writes when storing, reads when loading, on the archive's file.
  void Serialize(CArchive& ar) override;

  // A header of the size and depth, owned by the object, its colour table zeroed; the image is left null for the
  // caller to point at pixel memory the object does not own.
  BOOL CreateHeader(int width, int height, int bitCount);
  // Draws the image stretched; 0 without a header.
  BOOL Draw(HDC dc, int x, int y, int width, int height, int srcX, int srcY, int srcWidth, int srcHeight);
  // Releases what the object owns and clears every field.
  void Empty();
  SIZE GetDimensions() const;
  // Adopts a packed DIB in memory: owned (on the heap, or as a global block) when `mustDelete` is set.
  void AttachMemory(LPVOID header, BOOL mustDelete = FALSE, HGLOBAL global = nullptr);
  // A logical palette from the colour table; 0 without one.
  BOOL MakePalette();
  UINT UsePalette(HDC dc, BOOL background = FALSE);
  // A DIB without colour table gets a copy of the system palette; 0 when it has a table or the device has none.
  BOOL SetSystemPalette(HDC dc);
  // A DIB section for the header, whose bits become the image; null without a header or when the image exists.
  HBITMAP CreateSection(HDC dc);
  // A device-dependent bitmap made from the header and bits; null without bits.
  HBITMAP CreateBitmap(HDC dc);
  BOOL IsHeaderOwned() const { return m_headerOwnership != 0; }

  // The fields, in their order.
  LPVOID m_colourTable = nullptr;
  HBITMAP m_section = nullptr;
  LPBYTE m_image = nullptr;
  LPBITMAPINFOHEADER m_header = nullptr;
  HGLOBAL m_global = nullptr;
  int m_headerOwnership = 0;  // 0 not owned, 1 on the heap, 2 a global block
  int m_imageOwnership = 0;   // 0 not owned, 1 on the heap
  DWORD m_imageSize = 0;
  int m_colourEntries = 0;
  HANDLE m_file = nullptr;
  HANDLE m_mapping = nullptr;
  LPVOID m_view = nullptr;
  HPALETTE m_palette = nullptr;

 private:
  void ComputeColourEntries();
  void ComputeImageSize();
};
