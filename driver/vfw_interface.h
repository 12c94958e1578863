// The Video for Windows request interface: turns the IOCTL_VFW_* requests of the camera library's capture driver
// into internal stream requests on the video stream, keeps the stream ids the library names its streams by (each
// belongs to the handle that opened it), converts the library's video format record to the stream's format and
// back, and answers the format list and the camera's USB ids itself.
// Requests arrive at passive level in the requesting thread; completions run wherever the stream completes them,
// up to dispatch level.
#pragma once

#include <ntkernel.h>
#include <qdc518/video_requests.h>

#include "video_neighbours.h"

struct DeviceExtension;

// Pool tag "wfwi" of the stream headers and the internal video formats.
constexpr ULONG VFWIF_POOL_TAG = 0x69776677;

// A stream header: the kernel-streaming header followed by the frame information the stream stamps.
constexpr ULONG VFWIF_STREAM_HEADER_SIZE = sizeof(KSSTREAM_HEADER) + sizeof(KS_FRAME_INFO);
static_assert(VFWIF_STREAM_HEADER_SIZE == 112);

// What a request of the generic path carries to the stream, and what it does to the stream ids.
enum VFWIFPayloadKind : ULONG {
  VFWIF_PAYLOAD_NONE = 0,
  VFWIF_PAYLOAD_STATE = 1,
  VFWIF_PAYLOAD_FORMAT = 2,
  VFWIF_PAYLOAD_STREAM_HEADER = 3,
};
constexpr ULONG VFWIF_FLAG_NEEDS_STREAM = 1;
constexpr ULONG VFWIF_FLAG_CREATES_STREAM = 2;
constexpr ULONG VFWIF_FLAG_DELETES_STREAM = 4;

// One row of the table that drives the generic path.
struct VFWIFIrpInfo {
  ULONG ControlCode;
  ULONG PayloadKind;
  ULONG Flags;
  ULONG Command;
};

// One stream id (a small block): the stream object it names, the handle it belongs to, and the references held
// on it (one while it is in the map, one per request naming it until that request's stream request is over).
// The stream object is destroyed with the last reference.
struct VFWIFStreamNode {
  PHW_STREAM_OBJECT StreamObject;
  ULONG StreamId;
  VFWIFStreamNode* Next;
  volatile LONG References;
  PFILE_OBJECT Owner;
};
static_assert(sizeof(VFWIFStreamNode) == 20, "stream-id nodes come from the 20-byte small-block list");

// Module entries (the I/O manager's table): bring-up, tear-down, the family's requests, a closing handle.
NTSTATUS VFWIF_Initialise(DeviceExtension* extension);
NTSTATUS VFWIF_Terminate(DeviceExtension* extension);
NTSTATUS VFWIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
VOID VFWIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);

NTSTATUS VFWIF_GenericRcv(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS VFWIF_GetStreamInfo(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS VFWIF_GetPnPID(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
// Stops and closes every stream of the device, whichever handle opened it, then completes the IRP (of the video
// property interface's abort, already marked pending). Passive level, never inside a stream completion.
VOID VFWIF_AbortAll(DeviceExtension* extension, PIRP irp);

// The parts of the path, each on its own.
UCHAR mVFWIF_TranslateStatus(NTSTATUS status);
const VFWIFIrpInfo* mVFWIF_GetIrpInfo(ULONG controlCode);
// The stream's format for a record: NULL when no range of the stream matches it or without memory.
KS_DATAFORMAT_VIDEOINFOHEADER* mVFWIF_CreateDataFormat(DeviceExtension* extension, const VideoFormatRecord* record);
// Writes the format back as a record (padding left alone) and frees it.
VOID mVFWIF_DestroyDataFormat(KS_DATAFORMAT_VIDEOINFOHEADER* format, VideoFormatRecord* record);
PKSSTREAM_HEADER mVFWIF_CreateStreamHeader(DeviceExtension* extension, PVOID data, ULONG frameExtent);
// Returns the header to the pool; answers its DataUsed.
ULONG mVFWIF_DestroyStreamHeader(DeviceExtension* extension, PKSSTREAM_HEADER header);

// Stream ids. AddMapping answers the new id (0 when no node could be had) and its node, holding one reference
// for the caller besides the map's. GetStreamObj finds the stream object of an id that `owner` opened and takes a
// reference on its node (NULL for 0, an unknown id, or another handle's id). DelMapping takes the node out of the
// map (dropping the map's reference) if it is still there. Release drops one reference.
ULONG mVFWIF_StreamID_AddMapping(DeviceExtension* extension, PHW_STREAM_OBJECT streamObject, PFILE_OBJECT owner,
                                 VFWIFStreamNode** node);
PHW_STREAM_OBJECT mVFWIF_StreamID_GetStreamObj(DeviceExtension* extension, ULONG streamId, PFILE_OBJECT owner,
                                               VFWIFStreamNode** node);
VOID mVFWIF_StreamID_DelMapping(DeviceExtension* extension, VFWIFStreamNode* node);
VOID mVFWIF_StreamID_Release(DeviceExtension* extension, VFWIFStreamNode* node);
