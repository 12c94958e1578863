// Windows on a real X server: each test starts an Xvfb of its own, shows a window with controls there, compares a
// screenshot of the server's screen with the window's off-screen picture, gives real X input (XTest, through
// xdotool) and checks that it reaches the program as messages, and closes the X window as a window manager does.
// The screenshots land in the build's test-output/gui folder.
#include <gtest/gtest.h>

#include <gui.h>
#include <gui/testing.h>

#include <platform/machine.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// An Xvfb of the test's own. One serves every test of the process and ends with it, after the window system's
// connection to it has closed. The display number comes from the process id, so that parallel tests do not take
// a number another server is just giving up (its clean-up could remove the new server's socket).
class Xvfb {
 public:
  Xvfb() {
    for (int attempt = 0; attempt < 20 && display_.empty(); ++attempt) {
      int number = 100 + static_cast<int>((static_cast<unsigned>(getpid()) * 7u + static_cast<unsigned>(attempt)) % 3000u);
      if (access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) continue;
      if (Start(number)) display_ = ":" + std::to_string(number);
    }
  }
  ~Xvfb() { Stop(); }
  const std::string& display() const { return display_; }

 private:
  // Starts a server on the display and waits until it takes connections; false when it ended first (the number
  // was taken) or did not come up.
  bool Start(int number) {
    pid_ = fork();
    if (pid_ == 0) {
      // Its notes on the display it runs are of no interest here.
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
      std::string display = ":" + std::to_string(number);
      execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      bool up = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      if (fd >= 0) close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  std::string display_;
};

bool Installed(const char* program) {
  std::string probe = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(probe.c_str()) == 0;
}

// Runs a shell command; its exit status and what it printed.
int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = pclose(p);
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- The window under test -----------------------------------------------------------------------------------

constexpr int kButton = 101, kEdit = 102;

struct Seen {
  std::vector<int> clicked;  // button ids of BN_CLICKED
  int doubleClicks = 0;
  int closes = 0;
  WPARAM downFlags = 0;   // of the last WM_LBUTTONDOWN
  POINT lastMove{0, 0};  // of the last WM_MOUSEMOVE, on the screen
};
Seen& TheSeen() {
  static Seen seen;
  return seen;
}

LRESULT CALLBACK TestWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED) TheSeen().clicked.push_back(LOWORD(wp));
      break;
    case WM_LBUTTONDBLCLK: ++TheSeen().doubleClicks; break;
    case WM_LBUTTONDOWN: TheSeen().downFlags = wp; break;
    case WM_MOUSEMOVE: {
      POINT p{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)};
      ClientToScreen(hwnd, &p);
      TheSeen().lastMove = p;
      break;
    }
    case WM_CLOSE: ++TheSeen().closes; break;
  }
  return DefWindowProc(hwnd, msg, wp, lp);
}

class RealScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Installed("Xvfb")) GTEST_SKIP() << "Xvfb is not installed: the real screen is not tested";
    ASSERT_TRUE(Installed("xdotool") && Installed("import") && Installed("compare")) << "xdotool or ImageMagick missing";
    static Xvfb* server = [] {
      auto* x = new Xvfb();
      std::atexit([] { delete server; });
      return x;
    }();
    ASSERT_FALSE(server->display().empty()) << "Xvfb did not start";
    // Before the window system's first call: it looks at DISPLAY once.
    setenv("DISPLAY", server->display().c_str(), 1);
    running_ = true;
    machine_ = std::make_unique<platform::machine::TestMachine>(
        platform::machine::TestMachine::Options{.clock = platform::machine::ClockMode::Real, .devices = 0});
    gui::test::Reset();
    TheSeen() = Seen{};
    WNDCLASS wc{};
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = TestWindowProc;
    wc.lpszClassName = "RealScreenTest";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    RegisterClass(&wc);
    window_ = CreateWindowEx(0, "RealScreenTest", "Real screen test", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_VISIBLE,
                             120, 90, 360, 220, nullptr, nullptr, nullptr, nullptr);
    CreateWindowEx(0, "BUTTON", "Press me", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 20, 20, 120, 30, window_,
                   reinterpret_cast<HMENU>(kButton), nullptr, nullptr);
    edit_ = CreateWindowEx(WS_EX_CLIENTEDGE, "EDIT", "", WS_CHILD | WS_VISIBLE | WS_TABSTOP, 20, 70, 220, 24, window_,
                           reinterpret_cast<HMENU>(kEdit), nullptr, nullptr);
    CreateWindowEx(0, "STATIC", "Type here, then press the button", WS_CHILD | WS_VISIBLE, 20, 110, 300, 20, window_,
                   nullptr, nullptr, nullptr);
    ASSERT_TRUE(window_ && edit_);
    ASSERT_TRUE(gui::test::SyncRealScreen()) << "the X server was not reached";
  }

  void TearDown() override {
    if (!running_) return;
    gui::test::Census left = gui::test::Reset();
    EXPECT_EQ(left.gdiObjects, 0);
    EXPECT_EQ(left.deviceContexts, 0);
    machine_.reset();
  }

  std::string Output(const std::string& name) const {
    std::filesystem::create_directories(GUI_TEST_OUTPUT);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(GUI_TEST_OUTPUT) + "/" + info->test_suite_name() + "." + info->name() + "-" + name + ".png";
  }

  // How many pixels of the window's area on the server's screen differ from the window's own picture; the
  // screenshot and both pictures are kept.
  long ScreenDifference(HWND hwnd, const std::string& name) {
    std::string shot = Output(name + "-screen"), own = Output(name + "-window"), area = Output(name + "-area");
    EXPECT_EQ(Shell("import -window root " + shot), 0);
    EXPECT_TRUE(gui::test::SavePng(hwnd, own));
    RECT r;
    GetWindowRect(hwnd, &r);
    std::string crop = std::to_string(r.right - r.left) + "x" + std::to_string(r.bottom - r.top) + "+" +
                       std::to_string(r.left) + "+" + std::to_string(r.top);
    EXPECT_EQ(Shell("convert " + shot + " -crop " + crop + " +repage " + area), 0);
    std::string out;
    Shell("compare -metric AE " + area + " " + own + " null:", &out);
    char* end = nullptr;
    long differing = std::strtol(out.c_str(), &end, 10);
    EXPECT_NE(end, out.c_str()) << "compare said: " << out;
    return end == out.c_str() ? -1 : differing;
  }

  // Gives X input with xdotool, then takes in what the server sends until `done` (the program has reacted).
  bool Give(const std::string& xdotool, const std::function<bool()>& done) {
    EXPECT_EQ(Shell("xdotool " + xdotool), 0) << xdotool;
    // The server delivers the input a moment after xdotool has given it: look again until it has come.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
      gui::test::SyncRealScreen();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // Where a client point of a window is on the screen.
  static std::string At(HWND hwnd, int x, int y) {
    POINT p{x, y};
    ClientToScreen(hwnd, &p);
    return std::to_string(p.x) + " " + std::to_string(p.y);
  }

  bool Visible(const std::string& title) { return Shell("xdotool search --onlyvisible --name '" + title + "'") == 0; }

  static std::string WindowText(HWND hwnd) {
    char text[128] = {};
    GetWindowText(hwnd, text, sizeof text);
    return text;
  }

  bool running_ = false;
  std::unique_ptr<platform::machine::TestMachine> machine_;
  HWND window_ = nullptr;
  HWND edit_ = nullptr;
};

