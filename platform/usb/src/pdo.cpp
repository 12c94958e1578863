// The PDO's side of the bus: internal device controls (URBs, port status, port cycle) checked and queued,
// plug-and-play and power requests answered at the bottom of the stack, and how the bus finishes, cancels and
// aborts the requests it holds. Dispatch runs at the caller's IRQL (<= DISPATCH_LEVEL); the cancel routine at
// DISPATCH_LEVEL. Requests carrying a URB (and the port requests) always pend and complete through the outbox,
// never inside IoCallDriver; plug-and-play and power requests complete at once unless told to pend.
#include "bus_impl.h"

#include <platform/clock.h>

#include <algorithm>
#include <cstring>

namespace usbsim {

using namespace detail;

namespace {

// Finds the bus behind a device object by the magic number in its extension. A null device, a
// missing extension or an extension with another magic gives nullptr, so callers have to test the
// result.
Bus::Impl* bus_of(PDEVICE_OBJECT device) {
  if (device == nullptr) return nullptr;
  auto* ext = static_cast<PdoExtension*>(device->DeviceExtension);
  return ext && ext->magic == kPdoMagic ? ext->bus : nullptr;
}

// Only the bus sets this routine, on IRPs sitting at one of its PDOs.
VOID NTAPI cancel_routine(PDEVICE_OBJECT device, PIRP irp) {
  // The bus is looked up from the device object passed in, and if that is not one of the bus's
  // PDOs, from the IRP's current stack location.
  Bus::Impl* bus = bus_of(device);
  if (bus == nullptr) bus = bus_of(IoGetCurrentIrpStackLocation(irp)->DeviceObject);
  // IoCancelIrp enters this routine with the system cancel spin lock held, and the routine must
  // release it at the IRQL saved in the IRP. It does so first, so that Bus::Impl::cancel takes the
  // bus lock without the spin lock held.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  if (bus) bus->cancel(irp);
}

// Which pipe a transfer names, or nullptr.
Pipe* find_pipe(Enumeration& en, USBD_PIPE_HANDLE handle) {
  // The handle a driver holds is the map key cast to a pointer and is not an address to follow. It
  // is only looked up, so an unknown handle gives nullptr without touching memory.
  auto it = en.pipes.find(reinterpret_cast<uintptr_t>(handle));
  return it == en.pipes.end() ? nullptr : &it->second;
}

// A request stores its pipe's handle and not a pointer to it, so a request that outlives its pipe
// gets nullptr here instead of a dangling pointer.
Pipe* pipe_of(Enumeration& en, const Request* r) {
  auto it = en.pipes.find(r->pipe);
  return it == en.pipes.end() ? nullptr : &it->second;
}

}  // namespace

// ---- Finishing requests ----------------------------------------------------------------------------------------

void Bus::Impl::detach(Request* r) {
  // Takes the request off the list that its place names and leaves it on none. The IRP, the live
  // map and the counters are not touched: the caller must release the request or put it on another
  // list.
  Enumeration& en = *r->en;
  auto erase = [r](auto& container) {
    // A request that is not on the list is no error; the erase then does nothing.
    auto it = std::find(container.begin(), container.end(), r);
    if (it != container.end()) container.erase(it);
  };
  switch (r->place) {
    case Place::Control:
      erase(en.control);
      break;
    case Place::Pipe:
      if (Pipe* p = pipe_of(en, r)) erase(p->queue);
      break;
    case Place::Held:
      erase(en.held);
      break;
    case Place::Late:
      erase(en.late);
      break;
    case Place::Limbo:
      erase(en.limbo);
      break;
    case Place::None:
      break;
  }
  // A wait-wake request is referenced twice, from the held list and from wait_wake, and both
  // references have to go before the request is deleted.
  if (en.wait_wake == r) en.wait_wake = nullptr;
  r->place = Place::None;
}

// Hands the IRP back: clears the cancel routine (unless IoCancelIrp is taking it right now, in which case the
// cancel routine finishes the job) and queues the completion.
void Bus::Impl::release(Request* r) {
  // After this call r must be treated as gone: it is deleted unless it had to be parked in limbo,
  // and the caller is not told which.
  PIRP irp = r->irp;
  irp->IoStatus.Status = r->status;
  // The number of bytes moved is reported in the URB by finish_transfer, so Information stays
  // zero.
  irp->IoStatus.Information = 0;
  if (r->armed) {
    r->armed = false;
    // A null result means IoCancelIrp has already taken the routine and cancel_routine is still to
    // run with this IRP. The request stays in the live map and moves to limbo, where cancel()
    // finds it and calls release again. As armed is false by then, the second pass goes straight
    // to completion.
    if (IoSetCancelRoutine(irp, nullptr) == nullptr) {
      r->place = Place::Limbo;
      r->en->limbo.push_back(r);
      return;
    }
  }
  // A held wait-wake IRP returned from dispatch_power without this call, so it is made here,
  // before the IRP is completed.
  if (r->power) PoStartNextPowerIrp(irp);
  // The map entry and both counts, set when the request was accepted, are undone before the IRP is
  // queued for completion. A cancel that arrives afterwards looks the IRP up, finds nothing and
  // returns.
  live.erase(irp);
  --r->en->requests;
  --outstanding_all;
  complete_later(irp);
  delete r;
}

// Common end of a request: records the results, takes it off its list and releases it. The usbd
// value is used only if a URB was attached, which is why the port requests pass 0. The request may
// be deleted on return.
void Bus::Impl::finish(Request* r, USBD_STATUS usbd, NTSTATUS status) {
  if (r->urb) r->urb->UrbHeader.Status = usbd;
  r->status = status;
  detach(r);
  // The late fault holds back a finished request. A cancelled request, or one whose device has
  // gone, skips this and is released at once, so teardown does not leave new entries on the late
  // list.
  if (r->fault && r->action == FaultAction::Late && !r->en->gone && usbd != USBD_STATUS_CANCELED) {
    // Done now, handed back later.
    r->fault = false;
    // With frame64 at 1000 and a fault value of 30, the request is due at 1030. The URB already
    // shows its final status in the meantime, while the IRP is still pending.
    r->due_ms = frame64 + r->fault_value;  // from the frame it was done in
    r->place = Place::Late;
    r->en->late.push_back(r);
    return;
  }
  release(r);
}

// Ends a request that moves data: writes the byte count into the URB member that belongs to its
// kind, then finishes it with the IRP status that matches the USB status. Partial counts are
// reported for cancelled and failed transfers too.
void Bus::Impl::finish_transfer(Request* r, USBD_STATUS usbd) {
  if (r->urb) {
    if (r->kind == Kind::Bulk || r->kind == Kind::Interrupt)
      r->urb->UrbBulkOrInterruptTransfer.TransferBufferLength = static_cast<ULONG>(r->moved);
    else if (r->kind == Kind::Control && r->urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE)
      r->urb->UrbControlDescriptorRequest.TransferBufferLength = static_cast<ULONG>(r->moved);
    else if (r->kind == Kind::Control)
      r->urb->UrbControlVendorClassRequest.TransferBufferLength = static_cast<ULONG>(r->moved);
    else if (r->kind == Kind::Isochronous) {
      auto& u = r->urb->UrbIsochronousTransfer;
      // Packets never reached: not accessed.
      for (ULONG i = r->packet; i < u.NumberOfPackets; ++i) {
        u.IsoPacket[i].Length = 0;
        u.IsoPacket[i].Status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
      }
      // Every packet not reached counts as an error. With 10 packets, 6 of them handled and 1 of
      // those bad, ErrorCount is 1 + (10 - 6) = 5. The min keeps the unsigned subtraction from
      // wrapping.
      u.ErrorCount = r->errors + (u.NumberOfPackets - std::min<ULONG>(r->packet, u.NumberOfPackets));
      u.TransferBufferLength = static_cast<ULONG>(r->moved);
    }
  }
  finish(r, usbd, irp_status_for(usbd));
}

// Runs after IoCancelIrp has taken the cancel routine. The IRP is used only as a key into the live
// map until the lock is held and an entry is found, because the request may have been completed in
// between.
void Bus::Impl::cancel(PIRP irp) {
  Lock lk(*this);
  auto it = live.find(irp);
  if (it == live.end()) return;
  Request* r = it->second;
  r->armed = false;  // IoCancelIrp took the routine
  switch (r->place) {
    case Place::Limbo:
    case Place::Late:
      // Already done: hand it back with its own result.
      detach(r);
      release(r);
      return;
    default:
      // A deaf request ignores the cancel and stays on the held list, now without a cancel
      // routine. It ends when the device leaves, when the stack is removed, or through abort_pipe
      // with include_deaf set.
      if (r->deaf) return;
      // The pipe's next frame is moved up before the request is finished, while the request still
      // says which pipe it was queued on.
      if (r->place == Place::Pipe && r->kind == Kind::Isochronous)
        if (Pipe* p = pipe_of(*r->en, r)) packets_resume_now(*p);
      finish_transfer(r, USBD_STATUS_CANCELED);
  }
}

// The frames run together later belong to the requests that were queued then: once an isochronous request is
// taken away, the next one starts no earlier than now.
void Bus::Impl::packets_resume_now(Pipe& pipe) {
  // The frame only moves forward. With next_frame at 500 and the clock at 620 it becomes 620; with
  // next_frame at 700 it stays 700, so frames already planned are not used twice.
  pipe.next_frame = std::max<uint64_t>(pipe.next_frame, platform::clock::uptime_ms());
}

// Sets the cancel routine on a request that stays with the bus; an IRP cancelled before it got here is finished
// as cancelled at once.
void Bus::Impl::arm(Request* r) {
  // The routine is set before the Cancel flag is read. IoCancelIrp sets the flag first and then
  // takes the routine, so with this order at least one side notices the other; the reverse order
  // could miss a cancel.
  IoSetCancelRoutine(r->irp, cancel_routine);
  r->armed = true;
  // If the second IoSetCancelRoutine returns null, IoCancelIrp has the routine and cancel() will
  // finish the request, so armed stays true. Otherwise the request is finished here and may be
  // deleted, which is why callers must not use it after arm returns.
  if (r->irp->Cancel && IoSetCancelRoutine(r->irp, nullptr) != nullptr) {
    r->armed = false;
    if (!r->deaf) finish_transfer(r, USBD_STATUS_CANCELED);
  }
}

// Cancels what is queued on a pipe, then the held requests that name it. Deaf ones are spared
// unless include_deaf is set, and requests on the late list are left alone because their results
// are already fixed.
void Bus::Impl::abort_pipe(Enumeration& en, Pipe& pipe, bool include_deaf) {
  // The victims are copied first, because finish_transfer removes each one from the list it is on
  // and would upset a loop over that list.
  std::vector<Request*> victims(pipe.queue.begin(), pipe.queue.end());
  for (Request* r : en.held)
    if (r->pipe == pipe.handle && (include_deaf || !r->deaf)) victims.push_back(r);
  // This has to come before the loop below, which empties the queue that the test looks at.
  if (pipe.endpoint.type() == USB_ENDPOINT_TYPE_ISOCHRONOUS && !pipe.queue.empty()) packets_resume_now(pipe);
  for (Request* r : victims) finish_transfer(r, USBD_STATUS_CANCELED);
}

// A negative interface_number closes every pipe, and 0 or above closes only the pipes of that
// interface. Requests are aborted before the pipe is erased, since detach needs the pipe to find
// its queue. A deaf held request outlives its pipe; that works because the held list does not
// depend on the pipe.
void Bus::Impl::close_pipes(Enumeration& en, int interface_number) {
  for (auto it = en.pipes.begin(); it != en.pipes.end();) {
    if (interface_number >= 0 && it->second.interface_number != interface_number) {
      ++it;
      continue;
    }
    abort_pipe(en, it->second, false);
    it = en.pipes.erase(it);
  }
}

// Ends everything an enumeration holds when its device leaves the bus. The gone mark is set first,
// so that submissions are refused and finish() no longer diverts requests to the late list.
void Bus::Impl::device_left(Enumeration& en) {
  en.gone = true;
  // A snapshot of all the lists, because finishing a request changes the list it came from.
  std::vector<Request*> all;
  for (Request* r : en.control) all.push_back(r);
  for (auto& [handle, pipe] : en.pipes)
    for (Request* r : pipe.queue) all.push_back(r);
  for (Request* r : en.held) all.push_back(r);
  for (Request* r : en.late) all.push_back(r);
  for (Request* r : all) {
    // A late request was already done, so it goes back with the result it had and not as a victim
    // of the departure.
    if (r->place == Place::Late) {
      detach(r);
      release(r);
    } else {
      finish_transfer(r, USBD_STATUS_DEVICE_GONE);
    }
  }
  if (en.wait_wake) finish(en.wait_wake, USBD_STATUS_SUCCESS, STATUS_NO_SUCH_DEVICE);
  // The listener is cleared before the reference is given up. The reference moves to
  // retired_devices instead of being dropped, so the device is not destroyed in the middle of this
  // function.
  if (en.device) en.device->set_interrupt_listener(nullptr);
  if (en.device) retired_devices.push_back(std::move(en.device));
  en.device.reset();
  en.configuration = 0;
  en.alternates.clear();
}

// ---- Internal device controls ----------------------------------------------------------------------------------

NTSTATUS Bus::Impl::dispatch_internal(Enumeration* en, PIRP irp) {
  // Wraps the IRP in a Request, handles it under the bus lock and returns STATUS_PENDING whatever
  // the outcome; errors reach the caller through the completed IRP.
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
  // The IRP is marked pending before any work, because once a request is finished its IRP may be
  // completed on another thread and must not be touched here.
  IoMarkIrpPending(irp);
  auto* r = new Request;
  r->irp = irp;
  r->en = en;
  r->submit_frame = platform::clock::uptime_ms();
  bool wake = true;
  {
    Lock lk(*this);
    // The live entry and both counters must be in place before any branch can finish the request,
    // since release() undoes all three.
    live[irp] = r;
    ++en->requests;
    ++outstanding_all;
    switch (code) {
      case IOCTL_INTERNAL_USB_SUBMIT_URB:
        // submit_urb reports through this member whether the request was put behind another one.
        // It is reset first and read before the lock is dropped, so the value belongs to this
        // request.
        queued_behind = false;
        submit_urb(en, r, static_cast<PURB>(stack->Parameters.Others.Argument1));
        wake = !queued_behind;
        break;
      case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* status = static_cast<ULONG*>(stack->Parameters.Others.Argument1);
        if (status == nullptr) {
          finish(r, 0, STATUS_INVALID_PARAMETER);
          break;
        }
        *status = en->gone ? 0 : (USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
        finish(r, 0, STATUS_SUCCESS);
        break;
      }
      case IOCTL_INTERNAL_USB_CYCLE_PORT:
        if (en->gone) {
          finish(r, 0, STATUS_DEVICE_NOT_CONNECTED);
          break;
        }
        // The request gets its success before the port is cycled, so the cycle cannot end it as a
        // casualty. From here on only en is used, because r may be deleted.
        finish(r, 0, STATUS_SUCCESS);
        cycle_locked(en->port);
        break;
      default:
        finish(r, 0, STATUS_INVALID_DEVICE_REQUEST);
        break;
    }
  }
  // A request queued behind another on an interrupt or isochronous pipe changes nothing the host controller has
  // planned for: it is taken when the one before it is done.
  if (wake) KeSetEvent(&bus_wake, 0, FALSE);
  return STATUS_PENDING;
}

// Checks a URB, sorts it by kind, applies any planned fault and queues it. Each path either
// finishes the request or leaves it on a list, so the caller must not touch r afterwards.
void Bus::Impl::submit_urb(Enumeration* en, Request* r, PURB urb) {
  if (urb == nullptr) {
    finish(r, 0, STATUS_INVALID_PARAMETER);
    return;
  }
  const USHORT length = urb->UrbHeader.Length;
  if (length < sizeof(struct _URB_HEADER)) {
    finish(r, 0, STATUS_INVALID_PARAMETER);  // too short to carry a status: left untouched
    return;
  }
  // The URB is attached only once its header is known to fit; before that, finish() has no URB to
  // write a status into.
  r->urb = urb;
  urb->UrbHeader.Status = USBD_STATUS_PENDING;
  auto refuse = [&](USBD_STATUS s) { finish(r, s, irp_status_for(s)); };
  if (en->gone) {
    refuse(USBD_STATUS_DEVICE_GONE);
    return;
  }

  // These three describe the request to choose_request_fault. The value -1 stands for "none", as
  // with the endpoint of a configuration request or the code of a bulk transfer.
  Traffic traffic = Traffic::Any;
  int endpoint = -1;
  int code = -1;
  switch (urb->UrbHeader.Function) {
    case URB_FUNCTION_SELECT_CONFIGURATION: {
      if (length < offsetof(struct _URB_SELECT_CONFIGURATION, Interface)) return refuse(USBD_STATUS_INVALID_PARAMETER);
      auto& u = urb->UrbSelectConfiguration;
      // Without a descriptor there are no interface records to check, and the URB only has to
      // reach as far as its Interface member. This is the form a driver uses to unconfigure the
      // device.
      if (u.ConfigurationDescriptor) {
        // The caller's descriptor names the configuration; the interface records must fit the URB and have room
        // for the pipes of the settings they name.
        if (!en->config.valid || u.ConfigurationDescriptor->bConfigurationValue != en->config.value)
          return refuse(USBD_STATUS_INVALID_PARAMETER);
        size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
        uint32_t records = 0;
        // Interface records lie end to end, each giving its own length. The fixed part must fit in
        // the URB before Length is read, and the walk stops at a record that is too short or runs
        // past the end. What was checked up to there counts, but at least one record is needed.
        while (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) <= length && records < en->config.interfaces) {
          auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(urb) + offset);
          if (info->Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) || offset + info->Length > length) break;
          const AlternateSetting* s = en->config.find(info->InterfaceNumber, info->AlternateSetting);
          // A record must have room for every pipe of the setting it names, because the pipe
          // information is returned in the same record.
          if (s == nullptr || info->Length < GET_USBD_INTERFACE_SIZE(s->endpoints.size()))
            return refuse(USBD_STATUS_INVALID_PARAMETER);
          if (records == 0) code = info->AlternateSetting;
          ++records;
          offset += info->Length;
        }
        if (records == 0) return refuse(USBD_STATUS_INVALID_PARAMETER);
        r->records = records;
      }
      r->kind = Kind::SelectConfiguration;
      traffic = Traffic::Configuration;
      break;
    }
    case URB_FUNCTION_SELECT_INTERFACE: {
      auto& u = urb->UrbSelectInterface;
      if (length < offsetof(struct _URB_SELECT_INTERFACE, Interface) + offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
          u.Interface.Length < offsetof(USBD_INTERFACE_INFORMATION, Pipes) ||
          offsetof(struct _URB_SELECT_INTERFACE, Interface) + u.Interface.Length > length)
        return refuse(USBD_STATUS_INVALID_PARAMETER);
      // An interface can be selected only in the configuration now in force: the handle must be
      // the one that belongs to it, and an unconfigured device refuses.
      if (en->configuration == 0 || reinterpret_cast<uintptr_t>(u.ConfigurationHandle) != en->configuration_handle)
        return refuse(USBD_STATUS_INVALID_PARAMETER);
      const AlternateSetting* s = en->config.find(u.Interface.InterfaceNumber, u.Interface.AlternateSetting);
      if (s == nullptr || u.Interface.Length < GET_USBD_INTERFACE_SIZE(s->endpoints.size()))
        return refuse(USBD_STATUS_INVALID_PARAMETER);
      r->kind = Kind::SelectInterface;
      traffic = Traffic::Configuration;
      code = u.Interface.AlternateSetting;
      break;
    }
    case URB_FUNCTION_ABORT_PIPE:
    case URB_FUNCTION_RESET_PIPE: {
      if (length < sizeof(struct _URB_PIPE_REQUEST)) return refuse(USBD_STATUS_INVALID_PARAMETER);
      Pipe* pipe = find_pipe(*en, urb->UrbPipeRequest.PipeHandle);
      if (pipe == nullptr) return refuse(USBD_STATUS_INVALID_PIPE_HANDLE);
      if (urb->UrbHeader.Function == URB_FUNCTION_ABORT_PIPE) {
        // Everything pending on the pipe completes, in order and on one thread, before the abort itself.
        std::vector<PIRP> together;
        // The batch pointer refers to a local vector, so it is cleared before the vector moves to
        // the outbox and the function returns. The abort's own request is finished last, which
        // puts it behind the transfers it cancelled.
        batch = &together;
        abort_pipe(*en, *pipe, false);
        finish(r, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
        batch = nullptr;
        outbox.push_back(std::move(together));
        return;
      }
      // A pipe reset waits its turn on the control list. Like an abort, it returns before a fault
      // is chosen, so planned faults do not affect it.
      r->kind = Kind::ResetPipe;
      r->pipe = pipe->handle;
      r->place = Place::Control;
      en->control.push_back(r);
      arm(r);
      return;
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
      if (length < sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER)) return refuse(USBD_STATUS_INVALID_PARAMETER);
      auto& u = urb->UrbBulkOrInterruptTransfer;
      Pipe* pipe = find_pipe(*en, u.PipeHandle);
      if (pipe == nullptr) return refuse(USBD_STATUS_INVALID_PIPE_HANDLE);
      const uint8_t type = pipe->endpoint.type();
      const bool in = (u.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
      // The direction flag must agree with the endpoint's own direction. An empty transfer may
      // come without a buffer, but a length above zero needs one.
      if ((type != USB_ENDPOINT_TYPE_BULK && type != USB_ENDPOINT_TYPE_INTERRUPT) || in != pipe->endpoint.in() ||
          pipe->endpoint.max_packet == 0 || (u.TransferBuffer == nullptr && u.TransferBufferLength != 0) ||
          u.TransferBufferLength > pipe->max_transfer)
        return refuse(USBD_STATUS_INVALID_PARAMETER);
      r->kind = type == USB_ENDPOINT_TYPE_BULK ? Kind::Bulk : Kind::Interrupt;
      r->pipe = pipe->handle;
      r->room = u.TransferBufferLength;
      traffic = type == USB_ENDPOINT_TYPE_BULK ? Traffic::Bulk : Traffic::Interrupt;
      endpoint = pipe->endpoint.address;
      break;
    }
    case URB_FUNCTION_ISOCH_TRANSFER: {
      if (length < sizeof(struct _URB_ISOCH_TRANSFER)) return refuse(USBD_STATUS_INVALID_PARAMETER);
      auto& u = urb->UrbIsochronousTransfer;
      Pipe* pipe = find_pipe(*en, u.PipeHandle);
      if (pipe == nullptr) return refuse(USBD_STATUS_INVALID_PIPE_HANDLE);
      const ULONG packets = u.NumberOfPackets;
      // The order of these tests matters: the packet count is bounded before it is used to compute
      // the URB size, and the URB must be long enough before the packet array is read below.
      if (pipe->endpoint.type() != USB_ENDPOINT_TYPE_ISOCHRONOUS || !pipe->endpoint.in() ||
          (u.TransferFlags & USBD_TRANSFER_DIRECTION_IN) == 0 || packets == 0 || packets > USBD_MAX_ISO_PACKETS ||
          length < GET_ISO_URB_SIZE(packets) || u.TransferBuffer == nullptr)
        return refuse(USBD_STATUS_INVALID_PARAMETER);
      // Packet offsets ascend within the buffer.
      for (ULONG i = 0; i < packets; ++i) {
        // A packet ends where the next one starts, and the last ends with the buffer. Offsets 0,
        // 100 and 200 in a buffer of 300 make three packets of 100 bytes. Equal offsets pass and
        // make an empty packet.
        const ULONG next = i + 1 < packets ? u.IsoPacket[i + 1].Offset : u.TransferBufferLength;
        if (u.IsoPacket[i].Offset > next || next > u.TransferBufferLength)
          return refuse(USBD_STATUS_INVALID_PARAMETER);
      }
      r->kind = Kind::Isochronous;
      r->pipe = pipe->handle;
      r->room = u.TransferBufferLength;
      traffic = Traffic::Isochronous;
      endpoint = pipe->endpoint.address;
      break;
    }
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
      if (length < sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST)) return refuse(USBD_STATUS_INVALID_PARAMETER);
      auto& u = urb->UrbControlDescriptorRequest;
      if (u.TransferBuffer == nullptr && u.TransferBufferLength != 0) return refuse(USBD_STATUS_INVALID_PARAMETER);
      r->kind = Kind::Control;
      // A control transfer's length field has 16 bits. A descriptor request for 70000 bytes is cut
      // to 65535, while a vendor request of that size is refused below.
      r->room = std::min<ULONG>(u.TransferBufferLength, 0xFFFF);  // the length asked for is cut to the room
      traffic = Traffic::Descriptor;
      endpoint = 0;
      code = u.DescriptorType;
      break;
    }
    case URB_FUNCTION_VENDOR_DEVICE: {
      if (length < sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) return refuse(USBD_STATUS_INVALID_PARAMETER);
      auto& u = urb->UrbControlVendorClassRequest;
      if ((u.TransferBuffer == nullptr && u.TransferBufferLength != 0) || u.TransferBufferLength > 0xFFFF)
        return refuse(USBD_STATUS_INVALID_PARAMETER);
      r->kind = Kind::Control;
      r->room = u.TransferBufferLength;
      traffic = Traffic::Vendor;
      endpoint = 0;
      code = u.Request;
      break;
    }
    default:
      return refuse(USBD_STATUS_INVALID_URB_FUNCTION);
  }

  choose_request_fault(*r, traffic, endpoint, code);
  // Selecting a configuration or interface is handled like a control request here: it waits on the
  // control list and takes the control branch of the faults.
  const bool control = r->kind == Kind::Control || r->kind == Kind::SelectConfiguration ||
                       r->kind == Kind::SelectInterface;
  if (r->fault) {
    switch (r->action) {
      case FaultAction::Fail:
        return refuse(r->fault_value ? static_cast<USBD_STATUS>(r->fault_value) : USBD_STATUS_REQUEST_FAILED);
      case FaultAction::Stall:
        // A fault value of zero stalls the request at once, as does any value for isochronous and
        // select requests. For the others a nonzero value leaves the fault on the request, which
        // is then queued as usual.
        if (r->fault_value == 0 || r->kind == Kind::Isochronous || r->kind == Kind::SelectConfiguration ||
            r->kind == Kind::SelectInterface) {
          // A stalled bulk or interrupt pipe is also marked halted, so the stall outlasts this one
          // request.
          if (r->kind == Kind::Bulk || r->kind == Kind::Interrupt) pipe_of(*en, r)->halted = true;
          return finish_transfer(r, USBD_STATUS_STALL_PID);
        }
        break;
      case FaultAction::NeverComplete:
      case FaultAction::NeverCompleteIgnoreCancel:
        // Both faults park the request where nothing processes it; the difference is that a deaf
        // one also ignores cancellation.
        r->deaf = r->action == FaultAction::NeverCompleteIgnoreCancel;
        r->place = Place::Held;
        en->held.push_back(r);
        arm(r);
        return;
      case FaultAction::Silence:
        if (control) {
          r->place = Place::Held;
          en->held.push_back(r);
          arm(r);
          return;
        }
        break;
      case FaultAction::Unplug:
        // The request must be on the control list before the unplug, because device_left collects
        // the requests it ends from the lists. It is neither armed nor touched afterwards, as it
        // may be deleted by then.
        if (control) {
          r->place = Place::Control;
          en->control.push_back(r);
          unplug_locked(en->port, true);
          return;
        }
        r->unplug_pending = true;
        break;
      default:
        break;
    }
  }

  if (control) {
    r->place = Place::Control;
    en->control.push_back(r);
  } else {
    Pipe* pipe = pipe_of(*en, r);
    r->place = Place::Pipe;
    // Computed before the request is added, otherwise the queue would never look empty. Bulk
    // requests do not set it, so they wake the bus even when others are ahead of them.
    queued_behind = !pipe->queue.empty() && (r->kind == Kind::Interrupt || r->kind == Kind::Isochronous);
    pipe->queue.push_back(r);
  }
  // Arming comes last, once the request is on its list, because an IRP that is already cancelled
  // is finished in here.
  arm(r);
}

