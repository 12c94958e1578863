// The property stream: the table of 17 named values, the accessors that read them from the PTP datasets and
// the camera's properties, building a stream and writing its writable values back, and the exports that read,
// look up, change and free streams. User mode; a build runs under the handle's call and its PTP session lock.
#include "property_stream.h"

#include <qdc518/properties.h>

#include <cstring>
#include <new>

namespace {

// ---- Reading the datasets --------------------------------------------------------------------------------------

// A little-endian number of `size` bytes at `at`, when the dataset holds at least `needed` bytes; else 0.
void ReadNumber(const PtpDataset& dataset, uint32_t at, uint32_t needed, uint8_t* value, uint32_t size) {
  std::memset(value, 0, size);
  if (dataset.data != nullptr && dataset.length >= needed) std::memcpy(value, dataset.data + at, size);
}

// A dataset text: a length byte (bytes, two per character), then the characters as 16-bit units, of which the
// low byte is kept. Empty when it has more characters than the value holds, or lies beyond the dataset.
void ReadText(const PtpDataset& dataset, uint64_t lengthAt, uint8_t* value, uint32_t size) {
  std::memset(value, 0, size);
  if (dataset.data == nullptr || lengthAt >= dataset.length) return;
  const uint32_t characters = dataset.data[lengthAt] / 2u;
  if (characters > size || lengthAt + 1 + 2ull * characters > dataset.length) return;
  for (uint32_t i = 0; i < characters; ++i) value[i] = dataset.data[lengthAt + 1 + 2 * i];
}

// ---- Accessors -------------------------------------------------------------------------------------------------

uint32_t ObjectFormat(QDCI_HANDLE, const PropStreamDatasets& d, uint8_t* value, uint32_t size, int) {
  if (d.objectInfo.data != nullptr) {
    ReadNumber(d.objectInfo, 4, 6, value, size);
  } else {
    const uint16_t format = d.storageLoaded ? QDCI_FORMAT_STORAGE : QDCI_FORMAT_DEVICE;
    std::memcpy(value, &format, 2);
  }
  return QDCI_STATUS_SUCCESS;
}

// Numbers of one dataset at a fixed place, by template so that each row's accessor is a plain function.
enum DatasetKind { OBJECT_INFO, STORAGE_INFO };
template <DatasetKind kind, uint32_t at>
uint32_t DatasetNumber(QDCI_HANDLE, const PropStreamDatasets& d, uint8_t* value, uint32_t size, int) {
  ReadNumber(kind == OBJECT_INFO ? d.objectInfo : d.storageInfo, at, at + size, value, size);
  return QDCI_STATUS_SUCCESS;
}

uint32_t VendorDescription(QDCI_HANDLE, const PropStreamDatasets& d, uint8_t* value, uint32_t size, int read) {
  if (!read) return QDCI_STATUS_PROP_READ_ONLY;
  ReadText(d.deviceInfo, 8, value, size);
  return QDCI_STATUS_SUCCESS;
}

uint32_t StorageDescription(QDCI_HANDLE, const PropStreamDatasets& d, uint8_t* value, uint32_t size, int) {
  ReadText(d.storageInfo, 26, value, size);
  return QDCI_STATUS_SUCCESS;
}

uint32_t VolumeLabel(QDCI_HANDLE, const PropStreamDatasets& d, uint8_t* value, uint32_t size, int) {
  std::memset(value, 0, size);
  if (d.storageInfo.data == nullptr || d.storageInfo.length <= 26) return QDCI_STATUS_SUCCESS;
  ReadText(d.storageInfo, 27ull + d.storageInfo.data[26], value, size);
  return QDCI_STATUS_SUCCESS;
}

// A camera property of the driver's own set, read (and, for the writable rows, written) through the handle's
// video-property handle; its status passes unchanged.
template <uint32_t property, bool writable>
uint32_t CameraProperty(QDCI_HANDLE handle, const PropStreamDatasets&, uint8_t* value, uint32_t size, int read) {
  if (read || !writable) return QDCPI_PropertyGet(handle->video, &PROPSETID_H4_PROPERTY_SET, property, size, value);
  return QDCPI_PropertySet(handle->video, &PROPSETID_H4_PROPERTY_SET, property, size, value);
}

// ---- The table -----------------------------------------------------------------------------------------------

const uint8_t kZeros[QDCI_PROP_VALUE_ROOM] = {};

constexpr uint32_t RO = 1, RW = 0;

const PropStreamRow kRows[PROP_STREAM_ROWS] = {
    {PROPSETID_OBJECT, 1, 2, QDCI_PROP_NUMBER, RO, 0, "Object Format", ObjectFormat, kZeros},
    {PROPSETID_OBJECT, 3, 4, QDCI_PROP_NUMBER, RO, 0, "Object Size", DatasetNumber<OBJECT_INFO, 8>, kZeros},
    {PROPSETID_DEVICE, 3, 32, QDCI_PROP_TEXT, RW, 0, "Device Name",
     CameraProperty<H4_PROPERTY_CAMERA_NAME, true>, kZeros},
    {PROPSETID_DEVICE, 4, 2, QDCI_PROP_NUMBER, RO, 0, "Firmware Version",
     CameraProperty<H4_PROPERTY_FIRMWARE_VERSION, false>, kZeros},
    // The same source as the firmware version.
    {PROPSETID_DEVICE, 5, 2, QDCI_PROP_NUMBER, RO, 0, "Sensor ID",
     CameraProperty<H4_PROPERTY_FIRMWARE_VERSION, false>, kZeros},
    {PROPSETID_DEVICE, 7, 1, QDCI_PROP_FLAG, RW, 0, "50Hz Banding Filter",
     CameraProperty<H4_PROPERTY_BANDING_FILTER_50HZ, true>, kZeros},
    {PROPSETID_DEVICE, 0, 32, QDCI_PROP_TEXT, RO, 0, "Vendor Description", VendorDescription, kZeros},
    {PROPSETID_STORAGE, 0, 2, QDCI_PROP_NUMBER, RO, 0, "Storage Type", DatasetNumber<STORAGE_INFO, 0>, kZeros},
    {PROPSETID_STORAGE, 1, 2, QDCI_PROP_NUMBER, RO, 0, "File System Type", DatasetNumber<STORAGE_INFO, 2>, kZeros},
    {PROPSETID_STORAGE, 2, 2, QDCI_PROP_NUMBER, RO, 0, "Access Capability", DatasetNumber<STORAGE_INFO, 4>,
     kZeros},
    {PROPSETID_STORAGE, 3, 8, QDCI_PROP_NUMBER, RO, 0, "Max Capacity (Bytes)", DatasetNumber<STORAGE_INFO, 6>,
     kZeros},
    {PROPSETID_STORAGE, 4, 8, QDCI_PROP_NUMBER, RO, 0, "Free Space (Bytes)", DatasetNumber<STORAGE_INFO, 14>,
     kZeros},
    {PROPSETID_STORAGE, 5, 4, QDCI_PROP_NUMBER, RO, 0, "Free Space (Images)", DatasetNumber<STORAGE_INFO, 22>,
     kZeros},
    {PROPSETID_STORAGE, 6, 32, QDCI_PROP_TEXT, RO, 0, "Storage Description", StorageDescription, kZeros},
    {PROPSETID_STORAGE, 7, 32, QDCI_PROP_TEXT, RO, 0, "Volume Label", VolumeLabel, kZeros},
    {PROPSETID_IMAGE, 1, 4, QDCI_PROP_NUMBER, RO, 0, "Image Width", DatasetNumber<OBJECT_INFO, 26>, kZeros},
    {PROPSETID_IMAGE, 2, 4, QDCI_PROP_NUMBER, RO, 0, "Image Height", DatasetNumber<OBJECT_INFO, 30>, kZeros},
};

uint32_t LoadDatasets(QDCI_HANDLE handle, uint32_t id, PropStreamDatasets* d) {
  PtpHandle* ptp = handle->ptp;
  if (ptp == nullptr) return QDCI_STATUS_INVALID_HANDLE;
  const uint32_t tx = handle->transaction;
  if (id == QDCI_OBJECT_DEVICE) return Ptp_GetDeviceInfo(ptp, tx, &d->deviceInfo.data, &d->deviceInfo.length);
  if (QdciIsObjectId(id)) return Ptp_GetObjectInfo(ptp, tx, id, &d->objectInfo.data, &d->objectInfo.length);
  const uint32_t status =
      Ptp_GetStorageInfo(ptp, tx, QdciPtpStorageId(id), &d->storageInfo.data, &d->storageInfo.length);
  d->storageLoaded = status == QDCI_STATUS_SUCCESS;
  return status;
}

// The entry of a set and id (first in stream order), or null.
PropStreamEntry* FindEntry(QDCI_PROPERTY_STREAM* stream, const GUID* set, uint32_t id) {
  for (uint32_t i = 0; i < stream->Count; ++i) {
    PropStreamEntry& e = stream->Entries[i];
    if (e.Id == id && std::memcmp(&e.Set, set, sizeof(GUID)) == 0) return &e;
  }
  return nullptr;
}

}  // namespace

