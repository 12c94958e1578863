// Device access from user mode: the setup API's double call and listing rules, CreateFile to the top of the
// stack, DeviceIoControl's copy-back rules and overlapped sequence, CancelIo, and CloseHandle's cleanup and close.
#include <gtest/gtest.h>

#include <win32.h>

#include <ntkernel.h>
#include <platform/machine.h>
#include <platform/pnp_manager.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "test_driver.h"

namespace {

using platform::machine::TestMachine;
using pnptest::with_test_driver;

// The interface paths of the test class, as a client lists them.
std::vector<std::string> list_paths() {
  // Walks the indexes from 0 until the enumeration fails; its checks are EXPECT, not ASSERT,
  // because a function that returns a value cannot use ASSERT.
  std::vector<std::string> paths;
  HDEVINFO set = SetupDiGetClassDevs(&pnptest::kInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &pnptest::kInterface, index, &data)) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
      break;
    }
    // The first of the two calls passes no buffer: it must fail, and its one product is the size
    // for the second call.
    DWORD needed = 0;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetail(set, &data, nullptr, 0, &needed, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    std::vector<char> buffer(needed);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer.data());
    // cbSize holds the size of the fixed record, 5 bytes, and not of the buffer allocated behind
    // it.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    EXPECT_TRUE(SetupDiGetDeviceInterfaceDetail(set, &data, detail, needed, nullptr, nullptr));
    // The 5 are the 4 bytes of cbSize and the NUL: a path of 20 characters needs 25 bytes.
    EXPECT_EQ(std::strlen(detail->DevicePath) + 5, needed) << "the size asked covers the path and its NUL";
    paths.push_back(detail->DevicePath);
  }
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  return paths;
}

HANDLE open_device(const std::string& path, bool overlapped = true) {
  // The suffix after the interface path is what the driver later finds as the file name. Without
  // FILE_FLAG_OVERLAPPED the handle is synchronous, and its requests block until they complete.
  return CreateFile((path + "\\QDC518Connect").c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                    overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

// The interface path of the test device on port 1; the tests open it directly instead of listing
// first.
const char* kPort1 = "\\\\?\\USB#VID_0000&PID_0518#STANDIN&1#{3f2a1b0c-5d4e-4f60-8172-93a4b5c6d7e8}";

// Takes one device through plug, unplug, failed start and replug on port 1 while a second stays on
// port 2, and compares the listed paths after each step.
TEST(SetupApiTest, ListsEnabledInterfacesOfPresentDevicesWithPathsStablePerPort) {
  TestMachine machine(with_test_driver(1));
  EXPECT_EQ(list_paths(), std::vector<std::string>{kPort1});
  ASSERT_EQ(machine.bus().plug(2), STATUS_SUCCESS);
  std::vector<std::string> two = list_paths();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]);

  machine.bus().unplug(1);
  // Removal runs on after unplug returns, so the list is read only once the PnP work is idle.
  platform::pnp::wait_idle();
  EXPECT_EQ(list_paths(), std::vector<std::string>{two[1]});
  EXPECT_EQ(open_device(kPort1), INVALID_HANDLE_VALUE) << "an unplugged device cannot be opened";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));

  // The bus now answers the start request with a failure, which plug hands back as its own result.
  machine.bus().set_answer(IRP_MN_START_DEVICE, {STATUS_UNSUCCESSFUL, false});
  EXPECT_EQ(machine.bus().plug(1), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(list_paths().size(), 1u) << "a device that failed to start has no enabled interface";
  machine.bus().clear_answers();
  // The device that failed to start still occupies port 1 and has to leave before a working one is
  // plugged there.
  machine.bus().unplug(1);
  platform::pnp::wait_idle();
  ASSERT_EQ(machine.bus().plug(1), STATUS_SUCCESS);
  std::vector<std::string> back = list_paths();
  // The returning device may be listed after the one that stayed, so both lists are sorted and
  // only their contents are compared.
  std::sort(back.begin(), back.end());
  std::sort(two.begin(), two.end());
  EXPECT_EQ(back, two) << "back on its port, with its old path";
}

