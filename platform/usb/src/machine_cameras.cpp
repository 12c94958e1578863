// Emulated cameras on the machine's USB bus: the device source the machine plugs at boot and unplugs at
// shutdown, and the "camera" device kind. PASSIVE_LEVEL.
#include <usbsim/machine.h>

#include <platform/pnp_manager.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>

namespace usbsim::machine {

namespace {

constexpr uint32_t kPorts = 8;

std::mutex g_mu;
std::weak_ptr<Bus> g_bus;
std::map<uint32_t, std::shared_ptr<qdcemu::Camera>> g_cameras;

std::shared_ptr<Bus> acquire_bus() {
  std::lock_guard<std::mutex> g(g_mu);
  if (auto b = g_bus.lock()) return b;
  BusOptions o;
  o.ports = kPorts;
  auto b = std::make_shared<Bus>(o);
  g_bus = b;
  return b;
}

std::string hardware_id(const qdcemu::Options& o) {
  char text[48];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X", o.vendor_id, o.product_id);
  return text;
}

class CameraSource final : public platform::machine::DeviceSource {
 public:
  explicit CameraSource(Cameras what) : what_(std::move(what)) {}

  void plug() override {
    bus_ = acquire_bus();
    if (what_.driver_entry)
      platform::pnp::set_function_driver(hardware_id(what_.camera), what_.driver_entry, what_.driver_name);
    else if (!what_.driver_module.empty())
      platform::pnp::set_function_driver(hardware_id(what_.camera), what_.driver_module);
    for (unsigned i = 0; i < what_.count; ++i) {
      uint32_t port = 0;
      auto camera = std::make_shared<qdcemu::Camera>(what_.camera);
      {
        std::lock_guard<std::mutex> g(g_mu);
        for (uint32_t p = 1; p <= kPorts && port == 0; ++p)
          if (!g_cameras.count(p) && bus_->pdo(p) == nullptr) port = p;
        if (port == 0) {
          std::fprintf(stderr, "machine: no free USB port for camera %u\n", i + 1);
          return;
        }
        g_cameras[port] = camera;
      }
      const uint32_t before = bus_->enumerations(port);
      const NTSTATUS status = bus_->plug(port, camera);
      // A start that failed leaves the camera plugged (a device without a working driver); only a camera that
      // never enumerated is not there.
      if (bus_->enumerations(port) == before && status != STATUS_PENDING) {
        std::fprintf(stderr, "machine: camera on USB port %u did not enumerate (0x%08lx)\n", port,
                     static_cast<unsigned long>(status));
        std::lock_guard<std::mutex> g(g_mu);
        g_cameras.erase(port);
        continue;
      }
      ports_.push_back(port);
    }
  }

  void unplug() override {
    if (!bus_) return;
    for (uint32_t port : ports_) {
      bus_->unplug(port);
      std::lock_guard<std::mutex> g(g_mu);
      g_cameras.erase(port);
    }
    ports_.clear();
    // The bus itself stays until this source goes: the stacks of the departed cameras are removed by plug and
    // play after this, and their PDOs must still answer then.
  }

 private:
  Cameras what_;
  std::shared_ptr<Bus> bus_;
  std::vector<uint32_t> ports_;
};

// The options of the cameras of the "camera" kind: the environment's, or the defaults.
qdcemu::Options kind_options() {
  const char* text = std::getenv("QDC_CAMERA_OPTIONS");
  if (text == nullptr || *text == '\0') return {};
  try {
    return qdcemu::options_from_text(text);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "machine: QDC_CAMERA_OPTIONS ignored: %s\n", e.what());
    return {};
  }
}

[[maybe_unused]] const bool g_registered = (register_device_kind(), true);

}  // namespace

std::shared_ptr<platform::machine::DeviceSource> cameras(Cameras what) {
  return std::make_shared<CameraSource>(std::move(what));
}

Bus* bus() {
  std::lock_guard<std::mutex> g(g_mu);
  return g_bus.lock().get();
}

std::shared_ptr<qdcemu::Camera> camera(uint32_t port) {
  std::lock_guard<std::mutex> g(g_mu);
  auto it = g_cameras.find(port);
  return it == g_cameras.end() ? nullptr : it->second;
}

void register_device_kind() {
  platform::machine::register_device_kind(
      "camera",
      [] {
        Cameras what;
        what.camera = kind_options();
        return cameras(std::move(what));
      },
      true);
}

}  // namespace usbsim::machine
