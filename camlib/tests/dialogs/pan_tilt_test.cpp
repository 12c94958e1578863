// The pan/tilt window on its own (the library's objects linked in): its arithmetic as a table, and the view
// following the mouse and the arrow keys; the processor probe of the Advanced page.
#include <gtest/gtest.h>

#include "video_source_sheet.h"

#include <gui/testing.h>

#include <filesystem>

namespace {

TEST(PanTiltLayout, ScaleAndRectanglesFollowTheWindowAndTheField) {
  struct Case {
    int width, height;
    uint32_t field[2], view[2], at[2];
    float scale;
    RECT field_rect, view_rect, clip;
  };
  const Case cases[] = {
      // 640 x 480 in 136 x 106 pixels: scale min(130/640, 100/480) = 0.2031; the field is 130 x 97 pixels.
      {136, 106, {640, 480}, {320, 240}, {160, 120}, 0.203125f, {3, 4, 133, 101}, {35, 28, 100, 76}, {3, 4, 68, 53}},
      // The defaults in a square window: 1 pixel a unit.
      {106, 106, {100, 100}, {50, 50}, {25, 25}, 1.0f, {3, 3, 103, 103}, {28, 28, 78, 78}, {3, 3, 53, 53}},
      // A tall field in a wide window is centred across.
      {206, 106, {100, 200}, {100, 100}, {0, 100}, 0.5f, {78, 3, 128, 103}, {78, 53, 128, 103}, {78, 3, 78, 53}},
  };
  for (const Case& c : cases) {
    const PanTiltLayout layout =
        PanTilt_Layout(c.width, c.height, c.field[0], c.field[1], c.view[0], c.view[1], c.at[0], c.at[1]);
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    EXPECT_FLOAT_EQ(layout.scale, c.scale);
    EXPECT_TRUE(EqualRect(&layout.field, &c.field_rect))
        << layout.field.left << "," << layout.field.top << "," << layout.field.right << "," << layout.field.bottom;
    EXPECT_TRUE(EqualRect(&layout.view, &c.view_rect))
        << layout.view.left << "," << layout.view.top << "," << layout.view.right << "," << layout.view.bottom;
    EXPECT_TRUE(EqualRect(&layout.clip, &c.clip))
        << layout.clip.left << "," << layout.clip.top << "," << layout.clip.right << "," << layout.clip.bottom;
  }
}

class PanTilt : public ::testing::Test {
 protected:
  // The window system is not reset between these cases: the class library keeps its window classes.
  void SetUp() override {
    // A program's windows of the class library belong to the program's module.
    if (AfxGetModuleState()->instance == nullptr) AfxGetModuleState()->instance = GetModuleHandleA(nullptr);
    ASSERT_TRUE(parent_.CreateEx(0, AfxRegisterWndClass(0), "Pan tilt test", WS_POPUP | WS_VISIBLE, 100, 100, 200, 160, nullptr,
                                 nullptr));
    ASSERT_TRUE(window_.Create(nullptr, "Pan Tilt Window", WS_CHILD | WS_VISIBLE | WS_TABSTOP, CRect(10, 10, 146, 116),
                               &parent_, 1051));
  }
  void TearDown() override {
    window_.DestroyWindow();
    parent_.DestroyWindow();
    gui::test::PumpUntilIdle();
    const gui::test::Census left = gui::test::Live();
    EXPECT_EQ(left.windows, 0);
    EXPECT_EQ(left.gdiObjects, 0);
  }
  POINT Screen(int x, int y) const {
    POINT p{x, y};
    window_.ClientToScreen(&p);
    return p;
  }
  std::pair<uint32_t, uint32_t> Position() const {
    uint32_t x = 0, y = 0;
    window_.GetPosition(&x, &y);
    return {x, y};
  }

