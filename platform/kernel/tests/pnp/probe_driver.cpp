// A minimal function driver module for the loader tests: it writes what DriverEntry received and each
// DriverUnload into "\Registry\Machine\Software\PnpProbe", and otherwise passes every PnP request down.
#include <ntkernel.h>

namespace {

// RtlInitUnicodeString copies nothing: the result points at the characters of s, which must
// outlive it. The callers in this module pass literals, which last as long as the module stays
// loaded.
UNICODE_STRING text(const WCHAR* s) {
  UNICODE_STRING u;
  RtlInitUnicodeString(&u, s);
  return u;
}

// Returns an open handle that the caller must close, or nullptr when the key can be neither opened
// nor created.
HANDLE open_probe_key() {
  UNICODE_STRING software = text(u"\\Registry\\Machine\\Software");
  UNICODE_STRING probe = text(u"\\Registry\\Machine\\Software\\PnpProbe");
  OBJECT_ATTRIBUTES attributes;
  HANDLE key = nullptr;
  InitializeObjectAttributes(&attributes, &software, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  // ZwCreateKey makes only the last part of a path, so Software has to exist before PnpProbe can
  // be created under it. The handle is closed at once, and a failure here shows up as a failure of
  // the second call.
  if (NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr))) {
    ZwClose(key);
  }
  InitializeObjectAttributes(&attributes, &probe, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  if (!NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr))) {
    return nullptr;
  }
  return key;
}

struct Extension {
  PDEVICE_OBJECT lower;
};

NTSTATUS NTAPI dispatch_pnp(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<Extension*>(device->DeviceExtension);
  // The minor code is read before the request goes down, because after IoCallDriver the request
  // may already be completed and freed.
  UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  // Codes 0x00 to 0x06 run from IRP_MN_START_DEVICE to IRP_MN_CANCEL_STOP_DEVICE and get a success
  // status on the way down. Any other request keeps the status it arrived with.
  if (minor != IRP_MN_QUERY_CAPABILITIES && minor < 0x07) irp->IoStatus.Status = STATUS_SUCCESS;
  IoSkipCurrentIrpStackLocation(irp);
  NTSTATUS status = IoCallDriver(ext->lower, irp);
  if (minor == IRP_MN_REMOVE_DEVICE) {
    // The lower drivers have handled the removal by now. The extension is part of the device
    // object, so ext->lower must be used before IoDeleteDevice.
    IoDetachDevice(ext->lower);
    IoDeleteDevice(device);
  }
  return status;
}

NTSTATUS NTAPI add_device(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
  PDEVICE_OBJECT device = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
  if (!NT_SUCCESS(status)) return status;
  static_cast<Extension*>(device->DeviceExtension)->lower = IoAttachDeviceToDeviceStack(device, pdo);
  device->Flags &= ~DO_DEVICE_INITIALIZING;
  return STATUS_SUCCESS;
}

VOID NTAPI unload(PDRIVER_OBJECT) {
  HANDLE key = open_probe_key();
  if (key == nullptr) return;
  UNICODE_STRING name = text(u"Unloads");
  ULONG count = 0;
  // Sixteen bytes hold exactly the 12-byte header (TitleIndex, Type, DataLength) and one 4-byte
  // DWORD.
  UCHAR buffer[16];
  ULONG length = 0;
  if (NT_SUCCESS(ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &length))) {
    std::memcpy(&count, reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer)->Data, sizeof count);
  }
  // A missing value leaves count at 0, so the first unload stores 1; a stored 2 becomes 3.
  count += 1;
  ZwSetValueKey(key, &name, 0, REG_DWORD, &count, sizeof count);
  ZwClose(key);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver,
                                                                            PUNICODE_STRING registry_path) {
  driver->MajorFunction[IRP_MJ_PNP] = dispatch_pnp;
  driver->DriverExtension->AddDevice = add_device;
  driver->DriverUnload = unload;
  // Without the key nothing is recorded, but the driver still loads.
  if (HANDLE key = open_probe_key()) {
    UNICODE_STRING name = text(u"RegistryPath");
    ZwSetValueKey(key, &name, 0, REG_SZ, registry_path->Buffer, registry_path->Length);
    ZwClose(key);
  }
  return STATUS_SUCCESS;
}
