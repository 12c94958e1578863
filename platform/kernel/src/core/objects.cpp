// The object manager: typed, reference-counted object bodies and the process's handle table.
#include <cstdlib>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <platform/handles.h>
#include <platform/object.h>

#include "internal.h"

struct _OBJECT_TYPE {
  platform::ob::type_info info;
  // Called when the last reference is gone. If it returns true, on_delete and the release of the
  // memory are skipped and become the type's responsibility.
  bool (*on_zero)(void* body) = nullptr;
};

namespace kcore {
namespace {

constexpr ULONG k_object_magic = 0x4F626A21;  // "!jbO"
constexpr ULONG k_default_tag = POOL_TAG('O', 'b', 'j', 'T');

constexpr ULONG k_outside_pool = 1;  // object_header::flags: the memory is not pool (see allocate_object)

// Sits directly in front of each object body. Both counts change under the object lock, and each
// open handle also owns one reference, so references should not reach zero while handles is above
// zero.
struct object_header {
  ULONG magic;
  POBJECT_TYPE type;
  LONG references;
  ULONG handles;
  size_t body_size;
  ULONG flags;
  // Fills the header up to a multiple of 16 bytes, so that the body keeps the alignment of the
  // block; the assertion below guards this when fields change.
  ULONG pad[2];
};
static_assert(sizeof(object_header) % 16 == 0);

struct ob_state {
  std::mutex lock;
  // Addresses of the bodies that exist now. Looking a pointer up here needs no access to its
  // memory, so a stale or foreign pointer can be rejected before its header is read.
  std::unordered_set<void*> live;
};

ob_state& obs() {
  static ob_state& s = *new ob_state;
  return s;
}

object_header* header_of(const void* body) { return (object_header*)((char*)body - sizeof(object_header)); }

// The object lock must be held by the caller and kept while the header is used; otherwise the
// object could be deleted after the check.
object_header* checked_header_locked(const void* body, const char* what) {
  if (!body) platform::fatal("%s(NULL)", what);
  if (!obs().live.count((void*)body))
    platform::fatal("%s(%p): not a live object (already deleted, or not an object)", what, body);
  return header_of(body);
}

// Runs without the object lock, because free_object_memory() takes it and the type's callbacks may
// use object routines that do.
void delete_object(void* body) {
  object_header* h = header_of(body);
  POBJECT_TYPE type = h->type;
  if (type->on_zero && type->on_zero(body)) return;  // the type releases the memory later
  if (type->info.on_delete) type->info.on_delete(body);
  free_object_memory(body);
}

POBJECT_TYPE make_type(const char* name, ULONG tag) {
  platform::ob::type_info info{name, nullptr, nullptr, tag};
  return platform::ob::create_type(info);
}

struct handle_entry {
  void* object;
  ACCESS_MASK granted;
};

// Maps handle values to objects. Where both locks are held, this one is taken before the object
// lock.
struct handle_table {
  std::mutex lock;
  std::unordered_map<ULONG, handle_entry> entries;
  // Handle values go up in steps of 4, starting with 4, so 0 is not handed out as a handle.
  ULONG next = 4;
};

handle_table& handles_tab() {
  static handle_table& t = *new handle_table;
  return t;
}

}  // namespace

// Returns a zeroed body with one reference, owned by the caller, or null when memory runs out. The
// from_pool choice is kept in the flags, because the block must go back to the allocator it came
// from.
void* allocate_object(POBJECT_TYPE type, size_t body_size, bool from_pool) {
  if (!type) platform::fatal("object allocation without a type");
  ULONG tag = type->info.pool_tag ? type->info.pool_tag : k_default_tag;
  // The body is rounded up to a multiple of 8, so 13 bytes take 16; body_size still records the 13
  // asked for.
  size_t total = sizeof(object_header) + ((body_size + 7) & ~(size_t)7);
  char* raw = from_pool ? (char*)pool_allocate(NonPagedPool, total, tag, alloc_source::pool) : (char*)malloc(total);
  if (!raw) return nullptr;
  memset(raw, 0, total);
  auto* h = (object_header*)raw;
  h->magic = k_object_magic;
  h->flags = from_pool ? 0 : k_outside_pool;
  h->type = type;
  h->references = 1;
  h->handles = 0;
  h->body_size = body_size;
  void* body = raw + sizeof(object_header);
  // The body joins the live set last, when its header is complete, so a successful lookup finds
  // valid fields.
  std::lock_guard<std::mutex> g(obs().lock);
  obs().live.insert(body);
  return body;
}

void set_zero_hook(POBJECT_TYPE type, bool (*on_zero)(void* body)) { type->on_zero = on_zero; }

// Frees the block without running callbacks. A type whose on_zero returned true can finish the
// deferred release with it.
void free_object_memory(void* body) {
  object_header* h = header_of(body);
  {
    std::lock_guard<std::mutex> g(obs().lock);
    // Removed before the memory is released, so a later use of the pointer fails the lookup
    // instead of reading a freed header.
    obs().live.erase(body);
  }
  h->magic = 0;
  if (h->flags & k_outside_pool) {
    free(h);
  } else {
    ExFreePool(h);
  }
}

// Drops a reference as ObfDereferenceObject does but does not delete. When it returns true the
// caller has to see to the deletion, for example through destroy_object().
bool drop_reference(void* body) {
  std::lock_guard<std::mutex> g(obs().lock);
  object_header* h = checked_header_locked(body, "ObDereferenceObject");
  if (h->references <= 0) platform::fatal("ObDereferenceObject(%p): no reference left", body);
  LONG left = --h->references;
  if (left == 0 && h->handles != 0)
    platform::fatal("ObDereferenceObject(%p): last reference dropped while %lu handle(s) are open", body, h->handles);
  return left == 0;
}

void destroy_object(void* body) { delete_object(body); }

// Reads the header without the live check, so the body must be an object that is known to exist.
size_t object_body_size(const void* body) { return header_of(body)->body_size; }

// The static is set on the first call, so the type is ready even when another static initialiser
// asks for it early. The functions below work the same way.
POBJECT_TYPE event_object_type() {
  static POBJECT_TYPE t = make_type("Event", POOL_TAG('E', 'v', 'e', 'n'));
  return t;
}
POBJECT_TYPE semaphore_object_type() {
  static POBJECT_TYPE t = make_type("Semaphore", POOL_TAG('S', 'e', 'm', 'a'));
  return t;
}
POBJECT_TYPE thread_object_type() {
  static POBJECT_TYPE t = make_type("Thread", POOL_TAG('T', 'h', 'r', 'e'));
  return t;
}
POBJECT_TYPE process_object_type() {
  static POBJECT_TYPE t = make_type("Process", POOL_TAG('P', 'r', 'o', 'c'));
  return t;
}

}  // namespace kcore

