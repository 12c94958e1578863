// The video machine: an emulated camera on the machine's USB bus, the driver's core as its function driver, the
// slot that brings the frame layer up and down with the interfaces, and the watchdog ticker.
#include "video_fixture.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <jpeglib.h>

#include <platform/pool.h>
#include <usbsim/machine.h>

#include "driver_shell.h"
#include "interface_modules.h"
#include "iomanager.h"
#include "property_manager.h"
#include "stream_data.h"

namespace video_test {
namespace {

PFILE_OBJECT const kRegistrant = reinterpret_cast<PFILE_OBJECT>(0x1000);

std::mutex gSlotMutex;
// STATUS_PENDING means that no bring-up has finished yet. It passes NT_SUCCESS, so callers have to
// compare with STATUS_SUCCESS exactly, as Boot does.
NTSTATUS gLastBringUp = STATUS_PENDING;

// What the stream request front end's bring-up does for the video stream: the stream descriptor first, then the
// stream's own initialisation: the property manager, the frame layer (which brings the camera device up and
// registers the formats), the notification manager; the first failure is the result.
NTSTATUS SlotInitialise(DeviceExtension* extension) {
  NTSTATUS status = StreamData_Initialise(extension);
  if (NT_SUCCESS(status)) status = PropMan_Initialise(extension);
  if (NT_SUCCESS(status)) status = Frame_Initialise(extension);
  if (NT_SUCCESS(status)) status = EventMan_Initialise(extension);
  std::lock_guard<std::mutex> lock(gSlotMutex);
  gLastBringUp = status;
  return status;
}

// And its tear-down: the frame layer (stopping and closing as needed, giving the claim back, taking the camera
// down), the property manager, then the notification manager.
NTSTATUS SlotTerminate(DeviceExtension* extension) {
  Frame_Terminate(extension);
  PropMan_Terminate(extension);
  EventMan_Terminate(extension);
  // The stream descriptor came up first in SlotInitialise, so it goes last, after the layers
  // brought up on top of it.
  StreamData_Terminate(extension);
  return STATUS_SUCCESS;
}

const IOManModule* Modules() { return machine_test::ModulesWithStreamSlot(SlotInitialise, SlotTerminate); }

// The driver timer's part in the watchdog chain.
struct Ticker {
  KTIMER timer;
  KDPC dpc;
  volatile LONG running = 0;
  DeviceExtension* extension = nullptr;
};
Ticker gTicker;

VOID ArmTicker() {
  LARGE_INTEGER due;
  // A negative due time is relative, in units of 100 ns: 1,000,000 of them make 100 ms. The timer
  // is one-shot, so each tick has to arm the next.
  due.QuadPart = -1000000;  // 100 ms
  KeSetTimer(&gTicker.timer, due, &gTicker.dpc);
}

VOID NTAPI TickerDpc(PKDPC, PVOID, PVOID, PVOID) {
  // Exchanging 0 for 0 is an atomic read. Once the flag is cleared, a late tick leaves here
  // without touching the extension or arming the timer again.
  if (!InterlockedCompareExchange(&gTicker.running, 0, 0)) return;
  Frame_WatchdogTimer(gTicker.extension, Driver_GetDriverTime(gTicker.extension));
  ArmTicker();
}

struct JpegError {
  // Must stay the first member: libjpeg knows only this part, and JpegFail casts its address back
  // to the whole JpegError to find the jump buffer.
  jpeg_error_mgr mgr;
  jmp_buf jump;
};
// libjpeg requires that error_exit does not return, and its default ends the process. The jump
// lands in Decode's setjmp instead.
void JpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }
// Silences the text only; libjpeg still counts warnings, and Decode reads that count.
void JpegQuiet(j_common_ptr) {}

}  // namespace

KS_DATAFORMAT_VIDEOINFOHEADER VideoFormat(ULONG width, ULONG height, ULONG imageSize) {
  KS_DATAFORMAT_VIDEOINFOHEADER format{};
  format.DataFormat.FormatSize = sizeof(format);
  format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_VIDEO;
  format.DataFormat.SubFormat = GuidQDCMJPEG;
  format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_VIDEOINFO;
  KS_BITMAPINFOHEADER& header = format.VideoInfoHeader.bmiHeader;
  header.biSize = sizeof(header);
  header.biWidth = static_cast<LONG>(width);
  header.biHeight = static_cast<LONG>(height);
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = STREAMDATA_FOURCC_MJPG;
  // An imageSize of 0 selects the computed size: 64 x 56 gives 7168 + 608 = 7776 bytes. Any other
  // value goes into the header unchanged, so tests can claim sizes that do not match the picture.
  header.biSizeImage = imageSize != 0 ? imageSize : width * height * 2 + 608;
  return format;
}

