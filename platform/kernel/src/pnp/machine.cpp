// The simulated machine of this process: boot (clock, PnP manager, stand-in bus, the devices of the
// configuration), orderly shutdown, the machine root, and the machine for one test. PASSIVE_LEVEL.
#include <platform/machine.h>

#include <platform/clock.h>
#include <platform/irql.h>
#include <platform/lock.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace platform::machine {

namespace {

struct Kind {
  std::function<std::shared_ptr<DeviceSource>()> make;
};

struct State {
  // Boot and shutdown, one at a time (ensure_booted may be reached from inside a boot, on the booting thread).
  // Held across the platform waits of a boot or a shutdown: a thread waiting for it blocks in a platform wait too,
  // so that it does not hold virtual time back from the timed waits of the starts and removals.
  platform::recursive_lock mutex;
  // What other threads read while a boot runs (the PnP thread reaches root() through the registry during a
  // start, while the booting thread waits for that start): never held for long.
  std::mutex info_mutex;
  bool booted = false;
  bool booting = false;
  std::string root;
  std::unique_ptr<StandInBus> bus;
  std::vector<std::shared_ptr<DeviceSource>> devices;
  std::map<std::string, Kind> kinds;
  std::string default_kind = "standin";
};

State& state() {
  static State* s = [] {
    auto* st = new State;
    st->kinds["standin"] = Kind{[] { return std::make_shared<StandInDevice>(1); }};
    return st;
  }();
  return *s;
}

void make_folders(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string part = text.substr(pos, comma - pos);
    if (!part.empty()) out.push_back(part);
    pos = comma + 1;
  }
  return out;
}

}  // namespace

void register_device_kind(const std::string& name, std::function<std::shared_ptr<DeviceSource>()> make,
                          bool make_default) {
  State& s = state();
  std::lock_guard<platform::recursive_lock> g(s.mutex);
  s.kinds[name] = Kind{std::move(make)};
  if (make_default) s.default_kind = name;
}

std::string default_root() {
  if (const char* env = std::getenv("QDC_MACHINE_ROOT"); env && *env) return env;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return std::string(home ? home : "/tmp") + "/.qdc518-machine";
}

std::string root() {
  State& s = state();
  {
    std::lock_guard<std::mutex> g(s.info_mutex);
    if (s.booted || s.booting) return s.root;
  }
  std::string r = default_root();
  static std::mutex made_mutex;
  static std::string made;  // the last default root made, so the folder is not made on every call
  std::lock_guard<std::mutex> g(made_mutex);
  if (made != r) {
    make_folders(r);
    made = r;
  }
  return r;
}

bool is_booted() {
  State& s = state();
  std::lock_guard<std::mutex> g(s.info_mutex);
  return s.booted;
}

void boot(Config config) {
  platform::assert_passive("machine boot");
  State& s = state();
  std::lock_guard<platform::recursive_lock> g(s.mutex);
  {
    std::lock_guard<std::mutex> info(s.info_mutex);
    if (s.booted || s.booting) platform::fatal("the machine is already booted");
    s.booting = true;
    s.root = config.root.empty() ? default_root() : config.root;
  }
  make_folders(s.root);

  platform::clock::settings clock;
  clock.clock_mode = config.clock == ClockMode::Virtual ? platform::clock::mode::virtual_time
                                                         : platform::clock::mode::real;
  clock.start_uptime_ms = config.clock_start_ms;
  platform::clock::configure(clock);

  pnp::start();
  s.bus = std::make_unique<StandInBus>();
  s.devices = config.devices;
  if (s.devices.empty() && config.use_default_devices) {
    std::vector<std::string> names;
    if (const char* env = std::getenv("QDC_MACHINE_DEVICES"); env && *env) {
      names = split(env);
    } else {
      names.push_back(s.default_kind);
    }
    for (const std::string& name : names) {
      auto it = s.kinds.find(name);
      if (it == s.kinds.end()) {
        std::fprintf(stderr, "machine: unknown device kind \"%s\"\n", name.c_str());
        continue;
      }
      s.devices.push_back(it->second.make());
    }
  }
  {
    std::lock_guard<std::mutex> info(s.info_mutex);
    s.booted = true;
    s.booting = false;
  }
  if (config.before_devices) config.before_devices();
  for (const auto& device : s.devices) device->plug();
}

void ensure_booted() {
  State& s = state();
  std::lock_guard<platform::recursive_lock> g(s.mutex);
  bool up;
  {
    std::lock_guard<std::mutex> info(s.info_mutex);
    up = s.booted || s.booting;
  }
  if (!up) boot(Config{});
}

void shutdown() {
  platform::assert_passive("machine shutdown");
  State& s = state();
  std::lock_guard<platform::recursive_lock> g(s.mutex);
  if (!is_booted()) return;
  // The stacks go first, in order, as a user removing each device would; then the devices leave their buses.
  pnp::remove_all();
  for (auto it = s.devices.rbegin(); it != s.devices.rend(); ++it) (*it)->unplug();
  pnp::wait_idle();
  pnp::shutdown();
  s.bus.reset();
  s.devices.clear();
  std::lock_guard<std::mutex> info(s.info_mutex);
  s.booted = false;
}

std::string make_temp_folder(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) platform::fatal("cannot create a temporary folder from %s", pattern.c_str());
  return buffer.data();
}

void remove_tree(const std::string& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

TestMachine::TestMachine() : TestMachine(Options{}) {}

TestMachine::TestMachine(Options options) {
  root_ = make_temp_folder();
  if (const char* old = std::getenv("QDC_MACHINE_ROOT")) saved_root_setting_ = old;
  ::setenv("QDC_MACHINE_ROOT", root_.c_str(), 1);
  if (options.preload) {
    registry::Store store(root_);
    options.preload(store);
  }
  Config config;
  config.root = root_;
  config.clock = options.clock;
  config.clock_start_ms = options.clock_start_ms;
  config.use_default_devices = false;
  for (int port = 1; port <= options.devices; ++port) {
    config.devices.push_back(std::make_shared<StandInDevice>(port));
  }
  for (const auto& more : options.more_devices) config.devices.push_back(more);
  config.before_devices = [options] {
    if (options.driver_entry) {
      pnp::set_function_driver(StandInBus::kHardwareId, options.driver_entry, options.driver_name);
    } else if (!options.driver.empty()) {
      pnp::set_function_driver(StandInBus::kHardwareId, options.driver);
    }
  };
  boot(config);
  running_ = true;
}

void TestMachine::shutdown() {
  if (!running_) return;
  running_ = false;
  platform::machine::shutdown();
}

TestMachine::~TestMachine() {
  shutdown();
  if (saved_root_setting_) {
    ::setenv("QDC_MACHINE_ROOT", saved_root_setting_->c_str(), 1);
  } else {
    ::unsetenv("QDC_MACHINE_ROOT");
  }
  remove_tree(root_);
}

}  // namespace platform::machine
