// The PnP manager: device nodes, function-driver loading, the PnP thread that sends every PnP request (PASSIVE,
// one at a time), the request sequences, and the device interfaces user mode finds. The tables are guarded by
// one mutex that is never held while a request is sent.
#include <platform/pnp_manager.h>

#include <platform/drivers.h>
#include <platform/io_request.h>
#include <platform/irql.h>
#include <platform/registry_store.h>
#include <platform/text.h>
#include <platform/thread.h>

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "pnp_internal.h"

#ifndef STATUS_DRIVER_ENTRYPOINT_NOT_FOUND
// These two status codes are defined here only when the platform headers do not already provide
// them.
#define STATUS_DRIVER_ENTRYPOINT_NOT_FOUND ((NTSTATUS)0xC0000263L)
#endif
#ifndef STATUS_DRIVER_UNABLE_TO_LOAD
#define STATUS_DRIVER_UNABLE_TO_LOAD ((NTSTATUS)0xC000026CL)
#endif

namespace platform::pnp {

namespace {

// Used by driver_for when no choice is registered for a hardware id.
constexpr const char* kDefaultModule = "QDC518.sys";
// Ends in a backslash so that a driver's stem can be appended directly to form its service key.
constexpr const char* kServicesPath = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

// Lowers only the ASCII letters and leaves other bytes alone, so UTF-8 sequences survive and the
// result has the same length as the input. open_interface relies on that length when it cuts the
// file name out of the unfolded path.
std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::u16string widen(std::string_view text) { return platform::text::utf16_from_utf8(text); }

// What to use as the function driver of a hardware id. The kind decides which fields count: Module
// uses module, Entry uses entry and name, and Object uses object alone.
struct DriverChoice {
  enum class Kind { Module, Entry, Object } kind = Kind::Module;
  std::string module;
  PDRIVER_INITIALIZE entry = nullptr;
  std::string name;
  PDRIVER_OBJECT object = nullptr;
};

// A driver in use by the manager. Nodes hold raw pointers to it, so the table keeps each one in a
// unique_ptr and the address stays the same when the vector grows. The two strings live here
// because the driver is created from pointers into them.
struct LoadedDriver {
  std::string key;  // how choices find it again
  void* library = nullptr;
  PDRIVER_OBJECT object = nullptr;
  bool owned = true;  // created (and so unloaded) by the manager
  std::u16string name;
  std::u16string registry_path;
};

// The manager's record of one PDO. The state follows the stack of drivers, while present follows
// the bus, and the two change separately: a removed stack can still have its device on the bus,
// and a device that has left can still have a stack waiting for its files to close.
struct Node {
  PDEVICE_OBJECT pdo = nullptr;
  DeviceIdentity id;
  DeviceState state = DeviceState::Unknown;
  DeviceState before_query = DeviceState::Started;  // where a cancelled query returns to
  bool present = false;
  // Set by depart when files are still open; the last file_closed then queues the final removal.
  bool remove_when_closed = false;
  size_t open_files = 0;
  // Null until AddDevice has succeeded, and again once remove_stack has run; unload_if_unused
  // counts a driver as used while a node points to it.
  LoadedDriver* driver = nullptr;
  DEVICE_CAPABILITIES caps{};
  RemovedCallback on_removed;
};

// One registered interface. It is tied to its device by instance id and not by a node pointer, so
// the entry outlives the node, and a device that returns under the same id finds its old
// registration again.
struct Interface {
  GUID guid{};
  std::string instance_key;  // folded instance id
  std::string link;          // "\??\...", UTF-8
  std::string user_path;     // "\\?\..."
  bool enabled = false;
};

// True while a function driver's stack stands on the PDO, which includes a surprise-removed one
// still waiting for IRP_MN_REMOVE_DEVICE. Unknown and Removed fall to the default and give false.
bool stack_alive(DeviceState s) {
  switch (s) {
    case DeviceState::Added:
    case DeviceState::Started:
    case DeviceState::StopQueried:
    case DeviceState::Stopped:
    case DeviceState::RemoveQueried:
    case DeviceState::SurpriseRemoved:
      return true;
    default:
      return false;
  }
}

struct Manager {
  std::mutex mutex;
  std::map<PDEVICE_OBJECT, Node> nodes;
  std::vector<Interface> interfaces;
  std::map<std::string, DriverChoice> choices;  // by folded hardware id
  std::vector<std::unique_ptr<LoadedDriver>> drivers;
  // A history for each device in the order of recording, so the newest entry of a type is found
  // from the back.
  std::map<PDEVICE_OBJECT, std::vector<PowerStateRecord>> power_records;
  unsigned power_started = 0;

