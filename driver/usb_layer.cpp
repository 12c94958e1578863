// USB interface layer: configuration descriptor, camera interface and alternate settings, pipe lookup, URBs and
// IRPs, bounded synchronous and asynchronous submission, vendor, pipe and port requests. Passive level, except
// USBIF_USBCallback and mUSBIF_SyncUrbCallback (dispatch level, in the completing thread).
#include "usb_layer.h"

#include <cstring>

#include "device_extension.h"
#include "ksutility.h"

namespace {

USBIFArea& Area(DeviceExtension* extension) { return extension->USBIF; }

// Requests given up by tear-downs since the driver was loaded.
volatile LONG gAbandonedRequests = 0;

// The last request of a retired device is back: the small-block list and the device's memory can go.
VOID mUSBIF_ReleaseRetired(DeviceExtension* extension) {
  PDEVICE_OBJECT device = extension->DeviceObject;
  KSUtility_TerminateSmallBlocks(extension);
  ObDereferenceObject(device);  // may free the extension: nothing of it is touched after this
}

// A request's completion has run. Last thing a completion does with the extension.
VOID mUSBIF_RequestBack(DeviceExtension* extension) {
  if (InterlockedDecrement(&Area(extension).RequestsWithStack) == USBIF_RETIRED) mUSBIF_ReleaseRetired(extension);
}

PVOID mUSBIF_Allocate(ULONG size) { return ExAllocatePoolWithTag(NonPagedPool, size, USBIF_POOL_TAG); }

// Walks the descriptors of a configuration copy of `returned` bytes and gives the length of the part that holds
// only whole descriptors: every bLength at least 2, interface and endpoint descriptors at least their standard
// size, none crossing the bytes the device actually returned. Everything after the first bad descriptor is
// ignored, so no later walk can loop on a zero length or read past the copy.
ULONG mUSBIF_TrustedConfigurationLength(const UCHAR* copy, ULONG returned) {
  ULONG offset = 0;
  while (offset + 2 <= returned) {
    const ULONG length = copy[offset];
    const UCHAR type = copy[offset + 1];
    ULONG minimum = 2;
    if (offset == 0) minimum = sizeof(USB_CONFIGURATION_DESCRIPTOR);
    else if (type == USB_INTERFACE_DESCRIPTOR_TYPE) minimum = sizeof(USB_INTERFACE_DESCRIPTOR);
    else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE) minimum = sizeof(USB_ENDPOINT_DESCRIPTOR);
    if (length < minimum || static_cast<ULONGLONG>(offset) + length > returned) break;
    offset += length;
  }
  return offset;
}

// One get-descriptor request into `buffer` of `room` bytes; *returned = the bytes the device sent. On
// STATUS_TIMEOUT the URB and the buffer still belong to the stack: neither may be freed (the caller leaves the
// buffer too).
NTSTATUS mUSBIF_GetDescriptor(DeviceExtension* extension, UCHAR type, PVOID buffer, ULONG room, PULONG returned) {
  *returned = 0;
  PURB urb = USBIF_CreateURB(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                             nullptr);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbControlDescriptorRequest.DescriptorType = type;
  urb->UrbControlDescriptorRequest.Index = 0;
  urb->UrbControlDescriptorRequest.LanguageId = 0;
  urb->UrbControlDescriptorRequest.TransferBuffer = buffer;
  urb->UrbControlDescriptorRequest.TransferBufferLength = room;
  NTSTATUS status = mSyncSubmitURB(extension, urb);
  if (status == STATUS_TIMEOUT) return status;
  const ULONG moved = urb->UrbControlDescriptorRequest.TransferBufferLength;
  *returned = moved < room ? moved : room;
  ExFreePool(urb);
  return status;
}

