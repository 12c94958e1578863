// How every family of the library reaches the driver: cameras found through the setup API and numbered for good
// in the user's registry, a camera opened by its number, and the one request sender with its overlapped waits.
#pragma once

#include <win32.h>
#include <qdc518/request_frame.h>

#include <cstdint>

// Results the library makes itself in byte 0 of a request buffer (RESULT_NOT_SET, 0xFF, is written before every
// request: include/qdc518/request_frame.h).
constexpr uint8_t RESULT_SHORT_REPLY = 0x02;    // a synchronous reply's byte count differs from the buffer size
constexpr uint8_t RESULT_DEVICE_FAILED = 0x80;  // the device I/O control call failed
constexpr uint8_t RESULT_PENDING = 0x83;        // an overlapped request was issued, or still runs

// Interface paths kept by the numbering: at most this many characters (longer ones are skipped, never cut).
constexpr uint32_t CAMERA_PATH_MAX = 259;
constexpr uint32_t CAMERA_PATH_BUFFER = CAMERA_PATH_MAX + 1;
// A search never goes past this number.
constexpr uint32_t CAMERA_SEARCH_LAST = 256;

// The numbering mutex "QDC_REGISTRY_ACCESS" (start-up and teardown).
void CameraNumbers_CreateMutex();
void CameraNumbers_CloseMutex();

// Opens camera `number` (0 means 1) into *device (INVALID_HANDLE_VALUE on failure). With `search` the numbers
// from `number` on are tried, up to the first without a path or number 256. *opened (may be null) gets the number
// opened, written on success only. 1 when a device handle was opened.
int OpenCameraByNumber(HANDLE* device, uint32_t number, int search, uint32_t* opened);
// Opens path + suffix for reading and writing, shared, existing only, overlapped; 1 when the handle is valid.
int OpenCameraDevice(HANDLE* device, const char* path, const char* suffix);
// Closes a valid handle and sets it to INVALID_HANDLE_VALUE (1); an invalid handle is left alone (0).
int CloseCameraDevice(HANDLE* device);

// Sends one buffer as request and reply. Without an overlapped record: RESULT_DEVICE_FAILED when the call failed,
// RESULT_SHORT_REPLY when the reply's byte count differs from `size`, else byte 0 as the driver left it. With one:
// RESULT_PENDING once issued (collect it with RequestQuery or RequestWait), RESULT_DEVICE_FAILED when it failed.
// Any thread, any handle; a buffer and its overlapped belong to one request until it completes.
uint8_t SendRequestBuffer(HANDLE device, uint32_t code, void* buffer, uint32_t size, uint32_t* returned,
                          OVERLAPPED* overlapped);
// The device I/O control call beneath the sender: 1 on success or when an overlapped request was issued.
int DeviceIoControlWait(HANDLE device, uint32_t code, void* in, uint32_t inSize, void* out, uint32_t outSize,
                        uint32_t* returned, OVERLAPPED* overlapped);
// An issued overlapped request: byte 0 of its buffer once it has completed, RESULT_PENDING while it runs.
uint8_t RequestQuery(const OVERLAPPED* overlapped, const void* buffer);
// Waits up to `timeoutMs` for the request's event, then answers as RequestQuery.
uint8_t RequestWait(OVERLAPPED* overlapped, uint32_t timeoutMs, const void* buffer);

// The numbering steps beneath OpenCameraByNumber. Paths are CAMERA_PATH_BUFFER bytes.
void CameraNumbers_Refresh();
// Index from 1: 1 with the path of that interface, 2 for one whose path is too long to keep (skipped, the buffer
// left empty), 0 past the last.
int EnumCameraInterface(char* path, uint32_t index);
int CameraNumbers_GetPath(char* path, uint32_t number);         // 1 for a REG_SZ value that fits
void CameraNumbers_Register(const char* path);
uint32_t CameraNumbers_Find(const char* path);                  // 0: numbered already; else the next free number
