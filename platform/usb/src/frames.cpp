// The host controller's work within one 1 ms frame: the default pipe's control transfers (descriptors, vendor
// requests, configuration, pipe reset), bulk transactions, interrupt polls and one isochronous packet per pipe.
// Host controller thread, under the bus lock.
#include "bus_impl.h"

#include <platform/clock.h>

#include <algorithm>
#include <cstring>

namespace usbsim {

using namespace detail;

namespace {

// Bulk transactions a pipe gets per frame (19 x 64 bytes fill a full-speed frame).
constexpr int kBulkTransactionsPerFrame = 19;
// Value of the bytes an Extra fault appends after the device's own data, on the default pipe and
// on data pipes alike.
constexpr uint8_t kFiller = 0xA5;

// Builds a request with no data stage: wLength is 0, so callers pass an empty data span to
// device_control.
SetupPacket standard(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index) {
  return SetupPacket{request_type, request, value, index, 0};
}

}  // namespace

// ---- Bandwidth -------------------------------------------------------------------------------------------------

uint32_t Bus::Impl::periodic_in_use(const Enumeration* except) const {
  uint32_t bytes = 0;
  for (const auto& en : enumerations)
    if (en.get() != except) bytes += en->isochronous_bytes();
  return bytes;
}

// The settings map holds the alternates the device would have after the change. The device's
// present use is left out of the sum, or a setting about to be replaced would be counted along
// with its successor.
bool Bus::Impl::bandwidth_allows(const Enumeration& en, const std::map<uint8_t, uint8_t>& settings) const {
  const uint32_t refuse_from = ports[en.port - 1].refuse_from;
  uint64_t bytes = periodic_in_use(&en);
  for (const auto& [number, alternate] : settings) {
    // A refuse_from of 0 turns this off; 3 refuses alternates 3 and up however much bandwidth is
    // free.
    if (refuse_from != 0 && alternate >= refuse_from) return false;
    if (const AlternateSetting* s = en.config.find(number, alternate)) bytes += s->isochronous_bytes();
  }
  return bytes <= periodic_limit;
}

void Bus::Impl::open_pipes(Enumeration& en, PUSBD_INTERFACE_INFORMATION info, const AlternateSetting& s) {
  uintptr_t& ih = en.interface_handles[s.interface_number];
  ih = new_handle();
  info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(ih);
  info->Class = s.interface_class;
  info->SubClass = s.interface_subclass;
  info->Protocol = s.interface_protocol;
  info->NumberOfPipes = static_cast<ULONG>(s.endpoints.size());
  for (size_t i = 0; i < s.endpoints.size(); ++i) {
    const Endpoint& e = s.endpoints[i];
    USBD_PIPE_INFORMATION& p = info->Pipes[i];
    Pipe pipe;
    pipe.handle = new_handle();
    pipe.endpoint = e;
    pipe.interface_number = s.interface_number;
    pipe.max_transfer = p.MaximumTransferSize ? p.MaximumTransferSize : USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
    pipe.next_frame = frame64;
    p.MaximumPacketSize = e.max_packet;
    p.EndpointAddress = e.address;
    p.Interval = e.interval;
    p.PipeType = static_cast<USBD_PIPE_TYPE>(e.type());
    p.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(pipe.handle);
    en.pipes[pipe.handle] = std::move(pipe);
  }
}

// ---- The default pipe ------------------------------------------------------------------------------------------

void Bus::Impl::run_control(Enumeration& en) {
  // One control transfer per frame and device; a NAK leaves it at the head for the next frame.
  if (en.control.empty()) return;
  // The handlers return false on a NAK without finishing the request, so the same one is tried
  // again in the next frame.
  Request& r = *en.control.front();
  switch (r.kind) {
    case Kind::Control:
      run_control_transfer(en, r);
      break;
    case Kind::SelectConfiguration:
    case Kind::SelectInterface:
      run_select(en, r);
      break;
    case Kind::ResetPipe:
      run_reset_pipe(en, r);
      break;
    default:
      finish(&r, USBD_STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER);
      break;
  }
}

// A NAK returns before the request or the caller's buffer is touched, so the next frame repeats
// the whole transfer from the setup packet.
bool Bus::Impl::run_control_transfer(Enumeration& en, Request& r) {
  SetupPacket setup{};
  PVOID buffer = nullptr;
  bool in = true;
  if (r.urb->UrbHeader.Function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
    auto& u = r.urb->UrbControlDescriptorRequest;
    // wValue carries the descriptor type in its high byte and the index in its low byte: type 2,
    // index 0 gives 0x0200.
    setup = {0x80, USB_REQUEST_GET_DESCRIPTOR, static_cast<uint16_t>((u.DescriptorType << 8) | u.Index),
             u.LanguageId, static_cast<uint16_t>(r.room)};
    buffer = u.TransferBuffer;
  } else {
    auto& u = r.urb->UrbControlVendorClassRequest;
    in = (u.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // The mask lets the caller set just the low five bits, so direction and the vendor type stay
    // as chosen here: with those bits zero, IN gives 0xC0 and OUT gives 0x40.
    setup = {static_cast<uint8_t>((in ? 0x80 : 0x00) | 0x40 | (u.RequestTypeReservedBits & 0x1F)), u.Request,
             u.Value, u.Index, static_cast<uint16_t>(r.room)};
    buffer = u.TransferBuffer;
  }
  // IN data is gathered here and copied to the caller only after the faults have reshaped it; OUT
  // data is copied in first.
  std::vector<uint8_t> data(setup.wLength);
  if (!in && !data.empty()) std::memcpy(data.data(), buffer, data.size());

  const Reply reply = device_control(en, setup, data);
  if (reply.handshake == Handshake::Nak) return false;
  // For a stall the length is what moved in the data stage before it.
  uint64_t moved = in || reply.handshake == Handshake::Stall ? reply.length : data.size();
  USBD_STATUS result = reply.handshake == Handshake::Stall ? USBD_STATUS_STALL_PID : USBD_STATUS_SUCCESS;
  if (in && r.fault) {
    if (r.action == FaultAction::Short) moved = std::min<uint64_t>(moved, r.fault_value);
    if (r.action == FaultAction::Extra && result == USBD_STATUS_SUCCESS) {
      // Filler stops at the end of the requested length. With 64 bytes asked and 18 moved, a value
      // of 10 ends at 28 with success; a value of 100 fits 46, ends at 64 and reports an overrun.
      const uint64_t fit = std::min<uint64_t>(r.fault_value, data.size() - moved);
      std::memset(data.data() + moved, kFiller, fit);
      moved += fit;
      if (fit < r.fault_value) result = USBD_STATUS_DATA_OVERRUN;
    }
  }
  // Applied after the device has handled the request, in either direction, and it overrides the
  // status set above. An IN transfer still delivers the bytes counted before the stall.
  if (r.fault && r.action == FaultAction::Stall) {
    moved = std::min<uint64_t>(moved, r.fault_value);
    result = USBD_STATUS_STALL_PID;
  }
  if (in && moved) std::memcpy(buffer, data.data(), moved);
  r.moved = moved;
  finish_transfer(&r, result);
  return true;
}

// Works as a small state machine over frames: r.step records what is done, so a NAK returns false
// and the next call resumes without repeating the teardown or the requests already accepted.
bool Bus::Impl::run_select(Enumeration& en, Request& r) {
  auto fail = [&](USBD_STATUS s) {
    finish(&r, s, irp_status_for(s));
    return true;
  };
  // Returns false on a NAK, when the caller must leave the request pending; otherwise stalled
  // tells whether the device refused.
  auto send = [&](const SetupPacket& setup, bool* stalled) {
    const Reply reply = device_control(en, setup, {});
    *stalled = reply.handshake == Handshake::Stall;
    return reply.handshake != Handshake::Nak;
  };
  bool stalled = false;

  if (r.kind == Kind::SelectInterface) {
    auto& u = r.urb->UrbSelectInterface;
    if (en.configuration == 0 || reinterpret_cast<uintptr_t>(u.ConfigurationHandle) != en.configuration_handle)
      return fail(USBD_STATUS_INVALID_PARAMETER);
    const AlternateSetting* s = en.config.find(u.Interface.InterfaceNumber, u.Interface.AlternateSetting);
    if (s == nullptr) return fail(USBD_STATUS_INVALID_PARAMETER);
    if (r.step == 0) {
      // Starts from a copy of the current alternates so that the device's other interfaces still
      // count towards the bandwidth.
      std::map<uint8_t, uint8_t> settings = en.alternates;
      settings[s->interface_number] = s->alternate;
      // Checked before anything is closed, so a refusal leaves the old setting and its pipes in
      // use.
      if (!bandwidth_allows(en, settings)) return fail(USBD_STATUS_NO_BANDWIDTH);
      close_pipes(en, s->interface_number);
      // Until the device accepts, the interface is recorded on alternate 0. A stall leaves it
      // there, with no pipes opened for it.
      en.alternates[s->interface_number] = 0;
      r.step = 1;
    }
    if (!send(standard(0x01, USB_REQUEST_SET_INTERFACE, s->alternate, s->interface_number), &stalled)) return false;
    if (stalled) return fail(USBD_STATUS_STALL_PID);
    en.alternates[s->interface_number] = s->alternate;
    open_pipes(en, &u.Interface, *s);
    finish(&r, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    return true;
  }

  auto& u = r.urb->UrbSelectConfiguration;
  if (u.ConfigurationDescriptor == nullptr) {
    // Unconfigure: the pipes close, the bandwidth is given back.
    if (r.step == 0) {
      close_pipes(en, -1);
      en.configuration = 0;
      en.configuration_handle = 0;
      en.alternates.clear();
      en.interface_handles.clear();
      r.step = 1;
    }
    // Configuration value 0 unconfigures the device. The bus's own state is already cleared, so a
    // stall here doesn't bring the old configuration back.
    if (!send(standard(0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0), &stalled)) return false;
    if (stalled) return fail(USBD_STATUS_STALL_PID);
    u.ConfigurationHandle = nullptr;
    finish(&r, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
    return true;
  }

  // The interface records, checked at submission.
  std::vector<PUSBD_INTERFACE_INFORMATION> records;
  // Rebuilt on every attempt, in step with records: entry i of both describes the same interface.
  // Each pair must exist in the configuration, as the pointers are dereferenced below.
  std::vector<const AlternateSetting*> settings;
  size_t offset = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
  for (uint32_t i = 0; i < r.records; ++i) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(reinterpret_cast<UCHAR*>(r.urb) + offset);
    records.push_back(info);
    settings.push_back(en.config.find(info->InterfaceNumber, info->AlternateSetting));
    // Records vary in size with their pipe count, so each one's Length leads to the next.
    offset += info->Length;
  }
  if (r.step == 0) {
    std::map<uint8_t, uint8_t> wanted;
    for (const AlternateSetting* s : settings) wanted[s->interface_number] = s->alternate;
    // As with a single interface, a refusal comes before the teardown and keeps the previous
    // configuration.
    if (!bandwidth_allows(en, wanted)) return fail(USBD_STATUS_NO_BANDWIDTH);
    close_pipes(en, -1);
    en.configuration = 0;
    en.configuration_handle = 0;
    en.alternates.clear();
    en.interface_handles.clear();
    r.step = 1;
  }
  // Step 1 means SET_CONFIGURATION is still to be accepted; from 2 on, step minus 2 is the index
  // of the next interface to set.
  if (r.step == 1) {
    if (!send(standard(0x00, USB_REQUEST_SET_CONFIGURATION, en.config.value, 0), &stalled)) return false;
    if (stalled) return fail(USBD_STATUS_STALL_PID);
    r.step = 2;
  }
  // SET_INTERFACE for every interface that is not to stay on alternate 0.
  for (; r.step - 2 < settings.size(); ++r.step) {
    // A NAK on the second interface leaves step at 3, so the next frame resends that request and
    // not the first.
    const AlternateSetting* s = settings[r.step - 2];
    if (s->alternate == 0) continue;
    if (!send(standard(0x01, USB_REQUEST_SET_INTERFACE, s->alternate, s->interface_number), &stalled)) return false;
    if (stalled) return fail(USBD_STATUS_STALL_PID);
  }
  // Committed only once the device has accepted every request; a stall on the way leaves it
  // unconfigured.
  en.configuration = en.config.value;
  en.configuration_handle = new_handle();
  // The list has one entry per alternate setting, but emplace keeps the first, so each interface
  // starts at 0. The loop below then overwrites those the caller selected.
  for (const AlternateSetting& s : en.config.settings) en.alternates.emplace(s.interface_number, 0);
  for (size_t i = 0; i < settings.size(); ++i) {
    en.alternates[settings[i]->interface_number] = settings[i]->alternate;
    open_pipes(en, records[i], *settings[i]);
  }
  u.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(en.configuration_handle);
  finish(&r, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
  return true;
}

bool Bus::Impl::run_reset_pipe(Enumeration& en, Request& r) {
  auto it = en.pipes.find(r.pipe);
  if (it == en.pipes.end()) {
    finish(&r, USBD_STATUS_INVALID_PIPE_HANDLE, STATUS_INVALID_PARAMETER);
    return true;
  }
  Pipe& pipe = it->second;
  const Reply reply = device_control(
      en, standard(0x02, USB_REQUEST_CLEAR_FEATURE, USB_FEATURE_ENDPOINT_STALL, pipe.endpoint.address), {});
  if (reply.handshake == Handshake::Nak) return false;
  if (reply.handshake == Handshake::Stall) {
    finish(&r, USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL);
    return true;
  }
  pipe.halted = false;
  pipe.next_frame = frame64;
  finish(&r, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
  return true;
}

// ---- Data pipes ------------------------------------------------------------------------------------------------

void Bus::Impl::run_pipe(Enumeration& en, Pipe& pipe) {
  if (pipe.halted) {
    // A halted pipe refuses its transfers until it is reset.
    std::vector<Request*> queued(pipe.queue.begin(), pipe.queue.end());
    for (Request* r : queued) finish_transfer(r, USBD_STATUS_ENDPOINT_HALTED);
    return;
  }
  // The head request may be one that reached the bus after this frame (a frame entered again).
  auto head_due = [&] { return !pipe.queue.empty() && pipe.queue.front()->submit_frame <= frame64; };
  switch (pipe.endpoint.type()) {
    case USB_ENDPOINT_TYPE_BULK:
      if (pipe.bulk_frame != frame64) {
        pipe.bulk_frame = frame64;
        pipe.bulk_used = 0;
      }
      while (pipe.bulk_used < kBulkTransactionsPerFrame && head_due() && !en.gone && !pipe.halted) {
        ++pipe.bulk_used;
        if (!bulk_transaction(en, pipe, *pipe.queue.front())) pipe.bulk_used = kBulkTransactionsPerFrame;  // NAK
      }
      break;
    case USB_ENDPOINT_TYPE_INTERRUPT: {
      if (frame64 < pipe.next_frame || !head_due()) break;
      pipe.next_frame = frame64 + std::max<uint32_t>(1, pipe.endpoint.interval);
      Request& r = *pipe.queue.front();
      if (poll_would_nak(en, r)) break;
      // Answered or not, the poll is made; an announcement that comes meanwhile is kept for the next one.
      en.interrupt_ready_frame.store(kNoInterruptData);
      const uint64_t polled = frame64;
      if (bulk_transaction(en, pipe, r)) {
        uint64_t none = kNoInterruptData;
        en.interrupt_ready_frame.compare_exchange_strong(none, polled);  // more may follow: keep polling
      }
      break;
    }
    case USB_ENDPOINT_TYPE_ISOCHRONOUS:
      if (frame64 < pipe.next_frame || !head_due()) break;  // this frame's packet has been moved
      iso_packet(en, pipe, *pipe.queue.front());
      break;
    default:
      break;
  }
}

bool Bus::Impl::poll_would_nak(const Enumeration& en, const Request& r) const {
  if (!en.device || !en.device->announces_interrupt_data() || r.fault || !rules.empty()) return false;
  const uint64_t ready = en.interrupt_ready_frame.load();
  return ready == kNoInterruptData || frame64 < ready;
}

void Bus::Impl::interrupt_announced(Enumeration& en) {
  // From the frame being run when the device speaks from inside one of the bus's calls, else from the clock's.
  const bool inside = mu_owner.load() == platform::current_thread_id();
  const uint64_t from = inside ? frame64 : platform::clock::uptime_ms();
  uint64_t ready = en.interrupt_ready_frame.load();
  while ((ready == kNoInterruptData || from < ready) && !en.interrupt_ready_frame.compare_exchange_weak(ready, from)) {
  }
  if (!inside) KeSetEvent(&bus_wake, 0, FALSE);
}

// One bulk or interrupt transaction of the transfer at the head of the pipe. Returns false on a NAK (nothing
// more this frame); the transfer finishes on a short packet, a full room, a stall or an error.
bool Bus::Impl::bulk_transaction(Enumeration& en, Pipe& pipe, Request& r) {
  auto& u = r.urb->UrbBulkOrInterruptTransfer;
  auto* buffer = static_cast<uint8_t*>(u.TransferBuffer);
  const uint16_t maxp = pipe.endpoint.max_packet;
  const uint8_t ep = pipe.endpoint.address;
  auto after_packet = [&] {
    if (!r.unplug_pending) return false;
    r.unplug_pending = false;
    unplug_locked(en.port, true);  // finishes this transfer too, with what has moved
    return true;
  };

  if (r.fault && r.action == FaultAction::Stall && r.moved >= r.fault_value) {
    pipe.halted = true;
    finish_transfer(&r, USBD_STATUS_STALL_PID);
    return true;
  }
  if (r.fault && r.action == FaultAction::Silence) return false;

  if (!pipe.endpoint.in()) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(maxp, r.room - r.moved));
    const Reply reply = en.device->out(ep, std::span<const uint8_t>(buffer + r.moved, chunk));
    if (reply.handshake == Handshake::Nak) return false;
    if (reply.handshake == Handshake::Stall) {
      pipe.halted = true;
      finish_transfer(&r, USBD_STATUS_STALL_PID);
      return true;
    }
    r.moved += chunk;
    if (after_packet()) return true;
    if (r.moved >= r.room) finish_transfer(&r, USBD_STATUS_SUCCESS);
    return true;
  }

  // The packet goes straight into the request's buffer when a whole one fits and no fault cuts it.
  const uint64_t room_left = r.room - r.moved;
  const bool direct = room_left >= maxp && !(r.fault && r.action == FaultAction::Short);
  if (!direct && scratch.size() < maxp) scratch.resize(maxp);
  const std::span<uint8_t> packet = direct ? std::span<uint8_t>(buffer + r.moved, maxp) : std::span(scratch).first(maxp);
  size_t n = 0;
  FaultAction pa;
  uint32_t pv = 0;
  const Traffic traffic = pipe.endpoint.type() == USB_ENDPOINT_TYPE_BULK ? Traffic::Bulk : Traffic::Interrupt;
  if (packet_fault(en, traffic, ep, &pa, &pv) && pa == FaultAction::ZeroLength) {
    n = 0;
  } else {
    const Reply reply = en.device->in(ep, packet);
    if (reply.handshake == Handshake::Nak) return false;
    if (reply.handshake == Handshake::Stall) {
      pipe.halted = true;
      finish_transfer(&r, USBD_STATUS_STALL_PID);
      return true;
    }
    n = reply.length;
  }
  USBD_STATUS result = USBD_STATUS_SUCCESS;
  if (n > maxp) {  // the device said it sent more than a packet: babble
    n = maxp;
    result = USBD_STATUS_DATA_OVERRUN;
  }
  bool short_packet = n < maxp;
  if (r.fault && r.action == FaultAction::Short) {
    const uint64_t left = r.fault_value > r.moved ? r.fault_value - r.moved : 0;
    if (n > left) {
      n = static_cast<size_t>(left);
      short_packet = true;
    }
  }
  if (n > room_left) {  // more than the transfer has room for: babble
    std::memcpy(buffer + r.moved, packet.data(), static_cast<size_t>(room_left));
    r.moved = r.room;
    finish_transfer(&r, USBD_STATUS_DATA_OVERRUN);
    return true;
  }
  if (n && !direct) std::memcpy(buffer + r.moved, packet.data(), n);
  r.moved += n;
  if (after_packet()) return true;
  if (result != USBD_STATUS_SUCCESS) {
    finish_transfer(&r, result);
    return true;
  }
  if (short_packet || r.moved >= r.room) {
    if (r.fault && r.action == FaultAction::Extra) {
      const uint64_t fit = std::min<uint64_t>(r.fault_value, r.room - r.moved);
      std::memset(buffer + r.moved, kFiller, static_cast<size_t>(fit));
      r.moved += fit;
      if (fit < r.fault_value) result = USBD_STATUS_DATA_OVERRUN;
    }
    finish_transfer(&r, result);
  }
  return true;
}

// The packet of this frame for the isochronous transfer at the head of the pipe.
void Bus::Impl::iso_packet(Enumeration& en, Pipe& pipe, Request& r) {
  auto& u = r.urb->UrbIsochronousTransfer;
  if (!r.started) {
    if ((u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) == 0) {
      // An explicit start frame: wait for it; one already past (or absurdly far ahead) is refused.
      const int32_t ahead = static_cast<int32_t>(u.StartFrame - frame);
      if (ahead < 0 || ahead > 1024) {
        finish_transfer(&r, USBD_STATUS_BAD_START_FRAME);
        return;
      }
      if (ahead > 0) return;
    }
    u.StartFrame = frame;
    u.ErrorCount = 0;
    r.started = true;
  }
  const ULONG i = r.packet;
  const ULONG offset = u.IsoPacket[i].Offset;
  const ULONG end = i + 1 < u.NumberOfPackets ? u.IsoPacket[i + 1].Offset : u.TransferBufferLength;
  const size_t room = std::min<size_t>(pipe.endpoint.max_packet, end - offset);
  auto* buffer = static_cast<uint8_t*>(u.TransferBuffer) + offset;

  FaultAction pa = FaultAction::Fail;
  uint32_t pv = 0;
  const bool packet_faulted = packet_fault(en, Traffic::Isochronous, pipe.endpoint.address, &pa, &pv);
  const bool silent = (r.fault && r.action == FaultAction::Silence) ||
                      (packet_faulted && pa == FaultAction::ZeroLength);
  size_t n = 0;
  USBD_STATUS status = USBD_STATUS_SUCCESS;
  if (!silent) {
    // The device writes into the request's buffer, unless the packet's room is smaller than the endpoint's
    // packet size (then a packet that overfills it must be seen as babble).
    const size_t maxp = pipe.endpoint.max_packet;
    const bool direct = room >= maxp;
    if (!direct && scratch.size() < maxp) scratch.resize(maxp);
    const std::span<uint8_t> packet = direct ? std::span<uint8_t>(buffer, maxp) : std::span(scratch).first(maxp);
    n = std::min(en.device->isochronous_in(pipe.endpoint.address, frame, packet), maxp);
    if (n > room) {  // more than the packet's room: babble, the room is filled
      n = room;
      status = USBD_STATUS_DATA_OVERRUN;
    }
    if (!direct) std::memcpy(buffer, packet.data(), n);
    if (packet_faulted && pa == FaultAction::IsoCorrupt)
      for (size_t k = 0; k < n; ++k) buffer[k] = static_cast<uint8_t>(~buffer[k]);
    if (packet_faulted && pa == FaultAction::IsoError) {
      n = 0;
      status = pv ? static_cast<USBD_STATUS>(pv) : USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
    }
  }
  u.IsoPacket[i].Length = static_cast<ULONG>(n);
  u.IsoPacket[i].Status = status;
  if (!USBD_SUCCESS(status)) ++r.errors;
  r.moved += n;
  r.packet = i + 1;
  pipe.next_frame = frame64 + 1;
  if (r.unplug_pending) {
    r.unplug_pending = false;
    unplug_locked(en.port, true);
    return;
  }
  if (r.packet == u.NumberOfPackets)
    finish_transfer(&r, r.errors == u.NumberOfPackets ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
}

}  // namespace usbsim
