// Controls and dialogs driven as a person drives them: a test dialog with every control, its size in dialog units,
// the modal loop with the keyboard of dialogs, each control's notifications, the owner-drawn button, the tooltip,
// the animation of a real AVI clip, and the scripted outside world.
#include "fixture.h"

#include <platform/machine.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <sstream>

namespace gui_tests {
namespace {

// The values run on from 100, so kNumber is 104, kCombo 106 and kOwnerDraw 111. The expected event
// strings below spell some of these numbers out, so a new id put in the middle of the list breaks
// them.
enum : WORD {
  kGroup = 100, kCheck, kRadio1, kRadio2, kNumber, kReadOnly, kCombo, kTrack, kProgress, kText, kAnimation,
  kOwnerDraw, kLabel
};

// Global because a dialog procedure is a plain function with no way to reach the fixture. SetUp
// empties it before a test, and the tests empty it again just before the action whose messages
// they compare.
std::vector<std::string> events;

// Turns a message into a short line that tests compare as text: the low word first, then the high
// word. For WM_COMMAND that is control id and notification code, so "COMMAND 106 7" is the combo
// box reporting CBN_DROPDOWN (7). A message of another kind gives an empty string.
std::string Describe(UINT msg, WPARAM wp, LPARAM lp) {
  std::ostringstream o;
  if (msg == WM_COMMAND) o << "COMMAND " << LOWORD(wp) << " " << HIWORD(wp);
  if (msg == WM_HSCROLL) o << "HSCROLL " << LOWORD(wp) << " " << HIWORD(wp);
  if (msg == WM_DRAWITEM) {
    auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
    // The focus bit is masked out so that the recorded state is the same whether or not the button
    // has the focus.
    o << "DRAWITEM " << d->CtlID << " action " << d->itemAction << " state " << (d->itemState & ~ODS_FOCUS);
  }
  return o.str();
}

// Serves both the modeless dialogs made by Open and the modal runs. It is also used with a
// template that has none of these controls; there the sends in WM_INITDIALOG find no target.
INT_PTR CALLBACK TestDialogProc(HWND dialog, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_INITDIALOG:
      SendDlgItemMessage(dialog, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("320 x 240"));
      SendDlgItemMessage(dialog, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("640 x 480"));
      SendDlgItemMessage(dialog, kCombo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>("160 x 120"));
      // The list has no CBS_SORT, so items keep the order they were added in: item 2 is "160 x
      // 120" and carries 1002, which the click test reads back.
      for (int i = 0; i < 3; ++i) SendDlgItemMessage(dialog, kCombo, CB_SETITEMDATA, i, 1000 + i);
      // Item 1 is selected at the start, so a later click on item 2 is a real change. Setting the
      // selection by message sends no CBN_SELCHANGE.
      SendDlgItemMessage(dialog, kCombo, CB_SETCURSEL, 1, 0);
      SendDlgItemMessage(dialog, kTrack, TBM_SETRANGE, TRUE, MAKELONG(0, 10));
      // The trackbar test counts from this 3: one page of 2 gives 5, then one arrow key gives 6.
      SendDlgItemMessage(dialog, kTrack, TBM_SETPOS, TRUE, 3);
      SendDlgItemMessage(dialog, kProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 4));
      SendDlgItemMessage(dialog, kProgress, PBM_SETSTEP, 1, 0);
      // One step of 1 in a range of 0 to 4 fills a quarter of the bar; the pixel checks rely on
      // the left end being filled and the right end not.
      SendDlgItemMessage(dialog, kProgress, PBM_STEPIT, 0, 0);
      // The limit of 6 is what cuts the paste in the keyboard test: "123" leaves room for three of
      // the four characters of "ab99".
      SendDlgItemMessage(dialog, kNumber, EM_LIMITTEXT, 6, 0);
      SetDlgItemText(dialog, kReadOnly, "read only");
      CheckRadioButton(dialog, kRadio1, kRadio2, kRadio1);
      return TRUE;
    case WM_COMMAND:
      events.push_back(Describe(msg, wp, lp));
      // The id of the button becomes the result of the modal call, so DialogBoxIndirectParamA
      // returns IDOK or IDCANCEL. The event is logged before this, so it is on record even when
      // the dialog ends here.
      if (LOWORD(wp) == IDOK || LOWORD(wp) == IDCANCEL) EndDialog(dialog, LOWORD(wp));
      return TRUE;
    case WM_HSCROLL: events.push_back(Describe(msg, wp, lp)); return TRUE;
    case WM_DRAWITEM: {
      auto* d = reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      // Full redraws are left out of the log because their number depends on when the window is
      // repainted. Selection and focus changes are what the tests compare.
      if (d->itemAction != ODA_DRAWENTIRE) events.push_back(Describe(msg, wp, lp));
      // The colour shows the state on the screen: red while pressed, blue otherwise. The
      // owner-draw test reads the red back as a pixel.
      HBRUSH b = CreateSolidBrush((d->itemState & ODS_SELECTED) ? RGB(255, 0, 0) : RGB(0, 128, 255));
      FillRect(d->hDC, &d->rcItem, b);
      DeleteObject(b);
      return TRUE;
    }
  }
  return FALSE;
}

