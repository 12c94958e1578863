// One photograph of the camera as a 24-bit RGB picture in memory: the object's size from its property stream,
// its bytes read in blocks of 8192 under the upload dialog, the JPEG decoded by the JPEG library and the result
// enlarged by 1.25 through the scaling library. Window thread only.
#pragma once

#include <win32.h>

#include <qdc518u/still_camera.h>

#include <cstdint>

// The camera handle the main view opens; every camera call of this library uses it.
extern QDCI_HANDLE gCameraHandle;
// The size of the picture last read: the decoded size, then the scaled size.
extern int32_t gPictureWidth;
extern int32_t gPictureHeight;

constexpr uint32_t kObjectBlockSize = 8192;

// Object kinds.
enum ObjectKind : int { kKindNone = 0, kKindFolder = 1, kKindPicture = 2, kKindSound = 3, kKindMovie = 4,
                        kKindOther = 5 };

// 1 with the scaled picture (new[] bytes, top-down R, G, B rows of 3 x width) and the picture size set; 0 with
// null pixels on any failure.
int ReadAndDecodePicture(uint32_t objectId, uint8_t** pixels);
// 1 with a new buffer (new[]) holding the whole object and its byte count; 0 with nothing handed out.
int ReadCameraObject(uint8_t** data, uint32_t* size, uint32_t objectId, int showDialog);
uint32_t GetObjectSize(uint32_t objectId);
int GetObjectKind(uint32_t objectId);
// Decodes through the JPEG library module; flag 0 top-down R, G, B rows, 1 bottom-up B, G, R rows. The pixels
// are new[] bytes.
int DecodeJpegIjl(HMODULE ijl, const uint8_t* data, uint32_t size, uint8_t** pixels, int* width, int* height,
                  int* channels, int bottomUpBgr);
// Enlarges 3-channel pixels by 1.25 through the scaling library; new[] bytes.
int ScalePicture(const uint8_t* source, int width, int height, int channels, uint8_t** pixels, int* newWidth,
                 int* newHeight);