  std::deque<std::function<void()>> queue;
  // An auto-reset event: several sets before the thread wakes merge into one, which is why the
  // thread empties the queue before it waits again.
  KEVENT work_ready;
  bool running = false;
  // Honoured only once the queue is empty, so work queued before the stop still runs.
  bool stop_requested = false;
  platform::thread thread;
};

Manager& manager() {
  static Manager* m = new Manager;  // never destroyed: threads may still look at it during exit
  return *m;
}

// Lets run_on_pnp_thread and wait_idle notice that they are already on the PnP thread, where
// waiting for queued work would never end.
thread_local bool t_on_pnp_thread = false;

// The caller holds the mutex. The pointer must not be kept past the unlock, since remove_stack may
// erase the node; look it up again after each request sent.
Node* find_node(Manager& m, PDEVICE_OBJECT pdo) {
  auto it = m.nodes.find(pdo);
  return it == m.nodes.end() ? nullptr : &it->second;
}

// The caller holds the mutex and passes an id that is already folded, because only the node's side
// is folded here.
Node* find_node_by_instance(Manager& m, const std::string& instance_key) {
  for (auto& [pdo, node] : m.nodes) {
    if (fold(node.id.instance_id) == instance_key) return &node;
  }
  return nullptr;
}

// Walks down to the lowest device object, which for a device stack is the PDO that keys the node
// table. A file may be opened on an upper device, so the file counters need this step.
PDEVICE_OBJECT bottom_of(PDEVICE_OBJECT device) {
  while (PDEVICE_OBJECT lower = platform::drivers::lower_device(device)) device = lower;
  return device;
}

// ---- The PnP thread ---------------------------------------------------------------------------------------

void enqueue(std::function<void()> work) {
  Manager& m = manager();
  {
    std::lock_guard<std::mutex> g(m.mutex);
    // Without the thread nobody would take the item, and a caller waiting for its result would
    // hang.
    if (!m.running) platform::fatal("PnP request queued while the PnP manager is not running");
    m.queue.push_back(std::move(work));
  }
  // Signalled after the lock is released, so the woken thread does not run straight into a held
  // mutex.
  KeSetEvent(&m.work_ready, 0, FALSE);
}

// Takes one item at a time and runs it with the mutex released, because the items lock the tables
// themselves and send requests to drivers. It leaves only when the queue is empty and a stop was
// requested.
void pnp_thread_body() {
  Manager& m = manager();
  t_on_pnp_thread = true;
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard<std::mutex> g(m.mutex);
      if (!m.queue.empty()) {
        work = std::move(m.queue.front());
        m.queue.pop_front();
      } else if (m.stop_requested) {
        break;
      }
    }
    if (work) {
      work();
      continue;
    }
    // An item queued between the check above and this wait is not lost: the event stays set until
    // a wait consumes it, and the loop then looks at the queue again.
    KeWaitForSingleObject(&m.work_ready, Executive, KernelMode, FALSE, nullptr);
  }
}

// Runs `work` on the PnP thread and waits for its status; from the PnP thread itself or above PASSIVE_LEVEL it
// is only queued (STATUS_PENDING).
NTSTATUS run_on_pnp_thread(std::function<NTSTATUS()> work) {
  // Waiting here on the PnP thread would block the only thread that can run the work, and a
  // blocking wait is not allowed above PASSIVE_LEVEL. The status of work queued this way is
  // dropped.
  if (t_on_pnp_thread || KeGetCurrentIrql() != PASSIVE_LEVEL) {
    enqueue([work] { work(); });
    return STATUS_PENDING;
  }
  struct Sync {
    KEVENT done;
    NTSTATUS status = STATUS_PENDING;
  };
  // Shared by the waiter and the queued item, so the event still exists while KeSetEvent finishes,
  // even if the waiter has already woken and returned.
  auto sync = std::make_shared<Sync>();
  KeInitializeEvent(&sync->done, NotificationEvent, FALSE);
  enqueue([sync, work] {
    sync->status = work();
    KeSetEvent(&sync->done, 0, FALSE);
  });
  KeWaitForSingleObject(&sync->done, Executive, KernelMode, FALSE, nullptr);
  return sync->status;
}

// ---- Sending PnP requests ---------------------------------------------------------------------------------

