// Driver and device objects: creation and deletion, the device namespace, device stacks, driver object
// extensions, work items.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <platform/drivers.h>
#include <platform/object.h>

#include "internal.h"

namespace kcore {
namespace {

// Builds device and driver objects, links devices into driver lists and stacks, and keeps the name
// table that finds a device by name. Private bookkeeping hangs off the public structures
// (KernelState for a device, DriverSection for a driver), and one process-wide lock guards it
// together with the names, the device lists and the attachment links. Deleting is two-step: the
// object is marked deleted and unlinked under the lock, then its creation reference is dropped,
// and the type's delete routine frees the private state once the last reference goes. A driver can
// be deleted only after its devices are gone, and a device only when it is detached on both sides
// and holds no IRPs. Work items borrow a device and reference it just while they are queued or
// running.
constexpr ULONG k_name_tag = POOL_TAG('I', 'o', 'N', 'm');
constexpr ULONG k_driver_extension_tag = POOL_TAG('I', 'o', 'D', 'E');
constexpr ULONG k_work_item_tag = POOL_TAG('I', 'o', 'W', 'k');

struct device_state {
  // The folded name, exactly as used as the key in io_state::names, so that deletion can erase the
  // entry without folding again.
  std::u16string name_key;
  bool named = false;
  // Set once by IoDeleteDevice. The memory may outlive it while references remain, and the flag is
  // what lets later calls detect use of a deleted device.
  bool deleted = false;
  LONG irps = 0;  // under the I/O lock
  size_t size = 0;
};

struct driver_state {
  std::vector<std::pair<PVOID, PVOID>> extensions;  // client id -> block
  bool deleted = false;
  // Device objects of the driver whose memory is still there (under the I/O lock): a deleted device that is
  // still referenced counts, since its driver's code may still be called for it.
  LONG devices_alive = 0;
};

struct io_state {
  std::mutex lock;
  std::map<std::u16string, PDEVICE_OBJECT> names;
};

// The state is allocated once and never destroyed, so the lock and map stay usable during process
// exit, whatever the order in which static objects are torn down.
io_state& io() {
  static io_state& s = *new io_state;
  return s;
}

// Upper-cases ASCII letters only, so "\Device\abc0" and "\DEVICE\ABC0" give one key while any
// other character must match exactly.
std::u16string fold(const WCHAR* s, size_t n) {
  std::u16string r(s, n);
  for (auto& c : r)
    if (c >= u'a' && c <= u'z') c = (char16_t)(c - u'a' + u'A');
  return r;
}

device_state* dstate(PDEVICE_OBJECT d) { return (device_state*)d->DeviceObjectExtension->KernelState; }
driver_state* drstate(PDRIVER_OBJECT d) { return (driver_state*)d->DriverSection; }

void device_deleted(void* body) {
  auto* d = (PDEVICE_OBJECT)body;
  delete dstate(d);
  PDRIVER_OBJECT driver = d->DriverObject;
  {
    std::lock_guard<std::mutex> g(io().lock);
    drstate(driver)->devices_alive--;
  }
  ObfDereferenceObject(driver);  // the reference the device held on its driver
}

void driver_deleted(void* body) {
  auto* d = (PDRIVER_OBJECT)body;
  driver_state* s = drstate(d);
  // Extension blocks go before the vector that lists them. The name buffer below is separate and
  // is absent for an unnamed driver or when its allocation failed.
  if (s) {
    for (auto& [id, block] : s->extensions) ExFreePool(block);
    delete s;
  }
  if (d->DriverName.Buffer) ExFreePool(d->DriverName.Buffer);
}

// Default dispatch routine for the major functions a driver leaves alone. It returns the constant
// and not Irp->IoStatus.Status, because the IRP must not be touched once it has been completed.
NTSTATUS NTAPI invalid_device_request(PDEVICE_OBJECT, PIRP Irp) {
  Irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  Irp->IoStatus.Information = 0;
  IoCompleteRequest(Irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

void check_device(PDEVICE_OBJECT d, const char* what) {
  // The extension's back pointer must lead to the same device, which catches a pointer whose type
  // field matches by chance. The tests run in this order so that nothing is read through a null
  // pointer.
  if (!d || d->Type != IO_TYPE_DEVICE || !d->DeviceObjectExtension || d->DeviceObjectExtension->DeviceObject != d)
    platform::fatal("%s: %p is not a device object", what, (void*)d);
}

void check_driver(PDRIVER_OBJECT d, const char* what) {
  if (!d || d->Type != IO_TYPE_DRIVER || !d->DriverSection)
    platform::fatal("%s: %p is not a driver object", what, (void*)d);
}

// Walks to the top of the stack. The caller must hold the I/O lock, since attaching and detaching
// change these links; a device with nothing above it is its own top.
PDEVICE_OBJECT top_locked(PDEVICE_OBJECT d) {
  while (d->AttachedDevice) d = d->AttachedDevice;
  return d;
}

}  // namespace

POBJECT_TYPE device_object_type() {
  static POBJECT_TYPE t = platform::ob::create_type({"Device", device_deleted, nullptr, POOL_TAG('D', 'e', 'v', 'i')});
  return t;
}

POBJECT_TYPE driver_object_type() {
  static POBJECT_TYPE t = platform::ob::create_type({"Driver", driver_deleted, nullptr, POOL_TAG('D', 'r', 'v', 'O')});
  return t;
}

// Takes a positive or negative delta. The count must be back to zero before IoDeleteDevice, which
// stops on a positive value.
void device_irps_add(PDEVICE_OBJECT device, LONG delta) {
  std::lock_guard<std::mutex> g(io().lock);
  dstate(device)->irps += delta;
}

void check_device_for_call(PDEVICE_OBJECT device, const char* what) {
  check_device(device, what);
  std::lock_guard<std::mutex> g(io().lock);
  // A deleted device still passes check_device while a reference keeps its memory, so the flag
  // needs its own test.
  if (dstate(device)->deleted) platform::fatal("%s: device %p has been deleted", what, (void*)device);
}

}  // namespace kcore

using namespace kcore;

// ---- devices ----

NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, ULONG DeviceType, ULONG DeviceCharacteristics,
                                          BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject) {
  platform::assert_passive("IoCreateDevice");
  check_driver(DriverObject, "IoCreateDevice");
  if (!DeviceObject) platform::fatal("IoCreateDevice: NULL device pointer");
  *DeviceObject = nullptr;
  std::u16string key;
  bool named = DeviceName && DeviceName->Length > 0;
  if (named) {
    if (!DeviceName->Buffer || DeviceName->Length % 2 || DeviceName->Length > DeviceName->MaximumLength)
      return STATUS_OBJECT_NAME_INVALID;
    key = fold(DeviceName->Buffer, DeviceName->Length / 2);
    std::lock_guard<std::mutex> g(io().lock);
    if (io().names.count(key)) return STATUS_OBJECT_NAME_COLLISION;
  }
  // The extension starts 16-byte aligned (records in it hold 8-aligned 64-bit members).
  size_t ext = ((size_t)DeviceExtensionSize + 7) & ~(size_t)7;
  size_t head = (sizeof(DEVICE_OBJECT) + sizeof(DEVOBJ_EXTENSION) + 15) & ~(size_t)15;
  size_t size = head + ext;
  auto* d = (PDEVICE_OBJECT)allocate_object(device_object_type(), size);
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  auto* dx = (PDEVOBJ_EXTENSION)((char*)d + sizeof(DEVICE_OBJECT));
  d->Type = IO_TYPE_DEVICE;
  d->Size = (USHORT)(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
  d->DriverObject = DriverObject;
  d->Flags = DO_DEVICE_INITIALIZING | (named ? DO_DEVICE_HAS_NAME : 0) | (Exclusive ? DO_EXCLUSIVE : 0);
  d->Characteristics = DeviceCharacteristics;
  d->DeviceType = DeviceType;
  d->StackSize = 1;
  d->DeviceExtension = DeviceExtensionSize ? (char*)d + head : nullptr;
  KeInitializeEvent(&d->DeviceLock, SynchronizationEvent, TRUE);
  d->DeviceObjectExtension = dx;
  dx->Type = 13;
  dx->Size = sizeof(DEVOBJ_EXTENSION);
  dx->DeviceObject = d;
  auto* st = new device_state;
  st->name_key = key;
  st->named = named;
  st->size = size;
  dx->KernelState = st;
  {
    std::lock_guard<std::mutex> g(io().lock);
    if (named) {
      if (io().names.count(key)) {
        dx->KernelState = nullptr;
        delete st;
        free_object_memory(d);
        return STATUS_OBJECT_NAME_COLLISION;
      }
      io().names[key] = d;
    }
    d->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = d;
    drstate(DriverObject)->devices_alive++;
  }
  ObfReferenceObject(DriverObject);  // a device keeps its driver object until the device's memory goes
  *DeviceObject = d;
  return STATUS_SUCCESS;
}

// Misuse is fatal here, not reported as a status, since the routine returns nothing. The device
// must first be detached from the one below, have nothing attached above and have no IRPs inside.
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
  platform::assert_passive("IoDeleteDevice");
  check_device(DeviceObject, "IoDeleteDevice");
  device_state* st = dstate(DeviceObject);
  {
    std::lock_guard<std::mutex> g(io().lock);
    if (st->deleted) platform::fatal("IoDeleteDevice: device %p deleted twice", (void*)DeviceObject);
    if (st->irps > 0)
      platform::fatal("IoDeleteDevice: device %p still has %ld IRP(s) inside it", (void*)DeviceObject, st->irps);
    if (DeviceObject->AttachedDevice)
      platform::fatal("IoDeleteDevice: device %p still has device %p attached above it", (void*)DeviceObject,
                      (void*)DeviceObject->AttachedDevice);
    if (DeviceObject->DeviceObjectExtension->AttachedTo)
      platform::fatal("IoDeleteDevice: device %p is still attached to device %p (IoDetachDevice first)",
                      (void*)DeviceObject, (void*)DeviceObject->DeviceObjectExtension->AttachedTo);
  }
  // The size kept at creation covers the driver's extension as well as the device object.
  check_range_unused(DeviceObject, st->size, "IoDeleteDevice");
  {
    std::lock_guard<std::mutex> g(io().lock);
    st->deleted = true;
    // The name is free for a new device from here on, even if other references keep this object
    // alive.
    if (st->named) io().names.erase(st->name_key);
    PDRIVER_OBJECT drv = DeviceObject->DriverObject;
    // Walks the links themselves and not the devices, so removing the head of the list needs no
    // special case.
    for (PDEVICE_OBJECT* p = &drv->DeviceObject; *p; p = &(*p)->NextDevice) {
      if (*p == DeviceObject) {
        *p = DeviceObject->NextDevice;
        break;
      }
    }
    DeviceObject->NextDevice = nullptr;
  }
  // Drops the creation reference. The private state must not be used after this call, as it may
  // already be freed.
  ObfDereferenceObject(DeviceObject);
}

NTKERNELAPI PDEVICE_OBJECT NTAPI IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice) {
  check_device(SourceDevice, "IoAttachDeviceToDeviceStack");
  check_device(TargetDevice, "IoAttachDeviceToDeviceStack");
  std::lock_guard<std::mutex> g(io().lock);
  if (SourceDevice->DeviceObjectExtension->AttachedTo)
    platform::fatal("IoAttachDeviceToDeviceStack: device %p is already attached", (void*)SourceDevice);
  // The source goes on top of the whole stack, not directly on the target. With B already on A,
  // attaching C to A links C to B and returns B, which is the device C must send its requests to.
  PDEVICE_OBJECT top = top_locked(TargetDevice);
  if (top == SourceDevice) platform::fatal("IoAttachDeviceToDeviceStack: device attached to itself");
  // Null tells the caller that the attachment failed; no link has been changed yet.
  if (dstate(top)->deleted) return nullptr;
  top->AttachedDevice = SourceDevice;
  SourceDevice->DeviceObjectExtension->AttachedTo = top;
  // One stack location more than the device below: a bottom device has 1, the next 2, the third 3.
  SourceDevice->StackSize = (CCHAR)(top->StackSize + 1);
  // Alignment is only ever raised, so a buffer acceptable to the upper device also satisfies the
  // one beneath it.
  if (top->AlignmentRequirement > SourceDevice->AlignmentRequirement)
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
  if (top->SectorSize) SourceDevice->SectorSize = top->SectorSize;
  return top;
}

