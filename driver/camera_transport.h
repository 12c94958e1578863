// The camera transport interface: raw, batched access to the camera's vendor control requests and bulk pipes
// for user mode. Channels (exclusive or shared) and the lock belong to the handle that opened them; a
// transaction is a list of blocks run strictly one after the other, one transaction at a time per device.
// Handlers and transaction steps run at passive level; the control and bulk callbacks at dispatch level.
#pragma once

#include <ntkernel.h>
#include <qdc518/transport_requests.h>
#include <usb_interface.h>

struct DeviceExtension;

// Pool tag "ctii" of the control requests' data buffers.
constexpr ULONG CTIIF_POOL_TAG = 0x69697463;

// The camera's error packet: ED 15 at bytes 0-1 and 62-63 of a reply of 64 bytes or more.
constexpr ULONG CTIIF_ERROR_PACKET_SIZE = 64;

NTSTATUS CTIIF_Initialise(DeviceExtension* extension);
NTSTATUS CTIIF_Terminate(DeviceExtension* extension);
NTSTATUS CTIIF_Dispatch(DeviceExtension* extension, PIRP irp, ULONG code, PUCHAR buffer);
VOID CTIIF_Cleanup(DeviceExtension* extension, PFILE_OBJECT fileObject);

NTSTATUS CTIIF_GetVersion(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS CTIIF_Open(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS CTIIF_Close(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS CTIIF_Lock(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS CTIIF_Unlock(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS CTIIF_Abort(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS CTIIF_AbortSingle(DeviceExtension* extension, PIRP irp, PUCHAR buffer);
NTSTATUS CTIIF_Transaction(DeviceExtension* extension, PIRP irp, PUCHAR buffer);

// The block list of a transaction lies within `length` bytes of `buffer`: every block's header and data area
// and the terminating zero word fit, every distance is 20 plus the block's count, and no control request asks
// for more than a 16-bit data stage. Sums are taken in 64 bits.
BOOLEAN CTIIF_BlockListFits(const UCHAR* buffer, ULONG length);

// One transaction step (worker step form: the two words are ignored).
VOID mCTIIF_ProcessNextBlock(DeviceExtension* extension, ULONG ignored1, ULONG ignored2);
// Dispatch-level callbacks of the control requests and the bulk streams.
NTSTATUS mCTIIF_CommandCallback(DeviceExtension* extension, PIRP irp, PURB urb, PVOID context);
VOID mCTIIF_PacketCompleted(DeviceExtension* extension, PUCHAR data, ULONG length);
VOID mCTIIF_PreProcessPacket(DeviceExtension* extension, PUCHAR buffer, ULONG length);
