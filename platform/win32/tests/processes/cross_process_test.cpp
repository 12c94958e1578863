// Named mutexes, shared data sections and registry change notification between real processes of one machine
// root: this test and copies of the peer program (peer.cpp), on the real clock.
#include <gtest/gtest.h>

#include <win32.h>

#include <platform/machine.h>

#include "bump.h"
#include "peer_process.h"

#include <cstring>
#include <string>

namespace {

using platform::machine::TestMachine;

// A peer process driven line by line (see peer.cpp).
class Peer : public peer_test::PeerProcess {
 public:
  Peer() : PeerProcess("win32_peer", 30000) {}
  // The peer ends on its own at the end of a test, as when its input closes.
  ~Peer() { end_input(); }
};

// Gives a status number as the decimal text the peer answers with, so code(ERROR_SUCCESS) is "0"
// and whole answers compare as strings.
std::string code(DWORD value) { return std::to_string(value); }

// Googletest builds a new fixture object for each test, so mutex names, sections and registry keys
// start on a fresh machine_. Each Peer is a local of a test body and therefore ends before
// machine_ is destroyed.
class CrossProcessTest : public ::testing::Test {
 protected:
  TestMachine machine_{TestMachine::Options{.clock = platform::machine::ClockMode::Real, .devices = 0}};
};

TEST_F(CrossProcessTest, ANamedMutexIsOneForTheMachineAndItsOwnerIsOneThread) {
  // TRUE makes this thread the owner from creation, which is why the peer's wait below times out.
  HANDLE mine = CreateMutex(nullptr, TRUE, "QDC518_VPI_MUTEX");
  ASSERT_NE(mine, nullptr);
  // CreateMutex also returns a valid handle for an existing name, so only the last error, read
  // before another call can change it, tells a new mutex from an opened one.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << "the first creator";

  Peer peer;
  EXPECT_EQ(peer.ask("create QDC518_VPI_MUTEX 1"), code(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(peer.ask("release"), "0 " + code(ERROR_NOT_OWNER)) << "an existing mutex is not taken by its creator";
  EXPECT_EQ(peer.ask("wait 0"), code(WAIT_TIMEOUT)) << "held by this process";

  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_EQ(peer.ask("wait 20000"), code(WAIT_OBJECT_0));
  EXPECT_EQ(WaitForSingleObject(mine, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "now held by the peer";

  peer.end_input();  // the peer's process ends holding it
  EXPECT_EQ(WaitForSingleObject(mine, 20000), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_TRUE(ReleaseMutex(mine)) << "an abandoned mutex is owned by whoever got it";
  // The creation's ownership was released before the peer's wait, and the abandoned wait's by the
  // line above, so nothing is left to release.
  EXPECT_FALSE(ReleaseMutex(mine));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
  EXPECT_TRUE(CloseHandle(mine));
}

TEST_F(CrossProcessTest, AKilledOwnerAbandonsTheMutexAndTheNameGoesWithItsLastHolder) {
  Peer peer;
  EXPECT_EQ(peer.ask("create QDC_REGISTRY_ACCESS 1"), code(ERROR_SUCCESS));
  // This handle has to be open before the kill: it keeps the mutex alive when the peer's handle
  // goes, so the abandonment can still be seen.
  HANDLE mine = CreateMutex(nullptr, FALSE, "QDC_REGISTRY_ACCESS");
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitForSingleObject(mine, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  peer.kill_now();
  EXPECT_EQ(WaitForSingleObject(mine, 20000), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_TRUE(ReleaseMutex(mine));
  // With the peer dead this is the last handle, so closing it removes the name.
  EXPECT_TRUE(CloseHandle(mine));

  // Nobody holds the name any more: the next creator makes it afresh and owns it.
  mine = CreateMutex(nullptr, TRUE, "QDC_REGISTRY_ACCESS");
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
  Peer second;
  EXPECT_EQ(second.ask("create QDC_REGISTRY_ACCESS 0"), code(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(second.ask("wait 0"), code(WAIT_TIMEOUT)) << "owned by this process's thread";
  EXPECT_TRUE(ReleaseMutex(mine));
  EXPECT_TRUE(CloseHandle(mine));
}

TEST_F(CrossProcessTest, TwoProcessesCountingUnderTheMutexLoseNoCount) {
  HANDLE mutex = CreateMutex(nullptr, FALSE, "CountGuard");
  auto* counter = static_cast<uint32_t*>(platform::win32::map_shared_section("counter", 4));
  ASSERT_TRUE(mutex && counter);
  Peer peer;
  EXPECT_EQ(peer.ask("create CountGuard 0"), code(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(peer.ask("map counter 4"), "0");
  // Sent without waiting for the answer, so that both loops run at once; ask would finish the
  // peer's 400 before this process began.
  peer.send("bump 400");
  bump(mutex, counter, 400);
  // The answer marks the end of the peer's loop and must come before the counter is read: 400 +
  // 400 = 800. Had both sides read 5 unguarded, both would write 6 and one count would be lost.
  EXPECT_EQ(peer.answer(), "ok");
  EXPECT_EQ(*counter, 800u);
  platform::win32::unmap_shared_section(counter);
  CloseHandle(mutex);
}

TEST_F(CrossProcessTest, ASharedSectionIsOneZeroedBlockUntilTheLastProcessLetsItGo) {
  auto* block = static_cast<uint32_t*>(platform::win32::map_shared_section("QDC518u.shared", 24));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0u);
  block[0] = 1234;

  Peer peer;
  EXPECT_EQ(peer.ask("map QDC518u.shared 24"), "1234") << "the other process sees this one's write";
  EXPECT_EQ(peer.ask("poke 5678"), "ok");
  EXPECT_EQ(block[0], 5678u) << "and this one the other's";

  platform::win32::unmap_shared_section(block);
  EXPECT_EQ(peer.ask("unmap"), "ok");
  block = static_cast<uint32_t*>(platform::win32::map_shared_section("QDC518u.shared", 24));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0u) << "fresh once every process has let it go";
  block[0] = 99;

  Peer other;
  EXPECT_EQ(other.ask("map QDC518u.shared 24"), "99");
  // The first peer has already unmapped, so from here only the second peer's mapping keeps the 99
  // alive.
  platform::win32::unmap_shared_section(block);
  other.kill_now();  // a process that dies lets its mapping go too
  block = static_cast<uint32_t*>(platform::win32::map_shared_section("QDC518u.shared", 24));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block[0], 0u);
  // The 24-byte mapping is still held here, which is what makes a request for 32 bytes under the
  // same name fail.
  EXPECT_EQ(platform::win32::map_shared_section("QDC518u.shared", 32), nullptr) << "one name, one size";
  platform::win32::unmap_shared_section(block);
}

TEST_F(CrossProcessTest, AnotherProcessesValueChangeFiresTheNotification) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\Watched", 0, nullptr, 0, KEY_READ, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  HANDLE changed = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  // Registered before the peer writes, since earlier changes would not be reported. The last TRUE
  // makes the call return at once and signal the event later; the FALSE watches the key itself
  // without its subkeys.
  ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed, TRUE), ERROR_SUCCESS);

  Peer peer;
  EXPECT_EQ(peer.ask("set HKCU Software\\Watched\\Below Value 1"), "0");
  EXPECT_EQ(peer.ask("set HKCU Software\\Watched Value 7"), "0");
  EXPECT_EQ(WaitForSingleObject(changed, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
  // The size goes in as the room in value, 4 bytes, and comes back as the length of the stored
  // data.
  DWORD value = 0, size = sizeof value;
  EXPECT_EQ(RegQueryValueEx(key, "Value", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
  EXPECT_EQ(value, 7u);
  RegCloseKey(key);
  CloseHandle(changed);
}

}  // namespace
