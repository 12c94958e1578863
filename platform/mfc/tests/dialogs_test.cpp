// Dialogs of the class library: modal and modeless dialogs with data exchange, property sheets whose pages are
// made at their first showing and end once, and the scripted file dialog.
#include "fixture.h"

namespace mfc_tests {
namespace {

class DataDialog : public CDialog {
 public:
  DataDialog() : CDialog(129) {}
  int radio = 0;
  int check = 0;
  CString name = "cam";

 protected:
  // Fills the controls when the dialog opens and reads them back on OK; dx carries the direction.
  // DDV_MaxChars has to come straight after the DDX_Text of the same control, because it acts on
  // the control exchanged last.
  void DoDataExchange(CDataExchange* dx) override {
    DDX_Radio(dx, 1041, radio);
    DDX_Check(dx, 1057, check);
    DDX_Text(dx, 1019, name);
    DDV_MaxChars(dx, name, 5);
  }
};

class DialogsTest : public MfcTest {};

TEST_F(DialogsTest, DoModalShowsTheDataAndOkTakesItBackWhileEscapeCancels) {
  DataDialog dialog;
  dialog.radio = 0;
  // DoModal blocks until the dialog ends, so the checks are queued first and run inside its loop,
  // where m_hWnd is set. A failed ASSERT here leaves only the lambda, not the test.
  gui::test::WhenIdle([&] {
    HWND d = dialog.m_hWnd;
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(CWnd::FromHandlePermanent(d), &dialog);
    EXPECT_EQ(IsDlgButtonChecked(d, 1041), BST_CHECKED) << "radio index 0: the first of the group";
    char text[16];
    GetDlgItemText(d, 1019, text, sizeof text);
    EXPECT_STREQ(text, "cam");
    Save(d, "shown");
    ClickAt(Centre(GetDlgItem(d, 1042)));
    ClickAt(Centre(GetDlgItem(d, 1057)));
    ClickAt(Centre(GetDlgItem(d, 1019)));
    Press(VK_END);
    // Letter key codes equal uppercase ASCII and type lowercase without Shift. The edit starts
    // with 3 characters, so e and r fill it to 5 and the last two keys add nothing, giving
    // "camer".
    for (char c : std::string("ERAS")) Press(c);  // "cameras" typed: the edit holds five characters
  });
  // OK is clicked from a second callback, after the loop has taken the input queued by the first,
  // so the new radio, check and text states are in the controls when they are read back.
  gui::test::WhenIdle([&] { ClickAt(Centre(GetDlgItem(dialog.m_hWnd, IDOK))); });
  EXPECT_EQ(dialog.DoModal(), IDOK);
  EXPECT_EQ(dialog.m_hWnd, nullptr);
  EXPECT_EQ(dialog.radio, 1);
  EXPECT_EQ(dialog.check, 1);
  EXPECT_STREQ(dialog.name, "camer") << "DDV_MaxChars limits the edit to 5 characters";

  // The members still hold the first run's values, so radio starts at 1. Clicking 1041 selects
  // index 0 in the control only; had Escape read it back, radio would be 0.
  gui::test::WhenIdle([&] {
    ClickAt(Centre(GetDlgItem(dialog.m_hWnd, 1041)));
    Press(VK_ESCAPE);
  });
  EXPECT_EQ(dialog.DoModal(), IDCANCEL);
  EXPECT_EQ(dialog.radio, 1) << "Cancel takes nothing back";
}

TEST_F(DialogsTest, AModelessDialogIsMadeByCreateAndOnlyHiddenByEndDialog) {
  DataDialog dialog;
  ASSERT_TRUE(dialog.Create(129));
  HWND d = dialog.m_hWnd;
  ShowWindow(d, SW_SHOW);
  EXPECT_TRUE(IsWindowVisible(d));
  dialog.EndDialog(IDOK);
  EXPECT_TRUE(IsWindow(d));
  EXPECT_FALSE(IsWindowVisible(d));
  EXPECT_TRUE(dialog.DestroyWindow());
  EXPECT_EQ(dialog.m_hWnd, nullptr);
}

// A page that logs its showings and its end; Defaults ends the sheet as a removed camera does, and Cancel asks
// for the end again as a failing write-back would.
class LoggingPage : public CPropertyPage {
 public:
  LoggingPage(UINT id, const char* name) : CPropertyPage(id), name_(name) {}
  CPropertySheet* sheet = nullptr;

