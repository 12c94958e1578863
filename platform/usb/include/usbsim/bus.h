// The simulated full-speed USB bus: a built-in bus driver with one PDO per plugged port, the host controller that
// runs 1 ms frames against the device models (usbsim/device.h), and the fault switchboard tests script.
//
//   usbsim::Bus bus;                                   // "\Driver\UsbSimBus<n>", 4 ports, arrivals go to the
//                                                      // PnP manager (platform::pnp::device_arrived/device_gone)
//   bus.plug(1, std::make_shared<MyDevice>());         // enumerates, creates the PDO, reports the arrival
//   bus.add_fault({.action = usbsim::FaultAction::Stall, .traffic = usbsim::Traffic::Vendor, .request = 0x10});
//   bus.unplug(1);                                     // requests in flight end with USBD_STATUS_DEVICE_GONE
//
// The PDO is the bottom of the function driver's stack. It answers IRP_MJ_INTERNAL_DEVICE_CONTROL (submit URB,
// port status, cycle port) always with STATUS_PENDING, completing on a DISPATCH_LEVEL thread (the kernel's DPC
// thread, or two bus threads in SMP mode), never inside IoCallDriver; and IRP_MJ_PNP / IRP_MJ_POWER at the bottom.
// Every method is callable from any thread at PASSIVE_LEVEL; plug, unplug and cycle also from a device model's own
// call (they then return before the change has been reported).
#pragma once

#include <ntkernel.h>
#include <platform/pnp_manager.h>
#include <usb_interface.h>
#include <usbsim/device.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace usbsim {

// ---- Fault switchboard --------------------------------------------------------------------------------------

// What a fault does to the request (or, for the packet faults, to the packet) it matches.
enum class FaultAction {
  // Request faults: decided when the request is submitted; `times` counts requests.
  Stall,           // stalls once `value` bytes have moved (0: at once, without reaching the device); a bulk or
                   // interrupt pipe then stays halted until it is reset. URB USBD_STATUS_STALL_PID.
  Fail,            // completes with the USBD status `value` (0: USBD_STATUS_REQUEST_FAILED) without reaching the
                   // device
  NeverComplete,   // held: completes only when cancelled, when its pipe is aborted or when the device leaves
  NeverCompleteIgnoreCancel,  // held, deaf to cancel and abort: completes only when the device leaves or the bus
                              // shuts down (with USBD_STATUS_DEVICE_GONE)
  Late,            // carried out at once, completed `value` ms later
  Short,           // IN data ends after `value` bytes, as if the device had sent a short packet
  Extra,           // `value` bytes of filler (0xA5) follow the device's IN data; what does not fit the room is
                   // babble: USBD_STATUS_DATA_OVERRUN
  Silence,         // the device answers nothing: bulk and interrupt transfers NAK (no progress until cancelled or
                   // aborted), isochronous packets come back with length 0, control requests are held
  Unplug,          // the device is unplugged once the request has moved its first packet (control requests: before
                   // they reach the device)
  // Packet faults: decided per isochronous packet (and per bulk or interrupt IN packet for ZeroLength);
  // `times` counts packets.
  IsoError,    // the packet is lost: status `value` (0: USBD_STATUS_ISO_NOT_ACCESSED_BY_HW), length 0
  IsoCorrupt,  // the packet's bytes are damaged (inverted); status success
  ZeroLength,  // a zero-length packet instead of the device's (which is not asked)
};

// The kind of request a fault rule matches.
enum class Traffic {
  Any,
  Descriptor,     // GET_DESCRIPTOR_FROM_DEVICE; FaultRule::request matches the descriptor type
  Vendor,         // VENDOR_DEVICE; FaultRule::request matches bRequest
  Configuration,  // SELECT_CONFIGURATION / SELECT_INTERFACE; FaultRule::request matches the (first) alternate
  Bulk,
  Interrupt,
  Isochronous,
};

constexpr uint32_t kAlways = 0xFFFFFFFF;

struct FaultRule {
  FaultAction action = FaultAction::Fail;
  uint32_t value = 0;
  Traffic traffic = Traffic::Any;
  uint32_t port = 0;     // 0: every port
  int endpoint = -1;     // bulk, interrupt, isochronous: the endpoint address (-1: any)
  int request = -1;      // see Traffic (-1: any)
  uint32_t skip = 0;     // matching requests (packets) let through before the fault applies
  uint32_t times = 1;    // then the fault applies this many times (kAlways: from then on)
};

// ---- The bus ------------------------------------------------------------------------------------------------

// What plug and play is told of a device: instance id "USB\VID_vvvv&PID_pppp\<bus>&<port>" (stable for a port
// across replug and cycle) and hardware id "USB\VID_vvvv&PID_pppp".
using DeviceIdentity = platform::pnp::DeviceIdentity;

