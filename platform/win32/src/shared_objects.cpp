// Machine-wide named blocks. Each lives in "<machine root>/named-objects/<kind>.<name>": a header with the table
// of the processes that map it, then the data. Attaching and detaching take an exclusive lock on
// "named-objects/.lock" (released by the system when a process dies), so that a block is created, joined and
// removed by one process at a time. Processes that died without detaching are struck from the table by the next
// attach; a block none of whose users is alive starts afresh. Any thread.
#include "shared_objects.h"

#include "internal.h"

#include <platform/machine.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

using namespace platform::win32::internal;

namespace {

constexpr uint32_t kMagic = 0x4B4C4253;  // "SBLK"
constexpr size_t kMaxUsers = 64;
constexpr size_t kDataOffset = 2048;  // after the header, 64-byte aligned

// One process that maps the block (a slot is free while count is 0; a process holds one slot, with count 1,
// however many uses it has of the block).
struct User {
  int32_t pid;
  uint32_t count;
  uint64_t start_time;  // the process's start time (/proc), so that a reused process id is not taken for it
};

struct Header {
  uint32_t magic;
  uint32_t data_size;
  User users[kMaxUsers];
};
static_assert(sizeof(Header) <= kDataOffset);

// The start time of a live process, 0 when it is gone or a zombie (a dead process its parent has not reaped).
uint64_t process_start_time(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return 0;
  char line[1024];
  size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  line[n] = '\0';
  // The command name is in parentheses and may hold anything: fields are counted after its closing one.
  const char* p = std::strrchr(line, ')');
  if (p == nullptr) return 0;
  char state = 0;
  unsigned long long start = 0;
  // Fields 3 (state) to 22 (start time).
  if (std::sscanf(p + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu", &state,
                  &start) != 2) {
    return 0;
  }
  if (state == 'Z' || state == 'X') return 0;
  return start == 0 ? 1 : start;
}

// This process's start time, found again in a child forked from it.
uint64_t own_start_time() {
  static std::atomic<int> pid{0};
  static std::atomic<uint64_t> value{0};
  if (pid.load() != ::getpid()) {
    value.store(process_start_time(::getpid()));
    pid.store(::getpid());
  }
  return value.load();
}

bool user_alive(const User& u) {
  if (u.pid <= 0 || u.count == 0) return false;
  if (u.pid == ::getpid()) return u.start_time == own_start_time();
  return process_start_time(u.pid) == u.start_time;
}

// A file-name-safe form of a name: letters, digits, '-', '_' and '.' kept, every other byte as %XX.
std::string escape(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        (c == '.' && !out.empty())) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The machine-wide lock of the named-object folder, held for the life of the object.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) {
    ::mkdir(folder.c_str(), 0700);
    fd_ = ::open((folder + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets the lock go
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace

namespace platform::win32::internal {

struct SharedBlock {
  std::string folder;  // the named-object folder
  std::string file;    // the block's file (the key of this process's table)
  Header* header = nullptr;
  size_t mapped = 0;
  unsigned uses = 0;   // uses within this process
};

namespace {

std::mutex g_blocks_mutex;  // serialises this process's attaches and detaches (the folder lock is per process)
std::map<std::string, SharedBlock*>& blocks() {
  static auto* m = new std::map<std::string, SharedBlock*>;
  return *m;
}

User* own_entry(Header* h) {
  for (User& u : h->users) {
    if (u.pid == ::getpid() && u.start_time == own_start_time() && u.count > 0) return &u;
  }
  return nullptr;
}

}  // namespace

SharedBlock* attach_shared_block(const std::string& kind, const std::string& name, size_t size,
                                 const std::function<void(void*)>& initialise,
                                 const std::function<void(void*, bool)>& on_attach) {
  if (name.empty() || size == 0 || size > (1u << 24)) {
    return fail(ERROR_INVALID_PARAMETER, static_cast<SharedBlock*>(nullptr));
  }
  std::string folder = platform::machine::root() + "/named-objects";
  std::string file = folder + "/" + kind + "." + escape(name);
  std::lock_guard<std::mutex> g(g_blocks_mutex);
  FolderLock lock(folder);
  if (!lock.ok()) return fail(ERROR_CANTOPEN, static_cast<SharedBlock*>(nullptr));

  if (auto it = blocks().find(file); it != blocks().end()) {
    SharedBlock* b = it->second;
    if (b->header->data_size != size) return fail(ERROR_INVALID_PARAMETER, static_cast<SharedBlock*>(nullptr));
    b->uses += 1;
    if (on_attach) on_attach(shared_block_data(b), false);
    return b;
  }

  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ERROR_CANTOPEN, static_cast<SharedBlock*>(nullptr));
  size_t total = kDataOffset + size;
  struct stat st {};
  ::fstat(fd, &st);
  // A block left by processes that are all gone, or a file of another size whose users are gone, starts afresh.
  bool fresh = true;
  if (static_cast<size_t>(st.st_size) >= sizeof(Header)) {
    Header existing{};
    if (::pread(fd, &existing, sizeof existing, 0) == static_cast<ssize_t>(sizeof existing) &&
        existing.magic == kMagic) {
      for (const User& u : existing.users) fresh = fresh && !user_alive(u);
      if (!fresh && existing.data_size != size) {
        ::close(fd);
        return fail(ERROR_INVALID_PARAMETER, static_cast<SharedBlock*>(nullptr));
      }
    }
  }
  if (fresh && (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(total)) != 0)) {
    ::close(fd);
    return fail(ERROR_CANTWRITE, static_cast<SharedBlock*>(nullptr));
  }
  void* map = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return fail(ERROR_NOT_ENOUGH_MEMORY, static_cast<SharedBlock*>(nullptr));
  auto* h = static_cast<Header*>(map);
  void* data = static_cast<char*>(map) + kDataOffset;
  if (fresh) {
    h->magic = kMagic;
    h->data_size = static_cast<uint32_t>(size);
    if (initialise) initialise(data);
  }
  for (User& u : h->users) {
    if (!user_alive(u)) u = User{};
  }
  User* slot = nullptr;
  for (User& u : h->users) {
    if (u.count == 0) {
      slot = &u;
      break;
    }
  }
  if (slot == nullptr) {
    ::munmap(map, total);
    return fail(ERROR_NO_SYSTEM_RESOURCES, static_cast<SharedBlock*>(nullptr));
  }
  *slot = User{::getpid(), 1, own_start_time()};
  auto* b = new SharedBlock{folder, file, h, total, 1};
  blocks()[file] = b;
  if (on_attach) on_attach(data, fresh);
  return b;
}

void detach_shared_block(SharedBlock* b) {
  if (b == nullptr) return;
  std::lock_guard<std::mutex> g(g_blocks_mutex);
  if (--b->uses > 0) return;
  FolderLock lock(b->folder);
  Header* h = b->header;
  if (User* me = own_entry(h)) *me = User{};
  bool anyone = false;
  for (const User& u : h->users) anyone = anyone || user_alive(u);
  if (!anyone && lock.ok()) ::unlink(b->file.c_str());
  ::munmap(h, b->mapped);
  blocks().erase(b->file);
  delete b;
}

void* shared_block_data(SharedBlock* b) { return reinterpret_cast<char*>(b->header) + kDataOffset; }

}  // namespace platform::win32::internal
