// The frame path of a channel: a camera frame decoded into the output format (or into 24-bit RGB at the camera's
// size and scaled to the output size), handed to the optional transform plug-in, and flipped or mirrored when the
// camera asks for it. User mode; one thread at a time (the engine's dispatcher, or the application's thread).
#pragma once

#include <win32.h>
#include <qdcscale.h>
#include <qdc518u/video_property.h>

#include <cstdint>

#include "mjpeg_decoder.h"
#include "services.h"
#include "transform_plugin.h"
#include "video_stream_client.h"

// All fields zero when closed. The capture engine works on a copy taken at stream init.
struct FramePath {
  MjpgDecoder decoder;
  uint32_t scaling;          // 1 when the decoded size differs from the output size
  ScalerBinding* scaler;
  uint8_t* intermediate;     // the decoded 24-bit picture at the camera's size
  uint32_t intermediateSize;
  uint32_t outputWidth;      // written back to the camera's last image size at close
  uint32_t outputHeight;
  uint32_t pluginLoaded;
  HMODULE plugin;
  TRANSFORM_INITIALISE_PROC initialise;
  TRANSFORM_TRANSFORM_PROC transform;
  TRANSFORM_TERMINATE_PROC terminate;
  TransformDescriptor descriptor;
  uint32_t camera;
  QDCSCALE_HANDLE scaleContext;
  uint32_t orientWidth;      // non-zero only when software orientation is in use
  uint32_t orientHeight;
  QDCPI_HANDLE properties;
};

// 1 on success; a failed open leaves what it made for FramePath_Close.
int FramePath_Open(VfwStreamClient* client, FramePath* path, const VideoFormatRecord* output,
                   const VideoFormatRecord* camera);
// 1 when `output` (capacity bytes) holds an output frame made from the camera frame.
int FramePath_Process(FramePath* path, uint32_t length, const uint8_t* frame, uint32_t capacity, uint8_t* output);
void FramePath_Close(FramePath* path);
// Turns a packed 24-bit picture in place: flip swaps rows top for bottom, mirror pixels left for right.
void FramePath_Orient(uint8_t* picture, uint32_t width, uint32_t height, int flip, int mirror);
// Frees the read request (*request becomes null when it could be freed), closes the frame path and zeroes it.
void FramePath_Free(FramePath* path, FrameReadRequest** request);
