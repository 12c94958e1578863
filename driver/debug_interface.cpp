// The debug interface: version and USB ids, alternate selection, raw vendor requests, one raw transfer at a
// time on a stream of the camera, and the catalogue's descriptors. Handlers run at passive level in the
// requesting thread and complete their request themselves; the transfer's callbacks run at dispatch level in
// the streaming engine's completion path and touch only this module's area, under its spin lock.
#include "debug_interface.h"

#include <string.h>

#include <initializer_list>

#include "camera.h"
#include "camera_properties.h"
#include "device_extension.h"
#include "interface_modules.h"
#include "iomanager.h"
#include "usb_layer.h"
#include "usb_stream.h"

namespace {

DBGIFArea* Area(DeviceExtension* extension) { return &extension->DBGIF; }

ULONG GetU32(const UCHAR* p) {
  return ULONG(p[0]) | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16) | (ULONG(p[3]) << 24);
}
USHORT GetU16(const UCHAR* p) { return static_cast<USHORT>(p[0] | (p[1] << 8)); }
void PutU32(PUCHAR p, ULONG v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}

NTSTATUS Answer(DeviceExtension* extension, PIRP irp, UCHAR result) {
  return IOMan_CompleteIRP(extension, irp, STATUS_SUCCESS, result);
}

// A request whose data area does not fit its buffer is refused like a short header: nothing is written.
NTSTATUS Refuse(DeviceExtension* extension, PIRP irp) {
  return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_PARAMETER, 0);
}

// The request holds the 20-byte header and `dataLength` bytes of data area, in input and output alike. Taken
// in 64 bits: a length near 2^32 does not wrap into a small one.
BOOLEAN DataFits(PIRP irp, ULONGLONG dataLength) {
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG in = stack->Parameters.DeviceIoControl.InputBufferLength;
  const ULONG out = stack->Parameters.DeviceIoControl.OutputBufferLength;
  const ULONGLONG needed = DBG_DATA_OFFSET + dataLength;
  return needed <= in && needed <= out;
}

// Answers a catalogue entry in the data area; result 1 when there is none (an index past the catalogue).
NTSTATUS HandOut(DeviceExtension* extension, PIRP irp, PUCHAR buffer, const void* entry, ULONG size) {
  if (entry == NULL) return Answer(extension, irp, TRANSPORT_FAILED);
  memcpy(buffer + DBG_DATA_OFFSET, entry, size);
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

class TransferLock {
 public:
  explicit TransferLock(DBGIFArea* area) : lock_(&area->Lock) { KeAcquireSpinLock(lock_, &irql_); }
  ~TransferLock() { KeReleaseSpinLock(lock_, irql_); }
  TransferLock(const TransferLock&) = delete;
  TransferLock& operator=(const TransferLock&) = delete;

 private:
  PKSPIN_LOCK lock_;
  KIRQL irql_;
};

// Any of the camera's streams running (video, interrupt, or a bulk transfer of another interface).
BOOLEAN AnyStreamRuns(DeviceExtension* extension) {
  const CameraArea& camera = extension->Camera;
  for (const UsbStream* stream : {camera.IsoStream, camera.BulkInStream, camera.BulkOutStream, camera.InterruptStream})
    if (stream != NULL && stream->Running) return TRUE;
  return FALSE;
}

// Runs the accepted transfer on `stream` and waits for it; TRUE when every byte moved in time.
BOOLEAN RunTransfer(DeviceExtension* extension, PIRP irp, UsbStream* stream, PUCHAR data, ULONG length,
                    ULONG timeout) {
  DBGIFArea* area = Area(extension);
  {
    TransferLock lock(area);
    area->Data = data;
    area->Length = length;
    area->Moved = 0;
    area->Sent = 0;
    area->Overrun = FALSE;
    area->Outgoing = stream->BulkOut != 0;
  }
  const BOOLEAN started =
      USBSTRM_StartLength(stream, length, mDBGIF_Collator, mDBGIF_PreProcess, Camera_HandleCrisis) == STATUS_SUCCESS;
  BOOLEAN complete = FALSE;
  if (started) {
    KSUtilityTimeOut deadline = 0;
    KSUtility_TimeOut_Set(&deadline, timeout);
    for (;;) {
      {
        TransferLock lock(area);
        complete = area->Data == NULL;
      }
      // A caller that cancels (or exits) does not wait out its time-out.
      if (complete || irp->Cancel || KSUtility_TimeOut_TimedOut(&deadline)) break;
    }
    USBSTRM_Stop(stream, FALSE);
  }
  // From here on, a late packet finds no data area.
  TransferLock lock(area);
  area->Data = NULL;
  area->Length = 0;
  area->Moved = 0;
  area->Sent = 0;
  return complete;
}

}  // namespace

