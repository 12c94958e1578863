// The PTP machine and the shared helpers.
#include "ptp_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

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

// Puts a driver with an emulated camera behind it under a test and takes it away again. Setup
// installs the module table and the camera services; Boot then resets the emulation and creates
// the machine, whose driver start relies on both, and records the one interface path that Connect
// opens. The dataset, file and tool helpers need no machine: the dataset readers give zero or
// empty text past the end of the bytes, and the media tools are run through a shell.
NTSTATUS NTAPI Entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) { return Driver_Entry(driver, registryPath); }

// Serves as both the start and the stop of the stream module, so success is reported each way.
NTSTATUS NoStream(DeviceExtension*) { return STATUS_SUCCESS; }

// The driver's own modules; the video side (which brings a camera on the USB bus up) has nothing to do here.
const IOManModule* Modules() {
  // Static because the function hands out a pointer to the array. The loop fills it anew on each
  // call, before the two stream entries are replaced.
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
  // The machine goes first, while its driver can still reach the module table and the camera
  // services during shutdown. Memory is counted only after that, since a live responder still
  // holds its buffers.
  machine_.reset();
  IOMan_SetInterfaceModules(nullptr);
  PTPIF_SetCameraServices(nullptr);
  // A test that stopped half way may have left allocation failures switched on, and they would
  // carry over into the next one.
  platform::pool::clear_failures();
  EXPECT_EQ(platform::pool::outstanding(CAMPTP_POOL_TAG).blocks, 0u) << "the responder's memory is gone with it";
  EXPECT_EQ(platform::pool::outstanding(platform::pool::tag("vUSB")).blocks, 0u);
  EXPECT_EQ(KSUtility_Excluder_TimeOutCount(), 0) << "no module lock wait runs out on a normal path";
}

void PtpMachine::Boot(qdcemu::Options options) {
  // The emulated camera has to be in its fresh state before the machine exists, because creating
  // the machine starts the device.
  ResetEmu(std::move(options));
  platform::machine::TestMachine::Options machine;
  machine.devices = 1;
  machine.driver_entry = Entry;
  machine_ = std::make_unique<platform::machine::TestMachine>(machine);
  const auto paths = CameraPaths();
  ASSERT_EQ(paths.size(), 1u);
  path_ = paths[0];
}

std::unique_ptr<Client> PtpMachine::Connect() {
  auto client = std::make_unique<Client>(path_);
  EXPECT_TRUE(client->IsOpen());
  return client;
}

uint32_t PtpMachine::StartSession(Client& client) {
  const uint32_t channel = client.OpenChannel();
  EXPECT_NE(channel, 0u);
  EXPECT_EQ(client.Lock(channel), 0);
  // This Session lives only for the call, so a caller that makes its own starts counting
  // transactions from zero again.
  Session session(client, channel);
  EXPECT_TRUE(session.Run(0x1002, Parameters({channel}), false).ok());
  return channel;
}

DeviceExtension* PtpMachine::Extension() {
  PDEVICE_OBJECT top = machine_->top(1);
  if (top == nullptr) return nullptr;
  DeviceExtension* extension = DeviceExtensionOf(top);
  // The reference that came with the device object is given back here, so the returned pointer is
  // good only while machine_ keeps the device.
  ObDereferenceObject(top);
  return extension;
}

LONG PtpMachine::OpenChannels() { return Extension()->IOMan.OpenChannels; }

std::vector<StoredObject> CameraObjects() {
  std::vector<StoredObject> objects;
  for (const qdcemu::StoredObject& o : Emu().camera->objects()) objects.push_back({HandleOf(o.id), o.data});
  return objects;
}

uint32_t HandleOf(uint32_t cameraId) { return mCamPTP_HandleFromObjectId(cameraId); }

uint16_t Le16(const Bytes& b, size_t at) { return at + 2 <= b.size() ? uint16_t(b[at] | b[at + 1] << 8) : 0; }
// A read that would pass the end gives 0, which looks the same as a stored zero. In a 5-byte
// buffer a read at 1 takes bytes 1 to 4, and a read at 2 gives 0.
uint32_t Le32(const Bytes& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
                                  uint32_t(b[at + 3]) << 24
                            : 0;
}

// The length byte counts the bytes after it, so a length of 4 moves `at` by 5, even when a zero
// character ends the text sooner. With `at` already past the end, neither `at` nor lengthByte is
// written.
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

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "qdc-ptp-XXXXXX").string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp replaces the X characters in place, hence the writable, terminated copy.
  if (!mkdtemp(buffer.data())) std::abort();
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form reports a failure without throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
  // A file that cannot be opened reads as empty.
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Shell(const std::string& command, int* status) {
  std::string output;
  // Standard error is merged in, so a tool's complaints become part of the returned text.
  FILE* pipe = popen(("timeout 120 " + command + " 2>&1").c_str(), "r");  // a tool that hangs is stopped
  if (!pipe) return "cannot run: " + command;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
  const int rc = pclose(pipe);
  // This is the wait status from pclose, not the bare exit code, and it stays unwritten when popen
  // fails.
  if (status) *status = rc;
  return output;
}

std::vector<std::map<std::string, std::string>> Probe(const std::string& path) {
  const std::string out = Shell(
      "ffprobe -v error -count_frames -show_entries "
      "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate,channels -of compact=p=0 '" +
      path + "'");
  std::vector<std::map<std::string, std::string>> streams;
  std::stringstream in(out);
  std::string line;
  // Each non-empty line counts as a stream, so an error message from ffprobe adds an entry too and
  // upsets the caller's stream count. A line "width=320|height=240" becomes one map with two
  // fields.
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::map<std::string, std::string> fields;
    std::stringstream parts(line);
    std::string pair;
    while (std::getline(parts, pair, '|')) {
      const size_t eq = pair.find('=');
      if (eq != std::string::npos) fields[pair.substr(0, eq)] = pair.substr(eq + 1);
    }
    streams.push_back(fields);
  }
  return streams;
}

}  // namespace ptp_test