 protected:
  BOOL OnInitDialog() override {
    Events().push_back(name_ + " init");
    return CPropertyPage::OnInitDialog();
  }
  // Runs while the sheet is already ending, so this EndDialog is a nested call. The log must still
  // show one cancel entry for each made page.
  void OnCancel() override {
    Events().push_back(name_ + " cancel");
    sheet->EndDialog(IDCANCEL);
    CPropertyPage::OnCancel();
  }
  void OnOK() override { Events().push_back(name_ + " ok"); }
  afx_msg void OnShowWindow(BOOL show, UINT status) {
    Events().push_back(name_ + (show ? " shown" : " hidden"));
    CPropertyPage::OnShowWindow(show, status);
  }
  afx_msg void OnDefaults() {
    Events().push_back(name_ + " removed");
    sheet->EndDialog(IDCANCEL);
  }
  DECLARE_MESSAGE_MAP()
  std::string name_;
};
BEGIN_MESSAGE_MAP(LoggingPage, CPropertyPage)
  ON_WM_SHOWWINDOW()
  ON_BN_CLICKED(1023, OnDefaults)
END_MESSAGE_MAP()

class PropertySheetTest : public MfcTest {
 protected:
  // The order of AddPage sets the tab index: standard is 0 and the first page active, zoom is 1.
  PropertySheetTest() {
    for (LoggingPage* p : {&standard_, &zoom_}) {
      p->m_psp.dwFlags |= PSP_USETITLE;
      p->sheet = &sheet_;
      sheet_.AddPage(p);
    }
    standard_.m_psp.pszTitle = "Standard";
    zoom_.m_psp.pszTitle = "Zoom";
    sheet_.m_psh.dwFlags |= PSH_NOAPPLYNOW;
  }
  // Clicks a fixed client point of the tab control: index 0 gives x 20 and index 1 gives x 75,
  // both at y 8. Tabs of other widths could put these points on the wrong tab.
  void ClickTab(int index) {
    HWND tab = reinterpret_cast<HWND>(sheet_.SendMessage(PSM_GETTABCONTROL));
    ClickAt(At(tab, 20 + 55 * index, 8));
  }
  // Declared before the pages, so it is destroyed after them and their sheet pointers stay valid
  // for their whole life.
  CPropertySheet sheet_{"Video Source"};
  LoggingPage standard_{107, "standard"};
  LoggingPage zoom_{134, "zoom"};
};

TEST_F(PropertySheetTest, PagesAreMadeAtFirstShowingAndARemovedCameraEndsEveryMadePageOnce) {
  gui::test::WhenIdle([&] {
    EXPECT_NE(sheet_.m_hWnd, nullptr) << "the sheet object has its window";
    EXPECT_EQ(sheet_.GetActivePage(), &standard_);
    Save(sheet_.m_hWnd, "standard");
    ClickTab(1);
  });
  gui::test::WhenIdle([&] {
    Save(sheet_.m_hWnd, "zoom");
    ClickTab(0);
  });
  gui::test::WhenIdle([&] { ClickAt(Centre(standard_.GetDlgItem(1023)->m_hWnd)); });
  EXPECT_EQ(sheet_.DoModal(), IDCANCEL);
  EXPECT_EQ(Events(), (std::vector<std::string>{"standard init", "standard shown", "standard hidden", "zoom init",
                                                "zoom shown", "zoom hidden", "standard shown", "standard removed",
                                                "standard cancel", "zoom cancel"}))
      << "each made page's Cancel runs once; asking again while the sheet ends does not re-enter";
  EXPECT_EQ(standard_.m_hWnd, nullptr);
  EXPECT_EQ(sheet_.m_hWnd, nullptr);
}

TEST_F(PropertySheetTest, OnlyPagesThatWereMadeHearOfOkAndCancel) {
  gui::test::WhenIdle([&] { Press(VK_ESCAPE); });
  EXPECT_EQ(sheet_.DoModal(), IDCANCEL);
  EXPECT_EQ(Events(), (std::vector<std::string>{"standard init", "standard shown", "standard cancel"}));
  // Without this the first run's entries would precede the second's. The second DoModal makes the
  // pages anew, so init is logged again.
  Events().clear();
  gui::test::WhenIdle([&] { ClickTab(1); });
  gui::test::WhenIdle([&] { Press(VK_RETURN); });
  EXPECT_EQ(sheet_.DoModal(), IDOK);
  EXPECT_EQ(Events(), (std::vector<std::string>{"standard init", "standard shown", "standard hidden", "zoom init",
                                                "zoom shown", "standard ok", "zoom ok"}));
}

TEST_F(DialogsTest, TheFileDialogIsScriptedWithTheFilterItWasGiven) {
  struct Case {
    std::string answer;
    INT_PTR result;
  } cases[] = {{"C:\\clips\\saved.avi", IDOK}, {"", IDCANCEL}};
  for (const Case& c : cases) {
    // The lambda holds c by reference, which is valid because DoModal returns before the loop
    // moves on.
    gui::test::ScriptSaveFileName([&](const gui::test::FileDialogCall&) { return c.answer; });
    CFileDialog dialog(FALSE, "avi", "lmmovie.avi", 0, "avi (*.avi)|*.avi||");
    EXPECT_EQ(dialog.DoModal(), c.result);
    if (c.result == IDOK) {
      EXPECT_STREQ(dialog.GetPathName(), "C:\\clips\\saved.avi");
      EXPECT_STREQ(dialog.GetFileName(), "saved.avi");
      EXPECT_STREQ(dialog.GetFileExt(), "avi");
    }
  }
  auto calls = gui::test::SaveFileDialogs();
  ASSERT_EQ(calls.size(), 2u);
  // The closing || only ends the filter list and is not part of the recorded filter.
  EXPECT_EQ(calls[0].filter, "avi (*.avi)|*.avi");
  EXPECT_EQ(calls[0].initialName, "lmmovie.avi");
  EXPECT_EQ(calls[0].defaultExtension, "avi");
  EXPECT_EQ(calls[0].flags, 0u);
}

}  // namespace
}  // namespace mfc_tests