// ---- Life ---------------------------------------------------------------------------------------------------

NTSTATUS DBGIF_Initialise(DeviceExtension* extension) {
  DBGIFArea* area = Area(extension);
  if (!area->LocksReady) {
    KeInitializeSpinLock(&area->Lock);
    area->LocksReady = 1;
  }
  return STATUS_SUCCESS;
}

NTSTATUS DBGIF_Terminate(DeviceExtension* extension) {
  (void)extension;
  return STATUS_SUCCESS;  // nothing outlives its request
}

VOID DBGIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject) {
  (void)extension;
  (void)fileObject;
}

// ---- Requests -----------------------------------------------------------------------------------------------

NTSTATUS DBGIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer) {
  switch (code) {
    case IOCTL_DBG_GET_VERSION:
      return DBGIF_GetVersion(extension, irp, buffer);
    case IOCTL_DBG_GET_FLAG:
    case IOCTL_DBG_SET_FLAG:
    case IOCTL_DBG_GET_FLAG_NAME:
    case IOCTL_DBG_GET_FLAG_BLOCK_NAME:
      return DBGIF_GetFlag(extension, irp, buffer);
    case IOCTL_DBG_SET_INTERFACE:
      return DBGIF_Set_Interface(extension, irp, buffer);
    case IOCTL_DBG_COMMAND:
      return DBGIF_Command(extension, irp, buffer);
    case IOCTL_DBG_TRANSFER:
      return DBGIF_Transfer(extension, irp, buffer);
    case IOCTL_DBG_GET_ID:
      return DBGIF_GetID(extension, irp, buffer);
    case IOCTL_DBG_GET_PROPERTY_DESC:
      return DBGIF_GetPropertyDesc(extension, irp, buffer);
    case IOCTL_DBG_GET_PROPERTY_INFO:
      return DBGIF_GetPropertyInfo(extension, irp, buffer);
    case IOCTL_DBG_GET_NOTIFICATION_DESC:
      return DBGIF_GetNotificationDesc(extension, irp, buffer);
    default:
      return IOMan_NotifyComplete(extension, irp, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS DBGIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const ULONG zero = 0;
  const USHORT version = InterfaceVersion;
  memcpy(buffer + DBG_VERSION_ZERO_OFFSET, &zero, sizeof(zero));
  memcpy(buffer + DBG_VERSION_OFFSET, &version, sizeof(version));
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS DBGIF_GetFlag(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  (void)buffer;
  return Answer(extension, irp, TRANSPORT_NOT_SUPPORTED);
}

NTSTATUS DBGIF_Set_Interface(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  // The streams' pipes belong to the alternate in force: it does not change under a running stream.
  if (AnyStreamRuns(extension)) return Answer(extension, irp, TRANSPORT_FAILED);
  const ULONG alternate = buffer[DBG_ALTERNATE_OFFSET];
  ULONG obtained = 0;
  const NTSTATUS status = USBIF_SetCameraAlternate(extension, buffer[DBG_INTERFACE_OFFSET], alternate, &obtained);
  return Answer(extension, irp, status == STATUS_SUCCESS && obtained == alternate ? TRANSPORT_SUCCESS : TRANSPORT_FAILED);
}

NTSTATUS DBGIF_Command(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const USHORT length = GetU16(buffer + DBG_COMMAND_LENGTH_OFFSET);
  if (!DataFits(irp, length)) return Refuse(extension, irp);
  const BOOLEAN in = GetU32(buffer + DBG_COMMAND_IN_OFFSET) != 0;
  ULONG moved = length;
  const NTSTATUS status = USBIF_VendorDeviceRequest(extension, in, buffer[DBG_COMMAND_REQUEST_OFFSET],
                                                    GetU16(buffer + DBG_COMMAND_VALUE_OFFSET),
                                                    buffer + DBG_DATA_OFFSET, &moved, NULL, NULL);
  UCHAR result = status == STATUS_SUCCESS ? TRANSPORT_SUCCESS : TRANSPORT_FAILED;
  if (moved < length) result = TRANSPORT_SHORT_TRANSFER;
  return Answer(extension, irp, result);
}

NTSTATUS DBGIF_Transfer(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  DBGIFArea* area = Area(extension);
  const ULONG length = GetU32(buffer + DBG_TRANSFER_LENGTH_OFFSET);
  const ULONG timeout = GetU32(buffer + DBG_TRANSFER_TIMEOUT_OFFSET);
  if (!DataFits(irp, length)) return Refuse(extension, irp);
  UsbStream* stream = NULL;
  if (USBSTRM_Find(extension, &stream, buffer[DBG_TRANSFER_ENDPOINT_OFFSET]) != STATUS_SUCCESS)
    return Answer(extension, irp, TRANSPORT_FAILED);
  // Nothing to move is done at once: a stream started for 0 bytes would be an endless one.
  if (length == 0) return Answer(extension, irp, TRANSPORT_SUCCESS);
  // A time-out of 0 ends the transfer before it can start; a stream that runs for another user keeps its
  // callbacks.
  if (timeout == 0 || stream->Running) return Answer(extension, irp, TRANSPORT_FAILED);
  // One transfer at a time: the running one is not disturbed.
  if (InterlockedCompareExchange(&area->Busy, 1, 0) != 0) return Answer(extension, irp, TRANSPORT_FAILED);
  const BOOLEAN complete = RunTransfer(extension, irp, stream, buffer + DBG_DATA_OFFSET, length, timeout);
  InterlockedExchange(&area->Busy, 0);
  return Answer(extension, irp, complete ? TRANSPORT_SUCCESS : TRANSPORT_FAILED);
}

NTSTATUS DBGIF_GetID(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  ULONG vendor = 0, product = 0;
  if (USBIF_GetCameraID(extension, &vendor, &product) != STATUS_SUCCESS) return Answer(extension, irp, TRANSPORT_FAILED);
  PutU32(buffer + DBG_VENDOR_ID_OFFSET, vendor);
  PutU32(buffer + DBG_PRODUCT_ID_OFFSET, product);
  return Answer(extension, irp, TRANSPORT_SUCCESS);
}

NTSTATUS DBGIF_GetPropertyDesc(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  if (!DataFits(irp, DBG_DESCRIPTOR_SIZE)) return Refuse(extension, irp);
  return HandOut(extension, irp, buffer, CamData_GetPropertyDescriptor(GetU32(buffer + DBG_INDEX_OFFSET)),
                 sizeof(PropertyDescriptor));
}

NTSTATUS DBGIF_GetPropertyInfo(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  const ULONG index = GetU32(buffer + DBG_INDEX_OFFSET);
  const PropertyDescriptor* descriptor = CamData_GetPropertyDescriptor(index);
  const PropertyRange* info = CamData_GetPropertyInfo(index);
  if (descriptor == NULL || info == NULL || descriptor->InfoSize == 0) return Answer(extension, irp, TRANSPORT_FAILED);
  const ULONG size = descriptor->InfoSize < sizeof(*info) ? descriptor->InfoSize : sizeof(*info);
  if (!DataFits(irp, size)) return Refuse(extension, irp);
  return HandOut(extension, irp, buffer, info, size);
}

NTSTATUS DBGIF_GetNotificationDesc(DeviceExtension* extension, PIRP irp, PUCHAR buffer) {
  if (!DataFits(irp, DBG_DESCRIPTOR_SIZE)) return Refuse(extension, irp);
  return HandOut(extension, irp, buffer, CamData_GetNotificationDescriptor(GetU32(buffer + DBG_INDEX_OFFSET)),
                 sizeof(NotificationDescriptor));
}

// ---- The transfer's callbacks -----------------------------------------------------------------------------

VOID mDBGIF_Collator(DeviceExtension* extension, PUCHAR data, ULONG length) {
  DBGIFArea* area = Area(extension);
  TransferLock lock(area);
  if (area->Data == NULL || area->Overrun) return;
  const ULONG expected = area->Length - area->Moved;
  if (area->Outgoing) {
    // Outgoing requests go as whole packets: only the bytes of the transfer count.
    area->Moved += length < expected ? length : expected;
  } else if (length > expected) {
    area->Overrun = TRUE;  // nothing is copied; the transfer ends at its time-out, failed
    return;
  } else {
    if (length != 0 && data != NULL) memcpy(area->Data + area->Moved, data, length);
    area->Moved += length;
  }
  if (area->Moved == area->Length) area->Data = NULL;  // complete
}

VOID mDBGIF_PreProcess(DeviceExtension* extension, PUCHAR buffer, ULONG length) {
  DBGIFArea* area = Area(extension);
  TransferLock lock(area);
  if (area->Data == NULL || !area->Outgoing) return;
  const ULONG left = area->Length - area->Sent;
  const ULONG n = length < left ? length : left;
  // The request's buffer comes zeroed: what is not written here goes out as padding.
  if (n != 0) memcpy(buffer, area->Data + area->Sent, n);
  area->Sent += n;
}