// The order of the items is the tab order. WS_GROUP on the first radio opens the radio group and
// WS_GROUP on the number edit closes it, so the arrow keys stay between the two radios. Only the
// first radio has WS_TABSTOP. The keyboard test walks check box, radio, number, read-only edit,
// and breaks if items are moved.
const DIALOG_TEMPLATE kEveryControl{
    WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME | DS_CENTER | WS_SYSMENU,
    0, 0, 0, 220, 150, "Every control", "MS Sans Serif", 8,
    {
        {WC_BUTTON, "Orientation", kGroup, 7, 7, 100, 50, BS_GROUPBOX, 0},
        {WC_BUTTON, "&Flip", kCheck, 14, 18, 80, 10, BS_AUTOCHECKBOX | WS_TABSTOP, 0},
        {WC_BUTTON, "Small", kRadio1, 14, 30, 80, 10, BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP, 0},
        {WC_BUTTON, "Large", kRadio2, 14, 42, 80, 10, BS_AUTORADIOBUTTON, 0},
        {WC_EDIT, "", kNumber, 114, 7, 50, 12, ES_NUMBER | WS_BORDER | WS_TABSTOP | WS_GROUP, WS_EX_CLIENTEDGE},
        {WC_EDIT, "", kReadOnly, 114, 22, 50, 12, ES_READONLY | WS_TABSTOP, WS_EX_CLIENTEDGE},
        {WC_COMBOBOX, "", kCombo, 114, 38, 90, 60, CBS_DROPDOWNLIST | WS_TABSTOP, 0},
        {TRACKBAR_CLASS, "", kTrack, 7, 62, 100, 20, TBS_AUTOTICKS | WS_TABSTOP, 0},
        {PROGRESS_CLASS, "", kProgress, 114, 62, 99, 9, WS_BORDER, 0},
        {WC_STATIC, "Message Text that is long enough to wrap", kText, 114, 75, 99, 16, SS_LEFT, 0},
        {ANIMATE_CLASS, "", kAnimation, 7, 86, 100, 28, ACS_CENTER | ACS_TRANSPARENT, 0},
        {WC_BUTTON, "", kOwnerDraw, 114, 95, 40, 14, BS_OWNERDRAW | WS_TABSTOP, 0},
        {WC_STATIC, "ZoomCtl", kLabel, 160, 97, 50, 8, SS_LEFT, 0},
        {WC_BUTTON, "OK", IDOK, 107, 129, 50, 14, BS_DEFPUSHBUTTON | WS_TABSTOP, 0},
        {WC_BUTTON, "&Cancel", IDCANCEL, 163, 129, 50, 14, BS_PUSHBUTTON | WS_TABSTOP, 0},
    }};

// Shared by tests that open a modeless dialog and look at it from outside and by tests that run a
// modal loop. SetUp matters because the event log is global and would otherwise carry over from
// the test before.
class ControlsTest : public GuiTest {
 protected:
  void SetUp() override { events.clear(); }
  // The dialog is modeless, so this returns at once and the test itself must pump or click. The
  // caller owns the window and ends with DestroyWindow.
  HWND Open() { return CreateDialogIndirectParamA(nullptr, &kEveryControl, nullptr, TestDialogProc, 0); }
  // Gives screen coordinates, the same space that the mouse helpers and GetWindowRect use; client
  // coordinates would land elsewhere.
  static POINT Centre(HWND control) {
    RECT r;
    GetWindowRect(control, &r);
    return {(r.left + r.right) / 2, (r.top + r.bottom) / 2};
  }
  static void ClickAt(HWND control) {
    POINT p = Centre(control);
    gui::test::Click(p.x, p.y);
  }
  // The buffer takes 127 characters and a terminator; longer text is cut. It starts zeroed, so an
  // id with no control gives an empty string.
  static std::string Text(HWND dialog, int id) {
    char text[128] = {};
    GetDlgItemText(dialog, id, text, sizeof text);
    return text;
  }
};

TEST_F(ControlsTest, ADialogOfEveryControlIsSizedInDialogUnitsAndLooksRight) {
  HWND dialog = Open();
  ASSERT_TRUE(dialog);
  RECT client;
  GetClientRect(dialog, &client);
  EXPECT_EQ(client.right, 330) << "220 dialog units at 6 pixels per 4";
  // 150 x 13 / 8 is 243.75, which rounds to 244.
  EXPECT_EQ(client.bottom, 244) << "150 dialog units at 13 pixels per 8";
  RECT ok;
  GetWindowRect(GetDlgItem(dialog, IDOK), &ok);
  // The client origin is brought to screen coordinates so that the button's offset is measured
  // from the client area, without the caption and frame.
  POINT origin{0, 0};
  ClientToScreen(dialog, &origin);
  EXPECT_EQ(ok.left - origin.x, 161) << "107 x 6 / 4 = 160.5, rounded as the platform rounds";
  // 129 x 13 / 8 is 209.625, rounded to 210. The width on the next line comes out even: 50 x 6 / 4
  // is 75.
  EXPECT_EQ(ok.top - origin.y, 210);
  EXPECT_EQ(ok.right - ok.left, 75);
  RECT screen;
  GetWindowRect(dialog, &screen);
  EXPECT_EQ(screen.left + (screen.right - screen.left) / 2, 512) << "DS_CENTER";
  EXPECT_EQ(GetFocus(), GetDlgItem(dialog, kCheck)) << "the first tab stop";
  Save(dialog, "every-control");
  // The default button has its black frame; the progress bar shows one step of four in the highlight colour.
  EXPECT_EQ(gui::test::Pixel(GetDlgItem(dialog, IDOK), 0, 0), RGB(0, 0, 0));
  HWND progress = GetDlgItem(dialog, kProgress);
  RECT pr;
  GetClientRect(progress, &pr);
  // Three pixels from the left lies in the filled quarter, three pixels from the right in the
  // empty part.
  EXPECT_EQ(gui::test::Pixel(progress, 3, pr.bottom / 2), RGB(0, 0, 128));
  EXPECT_EQ(gui::test::Pixel(progress, pr.right - 3, pr.bottom / 2), RGB(192, 192, 192));
  DestroyWindow(dialog);
}

// With this font 4 units across are 8 pixels and 8 units down are 16, so everything doubles: 190 x
// 8 / 4 is 380 and 71 x 16 / 8 is 142.
TEST_F(ControlsTest, ASystemFontDialogUsesItsFixedBaseUnits) {
  DIALOG_TEMPLATE panel{WS_POPUP | WS_VISIBLE | DS_MODALFRAME | DS_CENTER, 0, 0, 0, 190, 71, nullptr, "System", 10,
                        {{WC_BUTTON, "Abort", 1021, 73, 51, 36, 13, BS_PUSHBUTTON, 0}}};
  HWND dialog = CreateDialogIndirectParamA(nullptr, &panel, nullptr, TestDialogProc, 0);
  RECT client;
  GetClientRect(dialog, &client);
  EXPECT_EQ(client.right, 380);
  EXPECT_EQ(client.bottom, 142);
  Save(dialog, "status-panel");
  DestroyWindow(dialog);
}

