// I/O manager calls: devices and stacks, driver object extensions, IRP allocation, forwarding, completion and
// cancellation, built device-control requests, work items.
#pragma once

#include <nt/ex.h>
#include <nt/objects.h>

// Devices. IoCreateDevice zero-fills the extension and sets DO_DEVICE_INITIALIZING; a name already in use gives
// STATUS_OBJECT_NAME_COLLISION. IoDeleteDevice fails loudly while IRPs are in the device, a timer or DPC inside
// the device object or its extension is still set or queued, or a device is still attached above it.
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, ULONG DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                                          PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);
// Attaches SourceDevice on top of TargetDevice's stack: SourceDevice->StackSize = top->StackSize + 1. Returns the
// device attached to (the former top), NULL when the target is being deleted.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice,
                                                             PDEVICE_OBJECT TargetDevice);
// Detaches the device attached on top of TargetDevice.
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The top of the stack DeviceObject belongs to, referenced (ObDereferenceObject when done).
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject);
// The next lower device, referenced, or NULL at the bottom.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);

// Driver objects. IoCreateDriver makes a driver object for a built-in driver and calls its initialisation
// routine with a NULL registry path.
NTKERNELAPI NTSTATUS NTAPI IoCreateDriver(PUNICODE_STRING DriverName, PDRIVER_INITIALIZE InitializationFunction);
NTKERNELAPI VOID NTAPI IoDeleteDriver(PDRIVER_OBJECT DriverObject);
// A zero-filled block kept with the driver object under a client identification value;
// STATUS_OBJECT_NAME_COLLISION when the value is already used.
NTKERNELAPI NTSTATUS NTAPI IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject,
                                                           PVOID ClientIdentificationAddress,
                                                           ULONG DriverObjectExtensionSize,
                                                           PVOID* DriverObjectExtension);
NTKERNELAPI PVOID NTAPI IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress);

// IRPs. A freed IRP is poisoned: every later use of it fails loudly.
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp);
// Re-initialises a driver-owned IRP after its completion (stack positions, cancel state), with the given status.
NTKERNELAPI VOID NTAPI IoReuseIrp(PIRP Irp, NTSTATUS Iostatus);
NTKERNELAPI VOID NTAPI IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize);
#define IoSizeOfIrp(StackSize) ((USHORT)(sizeof(IRP) + (StackSize) * sizeof(IO_STACK_LOCATION)))

NTKERNELAPI PIO_STACK_LOCATION NTAPI IoGetCurrentIrpStackLocation(PIRP Irp);
NTKERNELAPI PIO_STACK_LOCATION NTAPI IoGetNextIrpStackLocation(PIRP Irp);
NTKERNELAPI VOID NTAPI IoSkipCurrentIrpStackLocation(PIRP Irp);
NTKERNELAPI VOID NTAPI IoSetNextIrpStackLocation(PIRP Irp);
// Copies the current location to the next one, without its completion routine, context and control bits.
NTKERNELAPI VOID NTAPI IoCopyCurrentIrpStackLocationToNext(PIRP Irp);
// Sets the routine called when the lower driver completes the IRP, in the next stack location.
NTKERNELAPI VOID NTAPI IoSetCompletionRoutine(PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine, PVOID Context,
                                              BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                              BOOLEAN InvokeOnCancel);
// Marks the current location pending: required before a dispatch routine returns STATUS_PENDING (checked).
NTKERNELAPI VOID NTAPI IoMarkIrpPending(PIRP Irp);

// Sends the IRP to DeviceObject's dispatch routine for the next stack location's major function.
NTKERNELAPI NTSTATUS NTAPI IoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTKERNELAPI NTSTATUS NTAPI IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Completes the IRP: completion routines run bottom-up at the caller's IRQL; STATUS_MORE_PROCESSING_REQUIRED from
// a routine stops the walk. Completing twice, with STATUS_PENDING, or with a cancel routine still set fails loudly.
NTKERNELAPI VOID NTAPI IoCompleteRequest(PIRP Irp, CCHAR PriorityBoost);
NTKERNELAPI VOID NTAPI IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);

// Cancellation. IoCancelIrp sets Cancel and, when the IRP has a cancel routine, takes it and calls it at
// DISPATCH_LEVEL holding the cancel spin lock (the routine releases it with IoReleaseCancelSpinLock(
// Irp->CancelIrql)); returns TRUE when it called a routine.
NTKERNELAPI BOOLEAN NTAPI IoCancelIrp(PIRP Irp);
// Atomically replaces the cancel routine; returns the previous one.
NTKERNELAPI PDRIVER_CANCEL NTAPI IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine);
NTKERNELAPI VOID NTAPI IoAcquireCancelSpinLock(PKIRQL Irql);
NTKERNELAPI VOID NTAPI IoReleaseCancelSpinLock(KIRQL Irql);

// A threaded device-control IRP for DeviceObject's stack (IRP_MJ_(INTERNAL_)DEVICE_CONTROL in the next
// location). METHOD_BUFFERED copies the input into a system buffer and the output back; METHOD_NEITHER passes
// the buffers as they are. At completion IoStatus is copied to *IoStatusBlock, Event is set and the IRP is freed
// by the kernel (once the issuing thread waits again or ends, so a timed-out caller may still IoCancelIrp it).
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                     PVOID InputBuffer, ULONG InputBufferLength,
                                                     PVOID OutputBuffer, ULONG OutputBufferLength,
                                                     BOOLEAN InternalDeviceIoControl, PKEVENT Event,
                                                     PIO_STATUS_BLOCK IoStatusBlock);

// Processes.
NTKERNELAPI PEPROCESS NTAPI IoGetCurrentProcess(VOID);

// Work items: run at PASSIVE_LEVEL on a kernel worker thread; the device object stays referenced meanwhile.
typedef struct _IO_WORKITEM IO_WORKITEM, *PIO_WORKITEM;
typedef VOID NTAPI IO_WORKITEM_ROUTINE(PDEVICE_OBJECT DeviceObject, PVOID Context);
typedef IO_WORKITEM_ROUTINE* PIO_WORKITEM_ROUTINE;
typedef enum _WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1, HyperCriticalWorkQueue = 2 } WORK_QUEUE_TYPE;
NTKERNELAPI PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject);
NTKERNELAPI VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem);
NTKERNELAPI VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
                                       WORK_QUEUE_TYPE QueueType, PVOID Context);