struct BusOptions {
  uint32_t ports = 4;
  // Periodic bandwidth for isochronous endpoints, in bytes per frame, shared by every device of the bus: the
  // sum of the maximum packet sizes of the isochronous endpoints of the selected alternate settings may not
  // exceed it (90% of a 1500-byte full-speed frame).
  uint32_t periodic_bytes_per_frame = 1350;
  // Where arrivals and departures are reported; empty: the machine's PnP manager.
  std::function<NTSTATUS(PDEVICE_OBJECT pdo, const DeviceIdentity& id)> on_arrival;
  std::function<void(PDEVICE_OBJECT pdo)> on_gone;
};

class Bus {
 public:
  explicit Bus(BusOptions options = {});
  // Unplugs every device (reporting it gone), completes whatever is still held and stops the bus threads.
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  uint32_t ports() const;
  PDRIVER_OBJECT driver() const;

  // Plugs `device` into `port` (1-based): bus reset, device and configuration descriptors read, PDO created and
  // reported. Returns the report's status once it has been handled, STATUS_DEVICE_DATA_ERROR when the device's
  // descriptor cannot be read and the failing status when its PDO cannot be created (the port stays empty either
  // way), STATUS_INVALID_PARAMETER for a bad or occupied port.
  // From a device model's call or the bus's own PnP thread it returns STATUS_PENDING at once.
  NTSTATUS plug(uint32_t port, std::shared_ptr<Device> device);
  // Unplugs the device: every request in flight completes with USBD_STATUS_DEVICE_GONE and
  // STATUS_DEVICE_NOT_CONNECTED, later requests to its PDO likewise; the PDO is reported gone and deleted when
  // the stack above it is removed. Returns once the departure has been reported (see plug).
  void unplug(uint32_t port);
  // What IOCTL_INTERNAL_USB_CYCLE_PORT does: the device leaves the bus (as unplug) and enumerates again on the
  // same port with a new PDO and the same instance id.
  void cycle(uint32_t port);
  // Waits until every arrival and departure queued so far has been reported; false after `timeout_ms`.
  bool settle(uint32_t timeout_ms = 30000);

  // The port's current PDO (nullptr when empty or between the two halves of a cycle), its identity and how
  // often a device has been enumerated on it.
  PDEVICE_OBJECT pdo(uint32_t port) const;
  DeviceIdentity identity(uint32_t port) const;
  uint32_t enumerations(uint32_t port) const;

  // Faults. Rules are tried in the order they were added; the first one that matches and is due applies.
  uint32_t add_fault(const FaultRule& rule);  // returns the rule's id
  void remove_fault(uint32_t id);
  void clear_faults();
  uint32_t fault_hits(uint32_t id) const;  // times the rule has applied
  // Bandwidth: the periodic budget, and a per-port refusal of every alternate setting >= `from` (0: none), both
  // answered with USBD_STATUS_NO_BANDWIDTH.
  void set_periodic_bandwidth(uint32_t bytes_per_frame);
  void refuse_alternates(uint32_t port, uint32_t from);
  // SMP: completions run on two DISPATCH_LEVEL threads of the bus, alternately, so two completions may overlap.
  void set_smp(bool on);
  // Plug and play and power requests that reach a PDO pend and complete later from a DISPATCH_LEVEL thread
  // (IRP_MN_REMOVE_DEVICE excepted); by default they complete at once.
  void set_pnp_power_pending(bool on);
  // The status a device power query (IRP_MN_QUERY_POWER, DevicePowerState) is answered with.
  void set_device_power_query_status(NTSTATUS status);
  // The capabilities the port's PDO answers (defaults from the device's configuration descriptor).
  void set_capabilities(uint32_t port, const DEVICE_CAPABILITIES& caps);
  // Completes a held IRP_MN_WAIT_WAKE of the port's PDO with success; false when none is held.
  bool signal_wake(uint32_t port);

  // Inspection: IRPs the bus holds (submitted and not yet completed), over all PDOs or one port's current PDO;
  // the frame counter (the last frame run: the clock's millisecond at most); the alternate setting in force for
  // an interface of the port's device (-1: unconfigured).
  uint32_t outstanding() const;
  uint32_t outstanding(uint32_t port) const;
  uint32_t frame() const;
  int alternate(uint32_t port, uint8_t interface_number) const;
  uint32_t periodic_bytes_in_use() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The status of an IRP that carried a URB, from the URB's USBD status (one mapping for the whole bus).
NTSTATUS irp_status_for(USBD_STATUS status);

}  // namespace usbsim