// Keys pressed inside the modal loop: each step queues input and returns, the dialog's own loop takes it.
void Press(int vk) {
  gui::test::KeyDown(vk);
  gui::test::KeyUp(vk);
}
// Letter and digit keys have virtual-key codes equal to the upper-case ASCII character, so 'a' is
// sent as 'A' and '1' as itself. This holds for letters and digits only: a '.' would go out as
// 0x2E, which is VK_DELETE.
void TypeKeys(const char* text) {
  for (const char* c = text; *c; ++c) Press(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
}

// The modal call blocks, so the steps are queued before it and run one after another whenever its
// loop goes idle. A step that presses a key can't see the effect itself, because the key is still
// queued; the next step checks it. Moving a check into the step that presses the key would test
// the old state.
TEST_F(ControlsTest, TheModalLoopRunsTheStepsAndTheKeyboardOfDialogs) {
  // DialogBoxIndirectParamA gives out no handle while it runs, so the first step picks up the
  // window that is active. The steps hold this local by reference, which is sound because they run
  // before the modal call returns.
  HWND dialog = nullptr;
  gui::test::WhenIdle([&] {
    dialog = GetActiveWindow();
    Press(VK_TAB);  // check box -> first radio
  });
  gui::test::WhenIdle([&] {
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), kRadio1);
    Press(VK_DOWN);  // within the group: the second radio, checked by moving there
  });
  gui::test::WhenIdle([&] {
    EXPECT_EQ(IsDlgButtonChecked(dialog, kRadio2), BST_CHECKED);
    EXPECT_EQ(IsDlgButtonChecked(dialog, kRadio1), BST_UNCHECKED);
    // Tab leaves the radio group from its second member and goes on to the next tab stop instead
    // of the other radio.
    Press(VK_TAB);  // the number edit
  });
  gui::test::WhenIdle([&] {
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), kNumber);
    TypeKeys("12a3");
  });
  gui::test::WhenIdle([&] {
    EXPECT_EQ(Text(dialog, kNumber), "123") << "a typed letter is refused";
    // The refused letter is also answered with a beep.
    EXPECT_FALSE(gui::test::Beeps().empty());
    gui::test::SetClipboardText("ab99");
    // Sent rather than posted, so the paste is finished on return and can be checked in the same
    // step. Of "ab99" the first three characters fit in the limit of 6.
    SendMessage(GetFocus(), WM_PASTE, 0, 0);
    EXPECT_EQ(Text(dialog, kNumber), "123ab9") << "a paste gets letters in, up to the limit";
    Press(VK_TAB);
  });
  gui::test::WhenIdle([&] {
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), kReadOnly);
    TypeKeys("x");
  });
  gui::test::WhenIdle([&] {
    EXPECT_EQ(Text(dialog, kReadOnly), "read only");
    Press(VK_RETURN);  // the default button
  });
  INT_PTR result = DialogBoxIndirectParamA(nullptr, &kEveryControl, nullptr, TestDialogProc, 0);
  EXPECT_EQ(result, IDOK);
  // Zero steps left proves that the whole chain ran; a dialog that closed early would otherwise
  // skip its remaining checks without a failure.
  EXPECT_EQ(gui::test::PendingIdleSteps(), 0u);
  EXPECT_FALSE(IsWindow(dialog));
  // 512 is 0x0200, the value of EN_KILLFOCUS, and 104 is kNumber.
  EXPECT_NE(std::find(events.begin(), events.end(), "COMMAND 104 512"), events.end()) << "EN_KILLFOCUS of the number";

  // Escape is IDCANCEL; an owner is disabled while its modal dialog runs.
  HWND owner = Popup(0, 0, 100, 100);
  // The owner is checked inside the loop because it is enabled again by the time the modal call
  // returns.
  gui::test::WhenIdle([&] {
    EXPECT_FALSE(IsWindowEnabled(owner));
    Press(VK_ESCAPE);
  });
  EXPECT_EQ(DialogBoxIndirectParamA(nullptr, &kEveryControl, owner, TestDialogProc, 0), IDCANCEL);
  EXPECT_TRUE(IsWindowEnabled(owner));
  DestroyWindow(owner);
}

// A step that ends the dialog and leaves nothing queued: the loop must see its end without another message.
TEST_F(ControlsTest, AModalLoopEndedInsideAStepReturnsWithNothingMoreQueued) {
  // Pairs a way of ending the dialog with the result the modal call must return. The 7 is no
  // button id, which shows that EndDialog's value comes back unchanged.
  struct Case {
    const char* how;
    std::function<void(HWND)> end;
    INT_PTR result;
  };
  const Case cases[] = {
      {"a click on OK, handled in full inside the step", [](HWND d) { gui::test::ClickWindow(GetDlgItem(d, IDOK)); },
       IDOK},
      {"EndDialog called by the step", [](HWND d) { EndDialog(d, 7); }, 7},
  };
  for (const Case& c : cases) {
    // Capturing the loop variable by reference works because the modal call on the next line runs
    // the step before the iteration ends.
    gui::test::WhenIdle([&] { c.end(GetActiveWindow()); });
    EXPECT_EQ(DialogBoxIndirectParamA(nullptr, &kEveryControl, nullptr, TestDialogProc, 0), c.result) << c.how;
    EXPECT_EQ(gui::test::PendingIdleSteps(), 0u) << c.how;
  }
}

