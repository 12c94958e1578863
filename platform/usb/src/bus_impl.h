// Inside the simulated USB bus: ports, the state of each enumerated device (one per PDO), its pipes and the
// requests the bus holds, the fault switchboard, and the threads (host controller, hub, completion lanes).
// Everything here is guarded by Bus::Impl::mu unless said otherwise.
#pragma once

#include <usbsim/bus.h>

#include <platform/thread.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "descriptors.h"

#ifndef STATUS_DEVICE_BUSY
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#endif

namespace usbsim::detail {

struct Enumeration;

constexpr uint64_t kNoInterruptData = UINT64_MAX;

enum class Kind : uint8_t {
  Control,              // GET_DESCRIPTOR_FROM_DEVICE, VENDOR_DEVICE: one control transfer on EP0
  SelectConfiguration,  // SET_CONFIGURATION (+ SET_INTERFACE) on EP0, then the pipes
  SelectInterface,      // SET_INTERFACE on EP0, then the interface's pipes
  ResetPipe,            // CLEAR_FEATURE(ENDPOINT_HALT) on EP0, then the pipe's halt is cleared
  Bulk,
  Interrupt,
  Isochronous,
  Other,                // completed without a transfer (port status, cycle, refusals)
};

// Where a request is while the bus holds it.
enum class Place : uint8_t { None, Control, Pipe, Held, Late, Limbo };

struct Request {
  PIRP irp = nullptr;
  PURB urb = nullptr;  // NULL for requests without a URB
  Kind kind = Kind::Other;
  Enumeration* en = nullptr;
  uintptr_t pipe = 0;  // data transfers: the pipe handle
  Place place = Place::None;
  bool armed = false;      // the bus's cancel routine is set on the IRP
  bool deaf = false;       // ignores cancel and abort (FaultAction::NeverCompleteIgnoreCancel)
  bool fault = false;      // a request fault applies
  FaultAction action = FaultAction::Fail;
  uint32_t fault_value = 0;
  bool unplug_pending = false;  // FaultAction::Unplug armed, fires after the first packet
  bool power = false;           // a power IRP: PoStartNextPowerIrp before it completes
  // Progress of the transfer.
  uint64_t room = 0;      // bytes asked for
  uint32_t records = 0;   // select configuration: interface records in the URB
  uint32_t errors = 0;    // isochronous packets with an error status
  uint64_t moved = 0;
  uint32_t packet = 0;
  uint32_t step = 0;
  bool started = false;
  uint32_t start_frame = 0;
  uint64_t submit_frame = 0;  // the frame the request reached the bus in: no earlier frame serves it
  uint64_t due_ms = 0;        // FaultAction::Late
  // Result, written to the IRP (and URB) when the request finishes.
  NTSTATUS status = STATUS_SUCCESS;
};

struct Pipe {
  uintptr_t handle = 0;
  Endpoint endpoint;
  uint8_t interface_number = 0;
  ULONG max_transfer = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
  bool halted = false;
  uint64_t next_frame = 0;  // interrupt: next poll; isochronous: frame after the last packet moved
  uint64_t bulk_frame = UINT64_MAX;  // bulk: the frame whose transactions `bulk_used` counts
  int bulk_used = 0;
  std::deque<Request*> queue;
};

// One enumeration of a device on a port: the state behind one PDO.
struct Enumeration {
  Bus::Impl* bus = nullptr;
  uint32_t port = 0;
  PDEVICE_OBJECT pdo = nullptr;
  std::shared_ptr<Device> device;  // cleared when the device leaves
  USB_DEVICE_DESCRIPTOR device_descriptor{};
  Configuration config;
  DeviceIdentity identity;
  DEVICE_CAPABILITIES caps{};
  bool gone = false;            // the device has left the bus (unplug, cycle): requests fail
  bool reported = false;        // arrival reported and the stack not removed since
  bool deleting = false;        // the PDO is on its way to deletion
  // Configuration state.
  uint8_t configuration = 0;    // 0: unconfigured
  uintptr_t configuration_handle = 0;
  std::map<uint8_t, uint8_t> alternates;               // interface -> alternate in force
  std::map<uint8_t, uintptr_t> interface_handles;      // interface -> handle
  std::map<uintptr_t, Pipe> pipes;
  std::deque<Request*> control;  // the default pipe's FIFO
  uint64_t control_frame = UINT64_MAX;  // the frame whose one control transaction has been made
  std::vector<Request*> held;    // never-completing requests
  std::vector<Request*> late;    // done, completing later
  std::vector<Request*> limbo;   // done while IoCancelIrp was taking the cancel routine
  Request* wait_wake = nullptr;  // held IRP_MN_WAIT_WAKE
  uint32_t requests = 0;         // requests the bus holds for this PDO (all places)
  // For a device that announces its interrupt data: the frame from which its interrupt polls may be answered
  // (polls before it would only be NAKed and are left out); kNoInterruptData while nothing is announced.
  std::atomic<uint64_t> interrupt_ready_frame{0};