uint32_t PropStream_Count() { return PROP_STREAM_ROWS; }

const PropStreamRow* PropStream_GetRow(uint32_t index) { return index < PROP_STREAM_ROWS ? &kRows[index] : nullptr; }

const uint8_t* PropStream_GetCell(uint32_t index, uint32_t* size) {
  const PropStreamRow* row = PropStream_GetRow(index);
  if (row == nullptr) return nullptr;
  if (size != nullptr) *size = row->size;
  return row->defaultValue;
}

PropStreamAccessor PropStream_GetAccessor(uint32_t index) {
  const PropStreamRow* row = PropStream_GetRow(index);
  return row ? row->accessor : nullptr;
}

uint32_t PropStream_Build(QDCI_HANDLE handle, uint32_t id, QDCI_PROPERTY_STREAM* stream) {
  stream->Count = 0;
  stream->Entries = new (std::nothrow) PropStreamEntry[PROP_STREAM_ROWS];
  if (stream->Entries == nullptr) return QDCI_STATUS_ALLOC_FAILED;
  PropStreamDatasets datasets;
  const uint32_t status = LoadDatasets(handle, id, &datasets);
  if (status != QDCI_STATUS_SUCCESS) {
    PropStream_FreeEntries(stream);
    return status;
  }
  stream->Count = PROP_STREAM_ROWS;
  for (uint32_t i = 0; i < PROP_STREAM_ROWS; ++i) {
    const PropStreamRow& row = kRows[i];
    PropStreamEntry& e = stream->Entries[i];
    std::memset(&e, 0, sizeof e);
    e.Set = row.set;
    e.Id = row.id;
    e.Size = row.size;
    e.Type = row.type;
    e.ReadOnly = row.readOnly;
    std::memcpy(e.Name, row.name, sizeof e.Name);
    std::memcpy(e.Default, row.defaultValue, row.size);
    row.accessor(handle, datasets, e.Current, row.size, 1);  // a value that cannot be read stays zero
  }
  return QDCI_STATUS_SUCCESS;
}