TEST_F(ControlsTest, ClicksReachEachControlAndItsParentHearsOfThem) {
  HWND dialog = Open();
  ClickAt(GetDlgItem(dialog, kCheck));
  EXPECT_EQ(IsDlgButtonChecked(dialog, kCheck), BST_CHECKED);
  ClickAt(GetDlgItem(dialog, kRadio2));
  EXPECT_EQ(IsDlgButtonChecked(dialog, kRadio2), BST_CHECKED);
  EXPECT_EQ(IsDlgButtonChecked(dialog, kRadio1), BST_UNCHECKED) << "one radio of a group";
  // A click on the group box's inside reaches the dialog, not the box.
  events.clear();
  RECT g;
  GetWindowRect(GetDlgItem(dialog, kGroup), &g);
  // This point, three pixels in from the lower right corner, lies within the group box but beyond
  // the radio buttons, which end at unit 94 of the box's 107. A hit on a radio would log a
  // WM_COMMAND.
  gui::test::Click(g.right - 3, g.bottom - 3);
  EXPECT_TRUE(events.empty());

  // The drop-down list: it drops (CBN_DROPDOWN), a click on an item selects it (CBN_SELCHANGE).
  HWND combo = GetDlgItem(dialog, kCombo);
  events.clear();
  ClickAt(combo);
  EXPECT_TRUE(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0));
  Save(dialog, "combo-dropped");
  EXPECT_TRUE(gui::test::SaveScreenPng(Output("combo-dropped-screen")));
  RECT field;
  GetWindowRect(combo, &field);
  int itemHeight = 15;
  // Rows are 15 pixels high and start at the bottom of the field, so the third covers 30 to 45
  // pixels below it; 2 x 15 + 5 = 35 falls inside.
  gui::test::Click(field.left + 10, field.bottom + 2 * itemHeight + 5);  // the third item
  EXPECT_FALSE(SendMessage(combo, CB_GETDROPPEDSTATE, 0, 0));
  EXPECT_EQ(SendMessage(combo, CB_GETCURSEL, 0, 0), 2);
  EXPECT_EQ(SendMessage(combo, CB_GETITEMDATA, 2, 0), 1002);
  EXPECT_EQ(Text(dialog, kCombo), "160 x 120");
  // The codes are CBN_SETFOCUS 3, CBN_DROPDOWN 7, CBN_SELCHANGE 1 and CBN_CLOSEUP 8. The whole
  // list is compared, so an extra notification or another order fails too.
  std::vector<std::string> expected{"COMMAND 106 3", "COMMAND 106 7", "COMMAND 106 1", "COMMAND 106 8"};
  EXPECT_EQ(events, expected) << "set focus, drop down, selection change, close up";

  // The trackbar: a click right of the thumb pages, the parent hears WM_HSCROLL.
  HWND track = GetDlgItem(dialog, kTrack);
  // A page of 2 takes the thumb from its initial 3 to 5.
  SendMessage(track, TBM_SETPAGESIZE, 0, 2);
  events.clear();
  RECT t;
  GetWindowRect(track, &t);
  gui::test::Click(t.right - 10, (t.top + t.bottom) / 2);
  EXPECT_EQ(SendMessage(track, TBM_GETPOS, 0, 0), 5);
  events.erase(std::remove(events.begin(), events.end(), "COMMAND 106 4"), events.end());  // the list's focus goes
  // 3 is TB_PAGEDOWN and 8 is TB_ENDTRACK, sent when the mouse is released; the second number is
  // the new position.
  EXPECT_EQ(events, (std::vector<std::string>{"HSCROLL 3 5", "HSCROLL 8 5"}));
  // The click gave the trackbar the focus, so the key goes there and moves it by one line, from 5
  // to 6.
  gui::test::Key(VK_RIGHT);
  EXPECT_EQ(SendMessage(track, TBM_GETPOS, 0, 0), 6);
  SendMessage(track, TBM_SETPOS, TRUE, 99);
  EXPECT_EQ(SendMessage(track, TBM_GETPOS, 0, 0), 10) << "kept within the range";
  DestroyWindow(dialog);
}

// Mouse input is only queued by MouseDown and MouseUp; PumpUntilIdle delivers it. Pumping between
// press and release is what lets the test see the pressed look and the capture, which exist only
// in between.
TEST_F(ControlsTest, AnOwnerDrawnButtonIsDrawnByItsParentAndClicksOnlyWhenReleasedInside) {
  HWND dialog = Open();
  HWND button = GetDlgItem(dialog, kOwnerDraw);
  POINT c = Centre(button);
  events.clear();
  gui::test::MouseMove(c.x, c.y);
  gui::test::MouseDown(c.x, c.y);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(GetCapture(), button);
  EXPECT_EQ(gui::test::Pixel(button, 2, 2), RGB(255, 0, 0)) << "drawn selected";
  gui::test::MouseUp(c.x, c.y);
  gui::test::PumpUntilIdle();
  std::string id = std::to_string(kOwnerDraw);
  // Action 2 is ODA_SELECT and state 1 is ODS_SELECTED: the button is drawn pressed, then
  // released, and only then does the parent get BN_CLICKED (0).
  std::vector<std::string> expected{"DRAWITEM " + id + " action 2 state 1", "DRAWITEM " + id + " action 2 state 0",
                                    "COMMAND " + id + " 0"};
  // Drops the draws for action 4, ODA_FOCUS, which come from the button gaining the focus and not
  // from the press.
  std::vector<std::string> relevant;
  for (auto& e : events)
    if (e.find("action 4") == std::string::npos) relevant.push_back(e);
  EXPECT_EQ(relevant, expected);
  EXPECT_EQ(GetCapture(), nullptr);
  events.clear();
  gui::test::MouseDown(c.x, c.y);
  // The button is 40 units wide, 60 pixels, so 200 pixels right of its centre is well outside. The
  // capture still brings the release to the button, which then must not report a click.
  gui::test::MouseMove(c.x + 200, c.y);
  gui::test::MouseUp(c.x + 200, c.y);
  gui::test::PumpUntilIdle();
  EXPECT_EQ(std::count(events.begin(), events.end(), "COMMAND " + id + " 0"), 0) << "released outside";
  DestroyWindow(dialog);
}