using namespace kcore;

// The exported type variables point at these.
static POBJECT_TYPE s_event_type = event_object_type();
static POBJECT_TYPE s_semaphore_type = semaphore_object_type();
static POBJECT_TYPE s_thread_type = thread_object_type();
static POBJECT_TYPE s_process_type = process_object_type();
static POBJECT_TYPE s_file_type = file_object_type();
static POBJECT_TYPE s_device_type = device_object_type();
static POBJECT_TYPE s_driver_type = driver_object_type();

// The exported variables are pointers to the type pointers, so a driver writes *ExEventObjectType
// to get the type.
POBJECT_TYPE* ExEventObjectType = &s_event_type;
POBJECT_TYPE* ExSemaphoreObjectType = &s_semaphore_type;
POBJECT_TYPE* PsThreadType = &s_thread_type;
POBJECT_TYPE* PsProcessType = &s_process_type;
POBJECT_TYPE* IoFileObjectType = &s_file_type;
POBJECT_TYPE* IoDeviceObjectType = &s_device_type;
POBJECT_TYPE* IoDriverObjectType = &s_driver_type;

namespace platform::ob {

POBJECT_TYPE create_type(const type_info& info) {
  // Types live as long as the process; the registry keeps them reachable.
  static std::mutex& lock = *new std::mutex;
  // A deque does not move its elements when it grows at the end, so the pointers returned earlier
  // stay valid. A vector would break them.
  static std::deque<_OBJECT_TYPE>& registry = *new std::deque<_OBJECT_TYPE>;
  std::lock_guard<std::mutex> g(lock);
  registry.emplace_back();
  registry.back().info = info;
  return &registry.back();
}

const char* type_name(POBJECT_TYPE type) { return type ? type->info.name : "(none)"; }

void* allocate(POBJECT_TYPE type, size_t body_size) { return allocate_object(type, body_size, true); }

// Accepts null and unknown pointers and returns false for them. The answer holds for the moment of
// the call, unless the caller owns a reference.
bool is_object(const void* body) {
  std::lock_guard<std::mutex> g(obs().lock);
  return body && obs().live.count((void*)body);
}

POBJECT_TYPE type_of(const void* body) {
  std::lock_guard<std::mutex> g(obs().lock);
  return checked_header_locked(body, "ob::type_of")->type;
}

LONG reference_count(const void* body) {
  std::lock_guard<std::mutex> g(obs().lock);
  return checked_header_locked(body, "ob::reference_count")->references;
}

ULONG handle_count(const void* body) {
  std::lock_guard<std::mutex> g(obs().lock);
  return checked_header_locked(body, "ob::handle_count")->handles;
}

// The caller owns the one reference; null means that the allocation failed.
PKEVENT create_event(EVENT_TYPE type, BOOLEAN initial_state) {
  auto* e = (PKEVENT)allocate_object(event_object_type(), sizeof(KEVENT));
  if (e) KeInitializeEvent(e, type, initial_state);
  return e;
}

POBJECT_TYPE event_type() { return event_object_type(); }
POBJECT_TYPE semaphore_type() { return semaphore_object_type(); }
POBJECT_TYPE thread_type() { return thread_object_type(); }
POBJECT_TYPE file_type() { return file_object_type(); }
POBJECT_TYPE device_type() { return device_object_type(); }

}  // namespace platform::ob