// ---- Plug and play and power at the bottom of the stack -------------------------------------------------------

NTSTATUS Bus::Impl::dispatch_pnp(Enumeration* en, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Starts from the status the IRP arrived with, so that a minor code not handled below goes back
  // unchanged.
  NTSTATUS status = irp->IoStatus.Status;
  bool pend = false;
  {
    Lock lk(*this);
    pend = pnp_power_pending;
    switch (stack->MinorFunction) {
      case IRP_MN_START_DEVICE:
        en->reported = true;
        status = STATUS_SUCCESS;
        break;
      case IRP_MN_QUERY_REMOVE_DEVICE:
      case IRP_MN_CANCEL_REMOVE_DEVICE:
      case IRP_MN_STOP_DEVICE:
      case IRP_MN_QUERY_STOP_DEVICE:
      case IRP_MN_CANCEL_STOP_DEVICE:
      case IRP_MN_SURPRISE_REMOVAL:
      case IRP_MN_QUERY_PNP_DEVICE_STATE:
        status = STATUS_SUCCESS;
        break;
      case IRP_MN_REMOVE_DEVICE: {
        // The stack is going. What it left with the bus is cancelled; a device that has left the bus loses its PDO
        // once the stack has detached; a device still plugged keeps it (it may get a stack again).
        pend = false;
        en->reported = false;
        // Collected first and finished afterwards, since finishing edits the lists. Late requests
        // follow separately and keep their own results.
        std::vector<Request*> left;
        for (Request* r : en->control) left.push_back(r);
        for (auto& [handle, pipe] : en->pipes)
          for (Request* r : pipe.queue) left.push_back(r);
        for (Request* r : en->held) left.push_back(r);
        for (Request* r : left) finish_transfer(r, USBD_STATUS_CANCELED);
        std::vector<Request*> late(en->late.begin(), en->late.end());
        for (Request* r : late) {
          detach(r);
          release(r);
        }
        if (en->wait_wake) finish(en->wait_wake, USBD_STATUS_SUCCESS, STATUS_CANCELLED);
        // The pipes go only after their requests have been finished, because detach looks the pipe
        // up to reach its queue.
        en->pipes.clear();
        en->configuration = 0;
        en->alternates.clear();
        // The deleting flag makes sure that a second remove request does not post another deletion
        // of the same PDO.
        if (en->gone && !en->deleting) {
          en->deleting = true;
          HubAction a;
          a.what = HubAction::What::Delete;
          a.pdo = en->pdo;
          post_hub(std::move(a));
        }
        status = STATUS_SUCCESS;
        break;
      }
      case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        if (caps == nullptr || caps->Size < sizeof(DEVICE_CAPABILITIES)) {
          status = STATUS_INVALID_PARAMETER;
          break;
        }
        // The structure copy overwrites the caller's Size, so it is saved and put back.
        const USHORT size = caps->Size;
        *caps = en->caps;
        caps->Size = size;
        caps->Version = 1;
        status = STATUS_SUCCESS;
        break;
      }
      default:
        break;  // not the bus's business: the status it came with
    }
    if (pend) {
      // The pending mark and the status must be set before the IRP is handed to complete_later,
      // after which it belongs to the completion side.
      IoMarkIrpPending(irp);
      irp->IoStatus.Status = status;
      complete_later(irp);
    }
  }
  if (pend) return STATUS_PENDING;
  irp->IoStatus.Status = status;
  // Completed after the lock is released, because completion routines run inside this call and may
  // send the bus another request. The status is returned from the local variable, as the IRP may
  // already be freed.
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