TEST(SetupApiTest, RecordsAreCheckedAsThePlatformChecksThem) {
  TestMachine machine(with_test_driver(1));
  // DIGCF_PRESENT is missing here, and the call gives no set at all instead of one that includes
  // absent devices.
  EXPECT_EQ(SetupDiGetClassDevs(&pnptest::kInterface, nullptr, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE);
  HDEVINFO set = SetupDiGetClassDevs(&pnptest::kInterface, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data{};
  // One byte short is enough for a refusal: the size must match exactly. The same call succeeds
  // below once cbSize is right.
  data.cbSize = sizeof data - 1;
  EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &pnptest::kInterface, 0, &data));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &pnptest::kInterface, 0, &data));
  char buffer[300];
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
  detail->cbSize = sizeof buffer;  // a common mistake: the buffer's size instead of the record's 5
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetail(set, &data, detail, sizeof buffer, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
  detail->cbSize = 5;
  DWORD needed = 0;
  // Ten bytes hold the 5-byte record but not the path, so this fails for the buffer and not for
  // cbSize, and still reports the full size.
  EXPECT_FALSE(SetupDiGetDeviceInterfaceDetail(set, &data, detail, 10, &needed, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(needed, 5 + std::strlen(kPort1));
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // The first call ended the set, so its handle is no longer valid for a second.
  EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
}

// Fixture with one running test device and an overlapped handle open on it. A test that closes
// device_ itself must set it to INVALID_HANDLE_VALUE, or TearDown closes it again.
class DeviceIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    device_ = open_device(kPort1);
    ASSERT_NE(device_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (device_ != INVALID_HANDLE_VALUE) CloseHandle(device_);
  }
  // The close follows the last request's completion once the kernel lets the file go: wait for it (bounded).
  void wait_for_close() {
    // Gives up after 1000 rounds without reporting anything; the caller's own check of the
    // recorded requests then fails.
    for (int round = 0; round < 1000; ++round) {
      std::vector<UCHAR> majors = pnptest::majors();
      if (std::find(majors.begin(), majors.end(), IRP_MJ_CLOSE) != majors.end()) return;
      Sleep(1);
    }
  }
  std::vector<UCHAR> majors_after_create() {
    // Drops what came before the first create and every PnP request, so tests can compare the
    // exact order of file requests without depending on how the device was started.
    std::vector<UCHAR> out;
    bool seen = false;
    for (UCHAR m : pnptest::majors()) {
      if (m == IRP_MJ_CREATE) seen = true;
      if (seen && m != IRP_MJ_PNP) out.push_back(m);
    }
    return out;
  }
  // Built before SetUp runs and destroyed after TearDown, so the machine is there for as long as
  // the handle is open.
  TestMachine machine_{with_test_driver(1)};
  HANDLE device_ = INVALID_HANDLE_VALUE;
};

TEST_F(DeviceIoTest, CreateReachesTheTopOfTheStackWithTheFileName) {
  // SetUp's open is the last thing that happened, so its create request is the last record.
  auto records = pnptest::records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().major, IRP_MJ_CREATE);
  PFILE_OBJECT file = records.back().file;
  ASSERT_NE(file, nullptr);
  // Length counts bytes, not characters: the 14 characters of the name are 28 bytes, and 28 / 2
  // gives 14 again.
  EXPECT_EQ(std::u16string(file->FileName.Buffer, file->FileName.Length / 2), u"\\QDC518Connect");
}

// One completion by the driver, status and information, with what the caller of DeviceIoControl
// must see for it.
struct CopyCase {
  NTSTATUS status;
  ULONG information;
  BOOL result;
  DWORD error;          // when the result is FALSE
  DWORD bytes_copied;   // of the 8-byte output
};

// The top two bits of the status decide. 00 as in STATUS_TIMEOUT (0x00000102) returns TRUE and
// copies; 10 as in STATUS_BUFFER_OVERFLOW (0x80000005) returns FALSE and copies; 11 as in
// STATUS_INVALID_PARAMETER (0xC000000D) returns FALSE and copies nothing. What is copied is the
// smaller of information and 8.
const CopyCase kCopyCases[] = {
    {STATUS_SUCCESS, 8, TRUE, 0, 8},
    {STATUS_SUCCESS, 3, TRUE, 0, 3},
    {STATUS_SUCCESS, 100, TRUE, 0, 8},                                // never more than the output buffer
    {STATUS_TIMEOUT, 8, TRUE, 0, 8},                                  // a success-class status
    {STATUS_BUFFER_OVERFLOW, 4, FALSE, ERROR_MORE_DATA, 4},           // a warning still copies
    {STATUS_INVALID_PARAMETER, 8, FALSE, ERROR_INVALID_PARAMETER, 0}, // an error copies nothing
    {STATUS_DELETE_PENDING, 8, FALSE, ERROR_ACCESS_DENIED, 0},
};

// Sends kCodeComplete with one buffer as input and output (the camera library's way).
struct Exchange {
  BOOL result;
  DWORD error;
  DWORD returned;
  UCHAR out[16];
};