NTKERNELAPI LONG_PTR NTAPI ObfReferenceObject(PVOID Object) {
  std::lock_guard<std::mutex> g(obs().lock);
  object_header* h = checked_header_locked(Object, "ObReferenceObject");
  return ++h->references;
}

NTKERNELAPI LONG_PTR NTAPI ObfDereferenceObject(PVOID Object) {
  LONG left;
  {
    std::lock_guard<std::mutex> g(obs().lock);
    object_header* h = checked_header_locked(Object, "ObDereferenceObject");
    if (h->references <= 0) platform::fatal("ObDereferenceObject(%p): no reference left", Object);
    left = --h->references;
    if (left == 0 && h->handles != 0)
      platform::fatal("ObDereferenceObject(%p): last reference dropped while %lu handle(s) are open", Object, h->handles);
  }
  // Done after the object lock is released, since deletion takes it again. The count reached zero
  // under the lock, so one caller sees it and deletes.
  if (left == 0) delete_object(Object);
  return left;
}

NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByPointer(PVOID Object, ACCESS_MASK, POBJECT_TYPE ObjectType,
                                                      KPROCESSOR_MODE) {
  std::lock_guard<std::mutex> g(obs().lock);
  object_header* h = checked_header_locked(Object, "ObReferenceObjectByPointer");
  // The type is compared before the count changes, so a mismatch leaves no reference to undo. A
  // null type accepts every object.
  if (ObjectType && h->type != ObjectType) return STATUS_OBJECT_TYPE_MISMATCH;
  ++h->references;
  return STATUS_SUCCESS;
}

NTKERNELAPI NTSTATUS NTAPI ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType,
                                                     KPROCESSOR_MODE, PVOID* Object,
                                                     POBJECT_HANDLE_INFORMATION HandleInformation) {
  platform::assert_passive("ObReferenceObjectByHandle");
  if (!Object) platform::fatal("ObReferenceObjectByHandle: NULL object pointer");
  *Object = nullptr;
  // The current-thread pseudo handle is not in the table. It resolves to the calling thread with a
  // new reference, which the caller drops like any other; HandleInformation is not filled in on
  // this path.
  if (Handle == NtCurrentThread() && (!ObjectType || ObjectType == thread_object_type())) {
    PKTHREAD t = KeGetCurrentThread();
    ObfReferenceObject(t);
    *Object = t;
    return STATUS_SUCCESS;
  }
  ACCESS_MASK granted = 0;
  NTSTATUS status = platform::handles::reference(Handle, ObjectType, Object, &granted);
  if (NT_SUCCESS(status) && HandleInformation) {
    HandleInformation->HandleAttributes = 0;
    HandleInformation->GrantedAccess = granted;
  }
  return status;
}