// Time here is the test clock, so the delays pass only through AdvanceClock and the test doesn't
// sleep. The two advances, 400 and then 200, place the showing between 400 and 600 milliseconds
// after the mouse came to rest.
TEST_F(ControlsTest, ATooltipShowsAfterItsDelayAndHidesWhenTheMouseLeaves) {
  HWND dialog = Open();
  HWND button = GetDlgItem(dialog, IDCANCEL);
  HWND tip = CreateWindowEx(WS_EX_TOPMOST, TOOLTIPS_CLASS, nullptr, WS_POPUP, 0, 0, 0, 0, button, nullptr, nullptr,
                            nullptr);
  SendMessage(tip, TTM_SETMAXTIPWIDTH, 0, 0);
  SendMessage(tip, TTM_SETTIPBKCOLOR, RGB(0, 255, 255), 0);
  // TTF_IDISHWND makes the id field the button's window handle, and TTF_SUBCLASS has the tip watch
  // that window's mouse messages itself, so nobody has to relay them.
  TOOLINFO ti{sizeof(TOOLINFO), TTF_IDISHWND | TTF_SUBCLASS, dialog, reinterpret_cast<UINT_PTR>(button), {}, nullptr,
              const_cast<LPSTR>("Cancel the work"), 0};
  EXPECT_TRUE(SendMessage(tip, TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&ti)));
  POINT c = Centre(button);
  gui::test::MouseMove(c.x, c.y);
  gui::test::AdvanceClock(400);
  EXPECT_FALSE(IsWindowVisible(tip)) << "not before the initial delay";
  gui::test::AdvanceClock(200);
  EXPECT_TRUE(IsWindowVisible(tip));
  EXPECT_EQ(GetActiveWindow(), dialog) << "a tip takes no activation";
  EXPECT_EQ(gui::test::Pixel(tip, 2, 2), RGB(0, 255, 255));
  EXPECT_TRUE(gui::test::SaveScreenPng(Output("tooltip-screen")));
  RECT tr;
  GetWindowRect(tip, &tr);
  POINT under{tr.left + 2, tr.top + 2};
  EXPECT_NE(WindowFromPoint(under), tip) << "the tip lets the mouse through to what lies below";
  // The dialog is centred on the screen, so (5, 5) is off the button.
  gui::test::MouseMove(5, 5);
  gui::test::AdvanceClock(200);
  EXPECT_FALSE(IsWindowVisible(tip));
  DestroyWindow(tip);
  // The button still works after its tooltip went.
  events.clear();
  ClickAt(button);
  // IDCANCEL is 2 and BN_CLICKED is 0. The tip had hooked into the button's window procedure, so
  // this also shows that destroying the tip left that procedure working.
  EXPECT_EQ(events, (std::vector<std::string>{"COMMAND 2 0"}));
  DestroyWindow(dialog);
}

// Makes an AVI clip with ffmpeg (uncompressed BGR or Motion JPEG) under the machine root; its Windows path.
std::string MakeClip(const std::string& root, const char* codec, const char* name) {
  std::string path = root + "/" + name;
  // Four frames at 10 per second, so a frame lasts 100 milliseconds, the step by which the
  // animation test moves the clock. -y overwrites a clip of the same name instead of asking.
  std::string command = std::string("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=64x32:rate=10 -frames:v 4 ") +
                        codec + " " + path;
  // An empty string reports that ffmpeg failed or could not be run; the caller asserts on it.
  if (std::system(command.c_str()) != 0) return "";
  return std::string("C:\\") + name;
}

TEST_F(ControlsTest, AnAnimationPlaysARealClipOnTheClockAndStaysBlankWithoutOne) {
  struct Case {
    const char* codec;
    const char* name;
  } cases[] = {{"-c:v rawvideo -pix_fmt bgr24", "raw.avi"}, {"-c:v mjpeg -q:v 3 -pix_fmt yuvj420p", "mjpeg.avi"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string clip = MakeClip(machine_.root(), c.codec, c.name);
    ASSERT_FALSE(clip.empty()) << "ffmpeg";
    HWND dialog = Open();
    HWND anim = GetDlgItem(dialog, kAnimation);
    RECT r;
    GetClientRect(anim, &r);
    // Sampled before a clip is opened, as the reference for "a frame is drawn" further down.
    COLORREF blank = gui::test::Pixel(anim, r.right / 2, r.bottom / 2);
    ASSERT_TRUE(SendMessage(anim, ACM_OPEN, 0, reinterpret_cast<LPARAM>(clip.c_str())));
    // 65535 repeats the clip without end, and the range runs from frame 0 to 0xFFFF, which stands
    // for the last frame.
    ASSERT_TRUE(SendMessage(anim, ACM_PLAY, 65535, MAKELPARAM(0, 0xFFFF)));
    gui::test::PumpUntilIdle();
    std::vector<COLORREF> frames;
    for (int i = 0; i < 4; ++i) {
      // A rolling hash rather than a plain total: multiplying by 31 makes the place of a pixel
      // count, so the same colours in other positions give another value. It wraps around in
      // unsigned arithmetic, which does no harm.
      COLORREF sum = 0;
      for (int y = 0; y < r.bottom; ++y)
        for (int x = 0; x < r.right; ++x) sum = sum * 31 + gui::test::Pixel(anim, x, y);
      frames.push_back(sum);
      gui::test::AdvanceClock(100);
    }
    EXPECT_NE(gui::test::Pixel(anim, r.right / 2, r.bottom / 2), blank) << "a frame is drawn";
    EXPECT_NE(frames[0], frames[1]) << "the picture moves from frame to frame";
    Save(dialog, std::string("animation-") + c.name);
    DestroyWindow(dialog);
  }
  HWND dialog = Open();
  HWND anim = GetDlgItem(dialog, kAnimation);
  // The clip doesn't exist, so opening fails, and playing with nothing open fails as well.
  EXPECT_FALSE(SendMessage(anim, ACM_OPEN, 0, reinterpret_cast<LPARAM>("C:\\WINDOWS\\TWAIN_32\\Zelto\\filemove.avi")));
  EXPECT_FALSE(SendMessage(anim, ACM_PLAY, 65535, MAKELPARAM(0, 0xFFFF)));
  DestroyWindow(dialog);
}

// Shows the default answer of each simulated call, then the answer of a script, then the log.
// Unscripted, a message box returns IDOK, ShellExecute succeeds and the save dialog is cancelled.
TEST_F(ControlsTest, MessageBoxesShellAndTheSaveDialogAreScriptedAndLogged) {
  EXPECT_EQ(MessageBox(nullptr, "Create Windows error", nullptr, MB_OK), IDOK);
  gui::test::ScriptMessageBox([](const gui::test::MessageBoxCall& call) {
    return call.flags & MB_OKCANCEL ? IDCANCEL : IDOK;
  });
  EXPECT_EQ(MessageBox(nullptr, "Continue?", "Question", MB_OKCANCEL | MB_ICONEXCLAMATION), IDCANCEL);
  auto boxes = gui::test::MessageBoxes();
  ASSERT_EQ(boxes.size(), 2u);
  // The first call passed a null caption, for which the platform shows "Error".
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[1].text, "Continue?");
  EXPECT_EQ(boxes[1].flags, static_cast<UINT>(MB_OKCANCEL | MB_ICONEXCLAMATION));

  // ShellExecute reports success by a value above 32; error codes such as SE_ERR_NOASSOC lie at or
  // below it.
  EXPECT_GT(reinterpret_cast<uintptr_t>(ShellExecute(nullptr, "open", "C:\\clip.avi", nullptr, nullptr, SW_SHOWNORMAL)), 32u);
  gui::test::ScriptShellExecute([](const gui::test::ShellExecuteCall&) { return SE_ERR_NOASSOC; });
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ShellExecute(nullptr, "open", "C:\\x.wav", nullptr, nullptr, SW_SHOWNORMAL)),
            static_cast<uintptr_t>(SE_ERR_NOASSOC));
  EXPECT_EQ(gui::test::ShellExecutes().at(0).file, "C:\\clip.avi");

  // 16 bytes hold 15 characters and a terminator. "C:\saved\a.avi" has 14 and fits;
  // "C:\a\much-too-long.avi" has 22 and doesn't.
  char name[16] = "clip.avi";
  OPENFILENAME ofn{};
  ofn.lStructSize = sizeof ofn;
  // Pairs of label and pattern, each ended by a null. The literal's own terminator after the last
  // \0 gives the double null that closes the list. The log shows the separators as '|'.
  ofn.lpstrFilter = "AVI Files (*.avi)\0*.avi\0All Files (*.*)\0*.*\0";
  ofn.lpstrFile = name;
  ofn.nMaxFile = sizeof name;
  EXPECT_FALSE(GetSaveFileName(&ofn)) << "cancelled without a script";
  gui::test::ScriptSaveFileName([](const gui::test::FileDialogCall&) { return std::string("C:\\saved\\a.avi"); });
  ASSERT_TRUE(GetSaveFileName(&ofn));
  EXPECT_STREQ(name, "C:\\saved\\a.avi");
  // Offsets count from the start of the path: "C:\saved\" takes 0 to 8, so the file name starts at
  // 9 and the extension, after the dot at 10, at 11.
  EXPECT_EQ(ofn.nFileOffset, 9);
  EXPECT_EQ(ofn.nFileExtension, 11);
  gui::test::ScriptSaveFileName([](const gui::test::FileDialogCall&) { return std::string("C:\\a\\much-too-long.avi"); });
  EXPECT_FALSE(GetSaveFileName(&ofn)) << "a name longer than the buffer";
  auto dialogs = gui::test::SaveFileDialogs();
  // The cancelled call and the one whose name was too long are logged as well. The first entry
  // still has "clip.avi" although the buffer was overwritten later.
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].filter, "AVI Files (*.avi)|*.avi|All Files (*.*)|*.*");
  EXPECT_EQ(dialogs[0].initialName, "clip.avi");
}

}  // namespace
}  // namespace gui_tests

