// User-mode I/O: opening files on a stack, buffered device controls and their copy-back rules, pending
// completion, cancellation by thread, cleanup then close once nothing is pending.
#include <string>

#include <platform/dpc.h>
#include <platform/handles.h>
#include <platform/io_request.h>
#include <platform/thread.h>

#include "test_support.h"

using namespace kt;

namespace {

// Runs platform::io against a two-device stack built afresh for each test. The lower device
// refuses what reaches it; the function device above appends a word to log for each create,
// cleanup, close and device control, and hands controls to a lambda the test installs. The
// caller's side is seen through result, whose callback stores the outcome and sets an event. The
// close handler signals closed, which SetUp leaves uninitialised, so each test initialises it
// before opening a file.
constexpr ULONG k_code = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x001, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The callback captures this, so a result must stay at its address until its request has
// completed; a copy would not receive the outcome. The notification event stays set once
// signalled, so wait() also succeeds when completion came first.
struct result {
  bool done = false;
  NTSTATUS status = 0;
  ULONG_PTR information = 0;
  KEVENT event;
  result() { KeInitializeEvent(&event, NotificationEvent, FALSE); }
  platform::io::completion callback() {
    return [this](NTSTATUS s, ULONG_PTR i) {
      done = true;
      status = s;
      information = i;
      // Signalled last, so a thread that wakes from wait() finds the three fields already stored.
      KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    };
  }
  bool wait() {
    LARGE_INTEGER t = relative_ms(10000);
    // Compared with STATUS_SUCCESS exactly, because STATUS_TIMEOUT also passes NT_SUCCESS and
    // would make an expired wait look like a completion.
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
  }
};

// A cancel routine is entered with the cancel spin lock held. It is released first, back to the
// IRQL saved in the IRP, because completion runs other code that must not run under that lock.
VOID NTAPI cancel_and_complete(PDEVICE_OBJECT, PIRP irp) {
  IoReleaseCancelSpinLock(irp->CancelIrql);
  complete(irp, STATUS_CANCELLED);
}

class IoRequest : public virtual_time {
 protected:
  void SetUp() override {
    virtual_time::SetUp();
    // The lower device has to exist first, since fdo is created on top of it.
    pdo = drv.device([this](PDEVICE_OBJECT, PIRP irp) { return bus(irp); });
    fdo = drv.device([this](PDEVICE_OBJECT d, PIRP irp) { return function(d, irp); }, pdo);
  }
  // The function driver records what reaches it and lets the test decide device controls.
  NTSTATUS function(PDEVICE_OBJECT, PIRP irp) {
    auto* s = IoGetCurrentIrpStackLocation(irp);
    switch (s->MajorFunction) {
      case IRP_MJ_CREATE:
        log += "create(" + std::string(s->FileObject->FileName.Buffer ? "name" : "") + ") ";
        create_file_device = s->FileObject->DeviceObject;
        // Length counts bytes and the string wants UTF-16 units: the 14 characters of
        // \QDC518Connect are 28 bytes, and 28 / 2 gives 14. An open without a name has a null
        // Buffer, replaced by an empty literal so the constructor gets a valid pointer.
        create_name = std::u16string(s->FileObject->FileName.Buffer ? s->FileObject->FileName.Buffer : u"",
                                     s->FileObject->FileName.Length / 2);
        return complete(irp, create_status);
      case IRP_MJ_CLEANUP:
        log += "cleanup ";
        return complete(irp, STATUS_SUCCESS);
      case IRP_MJ_CLOSE:
        log += "close ";
        // The IRP may be gone once completed, so the return value is a constant and not read back
        // from it.
        complete(irp, STATUS_SUCCESS);
        KeSetEvent(&closed, IO_NO_INCREMENT, FALSE);  // the request has left the device
        return STATUS_SUCCESS;
      case IRP_MJ_DEVICE_CONTROL:
        log += "control ";
        return control(irp);
      default:
        return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
  }
  NTSTATUS bus(PIRP irp) { return complete(irp, STATUS_NOT_SUPPORTED); }

  test_driver drv;
  PDEVICE_OBJECT pdo = nullptr, fdo = nullptr;
  std::string log;
  NTSTATUS create_status = STATUS_SUCCESS;
  PDEVICE_OBJECT create_file_device = nullptr;
  std::u16string create_name;
  // Tests replace this with lambdas that capture their locals by reference, so no control may
  // arrive after those locals have gone out of scope.
  std::function<NTSTATUS(PIRP)> control = [](PIRP irp) { return complete(irp, STATUS_SUCCESS); };
  KEVENT closed;
};

}  // namespace

TEST_F(IoRequest, OpenSendsCreateToTheTopWithTheRemainingPath) {
  KeInitializeEvent(&closed, NotificationEvent, FALSE);
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(platform::io::open_file(pdo, u"\\QDC518Connect", GENERIC_READ | GENERIC_WRITE, &file), STATUS_SUCCESS);
  // The file object keeps the device named in the open, although the create was handled by fdo
  // above it.
  EXPECT_EQ(create_file_device, pdo);
  EXPECT_EQ(create_name, u"\\QDC518Connect");
  HANDLE h = platform::handles::insert(file);
  // The handle holds its own reference, so after this it alone keeps the file alive and closing it
  // yields both cleanup and close.
  ObDereferenceObject(file);
  platform::handles::close(h);
  EXPECT_EQ(log, "create(name) cleanup close ");
  // A refused create gives no file, and the driver sees no cleanup or close.
  log.clear();
  create_status = STATUS_DELETE_PENDING;
  EXPECT_EQ(platform::io::open_file(pdo, nullptr, GENERIC_READ, &file), STATUS_DELETE_PENDING);
  // The variable still held the first file's pointer, so this shows that a failed open overwrites
  // it with null.
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(log, "create() ");
}

TEST_F(IoRequest, BufferedControlCopiesBackCappedOutputUnlessError) {
  KeInitializeEvent(&closed, NotificationEvent, FALSE);
  PFILE_OBJECT file;
  ASSERT_EQ(platform::io::open_file(pdo, nullptr, GENERIC_READ, &file), STATUS_SUCCESS);
  // information is what the driver puts in the IRP, reported is what the callback receives and
  // copied is how much of the caller's buffer changes. With an output length of 20 and Information
  // 100, both become min(100, 20) = 20. STATUS_BUFFER_OVERFLOW is a warning and still copies;
  // STATUS_INVALID_PARAMETER is an error, so nothing is copied although 20 is still reported.
  struct row {
    ULONG in_len, out_len;
    NTSTATUS status;
    ULONG_PTR information;
    ULONG_PTR reported;
    size_t copied;
  } rows[] = {
      {20, 20, STATUS_SUCCESS, 20, 20, 20},
      {44, 8, STATUS_SUCCESS, 8, 8, 8},          // system buffer is max(in, out)
      {4, 20, STATUS_SUCCESS, 100, 20, 20},      // Information never exceeds the output length
      {20, 20, STATUS_BUFFER_OVERFLOW, 20, 20, 20},
      {20, 20, STATUS_INVALID_PARAMETER, 20, 20, 0},
      {20, 0, STATUS_SUCCESS, 0, 0, 0},
  };
  for (const row& r : rows) {
    ULONG seen_in = 0, seen_out = 0;
    KPROCESSOR_MODE mode = KernelMode;
    std::string seen_input;
    control = [&](PIRP irp) {
      auto* s = IoGetCurrentIrpStackLocation(irp);
      seen_in = s->Parameters.DeviceIoControl.InputBufferLength;
      seen_out = s->Parameters.DeviceIoControl.OutputBufferLength;
      mode = irp->RequestorMode;
      auto* buf = (char*)irp->AssociatedIrp.SystemBuffer;
      // Read before the fill below, because input and output share one system buffer. The shortest
      // input in the table is 4 bytes, so these four are always caller data.
      seen_input.assign(buf, 4);
      // Fills the larger length: the 44/8 row writes 44 bytes, of which only 8 may reach the
      // caller.
      memset(buf, 'R', std::max(r.in_len, r.out_len));
      return complete(irp, r.status, r.information);
    };
    char in[64];
    memset(in, 'i', sizeof in);
    memcpy(in, "head", 4);
    char out[64];
    memset(out, '.', sizeof out);
    result res;
    NTSTATUS st = platform::io::device_control(file, k_code, in, r.in_len, out, r.out_len, res.callback());
    EXPECT_EQ(st, r.status);
    ASSERT_TRUE(res.done) << "completed synchronously";
    EXPECT_EQ(res.status, r.status);
    EXPECT_EQ(res.information, r.reported);
    EXPECT_EQ(seen_in, r.in_len);
    EXPECT_EQ(seen_out, r.out_len);
    EXPECT_EQ(mode, UserMode);
    EXPECT_EQ(seen_input, "head");
    // Compares all 64 bytes, so a copy running past the expected count shows up as a lost dot.
    EXPECT_EQ(std::string(out, 64), std::string(r.copied, 'R') + std::string(64 - r.copied, '.'));
  }
  EXPECT_EQ(platform::io::device_control(file, CTL_CODE(0x22, 1, METHOD_NEITHER, 0), nullptr, 0, nullptr, 0, nullptr),
            STATUS_INVALID_PARAMETER);
  ObDereferenceObject(file);
}

TEST_F(IoRequest, PendingRequestsCompleteLaterAndOutliveTheHandle) {
  KeInitializeEvent(&closed, NotificationEvent, FALSE);
  PIRP held = nullptr;
  control = [&](PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    return STATUS_PENDING;
  };
  PFILE_OBJECT file;
  ASSERT_EQ(platform::io::open_file(pdo, nullptr, GENERIC_READ, &file), STATUS_SUCCESS);
  HANDLE h = platform::handles::insert(file);
  ObDereferenceObject(file);
  KEVENT told;
  KeInitializeEvent(&told, NotificationEvent, FALSE);
  std::string log_when_told;
  platform::io::on_file_closed(file, [&] {
    log_when_told = log;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KeSetEvent(&told, IO_NO_INCREMENT, FALSE);
  });
  char out[20] = {};
  result res;
  EXPECT_EQ(platform::io::device_control(file, k_code, "abc", 3, out, sizeof out, res.callback()), STATUS_PENDING);
  EXPECT_FALSE(res.done);
  EXPECT_EQ(platform::io::pending_requests(file), 1u);
  // Cleanup follows the last handle at once, while close waits for the last reference, which the
  // pending request still accounts for.
  platform::handles::close(h);
  EXPECT_EQ(log, "create() control cleanup ") << "no close while a request is pending";
  // The driver's later completion: six bytes go into the system buffer and Information 6 makes
  // exactly those six reach out.
  platform::dpc::queue([held] {
    memcpy(held->AssociatedIrp.SystemBuffer, "result", 6);
    complete(held, STATUS_SUCCESS, 6);
  });
  ASSERT_TRUE(res.wait());
  EXPECT_EQ(res.status, STATUS_SUCCESS);
  EXPECT_EQ(std::string(out, 6), "result");
  LARGE_INTEGER t = relative_ms(10000);
  ASSERT_EQ(KeWaitForSingleObject(&closed, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
  EXPECT_EQ(log, "create() control cleanup close ");
  ASSERT_EQ(KeWaitForSingleObject(&told, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
  EXPECT_EQ(log_when_told, "create() control cleanup close ") << "told only once the close completed";
}

TEST_F(IoRequest, CancelTouchesOnlyTheCallingThreadsRequests) {
  KeInitializeEvent(&closed, NotificationEvent, FALSE);
  control = [&](PIRP irp) {
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, cancel_and_complete);
    return STATUS_PENDING;
  };
  PFILE_OBJECT file;
  ASSERT_EQ(platform::io::open_file(pdo, nullptr, GENERIC_READ, &file), STATUS_SUCCESS);
  result mine, theirs, exiting;
  KEVENT issued, finish;
  KeInitializeEvent(&issued, NotificationEvent, FALSE);
  KeInitializeEvent(&finish, NotificationEvent, FALSE);
  // The second thread must stay alive after issuing its request, since its exit would cancel that
  // request; it therefore blocks on finish.
  platform::thread other([&] {
    platform::io::device_control(file, k_code, nullptr, 0, nullptr, 0, theirs.callback());
    KeSetEvent(&issued, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER t = relative_ms(60000);
    KeWaitForSingleObject(&finish, Executive, KernelMode, FALSE, &t);
  });
  LARGE_INTEGER t = relative_ms(10000);
  // Ensures the other request is already pending, so the count of 1 below means it was passed over
  // and not that it had yet to be sent.
  ASSERT_EQ(KeWaitForSingleObject(&issued, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
  EXPECT_EQ(platform::io::device_control(file, k_code, nullptr, 0, nullptr, 0, mine.callback()), STATUS_PENDING);
  EXPECT_EQ(platform::io::cancel_thread_requests(file), 1u);
  EXPECT_TRUE(mine.done);
  EXPECT_EQ(mine.status, STATUS_CANCELLED);
  EXPECT_FALSE(theirs.done);
  // The other thread's request goes when that thread ends.
  KeSetEvent(&finish, IO_NO_INCREMENT, FALSE);
  other.join();
  EXPECT_TRUE(theirs.done);
  EXPECT_EQ(theirs.status, STATUS_CANCELLED);
  EXPECT_EQ(platform::io::pending_requests(file), 0u);
  ObDereferenceObject(file);
}