TEST_F(RealScreen, ShowsEachWindowAsItsPictureWhereverItGoes) {
  ASSERT_NE(gui::test::RealWindowOf(window_), 0u);
  EXPECT_EQ(ScreenDifference(window_, "shown"), 0) << "the screen shows what the off-screen picture shows";

  // Moved and changed: the screen follows.
  SetWindowPos(window_, nullptr, 400, 300, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  SetWindowText(edit_, "changed text");
  ASSERT_TRUE(gui::test::SyncRealScreen());
  EXPECT_EQ(ScreenDifference(window_, "moved"), 0);

  // A second window over the first is stacked above it there too.
  HWND over = CreateWindowEx(0, "RealScreenTest", "Over it", WS_OVERLAPPED | WS_CAPTION | WS_VISIBLE, 450, 340, 200,
                             100, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(gui::test::SyncRealScreen());
  EXPECT_EQ(ScreenDifference(over, "over"), 0);

  // Hidden, shown again, destroyed: so is the X window.
  ShowWindow(window_, SW_HIDE);
  ASSERT_TRUE(gui::test::SyncRealScreen());
  EXPECT_FALSE(Visible("Real screen test"));
  ShowWindow(window_, SW_SHOW);
  ASSERT_TRUE(gui::test::SyncRealScreen());
  EXPECT_TRUE(Visible("Real screen test"));
  DestroyWindow(over);
  ASSERT_TRUE(gui::test::SyncRealScreen());
  EXPECT_FALSE(Visible("Over it"));
  EXPECT_EQ(ScreenDifference(window_, "after"), 0);
}

TEST_F(RealScreen, MouseAndKeyboardReachTheProgramAsMessages) {
  RECT button;
  GetWindowRect(GetDlgItem(window_, kButton), &button);
  ScreenToClient(window_, reinterpret_cast<POINT*>(&button));
  std::string centre = At(window_, button.left + 60, button.top + 15);
  EXPECT_TRUE(Give("mousemove " + centre + " click 1", [] { return TheSeen().clicked == std::vector<int>{kButton}; }))
      << "a click on the button is a BN_CLICKED";

  EXPECT_TRUE(Give("mousemove " + At(window_, 60, 82) + " click 1", [&] { return GetFocus() == edit_; }));
  EXPECT_TRUE(Give("type --delay 20 'Hello, X 42!'", [&] { return WindowText(edit_) == "Hello, X 42!"; }))
      << "typed: \"" << WindowText(edit_) << "\"";
  EXPECT_TRUE(Give("key BackSpace", [&] { return WindowText(edit_) == "Hello, X 42"; }));

  // Control held through a click: the message says so.
  EXPECT_TRUE(Give("mousemove " + At(window_, 300, 120) + " keydown Control_L click 1 keyup Control_L",
                   [] { return (TheSeen().downFlags & MK_CONTROL) != 0; }));
  EXPECT_EQ(TheSeen().downFlags & MK_SHIFT, 0u);

  // Pressed on the button, dragged off the window and released out there: the button holds the capture, so it
  // sees the release (and makes no click of it).
  EXPECT_TRUE(Give("mousemove " + centre + " mousedown 1 mousemove 700 600 mouseup 1",
                   [] { return GetCapture() == nullptr && !(GetKeyState(VK_LBUTTON) & 0x8000); }));
  EXPECT_EQ(TheSeen().clicked.size(), 1u);
  // A window holding the capture gets the mouse wherever it goes, with no button held too.
  SetCapture(window_);
  ASSERT_TRUE(gui::test::SyncRealScreen());
  EXPECT_TRUE(Give("mousemove 900 700", [] { return TheSeen().lastMove.x == 900 && TheSeen().lastMove.y == 700; }));
  ReleaseCapture();

  // Two clicks in quick succession on the window's own client area: a double click.
  EXPECT_TRUE(Give("mousemove " + At(window_, 300, 150) + " click --repeat 2 --delay 60 1",
                   [] { return TheSeen().doubleClicks == 1; }));
  ASSERT_TRUE(gui::test::SyncRealScreen());
  EXPECT_EQ(ScreenDifference(window_, "typed"), 0);
}

TEST_F(RealScreen, ClosingTheXWindowSendsWmClose) {
  unsigned long xid = gui::test::RealWindowOf(window_);
  ASSERT_NE(xid, 0u);
  EXPECT_EQ(Shell("ASAN_OPTIONS=detect_leaks=0 " X11_REQUEST_CLOSE " " + std::to_string(xid)), 0);
  for (int rounds = 0; rounds < 2000 && TheSeen().closes == 0; ++rounds) {
    gui::test::SyncRealScreen();
    if (!TheSeen().closes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(TheSeen().closes, 1);
  EXPECT_FALSE(IsWindow(window_)) << "the default answer to WM_CLOSE destroys the window";
  EXPECT_EQ(gui::test::RealWindowOf(window_), 0u);
  EXPECT_FALSE(Visible("Real screen test"));
}

}  // namespace