uint32_t PropStream_Apply(QDCI_HANDLE handle, uint32_t id, QDCI_PROPERTY_STREAM* stream) {
  if (id != QDCI_OBJECT_DEVICE) return QDCI_STATUS_BAD_PARAMETER;
  const PropStreamDatasets none;
  uint32_t status = QDCI_STATUS_SUCCESS;
  for (uint32_t i = 0; i < stream->Count && i < PROP_STREAM_ROWS; ++i) {
    PropStreamEntry& e = stream->Entries[i];
    if (e.ReadOnly || kRows[i].accessor == nullptr) continue;
    const uint32_t size = e.Size < kRows[i].size ? e.Size : kRows[i].size;
    status = kRows[i].accessor(handle, none, e.Current, size, 0);
  }
  return status;
}

void PropStream_FreeEntries(QDCI_PROPERTY_STREAM* stream) {
  delete[] stream->Entries;
  stream->Entries = nullptr;
  stream->Count = 0;
}

// ---- Exports -------------------------------------------------------------------------------------------------

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_PropertyStreamRead(QDCI_HANDLE handle, uint32_t id,
                                                          QDCI_PROPERTY_STREAM** stream) {
  if (stream != nullptr) *stream = nullptr;
  if (id == 0) return QDCI_STATUS_BAD_PARAMETER;
  if (stream == nullptr) return QDCI_STATUS_NULL_POINTER;
  HandleCall call(handle);
  if (call.status() != QDCI_STATUS_SUCCESS) return call.status();
  TemporaryLock lock(handle);
  if (lock.status() != QDCI_STATUS_SUCCESS) return lock.status();
  auto* made = new (std::nothrow) QDCI_PROPERTY_STREAM{};
  if (made == nullptr) return QDCI_STATUS_ALLOC_FAILED;
  const uint32_t status = PropStream_Build(handle, id, made);
  if (status != QDCI_STATUS_SUCCESS) {
    delete made;
    return status;
  }
  *stream = made;
  return QDCI_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_PropertyStreamWrite(QDCI_HANDLE handle, uint32_t id,
                                                           QDCI_PROPERTY_STREAM* stream) {
  if (id != QDCI_OBJECT_DEVICE) return QDCI_STATUS_BAD_PARAMETER;
  if (stream == nullptr) return QDCI_STATUS_NULL_POINTER;
  HandleCall call(handle);
  if (call.status() != QDCI_STATUS_SUCCESS) return call.status();
  TemporaryLock lock(handle);
  if (lock.status() != QDCI_STATUS_SUCCESS) return lock.status();
  return PropStream_Apply(handle, id, stream);
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_PropertyStreamFree(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream) {
  if (handle == nullptr || stream == nullptr) return QDCI_STATUS_NULL_POINTER;
  PropStream_FreeEntries(stream);
  delete stream;
  return QDCI_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_PropertyGet(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream, const GUID* set,
                                                   uint32_t id, uint32_t length, void* value) {
  if (length == 0) return QDCI_STATUS_BAD_PARAMETER;
  if (value == nullptr || handle == nullptr || stream == nullptr || set == nullptr) return QDCI_STATUS_NULL_POINTER;
  if (stream->Count == 0 || stream->Entries == nullptr) return QDCI_STATUS_BAD_PROP_STREAM;
  const PropStreamEntry* e = FindEntry(stream, set, id);
  if (e == nullptr) return QDCI_STATUS_PROP_NOT_FOUND;
  if (length != e->Size || length > QDCI_PROP_VALUE_ROOM) return QDCI_STATUS_BAD_BUFFER_LENGTH;
  std::memcpy(value, e->Current, length);
  return QDCI_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_PropertySet(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream, const GUID* set,
                                                   uint32_t id, uint32_t length, const void* value) {
  if (length == 0) return QDCI_STATUS_BAD_PARAMETER;
  if (value == nullptr || handle == nullptr || stream == nullptr || set == nullptr) return QDCI_STATUS_NULL_POINTER;
  if (stream->Count == 0 || stream->Entries == nullptr) return QDCI_STATUS_BAD_PROP_STREAM;
  PropStreamEntry* e = FindEntry(stream, set, id);
  if (e == nullptr) return QDCI_STATUS_PROP_NOT_FOUND;
  if (e->ReadOnly) return QDCI_STATUS_PROP_READ_ONLY;
  if (length > e->Size || length > QDCI_PROP_VALUE_ROOM) return QDCI_STATUS_BAD_BUFFER_LENGTH;
  std::memcpy(e->Current, value, length);
  return QDCI_STATUS_SUCCESS;
}

QDCLIB_EXPORT uint32_t QDCLIB_API QDCI_PropertyDefault(QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream,
                                                       const GUID* set, uint32_t id) {
  if (set == nullptr || stream == nullptr || handle == nullptr) return QDCI_STATUS_NULL_POINTER;
  if (stream->Count == 0 || stream->Entries == nullptr) return QDCI_STATUS_BAD_PROP_STREAM;
  PropStreamEntry* e = FindEntry(stream, set, id);
  if (e == nullptr) return QDCI_STATUS_PROP_NOT_FOUND;
  const uint32_t size = e->Size < QDCI_PROP_VALUE_ROOM ? e->Size : QDCI_PROP_VALUE_ROOM;
  std::memcpy(e->Current, e->Default, size);
  return QDCI_STATUS_SUCCESS;
}