NTSTATUS NTAPI on_request_done(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
  // Stops completion processing here, so the IRP still belongs to the sender, which reads its
  // status and then frees it.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends one PnP request to the top of the PDO's stack and waits for its completion. PnP thread only.
NTSTATUS send_pnp(PDEVICE_OBJECT pdo, UCHAR minor, DEVICE_CAPABILITIES* caps = nullptr,
                  ULONG_PTR* information = nullptr) {
  platform::assert_passive("PnP request");
  // The reference keeps the top device object alive while the request is under way, including a
  // removal that takes the stack apart. It is dropped on both ways out.
  PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
  // One stack location is needed for each driver the request may pass through, and the top
  // device's StackSize holds that depth.
  PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
  if (irp == nullptr) {
    ObDereferenceObject(top);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;  // what a PnP request carries until a driver answers it
  irp->IoStatus.Information = 0;
  PIO_STACK_LOCATION location = IoGetNextIrpStackLocation(irp);
  location->MajorFunction = IRP_MJ_PNP;
  location->MinorFunction = minor;
  if (minor == IRP_MN_QUERY_CAPABILITIES) location->Parameters.DeviceCapabilities.Capabilities = caps;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // The three TRUE flags call the routine on success, error and cancel alike. The event lives on
  // this stack frame, so the function must not return before the request has completed.
  IoSetCompletionRoutine(irp, on_request_done, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = IoCallDriver(top, irp);
  // A pending request is waited for. With any other return value the request has to be complete
  // already, because the IRP is read and freed below.
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  } else if (KeReadStateEvent(&done) == 0) {
    platform::fatal("PnP request (minor 0x%02x) returned 0x%08lx without being completed", minor,
                    static_cast<unsigned long>(status));
  }
  // The final status is the one in the IRP; IoCallDriver may have returned just STATUS_PENDING.
  status = irp->IoStatus.Status;
  if (information) *information = irp->IoStatus.Information;
  IoFreeIrp(irp);
  ObDereferenceObject(top);
  return status;
}

// ---- Function drivers -------------------------------------------------------------------------------------

std::string find_module_file(const std::string& folder, const std::string& file_name) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return {};
  std::string found;
  while (dirent* entry = ::readdir(dir)) {
    if (::strcasecmp(entry->d_name, file_name.c_str()) == 0) {
      found = folder + "/" + entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// Cuts at the last dot: "QDC518.sys" gives "QDC518", "a.b.sys" gives "a.b", and a name without a
// dot is kept whole.
std::string stem_of(const std::string& file_name) {
  size_t dot = file_name.rfind('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

// Makes the driver object and calls its entry with the service key (created when missing) as registry path.
NTSTATUS create_loaded_driver(LoadedDriver* d, const std::string& stem, PDRIVER_INITIALIZE entry) {
  d->name = widen("\\Driver\\" + stem);
  std::string service = kServicesPath + stem;
  d->registry_path = widen(service);
  registry::machine_store()->create_key(service, true);
  UNICODE_STRING path;
  path.Buffer = d->registry_path.data();
  // The length is in bytes and leaves out the terminator. For the stem "QDC518" the path has 52 +
  // 6 = 58 units, so Length is 116.
  path.Length = static_cast<USHORT>(d->registry_path.size() * sizeof(WCHAR));
  path.MaximumLength = path.Length;
  return platform::drivers::create_driver(d->name.c_str(), entry, &path, &d->object);
}

// The function driver for a hardware id, loaded when needed. PnP thread only.
LoadedDriver* driver_for(const std::string& hardware_id, NTSTATUS* status) {
  Manager& m = manager();
  DriverChoice choice;
  {
    std::lock_guard<std::mutex> g(m.mutex);
    auto it = m.choices.find(fold(hardware_id));
    if (it != m.choices.end()) {
      // The choice is copied, so the mutex can be released before a module is loaded and its entry
      // runs.
      choice = it->second;
    } else {
      choice.module = kDefaultModule;
    }
  }
  // The key decides which choices share one loaded driver. Two hardware ids that name "QDC518.sys"
  // and "qdc518.SYS" both give "module:qdc518.sys" and so get the same driver object. For an entry
  // only the name counts, so different entry functions need different names.
  std::string key;
  switch (choice.kind) {
    case DriverChoice::Kind::Module: key = "module:" + fold(choice.module); break;
    case DriverChoice::Kind::Entry: key = "entry:" + fold(choice.name); break;
    case DriverChoice::Kind::Object: key = "object:" + std::to_string(reinterpret_cast<uintptr_t>(choice.object)); break;
  }
  {
    std::lock_guard<std::mutex> g(m.mutex);
    for (auto& d : m.drivers) {
      // The status is not written on this path, so the caller must start it as a success, as
      // arrive does.
      if (d->key == key) return d.get();
    }
  }
  auto d = std::make_unique<LoadedDriver>();
  d->key = key;
  switch (choice.kind) {
    case DriverChoice::Kind::Object:
      d->object = choice.object;
      // The driver object came from outside, so it is only used here; unload_if_unused drops the
      // record without unloading the driver.
      d->owned = false;
      *status = STATUS_SUCCESS;
      break;
    case DriverChoice::Kind::Entry:
      *status = create_loaded_driver(d.get(), choice.name, choice.entry);
      break;
    case DriverChoice::Kind::Module: {
      std::string file = find_module_file(system_folder(), choice.module);
      if (file.empty()) {
        std::fprintf(stderr, "pnp: no driver module %s in %s\n", choice.module.c_str(), system_folder().c_str());
        *status = STATUS_DRIVER_UNABLE_TO_LOAD;
        return nullptr;
      }
      // RTLD_NOW resolves the functions at load time, so a missing import fails here and not in
      // the middle of a request. RTLD_LOCAL keeps the module's symbols from serving libraries
      // loaded later.
      d->library = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (d->library == nullptr) {
        std::fprintf(stderr, "pnp: cannot load %s: %s\n", file.c_str(), ::dlerror());
        *status = STATUS_DRIVER_UNABLE_TO_LOAD;
        return nullptr;
      }
      auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(::dlsym(d->library, "DriverEntry"));
      if (entry == nullptr) {
        std::fprintf(stderr, "pnp: %s has no DriverEntry\n", file.c_str());
        ::dlclose(d->library);
        *status = STATUS_DRIVER_ENTRYPOINT_NOT_FOUND;
        return nullptr;
      }
      *status = create_loaded_driver(d.get(), stem_of(choice.module), entry);
      // A driver whose entry failed is not kept: the module is closed here and the record goes
      // with d on return. The next arrival therefore tries the load afresh.
      if (!NT_SUCCESS(*status)) ::dlclose(d->library);
      break;
    }
  }
  if (!NT_SUCCESS(*status)) return nullptr;
  std::lock_guard<std::mutex> g(m.mutex);
  // Only a driver whose setup succeeded enters the table. The unique_ptr is moved, so the returned
  // pointer stays valid until unload_if_unused or shutdown removes the entry.
  m.drivers.push_back(std::move(d));
  return m.drivers.back().get();
}

// How long the shutdown waits for the device objects of a driver that are already deleted but still referenced.
constexpr int k_shutdown_device_wait_ms = 10000;

// Unloads a driver the manager loaded once it has no device object left (DriverUnload, then the module closed).
void unload_if_unused(LoadedDriver* d, bool force_report = false) {
  Manager& m = manager();
  {
    std::lock_guard<std::mutex> g(m.mutex);
    for (auto& [pdo, node] : m.nodes) {
      if (node.driver == d) return;
    }
  }
  if (d->owned) {
    // A removed device whose driver still has requests out (held by a bus that never gave them back) stays
    // referenced by its driver until they come back: its code must stay loaded until then. At shutdown the
    // devices have just left their buses, which gives such requests back; they are given a moment to.
    for (int waited = 0; force_report && d->object->DeviceObject == nullptr &&
                         platform::drivers::device_objects(d->object) != 0 && waited < k_shutdown_device_wait_ms;
         ++waited) {
      LARGE_INTEGER pause;
      pause.QuadPart = -10000;
      KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
    if (d->object->DeviceObject != nullptr || platform::drivers::device_objects(d->object) != 0) {
      if (force_report) std::fprintf(stderr, "pnp: driver still has device objects at shutdown; not unloaded\n");
      return;
    }
    platform::drivers::unload_driver(d->object);
    if (d->library) ::dlclose(d->library);
  }
  std::lock_guard<std::mutex> g(m.mutex);
  std::erase_if(m.drivers, [d](const auto& p) { return p.get() == d; });
}

// ---- Steps of the sequences (PnP thread) ------------------------------------------------------------------

void set_state(PDEVICE_OBJECT pdo, DeviceState state) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  if (Node* n = find_node(m, pdo)) n->state = state;
}

// A PDO without a node reads as Unknown, which in_state refuses unless a caller lists that state.
DeviceState get_state(PDEVICE_OBJECT pdo) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  Node* n = find_node(m, pdo);
  return n ? n->state : DeviceState::Unknown;
}

// IRP_MN_REMOVE_DEVICE, then the device's interfaces are disabled and its driver unloaded when unused; a node
// whose device has left the bus is forgotten (its bus deletes the PDO on this request).
NTSTATUS remove_stack(PDEVICE_OBJECT pdo) {
  Manager& m = manager();
  LoadedDriver* driver = nullptr;
  std::string instance_key;
  {
    std::lock_guard<std::mutex> g(m.mutex);
    Node* n = find_node(m, pdo);
    if (n == nullptr) return STATUS_NO_SUCH_DEVICE;
    // Set before the request goes out, so that open_interface and present_interfaces stop offering
    // the device while its stack is being taken down.
    n->state = DeviceState::Removed;
    n->remove_when_closed = false;
    // Copied now because the node's identity is needed again after the request, when the lock has
    // been released in between.
    instance_key = fold(n->id.instance_id);
  }
  NTSTATUS status = send_pnp(pdo, IRP_MN_REMOVE_DEVICE);
  bool forget = false;
  RemovedCallback on_removed;
  {
    std::lock_guard<std::mutex> g(m.mutex);
    // The entries are only disabled, not erased, so that a later registration of the same
    // interface finds them.
    for (Interface& i : m.interfaces) {
      if (i.instance_key == instance_key) i.enabled = false;
    }
    Node* n = find_node(m, pdo);
    if (n == nullptr) return status;
    driver = n->driver;
    // Cleared before unload_if_unused below, which would otherwise count this node as a user of
    // the driver.
    n->driver = nullptr;
    // A device still on its bus keeps its node in the Removed state, so that depart can later tell
    // the bus to let the PDO go. One that has left is erased here.
    forget = !n->present;
    if (forget) {
      // Moved out before the node is erased and called after the lock is released, so the callback
      // may call back into the manager.
      on_removed = std::move(n->on_removed);
      m.nodes.erase(pdo);
      m.power_records.erase(pdo);
    }
  }
  if (driver) unload_if_unused(driver);
  if (on_removed) on_removed(pdo);
  return status;
}

// Brings a new device up: node, driver, AddDevice, capabilities, start. A failure before AddDevice
// succeeds leaves the node in the Unknown state with no driver; a later failure takes the stack
// down through remove_stack. The node stays in both cases, since the device is still on its bus.
NTSTATUS arrive(PDEVICE_OBJECT pdo, const DeviceIdentity& id, const RemovedCallback& on_removed) {
  Manager& m = manager();
  {
    std::lock_guard<std::mutex> g(m.mutex);
    Node& n = m.nodes[pdo];
    // A second arrival is refused while a stack stands on the PDO. A new node, or one that was
    // removed or never started, is filled from scratch.
    if (stack_alive(n.state)) return STATUS_INVALID_DEVICE_STATE;
    n = Node{};
    n.pdo = pdo;
    n.id = id;
    n.present = true;
    n.on_removed = on_removed;
  }
  NTSTATUS status = STATUS_SUCCESS;
  LoadedDriver* driver = driver_for(id.hardware_id, &status);
  if (driver == nullptr) return status;
  PDRIVER_ADD_DEVICE add_device =
      driver->object->DriverExtension ? driver->object->DriverExtension->AddDevice : nullptr;
  // A driver without an AddDevice routine cannot join a stack. It may have been loaded just for
  // this device, so it is released again if nothing else uses it.
  if (add_device == nullptr) {
    unload_if_unused(driver);
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  status = add_device(driver->object, pdo);
  if (!NT_SUCCESS(status)) {
    unload_if_unused(driver);
    return status;
  }
  {
    std::lock_guard<std::mutex> g(m.mutex);
    Node* n = find_node(m, pdo);
    // Recorded only after AddDevice succeeded: from here on the node keeps the driver loaded and a
    // failure must go through remove_stack.
    n->driver = driver;
    n->state = DeviceState::Added;
  }
  DEVICE_CAPABILITIES caps{};
  // The drivers fill this structure in place, so it is prepared before the request is sent.
  caps.Size = sizeof caps;
  caps.Version = 1;
  caps.Address = 0xFFFFFFFF;
  caps.UINumber = 0xFFFFFFFF;
  // The capabilities are asked for before the start, and a failure here skips the start and ends
  // in the same removal as a failed start.
  status = send_pnp(pdo, IRP_MN_QUERY_CAPABILITIES, &caps);
  if (NT_SUCCESS(status)) {
    {
      std::lock_guard<std::mutex> g(m.mutex);
      find_node(m, pdo)->caps = caps;
    }
    status = send_pnp(pdo, IRP_MN_START_DEVICE);
  }
  if (!NT_SUCCESS(status)) {
    // The stack already exists, so it has to see IRP_MN_REMOVE_DEVICE. The caller still gets the
    // status that caused the removal.
    remove_stack(pdo);
    return status;
  }
  set_state(pdo, DeviceState::Started);
  return status;
}

// Handles a device that has left its bus. With no open files the stack is removed at once;
// otherwise it gets the surprise removal now and the final removal after the last close. For
// example, a started device with two open files goes to SurpriseRemoved and is removed when the
// count goes from 2 to 0.
void depart(PDEVICE_OBJECT pdo) {
  Manager& m = manager();
  DeviceState state;
  size_t open = 0;
  {
    std::lock_guard<std::mutex> g(m.mutex);
    Node* n = find_node(m, pdo);
    if (n == nullptr) return;
    n->present = false;
    state = n->state;
    open = n->open_files;
  }
  if (!stack_alive(state)) {
    // No function driver above the PDO any more: only its bus is told, so it can delete the PDO.
    remove_stack(pdo);
    return;
  }
  // The surprise removal was already sent, and the final removal is left to the last close.
  if (state == DeviceState::SurpriseRemoved) return;
  // A stack that was only added has never been started, so it goes to its removal without this
  // request.
  if (state != DeviceState::Added) send_pnp(pdo, IRP_MN_SURPRISE_REMOVAL);
  {
    std::lock_guard<std::mutex> g(m.mutex);
    Node* n = find_node(m, pdo);
    n->state = DeviceState::SurpriseRemoved;
    // Read again because files may have closed while the request was out. The state, the count and
    // the flag change under one lock, so the last close either shows here as 0 or finds the flag
    // set in file_closed.
    open = n->open_files;
    n->remove_when_closed = open != 0;
  }
  if (open == 0) remove_stack(pdo);
}

// Runs a sequence step when the device is in one of the expected states.
NTSTATUS in_state(PDEVICE_OBJECT pdo, std::initializer_list<DeviceState> expected,
                  const std::function<NTSTATUS()>& step) {
  // The list is copied into a vector because the array behind an initializer_list ends with the
  // caller's expression, while a queued item may run later. The state is checked inside the item,
  // so no other sequence can change it between the check and the step.
  return run_on_pnp_thread([pdo, expected = std::vector<DeviceState>(expected), step] {
    DeviceState s = get_state(pdo);
    for (DeviceState e : expected) {
      if (s == e) return step();
    }
    return STATUS_INVALID_DEVICE_STATE;
  });
}

}  // namespace

// ---- Public calls -----------------------------------------------------------------------------------------

NTSTATUS device_arrived(PDEVICE_OBJECT pdo, const DeviceIdentity& id, RemovedCallback on_removed) {
  // The identity and the callback are captured by value, since a call made on the PnP thread
  // returns before the arrival runs.
  return run_on_pnp_thread([pdo, id, on_removed] { return arrive(pdo, id, on_removed); });
}

void device_gone(PDEVICE_OBJECT pdo) {
  // Only queued, so the bus may report a departure without waiting. wait_idle waits until it has
  // been handled.
  enqueue([pdo] { depart(pdo); });
}

// Replaces an earlier choice for the same id. It is looked up when a device arrives, so a device
// that already has its driver keeps it. shutdown clears the choices.
void set_function_driver(const std::string& hardware_id, const std::string& module_file_name) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  DriverChoice c;
  c.kind = DriverChoice::Kind::Module;
  c.module = module_file_name;
  m.choices[fold(hardware_id)] = c;
}

// The name becomes both the driver's object name and its service key, and it also identifies the
// loaded driver for later arrivals.
void set_function_driver(const std::string& hardware_id, PDRIVER_INITIALIZE entry, const std::string& name) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  DriverChoice c;
  c.kind = DriverChoice::Kind::Entry;
  c.entry = entry;
  c.name = name;
  m.choices[fold(hardware_id)] = c;
}

// The manager never unloads this driver object, so it must outlive the devices that use it.
void set_function_driver(const std::string& hardware_id, PDRIVER_OBJECT driver) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  DriverChoice c;
  c.kind = DriverChoice::Kind::Object;
  c.object = driver;
  m.choices[fold(hardware_id)] = c;
}

void clear_function_drivers() {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  m.choices.clear();
}

// Takes the environment setting if it is set and not empty, else the folder of the binary that
// contains this function: "/opt/x/lib.so" gives "/opt/x". Without a slash in that path the result
// is the current folder.
std::string system_folder() {
  if (const char* env = std::getenv("QDC_SYSTEM_DIR"); env && *env) return env;
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&system_folder), &info) && info.dli_fname) {
    std::string path = info.dli_fname;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) return path.substr(0, slash);
  }
  return ".";
}

