// The I/O manager: admits, holds or refuses every request from user mode, routes device controls to the
// interface modules, completes them with their result byte, counts what is in flight so removal can wait for it,
// brings the interface modules up and down, and binds the stream-class companion.
// Admission and completion run at passive or dispatch level; bring-up, tear-down and termination at passive.
#pragma once

#include <ntkernel.h>
#include <qdc518/stream_bind.h>

#include "interface_modules.h"

struct DeviceExtension;

NTSTATUS IOMan_Initialise(DeviceExtension* extension);
// Brings the interface modules up when they are down, then runs the held requests and resumes admission.
// A module that fails to come up takes all six down again and terminates the I/O manager; its status is returned.
NTSTATUS IOMan_UnPause(DeviceExtension* extension);
// Holds new requests; succeeds when no channel is open, else resumes and answers STATUS_UNSUCCESSFUL.
NTSTATUS IOMan_QueryPause(DeviceExtension* extension);
// Holds new requests and takes the interface modules down, cancelling the held requests.
NTSTATUS IOMan_Pause(DeviceExtension* extension);
// Takes everything down, refuses every later request and waits until every admitted request has completed.
VOID IOMan_Terminate(DeviceExtension* extension);

NTSTATUS IOMan_IncomingRequest(DeviceExtension* extension, PIRP irp);
NTSTATUS IOMan_IOCTL_Internal(DeviceExtension* extension, PIRP irp);

// Ends a request of the five families: writes the result byte and returns the whole buffer, unless the request
// was cancelled (then STATUS_CANCELLED, nothing returned).
NTSTATUS IOMan_CompleteIRP(DeviceExtension* extension, PIRP irp, NTSTATUS status, UCHAR result);
// Ends any admitted request with a status and information.
NTSTATUS IOMan_NotifyComplete(DeviceExtension* extension, PIRP irp, NTSTATUS status, ULONG_PTR information);
// A camera transport or still-image channel (or a video pin) opened (TRUE) or closed (FALSE).
VOID IOMan_NotifyChannel(DeviceExtension* extension, BOOLEAN opened);

// The driver's entries handed to the companion.
DRIVER_SRB_ENTRY IOMan_ReceiveSRB;
DRIVER_SRB_ENTRY IOMan_CancelSRB;
DRIVER_SRB_ENTRY IOMan_TimeoutSRB;
DRIVER_EVENT_ENTRY IOMan_EventFn;

// The modules devices added from now on use (NULL: the driver's own). For tests that stand in for the modules.
VOID IOMan_SetInterfaceModules(const IOManModule* modules);