// Reads the whole configuration descriptor into a copy whose wTotalLength covers only what the device returned.
NTSTATUS mUSBIF_ReadConfigurationDescriptor(DeviceExtension* extension) {
  USBIFArea& area = Area(extension);
  const ULONG headerSize = sizeof(USB_CONFIGURATION_DESCRIPTOR);
  PUCHAR copy = static_cast<PUCHAR>(mUSBIF_Allocate(headerSize));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(copy, 0, headerSize);
  ULONG returned = 0;
  ULONG room = headerSize;
  NTSTATUS status = mUSBIF_GetDescriptor(extension, USB_CONFIGURATION_DESCRIPTOR_TYPE, copy, room, &returned);
  if (status == STATUS_TIMEOUT) return STATUS_IO_TIMEOUT;  // the stack still owns the buffer
  if (status == STATUS_SUCCESS && returned >= 4) {
    const ULONG total = copy[2] | (copy[3] << 8);
    if (total > headerSize) {
      ExFreePool(copy);
      copy = static_cast<PUCHAR>(mUSBIF_Allocate(total));
      if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
      std::memset(copy, 0, total);
      room = total;
      status = mUSBIF_GetDescriptor(extension, USB_CONFIGURATION_DESCRIPTOR_TYPE, copy, room, &returned);
      if (status == STATUS_TIMEOUT) return STATUS_IO_TIMEOUT;
    }
  }
  if (status == STATUS_SUCCESS) {
    const ULONG trusted = mUSBIF_TrustedConfigurationLength(copy, returned);
    if (trusted == 0 || copy[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE) {
      status = STATUS_DEVICE_DATA_ERROR;
    } else {
      auto* descriptor = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(copy);
      if (descriptor->wTotalLength > trusted) descriptor->wTotalLength = static_cast<USHORT>(trusted);
      area.ConfigurationDescriptor = descriptor;
      return STATUS_SUCCESS;
    }
  }
  ExFreePool(copy);
  area.ConfigurationDescriptor = nullptr;
  return status;
}

// Puts `information` in place of the interface information copy and frees the old one. The swap and every walk of
// the copy hold the information lock: the Excluder's wait is bounded, so a lookup that gave up waiting for an
// alternate selection must still not walk a copy that the selection is freeing.
void mUSBIF_ReplaceInterfaceInformation(USBIFArea& area, PUSBD_INTERFACE_INFORMATION information) {
  KIRQL irql;
  KeAcquireSpinLock(&area.InformationLock, &irql);
  PUSBD_INTERFACE_INFORMATION old = area.InterfaceInformation;
  area.InterfaceInformation = information;
  KeReleaseSpinLock(&area.InformationLock, irql);
  if (old != nullptr) ExFreePool(old);
}

void mUSBIF_DropInterfaceInformation(USBIFArea& area) { mUSBIF_ReplaceInterfaceInformation(area, nullptr); }

// Pipes that lie wholly inside an interface information record.
ULONG mUSBIF_PipeCount(const USBD_INTERFACE_INFORMATION* info) {
  const ULONG header = offsetof(USBD_INTERFACE_INFORMATION, Pipes);
  if (info->Length < header) return 0;
  const ULONG room = (info->Length - header) / sizeof(USBD_PIPE_INFORMATION);
  return info->NumberOfPipes < room ? info->NumberOfPipes : room;
}

// Copies the interface information of a completed select-configuration URB, bounded by the URB's own size.
PUSBD_INTERFACE_INFORMATION mUSBIF_CopyInterfaceInformation(PURB urb, ULONG urbSize) {
  const ULONG offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  const PUSBD_INTERFACE_INFORMATION source = &urb->UrbSelectConfiguration.Interface;
  ULONG length = source->Length;
  if (length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || length > urbSize - offset) length = urbSize - offset;
  auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(mUSBIF_Allocate(length));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, source, length);
  copy->Length = static_cast<USHORT>(length);
  return copy;
}

// Pipe lookup; the caller holds the information lock.
PUSBD_PIPE_INFORMATION mUSBIF_FindPipe(USBIFArea& area, UCHAR endpointAddress) {
  PUSBD_INTERFACE_INFORMATION info = area.InterfaceInformation;
  if (info == nullptr) return nullptr;
  const ULONG pipes = mUSBIF_PipeCount(info);
  for (ULONG i = 0; i < pipes; ++i) {
    if (info->Pipes[i].EndpointAddress == endpointAddress) return &info->Pipes[i];
  }
  return nullptr;
}

// Fills the next stack location of `irp` as an internal submit-URB request whose completion goes to the driver's
// USB completion routine with `context`.
void mUSBIF_SetSubmitLocation(PIRP irp, PURB urb, PVOID context) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, Driver_USBCallback, context, TRUE, TRUE, TRUE);
}