NTSTATUS query_stop(PDEVICE_OBJECT pdo) {
  return in_state(pdo, {DeviceState::Started}, [pdo] {
    NTSTATUS status = send_pnp(pdo, IRP_MN_QUERY_STOP_DEVICE);
    if (NT_SUCCESS(status)) {
      set_state(pdo, DeviceState::StopQueried);
    } else {
      // Drivers that had agreed before another one refused are told to carry on. The recorded
      // state was never changed, so it is still Started.
      send_pnp(pdo, IRP_MN_CANCEL_STOP_DEVICE);
    }
    return status;
  });
}

NTSTATUS stop(PDEVICE_OBJECT pdo) {
  return in_state(pdo, {DeviceState::StopQueried}, [pdo] {
    NTSTATUS status = send_pnp(pdo, IRP_MN_STOP_DEVICE);
    // The state moves on whatever the drivers answered, so restart is the way back from here.
    set_state(pdo, DeviceState::Stopped);
    return status;
  });
}

NTSTATUS cancel_stop(PDEVICE_OBJECT pdo) {
  return in_state(pdo, {DeviceState::StopQueried}, [pdo] {
    NTSTATUS status = send_pnp(pdo, IRP_MN_CANCEL_STOP_DEVICE);
    // As with stop, the answer is returned but does not hold back the change of state.
    set_state(pdo, DeviceState::Started);
    return status;
  });
}