namespace gui_tests {
namespace {

std::vector<std::string> pageEvents;

// One procedure serves both pages and tells them apart by the text of control 1, "standard" or
// "zoom". The init event uses the title from the PROPSHEETPAGE passed in lp instead, hence the
// capital in "init Zoom" beside "zoom shown".
INT_PTR CALLBACK PageProc(HWND page, UINT msg, WPARAM wp, LPARAM lp) {
  char name[32] = {};
  GetDlgItemText(page, 1, name, sizeof name);
  switch (msg) {
    case WM_INITDIALOG:
      pageEvents.push_back(std::string("init ") + reinterpret_cast<const PROPSHEETPAGE*>(lp)->pszTitle);
      return TRUE;
    case WM_SHOWWINDOW: pageEvents.push_back(std::string(name) + (wp ? " shown" : " hidden")); return TRUE;
    case WM_NOTIFY: {
      auto* n = reinterpret_cast<const NMHDR*>(lp);
      const char* what = n->code == PSN_SETACTIVE ? "setactive" : n->code == PSN_KILLACTIVE ? "killactive"
                         : n->code == PSN_APPLY   ? "apply"
                         : n->code == PSN_RESET   ? "reset"
                                                  : "other";
      pageEvents.push_back(std::string(name) + " " + what);
      // The answer to a sheet notification is read from DWL_MSGRESULT, which is not set here, so
      // leaving a page and applying are never held back.
      return TRUE;
    }
  }
  return FALSE;
}

const DIALOG_TEMPLATE kStandardPage{WS_CHILD | WS_DISABLED | WS_CAPTION, 0, 0, 0, 235, 185, "Standard",
                                    "MS Sans Serif", 8,
                                    {{WC_STATIC, "standard", 1, 10, 10, 100, 10, SS_LEFT, 0},
                                     {WC_BUTTON, "Flip", 1038, 10, 30, 80, 10, BS_AUTOCHECKBOX | WS_TABSTOP, 0}}};
const DIALOG_TEMPLATE kZoomPage{WS_CHILD | WS_DISABLED | WS_CAPTION, 0, 0, 0, 235, 185, "Zoom", "MS Sans Serif", 8,
                                {{WC_STATIC, "zoom", 1, 10, 10, 100, 10, SS_LEFT, 0},
                                 {TRACKBAR_CLASS, "", 1054, 10, 30, 150, 20, WS_TABSTOP, 0}}};

class PropertySheetTest : public ControlsTest {};

// Page creation is lazy: the second page gets WM_INITDIALOG only when its tab is clicked. The
// steps queue input and the following step checks the log, emptying it so that the next comparison
// holds new events only.
TEST_F(PropertySheetTest, PagesAreMadeAtTheirFirstShowingAndOnlyMadePagesHearOfOk) {
  pageEvents.clear();
  PROPSHEETPAGE pages[2] = {};
  const DIALOG_TEMPLATE* templates[2] = {&kStandardPage, &kZoomPage};
  const char* titles[2] = {"Standard", "Zoom"};
  for (int i = 0; i < 2; ++i) {
    pages[i].dwSize = sizeof(PROPSHEETPAGE);
    // PSP_DLGINDIRECT makes the sheet read pResource as a template in memory rather than a
    // resource id; PSP_USETITLE takes the tab's text from pszTitle rather than from the template.
    pages[i].dwFlags = PSP_DLGINDIRECT | PSP_USETITLE;
    pages[i].pResource = templates[i];
    pages[i].pszTitle = titles[i];
    pages[i].pfnDlgProc = PageProc;
  }
  PROPSHEETHEADER header{};
  header.dwSize = sizeof header;
  // PSH_PROPSHEETPAGE says that ppsp points to an array of page structures, not of page handles.
  header.dwFlags = PSH_PROPSHEETPAGE | PSH_NOAPPLYNOW;
  header.pszCaption = "Video Source";
  header.nPages = 2;
  header.ppsp = pages;
  HWND sheet = nullptr;
  gui::test::WhenIdle([&] {
    sheet = GetActiveWindow();
    EXPECT_FALSE(GetDlgItem(sheet, ID_APPLY_NOW)) << "PSH_NOAPPLYNOW";
    Save(sheet, "sheet-standard");
    EXPECT_EQ(pageEvents, (std::vector<std::string>{"init Standard", "standard setactive", "standard shown"}));
    pageEvents.clear();
    HWND page = reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    POINT flip = Centre(GetDlgItem(page, 1038));
    gui::test::MouseDown(flip.x, flip.y);
    gui::test::MouseUp(flip.x, flip.y);
  });
  gui::test::WhenIdle([&] {
    HWND page = reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETCURRENTPAGEHWND, 0, 0));
    EXPECT_EQ(IsDlgButtonChecked(page, 1038), BST_CHECKED) << "a page takes the mouse";
    // The second tab, at the right of the first, on the tab row.
    HWND tab = reinterpret_cast<HWND>(SendMessage(sheet, PSM_GETTABCONTROL, 0, 0));
    RECT t;
    GetWindowRect(tab, &t);
    gui::test::MouseDown(t.left + 75, t.top + 8);
    gui::test::MouseUp(t.left + 75, t.top + 8);
  });
  gui::test::WhenIdle([&] {
    EXPECT_EQ(pageEvents, (std::vector<std::string>{"standard killactive", "standard hidden", "init Zoom",
                                                    "zoom setactive", "zoom shown"}));
    Save(sheet, "sheet-zoom");
    pageEvents.clear();
    Press(VK_RETURN);
  });
  EXPECT_EQ(PropertySheet(&header), 1);
  // On OK the active page is asked to let go first, then the pages that were made get PSN_APPLY in
  // page order, not only the visible one.
  EXPECT_EQ(pageEvents, (std::vector<std::string>{"zoom killactive", "standard apply", "zoom apply"}));

