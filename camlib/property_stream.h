// The property stream: the still-camera interface's self-describing list of 17 named values about the camera,
// one storage or one object, built from the PTP datasets and the camera's own properties. User mode; the
// caller holds the handle's call and its PTP session lock.
#pragma once

#include <cstdint>

#include "still_camera.h"

// Kinds of the stream's source datasets, at most one of each, loaded for one build.
struct PropStreamDatasets {
  PtpDataset deviceInfo;
  PtpDataset storageInfo;
  PtpDataset objectInfo;
  bool storageLoaded = false;
};

// A row's accessor: with read 1 it fills `value` (size bytes); with read 0 it sends the value to the camera
// (only the camera-property rows do). A still-camera status.
typedef uint32_t (*PropStreamAccessor)(QDCI_HANDLE handle, const PropStreamDatasets& datasets, uint8_t* value,
                                       uint32_t size, int read);

// One row of the library's constant table.
struct PropStreamRow {
  GUID set;
  uint32_t id;
  uint32_t size;
  uint32_t type;
  uint32_t readOnly;
  uint32_t zero;
  char name[QDCI_PROP_NAME_SIZE];
  PropStreamAccessor accessor;
  const uint8_t* defaultValue;  // size bytes of zeros
};

constexpr uint32_t PROP_STREAM_ROWS = 17;

uint32_t PropStream_Count();
// Row `index` (0 to 16), or null.
const PropStreamRow* PropStream_GetRow(uint32_t index);
// The row's default value and its size; null for an index past the table.
const uint8_t* PropStream_GetCell(uint32_t index, uint32_t* size);
PropStreamAccessor PropStream_GetAccessor(uint32_t index);

// Fills a stream (its entries allocated here) for an object id; a still-camera status. On failure the stream
// holds no entries.
uint32_t PropStream_Build(QDCI_HANDLE handle, uint32_t id, QDCI_PROPERTY_STREAM* stream);
// Writes the writable values of a device stream back to the camera; the last such write's status.
uint32_t PropStream_Apply(QDCI_HANDLE handle, uint32_t id, QDCI_PROPERTY_STREAM* stream);
// Frees the stream's entries.
void PropStream_FreeEntries(QDCI_PROPERTY_STREAM* stream);

// The lookup export, as the block reads use it.
extern "C" __attribute__((visibility("default"))) uint32_t QDCLIB_API QDCI_PropertyGet(
    QDCI_HANDLE handle, QDCI_PROPERTY_STREAM* stream, const GUID* set, uint32_t id, uint32_t length, void* value);
