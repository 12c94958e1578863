// The camera as a device on the simulated bus: one entry for control requests (standard requests, then the
// vendor command table), one for each kind of data transfer, and the test and tool API. Every entry takes the
// state's lock, so the bus thread and a test's thread can both talk to the camera.
#include "state.h"

#include <algorithm>

namespace qdcemu {
namespace {

// Routes host traffic to the register, patch, storage and video handlers, which share one
// CameraState. Control requests are sorted by type, and vendor ones then go through a table that
// fixes the direction of each code. Data transfers first pass the configuration and alternate
// setting checks. Status packets from the patch loader and the buttons meet in one queue, which
// in() drains from the front. The free functions here take no lock and rely on the calling entry
// to hold it.
enum class Direction { In, Out, Either };

// Several codes may share one handler, as vendor_storage does, so such a handler can tell them
// apart only by setup.bRequest.
struct VendorCommand {
  uint8_t request;
  Direction direction;
  Reply (*handler)(CameraState&, const SetupPacket&, std::span<uint8_t>);
};

// The commands the camera knows. 0x85 and 0x87 carry no data stage and are taken in either direction: clients
// that derive the direction from bit 7 of the request code send them as IN requests.
constexpr VendorCommand kVendorCommands[] = {
    {request::kWriteRegisters, Direction::Out, vendor_write_registers},
    {request::kReadRegisters, Direction::In, vendor_read_registers},
    {request::kCameraInfo, Direction::In, vendor_camera_info},
    {request::kPatchHeader, Direction::Out, vendor_patch_header},
    {request::kStorageId, Direction::In, vendor_storage},
    {request::kFreeSpace, Direction::In, vendor_storage},
    {request::kObjectCount, Direction::In, vendor_storage},
    {request::kStatus, Direction::In, vendor_storage},
    {request::kObjectIds, Direction::Either, vendor_storage},
    {request::kFormatStorage, Direction::Either, vendor_storage},
    {request::kDeleteObject, Direction::Out, vendor_storage},
    {request::kOpenObject, Direction::Out, vendor_storage},
    {request::kReadObject, Direction::Out, vendor_storage},
    {request::kStorageInfo, Direction::Out, vendor_storage},
    {request::kCloseObject, Direction::Out, vendor_storage},
    {request::kObjectInfo, Direction::Out, vendor_storage},
};

// The result points into the static table, so it stays valid; null means an unknown code, which
// vendor_request answers with a stall.
const VendorCommand* find_command(uint8_t request) {
  for (const auto& c : kVendorCommands)
    if (c.request == request) return &c;
  return nullptr;
}

void log_request(CameraState& s, const SetupPacket& setup, std::span<const uint8_t> data, bool stalled) {
  // A full log drops its older half, so that a long run keeps its latest entries at little cost.
  if (s.request_log.size() >= CameraState::kLogDepth)
    s.request_log.erase(s.request_log.begin(), s.request_log.begin() + CameraState::kLogDepth / 2);
  s.request_log.push_back({setup, std::vector<uint8_t>(data.begin(), data.end()), stalled});
}

// The reply starts as a stall and changes only when a handler runs, so refused requests are logged
// too. For example, code 0x81 with bmRequestType 0xC0 reaches its handler, while 0x40 has the
// wrong direction and stalls.
Reply vendor_request(CameraState& s, const SetupPacket& setup, std::span<uint8_t> data) {
  const bool in = (setup.bmRequestType & 0x80) != 0;
  const VendorCommand* c = find_command(setup.bRequest);
  Reply r = stall();
  // The low five bits are the recipient; only 0, the device itself, is served.
  if ((setup.bmRequestType & 0x1F) == 0 && c && !s.faults.stall_requests.count(setup.bRequest) &&
      (c->direction == Direction::Either || (c->direction == Direction::In) == in)) {
    if (in && c->direction == Direction::Either) {
      r = c->handler(s, setup, data);
      r.length = 0;  // no data stage
    } else {
      r = c->handler(s, setup, data);
    }
  }
  // An IN request logs the bytes the camera returned, and none unless it was acknowledged. An OUT
  // request logs what the host sent even when it stalled.
  const size_t logged = in ? (r.handshake == Handshake::Ack ? r.length : 0) : std::min<size_t>(setup.wLength, data.size());
  log_request(s, setup, data.first(std::min(logged, data.size())), r.handshake == Handshake::Stall);
  return r;
}

// Shared by construction, reset and power cycle. Pending status packets are dropped, but the
// button mask is left alone, so a button held across a reset still counts as held. The faults and
// both logs also survive.
void power_up(CameraState& s) {
  s.usb = UsbState{};
  patch_reset(s);
  registers_power_up(s);
  storage_power_up(s);
  s.interrupt.queue.clear();
  video_stop(s);
}

}  // namespace

void queue_interrupt(CameraState& s, std::vector<uint8_t> packet) {
  if (s.interrupt.queue.size() >= InterruptState::kDepth) return;  // the status FIFO is full: the event is lost
  s.interrupt.queue.push_back(std::move(packet));
}

Camera::Camera(Options options) : state_(std::make_unique<CameraState>(std::move(options))) {
  // The parameter has been moved from, so the content must be read from state_->options. Loading
  // comes before power_up, which also sets up the storage.
  storage_load(*state_, state_->options.content);
  state_->options.content = Content{};  // the storage holds the objects now
  power_up(*state_);
}

Camera::~Camera() = default;

// An accepted patch starts to run here, because power_up calls patch_reset; an unfinished upload
// is forgotten.
void Camera::reset() {
  std::lock_guard g(state_->lock);
  power_up(*state_);
  interrupt_ready();
}

Reply Camera::control(const SetupPacket& setup, std::span<uint8_t> data) {
  std::lock_guard g(state_->lock);
  CameraState& s = *state_;
  // Tested before anything else, so a silent camera neither logs a request nor changes state.
  if (s.faults.silent) return nak();
  interrupt_ready();  // a request may change what the status endpoint answers (configuration, setting, halt)
  // Bits 5-6 give the request type: 0xC0 >> 5 is 6, and 6 & 3 is 2, a vendor request. Class
  // requests (1) stall without reaching the log.
  switch ((setup.bmRequestType >> 5) & 3) {
    case 0:
      return standard_request(s, setup, data);
    case 2:
      return vendor_request(s, setup, data);
    default:
      return stall();
  }
}

Reply Camera::in(uint8_t endpoint, std::span<uint8_t> room) {
  std::lock_guard g(state_->lock);
  CameraState& s = *state_;
  if (s.faults.silent) return nak();
  if (s.usb.configuration == 0 || !endpoint_in_alternate(s.usb.alternate, endpoint) || (endpoint & 0x80) == 0 ||
      endpoint == kEndpointIsoIn || s.usb.halted.count(endpoint))
    return stall();
  if (endpoint == kEndpointBulkIn) {
    // Storage replies and video share this pipe. A pending reply goes first, so video packets
    // cannot land in the middle of it.
    if (storage_reply_pending(s)) return storage_bulk_in(s, room);
    if (s.usb.alternate == 1 && video_powered(s)) return video_bulk_packet(s, room);
    return nak();
  }
  // Interrupt status endpoint.
  if (s.interrupt.queue.empty()) return nak();
  const auto packet = std::move(s.interrupt.queue.front());
  s.interrupt.queue.pop_front();
  // The packet has already left the queue, so whatever does not fit in the room is lost.
  const size_t n = std::min(packet.size(), room.size());
  std::copy_n(packet.begin(), n, room.begin());
  return ack(n);
}

Reply Camera::out(uint8_t endpoint, std::span<const uint8_t> packet) {
  std::lock_guard g(state_->lock);
  CameraState& s = *state_;
  if (s.faults.silent) return nak();
  if (s.usb.configuration == 0 || endpoint != kEndpointBulkOut || !endpoint_in_alternate(s.usb.alternate, endpoint) ||
      s.usb.halted.count(endpoint) || packet.size() > kBulkPacketSize)
    return stall();
  const Reply reply = patch_bulk_out(s, packet);
  if (!s.interrupt.queue.empty()) interrupt_ready();  // the patch's acknowledgement
  return reply;
}

size_t Camera::isochronous_in(uint8_t endpoint, uint32_t frame, std::span<uint8_t> room) {
  std::lock_guard g(state_->lock);
  CameraState& s = *state_;
  // Isochronous transfers have no handshake, so a refused read gives 0 bytes instead of a stall.
  if (endpoint != kEndpointIsoIn || s.usb.configuration == 0 || !endpoint_in_alternate(s.usb.alternate, endpoint))
    return 0;
  return video_iso_packet(s, frame, room);
}

void Camera::start_of_frame(uint32_t frame) {
  std::lock_guard g(state_->lock);
  state_->video.last_sof = frame;
}

namespace {

// One status packet per change: the mask of the buttons that changed and the new state of all of them.
void change_buttons(CameraState& s, uint16_t state) {
  InterruptState& i = s.interrupt;
  // XOR leaves the bits that differ: going from 0x0001 to 0x0003 gives 0x0002. Pressing a button
  // already held gives 0 and queues nothing.
  const uint16_t changed = static_cast<uint16_t>(i.buttons ^ state);
  if (!changed) return;
  // Stored before queueing, so the state stays right even when a full queue loses the packet.
  i.buttons = state;
  // Both masks go low byte first, unlike the big-endian numbers of the control data stages.
  // Pressing button 9 alone sends 02 00 00 02 00 02.
  queue_interrupt(s, {intr::kButtons, 0, static_cast<uint8_t>(changed), static_cast<uint8_t>(changed >> 8),
                      static_cast<uint8_t>(state), static_cast<uint8_t>(state >> 8)});
}

}  // namespace

void Camera::press_button(unsigned button) {
  std::lock_guard g(state_->lock);
  if (button > 15) return;
  change_buttons(*state_, static_cast<uint16_t>(state_->interrupt.buttons | 1u << button));
  interrupt_ready();
}

void Camera::release_button(unsigned button) {
  std::lock_guard g(state_->lock);
  if (button > 15) return;
  change_buttons(*state_, static_cast<uint16_t>(state_->interrupt.buttons & ~(1u << button)));
  interrupt_ready();
}

// Several buttons may change in one packet: 0x0003 to 0x0004 reports the changed mask 0x0007.
void Camera::set_buttons(uint16_t state) {
  std::lock_guard g(state_->lock);
  change_buttons(*state_, state);
  interrupt_ready();
}

// No lighting state is kept, so repeating a value queues another packet.
void Camera::set_lighting(Lighting lighting) {
  std::lock_guard g(state_->lock);
  queue_interrupt(*state_, {intr::kStatus, 0, static_cast<uint8_t>(lighting), 0, 0, 0});
  interrupt_ready();
}

// The content is not checked, so a test can send unknown packet types; bytes past the eighth are
// cut off.
void Camera::queue_interrupt_packet(std::span<const uint8_t> packet) {
  std::lock_guard g(state_->lock);
  const size_t n = std::min<size_t>(packet.size(), kInterruptPacketSize);
  queue_interrupt(*state_, std::vector<uint8_t>(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(n)));
  interrupt_ready();
}

void Camera::power_cycle() {
  std::lock_guard g(state_->lock);
  // Must come before power_up, or patch_reset would promote a pending patch to running. Unlike
  // reset(), this also forgets the patch already running.
  state_->patch = PatchState{};
  power_up(*state_);
  interrupt_ready();
}

void Camera::set_faults(const Faults& faults) {
  std::lock_guard g(state_->lock);
  state_->faults = faults;
  interrupt_ready();
}

Faults Camera::faults() const {
  std::lock_guard g(state_->lock);
  return state_->faults;
}

// The halt lasts at least until the next power_up, which replaces the USB state, unless a request
// clears it sooner.
void Camera::halt_endpoint(uint8_t endpoint) {
  std::lock_guard g(state_->lock);
  state_->usb.halted.insert(endpoint);
  interrupt_ready();
}

// Reads the stored cell, not register_read, so it uses up no boot read and does not advance the
// patch name. Computed values such as the sensor ready bit therefore do not show here.
uint8_t Camera::register_value(Bank bank, uint8_t reg) const {
  std::lock_guard g(state_->lock);
  return state_->regs.bank[static_cast<uint8_t>(bank) % kBankCount][reg];
}

// Includes attempted writes to read-only registers, since they are logged before being refused.
std::vector<RegisterWrite> Camera::register_writes() const {
  std::lock_guard g(state_->lock);
  return state_->register_log;
}

std::vector<VendorRequestRecord> Camera::vendor_requests() const {
  std::lock_guard g(state_->lock);
  return state_->request_log;
}

void Camera::clear_logs() {
  std::lock_guard g(state_->lock);
  state_->register_log.clear();
  state_->request_log.clear();
}

std::array<uint8_t, kCameraInfoSize> Camera::camera_info() const {
  std::lock_guard g(state_->lock);
  // The qualifier is needed: inside the class, the plain name would find this member instead of
  // the free function.
  return qdcemu::camera_info(*state_);
}

PatchRecord Camera::patch() const {
  std::lock_guard g(state_->lock);
  return state_->patch.record;
}

uint8_t Camera::configuration() const {
  std::lock_guard g(state_->lock);
  return state_->usb.configuration;
}

uint8_t Camera::alternate() const {
  std::lock_guard g(state_->lock);
  return state_->usb.alternate;
}

// Leaves the status in place, whereas the host's status request clears it.
uint16_t Camera::storage_status() const {
  std::lock_guard g(state_->lock);
  return state_->storage.status;
}

uint16_t Camera::button_state() const {
  std::lock_guard g(state_->lock);
  return state_->interrupt.buttons;
}

// Returns a copy made under the lock, so later storage commands do not alter the caller's list.
std::vector<StoredObject> Camera::objects() const {
  std::lock_guard g(state_->lock);
  return state_->storage.objects;
}

VideoStats Camera::video_stats() const {
  std::lock_guard g(state_->lock);
  return state_->video.stats;
}

std::vector<uint8_t> Camera::device_descriptor() const {
  std::lock_guard g(state_->lock);
  return build_device_descriptor(state_->options);
}

std::vector<uint8_t> Camera::configuration_descriptor() const {
  std::lock_guard g(state_->lock);
  const auto d = qdcemu::configuration_descriptor(state_->options.layout);
  return {d.begin(), d.end()};
}

}  // namespace qdcemu
