// The neighbours the Video for Windows and video property interfaces reach through one table: the driver's own
// entries, or doubles a test put in their place. Any level.
#include "video_neighbours.h"

#include "stream_data.h"
#include "usb_layer.h"

namespace {

const VideoNeighbours mVideo_DriverNeighbours = {
    SRBIF_CreateSRB,          SRBIF_DestroySRB,          SRBIF_ReceiveSRB,
    SRBIF_CancelSRB,          SRBIF_CreateStreamObject,  SRBIF_DestroyStreamObject,
    SRBIF_CheckStreamObject,  StreamData_GetStreamDataPtr, StreamFormat_GetFormatIndexDiscreet,
    USBIF_GetCameraID,
};

const VideoNeighbours* volatile mVideo_Neighbours = &mVideo_DriverNeighbours;

}  // namespace

const VideoNeighbours* Video_Neighbours() { return mVideo_Neighbours; }

VOID Video_SetNeighbours(const VideoNeighbours* neighbours) {
  mVideo_Neighbours = neighbours != NULL ? neighbours : &mVideo_DriverNeighbours;
}
