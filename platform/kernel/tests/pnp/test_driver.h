// A small function driver for the PnP and device I/O tests: it records every request it receives (major,
// minor, IRQL, thread, file), passes PnP requests down as a WDM function driver does (pass-and-wait for start,
// capabilities and cancels), registers and enables a device interface, and answers two device controls:
// kCodeComplete completes at once with the status, byte count and fill byte given in its input, kCodeHold holds
// the request (with a cancel routine) until the test completes it.
#pragma once

#include <ntkernel.h>
#include <platform/machine.h>
#include <platform/pool.h>

#include <string>
#include <vector>

namespace pnptest {

// {3F2A1B0C-5D4E-4F60-8172-93A4B5C6D7E8}
inline constexpr GUID kInterface = {0x3F2A1B0C, 0x5D4E, 0x4F60, {0x81, 0x72, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8}};

inline constexpr ULONG kCodeComplete = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kCodeHold = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
inline constexpr ULONG kPoolTag = platform::pool::tag("TstD");

// The input of kCodeComplete.
struct CompleteInput {
  NTSTATUS status;
  ULONG information;
  UCHAR fill;  // written over the whole system buffer before completion
};

struct Record {
  UCHAR major;
  UCHAR minor;  // PnP and power minors; 0 otherwise
  KIRQL irql;
  ULONG thread;
  PFILE_OBJECT file;
  bool cancel;  // the request's cancel flag when it arrived (cleanup: whether held requests were cancelled)
};

// What the driver answers where a test may choose.
struct Behaviour {
  NTSTATUS query_stop = STATUS_SUCCESS;
  NTSTATUS query_remove = STATUS_SUCCESS;
  NTSTATUS create = STATUS_SUCCESS;  // the answer to IRP_MJ_CREATE
};

// The driver entry (set it as the function driver: platform::pnp::set_function_driver(hwid, DriverEntry, name)).
NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// Forgets the records and held requests and restores the default behaviour.
void reset();
void set_behaviour(const Behaviour& behaviour);

// The options of a test machine whose `devices` stand-in devices get this driver as their function driver,
// after a reset().
platform::machine::TestMachine::Options with_test_driver(int devices);

std::vector<Record> records();
std::vector<UCHAR> pnp_minors();  // the PnP minors received, in order
std::vector<UCHAR> majors();      // every major function received, in order
int driver_entries();
int driver_unloads();
std::u16string last_registry_path();
std::string last_interface_link();  // "\??\..." as IoRegisterDeviceInterface gave it

// Held kCodeHold requests: waits (bounded, platform wait) until at least `count` are held.
bool wait_held(size_t count);
size_t held();
// Completes the oldest held request: fills its system buffer with `fill`, Information = information.
// False when none is held (or it is being cancelled).
bool complete_held(NTSTATUS status, ULONG_PTR information, UCHAR fill);

}  // namespace pnptest
