// JPEG files read into and written from 24-bit pixel buffers over libjpeg, and the routines that rearrange pixel
// buffers (rows top to bottom, 3 x width bytes each, R, G, B unless said otherwise). Buffers are malloc'ed.
#pragma once

#include <gui.h>

#include <cstdint>

struct jpeg_common_struct;

uint8_t* JpegFileToRgb(const char* fileName, uint32_t* width, uint32_t* height);
int GetJpegDimensions(const char* fileName, uint32_t* width, uint32_t* height);
int RgbToJpegFile(const char* fileName, const uint8_t* pixels, uint32_t width, uint32_t height, int colour,
                  int quality);
HBITMAP LoadJpegDibSection(const char* fileName);
int SwapRedBlue(uint8_t* pixels, uint32_t width, uint32_t height);
int FlipRowsVertically(uint8_t* buffer, uint32_t bytesPerRow, uint32_t rows);
int MakeGrayscale(uint8_t* pixels, uint32_t width, uint32_t height);
uint8_t* PadRowsToDword(const uint8_t* pixels, uint32_t width, uint32_t rows, uint32_t* rowLength);
uint8_t* UnpadRows(const uint8_t* pixels, uint32_t width, uint32_t sourceRowLength, uint32_t rows);
void CopyRgbRow(const uint8_t* scanLine, uint32_t width, uint8_t* pixels, uint32_t row);
void CopyGrayRow(const uint8_t* scanLine, uint32_t width, uint8_t* pixels, uint32_t row);
void JpegErrorExit(jpeg_common_struct* info);
