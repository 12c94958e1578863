// Windows of the class library: the single-document template's frame, view and document and who outlives whom;
// message maps reached by injected input; owner drawing reflected to the button's object; the default handling
// through an overridden DefWindowProc; objects that take their windows with them.
#include "fixture.h"

#include <algorithm>

namespace mfc_tests {
namespace {

// Follows frames, views, documents and controls through creation, input and destruction by way of
// a shared log. The test classes append a line to Events() from handlers and destructors, and the
// tests compare those lines, in order, with what they expect. Show() builds the usual set: a
// document, then a frame whose creation makes the view and its button, then the initial update
// that makes it visible. Tests clear the log just before the step they examine. Frame and view
// delete themselves with their windows, so a test must not delete them.
constexpr UINT kAcquire = 1000;
constexpr UINT kExit = 1003;
// Makes TestFrame::OnCreate fail. It is shared by all the tests here, so the one that sets it must
// clear it again or later frames could not be made.
bool failFrameCreation = false;
constexpr COLORREF kViewColour = RGB(20, 110, 40);

class TestDoc : public CDocument {
  DECLARE_DYNCREATE(TestDoc)
 public:
  ~TestDoc() override { Events().push_back("~doc"); }
};
IMPLEMENT_DYNCREATE(TestDoc, CDocument)

// Draws red while pressed, blue otherwise; logs what reaches its default window procedure.
class TestButton : public CButton {
 public:
  // Logs the action and the selected bit: a press gives "draw 2 1", from ODA_SELECT = 2 and
  // ODS_SELECTED = 1.
  void DrawItem(LPDRAWITEMSTRUCT item) override {
    Events().push_back("draw " + std::to_string(item->itemAction) + " " + std::to_string(item->itemState & ODS_SELECTED));
    // A temporary wrapper round the caller's context; it does not own the handle and must not be
    // deleted.
    CDC* dc = CDC::FromHandle(item->hDC);
    dc->FillSolidRect(&item->rcItem, (item->itemState & ODS_SELECTED) ? RGB(255, 0, 0) : RGB(0, 0, 255));
  }
  // Sees what the handlers pass on to default processing. One message is logged, but all must be
  // forwarded or the button would stop working.
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    if (message == WM_LBUTTONDOWN) Events().push_back("button default LBUTTONDOWN");
    return CButton::DefWindowProc(message, wParam, lParam);
  }
  afx_msg void OnLButtonDown(UINT flags, CPoint point) {
    Events().push_back("button OnLButtonDown");
    CButton::OnLButtonDown(flags, point);  // the platform's handling, through Default()
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(TestButton, CButton)
  ON_WM_LBUTTONDOWN()
END_MESSAGE_MAP()

class TestView : public CView {
  DECLARE_DYNCREATE(TestView)
 public:
  ~TestView() override {
    // The view is deleted after its child windows are gone, so this frees only the object. The
    // pointer is null if OnCreate never got as far as making the button.
    delete button_;
    Events().push_back("~view");
  }
  void OnDraw(CDC* dc) override {
    CRect r;
    GetClientRect(&r);
    dc->FillSolidRect(&r, kViewColour);
  }
  // Logs the parent's visibility at this moment, which shows that the initial update comes before
  // the frame is shown.
  void OnInitialUpdate() override {
    Events().push_back(std::string("view initial update, frame ") +
                       (::IsWindowVisible(::GetParent(m_hWnd)) ? "shown" : "hidden"));
    CView::OnInitialUpdate();
  }
  TestButton* button_ = nullptr;

 protected:
  afx_msg int OnCreate(LPCREATESTRUCT cs) {
    // The base class goes first; -1 from either handler makes the window's creation fail.
    if (CView::OnCreate(cs) == -1) return -1;
    Events().push_back(std::string("view create, document ") + (GetDocument() != nullptr ? "set" : "missing"));
    button_ = new TestButton;
    // The button's identifier is the command's, so a click arrives as WM_COMMAND at the view, its
    // parent, and finds OnAcquire in the map.
    button_->Create("", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 110, 40), this, kAcquire);
    return 0;
  }
  afx_msg void OnAcquire() { Events().push_back("command acquire"); }
  afx_msg void OnExit() {
    Events().push_back("command exit");
    // Nothing after this call may touch a member.
    DestroyWindow();  // the object is gone when this returns
  }
  afx_msg LRESULT OnPrivate(WPARAM wp, LPARAM lp) {
    Events().push_back("private " + std::to_string(wp) + " " + std::to_string(lp));
    return 7;
  }
  DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(TestView, CView)
BEGIN_MESSAGE_MAP(TestView, CView)
  ON_WM_CREATE()
  ON_COMMAND(kAcquire, OnAcquire)
  ON_COMMAND(kExit, OnExit)
  ON_MESSAGE(WM_USER + 2, OnPrivate)
END_MESSAGE_MAP()

// A captionless 640 x 480 popup centred on the screen, made visible by the template's initial update.
class TestFrame : public CFrameWnd {
  DECLARE_DYNCREATE(TestFrame)
 public:
  ~TestFrame() override { Events().push_back("~frame"); }
  BOOL PreCreateWindow(CREATESTRUCT& cs) override {
    // The base fills in its defaults first; the values below then replace them.
    if (!CFrameWnd::PreCreateWindow(cs)) return FALSE;
    cs.hMenu = nullptr;
    cs.cx = 640;
    cs.cy = 480;
    cs.style = WS_POPUP | WS_DLGFRAME | WS_SYSMENU;
    return TRUE;
  }

 protected:
  afx_msg int OnCreate(LPCREATESTRUCT cs) {
    // The base class creates the view in here, so the view's log line precedes "frame create".
    if (CFrameWnd::OnCreate(cs) == -1) return -1;
    // Failing only now, with the view already made, leaves something for the clean-up to prove
    // itself on.
    if (failFrameCreation) return -1;
    Events().push_back("frame create");
    MoveWindow(0, 0, 640, 480);
    // Centring keeps the size, so the size must be set first.
    CenterWindow();
    return 0;
  }
  afx_msg void OnShowWindow(BOOL show, UINT status) {
    // Only showing is logged; the hiding that comes with destruction stays out of the expected
    // lists.
    if (show) Events().push_back("frame shown");
    CFrameWnd::OnShowWindow(show, status);
  }
  DECLARE_MESSAGE_MAP()
};
IMPLEMENT_DYNCREATE(TestFrame, CFrameWnd)
BEGIN_MESSAGE_MAP(TestFrame, CFrameWnd)
  ON_WM_CREATE()
  ON_WM_SHOWWINDOW()
END_MESSAGE_MAP()

class WindowsTest : public MfcTest {
 protected:
  // What the acquisition library does to show its window: document, frame (with its view), initial update.
  TestFrame* Show() {
    // The document comes first because the view is attached to it during the frame's creation.
    // After the frame or its view is destroyed, document_ points to a deleted object.
    document_ = templ_.CreateNewDocument();
    EXPECT_NE(document_, nullptr);
    auto* frame = static_cast<TestFrame*>(templ_.CreateNewFrame(document_, nullptr));
    EXPECT_NE(frame, nullptr);
    templ_.InitialUpdateFrame(frame, document_);
    return frame;
  }
  CSingleDocTemplate templ_{128, RUNTIME_CLASS(TestDoc), RUNTIME_CLASS(TestFrame), RUNTIME_CLASS(TestView)};
  CDocument* document_ = nullptr;
};

TEST_F(WindowsTest, TheTemplateMakesTheFrameThenTheViewThenShowsThemCentred) {
  TestFrame* frame = Show();
  EXPECT_EQ(Events(), (std::vector<std::string>{"view create, document set", "frame create",
                                                "view initial update, frame hidden", "frame shown"}));
  CString title;
  // The lookup succeeds although the name is empty: a field left blank in the template's string is
  // not a failure.
  EXPECT_TRUE(templ_.GetDocString(title, CDocTemplate::docName) && title.IsEmpty());
  EXPECT_TRUE(templ_.GetDocString(title, CDocTemplate::regFileTypeName));
  EXPECT_STREQ(title, "Test Document");

  CRect r;
  frame->GetWindowRect(&r);
  // (1024 - 640) / 2 = 192 and (768 - 480) / 2 = 144; adding the size gives 832 and 624.
  EXPECT_EQ(r, CRect(192, 144, 832, 624)) << "640 x 480, centred on the 1024 x 768 screen";
  CView* view = frame->GetActiveView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->GetDocument(), document_);
  EXPECT_EQ(view->GetDlgCtrlID(), AFX_IDW_PANE_FIRST);
  CRect client, pane;
  frame->GetClientRect(&client);
  view->GetWindowRect(&pane);
  // One rectangle is in client and the other in screen coordinates, so only their sizes can be
  // compared.
  EXPECT_EQ(pane.Size(), client.Size()) << "the view fills the frame";
  EXPECT_FALSE(frame->GetExStyle() & WS_EX_CLIENTEDGE) << "the view's edge replaces the frame's";
  EXPECT_TRUE(view->GetExStyle() & WS_EX_CLIENTEDGE);
  // (200, 200) is clear of the button, which ends at (110, 40).
  EXPECT_EQ(gui::test::Pixel(view->m_hWnd, 200, 200), kViewColour);
  Save(frame->m_hWnd, "frame");

  Events().clear();
  frame->DestroyWindow();
  // The child window goes first and takes the view with it; losing its last view closes the
  // document; the frame's object goes last.
  EXPECT_EQ(Events(), (std::vector<std::string>{"~view", "~doc", "~frame"}));
  EXPECT_EQ(templ_.GetOnlyDocument(), nullptr);
}

TEST_F(WindowsTest, TheViewDeletesItselfAfterItsWindowAndTheFrameSurvivesIt) {
  TestFrame* frame = Show();
  HWND frameWindow = frame->m_hWnd;
  Events().clear();
  frame->GetActiveView()->DestroyWindow();  // the view's own Exit
  EXPECT_EQ(Events(), (std::vector<std::string>{"~view", "~doc"})) << "a document without views goes";
  ASSERT_TRUE(IsWindow(frameWindow));
  EXPECT_EQ(CWnd::FromHandlePermanent(frameWindow), frame);
  // The frame must drop its pointer to the deleted view, or later commands would be routed to
  // freed memory.
  EXPECT_EQ(frame->GetActiveView(), nullptr);
  Events().clear();
  // Destroyed by handle, not through the object, the frame still deletes itself.
  DestroyWindow(frameWindow);
  EXPECT_EQ(Events(), (std::vector<std::string>{"~frame"}));
}

TEST_F(WindowsTest, AViewEndsItselfFromItsOwnCommandAndAFrameThatFailsGoesWithItsView) {
  TestFrame* frame = Show();
  Events().clear();
  // The view is deleted inside this call, so sending must return without using the object again.
  frame->GetActiveView()->SendMessage(WM_COMMAND, kExit, 0);
  EXPECT_EQ(Events(), (std::vector<std::string>{"command exit", "~view", "~doc"}));
  frame->DestroyWindow();

  failFrameCreation = true;
  Events().clear();
  CDocument* document = templ_.CreateNewDocument();
  EXPECT_EQ(templ_.CreateNewFrame(document, nullptr), nullptr);
  failFrameCreation = false;
  // "frame create" is missing because the handler fails before logging it.
  EXPECT_EQ(Events(), (std::vector<std::string>{"view create, document set", "~view", "~frame"}))
      << "the half-made frame and its view delete themselves; the document is left to its maker";
  delete document;
  EXPECT_EQ(Events().back(), "~doc");
  EXPECT_EQ(templ_.GetOnlyDocument(), nullptr);
}

TEST_F(WindowsTest, InputReachesTheMapsAndOwnerDrawingIsReflectedToTheButton) {
  TestFrame* frame = Show();
  auto* view = static_cast<TestView*>(frame->GetActiveView());
  HWND button = view->button_->m_hWnd;
  // The first painting is drawn before the log is cleared, so it can't mix with the events of the
  // press.
  gui::test::PumpUntilIdle();
  Events().clear();

  POINT p = Centre(button);
  gui::test::MouseDown(p.x, p.y);
  gui::test::PumpUntilIdle();
  // Stops the test before it takes the first two entries and the last of a log that is too short.
  ASSERT_GE(Events().size(), 3u);
  EXPECT_EQ(std::vector<std::string>(Events().begin(), Events().begin() + 2),
            (std::vector<std::string>{"button OnLButtonDown", "button default LBUTTONDOWN"}))
      << "the handler's Default() goes through the overridden DefWindowProc";
  EXPECT_EQ(Events().back(), "draw " + std::to_string(ODA_SELECT) + " 1") << "the press, drawn by the button's object";
  // (50, 15) is the middle of the 100 x 30 button, red while pressed.
  EXPECT_EQ(gui::test::Pixel(button, 50, 15), RGB(255, 0, 0));
  Save(frame->m_hWnd, "pressed");
  Events().clear();
  gui::test::MouseUp(p.x, p.y);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(Events().back(), "command acquire") << "the click is the view's command";
  EXPECT_EQ(gui::test::Pixel(button, 50, 15), RGB(0, 0, 255));

  // A command sent to the frame reaches the active view; ON_MESSAGE hands over both parameters and the result.
  Events().clear();
  // The frame's own map has no entry for this command; it gets to the view by the library's
  // command routing.
  frame->SendMessage(WM_COMMAND, kAcquire, 0);
  // The negative value shows that the second parameter keeps its sign on the way through the map.
  EXPECT_EQ(view->SendMessage(WM_USER + 2, 3, -4), 7);
  EXPECT_EQ(Events(), (std::vector<std::string>{"command acquire", "private 3 -4"}));
  frame->DestroyWindow();
}

TEST_F(WindowsTest, AnObjectTakesItsLiveWindowWithItAndForgetsADeadOne) {
  struct Cases {
    const char* what;
    bool destroyFirst;
  } cases[] = {{"live window", false}, {"window destroyed first", true}};
  for (const Cases& c : cases) {
    // A plain CWnd, unlike a frame or view, does not delete itself with its window, so the delete
    // below is right in both cases.
    auto* w = new CWnd;
    ASSERT_TRUE(w->CreateEx(0, AfxRegisterWndClass(CS_DBLCLKS), "plain", WS_POPUP | WS_VISIBLE, 10, 10, 50, 50,
                            nullptr, nullptr))
        << c.what;
    HWND h = w->m_hWnd;
    EXPECT_EQ(CWnd::FromHandlePermanent(h), w);
    if (c.destroyFirst) {
      DestroyWindow(h);
      EXPECT_EQ(w->m_hWnd, nullptr) << c.what << ": detached at WM_NCDESTROY";
    }
    // For a live window the destructor must destroy it; for a dead one the handle is already null
    // and there is nothing left to do.
    delete w;
    EXPECT_FALSE(IsWindow(h)) << c.what;
    EXPECT_EQ(CWnd::FromHandlePermanent(h), nullptr) << c.what;
  }
}

TEST_F(WindowsTest, ADialogControlIsSubclassedAndAnUnwrappedHandleGetsATemporaryOfItsClass) {
  CWnd parent;
  ASSERT_TRUE(parent.CreateEx(0, AfxRegisterWndClass(0), "parent", WS_POPUP | WS_VISIBLE, 0, 0, 200, 100, nullptr,
                              nullptr));
  // Made by the platform's own call, so no object of the library stands for this window yet.
  HWND check = CreateWindowEx(0, WC_BUTTON, "check", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, 10, 10, 80, 20,
                              parent.m_hWnd, reinterpret_cast<HMENU>(1057), nullptr, nullptr);
  CWnd* temporary = parent.GetDlgItem(1057);
  ASSERT_NE(dynamic_cast<CButton*>(temporary), nullptr);
  EXPECT_EQ(temporary->m_hWnd, check);
  TestButton button;
  ASSERT_TRUE(button.SubclassDlgItem(1057, &parent));
  EXPECT_EQ(parent.GetDlgItem(1057), &button) << "the program's object from now on";
  Events().clear();
  ClickAt(Centre(check));
  gui::test::PumpUntilIdle();
  // No "draw" line appears: the check box is not owner drawn, so DrawItem is not called.
  EXPECT_EQ(Events(), (std::vector<std::string>{"button OnLButtonDown", "button default LBUTTONDOWN"}));
  EXPECT_EQ(button.GetCheck(), BST_CHECKED) << "the control's own procedure still does its work";
  parent.DestroyWindow();
  // The parent's destruction takes the child window and detaches the object, which lives on the
  // stack and outlasts it.
  EXPECT_EQ(button.m_hWnd, nullptr);
}


// A tooltip that paints itself, as the skinned buttons' balloon does.
class BalloonTip : public CToolTipCtrl {
 protected:
  afx_msg void OnPaint() {
    // The paint context must be made even for a plain fill: it validates the window, which would
    // otherwise be asked to paint again and again.
    CPaintDC dc(this);
    CRect r;
    GetClientRect(&r);
    dc.FillSolidRect(&r, RGB(0, 255, 255));
    Events().push_back("balloon painted");
  }
  DECLARE_MESSAGE_MAP()
};
BEGIN_MESSAGE_MAP(BalloonTip, CToolTipCtrl)
  ON_WM_PAINT()
END_MESSAGE_MAP()

TEST_F(WindowsTest, ATooltipOfTheButtonShowsAfterItsDelayAndPaintsThroughItsOwnMap) {
  CWnd parent;
  ASSERT_TRUE(parent.CreateEx(0, AfxRegisterWndClass(0), "parent", WS_POPUP | WS_VISIBLE, 0, 0, 300, 200, nullptr,
                              nullptr));
  TestButton button;
  ASSERT_TRUE(button.Create("", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, CRect(10, 10, 158, 39), &parent, 1022));
  BalloonTip tip;
  ASSERT_TRUE(tip.Create(&button));
  tip.SetMaxTipWidth(0);
  // Yellow here, cyan in OnPaint: the pixel checked below tells which of the two drew the tip.
  tip.SetTipBkColor(RGB(255, 255, 0));
  ASSERT_TRUE(tip.AddTool(&button, "Digital Zoom"));
  EXPECT_EQ(tip.GetToolCount(), 1);
  gui::test::PumpUntilIdle();
  Events().clear();
  POINT c = Centre(button.m_hWnd);
  gui::test::MouseMove(c.x, c.y);
  // The test clock is moved on just past the delay instead of waiting for it.
  gui::test::AdvanceClock(gui::tooltip::kInitialDelay + 100);
  ASSERT_TRUE(tip.IsWindowVisible()) << "the tool is the whole button, watched by the tip itself";
  EXPECT_EQ(gui::test::Pixel(tip.m_hWnd, 1, 1), RGB(0, 255, 255));
  // Searched for rather than compared as a whole list, since the button may log lines of its own.
  EXPECT_NE(std::find(Events().begin(), Events().end(), "balloon painted"), Events().end());
  parent.DestroyWindow();
  EXPECT_EQ(tip.m_hWnd, nullptr) << "the tip went with its owner";
}

}  // namespace
}  // namespace mfc_tests