NTKERNELAPI NTSTATUS NTAPI ZwClose(HANDLE Handle) { return platform::handles::close(Handle); }
NTKERNELAPI NTSTATUS NTAPI NtClose(HANDLE Handle) { return platform::handles::close(Handle); }

namespace platform::handles {

// Creates a handle with its own reference; the caller keeps the one it had.
HANDLE insert(void* object, ACCESS_MASK granted) {
  {
    // The counts are raised before the handle is visible, so a quick close of it finds them in
    // place. The object lock is released before the table lock is taken; nesting them in this
    // order would be the reverse of reference() and close() and could deadlock.
    std::lock_guard<std::mutex> g(obs().lock);
    object_header* h = checked_header_locked(object, "handles::insert");
    h->references++;
    h->handles++;
  }
  handle_table& t = handles_tab();
  std::lock_guard<std::mutex> g(t.lock);
  // There are 0x3FFFFFFC possible values, a little more than this limit, so the loop below finds a
  // free one.
  if (t.entries.size() >= 0x3FFFFFF0UL) platform::fatal("handle table full");
  ULONG value;
  do {
    value = t.next;
    t.next += 4;
    // After 0xFFFFFFF0 the sum 0xFFFFFFF4 is over the limit and numbering starts again at 4; the
    // loop then skips values that are still open. Until then a closed value is not given out
    // again.
    if (t.next == 0 || t.next > 0xFFFFFFF0UL) t.next = 4;  // wraps only after 2^30 handles
  } while (t.entries.count(value));
  t.entries[value] = {object, granted};
  return (HANDLE)(ULONG_PTR)value;
}

// On success the caller owns a new reference. On failure neither the outputs nor the counts have
// changed.
NTSTATUS reference(HANDLE handle, POBJECT_TYPE type, void** object, ACCESS_MASK* granted) {
  ULONG value = (ULONG)(ULONG_PTR)handle;
  handle_table& t = handles_tab();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.entries.find(value);
  if (it == t.entries.end()) return STATUS_INVALID_HANDLE;
  // The table lock is still held, so a concurrent close cannot remove the handle and drop its
  // reference between the lookup and the increment.
  std::lock_guard<std::mutex> g2(obs().lock);
  object_header* h = checked_header_locked(it->second.object, "handles::reference");
  if (type && h->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
  h->references++;
  *object = it->second.object;
  if (granted) *granted = it->second.granted;
  return STATUS_SUCCESS;
}

// Removes the entry, lowers the handle count, tells the type, and drops the handle's reference
// last. A second close of the same value returns STATUS_INVALID_HANDLE unless the value has been
// given out again.
NTSTATUS close(HANDLE handle) {
  ULONG value = (ULONG)(ULONG_PTR)handle;
  void* object;
  ULONG left;
  POBJECT_TYPE type;
  {
    handle_table& t = handles_tab();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.entries.find(value);
    if (it == t.entries.end()) return STATUS_INVALID_HANDLE;
    object = it->second.object;
    t.entries.erase(it);
    std::lock_guard<std::mutex> g2(obs().lock);
    object_header* h = checked_header_locked(object, "handles::close");
    left = --h->handles;
    type = h->type;
  }
  // Runs without locks and is told how many handles remain, 0 for the last one. The handle's
  // reference is still held, so the object exists during the callback.
  if (type->info.on_handle_closed) type->info.on_handle_closed(object, left);
  ObfDereferenceObject(object);
  return STATUS_SUCCESS;
}

NTSTATUS duplicate(HANDLE handle, HANDLE* copy) {
  void* object;
  ACCESS_MASK granted;
  // This temporary reference keeps the object alive if the source handle is closed before
  // insert(). An object with one handle and one reference goes to 2, then 3 with the new handle,
  // and ends at 2 references and 2 handles.
  NTSTATUS status = reference(handle, nullptr, &object, &granted);
  if (!NT_SUCCESS(status)) return status;
  *copy = insert(object, granted);
  ObfDereferenceObject(object);
  return *copy ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

bool is_open(HANDLE handle) {
  handle_table& t = handles_tab();
  std::lock_guard<std::mutex> g(t.lock);
  return t.entries.count((ULONG)(ULONG_PTR)handle) != 0;
}

// Counts table entries, so an object with two open handles counts twice.
size_t open_count() {
  handle_table& t = handles_tab();
  std::lock_guard<std::mutex> g(t.lock);
  return t.entries.size();
}

}  // namespace platform::handles