  uint32_t isochronous_bytes() const;  // periodic bandwidth of the settings in force
};

// The extension of every PDO of the bus.
struct PdoExtension {
  uint32_t magic;
  Bus::Impl* bus;
  Enumeration* en;
};
constexpr uint32_t kPdoMagic = 0x4F445055;  // "UPDO"

struct Rule {
  uint32_t id;
  FaultRule rule;
  uint32_t skip_left;
  uint32_t times_left;
  uint32_t hits = 0;
};

// A port change handled by the hub thread, in order.
struct HubAction {
  enum class What {
    None,
    Arrive,  // enumerate the port's device and report the new PDO
    Gone,    // report the PDO gone (or, when its stack is already removed, delete it)
    Cycle,   // Gone, then Arrive again on the same port
    Delete,  // delete a removed PDO of a device that has left, once the stack above it has detached
    Marker,  // nothing: signals that everything queued before it has been handled
  } what = What::None;
  uint32_t port = 0;
  std::shared_ptr<Device> device;  // Arrive
  PDEVICE_OBJECT pdo = nullptr;    // Gone, Cycle, Delete
  bool report = false;             // Gone, Cycle: tell plug and play (its stack is there)
  struct Done;
  std::shared_ptr<Done> done;      // signalled when handled (may be empty)
};

// A waitable result shared by the one who asks and the thread that answers, so that an asker giving up does not
// leave the answerer writing into freed memory.
struct HubAction::Done {
  KEVENT event;
  NTSTATUS status = STATUS_PENDING;
  Done() { KeInitializeEvent(&event, NotificationEvent, FALSE); }
};

}  // namespace usbsim::detail

namespace usbsim {

struct Bus::Impl {
  explicit Impl(BusOptions o);
  ~Impl();

  BusOptions options;
  uint32_t number = 0;  // bus number, part of instance ids
  PDRIVER_OBJECT driver = nullptr;

  mutable std::mutex mu;
  struct Port {
    std::shared_ptr<Device> device;
    detail::Enumeration* current = nullptr;  // the PDO state while enumerated
    uint32_t refuse_from = 0;
    uint32_t enumerations = 0;
    bool plugged = false;
    bool caps_set = false;
    DEVICE_CAPABILITIES caps{};
  };
  std::vector<Port> ports;  // index 0 = port 1
  std::vector<std::unique_ptr<detail::Enumeration>> enumerations;
  std::vector<detail::Rule> rules;
  uint32_t next_rule = 1;
  uintptr_t next_handle = 0x00100000;
  uint32_t periodic_limit;
  bool pnp_power_pending = false;
  NTSTATUS device_power_query_status = STATUS_SUCCESS;
  // Frames. `frame64` is the last frame run (never ahead of the clock's milliseconds); `frame` its low 32 bits, as
  // device models and URBs see it. After an idle spell the next frame is the clock's current one.
  uint64_t frame64 = 0;
  uint32_t frame = 0;
  bool frames_idle = true;
  bool polls_parked = false;  // idle with interrupt polls that could only be NAKed
  uint32_t outstanding_all = 0;
  bool stopping = false;

  // Completions gathered under mu, delivered after it is released; a batch completes in order on one thread.
  std::vector<std::vector<PIRP>> outbox;
  std::vector<PIRP>* batch = nullptr;  // while set, completions join this batch
  void complete_later(PIRP irp);
  void deliver(std::vector<std::vector<PIRP>>& batches);

  // SMP completion lanes (bus threads at DISPATCH_LEVEL).
  std::atomic<bool> smp{false};
  struct Lane {
    std::mutex mu;
    std::deque<std::vector<PIRP>> work;
    KEVENT wake;
    platform::thread thread;
  };
  Lane lanes[2];
  std::atomic<uint32_t> next_lane{0};
  std::atomic<bool> lanes_stop{false};
  std::atomic<int> lane_backlog{0};
  void lane_main(Lane& lane);

  // Host controller thread: frames while there is work, otherwise waits.
  KEVENT bus_wake;
  platform::thread bus_thread;
  std::atomic<ULONG> bus_thread_id{0};
  struct Job {
    std::function<void()> work;
  };
  std::mutex jobs_mu;
  std::vector<Job> jobs;
  void post_job(std::function<void()> work);
  void bus_main();
  bool has_frame_work() const;
  // Runs the frames from the last one run up to the clock's current frame `now_ms`, in order; a frame already
  // run is entered again for what it still has room for (its control transaction, its bulk transactions).
  void run_frames(uint64_t now_ms);
  void run_frame(bool fresh);
  // The next frame that has to run at its own time: the next one while control or bulk work waits, else the
  // frame of the next interrupt poll or of the last packet of an isochronous request (the frames before it are
  // run together then); UINT64_MAX when none.
  uint64_t next_frame_due() const;
  uint64_t next_late_due() const;
  void release_late(uint64_t now_ms);