NTSTATUS restart(PDEVICE_OBJECT pdo) {
  return in_state(pdo, {DeviceState::Stopped}, [pdo] {
    NTSTATUS status = send_pnp(pdo, IRP_MN_START_DEVICE);
    if (NT_SUCCESS(status)) {
      set_state(pdo, DeviceState::Started);
    } else {
      // A stack that fails to start again is taken down, as in arrive, and the start's status is
      // returned.
      remove_stack(pdo);
    }
    return status;
  });
}

NTSTATUS query_remove(PDEVICE_OBJECT pdo) {
  return in_state(pdo, {DeviceState::Started, DeviceState::Stopped}, [pdo] {
    // Remembered because the query is allowed from two states: a device that was Stopped must go
    // back to Stopped, not Started, when cancel_remove undoes the query.
    DeviceState before = get_state(pdo);
    NTSTATUS status = send_pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE);
    if (NT_SUCCESS(status)) {
      Manager& m = manager();
      std::lock_guard<std::mutex> g(m.mutex);
      Node* n = find_node(m, pdo);
      n->before_query = before;
      n->state = DeviceState::RemoveQueried;
    } else {
      send_pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
    }
    return status;
  });
}

NTSTATUS remove(PDEVICE_OBJECT pdo) {
  // Only a device that has agreed to a query can be removed this way; a departure from the bus
  // goes through depart.
  return in_state(pdo, {DeviceState::RemoveQueried}, [pdo] { return remove_stack(pdo); });
}

