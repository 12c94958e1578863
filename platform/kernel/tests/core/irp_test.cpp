// IRP rules: completion order and invoke bits, STATUS_MORE_PROCESSING_REQUIRED, pending propagation and its
// checks, double completion, use after free, cancellation, built device-control requests.
#include <string>

#include <platform/dpc.h>
#include <platform/pool.h>
#include <platform/thread.h>

#include "test_support.h"

using namespace kt;

namespace {

// Builds small device stacks out of lambdas and sends IRPs through them to check the rules of
// completion, pending and cancellation. Many tests go through send_threaded, which builds a device
// control with an event and a status block and waits only if the stack returns STATUS_PENDING.
// Drivers and completion routines append letters or words to a string, so the order of calls is
// checked by comparing text. Late completion is simulated by queuing a DPC that completes the IRP.
// The IrpDeath tests break a rule on purpose and match the message of the process that dies.
constexpr ULONG k_ioctl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct trace {
  std::string calls;
};

// One context per layer, passed as a raw pointer, so it must outlive the request. The seen_ fields
// keep the values of the latest call and their defaults if the routine never ran.
struct routine_ctx {
  trace* log;
  char name;
  NTSTATUS result;
  PDEVICE_OBJECT seen_device = nullptr;
  BOOLEAN seen_pending = FALSE;
  bool propagate_pending = true;
};

NTSTATUS NTAPI record_routine(PDEVICE_OBJECT device, PIRP irp, PVOID context) {
  auto* c = (routine_ctx*)context;
  c->log->calls += c->name;
  c->seen_device = device;
  c->seen_pending = irp->PendingReturned;
  // PendingReturned tells that the layer below marked its location; marking this one carries that
  // upward, which is needed when the dispatch routine returned the lower STATUS_PENDING. With
  // STATUS_MORE_PROCESSING_REQUIRED the walk stops here, so nothing is carried on.
  if (c->propagate_pending && irp->PendingReturned && c->result != STATUS_MORE_PROCESSING_REQUIRED) IoMarkIrpPending(irp);
  return c->result;
}

// Packs invoke-on-success, on-error and on-cancel as 1, 2 and 4, so bits(0, 1, 1) is 6.
// layer_with_routine unpacks the same masks; they are not the control flags of a stack location.
UCHAR bits(bool s, bool e, bool c) { return (s ? 1 : 0) | (e ? 2 : 0) | (c ? 4 : 0); }

// A layer that copies its location down, sets a completion routine with the given invoke bits and passes down.
dispatch_fn layer_with_routine(routine_ctx* ctx, UCHAR invoke) {
  return [ctx, invoke](PDEVICE_OBJECT d, PIRP irp) {
    // The copy must come before the routine is set: it clears the next location's control flags,
    // so the other order would lose the invoke bits.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, record_routine, ctx, invoke & 1, invoke & 2, invoke & 4);
    return IoCallDriver(((device_ext*)d->DeviceExtension)->lower, irp);
  };
}

// Sends a threaded device control to `top` and waits for it; returns the final status block.
IO_STATUS_BLOCK send_threaded(PDEVICE_OBJECT top, NTSTATUS* returned = nullptr, void* in = nullptr, ULONG in_len = 0,
                              void* out = nullptr, ULONG out_len = 0, ULONG code = k_ioctl) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  // A value that no driver here returns, so a completion that fails to write the status block
  // shows up in the caller's comparison.
  iosb.Status = (NTSTATUS)0xDEADBEEF;
  PIRP irp = IoBuildDeviceIoControlRequest(code, top, in, in_len, out, out_len, FALSE, &event, &iosb);
  EXPECT_NE(irp, nullptr);
  // The I/O manager frees a threaded IRP when it completes, possibly inside this call, so irp is
  // not touched afterwards.
  NTSTATUS status = IoCallDriver(top, irp);
  if (returned) *returned = status;
  // On any other status the request has already completed and iosb is filled. When pending, event
  // and iosb live in this frame, so returning before completion would leave the IRP pointing at
  // dead stack.
  if (status == STATUS_PENDING) {
    LARGE_INTEGER t = relative_ms(60000);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &t), STATUS_SUCCESS);
  }
  return iosb;
}