// Takes the lower device, the one returned by the attach call, and not the device being removed.
// Both directions of the link are cleared under one lock hold, so a stack walk never sees half a
// link.
NTKERNELAPI VOID NTAPI IoDetachDevice(PDEVICE_OBJECT TargetDevice) {
  check_device(TargetDevice, "IoDetachDevice");
  std::lock_guard<std::mutex> g(io().lock);
  PDEVICE_OBJECT upper = TargetDevice->AttachedDevice;
  if (!upper) platform::fatal("IoDetachDevice: nothing is attached to device %p", (void*)TargetDevice);
  upper->DeviceObjectExtension->AttachedTo = nullptr;
  TargetDevice->AttachedDevice = nullptr;
}

// Takes no reference, so the result is good only while the caller otherwise knows the stack stays
// in place.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject) {
  check_device(DeviceObject, "IoGetAttachedDevice");
  std::lock_guard<std::mutex> g(io().lock);
  return top_locked(DeviceObject);
}

NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject) {
  check_device(DeviceObject, "IoGetAttachedDeviceReference");
  std::lock_guard<std::mutex> g(io().lock);
  PDEVICE_OBJECT top = top_locked(DeviceObject);
  // Referenced before the lock is released, so the top cannot be detached and deleted between the
  // walk and the reference. The caller must dereference it.
  ObfReferenceObject(top);
  return top;
}

