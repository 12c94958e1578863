// The machine's registry: one file-backed store under the machine root folder, shared by kernel mode and user
// mode of a process and by every process that uses the same root. Any thread; no IRQL rules at this level (the
// Zw* calls above it are passive-level only).
//
// Keys are named by absolute backslash paths from "\Registry" ("\Registry\Machine\Software\X" is HKLM\Software\X),
// compared case-insensitively (ASCII folding) and kept with the case they were created with. Values carry a
// type and raw bytes. Every operation takes the store's file lock (shared to read, exclusive to write), reloads
// the store when another process has changed it and, for a change, writes it back before letting the lock go,
// so a change is visible to every process as soon as the call returns.
//
// Change notifications: every key carries a change serial, bumped (and persisted) whenever one of its values is
// set or deleted. Observers registered in a process are told the key's path after each change made by this
// process, and after a reload that shows a change made by another process (poll() looks for one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nt/basetypes.h>
#include <nt/status.h>

namespace platform::registry {

// Value types (the platform's numbers).
constexpr uint32_t kTypeNone = 0;
constexpr uint32_t kTypeSz = 1;
constexpr uint32_t kTypeExpandSz = 2;
constexpr uint32_t kTypeBinary = 3;
constexpr uint32_t kTypeDword = 4;
constexpr uint32_t kTypeMultiSz = 7;

// The roots that always exist.
constexpr std::string_view kRootPath = "\\Registry";
constexpr std::string_view kMachinePath = "\\Registry\\Machine";
constexpr std::string_view kUsersPath = "\\Registry\\User";

enum class Result {
  Ok,
  KeyNotFound,     // the key itself is missing
  ParentNotFound,  // creating a key whose parent is missing, without make_parents
  ValueNotFound,
  InvalidName,     // not under "\Registry", an empty path component, a value name with a NUL...
  IoError,         // the store file could not be read or written
};

struct Value {
  std::string name;  // as stored (case kept)
  uint32_t type = kTypeNone;
  std::vector<uint8_t> data;
};

class Store {
 public:
  // Opens the store kept in `folder` (created when missing): <folder>/registry.dat, locked through
  // <folder>/registry.lock.
  explicit Store(std::string folder);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& folder() const { return folder_; }

  // Splits and checks a path; gives the canonical form ("\Registry\..." with single separators) or "" when invalid.
  static std::string normalise(std::string_view path);

  bool key_exists(std::string_view path);
  // Creates the key; with make_parents the missing keys above it too, else a missing parent is ParentNotFound.
  // *created (optional) tells whether the key is new.
  Result create_key(std::string_view path, bool make_parents, bool* created = nullptr);
  Result query_value(std::string_view path, std::string_view name, Value* out);
  Result set_value(std::string_view path, std::string_view name, uint32_t type, const void* data, size_t size);
  Result delete_value(std::string_view path, std::string_view name);
  // The key's direct subkeys and values, in name order (for tools and tests).
  Result list(std::string_view path, std::vector<std::string>* subkeys, std::vector<Value>* values);
  // The key's change serial (0 for a key never changed); KeyNotFound gives 0 too.
  uint64_t change_serial(std::string_view path);

  // Observers of value changes. The callback gets the canonical key path; it runs on the changing thread, after
  // the store's locks are released, and may call back into the store.
  using Observer = std::function<void(const std::string& key_path)>;
  int add_observer(Observer observer);
  void remove_observer(int id);
  // Reloads when another process has changed the store, telling the observers about the keys it changed.
  void poll();

 private:
  struct Key;
  struct Model;
  class Transaction;

  template <typename Body>
  auto run(bool write, Body body);
  void notify(const std::vector<std::string>& paths);

  std::string folder_;
  std::mutex mutex_;  // serialises the threads of this process; the file lock serialises processes
  int lock_fd_ = -1;
  int lock_pid_ = 0;  // the process that opened lock_fd_ (a forked child opens its own)
  std::unique_ptr<Model> model_;
  std::mutex observers_mutex_;
  std::vector<std::pair<int, Observer>> observers_;
  int next_observer_ = 1;
};

// The store of the current machine root (platform::machine::root()), opened on first use and reopened when the
// machine root changes (a test's fresh machine).
std::shared_ptr<Store> machine_store();

// The registry path of the current user's key (HKEY_CURRENT_USER), "\Registry\User\<name>".
std::string current_user_path();

// Key handles: handles of the process's handle table to key objects (an object type of the object manager),
// shared by the kernel's Zw* calls and user mode's HKEYs; closed with ZwClose / CloseHandle / RegCloseKey.
// Access masks are the platform's (KEY_QUERY_VALUE, KEY_SET_VALUE...; generic rights are mapped).
PLATFORM_API void* key_object_type();  // the POBJECT_TYPE
PLATFORM_API ACCESS_MASK map_key_access(ACCESS_MASK desired);
// A new handle to the key at the canonical path (which must exist); NULL when the table is full.
PLATFORM_API HANDLE open_key_handle(const std::string& canonical_path, ACCESS_MASK access);
// The path and granted access of a key handle: STATUS_INVALID_HANDLE, STATUS_OBJECT_TYPE_MISMATCH for a handle
// to another kind of object.
PLATFORM_API NTSTATUS key_of_handle(HANDLE handle, std::string* canonical_path, ACCESS_MASK* access);

}  // namespace platform::registry