NTSTATUS cancel_remove(PDEVICE_OBJECT pdo) {
  return in_state(pdo, {DeviceState::RemoveQueried}, [pdo] {
    NTSTATUS status = send_pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
    Manager& m = manager();
    std::lock_guard<std::mutex> g(m.mutex);
    Node* n = find_node(m, pdo);
    n->state = n->before_query;
    return status;
  });
}

NTSTATUS query_device_state(PDEVICE_OBJECT pdo, ULONG* state) {
  return in_state(pdo, {DeviceState::Added, DeviceState::Started, DeviceState::StopQueried, DeviceState::Stopped,
                        DeviceState::RemoveQueried},
                  [pdo, state] {
                    // Stays 0 when no driver answers, because send_pnp starts the request with
                    // Information at 0 and STATUS_NOT_SUPPORTED.
                    ULONG_PTR information = 0;
                    NTSTATUS status = send_pnp(pdo, IRP_MN_QUERY_PNP_DEVICE_STATE, nullptr, &information);
                    if (state) *state = static_cast<ULONG>(information);
                    return status;
                  });
}

NTSTATUS query_capabilities(PDEVICE_OBJECT pdo, DEVICE_CAPABILITIES* caps) {
  return in_state(pdo, {DeviceState::Added, DeviceState::Started, DeviceState::StopQueried, DeviceState::Stopped,
                        DeviceState::RemoveQueried},
                  [pdo, caps] {
                    DEVICE_CAPABILITIES answer{};
                    answer.Size = sizeof answer;
                    answer.Version = 1;
                    answer.Address = 0xFFFFFFFF;
                    answer.UINumber = 0xFFFFFFFF;
                    NTSTATUS status = send_pnp(pdo, IRP_MN_QUERY_CAPABILITIES, &answer);
                    // Written even when the request fails, and then holds the starting values plus
                    // whatever the drivers filled in. A call made on the PnP thread writes it
                    // later, so the target must live until then.
                    if (caps) *caps = answer;
                    return status;
                  });
}

void wait_idle() {
  Manager& m = manager();
  if (t_on_pnp_thread) return;
  // Each round queues an empty item and waits for it, which means that everything queued earlier
  // has run. That work may have queued more, so the queue is checked afterwards and another round
  // follows if it is not empty. The limit ends the wait when work keeps arriving.
  for (int round = 0; round < 1000; ++round) {
    {
      std::lock_guard<std::mutex> g(m.mutex);
      if (!m.running) return;
    }
    run_on_pnp_thread([] { return STATUS_SUCCESS; });
    std::lock_guard<std::mutex> g(m.mutex);
    if (m.queue.empty()) return;
  }
}

DeviceState device_state(PDEVICE_OBJECT pdo) { return get_state(pdo); }

DEVICE_CAPABILITIES device_capabilities(PDEVICE_OBJECT pdo) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  Node* n = find_node(m, pdo);
  // These are the capabilities stored at arrival, not a fresh query; an unknown PDO gives a zeroed
  // structure.
  return n ? n->caps : DEVICE_CAPABILITIES{};
}

PDEVICE_OBJECT top_device(PDEVICE_OBJECT pdo) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  Node* n = find_node(m, pdo);
  if (n == nullptr || !stack_alive(n->state)) return nullptr;
  // The caller gets a reference and has to drop it with ObDereferenceObject.
  return IoGetAttachedDeviceReference(pdo);
}

std::vector<PowerStateRecord> power_states_set(PDEVICE_OBJECT device) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  auto it = m.power_records.find(device);
  return it == m.power_records.end() ? std::vector<PowerStateRecord>{} : it->second;
}

