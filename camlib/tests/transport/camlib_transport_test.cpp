// The camera transport client on the emulated camera through the loaded library: a channel opened and locked,
// batched control requests with a bulk read or write (registers written and read back, a stored object's parts,
// an upload), tasks queried, waited for and aborted, a second client refused while the first holds the lock
// and served once it closed, the status texts, the checks of the arguments, the camera's name and its removal.
#include <cstring>
#include <numeric>
#include <vector>

#include "transport_library.h"

namespace transport_library {
namespace {

using Bytes = std::vector<uint8_t>;

CtiCommandNode Node(uint8_t request, uint16_t value, void* data, uint32_t length) {
  CtiCommandNode node{};
  node.Request = request;
  node.ValueHigh = static_cast<uint8_t>(value >> 8);
  node.ValueLow = static_cast<uint8_t>(value);
  node.Data = data;
  node.Length = length;
  node.Status = 0xDEAD;
  return node;
}

// Links the nodes in order.
CtiCommandNode* Chain(std::vector<CtiCommandNode>& nodes) {
  for (size_t i = 0; i + 1 < nodes.size(); ++i) nodes[i].Next = &nodes[i + 1];
  return nodes.data();
}

Bytes BigEndian(std::initializer_list<uint32_t> words) {
  Bytes bytes;
  for (uint32_t w : words)
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(w >> shift));
  return bytes;
}

class Transport : public OnCameras {
 public:
  CTI_HANDLE Open(int32_t mode = CTI_MODE_SHARED) {
    CTI_HANDLE handle = nullptr;
    uint8_t opened = 0;
    EXPECT_EQ(lib.CtiHandleOpen(mode, 0, &opened, &handle), CTISTATUS_SUCCESS);
    EXPECT_EQ(opened, 1);
    return handle;
  }
  // Reads VP 0x06-0x07 (sensor type and variant), as a quick transaction that always works.
  // The nodes of a task stay the caller's until the task completes: with a task, the fixture keeps them.
  uint32_t ReadSensor(CTI_HANDLE handle, CTI_TASK* task = nullptr) {
    uint8_t sensor[2] = {};
    CtiCommandNode node = Node(0x81, 0x0602, task != nullptr ? sensor_ : sensor, 2);
    if (task == nullptr) return lib.CtiCommand(handle, &node, nullptr);
    taskNode_ = node;
    return lib.CtiCommand(handle, &taskNode_, task);
  }
  uint8_t sensor_[2] = {};
  CtiCommandNode taskNode_{};
};

TEST_F(Transport, AClientBatchesControlRequestsWithBulkReadsAndWrites) {
  CTI_HANDLE handle = Open();
  ASSERT_NE(handle, nullptr);
  ASSERT_EQ(lib.CtiHandleLock(handle, 1000), CTISTATUS_SUCCESS);

  uint8_t written[4] = {0x11, 0x22, 0x33, 0x44};
  uint8_t back[4] = {};
  std::vector<CtiCommandNode> registers = {Node(0x01, 0x1004, written, 4), Node(0x81, 0x1004, back, 4)};
  ASSERT_EQ(lib.CtiCommand(handle, Chain(registers), nullptr), CTISTATUS_SUCCESS);
  EXPECT_EQ(registers[0].Status, CTISTATUS_SUCCESS);
  EXPECT_EQ(registers[1].Status, CTISTATUS_SUCCESS);
  EXPECT_EQ(registers[1].Transferred, 4u);
  EXPECT_EQ(Bytes(back, back + 4), Bytes(written, written + 4)) << "the registers read back what was written";

  const qdcemu::StoredObject picture = camera_->objects().at(0);
  const auto length = static_cast<uint32_t>(picture.data.image.size());
  Bytes open = BigEndian({picture.id});
  Bytes read = BigEndian({picture.id, length});
  std::vector<CtiCommandNode> part = {Node(0x03, 0, open.data(), 4), Node(0x05, 0x0008, read.data(), 8)};
  Bytes image(length);
  uint32_t transferred = 0;
  ASSERT_EQ(lib.CtiCommandWithDataRead(handle, Chain(part), image.data(), length, &transferred, nullptr),
            CTISTATUS_SUCCESS);
  EXPECT_EQ(transferred, length);
  EXPECT_TRUE(image == picture.data.image) << "the picture as the camera holds it";

  Bytes upload(100);
  std::iota(upload.begin(), upload.end(), uint8_t{3});
  uint8_t announce[10] = {0, 0, 0, 100, 1, 0, 0, 0, 0, 0};
  std::vector<CtiCommandNode> header = {Node(0x06, 0, announce, 10)};
  ASSERT_EQ(lib.CtiCommandWithDataWrite(handle, Chain(header), upload.data(), 100, &transferred, nullptr),
            CTISTATUS_SUCCESS);
  EXPECT_EQ(transferred, 100u);
  EXPECT_EQ(camera_->patch().image, upload);

  EXPECT_EQ(lib.CtiHandleUnLock(handle), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiHandleClose(handle), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiHandleClose(handle), CTISTATUS_INVALID_HANDLE);
  EXPECT_EQ(camera_->alternate(), 0) << "the channel gave the camera back";
}

TEST_F(Transport, TasksAreQueriedWaitedForAndAborted) {
  CTI_HANDLE handle = Open();
  uint8_t room[64] = {};
  uint32_t transferred = 0;
  CTI_TASK waiting = nullptr;
  // The camera has nothing to send: the read waits until it is aborted.
  ASSERT_EQ(lib.CtiDataRead(handle, room, sizeof room, &transferred, &waiting), CTISTATUS_SUCCESS);
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(lib.CtiTaskQueryComplete(&waiting), CTISTATUS_TASK_PENDING);
  EXPECT_EQ(lib.CtiTaskWaitComplete(&waiting, 200), CTISTATUS_TASK_PENDING);
  CTI_TASK queued = nullptr;
  ASSERT_EQ(ReadSensor(handle, &queued), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiTaskWaitComplete(&queued, 200), CTISTATUS_TASK_PENDING) << "behind the waiting one";

  EXPECT_EQ(lib.CtiTaskAbort(&waiting), CTISTATUS_TASK_ABORTED);
  EXPECT_EQ(waiting, nullptr);
  EXPECT_EQ(lib.CtiTaskQueryComplete(&waiting), CTISTATUS_TASK_INVALID) << "a completed task is gone";
  EXPECT_EQ(lib.CtiTaskWaitComplete(&queued, 5000), CTISTATUS_SUCCESS) << "the next one runs";
  EXPECT_EQ(queued, nullptr);

  // An abort that comes after the transaction finished (transactions run in order: the synchronous one after it
  // has returned) completes the task with its own outcome.
  sensor_[0] = sensor_[1] = 0xEE;
  ASSERT_EQ(ReadSensor(handle, &queued), CTISTATUS_SUCCESS);
  ASSERT_EQ(ReadSensor(handle), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiTaskAbort(&queued), CTISTATUS_SUCCESS);
  EXPECT_EQ(queued, nullptr);
  EXPECT_EQ(sensor_[0], 16) << "its reply was read: the sensor type";

  // A transaction that does not end within five seconds is aborted for its caller.
  EXPECT_EQ(lib.CtiDataRead(handle, room, sizeof room, &transferred, nullptr), CTISTATUS_CAMERA_ERROR);
  EXPECT_EQ(ReadSensor(handle), CTISTATUS_SUCCESS);

  // The channel's reset aborts what it runs.
  ASSERT_EQ(lib.CtiDataRead(handle, room, sizeof room, &transferred, &waiting), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiResetTransport(handle), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiTaskWaitComplete(&waiting, 5000), CTISTATUS_TASK_ABORTED);
  EXPECT_EQ(lib.CtiHandleClose(handle), CTISTATUS_SUCCESS);
}

TEST_F(Transport, ASecondClientIsRefusedWhileTheFirstHoldsTheLockAndServedOnceItCloses) {
  CTI_HANDLE first = Open();
  CTI_HANDLE second = Open();
  ASSERT_EQ(lib.CtiHandleLock(first, 0), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiHandleLock(second, 0), CTISTATUS_LOCK_TIMEDOUT) << "one try";
  EXPECT_EQ(lib.CtiHandleLock(second, 300), CTISTATUS_LOCK_TIMEDOUT) << "tries for 300 ms";
  EXPECT_EQ(ReadSensor(second), CTISTATUS_LOCKED);
  EXPECT_EQ(ReadSensor(first), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiHandleClose(first), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiHandleLock(second, 0), CTISTATUS_SUCCESS) << "at once after the first closed its handle";
  EXPECT_EQ(ReadSensor(second), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiHandleClose(second), CTISTATUS_SUCCESS);
}

struct OtherThread {
  Transport* test;
  CTI_HANDLE handle;
  uint32_t status;
};

DWORD WINAPI ReadFromOtherThread(LPVOID context) {
  auto* other = static_cast<OtherThread*>(context);
  other->status = other->test->ReadSensor(other->handle);
  return 0;
}

TEST_F(Transport, AThreadLockRefusesTheHandlesOtherThreads) {
  CTI_HANDLE handle = Open();
  ASSERT_EQ(lib.CtiHandleLockThread(handle, 0), CTISTATUS_SUCCESS);
  EXPECT_EQ(ReadSensor(handle), CTISTATUS_SUCCESS);
  OtherThread other{this, handle, 0xFFFF};
  HANDLE thread = CreateThread(nullptr, 0, ReadFromOtherThread, &other, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  ASSERT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(other.status, CTISTATUS_LOCKED);
  EXPECT_EQ(lib.CtiHandleUnLock(handle), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiHandleClose(handle), CTISTATUS_SUCCESS);
}

TEST_F(Transport, ArgumentsAreCheckedAndEveryNodeGetsItsBlocksOutcome) {
  EXPECT_EQ(lib.CtiHandleOpen(-1, 0, nullptr, nullptr), CTISTATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.CtiHandleOpen(0, 0, nullptr, nullptr), CTISTATUS_NULL_POINTER);
  CTI_HANDLE none = reinterpret_cast<CTI_HANDLE>(8);
  EXPECT_EQ(lib.CtiHandleOpen(2, 0, nullptr, &none), CTISTATUS_BAD_PARAMETER);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(lib.CtiHandleOpen(CTI_MODE_SHARED, 7, nullptr, &none), CTISTATUS_CAMERA_NOT_FOUND);

  CTI_HANDLE handle = Open(CTI_MODE_EXCLUSIVE);
  CTI_HANDLE other = nullptr;
  EXPECT_EQ(lib.CtiHandleOpen(CTI_MODE_SHARED, 1, nullptr, &other), CTISTATUS_CAMERA_IN_USE) << "exclusive";

  uint8_t buffer[16] = {};
  uint32_t transferred = 0;
  EXPECT_EQ(lib.CtiDataRead(handle, buffer, 0, nullptr, nullptr), CTISTATUS_BAD_PARAMETER);
  EXPECT_EQ(lib.CtiDataRead(handle, buffer, 16, nullptr, nullptr), CTISTATUS_NULL_POINTER);
  EXPECT_EQ(lib.CtiDataRead(handle, nullptr, 0, nullptr, nullptr), CTISTATUS_SUCCESS) << "an empty transaction";
  std::vector<CtiCommandNode> missing = {Node(0x81, 0x0602, nullptr, 2)};
  EXPECT_EQ(lib.CtiCommand(handle, Chain(missing), nullptr), CTISTATUS_NULL_POINTER);
  EXPECT_EQ(lib.CtiCommand(nullptr, nullptr, nullptr), CTISTATUS_INVALID_HANDLE);
  CTI_TASK task = nullptr;
  EXPECT_EQ(lib.CtiTaskQueryComplete(&task), CTISTATUS_TASK_INVALID);
  EXPECT_EQ(lib.CtiTaskAbort(nullptr), CTISTATUS_TASK_INVALID);

  // The camera stalls the unknown request: its node has the failure, the next one was never attempted.
  uint8_t a[2] = {}, b[2] = {};
  std::vector<CtiCommandNode> failing = {Node(0xFE, 0, a, 2), Node(0x81, 0x0602, b, 2)};
  EXPECT_EQ(lib.CtiCommand(handle, Chain(failing), nullptr), CTISTATUS_COMMAND_FAILED);
  EXPECT_EQ(failing[0].Status, CTISTATUS_COMMAND_FAILED);
  EXPECT_EQ(failing[0].Transferred, 0u);
  EXPECT_EQ(failing[1].Status, CTISTATUS_COMMAND_NOT_ATTEMPTED);

  // More bulk data than the read asked for.
  const qdcemu::StoredObject picture = camera_->objects().at(0);
  Bytes open = BigEndian({picture.id});
  Bytes read = BigEndian({picture.id, 64});
  std::vector<CtiCommandNode> part = {Node(0x03, 0, open.data(), 4), Node(0x05, 0x0008, read.data(), 8)};
  EXPECT_EQ(lib.CtiCommandWithDataRead(handle, Chain(part), buffer, 10, &transferred, nullptr),
            CTISTATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(transferred, 10u);
  EXPECT_EQ(lib.CtiHandleClose(handle), CTISTATUS_SUCCESS);
}

TEST_F(Transport, StatusTextsTheVersionCamerasAndTheirNames) {
  char text[64] = {};
  EXPECT_EQ(lib.CtiGetErrorText(0, CTISTATUS_LOCK_TIMEDOUT, text, sizeof text), CTISTATUS_SUCCESS);
  EXPECT_STREQ(text, "CTISTATUS_LOCK_TIMEDOUT");
  EXPECT_EQ(lib.CtiGetErrorText(0, 0x2001, text, sizeof text), CTISTATUS_INVALID_STATUS);
  EXPECT_STREQ(text, "Unknown Error Code");
  EXPECT_EQ(lib.CtiGetErrorText(0, CTISTATUS_SUCCESS, text, 5), CTISTATUS_SUCCESS);
  EXPECT_STREQ(text, "CTIS") << "cut to the length";
  EXPECT_EQ(lib.CtiGetErrorText(0, 0, nullptr, 5), CTISTATUS_NULL_POINTER);
  short version = 0;
  EXPECT_EQ(lib.CtiGetVersion(0, &version), CTISTATUS_SUCCESS);
  EXPECT_EQ(version, 81);

  uint8_t list[4] = {}, count = 0;
  EXPECT_EQ(lib.CtiCameraEnum(qdcemu::kDefaultVendorId, qdcemu::kDefaultProductId, 4, list, &count),
            CTISTATUS_SUCCESS);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(list[0], 1);
  EXPECT_EQ(lib.CtiCameraEnum(0, 0, 0, list, &count), CTISTATUS_BUFFER_TOO_SMALL);

  const char name[] = "A camera with a name of 31 char";
  ASSERT_EQ(std::strlen(name), 31u);
  EXPECT_EQ(lib.CtiCameraNameSet(1, 31, name), CTISTATUS_SUCCESS);
  EXPECT_EQ(lib.CtiCameraNameSet(1, 32, name), CTISTATUS_BUFFER_TOO_LARGE);
  EXPECT_EQ(lib.CtiCameraNameSet(1, 4, "Hall camera"), CTISTATUS_SUCCESS) << "only the length's characters";
  char back[32] = {};
  EXPECT_EQ(lib.CtiCameraNameGet(1, sizeof back, back), CTISTATUS_SUCCESS);
  EXPECT_STREQ(back, "Hall");
  EXPECT_EQ(lib.CtiCameraNameGet(1, 4, back), CTISTATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(lib.CtiCameraNameGet(0, 4, back), CTISTATUS_BAD_PARAMETER);
}

TEST_F(Transport, AfterTheCamerasRemovalRequestsFailAndTheLockRetryEnds) {
  CTI_HANDLE handle = Open();
  uint8_t room[64] = {};
  uint32_t transferred = 0;
  CTI_TASK waiting = nullptr;
  ASSERT_EQ(lib.CtiDataRead(handle, room, sizeof room, &transferred, &waiting), CTISTATUS_SUCCESS);
  usbsim::machine::bus()->unplug(1);
  platform::pnp::wait_idle();
  EXPECT_EQ(lib.CtiTaskWaitComplete(&waiting, 10000), CTISTATUS_TASK_ABORTED) << "the tear-down aborted it";
  EXPECT_EQ(ReadSensor(handle), CTISTATUS_CAMERA_REMOVED);
  EXPECT_EQ(lib.CtiHandleLock(handle, CTI_LOCK_NO_LIMIT), CTISTATUS_CAMERA_REMOVED) << "no endless retry";
  EXPECT_EQ(lib.CtiHandleClose(handle), CTISTATUS_SUCCESS);
}

}  // namespace
}  // namespace transport_library
