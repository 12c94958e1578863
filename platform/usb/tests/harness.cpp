// The bus tests' device model, IRP plumbing and fixture.
#include "harness.h"

#include <ntkernel.h>
#include <platform/pool.h>
#include <platform/thread.h>

#include <algorithm>

namespace usbtest {

namespace {

// Set around each driver call on the sending thread. A completion routine that sees it true ran on
// that thread inside the call, which lets tests tell an immediate completion from a deferred one.
thread_local bool t_inside_call_driver = false;
// Numbers completions across all calls, starting at 1, so that tests can compare the order in
// which IRPs came back.
std::atomic<uint32_t> g_completion_order{0};

// Low byte first, as USB descriptors need: 0x1234 becomes 34 12.
void put16(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x));
  v.push_back(static_cast<uint8_t>(x >> 8));
}

// Appends a 9-byte interface descriptor with the vendor-specific class 0xFF. The endpoint count
// must match the endpoint() calls that follow it.
void interface(std::vector<uint8_t>& v, uint8_t number, uint8_t alternate, uint8_t endpoints) {
  v.insert(v.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, number, alternate, endpoints, 0xFF, 0x00, 0x00, 0});
}

void endpoint(std::vector<uint8_t>& v, uint8_t address, uint8_t type, uint16_t max_packet, uint8_t interval) {
  v.insert(v.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, address, type});
  put16(v, max_packet);
  v.push_back(interval);
}

// Completion routine shared by all the senders. It records the result and the circumstances of the
// completion in the Call. The count lets a test notice an IRP that was completed more than once.
NTSTATUS NTAPI on_done(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* c = static_cast<Call*>(context);
  c->status = irp->IoStatus.Status;
  c->irql = KeGetCurrentIrql();
  c->inside_call_driver = t_inside_call_driver;
  c->thread = platform::current_thread_id();
  c->order = g_completion_order.fetch_add(1) + 1;
  c->completed_ms = platform::clock::uptime_ms();
  c->completions.fetch_add(1);
  // The event is set after every field is written, because a test may read them, or destroy the
  // Call, as soon as its wait returns.
  KeSetEvent(&c->done, 0, FALSE);
  // Stops further completion processing, so the IRP stays with the Call, whose destructor frees
  // it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

// Builds one configuration with a single interface and alternate settings 0 to 7: interrupt only,
// then bulk in both directions plus interrupt, then six isochronous settings that differ in packet
// size.
std::vector<uint8_t> camera_configuration(uint8_t number) {
  std::vector<uint8_t> v = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 50};
  interface(v, number, 0, 1);
  endpoint(v, 0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10);
  interface(v, number, 1, 3);
  endpoint(v, 0x82, USB_ENDPOINT_TYPE_BULK, 64, 0);
  endpoint(v, 0x05, USB_ENDPOINT_TYPE_BULK, 64, 0);
  endpoint(v, 0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10);
  for (uint8_t a = 2; a < 8; ++a) {
    interface(v, number, a, 2);
    endpoint(v, 0x81, USB_ENDPOINT_TYPE_ISOCHRONOUS, kIsoSizes[a], 1);
    endpoint(v, 0x83, USB_ENDPOINT_TYPE_INTERRUPT, 8, 10);
  }
  // The total length is known only at the end, so it is patched over the two zero bytes. Here it
  // is 9 + 16 + 30 + 6 * 23 = 193, stored as C1 00.
  v[2] = static_cast<uint8_t>(v.size());
  v[3] = static_cast<uint8_t>(v.size() >> 8);
  return v;
}

// ---- FakeDevice ------------------------------------------------------------------------------------------------

FakeDevice::FakeDevice() {
  // The first 8 of the 18 bytes; three 16-bit fields and four single bytes below complete them.
  // The final 1 is the number of configurations.
  device_descriptor = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x10, 0x01, 0xFF, 0, 0, 8};
  put16(device_descriptor, 0x1234);  // idVendor
  put16(device_descriptor, 0x0518);  // idProduct
  put16(device_descriptor, 0x0100);  // bcdDevice
  device_descriptor.insert(device_descriptor.end(), {0, 0, 0, 1});
  configuration = camera_configuration();
}

// A bus reset clears all endpoint halts but keeps the queued data and the recorded traffic.
void FakeDevice::reset() {
  std::lock_guard<std::mutex> g(mu_);
  ++resets_;
  halted_.clear();
}

