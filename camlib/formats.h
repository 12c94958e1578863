// Format negotiation of a channel: the formats it can deliver (decoded outputs first, then the camera's own
// ranges), the camera format that serves an output format (decoder mapping, the camera's capture sizes and its
// full-field scaling mode), a format change on an open channel, a camera switch, and the DVM_FORMAT message.
// User mode, on the application's threads.
#pragma once

#include <win32.h>
#include <vfw/capture.h>
#include <qdc518/video_requests.h>

#include <cstdint>

#include "frame_path.h"
#include "video_stream_client.h"

inline constexpr uint32_t kFourccMjpg = VFW_FOURCC('M', 'J', 'P', 'G');
inline constexpr uint32_t kFourccUyvy = VFW_FOURCC('U', 'Y', 'V', 'Y');
inline constexpr uint32_t kFourccYuy2 = VFW_FOURCC('Y', 'U', 'Y', '2');
inline constexpr uint32_t kFourccQdcx = VFW_FOURCC('Q', 'D', 'C', 'X');  // the camera's raw format
constexpr uint32_t kCompressionRgb = 0;

// The full-field scaling modes of the camera's property.
enum : uint8_t { FULL_FIELD_NONE = 0, FULL_FIELD_SCALE_UP = 1, FULL_FIELD_SCALE_DOWN = 2 };

// The image-size table: 'QDCX' b*w*h/8 + 1024, 'MJPG' 2*w*h + 608, anything else b*w*h/8 (integer arithmetic).
uint32_t Format_ImageSize(uint32_t compression, uint32_t bitCount, uint32_t width, uint32_t height);

// In: room in `formats`; out: the total (only the first `room` entries are written). 0 or the failing result.
uint8_t Format_Enumerate(VfwStreamClient* client, uint32_t* count, FormatRangeRecord* formats);
// 1 and the index of the first range that holds the format, else 0.
int Format_FindRange(uint32_t count, const FormatRangeRecord* formats, const VideoFormatRecord* format,
                     uint32_t* index);
// Always 0.
uint8_t Format_ChooseCameraFormat(VfwStreamClient* client, const VideoFormatRecord* output,
                                  VideoFormatRecord* camera);
// The camera's capture-size choice on its own, for chosen sizes (largest first) and mode: 1 and the size taken,
// 0 when the requested size stays.
int Format_PickCaptureSize(uint8_t mode, const uint32_t (*sizes)[2], uint32_t sizeCount, uint32_t width,
                           uint32_t height, uint32_t* takenWidth, uint32_t* takenHeight);
// 1 and the n-th decoded output of a range made of that one format's size; else 0.
int Format_FirstOfRange(const VideoFormatRecord* format, VideoFormatRecord* out, uint32_t n);
// 1 when the new output format needs another camera format or differs from the current output format.
int Format_Differs(VfwStreamClient* client, const VideoFormatRecord* currentOutput,
                   const VideoFormatRecord* currentCamera, const VideoFormatRecord* newOutput);
// 0, DV_ERR_NOTSUPPORTED when the camera refuses the format, or 1.
uint32_t Format_Apply(VfwStreamClient* client, FramePath* path, const VideoFormatRecord* newOutput,
                      VideoFormatRecord* cameraFormat, FrameReadRequest** request, uint32_t* cachedState);
// 1 when `camera` was opened and bound; the old camera is then shut down and the client, frame path and read
// request are the new camera's; the output format is its first listed format.
int Format_SwitchCamera(VfwStreamClient* client, uint32_t camera, FramePath* path, VideoFormatRecord* output,
                        VideoFormatRecord* cameraFormat, FrameReadRequest** request, uint32_t* cachedState);
// 1 when the read request is allocated and the frame path opened for the range's default format.
int Channel_BindFormat(VfwStreamClient* client, const FormatRangeRecord* range, VideoFormatRecord* output,
                       FramePath* path, const VideoFormatRecord* cameraFormat, FrameReadRequest** request);

// What the format message works on: the fields of one channel instance.
struct FormatChannel {
  VfwStreamClient* client;
  FramePath* path;
  VideoFormatRecord* output;
  VideoFormatRecord* camera;
  FrameReadRequest** request;
  uint32_t* cachedState;
  int streamInitialised;
};
// Provided by the channel list: 1 and the fields of the bound channel with that id in either slot; else 0.
__attribute__((weak)) int Channel_GetFormatChannel(uint32_t id, FormatChannel* channel);

// DVM_FORMAT for a channel id (flags in lParam1, VIDEOCONFIGPARMS in lParam2); 1 for no such channel.
uint32_t VfwFormatMessage(uint32_t id, uint32_t flags, VIDEOCONFIGPARMS* params);
// The same on a channel's fields.
uint32_t Format_ConfigureMessage(FormatChannel* channel, uint32_t flags, VIDEOCONFIGPARMS* params);