// Returns null for the bottom device; otherwise the caller owns a reference to release.
NTKERNELAPI PDEVICE_OBJECT NTAPI IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject) {
  check_device(DeviceObject, "IoGetLowerDeviceObject");
  std::lock_guard<std::mutex> g(io().lock);
  PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
  if (lower) ObfReferenceObject(lower);
  return lower;
}

// ---- drivers ----

NTKERNELAPI NTSTATUS NTAPI IoAllocateDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress,
                                                           ULONG DriverObjectExtensionSize, PVOID* DriverObjectExtension) {
  check_driver(DriverObject, "IoAllocateDriverObjectExtension");
  if (!DriverObjectExtension) platform::fatal("IoAllocateDriverObjectExtension: NULL result pointer");
  *DriverObjectExtension = nullptr;
  {
    // The lock is not held across the pool allocation, so this test is only a first filter and the
    // one below decides.
    std::lock_guard<std::mutex> g(io().lock);
    for (auto& [id, block] : drstate(DriverObject)->extensions)
      if (id == ClientIdentificationAddress) return STATUS_OBJECT_NAME_COLLISION;
  }
  PVOID block = ExAllocatePoolWithTag(NonPagedPool, DriverObjectExtensionSize, k_driver_extension_tag);
  if (!block) return STATUS_INSUFFICIENT_RESOURCES;
  memset(block, 0, DriverObjectExtensionSize);
  std::lock_guard<std::mutex> g(io().lock);
  for (auto& [id, b] : drstate(DriverObject)->extensions) {
    if (id == ClientIdentificationAddress) {
      // Another thread registered the same id while the block was being allocated; its block stays
      // and this one is given back.
      ExFreePool(block);
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  drstate(DriverObject)->extensions.emplace_back(ClientIdentificationAddress, block);
  *DriverObjectExtension = block;
  return STATUS_SUCCESS;
}

// The block still belongs to the driver object, so callers must not free it.
NTKERNELAPI PVOID NTAPI IoGetDriverObjectExtension(PDRIVER_OBJECT DriverObject, PVOID ClientIdentificationAddress) {
  check_driver(DriverObject, "IoGetDriverObjectExtension");
  std::lock_guard<std::mutex> g(io().lock);
  for (auto& [id, block] : drstate(DriverObject)->extensions)
    if (id == ClientIdentificationAddress) return block;
  return nullptr;
}

NTKERNELAPI NTSTATUS NTAPI IoCreateDriver(PUNICODE_STRING DriverName, PDRIVER_INITIALIZE InitializationFunction) {
  // A counted string need not end in a NUL, but create_driver scans for one, so the name is copied
  // into a terminated string first.
  std::u16string name = DriverName && DriverName->Buffer ? std::u16string(DriverName->Buffer, DriverName->Length / 2)
                                                         : std::u16string();
  PDRIVER_OBJECT drv;
  return platform::drivers::create_driver(name.c_str(), InitializationFunction, nullptr, &drv);
}

// Shared ending for IoDeleteDriver, unload_driver and a failed create_driver; `what` names the
// caller in the fatal message. References held elsewhere can keep the object alive afterwards.
static void delete_driver(PDRIVER_OBJECT DriverObject, const char* what) {
  check_driver(DriverObject, what);
  {
    std::lock_guard<std::mutex> g(io().lock);
    if (DriverObject->DeviceObject)
      platform::fatal("%s: driver %p still has device %p", what, (void*)DriverObject, (void*)DriverObject->DeviceObject);
    if (drstate(DriverObject)->deleted) platform::fatal("%s: driver %p deleted twice", what, (void*)DriverObject);
    drstate(DriverObject)->deleted = true;
  }
  ObfDereferenceObject(DriverObject);
}

NTKERNELAPI VOID NTAPI IoDeleteDriver(PDRIVER_OBJECT DriverObject) { delete_driver(DriverObject, "IoDeleteDriver"); }

// ---- work items ----

struct _IO_WORKITEM {
  // Not referenced while the item is idle, so the owner must keep the device alive until the item
  // is queued.
  PDEVICE_OBJECT device;
  volatile LONG queued;
};

NTKERNELAPI PIO_WORKITEM NTAPI IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject) {
  check_device(DeviceObject, "IoAllocateWorkItem");
  auto* w = (PIO_WORKITEM)ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), k_work_item_tag);
  if (!w) return nullptr;
  w->device = DeviceObject;
  w->queued = 0;
  return w;
}