  // Cancel with one page made: only that page hears of it.
  pageEvents.clear();
  gui::test::WhenIdle([&] { Press(VK_ESCAPE); });
  EXPECT_EQ(PropertySheet(&header), 0);
  EXPECT_EQ(pageEvents.back(), "standard reset");
  // rfind with position 0 can match only at the start, so this counts the events that begin with
  // "zoom".
  EXPECT_EQ(std::count_if(pageEvents.begin(), pageEvents.end(), [](auto& e) { return e.rfind("zoom", 0) == 0; }), 0);
}

}  // namespace
}  // namespace gui_tests

namespace gui_tests {
namespace {

// The balloon a skinned button's tooltip paints over the default look: it resizes itself to 180 x 60 and fills
// a triangle and an ellipse in cyan, with blue text wrapped in (25, 15, 155, 45).
WNDPROC tooltipDefault = nullptr;
LRESULT CALLBACK BalloonProc(HWND tip, UINT msg, WPARAM wp, LPARAM lp) {
  // Replaces painting alone; showing, hiding and sizing stay with the tooltip's own procedure,
  // which must have been saved in tooltipDefault first.
  if (msg != WM_PAINT) return CallWindowProc(tooltipDefault, tip, msg, wp, lp);
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(tip, &ps);
  RECT r;
  GetWindowRect(tip, &r);
  char text[128] = {};
  GetWindowText(tip, text, sizeof text);
  // Keeps the upper left corner and changes only the size.
  MoveWindow(tip, r.left, r.top, 180, 60, TRUE);
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 255, 255));
  HBRUSH brush = CreateSolidBrush(RGB(0, 255, 255));
  HGDIOBJ oldPen = SelectObject(dc, pen);
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  POINT tri[3] = {{0, 0}, {180, 30}, {90, 60}};
  Polygon(dc, tri, 3);
  Ellipse(dc, 0, 0, 180, 60);
  HFONT font = CreateFont(15, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, FF_ROMAN, "Arial");
  HGDIOBJ oldFont = SelectObject(dc, font);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 255));
  RECT box{25, 15, 155, 45};
  DrawText(dc, text, -1, &box, DT_CENTER | DT_WORDBREAK);
  // The previous objects go back into the DC before the deletes, because a GDI object must not be
  // deleted while it is selected.
  SelectObject(dc, oldFont);
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(font);
  DeleteObject(pen);
  DeleteObject(brush);
  EndPaint(tip, &ps);
  return 0;
}

