// The kernel's power calls and codes: the power minor functions and the power manager's request calls.
#pragma once

#include <nt/basetypes.h>
#include <nt/objects.h>
#include <nt/pnp_types.h>
#include <nt/status.h>

// Minor functions of IRP_MJ_POWER.
#define IRP_MN_WAIT_WAKE 0x00
#define IRP_MN_POWER_SEQUENCE 0x01
#define IRP_MN_SET_POWER 0x02
#define IRP_MN_QUERY_POWER 0x03

typedef VOID NTAPI REQUEST_POWER_COMPLETE(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction, POWER_STATE PowerState,
                                          PVOID Context, PIO_STATUS_BLOCK IoStatus);
typedef REQUEST_POWER_COMPLETE* PREQUEST_POWER_COMPLETE;

// Builds a device power IRP (IRP_MN_SET_POWER, IRP_MN_QUERY_POWER or IRP_MN_WAIT_WAKE) and sends it to the top
// of the stack above DeviceObject (a PDO, or any device of its stack). CompletionFunction (optional) runs after
// the IRP has completed, at the IRQL it completed at, with the final status; the IRP is then freed. *Irp
// (optional) gets the IRP (a WAIT_WAKE can be cancelled through it). Returns STATUS_PENDING once sent,
// STATUS_INVALID_PARAMETER for another minor, STATUS_INSUFFICIENT_RESOURCES when no IRP can be had.
NTKERNELAPI NTSTATUS NTAPI PoRequestPowerIrp(PDEVICE_OBJECT DeviceObject, UCHAR MinorFunction,
                                             POWER_STATE PowerState, PREQUEST_POWER_COMPLETE CompletionFunction,
                                             PVOID Context, PIRP* Irp);
// Passes a power IRP to a lower driver (IoCallDriver).
NTKERNELAPI NTSTATUS NTAPI PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Lets the next power IRP of the device go (recorded; every power IRP passes here once).
NTKERNELAPI VOID NTAPI PoStartNextPowerIrp(PIRP Irp);
// Tells the power manager the device's new state (recorded per device); returns the previous one.
NTKERNELAPI POWER_STATE NTAPI PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type,
                                              POWER_STATE State);
