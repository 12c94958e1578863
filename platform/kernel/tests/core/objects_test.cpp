// Object references and the handle table: handle values, type checks, lifetime across close.
#include <platform/handles.h>
#include <platform/object.h>
#include <platform/pool.h>
#include <platform/thread.h>

#include "test_support.h"

using namespace kt;

// Follows reference and handle counts through insert, duplicate, close and dereference, and checks
// when an object dies. A handle holds a reference of its own beside the creator's, so the object
// lives until both are gone, in either order. Once an object is dead, its pointer is used only to
// check that it is no longer recognised.
TEST(Handles, ValuesAreMultiplesOfFourAndNeverReused) {
  PKEVENT e = platform::ob::create_event(NotificationEvent, FALSE);
  HANDLE a = platform::handles::insert(e);
  HANDLE b = platform::handles::insert(e);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ((ULONG_PTR)a % 4, 0u);
  EXPECT_EQ((ULONG_PTR)b % 4, 0u);
  EXPECT_NE(a, b);
  EXPECT_EQ(platform::ob::handle_count(e), 2u);
  EXPECT_EQ(ZwClose(a), STATUS_SUCCESS);
  EXPECT_EQ(ZwClose(a), STATUS_INVALID_HANDLE);
  HANDLE c = platform::handles::insert(e);
  EXPECT_NE(c, a) << "a closed handle value does not come back";
  HANDLE d = nullptr;
  EXPECT_EQ(platform::handles::duplicate(c, &d), STATUS_SUCCESS);
  EXPECT_NE(d, c);
  for (HANDLE h : {b, c, d}) EXPECT_EQ(platform::handles::close(h), STATUS_SUCCESS);
  // All four handles are closed by now, so the remaining reference is the creator's.
  EXPECT_EQ(platform::ob::reference_count(e), 1);
  ObDereferenceObject(e);
  EXPECT_FALSE(platform::ob::is_object(e));
}

TEST(Handles, ReferenceByHandleChecksTypeAndOutlivesClose) {
  PKEVENT e = platform::ob::create_event(SynchronizationEvent, FALSE);
  HANDLE he = platform::handles::insert(e);
  ObDereferenceObject(e);  // the handle keeps it
  PKTHREAD t = platform::start_thread([] {});
  HANDLE ht = platform::handles::insert(t);
  // A null type skips the type check, so the event handle passes without one. A handle that does
  // not exist fails as invalid before its type matters.
  struct row {
    HANDLE handle;
    POBJECT_TYPE type;
    NTSTATUS expected;
  } rows[] = {
      {he, *ExEventObjectType, STATUS_SUCCESS},
      {he, nullptr, STATUS_SUCCESS},
      {ht, *ExEventObjectType, STATUS_OBJECT_TYPE_MISMATCH},
      {ht, *PsThreadType, STATUS_SUCCESS},
      {he, *PsThreadType, STATUS_OBJECT_TYPE_MISMATCH},
      {(HANDLE)0x7FFFFFF0, *ExEventObjectType, STATUS_INVALID_HANDLE},
      {nullptr, *ExEventObjectType, STATUS_INVALID_HANDLE},
  };
  for (const row& r : rows) {
    // A non-null start value, so the failing rows prove that the call itself writes null.
    PVOID o = (PVOID)1;
    EXPECT_EQ(ObReferenceObjectByHandle(r.handle, SYNCHRONIZE, r.type, UserMode, &o, nullptr), r.expected);
    if (NT_SUCCESS(r.expected)) {
      // A successful lookup adds a reference; keeping it would let the event survive the final
      // check.
      ObDereferenceObject(o);
    } else {
      EXPECT_EQ(o, nullptr);
    }
  }
  // The event outlives its handle while referenced, and user-mode events are kernel events.
  PVOID o = nullptr;
  ASSERT_EQ(ObReferenceObjectByHandle(he, SYNCHRONIZE, *ExEventObjectType, UserMode, &o, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(platform::handles::close(he), STATUS_SUCCESS);
  EXPECT_TRUE(platform::ob::is_object(o));
  KeSetEvent((PKEVENT)o, IO_NO_INCREMENT, FALSE);
  // A zero timeout polls, so the wait succeeds only because the event was set just before.
  LARGE_INTEGER zero{};
  EXPECT_EQ(KeWaitForSingleObject(o, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  ObDereferenceObject(o);
  EXPECT_FALSE(platform::ob::is_object(o));
  platform::join_thread(t);
  platform::handles::close(ht);
  platform::release_thread(t);
}

TEST(Objects, TypesRunTheirHooks) {
  // Static, so the hooks can reach them without captures. They are reset below because statics
  // keep their values if the test runs again in the same process.
  static int deleted;
  static ULONG last_left;
  deleted = 0;
  // 99 cannot be mistaken for the 0 the close hook should report when no handles are left.
  last_left = 99;
  POBJECT_TYPE type = platform::ob::create_type(
      {"Test", [](void*) { ++deleted; }, [](void*, ULONG left) { last_left = left; }, platform::pool::tag("Tst ")});
  void* body = platform::ob::allocate(type, 12);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(platform::ob::type_of(body), type);
  EXPECT_STREQ(platform::ob::type_name(type), "Test");
  HANDLE h = platform::handles::insert(body);
  ObDereferenceObject(body);
  EXPECT_EQ(deleted, 0);
  platform::handles::close(h);
  EXPECT_EQ(last_left, 0u);
  EXPECT_EQ(deleted, 1);
  // Counting blocks by the type's own tag shows that the body's memory was freed, beyond the
  // delete hook having run.
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("Tst ")).blocks, 0u);
  kt::use_threadsafe_death_tests();
  EXPECT_DEATH(ObDereferenceObject(body), "not a live object");
}
