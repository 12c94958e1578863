// The request layouts of the camera transport family (IOCTL_CTI_*) and of the debug family (IOCTL_DBG_*), as
// the driver reads them and the camera library fills them: the 20-byte headers that start every buffer of each
// family and the 20-byte block header of a transaction's block list. All fields little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include <qdc518/request_frame.h>

// ---- Camera transport family --------------------------------------------------------------------------------

// The start of every camera transport request.
struct CtiRequestHeader {
  uint8_t Result;  // TransportResult, sent as RESULT_NOT_SET
  uint8_t Padding[3];
  uint32_t Channel;    // from IOCTL_CTI_OPEN
  uint32_t LockKey;    // the id of the calling thread
  uint32_t TaskId;     // transactions: chosen by the client to name the transaction
  uint32_t Parameter;  // in and out; its meaning depends on the request
};
static_assert(sizeof(CtiRequestHeader) == CTI_HEADER_SIZE && offsetof(CtiRequestHeader, Channel) == 4 &&
              offsetof(CtiRequestHeader, LockKey) == 8 && offsetof(CtiRequestHeader, TaskId) == 12 &&
              offsetof(CtiRequestHeader, Parameter) == 16);
static_assert(offsetof(CtiRequestHeader, Parameter) == CTI_VERSION_OFFSET);

// One block of a transaction: one vendor control request on endpoint 0 or one bulk transfer. Its data area
// (Count bytes) follows the header; the next block starts right after the data area, and the list ends with a
// 32-bit zero where the next block's Distance would be.
struct CtiBlockHeader {
  uint32_t Distance;   // from the start of this block to the start of the next: 20 + Count
  uint32_t Kind;       // CTI_BLOCK_BULK, or any other value for a control request
  uint32_t Direction;  // bulk: CTI_BULK_FROM_CAMERA, or any other value to the camera
  uint32_t Count;      // in: bytes to transfer; out: bytes transferred
  uint8_t Result;      // TransportResult; sent as RESULT_NOT_SET and left so for a block never finished
  uint8_t Request;     // control: bRequest; bit 7 set means device-to-host
  uint8_t ValueHigh;   // control: high byte of wValue
  uint8_t ValueLow;    // control: low byte of wValue
};
static_assert(sizeof(CtiBlockHeader) == 20 && offsetof(CtiBlockHeader, Kind) == 4 &&
              offsetof(CtiBlockHeader, Direction) == 8 && offsetof(CtiBlockHeader, Count) == 12 &&
              offsetof(CtiBlockHeader, Result) == 16 && offsetof(CtiBlockHeader, Request) == 17 &&
              offsetof(CtiBlockHeader, ValueHigh) == 18 && offsetof(CtiBlockHeader, ValueLow) == 19);

constexpr uint32_t CTI_BLOCK_HEADER_SIZE = sizeof(CtiBlockHeader);
constexpr uint32_t CTI_FIRST_BLOCK_OFFSET = CTI_HEADER_SIZE;  // blocks follow the request header
constexpr uint32_t CTI_LIST_END_SIZE = 4;                     // the terminating zero word
constexpr uint32_t CTI_BLOCK_BULK = 0;
constexpr uint32_t CTI_BLOCK_CONTROL = 1;                     // what the library sends for a control request
constexpr uint32_t CTI_BULK_FROM_CAMERA = 0;
constexpr uint32_t CTI_BULK_TO_CAMERA = 1;
constexpr uint8_t CTI_REQUEST_DEVICE_TO_HOST = 0x80;
// A control request's data stage is at most this long (wLength is 16 bits on the wire).
constexpr uint32_t CTI_CONTROL_MAXIMUM_COUNT = 0xFFFF;

// ---- Debug family ---------------------------------------------------------------------------------------------

// The start of every debug request; input and output share the buffer, the data area follows from byte 20.
struct DbgRequestHeader {
  uint8_t Result;  // TransportResult, sent as RESULT_NOT_SET
  uint8_t Padding[3];
  uint32_t TotalLength;   // data length + 20
  uint32_t Parameter[3];  // bytes 8, 12 and 16; their meaning depends on the request
};
static_assert(sizeof(DbgRequestHeader) == DBG_HEADER_SIZE && offsetof(DbgRequestHeader, TotalLength) == 4 &&
              offsetof(DbgRequestHeader, Parameter) == 8);

constexpr uint32_t DBG_DATA_OFFSET = DBG_HEADER_SIZE;

// IOCTL_DBG_SET_INTERFACE: u8 interface, u8 alternate.
constexpr uint32_t DBG_INTERFACE_OFFSET = 8;
constexpr uint32_t DBG_ALTERNATE_OFFSET = 9;
// IOCTL_DBG_COMMAND: u32 IN flag (not 0 = device-to-host), u8 request, u16 value, u16 length.
constexpr uint32_t DBG_COMMAND_IN_OFFSET = 8;
constexpr uint32_t DBG_COMMAND_REQUEST_OFFSET = 12;
constexpr uint32_t DBG_COMMAND_VALUE_OFFSET = 14;
constexpr uint32_t DBG_COMMAND_LENGTH_OFFSET = 16;
// IOCTL_DBG_TRANSFER: u8 endpoint, u32 length, u32 time-out in milliseconds.
constexpr uint32_t DBG_TRANSFER_ENDPOINT_OFFSET = 8;
constexpr uint32_t DBG_TRANSFER_LENGTH_OFFSET = 12;
constexpr uint32_t DBG_TRANSFER_TIMEOUT_OFFSET = 16;
// IOCTL_DBG_GET_ID: u32 vendor id, u32 product id.
constexpr uint32_t DBG_VENDOR_ID_OFFSET = 8;
constexpr uint32_t DBG_PRODUCT_ID_OFFSET = 12;
// The three descriptor requests: u32 row index.
constexpr uint32_t DBG_INDEX_OFFSET = 8;
// Size of a property or notification descriptor handed out at DBG_DATA_OFFSET.
constexpr uint32_t DBG_DESCRIPTOR_SIZE = 68;
