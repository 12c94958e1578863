// qdc-capture run as a program: captures at two sizes and in MJPG, as a 32-bit and as a 16-bit client, whose AVI
// files ffprobe accepts and ffmpeg decodes, with the first frame as a PNG that ImageMagick reads; and its exit
// status for a bad command line.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs the capture program through the shell as a user would and judges it by exit status, printed
// text and the files it leaves. Each test gets a fresh temporary folder that holds both the
// simulated machine's root and the output files, and TearDown removes it. RunCommand is the single
// way out to other programs, so ffprobe, ffmpeg and identify report through the same Outcome as
// the tool itself. These programs must be installed for the capture tests to pass.
struct Outcome {
  int status;
  std::string output;
};

// Error output is merged into the text, so a failure message can show it and a test can demand
// silence. Status stays -1 if the shell could not be started or was ended by a signal.
Outcome RunCommand(const std::string& command) {
  Outcome run{-1, {}};
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen((command + " 2>&1").c_str(), "r"), &pclose);
  if (!pipe) return run;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) run.output += buffer;
  // release() gives up ownership first, so the deleter does not close the stream a second time,
  // and calling pclose by hand is what yields the exit status.
  const int status = pclose(pipe.release());
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class CaptureTool : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "qdc-capture-tool-XXXXXX").string();
    // mkdtemp writes the real name over the X characters in place, so the folder is copied from
    // pattern only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    // The tool is expected beside the test binary, whatever the current directory is.
    program_ = (fs::canonical("/proc/self/exe").parent_path() / "qdc-capture").string();
  }
  void TearDown() override { fs::remove_all(folder_); }

  Outcome Capture(const std::string& arguments) {
    // The assignment in front sets the variable for this one command. Paths are not quoted, so the
    // temporary folder's name must hold no spaces.
    return RunCommand("QDC_MACHINE_ROOT=" + folder_ + "/root " + program_ + " " + arguments);
  }
  std::string File(const std::string& name) const { return folder_ + "/" + name; }
  static void ExpectPlayable(const std::string& avi, const std::string& size, size_t frames) {
    // Frames are counted by decoding them, not taken from the file's header. A good 320 x 240 file
    // of 100 frames prints "320,240,100".
    const Outcome probe =
        RunCommand("ffprobe -v error -select_streams v:0 -count_frames "
                   "-show_entries stream=width,height,nb_read_frames -of csv=p=0 " + avi);
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output, size + "," + std::to_string(frames) + "\n") << avi;
    const Outcome decode = RunCommand("ffmpeg -v error -i " + avi + " -f null -");
    EXPECT_EQ(decode.status, 0) << decode.output;
    // ffmpeg can exit with 0 after reporting damaged frames, so its output has to be empty too.
    EXPECT_EQ(decode.output, "") << "ffmpeg reports no error";
  }

  std::string folder_;
  std::string program_;
};

TEST_F(CaptureTool, CapturesRgbAtTwoSizesAndMjpgIntoPlayableFiles) {
  const Outcome run = Capture("--frames 100 --png " + File("first.png") + " --capture 320x240:RGB24:" +
                          File("small.avi") + " --capture 640x480:RGB24:" + File("large.avi") +
                          " --capture 320x240:MJPG:" + File("mjpg.avi"));
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectPlayable(File("small.avi"), "320,240", 100);
  ExpectPlayable(File("large.avi"), "640,480", 100);
  ExpectPlayable(File("mjpg.avi"), "320,240", 100);
  const Outcome identify = RunCommand("identify -format '%m %wx%h' " + File("first.png"));
  // The PNG comes from the first job only, hence the size of small.avi. The identify format string
  // adds no newline, so the match is exact.
  EXPECT_EQ(identify.output, "PNG 320x240") << identify.output;
  EXPECT_NE(run.output.find("callbacks: open 1, close 1"), std::string::npos) << run.output;
}

TEST_F(CaptureTool, ASixteenBitClientCapturesToo) {
  // With the default of 30 buffers, 20 frames are complete before each buffer has been used once.
  const Outcome run = Capture("--wow --frames 20 --capture 160x120:RGB24:" + File("wow.avi"));
  ASSERT_EQ(run.status, 0) << run.output;
  ExpectPlayable(File("wow.avi"), "160,120", 20);
}

TEST_F(CaptureTool, RefusesABadCommandLine) {
  // In turn: an unknown format, a zero width, an option lacking its value and an unknown option.
  // All are refused before the machine boots.
  for (const char* arguments : {"--capture 320x240:BGR99:x.avi", "--capture 0x240:RGB24:x.avi", "--frames", "--what"}) {
    EXPECT_EQ(Capture(arguments).status, 64) << arguments;
  }
}

}  // namespace