NTSTATUS Bus::Impl::dispatch_power(Enumeration* en, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  NTSTATUS status = irp->IoStatus.Status;
  bool pend = false;
  {
    Lock lk(*this);
    switch (stack->MinorFunction) {
      case IRP_MN_WAIT_WAKE:
        if (en->gone) {
          status = STATUS_NO_SUCH_DEVICE;
        } else if (en->wait_wake) {
          // A device holds one wait-wake request at a time, and a second is turned away as busy.
          status = STATUS_DEVICE_BUSY;
        } else {
          // Held until it is cancelled, the device signals wake or the device leaves.
          IoMarkIrpPending(irp);
          auto* r = new Request;
          r->irp = irp;
          r->en = en;
          r->power = true;
          r->place = Place::Held;
          live[irp] = r;
          ++en->requests;
          ++outstanding_all;
          en->held.push_back(r);
          // The request sits on the held list like other parked requests, and this extra pointer
          // lets the bus find it directly. detach clears both.
          en->wait_wake = r;
          arm(r);
          // Returns without PoStartNextPowerIrp, which release() calls later because the request
          // is marked as a power request.
          return STATUS_PENDING;
        }
        break;
      case IRP_MN_SET_POWER:
        status = STATUS_SUCCESS;
        pend = pnp_power_pending;
        break;
      case IRP_MN_QUERY_POWER:
        // Only device power queries get the configurable answer; system power queries succeed.
        status = stack->Parameters.Power.Type == DevicePowerState ? device_power_query_status : STATUS_SUCCESS;
        pend = pnp_power_pending;
        break;
      default:
        break;
    }
    // Every power IRP that is not held passes here once, including a refused wait-wake, and before
    // it is completed.
    PoStartNextPowerIrp(irp);
    if (pend) {
      IoMarkIrpPending(irp);
      irp->IoStatus.Status = status;
      complete_later(irp);
    }
  }
  if (pend) return STATUS_PENDING;
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace usbsim