class Irp : public virtual_time {
 protected:
  test_driver drv;
};

}  // namespace

TEST_F(Irp, CompletionRoutinesRunBottomUpFilteredByInvokeBits) {
  // expected lists the routines that run after the bottom driver's B. In the second row the middle
  // layer asks for error and cancel only, so a success skips it and leaves T. In the last row the
  // request succeeds with the cancel flag set: the middle layer's cancel bit fires, the top's
  // error bit does not, which gives M.
  struct row {
    NTSTATUS status;
    bool cancelled;
    UCHAR mid_invoke, top_invoke;
    const char* expected;
  } rows[] = {
      {STATUS_SUCCESS, false, bits(1, 1, 1), bits(1, 1, 1), "MT"},
      {STATUS_SUCCESS, false, bits(0, 1, 1), bits(1, 0, 0), "T"},
      {STATUS_UNSUCCESSFUL, false, bits(0, 1, 0), bits(1, 0, 0), "M"},
      {STATUS_BUFFER_OVERFLOW, false, bits(1, 0, 0), bits(0, 1, 0), "T"},  // a warning is not a success
      {STATUS_TIMEOUT, false, bits(1, 0, 0), bits(0, 1, 0), "M"},          // STATUS_TIMEOUT is a success
      {STATUS_CANCELLED, true, bits(0, 0, 1), bits(1, 0, 0), "M"},
      {STATUS_SUCCESS, true, bits(0, 0, 1), bits(0, 1, 0), "M"},
  };
  for (const row& r : rows) {
    trace log;
    routine_ctx mid{&log, 'M', STATUS_SUCCESS}, top{&log, 'T', STATUS_SUCCESS};
    PDEVICE_OBJECT bottom = drv.device([&](PDEVICE_OBJECT, PIRP irp) {
      log.calls += 'B';
      // Sets the flag directly, without IoCancelIrp. Invoke-on-cancel looks at this flag and not
      // at the status, which is why a cancelled row can still end in STATUS_SUCCESS.
      if (r.cancelled) irp->Cancel = TRUE;
      return complete(irp, r.status);
    });
    PDEVICE_OBJECT m = drv.device(layer_with_routine(&mid, r.mid_invoke), bottom);
    PDEVICE_OBJECT t = drv.device(layer_with_routine(&top, r.top_invoke), m);
    IO_STATUS_BLOCK iosb = send_threaded(t);
    EXPECT_EQ(iosb.Status, r.status);
    EXPECT_EQ(log.calls, std::string("B") + r.expected) << "status " << std::hex << r.status;
    // A filtered routine leaves seen_device null, so the device is compared only when the letter
    // was logged.
    if (log.calls.find('M') != std::string::npos) {
      EXPECT_EQ(mid.seen_device, m) << "a routine gets its own device";
    }
    if (log.calls.find('T') != std::string::npos) {
      EXPECT_EQ(top.seen_device, t);
    }
    EXPECT_EQ(platform::drivers::irps_in_device(bottom), 0);
  }
}