// The input tells the driver how to complete: status, information and the fill byte 0xAB. It lies
// in the same array that receives the output, so bytes not copied back still show the input.
Exchange exchange(HANDLE device, const CopyCase& c, OVERLAPPED* ov) {
  Exchange e{};
  std::memset(e.out, 0x11, sizeof e.out);
  pnptest::CompleteInput in{c.status, c.information, 0xAB};
  std::memcpy(e.out, &in, sizeof in);
  // A value no case expects, so a count that was never written is noticed.
  e.returned = 0xDEAD;
  e.result = DeviceIoControl(device, pnptest::kCodeComplete, e.out, 12, e.out, 8, &e.returned, ov);
  // Read directly after the call, before anything else can change the thread's last error.
  e.error = GetLastError();
  return e;
}

// Leading bytes of the 8-byte output that hold the fill byte.
int bytes_filled(const UCHAR* out, UCHAR fill) {
  // Stops at the first other byte, so it also catches too much copied. With STATUS_SUCCESS and 3,
  // bytes 0 to 2 become 0xAB and byte 3 is still the zero of the status: the result is 3.
  int n = 0;
  while (n < 8 && out[n] == fill) ++n;
  return n;
}

TEST_F(DeviceIoTest, SynchronousCallsCopyBackUnlessTheStatusIsAnError) {
  HANDLE sync = open_device(kPort1, false);
  ASSERT_NE(sync, INVALID_HANDLE_VALUE);
  for (const CopyCase& c : kCopyCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status);
    for (HANDLE h : {sync, device_}) {  // without an overlapped record on either kind of handle
      Exchange e = exchange(h, c, nullptr);
      EXPECT_EQ(e.result, c.result);
      if (!c.result) {
        EXPECT_EQ(e.error, c.error);
      }
      // The input occupied the first 12 bytes; a copy-back overwrites the first `bytes_copied` with 0xAB.
      EXPECT_EQ(bytes_filled(e.out, 0xAB), static_cast<int>(c.bytes_copied));
      // For an error status only the untouched buffer is checked; the returned count is left open.
      if (!NT_ERROR(c.status)) {
        EXPECT_EQ(e.returned, c.bytes_copied);
      }
    }
  }
  CloseHandle(sync);
}

TEST_F(DeviceIoTest, OverlappedRequestsThatCompleteAtOnceLeaveNoPendingStatus) {
  // Manual reset, so the wait of zero below does not consume the signal.
  HANDLE event = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  for (const CopyCase& c : kCopyCases) {
    SCOPED_TRACE(testing::Message() << std::hex << "status 0x" << c.status);
    OVERLAPPED ov{};
    ov.hEvent = event;
    Exchange e = exchange(device_, c, &ov);
    EXPECT_EQ(e.result, c.result);
    if (!c.result) {
      EXPECT_EQ(e.error, c.error);
    }
    EXPECT_EQ(static_cast<NTSTATUS>(ov.Internal), c.status);
    // The record keeps the clipped information even for an error: STATUS_INVALID_PARAMETER with 8
    // leaves 8 here although no byte was copied.
    EXPECT_EQ(ov.InternalHigh, std::min<ULONG>(c.information, 8));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_OBJECT_0)) << "the event is set";
    EXPECT_EQ(bytes_filled(e.out, 0xAB), static_cast<int>(c.bytes_copied));
  }
  // Refused before it reaches the driver (not METHOD_BUFFERED): the record still carries a final status.
  OVERLAPPED ov{};
  ov.hEvent = event;
  UCHAR buffer[8] = {};
  // METHOD_NEITHER is 3 and fills both method bits, so the OR turns any control code into that
  // method.
  EXPECT_FALSE(DeviceIoControl(device_, pnptest::kCodeComplete | METHOD_NEITHER, buffer, 8, buffer, 8, nullptr, &ov));
  EXPECT_NE(ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  CloseHandle(event);
}