  CWnd parent_;
  CPanTiltWnd window_;
};

TEST_F(PanTilt, FieldAndPositionAreCheckedAndTheViewCentred) {
  EXPECT_EQ(Position(), (std::pair<uint32_t, uint32_t>{25, 25}));
  EXPECT_EQ(window_.TakeChanged(), 0);
  EXPECT_EQ(window_.SetField(100, 100, 120, 50), 0);
  EXPECT_EQ(window_.SetField(0, 100, 50, 50), 0);
  EXPECT_EQ(window_.SetField(100, 100, 50, 50), 1);
  EXPECT_EQ(Position(), (std::pair<uint32_t, uint32_t>{25, 25}));
  EXPECT_EQ(window_.TakeChanged(), 1);
  EXPECT_EQ(window_.TakeChanged(), 0);
  EXPECT_EQ(window_.SetField(640, 480, 320, 240), 1);
  EXPECT_EQ(Position(), (std::pair<uint32_t, uint32_t>{160, 120}));
  EXPECT_EQ(window_.SetPosition(321, 0), 0);
  EXPECT_EQ(window_.SetPosition(320, 240), 1);
  EXPECT_EQ(window_.TakeChanged(), 1) << "from SetField; SetPosition sets no flag";
  EXPECT_EQ(window_.TakeChanged(), 0);
}

TEST_F(PanTilt, TheViewFollowsTheMouseToTheFieldsEdgesAndTheArrowKeys) {
  ASSERT_EQ(window_.SetField(640, 480, 320, 240), 1);
  window_.TakeChanged();
  gui::test::PumpUntilIdle();
  const PanTiltLayout layout = window_.Layout();
  const POINT grab = Screen(layout.view.left + 5, layout.view.top + 5);
  gui::test::MouseDown(grab.x, grab.y);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(CWnd::GetCapture(), &window_);
  // Far past the bottom right: the cursor is clipped to the last pixel, which is the far edge exactly.
  gui::test::MouseMove(grab.x + 500, grab.y + 500);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(Position(), (std::pair<uint32_t, uint32_t>{320, 240}));
  EXPECT_EQ(window_.TakeChanged(), 1);
  std::filesystem::create_directories(DIALOGS_TEST_OUTPUT);
  EXPECT_TRUE(gui::test::SavePng(parent_.m_hWnd, std::string(DIALOGS_TEST_OUTPUT) + "/pan-tilt-dragging.png"));
  // Back to the top left corner.
  gui::test::MouseMove(grab.x - 500, grab.y - 500);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(Position(), (std::pair<uint32_t, uint32_t>{0, 0}));
  // Half way across the clipping rectangle: (cursor - clip left) / scale, truncated.
  POINT clipLeft = Screen(layout.clip.left, layout.clip.top);
  gui::test::MouseMove(clipLeft.x + 20, clipLeft.y + 10);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(Position(), (std::pair<uint32_t, uint32_t>{static_cast<uint32_t>(20 / 0.203125f),
                                                        static_cast<uint32_t>(10 / 0.203125f)}));
  gui::test::MouseUp(clipLeft.x + 20, clipLeft.y + 10);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(CWnd::GetCapture(), nullptr);
  RECT clip;
  GetClipCursor(&clip);
  EXPECT_GT(clip.right - clip.left, layout.clip.right - layout.clip.left) << "the cursor is free again";

  // The arrow keys move by one unit and stop at the edges.
  window_.SetFocus();
  ASSERT_EQ(window_.SetPosition(319, 1), 1);
  struct Step {
    int key;
    uint32_t x, y;
  };
  const Step steps[] = {{VK_RIGHT, 320, 1}, {VK_RIGHT, 320, 1}, {VK_UP, 320, 0}, {VK_UP, 320, 0},
                        {VK_LEFT, 319, 0},  {VK_DOWN, 319, 1}};
  for (const Step& s : steps) {
    gui::test::Key(s.key);
    EXPECT_EQ(Position(), (std::pair<uint32_t, uint32_t>{s.x, s.y})) << "key " << s.key;
  }
  EXPECT_EQ(window_.TakeChanged(), 1);
  EXPECT_TRUE(gui::test::SavePng(parent_.m_hWnd, std::string(DIALOGS_TEST_OUTPUT) + "/pan-tilt-focused.png"));
}

TEST(ProcessorProbe, ReportsMmxAsTheProcessorDoesUnlessATestProbeStandsIn) {
  EXPECT_EQ(CpuHasMmx(), __builtin_cpu_supports("mmx") ? 1 : 0);
  Dialogs_SetMmxProbe([] { return 0; });
  EXPECT_EQ(CpuHasMmx(), 0);
  Dialogs_SetMmxProbe(nullptr);
}

}  // namespace
