// The window's skinned parts on their own, in a plain parent window: a triangular button's clicks outside its
// shape and its keys reaching the parent, and the scroll bar's range and thumb at their edges.
#include "skin_button.h"
#include "skin_scrollbar.h"
#include "window_resources.h"

#include <gtest/gtest.h>

#include <gui.h>
#include <gui/testing.h>
#include <platform/machine.h>

#include <vector>

namespace {

// A parent that records the clicks, keys and scroll changes it receives.
class RecordingParent : public CWnd {
 public:
  struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
  };
  std::vector<Seen> seen;

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    // Each message is recorded before the base class handles it. Of the WM_COMMAND messages only
    // BN_CLICKED is kept, so other notifications from a child don't disturb the counts the tests
    // check.
    if (message == WM_LBUTTONDOWN || message == WM_LBUTTONUP || message == WM_KEYDOWN ||
        message == WM_THUMB_SCROLL || (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED)) {
      seen.push_back({message, wParam, lParam});
    }
    return CWnd::WindowProc(message, wParam, lParam);
  }
};

class SkinParts : public ::testing::Test {
 protected:
  void SetUp() override {
    LPCSTR cls = AfxRegisterWndClass(CS_DBLCLKS, LoadCursor(nullptr, IDC_ARROW));
    ASSERT_TRUE(parent_.CreateEx(0, cls, "parent", WS_POPUP | WS_VISIBLE, 100, 100, 400, 420, nullptr, nullptr));
  }
  void TearDown() override {
    // The parent goes before the census is taken, because its own window would otherwise be
    // counted among those left behind.
    parent_.DestroyWindow();
    const gui::test::Census left = gui::test::Reset();
    EXPECT_EQ(left.windows, 0);
    EXPECT_EQ(left.gdiObjects, 0);
    EXPECT_EQ(left.deviceContexts, 0);
  }
  std::vector<RecordingParent::Seen> Seen(UINT message) const {
    std::vector<RecordingParent::Seen> out;
    for (const auto& s : parent_.seen) {
      if (s.message == message) out.push_back(s);
    }
    return out;
  }

  // Declared before parent_, so it is constructed first and destroyed last: the machine outlives
  // the window object.
  platform::machine::TestMachine machine_{platform::machine::TestMachine::Options{.devices = 0}};
  RecordingParent parent_;
};

TEST_F(SkinParts, ATriangularButtonPassesClicksOutsideItsShapeToTheParentAndKeysToo) {
  CBitmap face;
  ASSERT_TRUE(face.LoadBitmapFrom(WindowResources(), IDB_EXIT));
  {
    // The inner block ends the button's life before face.DeleteObject() runs, since SetBitmaps was
    // given pointers to that bitmap.
    CSkinButton button;
    ASSERT_TRUE(button.Create(CRect(0, 0, 148, 29), &parent_, 77));
    button.SetBitmaps(&face, &face, 2, 0, 0, nullptr, nullptr, nullptr);  // the triangle pointing down
    button.MoveTo(20, 40);
    EXPECT_TRUE(button.PtInShape(74, 5));
    EXPECT_FALSE(button.PtInShape(140, 20)) << "the top-right corner below the triangle's edge";

    POINT corner{140, 20};
    ClientToScreen(button.m_hWnd, &corner);
    gui::test::Click(corner.x, corner.y);
    const auto downs = Seen(WM_LBUTTONDOWN);
    ASSERT_EQ(downs.size(), 1u) << "the click reaches the parent";
    // The button stands at (20, 40) in the parent, so its point (140, 20) must arrive as (160,
    // 60). An untranslated point would show up as (140, 20).
    EXPECT_EQ(LOWORD(downs[0].lParam), 20 + 140);
    EXPECT_EQ(HIWORD(downs[0].lParam), 40 + 20) << "at the same point in the parent's coordinates";
    EXPECT_TRUE(Seen(WM_COMMAND).empty()) << "the button is not clicked";

    POINT inside{74, 5};
    ClientToScreen(button.m_hWnd, &inside);
    gui::test::Click(inside.x, inside.y);
    ASSERT_EQ(Seen(WM_COMMAND).size(), 1u);
    EXPECT_EQ(LOWORD(Seen(WM_COMMAND)[0].wParam), 77);
    // The one recorded press is still that of the first click at the corner; the second click must
    // not add another.
    EXPECT_EQ(Seen(WM_LBUTTONDOWN).size(), 1u) << "a click inside stays with the button";

    button.SetFocus();
    gui::test::Key('A');
    ASSERT_EQ(Seen(WM_KEYDOWN).size(), 1u) << "a key reaches the parent as well";
    EXPECT_EQ(Seen(WM_KEYDOWN)[0].wParam, WPARAM('A'));
  }
  face.DeleteObject();
}

TEST_F(SkinParts, TheScrollBarsRangeAtItsEdges) {
  CSkinScrollBar bar;
  ASSERT_TRUE(bar.Create(&parent_, 340, 0, IDB_TRACK, IDB_UP_ARROW, IDB_DOWN_ARROW, IDB_THUMB));
  EXPECT_EQ(bar.GetMin(), 1);
  EXPECT_EQ(bar.GetPos(), 1);
  EXPECT_EQ(bar.GetMax(), 10);

  bar.SetRange(1);
  // The bar is 382 high with an arrow of 27 at each end, which leaves 382 - 54 = 328 for the
  // track. One position takes all of it, from 27 to 355.
  EXPECT_EQ(bar.ThumbRect(), CRect(0, 27, 27, 27 + 328)) << "with one position the thumb fills the track";

  bar.SetRange(3);
  bar.SetPos(3);
  gui::test::PumpUntilIdle();
  // The setup calls post changes of their own. They are pumped out first and then cleared, so that
  // only the change caused by SetRange(0) is counted below.
  parent_.seen.clear();
  bar.SetRange(0);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(bar.GetMax(), 1);
  EXPECT_EQ(bar.GetPos(), 1);
  auto changes = Seen(WM_THUMB_SCROLL);
  ASSERT_EQ(changes.size(), 1u);
  // wParam carries the new position and lParam the signed step to it: going from 3 to 1 gives 1
  // and -2.
  EXPECT_EQ(changes[0].wParam, 1u);
  EXPECT_EQ(static_cast<int>(changes[0].lParam), -2) << "the change is posted";

  parent_.seen.clear();
  bar.SetRange(-1);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(bar.GetMax(), 1);
  EXPECT_TRUE(Seen(WM_THUMB_SCROLL).empty()) << "a negative range changes nothing";

  bar.SetPos(5);
  gui::test::PumpUntilIdle();
  changes = Seen(WM_THUMB_SCROLL);
  ASSERT_EQ(changes.size(), 1u) << "a position outside the range still posts";
  EXPECT_EQ(changes[0].wParam, 1u);
  // With a range of 1 the position asked for, 5, becomes 1, where the bar already was, so the
  // posted step is 0.
  EXPECT_EQ(changes[0].lParam, 0);
}

}  // namespace