  // Hub thread: port changes, reported to plug and play at PASSIVE_LEVEL, one at a time.
  KEVENT hub_wake;
  platform::thread hub_thread;
  std::atomic<ULONG> hub_thread_id{0};
  std::mutex hub_mu;
  std::deque<detail::HubAction> hub_actions;
  bool hub_stop = false;
  void post_hub(detail::HubAction action);
  void hub_main();
  NTSTATUS hub_arrive(uint32_t port, std::shared_ptr<Device> device);
  void hub_delete(PDEVICE_OBJECT pdo);
  bool wait_marker(uint32_t timeout_ms);
  bool on_own_thread() const;  // the bus's threads, or a device model's call back into the bus

  // Device models dropped while the bus may be inside one of their calls; released by the host controller
  // thread outside any device call.
  std::vector<std::shared_ptr<Device>> retired_devices;

  // Locking: the thread holding mu is remembered so that a device model's call back into the bus (unplug from
  // inside a transfer) does not take it again.
  std::atomic<ULONG> mu_owner{0};
  class Lock {
   public:
    explicit Lock(Impl& b);
    ~Lock();

   private:
    Impl& b_;
    bool owned_;
  };

  // Enumeration (bus thread): reset, descriptors.
  NTSTATUS enumerate(uint32_t port, detail::Enumeration& en);
  usbsim::Reply device_control(detail::Enumeration& en, const SetupPacket& setup, std::span<uint8_t> data);

  // Requests (pdo.cpp).
  NTSTATUS dispatch_internal(detail::Enumeration* en, PIRP irp);
  NTSTATUS dispatch_pnp(detail::Enumeration* en, PIRP irp);
  NTSTATUS dispatch_power(detail::Enumeration* en, PIRP irp);
  void submit_urb(detail::Enumeration* en, detail::Request* r, PURB urb);
  bool queued_behind = false;  // submit_urb queued a periodic transfer behind another on its pipe
  void arm(detail::Request* r);
  void finish(detail::Request* r, USBD_STATUS usbd, NTSTATUS status);
  // finish() for a transfer: writes the bytes moved (and the untouched isochronous packets) into the URB first,
  // and the IRP status that goes with the USBD status.
  void finish_transfer(detail::Request* r, USBD_STATUS usbd);
  void detach(detail::Request* r);
  void release(detail::Request* r);
  void cancel(PIRP irp);
  void abort_pipe(detail::Enumeration& en, detail::Pipe& pipe, bool include_deaf);
  void packets_resume_now(detail::Pipe& pipe);
  void close_pipes(detail::Enumeration& en, int interface_number);
  void device_left(detail::Enumeration& en);  // the device leaves: everything held completes
  void unplug_locked(uint32_t port, bool report);
  void cycle_locked(uint32_t port);
  std::unordered_map<PIRP, detail::Request*> live;  // every request the bus holds, by IRP

  // Faults (faults.cpp).
  void choose_request_fault(detail::Request& r, Traffic traffic, int endpoint, int code);
  bool packet_fault(const detail::Enumeration& en, Traffic traffic, int endpoint, FaultAction* action,
                    uint32_t* value);

  // Transfers (frames.cpp).
  void run_control(detail::Enumeration& en);
  void run_pipe(detail::Enumeration& en, detail::Pipe& pipe);
  bool run_select(detail::Enumeration& en, detail::Request& r);
  bool run_reset_pipe(detail::Enumeration& en, detail::Request& r);
  bool run_control_transfer(detail::Enumeration& en, detail::Request& r);
  bool bulk_transaction(detail::Enumeration& en, detail::Pipe& pipe, detail::Request& r);
  // Room for a packet the device gives when it cannot go straight into the request's buffer (less room left than
  // a packet, or a fault that cuts the data), kept so that no frame allocates.
  std::vector<uint8_t> scratch;
  std::vector<uintptr_t> frame_pipes;  // run_frame's list of busy pipes, kept for the same reason
  void iso_packet(detail::Enumeration& en, detail::Pipe& pipe, detail::Request& r);
  uint32_t periodic_in_use(const detail::Enumeration* except) const;
  // Whether the device may switch to these (interface -> alternate) settings: the port's refusal and the
  // bus's periodic budget, counting the other devices' settings in force.
  bool bandwidth_allows(const detail::Enumeration& en, const std::map<uint8_t, uint8_t>& settings) const;
  void open_pipes(detail::Enumeration& en, PUSBD_INTERFACE_INFORMATION info, const detail::AlternateSetting& s);
  // Whether the interrupt poll now due on the pipe can only be NAKed (its device announces its data and has
  // announced none since, and no fault could change the answer); such a poll is left out.
  bool poll_would_nak(const detail::Enumeration& en, const detail::Request& r) const;
  // The device announced interrupt data (any thread): its polls are made again from the current frame.
  void interrupt_announced(detail::Enumeration& en);

  detail::Enumeration* enumeration_of(uint32_t port) const;
  uintptr_t new_handle() { return next_handle += 0x10; }
};

}  // namespace usbsim