TEST_F(Irp, PassAndWaitStopsTheWalkThenTheOwnerCompletes) {
  // The bus pends and completes later at DISPATCH_LEVEL; the function driver waits for its completion routine,
  // which stops the walk, and completes the request itself.
  PIRP held = nullptr;
  PDEVICE_OBJECT bottom = drv.device([&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    held = irp;
    platform::dpc::queue([irp] { complete(irp, STATUS_SUCCESS, 7); });
    return STATUS_PENDING;
  });
  std::string order;
  KIRQL routine_irql = 0xFF;
  PDEVICE_OBJECT fdo = drv.device(
      [&](PDEVICE_OBJECT d, PIRP irp) {
        // The event is on the dispatch routine's stack and the completion routine sets it, so this
        // frame may not be left while the lower driver still holds the IRP.
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT, PIRP, PVOID ctx) NTAPI -> NTSTATUS {
              // Only signals and stops the walk. It does not mark the IRP pending, because this
              // dispatch routine will return the final status and not STATUS_PENDING.
              KeSetEvent((PKEVENT)ctx, IO_NO_INCREMENT, FALSE);
              return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        NTSTATUS status = IoCallDriver(((device_ext*)d->DeviceExtension)->lower, irp);
        order += "called ";
        if (status == STATUS_PENDING) {
          KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
          order += "waited ";
          // The STATUS_PENDING from the call is no result; the real one is in the IRP, which is
          // still valid because the walk was stopped.
          status = irp->IoStatus.Status;
        }
        EXPECT_EQ(irp->IoStatus.Information, 7u);
        routine_irql = KeGetCurrentIrql();
        // Clears the 7 set by the bus, which the owner may do because the IRP is its own again
        // until the next completion.
        irp->IoStatus.Information = 0;
        // This second completion is legal because the first was stopped; it resumes the walk above
        // this layer and finishes the request for the sender.
        return complete(irp, status);
      },
      bottom);
  NTSTATUS returned;
  IO_STATUS_BLOCK iosb = send_threaded(fdo, &returned);
  // The wait inside the driver hides the bus's pending from the sender, so the call returns the
  // final status.
  EXPECT_EQ(returned, STATUS_SUCCESS);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(order, "called waited ");
  // Sampled in the dispatch routine after the wait, on the sending thread, not in the completion
  // routine, which the DPC runs at DISPATCH_LEVEL.
  EXPECT_EQ(routine_irql, PASSIVE_LEVEL);
  EXPECT_NE(held, nullptr);
}

TEST_F(Irp, PendingPropagatesUpAndRoutinesRunAtTheCompletersIrql) {
  trace log;
  routine_ctx top{&log, 'T', STATUS_SUCCESS};
  KIRQL seen = 0;
  // A completion routine gets a single context pointer, so the pair carries both the recording
  // context and the place for the IRQL.
  std::pair<routine_ctx*, KIRQL*> routine_args(&top, &seen);
  PDEVICE_OBJECT bottom = drv.device([&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    platform::dpc::queue([irp] { complete(irp, STATUS_SUCCESS); });
    return STATUS_PENDING;
  });
  PDEVICE_OBJECT mid = drv.device(skip_down, bottom);
  PDEVICE_OBJECT t = drv.device(
      [&](PDEVICE_OBJECT d, PIRP irp) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT dev, PIRP i, PVOID c) NTAPI -> NTSTATUS {
              auto* pair = (std::pair<routine_ctx*, KIRQL*>*)c;
              *pair->second = KeGetCurrentIrql();
              // Leaves the pending mark to record_routine; without it, the STATUS_PENDING returned
              // by this layer would have no mark behind it.
              return record_routine(dev, i, pair->first);
            },
            &routine_args, TRUE, TRUE, TRUE);
        return IoCallDriver(((device_ext*)d->DeviceExtension)->lower, irp);
      },
      mid);
  NTSTATUS returned;
  IO_STATUS_BLOCK iosb = send_threaded(t, &returned);
  EXPECT_EQ(returned, STATUS_PENDING);
  EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
  EXPECT_EQ(log.calls, "T");
  EXPECT_TRUE(top.seen_pending);
  // The DPC completes the IRP, and completion routines run in the completer's context, so they
  // inherit its level.
  EXPECT_EQ(seen, DISPATCH_LEVEL);
}

using IrpDeath = Irp;

// EXPECT_DEATH runs its statement in a child process, so the devices and broken requests made
// there do not exist in the test that goes on.
TEST_F(IrpDeath, PendingWithoutMarkIsFound) {
  // The three orderings: completion before the dispatch returns, completion after it returns, and an upper
  // layer that returns the lower STATUS_PENDING but does not propagate the mark from its completion routine.
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) {
          complete(irp, STATUS_SUCCESS);
          return STATUS_PENDING;
        });
        send_threaded(b);
      },
      "STATUS_PENDING .*without IoMarkIrpPending");
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) {
          platform::dpc::queue([irp] { complete(irp, STATUS_SUCCESS); });
          return STATUS_PENDING;
        });
        send_threaded(b);
      },
      "without IoMarkIrpPending");
  // A named lambda, because commas inside braces, as in the ctx initialiser, would split the
  // arguments of the EXPECT_DEATH macro.
  auto upper_drops_the_mark = [&] {
    trace log;
    routine_ctx ctx{&log, 'T', STATUS_SUCCESS};
    // The bottom driver does mark its location, so the only rule broken is in the upper routine,
    // which sees PendingReturned and does not pass it on.
    ctx.propagate_pending = false;
    PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) {
      IoMarkIrpPending(irp);
      platform::dpc::queue([irp] { complete(irp, STATUS_SUCCESS); });
      return STATUS_PENDING;
    });
    PDEVICE_OBJECT t = drv.device(layer_with_routine(&ctx, bits(1, 1, 1)), b);
    send_threaded(t);
  };
  EXPECT_DEATH(upper_drops_the_mark(), "without IoMarkIrpPending");
}

