// The simulated USB bus: its driver object, its work on the DPC thread (frames and completions at
// DISPATCH_LEVEL), its threads (host controller reading devices at PASSIVE_LEVEL, hub reporting port changes at
// PASSIVE_LEVEL, SMP completion lanes at DISPATCH_LEVEL), enumeration, and the public API.
#include "bus_impl.h"

#include <platform/clock.h>
#include <platform/dpc.h>
#include <platform/drivers.h>
#include <platform/irql.h>
#include <platform/pnp_manager.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace usbsim {

using namespace detail;

namespace {

// Process-wide counters shared by every bus: bus numbers end up in driver names and instance ids,
// PDO numbers in device names, so two buses alive at once never collide. The first bus is number
// 1, the first PDO number 0.
std::atomic<uint32_t> g_bus_numbers{0};
std::atomic<uint32_t> g_pdo_numbers{0};

// Copies each char to one UTF-16 unit without decoding, so it suits only ASCII text such as the
// object names built here.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The format may hold at most two unsigned conversions; a surplus argument is ignored, so callers
// with one number pass 0 for the other. Results longer than 63 characters are cut.
std::string format(const char* f, unsigned a, unsigned b) {
  char text[64];
  std::snprintf(text, sizeof text, f, a, b);
  return text;
}

NTSTATUS NTAPI pdo_dispatch(PDEVICE_OBJECT device, PIRP irp);

NTSTATUS NTAPI bus_driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
  driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = pdo_dispatch;
  driver->MajorFunction[IRP_MJ_PNP] = pdo_dispatch;
  driver->MajorFunction[IRP_MJ_POWER] = pdo_dispatch;
  driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = pdo_dispatch;
  return STATUS_SUCCESS;
}

// Every request reaching one of the bus's PDOs comes here.
NTSTATUS NTAPI pdo_dispatch(PDEVICE_OBJECT device, PIRP irp) {
  auto* ext = static_cast<PdoExtension*>(device->DeviceExtension);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  if (ext == nullptr || ext->magic != kPdoMagic || ext->bus == nullptr || ext->en == nullptr) {
    // A PDO the bus has given up (left behind at shutdown because a stack stayed attached).
    if (stack->MajorFunction == IRP_MJ_POWER) PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_NO_SUCH_DEVICE;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NO_SUCH_DEVICE;
  }
  switch (stack->MajorFunction) {
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      return ext->bus->dispatch_internal(ext->en, irp);
    case IRP_MJ_PNP:
      return ext->bus->dispatch_pnp(ext->en, irp);
    case IRP_MJ_POWER:
      return ext->bus->dispatch_power(ext->en, irp);
    default: {
      // At the bottom of the stack a request nobody handles completes with the status it came with.
      NTSTATUS status = irp->IoStatus.Status;
      // The status was copied out first because the IRP may no longer exist once it has been
      // completed.
      IoCompleteRequest(irp, IO_NO_INCREMENT);
      return status;
    }
  }
}

}  // namespace

// Adds up the settings in force, one alternate per interface. If interface 1 needs 192 bytes and
// interface 2 needs 100, the result is 292. A device that is gone or unconfigured reserves
// nothing, and an alternate not found in the parsed configuration adds nothing.
uint32_t Enumeration::isochronous_bytes() const {
  if (gone || configuration == 0) return 0;
  uint32_t bytes = 0;
  for (const auto& [number, alternate] : alternates)
    if (const AlternateSetting* s = config.find(number, alternate)) bytes += s->isochronous_bytes();
  return bytes;
}