// Answers control requests and records each one, stalled or not, with the data that went either
// way, so tests can check exactly what reached the device.
usbsim::Reply FakeDevice::control(const usbsim::SetupPacket& s, std::span<uint8_t> data) {
  std::lock_guard<std::mutex> g(mu_);
  Setup rec{s.bmRequestType, s.bRequest, s.wValue, s.wIndex, s.wLength, {}};
  usbsim::Reply reply;
  const bool in = (s.bmRequestType & 0x80) != 0;
  if (!in) rec.data.assign(data.begin(), data.end());
  // Sends the shortest of the data, the limit and the host's room. Of a 193-byte configuration, a
  // host that asks for 9 bytes gets 9. The record keeps only what was sent.
  auto give = [&](const std::vector<uint8_t>& bytes, size_t limit) {
    const size_t n = std::min({bytes.size(), limit, data.size()});
    std::copy_n(bytes.begin(), n, data.begin());
    rec.data.assign(bytes.begin(), bytes.begin() + static_cast<long>(n));
    return n;
  };
  // configuration_returned can cut the configuration short, which lets a test play a device that
  // returns less than its header promises.
  if (s.bmRequestType == 0x80 && s.bRequest == USB_REQUEST_GET_DESCRIPTOR) {
    if ((s.wValue >> 8) == USB_DEVICE_DESCRIPTOR_TYPE)
      reply.length = give(device_descriptor, SIZE_MAX);
    else if ((s.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE)
      reply.length = give(configuration, configuration_returned);
    else
      reply.handshake = usbsim::Handshake::Stall;
  } else if ((s.bmRequestType & 0x60) == 0) {
    // Clearing a feature on an endpoint lifts its halt; wIndex carries the endpoint address. Other
    // standard requests are recorded and get an empty reply.
    if (s.bmRequestType == 0x02 && s.bRequest == USB_REQUEST_CLEAR_FEATURE)
      halted_.erase(std::remove(halted_.begin(), halted_.end(), static_cast<uint8_t>(s.wIndex)), halted_.end());
  } else if (s.bmRequestType == 0xC0 && s.bRequest == 0x01) {
    reply.length = give(vendor_in, SIZE_MAX);
  } else if (s.bmRequestType == 0x40 && s.bRequest == 0x02) {
  } else if (s.bmRequestType == 0xC0 && s.bRequest == 0x03) {
    // Returns up to stall_after bytes and a stall in the same reply, for tests of a transfer that
    // fails partway.
    reply.length = give(vendor_in, stall_after);
    reply.handshake = usbsim::Handshake::Stall;
  } else {
    reply.handshake = usbsim::Handshake::Stall;
  }
  setups_.push_back(std::move(rec));
  return reply;
}

// Serves one IN packet. A halted endpoint stalls whatever is queued, and an endpoint with no data
// answers NAK so that the host tries again.
usbsim::Reply FakeDevice::in(uint8_t ep, std::span<uint8_t> room) {
  std::lock_guard<std::mutex> g(mu_);
  if (std::find(halted_.begin(), halted_.end(), ep) != halted_.end()) return {usbsim::Handshake::Stall, 0};
  if (ep == 0x82) {
    // The NAK countdown comes before the data: with naks at 2, two polls are turned away even if
    // bytes are waiting.
    if (naks > 0) {
      --naks;
      return {usbsim::Handshake::Nak, 0};
    }
    if (bulk_.empty()) return {usbsim::Handshake::Nak, 0};
    // Bulk data is a plain byte stream cut to the room offered: 100 queued bytes read with room
    // for 64 arrive as packets of 64 and 36. The sizes are recorded for the tests.
    const size_t n = std::min(room.size(), bulk_.size());
    for (size_t i = 0; i < n; ++i) {
      room[i] = bulk_.front();
      bulk_.pop_front();
    }
    bulk_in_packets_.push_back(n);
    return {usbsim::Handshake::Ack, n};
  }
  if (ep == 0x83) {
    // Polls are counted even when there is nothing to send, so a test can see how often the bus
    // asked.
    ++interrupt_polls_;
    if (interrupt_.empty()) return {usbsim::Handshake::Nak, 0};
    const std::vector<uint8_t> p = interrupt_.front();
    interrupt_.pop_front();
    // Unlike bulk data, each queue entry is one packet. It is removed whole, so bytes that do not
    // fit the room are lost and do not run into the next packet.
    const size_t n = std::min(room.size(), p.size());
    std::copy_n(p.begin(), n, room.begin());
    return {usbsim::Handshake::Ack, n};
  }
  return {usbsim::Handshake::Stall, 0};
}

usbsim::Reply FakeDevice::out(uint8_t ep, std::span<const uint8_t> packet) {
  std::lock_guard<std::mutex> g(mu_);
  if (ep != 0x05 || std::find(halted_.begin(), halted_.end(), ep) != halted_.end())
    return {usbsim::Handshake::Stall, 0};
  // Each packet is stored as its own entry, so tests can check how a transfer was split.
  bulk_out_.emplace_back(packet.begin(), packet.end());
  return {usbsim::Handshake::Ack, packet.size()};
}

size_t FakeDevice::isochronous_in(uint8_t ep, uint32_t frame, std::span<uint8_t> room) {
  std::lock_guard<std::mutex> g(mu_);
  if (ep != 0x81) return 0;
  // The frame is recorded even if no bytes are returned, so the list shows every frame in which
  // the endpoint was asked.
  iso_frames_.push_back(frame);
  const size_t n = std::min(iso_length.load(), room.size());
  // The content follows from the frame number, so a test can tell which frame a packet came from.
  // Frame 300 gives 44, 45, 46 and so on, as only the low byte is kept.
  for (size_t k = 0; k < n; ++k) room[k] = static_cast<uint8_t>(frame + k);
  return n;
}

void FakeDevice::queue_bulk(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  bulk_.insert(bulk_.end(), bytes.begin(), bytes.end());
}

void FakeDevice::queue_interrupt(const std::vector<uint8_t>& packet) {
  std::lock_guard<std::mutex> g(mu_);
  interrupt_.push_back(packet);
  // The packet is queued before it is announced, so a poll triggered by the announcement finds it.
  if (announces) interrupt_ready();
}

int FakeDevice::interrupt_polls() const {
  std::lock_guard<std::mutex> g(mu_);
  return interrupt_polls_;
}

// This and the getters below return copies made under the lock, because the bus may add entries
// while a test looks at the result.
std::vector<FakeDevice::Setup> FakeDevice::setups() const {
  std::lock_guard<std::mutex> g(mu_);
  return setups_;
}
std::vector<size_t> FakeDevice::bulk_in_packets() const {
  std::lock_guard<std::mutex> g(mu_);
  return bulk_in_packets_;
}
std::vector<std::vector<uint8_t>> FakeDevice::bulk_out() const {
  std::lock_guard<std::mutex> g(mu_);
  return bulk_out_;
}
std::vector<uint32_t> FakeDevice::iso_frames() const {
  std::lock_guard<std::mutex> g(mu_);
  return iso_frames_;
}
int FakeDevice::resets() const {
  std::lock_guard<std::mutex> g(mu_);
  return resets_;
}
bool FakeDevice::halted(uint8_t ep) const {
  std::lock_guard<std::mutex> g(mu_);
  return std::find(halted_.begin(), halted_.end(), ep) != halted_.end();
}
void FakeDevice::halt(uint8_t ep) {
  std::lock_guard<std::mutex> g(mu_);
  // Halting an endpoint twice adds it twice, and clearing the halt removes both entries.
  halted_.push_back(ep);
}

// ---- IRPs ------------------------------------------------------------------------------------------------------

Call::Call() { KeInitializeEvent(&done, NotificationEvent, FALSE); }

Call::~Call() {
  // An IRP the bus never gave back is left alone (the test has already failed).
  if (irp && completions.load() > 0) IoFreeIrp(irp);
}

bool Call::wait(uint32_t timeout_ms) {
  LARGE_INTEGER t;
  // A negative value is a relative time in units of 100 ns: 2000 ms becomes -20000000.
  t.QuadPart = -static_cast<int64_t>(timeout_ms) * 10000;
  return KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &t) == STATUS_SUCCESS;
}