TEST_F(IrpDeath, CompletionRulesAreEnforced) {
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) {
          complete(irp, STATUS_SUCCESS);
          return complete(irp, STATUS_SUCCESS);
        });
        send_threaded(b);
      },
      "completed twice");
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) {
          // The routine is empty because only its presence matters: a driver must clear it with
          // IoSetCancelRoutine before completing, or a cancel could reach an IRP already given up.
          IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP) NTAPI {});
          return complete(irp, STATUS_SUCCESS);
        });
        send_threaded(b);
      },
      "cancel routine still set");
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_PENDING); });
        send_threaded(b);
      },
      "with status STATUS_PENDING");
  // An IRP from IoAllocateIrp has no thread or I/O manager to finish it. Its sender has to set a
  // completion routine that stops the walk; none is set here, so completion runs off the top.
  EXPECT_DEATH(
      {
        PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
        PIRP irp = IoAllocateIrp(b->StackSize, FALSE);
        IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoCallDriver(b, irp);
      },
      "completed past its owner");
}

TEST_F(IrpDeath, FreedIrpsAreNotUsable) {
  PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
  EXPECT_DEATH(
      {
        PIRP irp = IoAllocateIrp(b->StackSize, FALSE);
        IoFreeIrp(irp);
        IoGetNextIrpStackLocation(irp);
      },
      "used after it was freed");
  EXPECT_DEATH(
      {
        PIRP irp = IoAllocateIrp(b->StackSize, FALSE);
        IoFreeIrp(irp);
        IoFreeIrp(irp);
      },
      "used after it was freed");
}

TEST_F(Irp, DriverOwnedIrpIsReusedAfterItsRoutineStopsTheWalk) {
  int completions = 0;
  PDEVICE_OBJECT b = drv.device([&](PDEVICE_OBJECT, PIRP irp) {
    EXPECT_EQ(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1, (PVOID)0x1234);
    ++completions;
    // Fails the first round and succeeds in the second, so a status left over from the earlier
    // round would be noticed.
    return complete(irp, completions == 1 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
  });
  PIRP irp = IoAllocateIrp(b->StackSize, FALSE);
  ASSERT_NE(irp, nullptr);
  for (int round = 0; round < 2; ++round) {
    // Reuse resets the IRP, so the next location and the completion routine are set up again in
    // each round. It is allowed because the routine stopped the walk and left the IRP with this
    // test.
    if (round) IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.Others.Argument1 = (PVOID)0x1234;
    // The routine writes here through its context; the driver completes inside IoCallDriver, so
    // the variable is still in scope.
    NTSTATUS seen = 0;
    IoSetCompletionRoutine(
        irp,
        [](PDEVICE_OBJECT dev, PIRP i, PVOID c) NTAPI -> NTSTATUS {
          EXPECT_EQ(dev, nullptr) << "no location above the owner's";
          *(NTSTATUS*)c = i->IoStatus.Status;
          // Keeps the IRP with its allocator, which is what permits both the reuse and the
          // explicit free after the loop.
          return STATUS_MORE_PROCESSING_REQUIRED;
        },
        &seen, TRUE, TRUE, TRUE);
    IoCallDriver(b, irp);
    EXPECT_EQ(seen, round == 0 ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS);
  }
  IoFreeIrp(irp);
  EXPECT_EQ(completions, 2);
}

TEST_F(Irp, IrpAllocationFailureIsInjected) {
  PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) { return complete(irp, STATUS_SUCCESS); });
  // With these arguments the next allocation succeeds, the one after it fails, and the third works
  // again.
  platform::pool::fail_irp_allocations(1, 1);
  PIRP first = IoAllocateIrp(b->StackSize, FALSE);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(IoAllocateIrp(b->StackSize, FALSE), nullptr);
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  PIRP third = IoBuildDeviceIoControlRequest(k_ioctl, b, nullptr, 0, nullptr, 0, TRUE, &e, &iosb);
  EXPECT_NE(third, nullptr);
  // Neither IRP was sent, so no completion will free them and the test does it, including the one
  // built for a thread.
  IoFreeIrp(first);
  IoFreeIrp(third);
}