NTKERNELAPI VOID NTAPI IoFreeWorkItem(PIO_WORKITEM IoWorkItem) {
  if (!IoWorkItem) platform::fatal("IoFreeWorkItem(NULL)");
  // Reads zero as soon as the worker has picked the item up, so a routine may free its own item.
  if (__atomic_load_n(&IoWorkItem->queued, __ATOMIC_SEQ_CST)) platform::fatal("IoFreeWorkItem: the work item is still queued");
  ExFreePoolWithTag(IoWorkItem, k_work_item_tag);
}

NTKERNELAPI VOID NTAPI IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE,
                                       PVOID Context) {
  platform::assert_at_most_dispatch("IoQueueWorkItem");
  if (!IoWorkItem || !WorkerRoutine) platform::fatal("IoQueueWorkItem: NULL work item or routine");
  // The exchange tests and sets in one step, so of two threads queueing the same item at once, one
  // is sure to be caught.
  if (__atomic_exchange_n(&IoWorkItem->queued, 1, __ATOMIC_SEQ_CST)) platform::fatal("IoQueueWorkItem: the work item is already queued");
  PDEVICE_OBJECT dev = IoWorkItem->device;
  // Keeps the device in memory until the routine has returned, even if it is deleted in the
  // meantime.
  ObfReferenceObject(dev);
  queue_work_item([IoWorkItem, WorkerRoutine, Context, dev] {
    // Cleared before the routine runs, so that the routine can queue the item again or free it.
    // For the same reason nothing after the routine's call touches the item; the device pointer
    // comes from the capture.
    __atomic_store_n(&IoWorkItem->queued, 0, __ATOMIC_SEQ_CST);
    WorkerRoutine(dev, Context);
    ObfDereferenceObject(dev);
  });
}