// Folds the many USBD codes into the few NTSTATUS values a requester sees on the IRP. A failure
// not listed, such as a stall, becomes STATUS_UNSUCCESSFUL, so the precise cause has to be read
// from the USBD status.
NTSTATUS irp_status_for(USBD_STATUS status) {
  if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
  switch (status) {
    case USBD_STATUS_CANCELED:
      return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE:
      return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BAD_START_FRAME:
      return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_NO_MEMORY:
      return STATUS_INSUFFICIENT_RESOURCES;
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

// ---- Locking and completion delivery --------------------------------------------------------------------------

Bus::Impl::Lock::Lock(Impl& b) : b_(b) {
  // mu_owner can equal this thread's id only if this thread stored it while holding mu, so the
  // test is reliable before the lock is taken. A nested Lock leaves owned_ false and neither locks
  // nor unlocks.
  const ULONG me = platform::current_thread_id();
  owned_ = b_.mu_owner.load() != me;
  if (owned_) {
    b_.mu.lock();
    b_.mu_owner.store(me);
  }
}

Bus::Impl::Lock::~Lock() {
  if (!owned_) return;
  // Queued before the lock goes, so that completions queue in the order the requests finished, whichever
  // threads finished them.
  b_.deliver(b_.outbox);
  b_.mu_owner.store(0);
  b_.mu.unlock();
}

// Needs mu held. While batch is set, the IRP joins it and keeps its order with the others there;
// otherwise it forms a batch of its own, with no ordering towards other batches in SMP mode.
void Bus::Impl::complete_later(PIRP irp) {
  if (batch)
    batch->push_back(irp);
  else
    outbox.push_back({irp});
}

void Bus::Impl::deliver(std::vector<std::vector<PIRP>>& batches, bool caller_drains) {
  bool wake_service = false;
  for (auto& b : batches) {
    if (b.empty()) continue;
    if (smp.load()) {
      Lane& lane = lanes[next_lane.fetch_add(1) % 2];
      {
        std::lock_guard<std::mutex> g(lane.mu);
        lane.work.push_back(std::move(b));
      }
      lane_backlog.fetch_add(1);
      KeSetEvent(&lane.wake, 0, FALSE);
    } else {
      std::lock_guard<std::mutex> g(completions_mu);
      completions.push_back(std::move(b));
      wake_service |= !draining;  // else the DPC completing them takes these too, after those before
    }
  }
  batches.clear();
  if (wake_service && !caller_drains) request_service();
}

void Bus::Impl::drain_completions() {
  {
    std::lock_guard<std::mutex> g(completions_mu);
    if (draining) return;  // the other DPC thread is at it
    draining = true;
  }
  for (;;) {
    std::vector<PIRP> b;
    {
      std::lock_guard<std::mutex> g(completions_mu);
      if (completions.empty()) {
        draining = false;
        return;
      }
      b = std::move(completions.front());
      completions.pop_front();
    }
    for (PIRP irp : b) IoCompleteRequest(irp, IO_NO_INCREMENT);
  }
}

// Drains its queue one batch at a time and sleeps when nothing is left. An empty vector can stand
// for "no work" because deliver() skips empty batches.
void Bus::Impl::lane_main(Lane& lane) {
  for (;;) {
    std::vector<PIRP> work;
    {
      std::lock_guard<std::mutex> g(lane.mu);
      if (!lane.work.empty()) {
        work = std::move(lane.work.front());
        lane.work.pop_front();
      }
    }
    if (work.empty()) {
      // Tested only when the queue was found empty, so batches queued before the stop are still
      // completed.
      if (lanes_stop.load()) return;
      KeWaitForSingleObject(&lane.wake, Executive, KernelMode, FALSE, nullptr);
      continue;
    }
    KIRQL old;
    // Completion routines see DISPATCH_LEVEL, as they would from a DPC. lane.mu has been released
    // by now, so they may cause more work to be queued on this lane.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (PIRP irp : work) IoCompleteRequest(irp, IO_NO_INCREMENT);
    KeLowerIrql(old);
    lane_backlog.fetch_sub(1);
  }
}

// ---- Construction and shutdown --------------------------------------------------------------------------------

Bus::Impl::Impl(BusOptions o) : options(std::move(o)) {
  number = g_bus_numbers.fetch_add(1) + 1;
  periodic_limit = options.periodic_bytes_per_frame;
  if (options.ports == 0) options.ports = 1;
  if (options.ports > 127) options.ports = 127;
  ports.resize(options.ports);
  if (!options.on_arrival)
    options.on_arrival = [](PDEVICE_OBJECT pdo, const DeviceIdentity& id) {
      return platform::pnp::device_arrived(pdo, id);
    };
  if (!options.on_gone) options.on_gone = [](PDEVICE_OBJECT pdo) { platform::pnp::device_gone(pdo); };

  const std::u16string name = widen(format("\\Driver\\UsbSimBus%u", number, 0));
  if (!NT_SUCCESS(platform::drivers::create_driver(name.c_str(), bus_driver_entry, nullptr, &driver)))
    platform::fatal("usb bus: cannot create the bus driver object");

  KeInitializeTimer(&frame_timer);
  KeInitializeDpc(&service_dpc, service_routine, this);
  KeInitializeEvent(&bus_wake, SynchronizationEvent, FALSE);
  KeInitializeEvent(&hub_wake, SynchronizationEvent, FALSE);
  for (Lane& lane : lanes) KeInitializeEvent(&lane.wake, SynchronizationEvent, FALSE);
  bus_thread = platform::thread([this] { bus_main(); }, "usb host controller");
  hub_thread = platform::thread([this] { hub_main(); }, "usb hub");
  for (Lane& lane : lanes) lane.thread = platform::thread([this, &lane] { lane_main(lane); }, "usb completions");
  if (!bus_thread.started() || !hub_thread.started() || !lanes[0].thread.started() || !lanes[1].thread.started())
    platform::fatal("usb bus: cannot start the bus threads");
}

Bus::Impl::~Impl() {
  // Devices leave (their stacks are told), then the bus waits for those stacks to go before it deletes its PDOs.
  {
    Lock lk(*this);
    for (uint32_t p = 1; p <= ports.size(); ++p) unplug_locked(p, true);
  }
  wait_marker(120000);
  // Plug and play removes the stacks of the departed devices on its own thread; their PDOs are deleted as the
  // removals arrive. A stack kept by an open file may never go: give up on it after a while.
  LARGE_INTEGER ms;
  ms.QuadPart = -10000;
  for (int i = 0; i < 5000; ++i) {
    {
      Lock lk(*this);
      if (enumerations.empty()) break;
    }
    KeDelayExecutionThread(KernelMode, FALSE, &ms);
  }
  wait_marker(120000);

  {
    std::lock_guard<std::mutex> g(hub_mu);
    hub_stop = true;
  }
  KeSetEvent(&hub_wake, 0, FALSE);
  hub_thread.join();
  {
    Lock lk(*this);
    stopping = true;
  }
  KeSetEvent(&bus_wake, 0, FALSE);
  bus_thread.join();
  // A service already past its look at `stopping` may set the timer once more.
  for (int i = 0; i < 2; ++i) {
    KeCancelTimer(&frame_timer);
    platform::dpc::flush();
  }
  lanes_stop.store(true);
  for (Lane& lane : lanes) {
    KeSetEvent(&lane.wake, 0, FALSE);
    lane.thread.join();
  }
  platform::dpc::flush();

  // Whatever is left: PDOs whose stacks never went (a file kept open) stay, disowned, so a late request to them
  // completes with STATUS_NO_SUCH_DEVICE instead of reaching freed memory.
  bool all_deleted = true;
  for (auto& en : enumerations) {
    if (en->pdo == nullptr) continue;
    auto* ext = static_cast<PdoExtension*>(en->pdo->DeviceExtension);
    if (en->pdo->AttachedDevice == nullptr && platform::drivers::irps_in_device(en->pdo) == 0) {
      ext->magic = 0;
      IoDeleteDevice(en->pdo);
    } else {
      std::fprintf(stderr, "usb bus %u: PDO of port %u still has a stack above it at shutdown; left in place\n",
                   number, en->port);
      ext->bus = nullptr;
      ext->en = nullptr;
      all_deleted = false;
    }
    en->pdo = nullptr;
  }
  if (all_deleted && driver) platform::drivers::unload_driver(driver);
}

// Ports count from 1 and the vector from 0. Returns null for a bad port number, an empty port and
// a device still being read. The caller holds mu for as long as it uses the pointer.
Enumeration* Bus::Impl::enumeration_of(uint32_t port) const {
  if (port == 0 || port > ports.size()) return nullptr;
  return ports[port - 1].current;
}

// ---- Host controller thread -----------------------------------------------------------------------------------

void Bus::Impl::post_job(std::function<void()> work) {
  {
    // The queue has its own lock, so posting does not need mu. The job itself later runs on the
    // host controller thread with mu held.
    std::lock_guard<std::mutex> g(jobs_mu);
    jobs.push_back(Job{std::move(work)});
  }
  KeSetEvent(&bus_wake, 0, FALSE);
}

// Only queued control and pipe requests need frames. Held, late and limbo requests do not count,
// so a bus holding nothing else can sleep instead of ticking every millisecond.
bool Bus::Impl::has_frame_work() const {
  for (const auto& en : enumerations) {
    if (en->gone) continue;
    if (!en->control.empty()) return true;
    for (const auto& [handle, pipe] : en->pipes)
      if (!pipe.queue.empty()) return true;
  }
  return false;
}

// UINT64_MAX means that nothing is late.
uint64_t Bus::Impl::next_late_due() const {
  uint64_t due = UINT64_MAX;
  for (const auto& en : enumerations)
    for (const Request* r : en->late) due = std::min(due, r->due_ms);
  return due;
}

// Due requests are collected first and let go in a second pass, so that en->late can change
// without disturbing the walk over it.
void Bus::Impl::release_late(uint64_t now_ms) {
  for (auto& en : enumerations) {
    std::vector<Request*> due;
    for (Request* r : en->late)
      if (r->due_ms <= now_ms) due.push_back(r);
    for (Request* r : due) {
      detach(r);
      release(r);
    }
  }
}

void Bus::Impl::bus_main() {
  bus_thread_id = platform::current_thread_id();
  for (;;) {
    std::vector<Job> todo;
    {
      std::lock_guard<std::mutex> g(jobs_mu);
      todo.swap(jobs);
    }
    bool stop = false;
    std::vector<std::shared_ptr<Device>> graveyard;
    {
      Lock lk(*this);
      for (Job& j : todo) j.work();
      graveyard.swap(retired_devices);
      stop = stopping && todo.empty();
    }
    graveyard.clear();  // device models released outside their own calls and outside the lock
    if (stop) return;
    if (!todo.empty()) continue;  // more may have been posted meanwhile
    KeWaitForSingleObject(&bus_wake, Executive, KernelMode, FALSE, nullptr);
  }
}

VOID NTAPI Bus::Impl::service_routine(PKDPC, PVOID context, PVOID, PVOID) {
  static_cast<Impl*>(context)->service();
}

// At DISPATCH_LEVEL on the DPC thread: the frames due by now, the plan for the next one, then the completions.
void Bus::Impl::service() {
  std::vector<std::shared_ptr<Device>> graveyard;
  {
    Lock lk(*this);
    uint64_t due = UINT64_MAX;
    if (!stopping) {
      const uint64_t now = platform::clock::uptime_ms();
      release_late(now);
      if (has_frame_work()) run_frames(now);
      const bool busy = has_frame_work();
      const uint64_t next = busy ? next_frame_due() : UINT64_MAX;
      // Nothing due, or only polls that could only be NAKed: no frame runs until something changes.
      if (next == UINT64_MAX) {
        frames_idle = true;
        polls_parked = busy;
      }
      due = std::min(next, next_late_due());
      if (due != UINT64_MAX) due *= 10000;
    }
    plan_service(due);
    graveyard.swap(retired_devices);
    deliver(outbox, true);  // completed below, on this thread, rather than by another run of this DPC
  }
  graveyard.clear();
  drain_completions();
}

void Bus::Impl::plan_service(uint64_t due_100ns) {
  uint64_t now = 0;
  if (due_100ns != UINT64_MAX) {
    now = platform::clock::uptime_100ns();
    if (due_100ns <= now) {
      request_service();  // runs again once this run is over
      due_100ns = UINT64_MAX;
    }
  }
  if (due_100ns == timer_due_100ns) return;
  timer_due_100ns = due_100ns;
  if (due_100ns == UINT64_MAX) {
    KeCancelTimer(&frame_timer);
    return;
  }
  // Relative to the reading above (the timer then comes no earlier than due).
  LARGE_INTEGER timeout;
  timeout.QuadPart = -static_cast<int64_t>(due_100ns - now);
  KeSetTimer(&frame_timer, timeout, &service_dpc);
}

void Bus::Impl::run_frames(uint64_t now_ms) {
  if (frames_idle) {
    // Work after an idle spell starts in the current frame; the idle frames before it are not run. Polls parked
    // meanwhile keep their schedule, as if each had been made and NAKed.
    frames_idle = false;
    if (frame64 < now_ms) frame64 = now_ms - 1;
    if (polls_parked)
      for (auto& en : enumerations)
        for (auto& [handle, pipe] : en->pipes) {
          const uint64_t interval = std::max<uint32_t>(1, pipe.endpoint.interval);
          if (pipe.endpoint.type() == USB_ENDPOINT_TYPE_INTERRUPT && pipe.next_frame < now_ms)
            pipe.next_frame += (now_ms - pipe.next_frame + interval - 1) / interval * interval;
        }
    polls_parked = false;
  }
  if (frame64 >= now_ms) {
    run_frame(false);
    return;
  }
  while (frame64 < now_ms && has_frame_work()) {
    ++frame64;
    frame = static_cast<uint32_t>(frame64);
    run_frame(true);
  }
}

void Bus::Impl::run_frame(bool fresh) {
  // Start of frame for every device on the bus, then the default pipes, then the data pipes. Each serves only
  // the requests that had reached the bus by this frame.
  if (fresh)
    for (auto& en : enumerations)
      if (!en->gone && en->device) en->device->start_of_frame(frame);
  for (size_t i = 0; i < enumerations.size(); ++i) {
    Enumeration& en = *enumerations[i];
    if (en.gone) continue;
    if (!en.control.empty() && en.control_frame != frame64 && en.control.front()->submit_frame <= frame64) {
      en.control_frame = frame64;
      run_control(en);
    }
    if (en.gone) continue;
    frame_pipes.clear();
    for (const auto& [handle, pipe] : en.pipes)
      if (!pipe.queue.empty() && pipe.queue.front()->submit_frame <= frame64) frame_pipes.push_back(handle);
    for (uintptr_t h : frame_pipes) {
      auto it = en.pipes.find(h);
      if (it == en.pipes.end()) continue;
      run_pipe(en, it->second);
      if (en.gone) break;
    }
  }
}

uint64_t Bus::Impl::next_frame_due() const {
  const uint64_t after = frame64 + 1;
  uint64_t next = UINT64_MAX;
  for (const auto& en : enumerations) {
    if (en->gone) continue;
    if (!en->control.empty()) return after;
    for (const auto& [handle, pipe] : en->pipes) {
      if (pipe.queue.empty()) continue;
      const Request& r = *pipe.queue.front();
      const uint64_t first = std::max({after, pipe.next_frame, r.submit_frame});
      switch (pipe.endpoint.type()) {
        case USB_ENDPOINT_TYPE_INTERRUPT: {
          // A poll's answer is not known before it is made: each one runs at its own time, except those of a
          // device that has announced nothing, which can only be NAKed; they run with the frames around them.
          if (pipe.halted) return after;
          const bool announcing = en->device && en->device->announces_interrupt_data() && !r.fault && rules.empty();
          const uint64_t ready = en->interrupt_ready_frame.load();
          if (!announcing || ready <= first) {
            next = std::min(next, first);
          } else if (ready != kNoInterruptData) {
            // The first poll at or after the announcement, on the pipe's schedule.
            const uint64_t interval = std::max<uint32_t>(1, pipe.endpoint.interval);
            next = std::min(next, first + (ready - first + interval - 1) / interval * interval);
          }
          break;
        }
        case USB_ENDPOINT_TYPE_ISOCHRONOUS: {
          const auto& u = r.urb->UrbIsochronousTransfer;
          // An explicit start frame, or an unplug due after the first packet, is taken frame by frame.
          if (r.unplug_pending || (!r.started && (u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) == 0))
            return after;
          const uint64_t left = u.NumberOfPackets > r.packet ? u.NumberOfPackets - r.packet : 1;
          next = std::min(next, first + left - 1);
          break;
        }
        default:
          return after;  // bulk: every frame until the transfer is done
      }
    }
  }
  return next;
}

// ---- Enumeration -----------------------------------------------------------------------------------------------

usbsim::Reply Bus::Impl::device_control(Enumeration& en, const SetupPacket& setup, std::span<uint8_t> data) {
  Reply reply = en.device->control(setup, data);
  // A model may claim more than fits: 64 bytes for an 18-byte buffer counts as 18. Callers can
  // then use length as a bound on the buffer.
  if (reply.length > data.size()) reply.length = data.size();
  return reply;
}

// Runs as a job on the host controller thread, with mu held and before en is in the enumerations
// list. Only an unusable device descriptor makes it fail; a device whose configuration cannot be
// read still arrives, with en.config left at its defaults.
NTSTATUS Bus::Impl::enumerate(uint32_t port, Enumeration& en) {
  // A control request during enumeration is retried while the device NAKs, within reason.
  auto request = [&](const SetupPacket& setup, std::span<uint8_t> data, size_t* got) {
    // NAKs are retried straight away, up to 1000 times, with no frame in between. Any other
    // handshake ends the request, and only Ack counts as success.
    for (int tries = 0; tries < 1000; ++tries) {
      const Reply r = device_control(en, setup, data);
      if (r.handshake == Handshake::Nak) continue;
      *got = r.length;
      return r.handshake == Handshake::Ack;
    }
    return false;
  };

  en.device->reset();
  uint8_t dd[sizeof(USB_DEVICE_DESCRIPTOR)] = {};
  size_t got = 0;
  // Demands all 18 bytes, a bLength of at least 18 and the right type byte, since the buffer is
  // copied over the structure as it stands. The type sits in the high byte of wValue, with
  // descriptor index 0 below it.
  if (!request({0x80, USB_REQUEST_GET_DESCRIPTOR, USB_DEVICE_DESCRIPTOR_TYPE << 8, 0, sizeof dd}, dd, &got) ||
      got < sizeof dd || dd[0] < sizeof dd || dd[1] != USB_DEVICE_DESCRIPTOR_TYPE)
    return STATUS_DEVICE_DATA_ERROR;
  std::memcpy(&en.device_descriptor, dd, sizeof dd);
  size_t ignored = 0;
  // The port number serves as the address, and the outcome is deliberately not looked at: a
  // refusal does not stop the enumeration.
  request({0x00, USB_REQUEST_SET_ADDRESS, static_cast<uint16_t>(port), 0, 0}, {}, &ignored);

  // The configuration descriptor: its 9-byte head for wTotalLength, then the whole of it. Only what the device
  // actually returned is parsed.
  uint8_t head[sizeof(USB_CONFIGURATION_DESCRIPTOR)] = {};
  if (request({0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0, sizeof head}, head,
              &got) &&
      got >= 4) {
    // wTotalLength is little-endian in bytes 2 and 3, hence the test for at least 4 bytes: 0x20,
    // 0x00 gives 32. The buffer is never smaller than the 9-byte head, even if the device reports
    // a total of 0.
    const uint16_t total = static_cast<uint16_t>(head[2] | (head[3] << 8));
    std::vector<uint8_t> all(std::max<size_t>(total, sizeof head));
    if (request({0x80, USB_REQUEST_GET_DESCRIPTOR, USB_CONFIGURATION_DESCRIPTOR_TYPE << 8, 0,
                 static_cast<uint16_t>(all.size())},
                all, &got))
      en.config = parse_configuration(all.data(), got);
  }

  const USB_DEVICE_DESCRIPTOR& d = en.device_descriptor;
  char text[96];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", d.idVendor, d.idProduct);
  en.identity.hardware_id = text;
  // The hardware id plus bus number and port: device 1234/0001 on port 2 of bus 1 becomes
  // USB\VID_1234&PID_0001\1&2. Plugging the same model into the same port again therefore gives
  // the same instance id.
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\%u&%u", d.idVendor, d.idProduct, number, port);
  en.identity.instance_id = text;

  // Capabilities: a removable device that may leave without warning; it can wake the system from S1-S3 in D2
  // when its configuration says it supports remote wake-up.
  Port& p = ports[port - 1];
  // Capabilities given through set_capabilities() belong to the port and replace the computed ones
  // for each device enumerated there.
  if (p.caps_set) {
    en.caps = p.caps;
  } else {
    DEVICE_CAPABILITIES& c = en.caps;
    std::memset(&c, 0, sizeof c);
    c.Size = sizeof c;
    c.Version = 1;
    const bool wake = en.config.valid && (en.config.attributes & USB_CONFIG_REMOTE_WAKEUP) != 0;
    c.Flags = DEVCAPS_REMOVABLE | DEVCAPS_SURPRISE_REMOVAL_OK | DEVCAPS_DEVICE_D2 |
              (wake ? DEVCAPS_WAKE_FROM_D2 : 0);
    c.Address = port;
    c.UINumber = port;
    c.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    // Without remote wake-up there is no reason to keep power in S1-S3, so the device drops to D3
    // there; with it, D2 is the state it can wake from.
    for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s)
      c.DeviceState[s] = wake ? PowerDeviceD2 : PowerDeviceD3;
    c.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    c.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    c.SystemWake = wake ? PowerSystemSleeping3 : PowerSystemUnspecified;
    c.DeviceWake = wake ? PowerDeviceD2 : PowerDeviceUnspecified;
  }
  return STATUS_SUCCESS;
}

// ---- Hub thread ------------------------------------------------------------------------------------------------

void Bus::Impl::post_hub(HubAction action) {
  {
    // Callers often hold mu here, so the order is mu first, then hub_mu. The hub thread respects
    // it by letting go of hub_mu before it handles an action.
    std::lock_guard<std::mutex> g(hub_mu);
    hub_actions.push_back(std::move(action));
  }
  KeSetEvent(&hub_wake, 0, FALSE);
}

// Handles one action completely before taking the next. wait_marker() relies on this: when its
// marker comes up, everything queued ahead of it is done.
void Bus::Impl::hub_main() {
  hub_thread_id = platform::current_thread_id();
  for (;;) {
    HubAction a;
    {
      std::lock_guard<std::mutex> g(hub_mu);
      if (hub_actions.empty()) {
        if (hub_stop) return;
        a.what = HubAction::What::None;
      } else {
        a = std::move(hub_actions.front());
        hub_actions.pop_front();
      }
    }
    if (a.what == HubAction::What::None) {
      KeWaitForSingleObject(&hub_wake, Executive, KernelMode, FALSE, nullptr);
      continue;
    }
    NTSTATUS status = STATUS_SUCCESS;
    switch (a.what) {
      case HubAction::What::Arrive:
        status = hub_arrive(a.port, a.device);
        break;
      case HubAction::What::Gone:
        // With report set, plug and play is told and the PDO stays until its stack has been
        // removed. Without it there is no stack to tell, so the PDO is deleted right here.
        if (a.report)
          options.on_gone(a.pdo);
        else
          hub_delete(a.pdo);
        break;
      case HubAction::What::Cycle: {
        if (a.report)
          options.on_gone(a.pdo);
        else
          hub_delete(a.pdo);
        std::shared_ptr<Device> device;
        {
          Lock lk(*this);
          Port& p = ports[a.port - 1];
          // The port is looked at afresh, since it may have been unplugged after the cycle was
          // queued. The copied pointer keeps the model alive during the new enumeration.
          if (p.plugged && p.current == nullptr) device = p.device;
        }
        if (device) status = hub_arrive(a.port, device);
        break;
      }
      case HubAction::What::Delete:
        hub_delete(a.pdo);
        break;
      case HubAction::What::Marker:
      case HubAction::What::None:
        break;
    }
    // The status is written before the event is set, so a woken waiter reads the final value.
    if (a.done) {
      a.done->status = status;
      KeSetEvent(&a.done->event, 0, FALSE);
    }
  }
}

NTSTATUS Bus::Impl::hub_arrive(uint32_t port, std::shared_ptr<Device> device) {
  auto owned = std::make_unique<Enumeration>();
  Enumeration* en = owned.get();
  en->bus = this;
  en->port = port;
  en->device = device;

  // The device is read at PASSIVE_LEVEL on the host controller thread, under the bus lock as every device call.
  auto read = std::make_shared<HubAction::Done>();
  post_job([this, en, port, read] {
    read->status = enumerate(port, *en);
    KeSetEvent(&read->event, 0, FALSE);
  });
  KeWaitForSingleObject(&read->event, Executive, KernelMode, FALSE, nullptr);
  // A device that cannot be brought up leaves the port empty, so that it can be plugged again.
  auto give_up = [&](NTSTATUS status) {
    Lock lk(*this);
    Port& p = ports[port - 1];
    if (p.plugged && p.device == device) {
      p.plugged = false;
      retired_devices.push_back(std::move(p.device));
      p.device.reset();
    }
    return status;
  };
  if (!NT_SUCCESS(read->status)) return give_up(read->status);

  const std::u16string name = widen(format("\\Device\\USBPDO-%u", g_pdo_numbers.fetch_add(1), 0));
  UNICODE_STRING us;
  RtlInitUnicodeString(&us, name.c_str());
  PDEVICE_OBJECT pdo = nullptr;
  NTSTATUS status = IoCreateDevice(driver, sizeof(PdoExtension), &us, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo);
  if (!NT_SUCCESS(status)) return give_up(status);
  auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
  ext->magic = kPdoMagic;
  ext->bus = this;
  ext->en = en;
  pdo->Flags |= DO_POWER_PAGABLE | DO_BUS_ENUMERATED_DEVICE;
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  en->pdo = pdo;

  DeviceIdentity identity;
  {
    Lock lk(*this);
    Port& p = ports[port - 1];
    if (!p.plugged || p.device != device || p.current != nullptr) {
      // Unplugged while it was being read: it never arrives.
      ext->magic = 0;
      IoDeleteDevice(pdo);
      return STATUS_DEVICE_NOT_CONNECTED;
    }
    p.current = en;
    ++p.enumerations;
    en->reported = true;
    en->device->set_interrupt_listener([this, en] { interrupt_announced(*en); });
    identity = en->identity;
    enumerations.push_back(std::move(owned));
  }
  return options.on_arrival(pdo, identity);
}

void Bus::Impl::hub_delete(PDEVICE_OBJECT pdo) {
  // The stack above a removed PDO detaches right after the removal has passed down; wait for it (bounded), then
  // delete the PDO and forget its enumeration.
  LARGE_INTEGER ms;
  ms.QuadPart = -10000;
  for (int i = 0; i < 60000; ++i) {
    if (pdo->AttachedDevice == nullptr && platform::drivers::irps_in_device(pdo) == 0) break;
    KeDelayExecutionThread(KernelMode, FALSE, &ms);
  }
  if (pdo->AttachedDevice != nullptr || platform::drivers::irps_in_device(pdo) != 0) {
    std::fprintf(stderr, "usb bus %u: a removed PDO still has a stack or requests; not deleted\n", number);
    return;
  }
  std::unique_ptr<Enumeration> owned;
  {
    Lock lk(*this);
    for (auto it = enumerations.begin(); it != enumerations.end(); ++it) {
      if ((*it)->pdo == pdo) {
        owned = std::move(*it);
        enumerations.erase(it);
        break;
      }
    }
    if (owned) {
      for (Port& p : ports)
        if (p.current == owned.get()) p.current = nullptr;
      if (owned->device) owned->device->set_interrupt_listener(nullptr);
      if (owned->device) retired_devices.push_back(std::move(owned->device));
    }
  }
  if (!owned) return;
  auto* ext = static_cast<PdoExtension*>(pdo->DeviceExtension);
  ext->magic = 0;
  ext->bus = nullptr;
  ext->en = nullptr;
  IoDeleteDevice(pdo);
}

// ---- Port changes ----------------------------------------------------------------------------------------------

void Bus::Impl::unplug_locked(uint32_t port, bool report) {
  // The caller holds mu and has checked the port number.
  Port& p = ports[port - 1];
  if (!p.plugged) return;
  p.plugged = false;
  // Parked rather than released, since this call may come from inside one of the model's own
  // functions.
  if (p.device) retired_devices.push_back(std::move(p.device));
  p.device.reset();
  Enumeration* en = p.current;
  // The port is free from here on. A new plug() can follow at once, and its Arrive is queued
  // behind the Gone posted below.
  p.current = nullptr;
  // No current enumeration means that the arrival is still queued or being read; hub_arrive() then
  // finds the port unplugged and drops it.
  if (en == nullptr) return;
  device_left(*en);
  HubAction a;
  a.what = HubAction::What::Gone;
  a.pdo = en->pdo;
  a.report = report && en->reported;
  post_hub(std::move(a));
}

void Bus::Impl::cycle_locked(uint32_t port) {
  Port& p = ports[port - 1];
  Enumeration* en = p.current;
  // Unlike an unplug, a cycle leaves plugged and p.device alone, so the hub can enumerate the same
  // model again. A port that is empty or not yet enumerated is left as it is.
  if (!p.plugged || en == nullptr) return;
  p.current = nullptr;
  device_left(*en);
  HubAction a;
  a.what = HubAction::What::Cycle;
  a.port = port;
  a.pdo = en->pdo;
  a.report = en->reported;
  post_hub(std::move(a));
}

// Tells callers not to wait for the hub. The hub thread would wait for itself, the host controller
// thread would block the job that hub_arrive() needs, and a thread holding mu would block both.
bool Bus::Impl::on_own_thread() const {
  const ULONG me = platform::current_thread_id();
  return me == bus_thread_id || me == hub_thread_id || mu_owner.load() == me;
}

bool Bus::Impl::wait_marker(uint32_t timeout_ms) {
  auto done = std::make_shared<HubAction::Done>();
  HubAction a;
  a.what = HubAction::What::Marker;
  a.done = done;
  post_hub(std::move(a));
  LARGE_INTEGER timeout;
  // Widened before the multiplication, since in 32 bits a timeout above 429,496 ms would wrap.
  // 120000 ms becomes -1,200,000,000, a relative wait.
  timeout.QuadPart = -static_cast<int64_t>(timeout_ms) * 10000;
  return KeWaitForSingleObject(&done->event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS;
}

// ---- Public API ------------------------------------------------------------------------------------------------

Bus::Bus(BusOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Bus::~Bus() = default;

uint32_t Bus::ports() const { return static_cast<uint32_t>(impl_->ports.size()); }
PDRIVER_OBJECT Bus::driver() const { return impl_->driver; }

NTSTATUS Bus::plug(uint32_t port, std::shared_ptr<Device> device) {
  Impl& b = *impl_;
  if (port == 0 || port > b.ports.size() || !device) return STATUS_INVALID_PARAMETER;
  auto done = std::make_shared<HubAction::Done>();
  {
    Impl::Lock lk(b);
    Impl::Port& p = b.ports[port - 1];
    if (p.plugged) return STATUS_INVALID_PARAMETER;
    // Claims the port before the hub has acted, so a second plug() on it fails at once. The action
    // is posted under the same lock, which keeps the hub's queue in the order of the port changes.
    p.plugged = true;
    p.device = device;
    HubAction a;
    a.what = HubAction::What::Arrive;
    a.port = port;
    a.device = std::move(device);
    a.done = done;
    b.post_hub(std::move(a));
  }
  // On the bus's own threads the arrival can only be queued; the caller never learns its result
  // from here.
  if (b.on_own_thread()) return STATUS_PENDING;
  LARGE_INTEGER timeout;
  // 120 seconds. A timeout does not withdraw the arrival, which may still succeed later.
  timeout.QuadPart = -120LL * 10000000;
  if (KeWaitForSingleObject(&done->event, Executive, KernelMode, FALSE, &timeout) != STATUS_SUCCESS)
    return STATUS_TIMEOUT;
  return done->status;
}

void Bus::unplug(uint32_t port) {
  Impl& b = *impl_;
  if (port == 0 || port > b.ports.size()) return;
  {
    Impl::Lock lk(b);
    b.unplug_locked(port, true);
  }
  // Waits after the Lock above has ended. On return the departure has been reported, but the PDO
  // may live on until its stack is removed.
  if (!b.on_own_thread()) b.wait_marker(120000);
}

void Bus::cycle(uint32_t port) {
  Impl& b = *impl_;
  if (port == 0 || port > b.ports.size()) return;
  {
    Impl::Lock lk(b);
    b.cycle_locked(port);
  }
  // The hub handles a cycle as one action, so the marker is reached after the new arrival has been
  // attempted; its status is not passed on.
  if (!b.on_own_thread()) b.wait_marker(120000);
}

// Waits for port changes only, not for outstanding requests. It has no on_own_thread() test, so it
// must be called from outside the bus's threads and device models.
bool Bus::settle(uint32_t timeout_ms) { return impl_->wait_marker(timeout_ms); }

PDEVICE_OBJECT Bus::pdo(uint32_t port) const {
  Impl::Lock lk(*impl_);
  Enumeration* en = impl_->enumeration_of(port);
  return en ? en->pdo : nullptr;
}

DeviceIdentity Bus::identity(uint32_t port) const {
  Impl::Lock lk(*impl_);
  Enumeration* en = impl_->enumeration_of(port);
  return en ? en->identity : DeviceIdentity{};
}

// Counts arrivals on the port, including those after a cycle, and keeps its value when the device
// leaves.
uint32_t Bus::enumerations(uint32_t port) const {
  Impl::Lock lk(*impl_);
  if (port == 0 || port > impl_->ports.size()) return 0;
  return impl_->ports[port - 1].enumerations;
}

uint32_t Bus::add_fault(const FaultRule& rule) {
  Impl::Lock lk(*impl_);
  // The skip and times counts are copied into counters of the rule's own, leaving the rule as
  // given.
  Rule r{impl_->next_rule++, rule, rule.skip, rule.times};
  impl_->rules.push_back(r);
  return r.id;
}

void Bus::remove_fault(uint32_t id) {
  Impl::Lock lk(*impl_);
  auto& rules = impl_->rules;
  rules.erase(std::remove_if(rules.begin(), rules.end(), [id](const Rule& r) { return r.id == id; }), rules.end());
}

void Bus::clear_faults() {
  Impl::Lock lk(*impl_);
  impl_->rules.clear();
}

// Returns 0 for an unknown id too, and a removed rule takes its count with it, so read the hits
// before removing it.
uint32_t Bus::fault_hits(uint32_t id) const {
  Impl::Lock lk(*impl_);
  for (const Rule& r : impl_->rules)
    if (r.id == id) return r.hits;
  return 0;
}

// Replaces the limit only; settings already in force are not touched here.
void Bus::set_periodic_bandwidth(uint32_t bytes_per_frame) {
  Impl::Lock lk(*impl_);
  impl_->periodic_limit = bytes_per_frame;
}

void Bus::refuse_alternates(uint32_t port, uint32_t from) {
  Impl::Lock lk(*impl_);
  if (port == 0 || port > impl_->ports.size()) return;
  impl_->ports[port - 1].refuse_from = from;
}

// Needs no lock: deliver() reads the flag for each batch, so a batch already handed over stays on
// the path it was given.
void Bus::set_smp(bool on) { impl_->smp.store(on); }

void Bus::set_pnp_power_pending(bool on) {
  Impl::Lock lk(*impl_);
  impl_->pnp_power_pending = on;
}

void Bus::set_device_power_query_status(NTSTATUS status) {
  Impl::Lock lk(*impl_);
  impl_->device_power_query_status = status;
}

void Bus::set_capabilities(uint32_t port, const DEVICE_CAPABILITIES& caps) {
  Impl::Lock lk(*impl_);
  if (port == 0 || port > impl_->ports.size()) return;
  Impl::Port& p = impl_->ports[port - 1];
  p.caps_set = true;
  p.caps = caps;
  // The port's copy serves later enumerations; the device present now has its own copy, which must
  // be changed as well.
  if (p.current) p.current->caps = caps;
}

bool Bus::signal_wake(uint32_t port) {
  Impl::Lock lk(*impl_);
  Enumeration* en = impl_->enumeration_of(port);
  if (en == nullptr || en->wait_wake == nullptr) return false;
  Request* r = en->wait_wake;
  impl_->finish(r, USBD_STATUS_SUCCESS, STATUS_SUCCESS);
  return true;
}

uint32_t Bus::outstanding() const {
  Impl::Lock lk(*impl_);
  return impl_->outstanding_all;
}

uint32_t Bus::outstanding(uint32_t port) const {
  Impl::Lock lk(*impl_);
  Enumeration* en = impl_->enumeration_of(port);
  return en ? en->requests : 0;
}

// The last frame run, in its low 32 bits. It stands still while no request needs frames, then
// jumps to the current uptime.
uint32_t Bus::frame() const {
  Impl::Lock lk(*impl_);
  return impl_->frame;
}

// -1 stands for no device, no configuration or an unknown interface, because 0 is a valid
// alternate setting.
int Bus::alternate(uint32_t port, uint8_t interface_number) const {
  Impl::Lock lk(*impl_);
  Enumeration* en = impl_->enumeration_of(port);
  if (en == nullptr || en->configuration == 0) return -1;
  auto it = en->alternates.find(interface_number);
  return it == en->alternates.end() ? -1 : it->second;
}

uint32_t Bus::periodic_bytes_in_use() const {
  Impl::Lock lk(*impl_);
  return impl_->periodic_in_use(nullptr);
}

}  // namespace usbsim