TEST_F(Irp, CancelCallsTheRoutineUnderTheCancelLockOrOnlySetsTheFlag) {
  PIRP queued = nullptr;
  KIRQL routine_irql = 0;
  int locks_in_routine = -1;
  bool use_routine = true;
  PDEVICE_OBJECT b = drv.device([&](PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    queued = irp;
    if (use_routine) {
      // The routine captures nothing so that it can convert to a plain function pointer; it finds
      // the test's variables through DriverContext. Both readings come before the release, which
      // drops the IRQL and the lock, and before completion, after which the IRP is no longer its
      // to read.
      IoSetCancelRoutine(irp, [](PDEVICE_OBJECT, PIRP i) NTAPI {
        // Reported back through the IRP's driver context.
        *(KIRQL*)i->Tail.Overlay.DriverContext[0] = KeGetCurrentIrql();
        *(int*)i->Tail.Overlay.DriverContext[1] = platform::spin_locks_held();
        IoReleaseCancelSpinLock(i->CancelIrql);
        complete(i, STATUS_CANCELLED);
      });
      irp->Tail.Overlay.DriverContext[0] = &routine_irql;
      irp->Tail.Overlay.DriverContext[1] = &locks_in_routine;
    }
    return STATUS_PENDING;
  });
  // With a routine.
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb{};
  PIRP irp = IoBuildDeviceIoControlRequest(k_ioctl, b, nullptr, 0, nullptr, 0, TRUE, &e, &iosb);
  ASSERT_EQ(IoCallDriver(b, irp), STATUS_PENDING);
  // TRUE means a cancel routine was called. It completes the IRP before IoCancelIrp returns, so
  // the event and status block are checked without waiting.
  EXPECT_TRUE(IoCancelIrp(irp));
  EXPECT_EQ(KeReadStateEvent(&e), 1);
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
  EXPECT_EQ(routine_irql, DISPATCH_LEVEL);
  // The one lock held is the cancel spin lock, which the routine has yet to release.
  EXPECT_EQ(locks_in_routine, 1);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_FALSE(IoCancelIrp(irp)) << "a finished request is still cancellable until its issuer waits again";
  // Without a routine: only the flag; the holder sees it and completes.
  use_routine = false;
  KeClearEvent(&e);
  irp = IoBuildDeviceIoControlRequest(k_ioctl, b, nullptr, 0, nullptr, 0, TRUE, &e, &iosb);
  ASSERT_EQ(IoCallDriver(b, irp), STATUS_PENDING);
  // With no routine set, IoCancelIrp only raises the Cancel flag and returns FALSE; the IRP stays
  // pending.
  EXPECT_FALSE(IoCancelIrp(irp));
  ASSERT_EQ(queued, irp);
  EXPECT_TRUE(queued->Cancel);
  // The test acts as the driver holding the IRP, which notices the flag and completes the request
  // itself.
  complete(queued, STATUS_CANCELLED);
  EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
}