TEST_F(DeviceIoTest, APendingRequestGoesThroughTheOverlappedSequence) {
  HANDLE event = CreateEvent(nullptr, TRUE, TRUE, nullptr);  // set: the call must reset it
  OVERLAPPED ov{};
  ov.hEvent = event;
  UCHAR buffer[8];
  std::memset(buffer, 0x22, sizeof buffer);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(device_, pnptest::kCodeHold, buffer, 8, buffer, 8, &returned, &ov));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_PENDING));
  // The driver must hold the request before its pending state is examined or it is completed.
  ASSERT_TRUE(pnptest::wait_held(1));
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING));
  EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "reset when the request was sent";
  // FALSE asks without waiting, so a request still in flight gives ERROR_IO_INCOMPLETE rather than
  // a block.
  EXPECT_FALSE(GetOverlappedResult(device_, &ov, &returned, FALSE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_INCOMPLETE));
  EXPECT_EQ(buffer[0], 0x22) << "nothing copied before completion";

  ASSERT_TRUE(pnptest::complete_held(STATUS_SUCCESS, 6, 0x5C));
  EXPECT_EQ(WaitForSingleObject(event, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(ov.Internal, static_cast<ULONG_PTR>(STATUS_SUCCESS));
  EXPECT_EQ(ov.InternalHigh, 6u);
  // Six bytes were announced, so the last two of the eight keep 0x22.
  EXPECT_EQ(bytes_filled(buffer, 0x5C), 6);
  EXPECT_TRUE(GetOverlappedResult(device_, &ov, &returned, TRUE));
  EXPECT_EQ(returned, 6u);

  // A failure after pending: the error is in the record and no data comes back.
  std::memset(buffer, 0x22, sizeof buffer);
  // The same record and event may serve again because the first request has completed.
  EXPECT_FALSE(DeviceIoControl(device_, pnptest::kCodeHold, buffer, 8, buffer, 8, &returned, &ov));
  ASSERT_TRUE(pnptest::wait_held(1));
  ASSERT_TRUE(pnptest::complete_held(STATUS_IO_DEVICE_ERROR, 8, 0x5C));
  // TRUE waits for the completion and then turns the status in the record into the last error.
  EXPECT_FALSE(GetOverlappedResult(device_, &ov, &returned, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
  EXPECT_EQ(buffer[0], 0x22);
  CloseHandle(event);
}

// Completes the held request from a second thread. The exit code names the step that failed: 1
// when no request was held in time, 2 when completing it did not work.
DWORD WINAPI complete_when_held(LPVOID) {
  if (!pnptest::wait_held(1)) return 1;
  return pnptest::complete_held(STATUS_SUCCESS, 4, 0x77) ? 0 : 2;
}

TEST_F(DeviceIoTest, ASynchronousHandleWaitsForAPendingRequest) {
  HANDLE sync = open_device(kPort1, false);
  ASSERT_NE(sync, INVALID_HANDLE_VALUE);
  // Started before the request, because this thread is blocked inside DeviceIoControl until
  // someone else completes it.
  HANDLE completer = CreateThread(nullptr, 0, complete_when_held, nullptr, 0, nullptr);
  UCHAR buffer[8] = {};
  DWORD returned = 0;
  EXPECT_TRUE(DeviceIoControl(sync, pnptest::kCodeHold, buffer, 8, buffer, 8, &returned, nullptr));
  EXPECT_EQ(returned, 4u);
  EXPECT_EQ(bytes_filled(buffer, 0x77), 4);
  EXPECT_EQ(WaitForSingleObject(completer, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  // 99 is none of the thread's exit codes, so a code that was not written cannot pass.
  DWORD code = 99;
  EXPECT_TRUE(GetExitCodeThread(completer, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(completer);
  CloseHandle(sync);
}

// What the second thread's request uses. The record and buffer belong to the request until it
// completes, so the test keeps this object alive until then.
struct OtherThread {
  HANDLE device;
  OVERLAPPED ov;
  UCHAR buffer[8];
  HANDLE go;
};

DWORD WINAPI hold_and_wait(LPVOID p) {
  auto* o = static_cast<OtherThread*>(p);
  DeviceIoControl(o->device, pnptest::kCodeHold, o->buffer, 8, o->buffer, 8, nullptr, &o->ov);
  WaitForSingleObject(o->go, INFINITE);  // stays alive: a thread's exit would cancel its requests
  return 0;
}

TEST_F(DeviceIoTest, CancelIoCancelsOnlyTheCallingThreadsRequests) {
  OVERLAPPED mine{};
  mine.hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  UCHAR buffer[8] = {};
  EXPECT_FALSE(DeviceIoControl(device_, pnptest::kCodeHold, buffer, 8, buffer, 8, nullptr, &mine));
  // Waiting for each request in turn fixes the order: this thread's is held first, the other
  // thread's second.
  ASSERT_TRUE(pnptest::wait_held(1));

  OtherThread other{device_, {}, {}, CreateEvent(nullptr, TRUE, FALSE, nullptr)};
  other.ov.hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  HANDLE thread = CreateThread(nullptr, 0, hold_and_wait, &other, 0, nullptr);
  ASSERT_TRUE(pnptest::wait_held(2));

  // Both requests were sent on the same handle, so only the issuing thread tells them apart.
  EXPECT_TRUE(CancelIo(device_));
  EXPECT_EQ(WaitForSingleObject(mine.hEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(static_cast<NTSTATUS>(mine.Internal), STATUS_CANCELLED);
  DWORD returned = 0;
  EXPECT_FALSE(GetOverlappedResult(device_, &mine, &returned, TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(pnptest::held(), 1u);
  EXPECT_EQ(other.ov.Internal, static_cast<ULONG_PTR>(STATUS_PENDING)) << "the other thread's request stays";

  // Completes the one request left. It must come before the thread is released, since the thread's
  // exit would cancel it, and before `other` goes out of scope.
  ASSERT_TRUE(pnptest::complete_held(STATUS_SUCCESS, 0, 0));
  SetEvent(other.go);
  EXPECT_EQ(WaitForSingleObject(thread, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  for (HANDLE h : {thread, other.go, other.ov.hEvent, mine.hEvent}) CloseHandle(h);
}

TEST_F(DeviceIoTest, CloseHandleSendsCleanupAtOnceAndCloseOnceNothingIsPending) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  UCHAR buffer[8] = {};
  EXPECT_FALSE(DeviceIoControl(device_, pnptest::kCodeHold, buffer, 8, buffer, 8, nullptr, &ov));
  ASSERT_TRUE(pnptest::wait_held(1));
  EXPECT_TRUE(CloseHandle(device_));
  // Keeps TearDown from closing the handle a second time.
  device_ = INVALID_HANDLE_VALUE;
  EXPECT_EQ(majors_after_create(), (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP}))
      << "no close while a request is pending";
  EXPECT_EQ(pnptest::held(), 1u) << "closing cancels nothing";

  ASSERT_TRUE(pnptest::complete_held(STATUS_SUCCESS, 2, 0x31));
  EXPECT_EQ(WaitForSingleObject(ov.hEvent, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  EXPECT_EQ(ov.InternalHigh, 2u) << "the request outlives the handle and completes into its record";
  // The event is set by the completion, and the close request may reach the driver only after
  // that.
  wait_for_close();
  EXPECT_EQ(majors_after_create(),
            (std::vector<UCHAR>{IRP_MJ_CREATE, IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
  // The event's handle is valid but names no file, which is the case tested here.
  EXPECT_FALSE(DeviceIoControl(ov.hEvent, pnptest::kCodeComplete, buffer, 8, buffer, 8, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE)) << "an event is no device";
  CloseHandle(ov.hEvent);
}

TEST_F(DeviceIoTest, SurpriseRemovalWaitsForTheLastOpenFileBeforeRemoval) {
  // device_ is still open from SetUp, and that is what holds the removal back.
  machine_.bus().unplug(1);
  platform::pnp::wait_idle();
  std::vector<UCHAR> minors = pnptest::pnp_minors();
  EXPECT_EQ(minors.back(), IRP_MN_SURPRISE_REMOVAL) << "no removal while a file is open";
  EXPECT_TRUE(CloseHandle(device_));
  device_ = INVALID_HANDLE_VALUE;
  wait_for_close();
  // The close makes the removal possible, but it is carried out by the PnP work, so that has to
  // finish too.
  platform::pnp::wait_idle();
  EXPECT_EQ(pnptest::pnp_minors().back(), IRP_MN_REMOVE_DEVICE);
  std::vector<UCHAR> majors = majors_after_create();
  // PnP requests are filtered out, so the last two entries are the file's own even though the
  // removal came after them.
  EXPECT_EQ(std::vector<UCHAR>(majors.end() - 2, majors.end()), (std::vector<UCHAR>{IRP_MJ_CLEANUP, IRP_MJ_CLOSE}));
}

TEST_F(DeviceIoTest, ReusingAPendingOverlappedRecordFailsLoudly) {
  // The threadsafe style runs this test from its start in a new process, so the child builds its
  // own machine and device_ instead of continuing from a copy of this one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        OVERLAPPED ov{};
        UCHAR buffer[8] = {};
        DeviceIoControl(device_, pnptest::kCodeHold, buffer, 8, buffer, 8, nullptr, &ov);
        DeviceIoControl(device_, pnptest::kCodeHold, buffer, 8, buffer, 8, nullptr, &ov);
      },
      "reused while its request is still pending");
}

}  // namespace
