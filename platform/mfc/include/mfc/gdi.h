// The library's drawing classes: thin owners of GDI objects (pens, brushes, fonts, bitmaps, regions, palettes)
// and of device contexts (a memory context, a window's paint, client and whole-window contexts).
//
// An object made by a Create call deletes its GDI object when it is destroyed. Pointers to wrappers that a call
// hands back for a handle the program did not wrap (the object a SelectObject replaced, a context from a
// handle) are temporary: valid until the message being handled returns.
#pragma once

#include <mfc/strings.h>

class CWnd;
class CDC;

class AFX_API CGdiObject : public CObject {
  DECLARE_DYNAMIC(CGdiObject)
 public:
  CGdiObject() = default;
  ~CGdiObject() override;
  HGDIOBJ m_hObject = nullptr;

  operator HGDIOBJ() const { return m_hObject; }  // NOLINT
  HGDIOBJ GetSafeHandle() const { return m_hObject; }
  BOOL Attach(HGDIOBJ object);
  HGDIOBJ Detach();
  // Deletes the GDI object (FALSE when there is none or it is still selected somewhere).
  BOOL DeleteObject();
  int GetObject(int size, LPVOID buffer) const;
  BOOL CreateStockObject(int index);
  // The wrapper of a handle: the program's own when it wrapped it, else a temporary one.
  static CGdiObject* PASCAL FromHandle(HGDIOBJ object);
};

class AFX_API CPen : public CGdiObject {
  DECLARE_DYNAMIC(CPen)
 public:
  CPen() = default;
  CPen(int style, int width, COLORREF color);
  BOOL CreatePen(int style, int width, COLORREF color);
  operator HPEN() const { return reinterpret_cast<HPEN>(m_hObject); }  // NOLINT
  static CPen* PASCAL FromHandle(HPEN pen) { return static_cast<CPen*>(CGdiObject::FromHandle(pen)); }
};

class AFX_API CBrush : public CGdiObject {
  DECLARE_DYNAMIC(CBrush)
 public:
  CBrush() = default;
  explicit CBrush(COLORREF color);
  BOOL CreateSolidBrush(COLORREF color);
  BOOL CreateSysColorBrush(int index);
  operator HBRUSH() const { return reinterpret_cast<HBRUSH>(m_hObject); }  // NOLINT
  static CBrush* PASCAL FromHandle(HBRUSH brush) { return static_cast<CBrush*>(CGdiObject::FromHandle(brush)); }
};

class AFX_API CFont : public CGdiObject {
  DECLARE_DYNAMIC(CFont)
 public:
  BOOL CreateFont(int height, int width, int escapement, int orientation, int weight, BYTE italic, BYTE underline,
                  BYTE strikeOut, BYTE charSet, BYTE outPrecision, BYTE clipPrecision, BYTE quality,
                  BYTE pitchAndFamily, LPCSTR faceName);
  BOOL CreateFontIndirect(const LOGFONT* font);
  // A font of `pointSize` tenths of a point on the screen.
  BOOL CreatePointFont(int pointSize, LPCSTR faceName, CDC* dc = nullptr);
  operator HFONT() const { return reinterpret_cast<HFONT>(m_hObject); }  // NOLINT
  static CFont* PASCAL FromHandle(HFONT font) { return static_cast<CFont*>(CGdiObject::FromHandle(font)); }
};

class AFX_API CBitmap : public CGdiObject {
  DECLARE_DYNAMIC(CBitmap)
 public:
  // A bitmap resource of the calling module.
  BOOL LoadBitmap(UINT id) { return LoadBitmapFrom(AfxGetResourceHandle(), id); }
  BOOL LoadBitmapFrom(HINSTANCE module, UINT id);
  BOOL CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
  BOOL CreateCompatibleBitmap(CDC* dc, int width, int height);
  int GetBitmap(BITMAP* info) const { return GetObject(sizeof(BITMAP), info); }
  operator HBITMAP() const { return reinterpret_cast<HBITMAP>(m_hObject); }  // NOLINT
  static CBitmap* PASCAL FromHandle(HBITMAP bitmap) {
    return static_cast<CBitmap*>(CGdiObject::FromHandle(bitmap));
  }
};

class AFX_API CRgn : public CGdiObject {
  DECLARE_DYNAMIC(CRgn)
 public:
  BOOL CreateRectRgn(int left, int top, int right, int bottom);
  BOOL CreateRectRgnIndirect(LPCRECT rect);
  BOOL CreateEllipticRgn(int left, int top, int right, int bottom);
  BOOL CreatePolygonRgn(const POINT* points, int count, int fillMode);
  int CombineRgn(const CRgn* a, const CRgn* b, int mode);
  int OffsetRgn(int dx, int dy);
  BOOL PtInRegion(int x, int y) const;
  BOOL PtInRegion(POINT p) const { return PtInRegion(p.x, p.y); }
  int GetRgnBox(LPRECT rect) const;
  operator HRGN() const { return reinterpret_cast<HRGN>(m_hObject); }  // NOLINT
  static CRgn* PASCAL FromHandle(HRGN region) { return static_cast<CRgn*>(CGdiObject::FromHandle(region)); }
};