TEST_F(ControlsTest, ATooltipsOwnPaintingReplacesTheDefaultLook) {
  HWND top = Popup(100, 100, 300, 200, RGB(255, 255, 255));
  HWND button = CreateWindowEx(0, WC_BUTTON, "", WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 1, 150, 148, 29, top,
                               reinterpret_cast<HMENU>(1022), nullptr, nullptr);
  HWND tip = CreateWindowEx(0, TOOLTIPS_CLASS, nullptr, 0, 0, 0, 0, 0, button, nullptr, nullptr, nullptr);
  SetWindowLong(tip, GWL_STYLE, WS_POPUP);
  // SetWindowLong returns the former procedure, which BalloonProc needs for every message but
  // WM_PAINT. The swap comes before the mouse moves, so the tip is first painted by BalloonProc.
  tooltipDefault = reinterpret_cast<WNDPROC>(SetWindowLong(tip, GWL_WNDPROC, reinterpret_cast<LONG>(BalloonProc)));
  TOOLINFO ti{sizeof(TOOLINFO), TTF_IDISHWND | TTF_SUBCLASS, top, reinterpret_cast<UINT_PTR>(button), {}, nullptr,
              const_cast<LPSTR>("Download  your  Image data from camera"), 0};
  SendMessage(tip, TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&ti));
  POINT c = Centre(button);
  gui::test::MouseMove(c.x, c.y);
  gui::test::AdvanceClock(gui::tooltip::kInitialDelay + 10);
  ASSERT_TRUE(IsWindowVisible(tip));
  RECT r;
  GetWindowRect(tip, &r);
  EXPECT_EQ(r.right - r.left, 180);
  EXPECT_EQ(r.bottom - r.top, 60);
  // Level with the ellipse's centre, ten pixels from its right end, so inside it. The next point,
  // (1, 58), is in the lower left corner, outside both ellipse and triangle.
  EXPECT_EQ(gui::test::Pixel(tip, 170, 30), RGB(0, 255, 255));
  EXPECT_EQ(gui::test::Pixel(tip, 1, 58), RGB(192, 192, 192)) << "outside the balloon: never painted";
  // Counts pure blue pixels inside the text box. The check is a minimum because the exact number
  // depends on the shapes of the font.
  int blue = 0;
  for (int y = 15; y < 45; ++y)
    for (int x = 25; x < 155; ++x) blue += gui::test::Pixel(tip, x, y) == RGB(0, 0, 255);
  EXPECT_GT(blue, 50);
  EXPECT_TRUE(gui::test::SaveScreenPng(Output("balloon-screen")));
  Save(tip, "balloon");
  DestroyWindow(tip);
  DestroyWindow(top);
}

}  // namespace
}  // namespace gui_tests

namespace gui_tests {
namespace {

// TRUE for WM_INITDIALOG lets the dialog manager set the focus; everything else is left to default
// handling.
INT_PTR CALLBACK QuietProc(HWND, UINT msg, WPARAM, LPARAM) { return msg == WM_INITDIALOG; }

TEST_F(ControlsTest, AModulesOwnResourceTableGivesItsStringsBitmapsAndDialogs) {
  HMODULE module = LoadLibrary("GuiResources");
  ASSERT_TRUE(module);
  char text[16];
  // LoadString returns the length without the terminator, so 2 for "of".
  EXPECT_EQ(LoadString(module, 117, text, sizeof text), 2);
  EXPECT_STREQ(text, "of");
  HBITMAP bm = LoadBitmap(module, MAKEINTRESOURCE(1007));
  ASSERT_TRUE(bm);
  HDC mem = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(mem, bm);
  EXPECT_EQ(GetPixel(mem, 0, 0), RGB(255, 0, 0));
  EXPECT_EQ(GetPixel(mem, 1, 0), RGB(0, 0, 255));
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bm);
  // An id the module doesn't hold gives a null handle.
  EXPECT_FALSE(LoadBitmap(module, MAKEINTRESOURCE(1008)));
  HWND dialog = CreateDialog(module, MAKEINTRESOURCE(177), nullptr, QuietProc);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(Text(dialog, 1000), "Message Text");
  RECT client;
  GetClientRect(dialog, &client);
  // 330 x 143 pixels is what 220 x 88 dialog units make at 6 per 4 and 13 per 8.
  EXPECT_EQ(client.right, 330);
  EXPECT_EQ(client.bottom, 143);
  ShowWindow(dialog, SW_SHOW);
  Save(dialog, "upload-dialog");
  DestroyWindow(dialog);
  FreeLibrary(module);
}

}  // namespace
}  // namespace gui_tests

namespace gui_tests {
namespace {

// Cleared by UploadProc and polled by the working loop; the test sets it again before the loop
// starts.
bool keepGoing = true;
// Cancel only clears the flag and leaves the dialog open, so a working loop can finish its block
// and close the window itself. Ending is left to timer 5, whose 42 becomes the result of a modal
// run.
INT_PTR CALLBACK UploadProc(HWND dialog, UINT msg, WPARAM wp, LPARAM) {
  if (msg == WM_INITDIALOG) {
    SetTimer(dialog, 5, 1000, nullptr);  // ends a modal run by itself after a second
    return TRUE;
  }
  if (msg == WM_COMMAND && LOWORD(wp) == IDCANCEL) keepGoing = false;
  if (msg == WM_TIMER && wp == 5) EndDialog(dialog, 42);
  return FALSE;
}

TEST_F(ControlsTest, APumpingLoopHearsEscapeThroughTheDialogAndAModalLoopWaitsForItsTimer) {
  DIALOG_TEMPLATE upload{WS_POPUP | WS_CAPTION | WS_VISIBLE | DS_MODALFRAME | DS_CENTER, 0, 0, 0, 220, 88,
                         "Progress", "MS Sans Serif", 8,
                         {{WC_BUTTON, "&Cancel", IDCANCEL, 163, 67, 50, 16, BS_PUSHBUTTON | WS_TABSTOP, 0}}};
  HWND dialog = CreateDialogIndirectParamA(nullptr, &upload, nullptr, UploadProc, 0);
  keepGoing = true;
  int blocks = 0;
  // Runs once the queue is empty, so Escape arrives while the loop below is already pumping.
  gui::test::WhenIdle([] { Press(VK_ESCAPE); });
  // The work: one block at a time, pumping between blocks, polling the flag the dialog sets.
  while (keepGoing && blocks < 100) {
    ++blocks;
    MSG m;
    // IsDialogMessage turns Escape into IDCANCEL and dispatches what it takes, so only the
    // messages it declines go through TranslateMessage and DispatchMessage; doing both would
    // handle a message twice. The limit of 100 blocks ends the loop if Escape never arrives.
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
      if (!IsDialogMessage(dialog, &m)) {
        TranslateMessage(&m);
        DispatchMessage(&m);
      }
  }
  EXPECT_FALSE(keepGoing) << "Escape reached the dialog as IDCANCEL";
  EXPECT_LE(blocks, 2);
  EXPECT_TRUE(IsWindow(dialog)) << "the dialog stays open";
  DestroyWindow(dialog);

  DWORD start = GetTickCount();
  EXPECT_EQ(DialogBoxIndirectParamA(nullptr, &upload, nullptr, UploadProc, 0), 42);
  // Subtracting unsigned tick counts gives the right span even if the counter wraps in between.
  EXPECT_GE(GetTickCount() - start, 1000u) << "GetMessage waited for the timer on the virtual clock";
}

}  // namespace
}  // namespace gui_tests
