// The USB streaming engine's per-device area of the DeviceExtension: the device's list of streams and the lock
// that keeps crises, stops and changes of the list apart.
#pragma once

#include <ntkernel.h>

struct UsbStream;

struct USBSTRMArea {
  UsbStream* Streams;   // singly linked through UsbStream::Next
  KEVENT ControlLock;   // synchronization event, signalled while free; never waited for at dispatch level
  volatile LONG Ready;  // 0 until the first stream is created, 2 once the area is set up
};