// Sends an internal device control straight to the PDO. The completion routine writes into the
// returned Call, so it must be kept until the IRP has come back.
std::unique_ptr<Call> send(PDEVICE_OBJECT pdo, ULONG code, void* argument) {
  auto c = std::make_unique<Call>();
  c->irp = IoAllocateIrp(pdo->StackSize, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(c->irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.Others.Argument1 = argument;
  IoSetCompletionRoutine(c->irp, on_done, c.get(), TRUE, TRUE, TRUE);
  t_inside_call_driver = true;
  // The value returned by the driver is kept apart from the IRP's final status, so a test can
  // check that a request was pended first and how it ended later.
  c->returned = IoCallDriver(pdo, c->irp);
  t_inside_call_driver = false;
  return c;
}

std::unique_ptr<Call> send_pnp_call(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES caps) {
  auto c = std::make_unique<Call>();
  c->irp = IoAllocateIrp(pdo->StackSize, FALSE);
  // A plug-and-play IRP starts out as not supported. dispatch_pnp hands back the initial status
  // for minor codes it does not handle, so such a request ends with this value.
  c->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(c->irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = minor;
  if (caps) next->Parameters.DeviceCapabilities.Capabilities = caps;
  IoSetCompletionRoutine(c->irp, on_done, c.get(), TRUE, TRUE, TRUE);
  t_inside_call_driver = true;
  c->returned = IoCallDriver(pdo, c->irp);
  t_inside_call_driver = false;
  return c;
}

NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, PDEVICE_CAPABILITIES caps) {
  auto c = send_pnp_call(pdo, minor, caps);
  // A timeout is reported as STATUS_TIMEOUT in place of the IRP's status, which must not be read
  // before the completion.
  if (!c->wait()) return STATUS_TIMEOUT;
  return c->status;
}

std::unique_ptr<Call> send_power(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, ULONG state) {
  auto c = std::make_unique<Call>();
  c->irp = IoAllocateIrp(pdo->StackSize, FALSE);
  c->irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(c->irp);
  next->MajorFunction = IRP_MJ_POWER;
  next->MinorFunction = minor;
  // A wait-wake request carries a system power state in its own parameter layout, so type is
  // ignored for it. The other minor codes use type and state together.
  if (minor == IRP_MN_WAIT_WAKE) {
    next->Parameters.WaitWake.PowerState = static_cast<SYSTEM_POWER_STATE>(state);
  } else {
    next->Parameters.Power.Type = type;
    next->Parameters.Power.State.DeviceState = static_cast<DEVICE_POWER_STATE>(state);
  }
  IoSetCompletionRoutine(c->irp, on_done, c.get(), TRUE, TRUE, TRUE);
  t_inside_call_driver = true;
  c->returned = PoCallDriver(pdo, c->irp);
  t_inside_call_driver = false;
  return c;
}

// ---- URBs ------------------------------------------------------------------------------------------------------

Urb::Urb(size_t size, USHORT function) : bytes(size, 0) {
  get()->UrbHeader.Length = static_cast<USHORT>(size);
  get()->UrbHeader.Function = function;
}

// Builds a vendor request on the device. The IN direction also allows a short transfer, so fewer
// bytes than asked for are not an error.
Urb vendor(bool in, uint8_t request, void* buffer, ULONG length, uint16_t value, uint16_t index) {
  Urb u(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), URB_FUNCTION_VENDOR_DEVICE);
  auto& v = u->UrbControlVendorClassRequest;
  v.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : 0;
  v.TransferBuffer = buffer;
  v.TransferBufferLength = length;
  v.Request = request;
  v.Value = value;
  v.Index = index;
  return u;
}

// Fields not set here, such as the descriptor index and language, stay zero because Urb clears its
// bytes.
Urb descriptor(uint8_t type, void* buffer, ULONG length) {
  Urb u(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE);
  auto& d = u->UrbControlDescriptorRequest;
  d.DescriptorType = type;
  d.TransferBuffer = buffer;
  d.TransferBufferLength = length;
  return u;
}

Urb bulk(USBD_PIPE_HANDLE pipe, bool in, void* buffer, ULONG length) {
  Urb u(sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
  auto& b = u->UrbBulkOrInterruptTransfer;
  b.PipeHandle = pipe;
  // The direction flag has to match the endpoint, or submit_urb refuses the transfer. A test can
  // pass a wrong value for in to provoke that.
  b.TransferFlags = in ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_SHORT_TRANSFER_OK;
  b.TransferBuffer = buffer;
  b.TransferBufferLength = length;
  return u;
}

Urb iso(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG packet_size, void* buffer) {
  // Room for one descriptor more than the packets, as the streaming engine allocates it.
  Urb u((packets + 8) * 12, URB_FUNCTION_ISOCH_TRANSFER);
  auto& i = u->UrbIsochronousTransfer;
  i.PipeHandle = pipe;
  i.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
  i.TransferBuffer = buffer;
  // The buffer is divided evenly: 8 packets of 100 bytes give a length of 800 and offsets 0, 100,
  // up to 700. That meets the bus's rule that offsets ascend within the buffer.
  i.TransferBufferLength = packets * packet_size;
  i.NumberOfPackets = packets;
  for (ULONG p = 0; p < packets; ++p) i.IsoPacket[p].Offset = p * packet_size;
  return u;
}

// Serves both the abort and the reset of a pipe, which share one URB layout and differ only in the
// function code.
Urb pipe_request(USHORT function, USBD_PIPE_HANDLE pipe) {
  Urb u(sizeof(struct _URB_PIPE_REQUEST), function);
  u->UrbPipeRequest.PipeHandle = pipe;
  return u;
}

// ---- Fixture ---------------------------------------------------------------------------------------------------

void BusTest::SetUp() {
  // The clock's mode is set once per process, before the first test, while joining the machine is
  // repeated for each test.
  static bool configured = false;
  if (!configured) {
    platform::clock::settings s;
    s.clock_mode = platform::clock::mode::virtual_time;
    platform::clock::configure(s);
    configured = true;
  }
  platform::clock::join_machine();
  usbsim::BusOptions o;
  // Only records the arrival and reports success; no driver stack is built, so the tests talk to
  // the PDO themselves.
  o.on_arrival = [this](PDEVICE_OBJECT pdo, const usbsim::DeviceIdentity& id) {
    std::lock_guard<std::mutex> g(seen_mu);
    arrivals.push_back(id);
    arrived_pdos.push_back(pdo);
    return STATUS_SUCCESS;
  };
  o.on_gone = [this](PDEVICE_OBJECT pdo) {
    {
      // The lock covers only the list. It is released before the removal requests below, which
      // wait for their completion.
      std::lock_guard<std::mutex> g(seen_mu);
      gone_pdos.push_back(pdo);
    }
    // What plug and play does for a departed device with no open files.
    if (remove_on_gone) {
      // Surprise removal comes before the remove request. The latter is what makes the bus post
      // the deletion of a departed device's PDO.
      EXPECT_EQ(send_pnp(pdo, IRP_MN_SURPRISE_REMOVAL), STATUS_SUCCESS);
      EXPECT_EQ(send_pnp(pdo, IRP_MN_REMOVE_DEVICE), STATUS_SUCCESS);
    }
  };
  bus = std::make_unique<usbsim::Bus>(o);
  device = std::make_shared<FakeDevice>();
}

void BusTest::TearDown() {
  // The bus is destroyed before the count is taken, so that IRPs it still held have had their
  // chance to come back.
  bus.reset();
  // Every IRP a test sent has been given back and freed: nothing stays with the bus.
  EXPECT_EQ(platform::pool::irps_outstanding(), 0u);
}

// Plugs the given device, or the fixture's own if none is given, and expects success at once. The
// failed assertions return from this function only, not from the test that called it.
void BusTest::plug(uint32_t port, std::shared_ptr<FakeDevice> d) {
  if (!d) d = device;
  ASSERT_EQ(bus->plug(port, d), STATUS_SUCCESS);
  ASSERT_NE(bus->pdo(port), nullptr);
  // The fixture keeps its own copy of the configuration, which select_alternate parses later.
  config_copy[port] = d->configuration;
}

// Selects the configuration with one alternate setting, as a client driver would, and stores the
// resulting pipe handles by endpoint address for pipe().
USBD_STATUS BusTest::select_alternate(uint8_t alternate, uint32_t port) {
  auto* cfg = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(config_copy[port].data());
  // The -1 arguments match anything, so the first interface with this alternate setting is taken
  // whatever its number.
  PUSB_INTERFACE_DESCRIPTOR id = USBD_ParseConfigurationDescriptorEx(cfg, cfg, -1, alternate, -1, -1, -1);
  if (id == nullptr) return USBD_STATUS_INVALID_PARAMETER;
  // The entry with a null descriptor ends the list.
  USBD_INTERFACE_LIST_ENTRY list[2] = {{id, nullptr}, {nullptr, nullptr}};
  PURB urb = USBD_CreateConfigurationRequestEx(cfg, list);
  if (urb == nullptr) return USBD_STATUS_NO_MEMORY;
  for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i) list[0].Interface->Pipes[i].MaximumTransferSize = 0x10000;
  auto c = submit(pdo(port), urb);
  EXPECT_TRUE(c->wait());
  const USBD_STATUS status = urb->UrbHeader.Status;
  if (USBD_SUCCESS(status)) {
    // Old handles are dropped only after a successful selection; a failed one leaves the table as
    // it was.
    pipes[port].clear();
    for (ULONG i = 0; i < list[0].Interface->NumberOfPipes; ++i)
      pipes[port][list[0].Interface->Pipes[i].EndpointAddress] = list[0].Interface->Pipes[i].PipeHandle;
  }
  // The Interface pointer in the list refers to memory inside the URB, so the status and the
  // handles must be copied out before it is freed.
  ExFreePool(urb);
  return status;
}

// Gives nullptr for an endpoint that the last selected setting does not have, or if nothing has
// been selected on the port.
USBD_PIPE_HANDLE BusTest::pipe(uint8_t endpoint, uint32_t port) {
  auto it = pipes[port].find(endpoint);
  return it == pipes[port].end() ? nullptr : it->second;
}

}  // namespace usbtest