PVOID mUSBIF_CreateContext(DeviceExtension* extension, PURB urb, USBIF_COMPLETION_CALLBACK callback,
                           PVOID callbackContext) {
  KSUtilityContextBlock* block = nullptr;
  KSUtility_Context_Create(&block, extension, reinterpret_cast<ULONG>(urb), reinterpret_cast<ULONG>(callback),
                           reinterpret_cast<ULONG>(callbackContext));
  return block;
}

// Sends an internal device control without buffers to the lower device and waits for it without a limit.
NTSTATUS mUSBIF_InternalRequest(DeviceExtension* extension, ULONG ioControlCode, PVOID argument1) {
  KEVENT event;
  IO_STATUS_BLOCK ioStatus = {};
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, extension->LowerDeviceObject, nullptr, 0, nullptr, 0, TRUE,
                                           &event, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
  NTSTATUS status = IoCallDriver(extension->LowerDeviceObject, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    status = ioStatus.Status;
  }
  return status;
}

}  // namespace

NTSTATUS USBIF_Initialise(DeviceExtension* extension, PULONG interfaceNumber) {
  USBIFArea& area = Area(extension);
  KSUtility_Excluder_Initialise(&area.USBIFExcluder);
  KeInitializeSpinLock(&area.InformationLock);
  area.ConfigurationDescriptor = nullptr;
  area.InterfaceInformation = nullptr;
  area.CurrentAlternate = 0;
  area.ConfigurationHandle = nullptr;
  if (interfaceNumber != nullptr) *interfaceNumber = static_cast<ULONG>(-1);

  NTSTATUS status = mUSBIF_ReadConfigurationDescriptor(extension);
  if (status != STATUS_SUCCESS) return status;

  PUSB_CONFIGURATION_DESCRIPTOR cfg = area.ConfigurationDescriptor;
  for (LONG number = 0; number <= 1; ++number) {
    if (USBD_ParseConfigurationDescriptorEx(cfg, cfg, number, -1, -1, -1, -1) != nullptr) {
      if (interfaceNumber != nullptr) *interfaceNumber = static_cast<ULONG>(number);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS USBIF_Terminate(DeviceExtension* extension) {
  USBIFArea& area = Area(extension);
  KSUtility_Excluder_Acquire(&area.USBIFExcluder, "USBIF_Terminate");
  PURB urb = USBIF_CreateURB(sizeof(struct _URB_SELECT_CONFIGURATION), URB_FUNCTION_SELECT_CONFIGURATION, nullptr);
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (urb != nullptr) {
    urb->UrbSelectConfiguration.ConfigurationDescriptor = nullptr;  // the device goes unconfigured
    status = mSyncSubmitURB(extension, urb);
    if (status != STATUS_TIMEOUT) ExFreePool(urb);
  }
  if (area.ConfigurationDescriptor != nullptr) ExFreePool(area.ConfigurationDescriptor);
  area.ConfigurationDescriptor = nullptr;
  mUSBIF_DropInterfaceInformation(area);
  KSUtility_Excluder_Release(&area.USBIFExcluder);
  return status;
}

NTSTATUS USBIF_SetCameraAlternate(DeviceExtension* extension, ULONG interfaceNumber, ULONG alternate,
                                  PULONG obtained) {
  USBIFArea& area = Area(extension);
  KSUtility_Excluder_Acquire(&area.USBIFExcluder, "USBIF_SetCameraAlternate");
  PUSB_CONFIGURATION_DESCRIPTOR cfg = area.ConfigurationDescriptor;
  if (cfg == nullptr) {
    mUSBIF_DropInterfaceInformation(area);
    KSUtility_Excluder_Release(&area.USBIFExcluder);
    return STATUS_UNSUCCESSFUL;
  }

  // An alternate setting is one byte: tries above 255 could only fail, so they are not made.
  LONG first = alternate > 255 ? 255 : static_cast<LONG>(alternate);
  NTSTATUS last = STATUS_UNSUCCESSFUL;
  PURB selected = nullptr;
  ULONG selectedSize = 0;
  LONG selectedAlternate = -1;
  for (LONG a = first; a >= 0; --a) {
    PUSB_INTERFACE_DESCRIPTOR ifd =
        USBD_ParseConfigurationDescriptorEx(cfg, cfg, static_cast<LONG>(interfaceNumber), a, -1, -1, -1);
    if (ifd == nullptr) {
      last = STATUS_UNSUCCESSFUL;
      continue;
    }
    USBD_INTERFACE_LIST_ENTRY list[2] = {{ifd, nullptr}, {nullptr, nullptr}};
    PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
    if (urb == nullptr) {
      KSUtility_Excluder_Release(&area.USBIFExcluder);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    const ULONG urbSize = urb->UrbHeader.Length;
    PUSBD_INTERFACE_INFORMATION info = list[0].Interface;
    if (info != nullptr) {
      for (ULONG i = 0; i < ifd->bNumEndpoints; ++i) info->Pipes[i].MaximumTransferSize = USBIF_MAXIMUM_TRANSFER_SIZE;
    }
    NTSTATUS status = mSyncSubmitURB(extension, urb);
    if (status == STATUS_SUCCESS) {
      selected = urb;
      selectedSize = urbSize;
      selectedAlternate = a;
      break;
    }
    // A request the stack never completed selected nothing, and its URB is still the stack's: it is left.
    if (status == STATUS_TIMEOUT) {
      last = STATUS_IO_TIMEOUT;
    } else {
      ExFreePool(urb);
      last = status;
    }
  }

  if (selected == nullptr) {
    mUSBIF_DropInterfaceInformation(area);
    KSUtility_Excluder_Release(&area.USBIFExcluder);
    return last;
  }

  NTSTATUS result = STATUS_SUCCESS;
  if (obtained != nullptr) *obtained = static_cast<ULONG>(selectedAlternate);
  area.CurrentAlternate = static_cast<ULONG>(selectedAlternate);
  area.ConfigurationHandle = selected->UrbSelectConfiguration.ConfigurationHandle;
  PUSBD_INTERFACE_INFORMATION information = mUSBIF_CopyInterfaceInformation(selected, selectedSize);
  mUSBIF_ReplaceInterfaceInformation(area, information);
  if (information == nullptr) result = STATUS_INSUFFICIENT_RESOURCES;
  ExFreePool(selected);
  if (result == STATUS_SUCCESS && alternate != 0 && selectedAlternate == 0) result = STATUS_IO_DEVICE_ERROR;
  KSUtility_Excluder_Release(&area.USBIFExcluder);
  return result;
}

NTSTATUS USBIF_GetCameraAlternate(DeviceExtension* extension, PULONG alternate) {
  if (alternate != nullptr) *alternate = Area(extension).CurrentAlternate;
  return STATUS_SUCCESS;
}

NTSTATUS USBIF_GetCameraID(DeviceExtension* extension, PULONG vendorId, PULONG productId) {
  const ULONG size = sizeof(USB_DEVICE_DESCRIPTOR);
  auto* descriptor = static_cast<PUSB_DEVICE_DESCRIPTOR>(mUSBIF_Allocate(size));
  if (descriptor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(descriptor, 0, size);
  ULONG returned = 0;
  NTSTATUS status = mUSBIF_GetDescriptor(extension, USB_DEVICE_DESCRIPTOR_TYPE, descriptor, size, &returned);
  if (status == STATUS_TIMEOUT) return STATUS_IO_TIMEOUT;  // the stack still owns the buffer
  if (status == STATUS_SUCCESS) {
    if (returned < offsetof(USB_DEVICE_DESCRIPTOR, bcdDevice)) {
      status = STATUS_DEVICE_DATA_ERROR;
    } else {
      if (vendorId != nullptr) *vendorId = descriptor->idVendor;
      if (productId != nullptr) *productId = descriptor->idProduct;
    }
  }
  ExFreePool(descriptor);
  return status;
}

PURB USBIF_CreateURB(ULONG size, USHORT function, PURB reuse) {
  if (size < sizeof(struct _URB_HEADER) || size > 0xFFFF) return nullptr;
  PURB urb = reuse != nullptr ? reuse : static_cast<PURB>(mUSBIF_Allocate(size));
  if (urb == nullptr) return nullptr;
  std::memset(urb, 0, size);
  urb->UrbHeader.Length = static_cast<USHORT>(size);
  urb->UrbHeader.Function = function;
  return urb;
}

PIRP USBIF_CreateDataIRP(DeviceExtension* extension) {
  return IoAllocateIrp(extension->LowerDeviceObject->StackSize, FALSE);
}

NTSTATUS USBIF_PrepareDataIRP(DeviceExtension* extension, PURB urb, USBIF_COMPLETION_CALLBACK callback,
                              PVOID callbackContext, PIRP irp) {
  if (irp == nullptr) return STATUS_INVALID_PARAMETER;
  IoReuseIrp(irp, STATUS_SUCCESS);
  PVOID context = mUSBIF_CreateContext(extension, urb, callback, callbackContext);
  // The IRP is the caller's and stays so: the caller frees it with the rest of its request.
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  mUSBIF_SetSubmitLocation(irp, urb, context);
  return STATUS_SUCCESS;
}

NTSTATUS USBIF_SubmitDataIRP(DeviceExtension* extension, PIRP irp) { return mASyncSubmitIRP(extension, irp); }

PUSBD_PIPE_INFORMATION USBIF_GetPipeInfo(DeviceExtension* extension, UCHAR endpointAddress) {
  USBIFArea& area = Area(extension);
  KSUtility_Excluder_Acquire(&area.USBIFExcluder, "USBIF_GetPipeInfo");
  KIRQL irql;
  KeAcquireSpinLock(&area.InformationLock, &irql);
  PUSBD_PIPE_INFORMATION pipe = mUSBIF_FindPipe(area, endpointAddress);
  KeReleaseSpinLock(&area.InformationLock, irql);
  KSUtility_Excluder_Release(&area.USBIFExcluder);
  return pipe;
}

NTSTATUS USBIF_VendorDeviceRequest(DeviceExtension* extension, BOOLEAN in, UCHAR request, USHORT value,
                                   PVOID buffer, PULONG length, USBIF_COMPLETION_CALLBACK callback, PIRP* irp) {
  return USBIF_VendorDeviceRequestWithIndex(extension, in, request, value, 0, buffer, length, callback, irp);
}

NTSTATUS USBIF_VendorDeviceRequestWithIndex(DeviceExtension* extension, BOOLEAN in, UCHAR request, USHORT value,
                                            USHORT index, PVOID buffer, PULONG length,
                                            USBIF_COMPLETION_CALLBACK callback, PIRP* irp) {
  if (length == nullptr) return STATUS_INVALID_PARAMETER;
  const ULONG room = *length;
  // wLength is 16 bits on the wire.
  if (room > 0xFFFF || (room != 0 && buffer == nullptr)) return STATUS_INVALID_PARAMETER;

  PURB urb = USBIF_CreateURB(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), URB_FUNCTION_VENDOR_DEVICE, nullptr);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  auto& vendor = urb->UrbControlVendorClassRequest;
  vendor.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT;
  vendor.TransferBufferLength = room;
  vendor.TransferBufferMDL = nullptr;
  vendor.UrbLink = nullptr;
  vendor.RequestTypeReservedBits = 0;
  vendor.Request = request;
  vendor.Value = value;
  vendor.Index = index;

  if (callback != nullptr) {
    vendor.TransferBuffer = buffer;
    PIRP local = nullptr;
    NTSTATUS status = mASyncPrepareURB(extension, urb, callback, &local, nullptr);
    if (irp != nullptr) *irp = local;
    if (status != STATUS_SUCCESS) {
      ExFreePool(urb);  // never went down: the callback will not see it
      return status;
    }
    return mASyncSubmitIRP(extension, local);  // from here the callback owns the URB
  }

  // The data stage goes through a buffer of this layer: if the stack never completes the request, the memory it
  // may still write to is the abandoned bounce buffer, never the caller's.
  PUCHAR bounce = nullptr;
  if (room != 0) {
    bounce = static_cast<PUCHAR>(mUSBIF_Allocate(room));
    if (bounce == nullptr) {
      ExFreePool(urb);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (in) std::memset(bounce, 0, room);
    else std::memcpy(bounce, buffer, room);
  }
  vendor.TransferBuffer = bounce;

  NTSTATUS status = mSyncSubmitURB(extension, urb);
  if (status == STATUS_TIMEOUT) {
    *length = 0;  // the URB and the bounce buffer stay with the stack
    return status;
  }
  ULONG moved = vendor.TransferBufferLength;
  if (moved > room) moved = room;
  if (in && moved != 0) std::memcpy(buffer, bounce, moved);
  *length = moved;
  if (status != STATUS_SUCCESS && USBD_HALTED(urb->UrbHeader.Status)) status = urb->UrbHeader.Status;
  if (bounce != nullptr) ExFreePool(bounce);
  ExFreePool(urb);
  return status;
}

NTSTATUS USBIF_USBCallback(PIRP irp, PVOID context) {
  DeviceExtension* extension = nullptr;
  ULONG urb = 0, callback = 0, callbackContext = 0;
  KSUtility_Context_Decode(static_cast<KSUtilityContextBlock*>(context), &extension, &urb, &callback, &callbackContext);
  NTSTATUS status = callback == 0 ? STATUS_MORE_PROCESSING_REQUIRED
                                  : reinterpret_cast<USBIF_COMPLETION_CALLBACK>(callback)(
                                        extension, irp, reinterpret_cast<PURB>(urb),
                                        reinterpret_cast<PVOID>(callbackContext));
  // A callback that frees its IRP returns STATUS_MORE_PROCESSING_REQUIRED, so the IRP is touched only here.
  if (status == STATUS_PENDING && irp->PendingReturned) IoMarkIrpPending(irp);
  if (extension != nullptr) mUSBIF_RequestBack(extension);
  return status;
}

NTSTATUS NTAPI Driver_USBCallback(PDEVICE_OBJECT /*deviceObject*/, PIRP irp, PVOID context) {
  return USBIF_USBCallback(irp, context);
}

VOID USBIF_ReportAbandoned(DeviceExtension* extension, const char* what, LONG requests) {
  if (requests <= 0) return;
  InterlockedExchangeAdd(&gAbandonedRequests, requests);
  DbgPrint("QDC518: device %p, %s: %ld USB request(s) the bus never gave back are given up, left allocated\n",
           static_cast<void*>(extension), what, static_cast<long>(requests));
}

LONG USBIF_AbandonedRequestCount() { return InterlockedCompareExchange(&gAbandonedRequests, 0, 0); }

VOID USBIF_RetireDevice(DeviceExtension* extension) {
  ObReferenceObject(extension->DeviceObject);
  const LONG out = InterlockedExchangeAdd(&Area(extension).RequestsWithStack, USBIF_RETIRED);
  if (out == 0) {
    mUSBIF_ReleaseRetired(extension);
    return;
  }
  DbgPrint("QDC518: device %p removed with %ld USB request(s) still held by the bus; its memory stays until they "
           "come back\n",
           static_cast<void*>(extension), static_cast<long>(out));
}

NTSTATUS USBIF_PipeRequest(DeviceExtension* extension, USHORT function, UCHAR endpointAddress) {
  USBIFArea& area = Area(extension);
  // The handle is copied under the lock: the pipe record goes away with the next alternate selection.
  KSUtility_Excluder_Acquire(&area.USBIFExcluder, "USBIF_PipeRequest");
  KIRQL irql;
  KeAcquireSpinLock(&area.InformationLock, &irql);
  PUSBD_PIPE_INFORMATION pipe = mUSBIF_FindPipe(area, endpointAddress);
  USBD_PIPE_HANDLE handle = pipe != nullptr ? pipe->PipeHandle : nullptr;
  KeReleaseSpinLock(&area.InformationLock, irql);
  KSUtility_Excluder_Release(&area.USBIFExcluder);
  if (pipe == nullptr) return STATUS_INSUFFICIENT_RESOURCES;

  PURB urb = USBIF_CreateURB(sizeof(struct _URB_PIPE_REQUEST), function, nullptr);
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  urb->UrbPipeRequest.PipeHandle = handle;
  NTSTATUS status = mSyncSubmitURB(extension, urb);
  if (status != STATUS_TIMEOUT) ExFreePool(urb);
  return status;
}

NTSTATUS USBIF_ResetDevice(DeviceExtension* extension) {
  ULONG portStatus = 0;
  USBIF_GetPortStatus(extension, &portStatus);
  return USBIF_USBDRequest(extension, IOCTL_INTERNAL_USB_CYCLE_PORT);
}

NTSTATUS USBIF_GetPortStatus(DeviceExtension* extension, PULONG portStatus) {
  if (portStatus == nullptr) return STATUS_INVALID_PARAMETER;
  *portStatus = 0;
  return mUSBIF_InternalRequest(extension, IOCTL_INTERNAL_USB_GET_PORT_STATUS, portStatus);
}

NTSTATUS USBIF_USBDRequest(DeviceExtension* extension, ULONG ioControlCode) {
  USBIFArea& area = Area(extension);
  KSUtility_Excluder_Acquire(&area.USBIFExcluder, "USBIF_USBDRequest");
  NTSTATUS status = mUSBIF_InternalRequest(extension, ioControlCode, nullptr);
  KSUtility_Excluder_Release(&area.USBIFExcluder);
  return status;
}

NTSTATUS mSyncSubmitURB(DeviceExtension* extension, PURB urb) {
  auto* event = static_cast<PKEVENT>(mUSBIF_Allocate(sizeof(KEVENT)));
  if (event == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KeInitializeEvent(event, NotificationEvent, FALSE);

  PIRP irp = nullptr;
  NTSTATUS status = mASyncPrepareURB(extension, urb, mUSBIF_SyncUrbCallback, &irp, event);
  if (status != STATUS_SUCCESS) {
    ExFreePool(event);
    return status;
  }
  status = mASyncSubmitIRP(extension, irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER wait;
    wait.QuadPart = USBIF_SYNC_WAIT_100NS;
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT) {
      // Whether or not a cancel routine is set right now says nothing about completion (drivers clear it while
      // they work on the request): always cancel, and free nothing until the completion has been seen.
      IoCancelIrp(irp);
      if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &wait) == STATUS_TIMEOUT) {
        USBIF_ReportAbandoned(extension, "a synchronous request", 1);
        return STATUS_TIMEOUT;  // the IRP, the event and the URB may still belong to the stack
      }
    }
    status = irp->IoStatus.Status;
  } else if (NT_SUCCESS(status)) {
    status = irp->IoStatus.Status;
  }
  ExFreePool(event);
  IoFreeIrp(irp);
  return status;
}

NTSTATUS mASyncSubmitURB(DeviceExtension* extension, PURB urb, USBIF_COMPLETION_CALLBACK callback, PIRP* irp) {
  PIRP local = nullptr;
  NTSTATUS status = mASyncPrepareURB(extension, urb, callback, &local, nullptr);
  if (irp != nullptr) *irp = local;
  if (status != STATUS_SUCCESS) return status;
  return mASyncSubmitIRP(extension, local);
}

NTSTATUS mASyncPrepareURB(DeviceExtension* extension, PURB urb, USBIF_COMPLETION_CALLBACK callback, PIRP* irp,
                          PVOID callbackContext) {
  if (irp == nullptr) return STATUS_INVALID_PARAMETER;
  BOOLEAN allocatedHere = FALSE;
  if (*irp != nullptr) {
    IoReuseIrp(*irp, STATUS_SUCCESS);
  } else {
    *irp = USBIF_CreateDataIRP(extension);
    if (*irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    allocatedHere = TRUE;
  }
  PVOID context = mUSBIF_CreateContext(extension, urb, callback, callbackContext);
  if (context == nullptr) {
    if (allocatedHere) {
      IoFreeIrp(*irp);
      *irp = nullptr;
    }
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  mUSBIF_SetSubmitLocation(*irp, urb, context);
  return STATUS_SUCCESS;
}

NTSTATUS mASyncSubmitIRP(DeviceExtension* extension, PIRP irp) {
  // Counted before it goes down: its completion, which always runs, counts it back.
  InterlockedIncrement(&Area(extension).RequestsWithStack);
  return IoCallDriver(extension->LowerDeviceObject, irp);
}

NTSTATUS mUSBIF_SyncUrbCallback(DeviceExtension* /*extension*/, PIRP /*irp*/, PURB /*urb*/, PVOID event) {
  KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}
