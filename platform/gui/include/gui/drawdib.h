// DrawDib of the window system stand-in: drawing device-independent bitmaps stretched onto a device context.
#pragma once

#include <gui/gdi32.h>

#define DDF_HALFTONE 0x0400
#define DDF_BACKGROUNDPAL 0x0200
#define DDF_SAME_HDC 0x0004
#define DDF_SAME_DRAW 0x0008

WINGDIAPI HDRAWDIB WINAPI DrawDibOpen(VOID);
WINGDIAPI BOOL WINAPI DrawDibClose(HDRAWDIB hdd);
// Draws the DIB's source rectangle (DIB coordinates, top-down) into the destination rectangle, stretched;
// -1 for a destination width or height takes the source's. lpBits NULL: the bits follow the header and colours.
WINGDIAPI BOOL WINAPI DrawDibDraw(HDRAWDIB hdd, HDC hdc, int xDst, int yDst, int dxDst, int dyDst,
                                  LPBITMAPINFOHEADER lpbi, LPVOID lpBits, int xSrc, int ySrc, int dxSrc, int dySrc,
                                  UINT wFlags);
WINGDIAPI UINT WINAPI DrawDibRealize(HDRAWDIB hdd, HDC hdc, BOOL fBackground);