NTSTATUS power_request(PDEVICE_OBJECT pdo, UCHAR minor, POWER_STATE_TYPE type, POWER_STATE state) {
  // Run on the PnP thread, so a power request sent this way never overlaps a PnP sequence on the
  // same stack.
  return run_on_pnp_thread([pdo, minor, type, state] {
    platform::assert_passive("power request");
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(pdo);
    PIRP irp = internal::allocate_power_irp(top, minor, type, state);
    if (irp == nullptr) {
      ObDereferenceObject(top);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // As in send_pnp, the routine keeps the IRP with this function, which reads the status and
    // frees it.
    IoSetCompletionRoutine(irp, on_request_done, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    ObDereferenceObject(top);
    return status;
  });
}

unsigned power_irps_started() {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  return m.power_started;
}

std::vector<InterfaceInfo> present_interfaces(const GUID& interface_class) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  std::vector<InterfaceInfo> out;
  for (const Interface& i : m.interfaces) {
    if (!i.enabled || !IsEqualGUID(i.guid, interface_class)) continue;
    Node* n = find_node_by_instance(m, i.instance_key);
    // An enabled entry is not enough: the device must also be on its bus with a working stack. A
    // surprise-removed stack still counts as alive, so it is excluded by name.
    if (n == nullptr || !n->present || !stack_alive(n->state) || n->state == DeviceState::SurpriseRemoved) {
      continue;
    }
    // The PDO is handed out without an added reference, unlike the device returned by
    // open_interface.
    out.push_back(InterfaceInfo{i.guid, i.user_path, n->pdo});
  }
  return out;
}

PDEVICE_OBJECT open_interface(const std::string& user_path, std::string* file_name) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  std::string folded = fold(user_path);
  const Interface* best = nullptr;
  for (const Interface& i : m.interfaces) {
    std::string p = fold(i.user_path);
    if (folded.size() < p.size() || folded.compare(0, p.size(), p) != 0) continue;
    // The match has to end at a path separator, so an interface ending in "\ab" does not match a
    // path ending in "\abc".
    if (folded.size() > p.size() && folded[p.size()] != '\\') continue;
    // The longest match wins, because an interface with a reference string extends the path of one
    // without. If both "X" and "X\r" are registered, opening "X\r\f" picks "X\r" and leaves "\f"
    // as the file name.
    if (best == nullptr || p.size() > best->user_path.size()) best = &i;
  }
  // A disabled best match fails the open; it does not fall back to a shorter enabled one.
  if (best == nullptr || !best->enabled) return nullptr;
  Node* n = find_node_by_instance(m, best->instance_key);
  if (n == nullptr || !n->present || !stack_alive(n->state) || n->state == DeviceState::SurpriseRemoved) {
    return nullptr;
  }
  // Cut from the path as the caller wrote it, so the file name keeps its case. It is empty when
  // the path ends with the interface.
  if (file_name) *file_name = user_path.substr(best->user_path.size());
  return IoGetAttachedDeviceReference(n->pdo);
}

void start() {
  Manager& m = manager();
  {
    std::lock_guard<std::mutex> g(m.mutex);
    if (m.running) platform::fatal("PnP manager started twice");
    m.running = true;
    m.stop_requested = false;
  }
  // Has to be ready before the thread starts, since the thread waits on it as soon as it finds the
  // queue empty.
  KeInitializeEvent(&m.work_ready, SynchronizationEvent, FALSE);
  // Every file opened on a stack counts, whoever opened it (the Win32 CreateFile, a test, another stand-in).
  static std::once_flag observing;
  // Registered once for the process, even if the manager is shut down and started again.
  std::call_once(observing, [] { platform::io::set_file_observer({file_opened, file_closed}); });
  m.thread = platform::thread(pnp_thread_body, "pnp");
  if (!m.thread.started()) platform::fatal("cannot start the PnP thread");
}

// Takes down each standing stack on the PnP thread. A device that refuses the query is
// surprise-removed instead, so a refusal does not stop the shutdown.
void remove_all() {
  Manager& m = manager();
  {
    std::lock_guard<std::mutex> g(m.mutex);
    if (!m.running) return;
  }
  run_on_pnp_thread([] {
    Manager& mm = manager();
    std::vector<PDEVICE_OBJECT> pdos;
    {
      std::lock_guard<std::mutex> g(mm.mutex);
      // The PDOs are copied because remove_stack locks the mutex itself and may erase nodes from
      // the map.
      for (auto& [pdo, node] : mm.nodes) pdos.push_back(pdo);
    }
    for (PDEVICE_OBJECT pdo : pdos) {
      DeviceState s = get_state(pdo);
      if (!stack_alive(s)) continue;
      // A device between a stop query and its stop goes back to Started first, so the removal
      // query below is sent from a state that allows it.
      if (s == DeviceState::StopQueried) {
        send_pnp(pdo, IRP_MN_CANCEL_STOP_DEVICE);
        s = DeviceState::Started;
      }
      if (s == DeviceState::Started || s == DeviceState::Stopped) {
        if (NT_SUCCESS(send_pnp(pdo, IRP_MN_QUERY_REMOVE_DEVICE))) {
          s = DeviceState::RemoveQueried;
        } else {
          // Drivers that had agreed are released from the query before the surprise removal
          // follows.
          send_pnp(pdo, IRP_MN_CANCEL_REMOVE_DEVICE);
          send_pnp(pdo, IRP_MN_SURPRISE_REMOVAL);
          s = DeviceState::SurpriseRemoved;
        }
      }
      if (s == DeviceState::SurpriseRemoved) {
        std::lock_guard<std::mutex> g(mm.mutex);
        if (Node* n = find_node(mm, pdo); n && n->open_files != 0) {
          std::fprintf(stderr, "pnp: removing %s at shutdown with %zu file(s) still open\n",
                       n->id.instance_id.c_str(), n->open_files);
        }
      }
      remove_stack(pdo);
    }
    return STATUS_SUCCESS;
  });
}

