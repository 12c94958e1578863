// The file-backed registry store shared by kernel mode, user mode and every process on one machine root.
// Any thread; each call holds an in-process mutex and the store's file lock for its whole duration.
#include <platform/registry_store.h>

#include <platform/machine.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

namespace platform::registry {

namespace {

// First 8 bytes of registry.dat; the 8-byte generation follows directly, and same_generation
// relies on that layout.
constexpr char kMagic[8] = {'Q', 'D', 'C', 'R', 'E', 'G', '0', '1'};

// Gives the form used for map lookups. Only ASCII letters change, so the length, the backslashes
// and the bytes of multi-byte UTF-8 characters stay as they are, and non-ASCII letters remain
// case-sensitive.
std::string fold(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool make_folder(const std::string& folder) {
  // Creates every missing folder of the path.
  std::string partial;
  size_t pos = 0;
  while (pos <= folder.size()) {
    size_t next = folder.find('/', pos);
    if (next == std::string::npos) next = folder.size();
    partial = folder.substr(0, next);
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one before the leading slash is
    // skipped. A folder that already exists is no error, also when another process has just made
    // it.
    if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    pos = next + 1;
  }
  return true;
}

// Little-endian reader over a loaded file; every read is bounds-checked (the file is outside input).
class Reader {
 public:
  // Keeps a reference, so the vector must outlive the reader.
  explicit Reader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  bool u32(uint32_t* v) {
    // pos_ never passes the size, so this subtraction cannot wrap; pos_ + 4 > size could for
    // extreme values.
    if (bytes_.size() - pos_ < 4) return false;
    *v = static_cast<uint32_t>(bytes_[pos_]) | (static_cast<uint32_t>(bytes_[pos_ + 1]) << 8) |
         (static_cast<uint32_t>(bytes_[pos_ + 2]) << 16) | (static_cast<uint32_t>(bytes_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  bool u64(uint64_t* v) {
    uint32_t lo = 0, hi = 0;
    if (!u32(&lo) || !u32(&hi)) return false;
    *v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool bytes(size_t n, std::string* out) {
    // Checked before the copy, so a length field larger than the rest of the file fails here
    // instead of causing a huge allocation.
    if (bytes_.size() - pos_ < n) return false;
    out->assign(reinterpret_cast<const char*>(bytes_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  bool bytes(size_t n, std::vector<uint8_t>* out) {
    if (bytes_.size() - pos_ < n) return false;
    out->assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
    pos_ += n;
    return true;
  }
  bool at_end() const { return pos_ == bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
  size_t pos_ = 0;
};

// Lowest byte first, whatever the host's byte order: 0x01020304 is written as 04 03 02 01, which
// is what Reader::u32 expects.
void put_u32(std::vector<uint8_t>* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u64(std::vector<uint8_t>* out, uint64_t v) {
  put_u32(out, static_cast<uint32_t>(v));
  put_u32(out, static_cast<uint32_t>(v >> 32));
}
void put_bytes(std::vector<uint8_t>* out, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out->insert(out->end(), p, p + n);
}

// missing separates a store that was never written, which refresh treats as empty, from one that
// exists but cannot be read, which is an error.
bool read_file(const std::string& path, std::vector<uint8_t>* out, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = (errno == ENOENT);
    return false;
  }
  out->clear();
  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    out->insert(out->end(), chunk, chunk + n);
  }
  ::close(fd);
  return true;
}

// True when the file's header names this generation (the model in memory is current).
bool same_generation(const std::string& path, uint64_t generation) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file matches generation 0, the empty model before the first commit.
  if (fd < 0) return generation == 0 && errno == ENOENT;
  uint8_t header[16];
  ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  uint64_t stored = 0;
  // Builds the number from the highest byte down: header bytes 8 and 9 holding 05 01, and zeros
  // after them, give 0x105 = 261.
  for (int i = 7; i >= 0; --i) stored = (stored << 8) | header[8 + i];
  return stored == generation;
}

// write may accept fewer bytes than asked, so the loop moves on by the count it returned; an
// interrupted call is simply repeated.
bool write_all(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct Store::Key {
  std::string path;  // canonical, with the case it was created with
  // Goes up by one with each committed value write or delete, and is saved in the file so that
  // other processes can tell which keys changed. Creating a key leaves it at 0.
  uint64_t serial = 0;
  std::map<std::string, Value> values;  // by folded name
};

struct Store::Model {
  uint64_t generation = 0;  // the file's generation this model was loaded from or written as
  bool loaded = false;
  std::map<std::string, Key> keys;  // by folded canonical path

  // Adds the fixed top-level keys when absent, so that create_key finds a parent under them even
  // in an empty store. Existing ones keep their values.
  void ensure_roots() {
    for (std::string_view root : {kRootPath, kMachinePath, kUsersPath}) {
      std::string folded = fold(root);
      if (!keys.count(folded)) keys[folded].path = std::string(root);
    }
  }
};

// Holds the in-process mutex and the file lock, with the model brought up to date.
class Store::Transaction {
 public:
  // The mutex is taken first and guards lock_fd_ and the model. Threads share one open lock file,
  // so flock alone would not keep them apart. If any step fails, ok() stays false and the caller
  // must not use the model.
  Transaction(Store& store, bool write) : store_(store), write_(write), guard_(store.mutex_) {
    if (store_.lock_fd_ < 0 || store_.lock_pid_ != ::getpid()) {
      // A forked child must not share the parent's open lock file: flock locks belong to the open file.
      std::string lock_path = store_.folder_ + "/registry.lock";
      store_.lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      store_.lock_pid_ = ::getpid();
    }
    if (store_.lock_fd_ < 0) return;
    // Readers share the file lock. They may still replace the in-memory model in refresh, because
    // the mutex is exclusive for them too.
    while (::flock(store_.lock_fd_, write_ ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return;
    }
    locked_ = true;
    ok_ = refresh();
  }

  ~Transaction() {
    // This body runs before guard_ is destroyed, so the file lock is released while the mutex is
    // still held and cannot be dropped under another thread.
    if (locked_) ::flock(store_.lock_fd_, LOCK_UN);
  }

  bool ok() const { return ok_; }
  Model& model() { return *store_.model_; }
  std::vector<std::string>& changed() { return changed_; }

  // Writes the model back as a new generation. Called with the exclusive lock.
  bool commit() {
    Model& m = model();
    std::vector<uint8_t> out;
    put_bytes(&out, kMagic, sizeof kMagic);
    // The number in memory moves on only after the rename succeeds, so a failed commit leaves it
    // matching the file on disk.
    put_u64(&out, m.generation + 1);
    put_u32(&out, static_cast<uint32_t>(m.keys.size()));
    for (const auto& [folded, key] : m.keys) {
      put_u32(&out, static_cast<uint32_t>(key.path.size()));
      put_bytes(&out, key.path.data(), key.path.size());
      put_u64(&out, key.serial);
      put_u32(&out, static_cast<uint32_t>(key.values.size()));
      for (const auto& [vfolded, value] : key.values) {
        put_u32(&out, static_cast<uint32_t>(value.name.size()));
        put_bytes(&out, value.name.data(), value.name.size());
        put_u32(&out, value.type);
        put_u32(&out, static_cast<uint32_t>(value.data.size()));
        put_bytes(&out, value.data.data(), value.data.size());
      }
    }
    std::string final_path = store_.folder_ + "/registry.dat";
    // The temporary file sits in the same folder so that rename can replace the old file in one
    // step; a process that dies halfway through writing leaves registry.dat intact.
    std::string temp_path = final_path + ".tmp" + std::to_string(::getpid());
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool written = write_all(fd, out.data(), out.size());
    // close comes first in the expression so that it runs even after a failed write; its own error
    // counts as a failure too.
    written = (::close(fd) == 0) && written;
    if (!written || ::rename(temp_path.c_str(), final_path.c_str()) != 0) {
      ::unlink(temp_path.c_str());
      // The file is as it was: forget the in-memory change so the next call reloads it.
      m.loaded = false;
      return false;
    }
    m.generation += 1;
    return true;
  }

 private:
  // Reloads the model when the file's generation differs from the one in memory.
  bool refresh() {
    Model& m = model();
    std::vector<uint8_t> bytes;
    bool missing = false;
    std::string path = store_.folder_ + "/registry.dat";
    // The usual path: reading 16 bytes is enough to know that no other process has committed
    // since.
    if (m.loaded && same_generation(path, m.generation)) return true;
    if (!read_file(path, &bytes, &missing)) {
      if (!missing) return false;
      // Without a file the model must be empty at generation 0, so anything loaded from a file
      // that has since vanished is dropped.
      if (!m.loaded || m.generation != 0) {
        m.keys.clear();
        m.generation = 0;
      }
      m.loaded = true;
      m.ensure_roots();
      return true;
    }
    Reader r(bytes);
    std::string magic;
    uint64_t generation = 0;
    if (!r.bytes(sizeof kMagic, &magic) || std::memcmp(magic.data(), kMagic, sizeof kMagic) != 0 ||
        !r.u64(&generation)) {
      return false;
    }
    if (m.loaded && generation == m.generation) return true;
    // Parsed into a separate model, so a truncated or malformed file returns false and leaves the
    // current one untouched.
    Model fresh;
    fresh.generation = generation;
    fresh.loaded = true;
    uint32_t key_count = 0;
    if (!r.u32(&key_count)) return false;
    for (uint32_t k = 0; k < key_count; ++k) {
      Key key;
      uint32_t len = 0, value_count = 0;
      if (!r.u32(&len) || !r.bytes(len, &key.path) || !r.u64(&key.serial) || !r.u32(&value_count)) return false;
      for (uint32_t v = 0; v < value_count; ++v) {
        Value value;
        uint32_t name_len = 0, data_len = 0;
        if (!r.u32(&name_len) || !r.bytes(name_len, &value.name) || !r.u32(&value.type) || !r.u32(&data_len) ||
            !r.bytes(data_len, &value.data)) {
          return false;
        }
        std::string vf = fold(value.name);
        key.values[vf] = std::move(value);
      }
      std::string kf = fold(key.path);
      fresh.keys[kf] = std::move(key);
    }
    // Bytes left over after the last key mean the counts and the content disagree, so the file is
    // rejected.
    if (!r.at_end()) return false;
    fresh.ensure_roots();
    // Keys whose serial moved were changed by another process since this one last looked.
    if (m.loaded) {
      for (const auto& [folded, key] : fresh.keys) {
        auto old = m.keys.find(folded);
        // A key not seen before counts as serial 0: one that arrives with serial 2 is reported,
        // while one created without values is not. This process's own commits are absent here,
        // since its model already has their generation.
        uint64_t before = old == m.keys.end() ? 0 : old->second.serial;
        if (key.serial != before) changed_.push_back(key.path);
      }
    }
    m = std::move(fresh);
    return true;
  }

  Store& store_;
  bool write_;
  std::lock_guard<std::mutex> guard_;
  bool locked_ = false;
  bool ok_ = false;
  std::vector<std::string> changed_;
};

Store::Store(std::string folder) : folder_(std::move(folder)), model_(std::make_unique<Model>()) {
  // A failure shows up later: the lock file cannot be opened, ok() stays false and calls such as
  // create_key return IoError.
  make_folder(folder_);
}

Store::~Store() {
  // A descriptor opened before a fork belongs to the parent's lock, so a child that never opened
  // its own leaves it alone.
  if (lock_fd_ >= 0 && lock_pid_ == ::getpid()) ::close(lock_fd_);
}

// Returns the path with its case unchanged, or an empty string when it is invalid; lookups fold
// the result separately.
std::string Store::normalise(std::string_view path) {
  // Components separated by single backslashes; the first must be "Registry".
  if (path.empty() || path.front() != '\\') return {};
  std::string out;
  size_t pos = 1;
  bool first = true;
  while (pos <= path.size()) {
    size_t next = path.find('\\', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    // Catches doubled and trailing backslashes: for "\Registry\" the second pass starts at the end
    // of the string and finds an empty part.
    if (part.empty()) return {};
    if (part.find('\0') != std::string_view::npos) return {};
    if (first && fold(part) != "registry") return {};
    first = false;
    out += '\\';
    out += part;
    pos = next + 1;
  }
  return out;
}

namespace {
// Gives an empty string for a path with a single component, which ends the upward walk in
// create_key.
std::string parent_of(const std::string& canonical) {
  size_t cut = canonical.rfind('\\');
  return cut == 0 ? std::string() : canonical.substr(0, cut);
}
}  // namespace

// Runs `body(transaction)` under the locks, then tells the observers what changed (after the locks are gone).
template <typename Body>
auto Store::run(bool write, Body body) {
  std::vector<std::string> changed;
  // The inner lambda's scope ends the transaction before notify runs. Observers may call back into
  // the store, and would deadlock on the non-recursive mutex if it were still held. Reads can
  // notify too, because refresh may have picked up another process's changes.
  auto result = [&] {
    Transaction t(*this, write);
    auto r = body(t);
    changed = std::move(t.changed());
    return r;
  }();
  if (!changed.empty()) notify(changed);
  return result;
}

bool Store::key_exists(std::string_view path) {
  std::string canonical = normalise(path);
  if (canonical.empty()) return false;
  return run(false, [&](Transaction& t) { return t.ok() && t.model().keys.count(fold(canonical)) != 0; });
}

Result Store::create_key(std::string_view path, bool make_parents, bool* created) {
  // Cleared first, so it is false for each error and for a key that already exists; an existing
  // key also keeps its original case.
  if (created) *created = false;
  std::string canonical = normalise(path);
  if (canonical.empty()) return Result::InvalidName;
  return run(true, [&](Transaction& t) {
    if (!t.ok()) return Result::IoError;
    auto& keys = t.model().keys;
    if (keys.count(fold(canonical))) return Result::Ok;
    // The chain of missing keys, deepest first.
    std::vector<std::string> missing{canonical};
    // Walks up until it meets an existing ancestor. If only \Registry\Machine exists, creating
    // \Registry\Machine\A\B collects A\B and then A.
    for (std::string up = parent_of(canonical); !up.empty() && !keys.count(fold(up)); up = parent_of(up)) {
      if (!make_parents) return Result::ParentNotFound;
      missing.push_back(up);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) keys[fold(*it)].path = *it;
    if (!t.commit()) {
      // Takes out exactly the keys added above, so the model does not show keys that never reached
      // the file.
      for (const std::string& k : missing) keys.erase(fold(k));
      return Result::IoError;
    }
    if (created) *created = true;
    return Result::Ok;
  });
}

Result Store::query_value(std::string_view path, std::string_view name, Value* out) {
  std::string canonical = normalise(path);
  if (canonical.empty()) return Result::InvalidName;
  if (name.find('\0') != std::string_view::npos) return Result::InvalidName;
  return run(false, [&](Transaction& t) {
    if (!t.ok()) return Result::IoError;
    auto& keys = t.model().keys;
    auto key = keys.find(fold(canonical));
    if (key == keys.end()) return Result::KeyNotFound;
    auto value = key->second.values.find(fold(name));
    if (value == key->second.values.end()) return Result::ValueNotFound;
    // Copied out under the lock, so the caller's value does not depend on later changes to the
    // model.
    if (out) *out = value->second;
    return Result::Ok;
  });
}

Result Store::set_value(std::string_view path, std::string_view name, uint32_t type, const void* data,
                        size_t size) {
  std::string canonical = normalise(path);
  if (canonical.empty()) return Result::InvalidName;
  if (name.find('\0') != std::string_view::npos) return Result::InvalidName;
  if (size > 0 && data == nullptr) return Result::InvalidName;
  return run(true, [&](Transaction& t) {
    if (!t.ok()) return Result::IoError;
    auto& keys = t.model().keys;
    auto key = keys.find(fold(canonical));
    if (key == keys.end()) return Result::KeyNotFound;
    std::string folded = fold(name);
    auto& values = key->second.values;
    auto old = values.find(folded);
    bool existed = old != values.end();
    Value previous;
    // Saved because commit writes out the live model: the new value has to be in place before it
    // is known whether the write works.
    if (existed) previous = old->second;
    Value& v = values[folded];
    // Overwriting keeps the spelling the value was first created with; setting "FOO" over "Foo"
    // changes the type and data but not the name.
    if (!existed) v.name = std::string(name);
    v.type = type;
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    v.data.assign(bytes, bytes + size);
    // Raised before commit so that the new serial is written in the same file as the new value.
    key->second.serial += 1;
    if (!t.commit()) {
      key->second.serial -= 1;
      if (existed) values[folded] = previous; else values.erase(folded);
      return Result::IoError;
    }
    // Queued only after the commit; run passes it to the observers once the locks are released.
    t.changed().push_back(key->second.path);
    return Result::Ok;
  });
}

Result Store::delete_value(std::string_view path, std::string_view name) {
  std::string canonical = normalise(path);
  if (canonical.empty()) return Result::InvalidName;
  return run(true, [&](Transaction& t) {
    if (!t.ok()) return Result::IoError;
    auto& keys = t.model().keys;
    auto key = keys.find(fold(canonical));
    if (key == keys.end()) return Result::KeyNotFound;
    auto value = key->second.values.find(fold(name));
    if (value == key->second.values.end()) return Result::ValueNotFound;
    // Kept so that a failed commit can put the value back along with the old serial.
    Value previous = value->second;
    key->second.values.erase(value);
    key->second.serial += 1;
    if (!t.commit()) {
      key->second.serial -= 1;
      key->second.values[fold(name)] = previous;
      return Result::IoError;
    }
    t.changed().push_back(key->second.path);
    return Result::Ok;
  });
}

// Either output may be null. Both are cleared only once the key has been found, so on an error
// they keep their old contents.
Result Store::list(std::string_view path, std::vector<std::string>* subkeys, std::vector<Value>* values) {
  std::string canonical = normalise(path);
  if (canonical.empty()) return Result::InvalidName;
  return run(false, [&](Transaction& t) {
    if (!t.ok()) return Result::IoError;
    auto& keys = t.model().keys;
    auto key = keys.find(fold(canonical));
    if (key == keys.end()) return Result::KeyNotFound;
    if (values) {
      values->clear();
      for (const auto& [folded, v] : key->second.values) values->push_back(v);
    }
    if (subkeys) {
      subkeys->clear();
      std::string prefix = key->first + "\\";
      for (auto it = keys.upper_bound(key->first); it != keys.end() && it->first.starts_with(prefix); ++it) {
        std::string_view rest = std::string_view(it->second.path).substr(prefix.size());
        if (rest.find('\\') == std::string_view::npos) subkeys->push_back(std::string(rest));
      }
    }
    return Result::Ok;
  });
}

// Lets a caller detect changes by comparing two results. Zero stands for an invalid path, an
// unreadable store, a missing key and a key whose values were never changed.
uint64_t Store::change_serial(std::string_view path) {
  std::string canonical = normalise(path);
  if (canonical.empty()) return 0;
  return run(false, [&](Transaction& t) -> uint64_t {
    if (!t.ok()) return 0;
    auto& keys = t.model().keys;
    auto key = keys.find(fold(canonical));
    return key == keys.end() ? 0 : key->second.serial;
  });
}

void Store::poll() {
  // The body is empty because the work is done by the transaction's refresh and by run, which
  // reports keys changed by other processes.
  run(false, [](Transaction&) { return 0; });
}

int Store::add_observer(Observer observer) {
  std::lock_guard<std::mutex> g(observers_mutex_);
  // Ids are handed out in rising order and not reused after removal, so an old id cannot remove a
  // newer observer.
  int id = next_observer_++;
  observers_.emplace_back(id, std::move(observer));
  return id;
}

void Store::remove_observer(int id) {
  std::lock_guard<std::mutex> g(observers_mutex_);
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

// Works on a copy so that callbacks run without observers_mutex_ and may add or remove observers.
// One removed while a notification is running can still be called from that copy.
void Store::notify(const std::vector<std::string>& paths) {
  std::vector<Observer> copy;
  {
    std::lock_guard<std::mutex> g(observers_mutex_);
    for (const auto& entry : observers_) copy.push_back(entry.second);
  }
  for (const std::string& p : paths) {
    for (const Observer& o : copy) o(p);
  }
}

std::shared_ptr<Store> machine_store() {
  static std::mutex mutex;
  static std::shared_ptr<Store> store;
  std::string root = platform::machine::root();
  std::lock_guard<std::mutex> g(mutex);
  // A changed machine root gets a new store. Callers that still hold the old shared_ptr keep the
  // earlier one alive until they let go.
  if (!store || store->folder() != root) store = std::make_shared<Store>(root);
  return store;
}

std::string current_user_path() {
  std::string name;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name && *pw->pw_name) {
    name = pw->pw_name;
  } else {
    // Used when the account database has no entry or an empty name; user id 1000 then gives
    // "uid1000".
    name = "uid" + std::to_string(::getuid());
  }
  return std::string(kUsersPath) + "\\" + name;
}

}  // namespace platform::registry