class AFX_API CPalette : public CGdiObject {
  DECLARE_DYNAMIC(CPalette)
 public:
  BOOL CreatePalette(const LOGPALETTE* palette);
  operator HPALETTE() const { return reinterpret_cast<HPALETTE>(m_hObject); }  // NOLINT
  static CPalette* PASCAL FromHandle(HPALETTE palette) {
    return static_cast<CPalette*>(CGdiObject::FromHandle(palette));
  }
};

class AFX_API CDC : public CObject {
  DECLARE_DYNAMIC(CDC)
 public:
  CDC() = default;
  ~CDC() override;
  HDC m_hDC = nullptr;
  HDC m_hAttribDC = nullptr;

  operator HDC() const { return m_hDC; }  // NOLINT
  HDC GetSafeHdc() const { return m_hDC; }
  BOOL Attach(HDC dc);
  HDC Detach();
  static CDC* PASCAL FromHandle(HDC dc);
  BOOL CreateCompatibleDC(CDC* dc);
  BOOL DeleteDC();
  int SaveDC();
  BOOL RestoreDC(int saved);
  int GetDeviceCaps(int index) const;

  // Each answers the wrapper of the object it replaced (temporary unless the program wrapped it).
  CPen* SelectObject(CPen* pen);
  CBrush* SelectObject(CBrush* brush);
  CFont* SelectObject(CFont* font);
  CBitmap* SelectObject(CBitmap* bitmap);
  CGdiObject* SelectObject(CGdiObject* object);
  // For a region: the kind of the resulting clip region.
  int SelectObject(CRgn* region);
  CGdiObject* SelectStockObject(int index);
  CPalette* SelectPalette(CPalette* palette, BOOL background);
  UINT RealizePalette();
  int SelectClipRgn(CRgn* region);
  int IntersectClipRect(int left, int top, int right, int bottom);
  int GetClipBox(LPRECT rect) const;

  BOOL BitBlt(int x, int y, int width, int height, CDC* source, int xSource, int ySource, DWORD rop);
  BOOL StretchBlt(int x, int y, int width, int height, CDC* source, int xSource, int ySource, int widthSource,
                  int heightSource, DWORD rop);
  BOOL PatBlt(int x, int y, int width, int height, DWORD rop);
  COLORREF GetPixel(int x, int y) const;
  COLORREF SetPixel(int x, int y, COLORREF color);

  void FillRect(LPCRECT rect, CBrush* brush);
  void FillSolidRect(LPCRECT rect, COLORREF color);
  void FillSolidRect(int x, int y, int width, int height, COLORREF color);
  void FrameRect(LPCRECT rect, CBrush* brush);
  void DrawFocusRect(LPCRECT rect);
  BOOL FillRgn(CRgn* region, CBrush* brush);
  BOOL Rectangle(int left, int top, int right, int bottom);
  BOOL Rectangle(LPCRECT rect) { return Rectangle(rect->left, rect->top, rect->right, rect->bottom); }
  BOOL Ellipse(int left, int top, int right, int bottom);
  BOOL Ellipse(LPCRECT rect) { return Ellipse(rect->left, rect->top, rect->right, rect->bottom); }
  BOOL Polygon(const POINT* points, int count);
  CPoint MoveTo(int x, int y);
  CPoint MoveTo(POINT p) { return MoveTo(p.x, p.y); }
  BOOL LineTo(int x, int y);
  BOOL LineTo(POINT p) { return LineTo(p.x, p.y); }
  int SetPolyFillMode(int mode);
  int SetROP2(int mode);

  int SetBkMode(int mode);
  COLORREF SetBkColor(COLORREF color);
  COLORREF SetTextColor(COLORREF color);
  UINT SetTextAlign(UINT align);
  BOOL TextOut(int x, int y, LPCSTR text, int length);
  BOOL TextOut(int x, int y, const CString& text) { return TextOut(x, y, text, text.GetLength()); }
  int DrawText(LPCSTR text, int length, LPRECT rect, UINT format);
  int DrawText(const CString& text, LPRECT rect, UINT format) {
    return DrawText(text, text.GetLength(), rect, format);
  }
  CSize GetTextExtent(LPCSTR text, int length) const;
  CSize GetTextExtent(const CString& text) const { return GetTextExtent(text, text.GetLength()); }
  BOOL GetTextMetrics(LPTEXTMETRIC metrics) const;
};

// The context of a WM_PAINT: BeginPaint at construction, EndPaint at destruction.
class AFX_API CPaintDC : public CDC {
  DECLARE_DYNAMIC(CPaintDC)
 public:
  explicit CPaintDC(CWnd* window);
  ~CPaintDC() override;
  PAINTSTRUCT m_ps{};

 protected:
  HWND m_hWnd;
};

// The client area's context (the whole screen for a null window).
class AFX_API CClientDC : public CDC {
  DECLARE_DYNAMIC(CClientDC)
 public:
  explicit CClientDC(CWnd* window);
  ~CClientDC() override;

 protected:
  HWND m_hWnd;
};

// The whole window's context, frame included (the whole screen for a null window).
class AFX_API CWindowDC : public CDC {
  DECLARE_DYNAMIC(CWindowDC)
 public:
  explicit CWindowDC(CWnd* window);
  ~CWindowDC() override;

 protected:
  HWND m_hWnd;
};
