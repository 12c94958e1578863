// The PTP machine and the shared helpers.
#include "ptp_fixture.h"

#include <platform/pnp_manager.h>
#include <platform/pool.h>

#include "camera_objects.h"
#include "device_extension.h"
#include "driver_shell.h"
#include "interface_modules.h"
#include "iomanager.h"
#include "ksutility.h"

namespace ptp_test {
namespace {

// Builds and takes down the machine that the PTP tests run on, and reads the camera's records and
// PTP datasets for them. SetUp installs the module table and the emulated camera's services before
// Boot creates the machine that loads the driver through Entry. Connect and StartSession then go
// in through the device interface as a user-mode program would. TearDown removes the machine
// first, and only then the services, before it checks for leftover memory.
NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return Driver_Entry(driver, registryPath); }

NTSTATUS NoStream(DeviceExtension*) { return STATUS_SUCCESS; }

// The driver's own modules; the video side (which brings a camera on the USB bus up) has nothing to do here.
const IOManModule* Modules() {
  // Static because the driver is given a pointer to the table and uses it after this function has
  // returned. The entries are copied afresh on each call, so the shared table stays unchanged.
  static IOManModule modules[IOMAN_MODULE_COUNT];
  for (ULONG i = 0; i < IOMAN_MODULE_COUNT; ++i) modules[i] = gIOManInterfaceModules[i];
  modules[IOMAN_MODULE_STREAM].Initialise = NoStream;
  modules[IOMAN_MODULE_STREAM].Terminate = NoStream;
  return modules;
}

}  // namespace

void PtpMachine::SetUp() {
  IOMan_SetInterfaceModules(Modules());
  PTPIF_SetCameraServices(&kEmuServices);
}

void PtpMachine::TearDown() {
  // The driver has to go while its modules and camera services are still installed, and the pool
  // counts below mean something only once it is gone.
  machine_.reset();
  IOMan_SetInterfaceModules(nullptr);
  PTPIF_SetCameraServices(nullptr);
  platform::pool::clear_failures();
  EXPECT_EQ(platform::pool::outstanding(CAMPTP_POOL_TAG).blocks, 0u) << "the responder's memory is gone with it";
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("vUSB")).blocks, 0u);
  EXPECT_EQ(KSUtility_Excluder_TimeOutCount(), 0) << "no module lock wait runs out on a normal path";
}

void PtpMachine::Boot(qdcemu::Options options) {
  // The emulated camera must be in place before the machine is created, because the driver starts
  // with it.
  ResetEmu(std::move(options));
  platform::machine::TestMachine::Options machine;
  machine.devices = 1;
  machine.driver_entry = Entry;
  machine_ = std::make_unique<platform::machine::TestMachine>(machine);
  const auto paths = CameraPaths();
  // ASSERT leaves only Boot, not the calling test. path_ then stays as it was and the failure
  // shows again in Connect.
  ASSERT_EQ(paths.size(), 1u);
  path_ = paths[0];
}

std::unique_ptr<Client> PtpMachine::Connect() {
  auto client = std::make_unique<Client>(path_);
  EXPECT_TRUE(client->IsOpen());
  return client;
}

// The order matters: the lock is taken on the channel just opened, and the session is opened under
// that lock, with the channel number as its id. The Session here is temporary, so the one a test
// creates counts its transactions from 1 again.
uint32_t PtpMachine::StartSession(Client& client) {
  const uint32_t channel = client.OpenChannel();
  EXPECT_NE(channel, 0u);
  EXPECT_EQ(client.Lock(channel), 0);
  Session session(client, channel);
  EXPECT_TRUE(session.Run(0x1002, Parameters({channel}), false).ok());
  return channel;
}

DeviceExtension* PtpMachine::Extension() {
  PDEVICE_OBJECT top = machine_->top(1);
  if (top == nullptr) return nullptr;
  DeviceExtension* extension = DeviceExtensionOf(top);
  // The reference from top() is dropped at once, so the returned pointer is good only while the
  // machine keeps the device.
  ObDereferenceObject(top);
  return extension;
}

LONG PtpMachine::OpenChannels() { return Extension()->IOMan.OpenChannels; }

// Each record is copied, so the result is a snapshot that later deletions on the camera do not
// change.
std::vector<StoredObject> CameraObjects() {
  std::vector<StoredObject> objects;
  for (const qdcemu::StoredObject& o : Emu().camera->objects()) objects.push_back({HandleOf(o.id), o.data});
  return objects;
}

uint32_t HandleOf(uint32_t cameraId) { return mCamPTP_HandleFromObjectId(cameraId); }

uint16_t Le16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0; }
// Each byte is widened to unsigned before the shift, so a top byte of 0x80 or more does not run
// into the sign bit of an int. A read beyond the end gives 0.
uint32_t Le32(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                  uint32_t(b[at + 3]) << 24
                            : 0;
}

// The length byte is taken as a count of bytes, not characters. For "AB" with its terminator it is
// 6: the loop takes the low bytes at 0 and 2, stops at the zero at 4, and `at` moves on by 7. At
// the end of the data the result is empty and neither `at` nor lengthByte is touched.
std::string PtpString(const Bytes& b, size_t& at, uint8_t* lengthByte) {
  std::string text;
  if (at >= b.size()) return text;
  const uint8_t length = b[at];
  if (lengthByte) *lengthByte = length;
  for (size_t i = 0; i + 1 < length && at + 1 + i + 1 < b.size() + 1; i += 2) {
    const uint8_t c = b[at + 1 + i];
    if (c == 0) break;
    text.push_back(char(c));
  }
  at += 1 + length;
  return text;
}

void ExpectClipPassesTheTools(const std::string& path, const qdcemu::ObjectData& clip) {
  const auto streams = Probe(path);
  const bool video = clip.parts != 2, sound = clip.parts != 1;
  // Must stop here on a mismatch, because the checks below index the first and last stream. For
  // parts 3 two streams are wanted, video first and sound last; with a single stream both are the
  // same one.
  ASSERT_EQ(streams.size(), size_t(video) + size_t(sound)) << Shell("ffprobe '" + path + "'");
  if (video) {
    EXPECT_EQ(streams[0].at("codec_name"), "mjpeg");
    EXPECT_EQ(streams[0].at("width"), std::to_string(clip.video_width));
    EXPECT_EQ(streams[0].at("height"), std::to_string(clip.video_height));
    EXPECT_EQ(streams[0].at("nb_read_frames"), std::to_string(clip.frame_count));
  }
  if (sound) {
    EXPECT_EQ(streams.back().at("sample_rate"), std::to_string(clip.sample_rate));
    EXPECT_EQ(streams.back().at("channels"), std::to_string(clip.channels));
  }
  // Decodes the whole file without writing it. With -v error only errors are printed, so empty
  // output means there were none.
  EXPECT_EQ(Shell("ffmpeg -nostdin -v error -i '" + path + "' -f null -"), "") << "decoding reported errors";
}

}  // namespace ptp_test