TEST_F(Irp, BuiltDeviceControlCopiesBufferedOutputUnlessError) {
  // A success or warning copies min(Information, output length) bytes: 100 against a buffer of 8
  // gives 8. An error copies none, even with Information 4.
  struct row {
    NTSTATUS status;
    ULONG_PTR information;
    int copied;  // bytes expected in the caller's output
  } rows[] = {
      {STATUS_SUCCESS, 3, 3},
      {STATUS_BUFFER_OVERFLOW, 4, 4},
      {STATUS_UNSUCCESSFUL, 4, 0},
      {STATUS_SUCCESS, 100, 8},  // never past the caller's buffer
  };
  for (const row& r : rows) {
    ULONG in_len = 0, out_len = 0;
    PDEVICE_OBJECT b = drv.device([&](PDEVICE_OBJECT, PIRP irp) {
      auto* s = IoGetCurrentIrpStackLocation(irp);
      EXPECT_EQ(s->MajorFunction, IRP_MJ_DEVICE_CONTROL);
      in_len = s->Parameters.DeviceIoControl.InputBufferLength;
      out_len = s->Parameters.DeviceIoControl.OutputBufferLength;
      auto* buf = (UCHAR*)irp->AssociatedIrp.SystemBuffer;
      EXPECT_EQ(buf[0], 'i');
      // Writes 8 bytes although the input has only 2, since one system buffer serves both
      // directions and is sized for the longer.
      memset(buf, 'o', 8);
      return complete(irp, r.status, r.information);
    });
    char in[2] = {'i', 'n'};
    // Eight dots and a terminator. Only 8 bytes are offered as output, so the terminator survives
    // and out can be read as a string.
    char out[9] = "........";
    IO_STATUS_BLOCK iosb = send_threaded(b, nullptr, in, 2, out, 8);
    EXPECT_EQ(iosb.Status, r.status);
    EXPECT_EQ(in_len, 2u);
    EXPECT_EQ(out_len, 8u);
    EXPECT_EQ(std::string(out), std::string(r.copied, 'o') + std::string(8 - r.copied, '.'));
  }
  // METHOD_NEITHER passes the caller's buffers as they are, internal controls use the internal major function.
  PDEVICE_OBJECT b = drv.device([](PDEVICE_OBJECT, PIRP irp) {
    auto* s = IoGetCurrentIrpStackLocation(irp);
    EXPECT_EQ(s->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(irp->AssociatedIrp.SystemBuffer, nullptr);
    *(ULONG*)s->Parameters.Others.Argument1 = 3;
    return complete(irp, STATUS_SUCCESS);
  });
  KEVENT e;
  KeInitializeEvent(&e, NotificationEvent, FALSE);
  IO_STATUS_BLOCK iosb;
  ULONG port = 0;
  // The low two bits of the code are 3, METHOD_NEITHER, and the TRUE argument selects the internal
  // major function.
  PIRP irp = IoBuildDeviceIoControlRequest(0x220013, b, nullptr, 0, nullptr, 0, TRUE, &e, &iosb);
  // Done between build and send: the next location becomes the driver's current one, and Argument1
  // shares a union with the control parameters that the build fills in.
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = &port;
  EXPECT_EQ(IoCallDriver(b, irp), STATUS_SUCCESS);
  EXPECT_EQ(port, 3u);
  EXPECT_EQ(KeReadStateEvent(&e), 1);
}

// Deleting a device that is still in use ends the process at once and does not wait. The first
// case leaves an IRP pending in the device, the second an armed timer in its extension.
TEST_F(IrpDeath, DeviceDeletionWaitsForNothing) {
  EXPECT_DEATH(
      {
        test_driver d2;
        PDEVICE_OBJECT b = d2.device([](PDEVICE_OBJECT, PIRP irp) {
          IoMarkIrpPending(irp);
          return STATUS_PENDING;
        });
        KEVENT e;
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb;
        IoCallDriver(b, IoBuildDeviceIoControlRequest(k_ioctl, b, nullptr, 0, nullptr, 0, TRUE, &e, &iosb));
        IoDeleteDevice(b);
      },
      "still has 1 IRP");
  // The extra extension bytes hold a KTIMER just past device_ext. It is due in 100 ms, so it is
  // still queued when its memory would go away with the device.
  EXPECT_DEATH(
      {
        test_driver d2;
        PDEVICE_OBJECT b = d2.device([](PDEVICE_OBJECT, PIRP) { return STATUS_SUCCESS; }, nullptr, sizeof(KTIMER));
        auto* timer = (PKTIMER)((device_ext*)b->DeviceExtension + 1);
        KeInitializeTimer(timer);
        LARGE_INTEGER due = relative_ms(100);
        KeSetTimer(timer, due, nullptr);
        IoDeleteDevice(b);
      },
      "timer .* still set");
}