void shutdown() {
  Manager& m = manager();
  {
    std::lock_guard<std::mutex> g(m.mutex);
    if (!m.running) return;
  }
  // The stacks go first because a driver can be unloaded only when no node uses it and its device
  // objects are gone.
  remove_all();
  run_on_pnp_thread([] {
    Manager& mm = manager();
    std::vector<LoadedDriver*> left;
    {
      std::lock_guard<std::mutex> g(mm.mutex);
      // The pointers are copied because unload_if_unused erases entries from the vector.
      for (auto& d : mm.drivers) left.push_back(d.get());
    }
    // The flag makes a driver that still has device objects show up on stderr, since this is the
    // last attempt to unload it.
    for (LoadedDriver* d : left) unload_if_unused(d, true);
    return STATUS_SUCCESS;
  });
  {
    std::lock_guard<std::mutex> g(m.mutex);
    m.stop_requested = true;
  }
  // Wakes the thread if it is waiting on an empty queue, so that it sees the stop request and the
  // join below can return.
  KeSetEvent(&m.work_ready, 0, FALSE);
  m.thread.join();
  m.thread = platform::thread();
  std::lock_guard<std::mutex> g(m.mutex);
  // Cleared only after the join, when the thread can no longer touch the tables emptied below.
  m.running = false;
  m.queue.clear();
  m.nodes.clear();
  m.interfaces.clear();
  m.choices.clear();
  m.drivers.clear();
  m.power_records.clear();
  m.power_started = 0;
}

// The count belongs to the PDO's node whichever device of the stack was opened. Files on stacks
// the manager does not know are ignored.
void file_opened(PDEVICE_OBJECT device) {
  Manager& m = manager();
  PDEVICE_OBJECT pdo = bottom_of(device);
  std::lock_guard<std::mutex> g(m.mutex);
  if (Node* n = find_node(m, pdo)) n->open_files += 1;
}

void file_closed(PDEVICE_OBJECT device) {
  Manager& m = manager();
  PDEVICE_OBJECT pdo = bottom_of(device);
  bool remove_now = false;
  {
    std::lock_guard<std::mutex> g(m.mutex);
    Node* n = find_node(m, pdo);
    // Guards the unsigned count against going below 0 when a close arrives for a node that was set
    // up afresh.
    if (n == nullptr || n->open_files == 0) return;
    n->open_files -= 1;
    remove_now = n->open_files == 0 && n->remove_when_closed;
    // Cleared under the lock, so only one closing file queues the removal.
    if (remove_now) n->remove_when_closed = false;
  }
  if (remove_now) enqueue([pdo] {
      // The state is checked again when the item runs, because another sequence may have removed
      // the stack in between.
      if (get_state(pdo) == DeviceState::SurpriseRemoved) remove_stack(pdo);
    });
}

size_t open_files(PDEVICE_OBJECT pdo) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  Node* n = find_node(m, pdo);
  return n ? n->open_files : 0;
}

std::string instance_id(PDEVICE_OBJECT pdo) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  Node* n = find_node(m, pdo);
  return n ? n->id.instance_id : std::string();
}

// ---- Interface registration and power records (the Io/Po calls live in their own files) -----------------------

namespace internal {

NTSTATUS register_interface(PDEVICE_OBJECT pdo, const GUID& guid, const std::string& reference, std::string* link) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  Node* n = find_node(m, pdo);
  // The interface path is built from the node's instance id, so the PDO has to be known to the
  // manager.
  if (n == nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  std::string instance = n->id.instance_id;
  for (char& c : instance) {
    // A backslash would split the path, so an instance id "A\B\1" becomes "A#B#1" in the link.
    if (c == '\\') c = '#';
  }
  // The text needs 38 characters, made up of 32 digits, 4 hyphens and 2 braces, plus the
  // terminator.
  char guid_text[40];
  std::snprintf(guid_text, sizeof guid_text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  std::string tail = instance + "#" + guid_text + (reference.empty() ? "" : "\\" + reference);
  *link = "\\??\\" + tail;
  // The link and the user path differ only in their prefix, so both lead to the same entry.
  std::string user_path = "\\\\?\\" + tail;
  std::string folded_link = fold(*link);
  for (Interface& i : m.interfaces) {
    // Registering again succeeds without a second entry and leaves the enabled state as it is. The
    // caller has already been given the link above.
    if (fold(i.link) == folded_link) return STATUS_SUCCESS;
  }
  // A new interface starts disabled and is not visible until set_interface_state enables it.
  Interface i;
  i.guid = guid;
  i.instance_key = fold(n->id.instance_id);
  i.link = *link;
  i.user_path = user_path;
  m.interfaces.push_back(i);
  return STATUS_SUCCESS;
}

NTSTATUS set_interface_state(const std::string& link, bool enable) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  std::string folded = fold(link);
  for (Interface& i : m.interfaces) {
    // Compared without regard to ASCII case. Enabling records only the wish; present_interfaces
    // and open_interface still check the state of the device.
    if (fold(i.link) == folded) {
      i.enabled = enable;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_OBJECT_NAME_NOT_FOUND;
}

void record_power_state(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state, POWER_STATE* previous) {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  auto& records = m.power_records[device];
  // The answer when the device has no earlier record of this type.
  previous->SystemState = PowerSystemUnspecified;
  // Searches from the newest record and skips the other type, so system and device states keep
  // separate histories. After device records D0 and D3, recording D0 again gives D3 as the
  // previous state.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->type == type) {
      *previous = it->state;
      break;
    }
  }
  records.push_back(PowerStateRecord{type, state});
}

void count_power_irp_started() {
  Manager& m = manager();
  std::lock_guard<std::mutex> g(m.mutex);
  // Read through power_irps_started; shutdown sets it back to 0.
  m.power_started += 1;
}

}  // namespace internal

}  // namespace platform::pnp