// ---- platform::drivers ----

namespace platform::drivers {

// Builds the driver object, then runs its entry routine on the calling thread. *driver stays null
// unless the entry succeeds.
NTSTATUS create_driver(const WCHAR* name, PDRIVER_INITIALIZE entry, PUNICODE_STRING registry_path, PDRIVER_OBJECT* driver) {
  platform::assert_passive("create_driver");
  if (!entry || !driver) platform::fatal("create_driver: NULL entry or result pointer");
  *driver = nullptr;
  auto* d = (PDRIVER_OBJECT)allocate_object(driver_object_type(), sizeof(DRIVER_OBJECT) + sizeof(DRIVER_EXTENSION));
  if (!d) return STATUS_INSUFFICIENT_RESOURCES;
  d->Type = IO_TYPE_DRIVER;
  d->Size = sizeof(DRIVER_OBJECT);
  // Set before anything can fail, so that dropping the reference on the error path below finds a
  // complete object to clean up.
  d->DriverSection = new driver_state;
  d->DriverExtension = (PDRIVER_EXTENSION)((char*)d + sizeof(DRIVER_OBJECT));
  d->DriverExtension->DriverObject = d;
  d->DriverInit = entry;
  size_t n = 0;
  while (name && name[n]) ++n;
  if (n) {
    // Room for the characters plus a terminator. For 4 characters that is 10 bytes, with Length 8
    // and MaximumLength 10.
    auto* buf = (PWSTR)ExAllocatePoolWithTag(NonPagedPool, (n + 1) * 2, k_name_tag);
    if (!buf) {
      ObfDereferenceObject(d);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    memcpy(buf, name, (n + 1) * 2);
    d->DriverName.Buffer = buf;
    d->DriverName.Length = (USHORT)(n * 2);
    d->DriverName.MaximumLength = (USHORT)((n + 1) * 2);
  }
  // Filled in before the entry routine runs, so that the routine overrides just the functions it
  // handles.
  for (auto& f : d->MajorFunction) f = invalid_device_request;
  NTSTATUS status = entry(d, registry_path);
  if (!NT_SUCCESS(status)) {
    // The failing entry routine must already have deleted any devices it created, otherwise this
    // stops with a fatal error.
    delete_driver(d, "create_driver");
    return status;
  }
  *driver = d;
  return status;
}

void unload_driver(PDRIVER_OBJECT driver) {
  platform::assert_passive("unload_driver");
  check_driver(driver, "unload_driver");
  // The unload routine has to delete the driver's devices. A driver without one can be unloaded
  // only if it has no devices left.
  if (driver->DriverUnload) driver->DriverUnload(driver);
  delete_driver(driver, "unload_driver");
}

// Ignores ASCII case and returns a referenced device that the caller must release. A null or empty
// name finds nothing, since unnamed devices are not in the table.
PDEVICE_OBJECT find_device(const WCHAR* name) {
  size_t n = 0;
  while (name && name[n]) ++n;
  std::u16string key = fold(name, n);
  std::lock_guard<std::mutex> g(io().lock);
  auto it = io().names.find(key);
  if (it == io().names.end()) return nullptr;
  ObfReferenceObject(it->second);
  return it->second;
}

// Unlike IoGetLowerDeviceObject it adds no reference, so there is nothing to release and nothing
// that keeps the result alive.
PDEVICE_OBJECT lower_device(PDEVICE_OBJECT device) {
  check_device(device, "lower_device");
  std::lock_guard<std::mutex> g(io().lock);
  return device->DeviceObjectExtension->AttachedTo;
}

LONG device_objects(PDRIVER_OBJECT driver) {
  check_driver(driver, "device_objects");
  std::lock_guard<std::mutex> g(io().lock);
  return drstate(driver)->devices_alive;
}

// A snapshot: the count may change as soon as the lock is released.
LONG irps_in_device(PDEVICE_OBJECT device) {
  check_device(device, "irps_in_device");
  std::lock_guard<std::mutex> g(io().lock);
  return dstate(device)->irps;
}

}  // namespace platform::drivers