Picture Decode(const std::vector<uint8_t>& jpeg) {
  Picture out;
  jpeg_decompress_struct c;
  JpegError err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegFail;
  err.mgr.output_message = JpegQuiet;
  // Set before the first libjpeg call that can fail. A fatal error in any later call resumes here,
  // and the caller gets an empty Picture rather than a half-filled one.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&c);
    return Picture{};
  }
  jpeg_create_decompress(&c);
  jpeg_mem_src(&c, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&c, TRUE);
  // Has to come after the header is read, which sets the default, and before decompression starts.
  // The three bytes per pixel below depend on it.
  c.out_color_space = JCS_RGB;
  jpeg_start_decompress(&c);
  out.width = c.output_width;
  out.height = c.output_height;
  out.rgb.resize(static_cast<size_t>(out.width) * out.height * 3);
  while (c.output_scanline < c.output_height) {
    JSAMPROW row = out.rgb.data() + static_cast<size_t>(c.output_scanline) * out.width * 3;
    jpeg_read_scanlines(&c, &row, 1);
  }
  jpeg_finish_decompress(&c);
  // libjpeg carries on after damaged data and merely counts a warning, so a picture that decoded
  // to the end is accepted only with a count of zero.
  out.ok = c.err->num_warnings == 0;
  jpeg_destroy_decompress(&c);
  return out;
}

void VideoMachine::SetUp() {
  ResetNeighbours();
  IOMan_SetInterfaceModules(Modules());
}

// The ticker stops first because its ticks use the device's extension. The module table is put
// back only after the machine is gone, and the frame pool is counted last, when nothing should
// hold a buffer.
void VideoMachine::TearDown() {
  StopWatchdog();
  camera_.reset();
  machine_.reset();
  IOMan_SetInterfaceModules(nullptr);
  {
    std::lock_guard<std::mutex> lock(gSlotMutex);
    gLastBringUp = STATUS_PENDING;
  }
  EXPECT_EQ(FrameBlocks(), 0u) << "every frame buffer goes with the device";
}

void VideoMachine::Boot(qdcemu::Options camera) {
  ResetNeighbours();
  camera.content = qdcemu::Content::none();
  BootMachine(camera);
  ASSERT_EQ(LastBringUp(), STATUS_SUCCESS);
}

NTSTATUS VideoMachine::LastBringUp() {
  std::lock_guard<std::mutex> lock(gSlotMutex);
  return gLastBringUp;
}

NTSTATUS VideoMachine::Open(ULONG width, ULONG height, ULONG imageSize) {
  const KS_DATAFORMAT_VIDEOINFOHEADER format = VideoFormat(width, height, imageSize);
  return Frame_Open(Extension(), &format);
}

// The order is fixed: an open without the claim fails, and so does a start before the open.
// StopVideo undoes the steps in reverse.
void VideoMachine::StartVideo(ULONG width, ULONG height) {
  ASSERT_EQ(Acquire(), STATUS_SUCCESS);
  ASSERT_EQ(Open(width, height), STATUS_SUCCESS);
  ASSERT_EQ(Start(), STATUS_SUCCESS);
}

void VideoMachine::StopVideo() {
  Stop();
  Close();
  Release();
}

std::vector<OfferedFrame> VideoMachine::WaitFrames(size_t count, ULONG limitMs) {
  // The result of the wait is ignored: after a timeout the caller gets the frames that did arrive,
  // possibly none, and it can also get more than count.
  WaitUntil([count] { return OfferedFrameCount() >= count; }, limitMs);
  return TakeOfferedFrames();
}

void VideoMachine::Sleep(ULONG ms) {
  LARGE_INTEGER delay;
  // Relative time in 100 ns units, 10,000 to the millisecond: 5 ms becomes -50,000.
  delay.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
}

// Call only while the ticker is stopped, since the timer and DPC are initialised afresh. The
// running flag is set before arming, or the first tick would end the chain.
void VideoMachine::StartWatchdog() {
  gTicker.extension = Extension();
  KeInitializeTimer(&gTicker.timer);
  KeInitializeDpc(&gTicker.dpc, TickerDpc, nullptr);
  InterlockedExchange(&gTicker.running, 1);
  ArmTicker();
}

void VideoMachine::StopWatchdog() {
  // The exchange makes a repeated stop harmless, and lets TearDown call this when the ticker was
  // never started and its timer never initialised.
  if (!InterlockedExchange(&gTicker.running, 0)) return;
  KeCancelTimer(&gTicker.timer);
  KeFlushQueuedDpcs();
  // A tick that was running re-armed the timer once more: it finds the ticker stopped.
  KeCancelTimer(&gTicker.timer);
  KeFlushQueuedDpcs();
}

void VideoMachine::Register(const GUID& set, ULONG id, HANDLE event) {
  ASSERT_EQ(EventMan_SetNotify(Extension(), &set, id, event, nullptr, kRegistrant, UserMode), STATUS_SUCCESS);
}

// Counts live allocations under the frame layer's pool tag. An open layer holds four: three raw
// buffers and the reserved one.
ULONG VideoMachine::FrameBlocks() { return platform::pool::outstanding(FRAME_POOL_TAG).blocks; }
uint64_t VideoMachine::FrameBytes() { return platform::pool::outstanding(FRAME_POOL_TAG).bytes; }

}  // namespace video_test
