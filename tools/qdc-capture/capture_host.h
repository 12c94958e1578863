// A Video for Windows capture application, as far as a capture driver sees one: it opens the camera's capture
// driver by name for its external-in and in channels, negotiates a format through DVM_FORMAT, prepares buffers,
// streams with a function callback (recording every callback), stops, resets and finishes, and takes single
// frames. It knows the driver model only (vfw/capture.h), not the driver. As a 16-bit client (section "wow") every
// pointer it hands the driver is a 16:16 address of its own memory.
#pragma once

#include <vfw/capture.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace qdccapture {

inline constexpr char16_t kDriverName[] = u"qdccap.drv";

enum class Output { Rgb24, Rgb16, Uyvy, Yuy2, Mjpg };

struct Format {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t bitCount = 0;
  uint32_t compression = 0;  // 0 = uncompressed RGB, else the four-character code
  uint32_t imageSize = 0;
  bool operator==(const Format&) const = default;
};

// The format of an output at a size (image size: MJPG 2 x w x h + 608, the others bits x w x h / 8).
Format FormatFor(Output output, uint32_t width, uint32_t height);
// "RGB24", "RGB16", "UYVY", "YUY2", "MJPG" (any letter case); false for anything else.
bool ParseOutput(const std::string& text, Output* output);
const char* OutputName(Output output);
std::string Describe(const Format& format);

struct Callback {
  UINT message;   // MM_DRVM_OPEN, _CLOSE, _DATA or _ERROR
  DWORD param1;
  DWORD tick;     // GetTickCount when it came
};

struct Frame {
  std::vector<uint8_t> data;  // dwBytesUsed bytes
  DWORD time = 0;             // dwTimeCaptured
  DWORD flags = 0;
};

// A finished buffer as the driver left it, valid until the callback returns.
struct FrameView {
  const uint8_t* data;
  size_t size;  // dwBytesUsed, at most the buffer's length
  DWORD time;
  DWORD flags;
};

class Host {
 public:
  explicit Host(bool wow = false);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  bool wow() const { return wow_; }
  // Opens both channels (external-in first); false with the reason.
  bool Open(std::string* error);
  // Closes whatever is open (a running stream is stopped and finished first); the last DRV_CLOSE answer.
  LRESULT Close();
  bool IsOpen() const { return in_ != nullptr; }

  // A message to a channel with arguments as they stand (tests use it for the raw cases).
  LRESULT SendIn(UINT message, LPARAM lParam1, LPARAM lParam2);
  LRESULT SendExternalIn(UINT message, LPARAM lParam1, LPARAM lParam2);
  // The address the driver is given for a block of this client's memory (a 16:16 one for a 16-bit client).
  LPARAM Address(void* block, DWORD size);

  // DVM_FORMAT on the in channel.
  DWORD GetFormat(Format* format);
  DWORD SetFormat(const Format& format);
  // DVM_FRAME into a buffer of `capacity` bytes.
  DWORD GrabFrame(uint32_t capacity, Frame* frame);

  // Streaming, step by step. Init sets the stream up with the function callback; Prepare makes and prepares
  // `count` buffers of `size` bytes; Queue hands every buffer not queued to the driver.
  DWORD Init(DWORD microSecondsPerFrame);
  DWORD Prepare(unsigned count, uint32_t size);
  DWORD Queue();
  DWORD Start();
  DWORD Stop();
  DWORD Reset();
  DWORD Unprepare();
  DWORD Fini();
  DWORD GetError(DWORD* error, DWORD* skipped);
  // Takes finished buffers in the order they were queued and queues each again, until `count` frames are in
  // `frames` (true) or no buffer finished for `timeoutMs` (false).
  bool Collect(unsigned count, DWORD timeoutMs, std::vector<Frame>* frames);
  // The same, handing each frame to `take` before its buffer is queued again, without a copy.
  bool Collect(unsigned count, DWORD timeoutMs, const std::function<void(const FrameView&)>& take);
  // Waits until `count` callbacks of `message` have come in all (true) or `timeoutMs` passed.
  bool WaitForCallbacks(UINT message, size_t count, DWORD timeoutMs);

  // Called on the driver's callback thread for every callback, before it is recorded (for measurements).
  typedef void (*CallbackHook)(UINT message, void* context);
  void SetCallbackHook(CallbackHook hook, void* context) {
    hook_ = hook;
    hookContext_ = context;
  }

  std::vector<Callback> Callbacks();
  size_t CallbackCount(UINT message);
  unsigned Queued() const;  // buffers the driver holds

  // The whole capture: set `format`, stream `count` frames with `buffers` buffers, stop, reset, finish.
  bool Capture(const Format& format, unsigned count, unsigned buffers, DWORD microSecondsPerFrame,
               std::vector<Frame>* frames, std::string* error);

 private:
  struct Buffer {
    VIDEOHDR* header;   // its own block, so that it has an address of its own
    uint8_t* data;
    LPARAM headerAddress;
    bool queued;
  };
  static void CALLBACK OnStream(HANDLE video, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);
  HDRVR OpenChannel(DWORD channel, DWORD* error);
  void FreeBuffers();

  bool wow_;
  HDRVR externalIn_ = nullptr;
  HDRVR in_ = nullptr;
  HANDLE signal_ = nullptr;  // auto reset: a callback came
  std::mutex lock_;
  std::vector<Callback> callbacks_;
  std::vector<Buffer> buffers_;
  std::vector<size_t> order_;  // queued buffers, oldest first
  bool initialised_ = false;
  bool streaming_ = false;
  std::vector<std::pair<void*, DWORD>> mapped_;  // block and its 16:16 address
  CallbackHook hook_ = nullptr;
  void* hookContext_ = nullptr;
};

}  // namespace qdccapture
