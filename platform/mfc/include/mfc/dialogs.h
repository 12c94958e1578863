// The library's dialogs: CDialog from a dialog resource (modal with DoModal, modeless with Create), dialog data
// exchange (DDX_/DDV_), property sheets with their pages, and the file dialog.
#pragma once

#include <mfc/window.h>

#include <gui/shell.h>

#include <vector>

class AFX_API CDialog : public CWnd {
  DECLARE_DYNAMIC(CDialog)
  DECLARE_MESSAGE_MAP()
 public:
  // A dialog on a resource of the calling module.
  CDialog() : CDialog(AfxGetResourceHandle(), 0u, nullptr) {}
  explicit CDialog(UINT templateId, CWnd* parent = nullptr) : CDialog(AfxGetResourceHandle(), templateId, parent) {}
  CDialog(HINSTANCE module, UINT templateId, CWnd* parent);
  ~CDialog() override;

  // Runs the dialog modally: the result given to EndDialog, -1 when it cannot be made.
  virtual INT_PTR DoModal();
  // Makes the modeless dialog (the given template, else the one of construction).
  virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
  BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id,
              CCreateContext* context = nullptr) override;
  void EndDialog(int result);
  virtual BOOL OnInitDialog();
  virtual void OnOK();
  virtual void OnCancel();
  LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL PreTranslateMessage(MSG* msg) override;
  void NextDlgCtrl() const;
  void PrevDlgCtrl() const;
  void GotoDlgCtrl(CWnd* control);

  UINT m_nIDHelp = 0;

 protected:
  afx_msg void OnOkCommand() { OnOK(); }
  afx_msg void OnCancelCommand() { OnCancel(); }
  const DIALOG_TEMPLATE* FindTemplate(UINT templateId) const;
  HINSTANCE m_hResourceModule;
  UINT m_nIDTemplate;
  CWnd* m_pParentWnd;
  friend INT_PTR CALLBACK AfxDlgProc(HWND, UINT, WPARAM, LPARAM);
};

// The dialog procedure of the library's dialogs: WM_INITDIALOG attaches the object and runs OnInitDialog.
AFX_API INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// ---- Dialog data exchange ------------------------------------------------------------------------------------

class AFX_API CDataExchange {
 public:
  CDataExchange(CWnd* dialog, BOOL saveAndValidate) : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog) {}
  BOOL m_bSaveAndValidate;
  CWnd* m_pDlgWnd;
  // The control the last exchange was about (the one that gets the focus when validation fails).
  HWND PrepareCtrl(int id);
  HWND PrepareEditCtrl(int id);
  // Ends the exchange: the control prepared last gets the focus again (thrown, caught by UpdateData).
  [[noreturn]] void Fail();
  HWND m_hWndLastControl = nullptr;
  BOOL m_bEditLastControl = FALSE;
};

// The index in its group of the radio button that is checked (-1 none); the first button of the group (`id`)
// has WS_GROUP and the group runs to the next control with WS_GROUP.
AFX_API void DDX_Radio(CDataExchange* dx, int id, int& value);
AFX_API void DDX_Check(CDataExchange* dx, int id, int& value);
AFX_API void DDX_Text(CDataExchange* dx, int id, CString& value);
AFX_API void DDX_Text(CDataExchange* dx, int id, int& value);
AFX_API void DDX_Text(CDataExchange* dx, int id, UINT& value);
AFX_API void DDX_Text(CDataExchange* dx, int id, long& value);
// Binds a control object to the dialog's item (subclasses it the first time).
AFX_API void DDX_Control(CDataExchange* dx, int id, CWnd& control);
AFX_API void DDX_CBIndex(CDataExchange* dx, int id, int& index);
// Saving: a longer text fails the exchange; showing: the edit takes at most that many characters.
AFX_API void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars);
AFX_API void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum);

// ---- Property sheets -----------------------------------------------------------------------------------------

class CPropertySheet;

class AFX_API CPropertyPage : public CDialog {
  DECLARE_DYNAMIC(CPropertyPage)
  DECLARE_MESSAGE_MAP()
 public:
  explicit CPropertyPage(UINT templateId, UINT captionId = 0)
      : CPropertyPage(AfxGetResourceHandle(), templateId, captionId) {}
  CPropertyPage(HINSTANCE module, UINT templateId, UINT captionId);
  ~CPropertyPage() override;

  // PSN_APPLY (OK) and PSN_RESET (Cancel) reach these; only pages whose window was made get them.
  virtual BOOL OnApply();
  virtual void OnReset();
  void OnOK() override;
  void OnCancel() override;
  virtual BOOL OnSetActive();
  virtual BOOL OnKillActive();
  void SetModified(BOOL changed = TRUE);
  BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

  PROPSHEETPAGE m_psp{};

 protected:
  CString m_strCaption;
  CPropertySheet* m_pSheet = nullptr;
  friend class CPropertySheet;
  friend INT_PTR CALLBACK AfxPropPageProc(HWND, UINT, WPARAM, LPARAM);
};

AFX_API INT_PTR CALLBACK AfxPropPageProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

class AFX_API CPropertySheet : public CWnd {
  DECLARE_DYNAMIC(CPropertySheet)
 public:
  explicit CPropertySheet(LPCSTR caption = nullptr, CWnd* parent = nullptr, UINT firstPage = 0);
  ~CPropertySheet() override;

  void AddPage(CPropertyPage* page);
  void RemovePage(CPropertyPage* page);
  void RemovePage(int index);
  int GetPageCount() const { return static_cast<int>(m_pages.size()); }
  CPropertyPage* GetPage(int index) const { return m_pages.at(static_cast<size_t>(index)); }
  CPropertyPage* GetActivePage() const;
  BOOL SetActivePage(int index);
  void SetTitle(LPCSTR title);
  // Runs the sheet: IDOK after OK, IDCANCEL after Cancel, -1 when it cannot be made.
  virtual INT_PTR DoModal();
  // Ends the sheet as its OK (IDOK) or Cancel button would, once: a request while the sheet is already ending
  // (a page's Cancel handler asking again) is ignored.
  void EndDialog(int result);
  BOOL PressButton(int button);

  PROPSHEETHEADER m_psh{};

 protected:
  std::vector<CPropertyPage*> m_pages;
  std::vector<PROPSHEETPAGE> m_pageRecords;
  CString m_strCaption;
  CWnd* m_pParentWnd;
  BOOL m_bEnding = FALSE;
  friend class CPropertyPage;
  friend INT_PTR CALLBACK AfxPropPageProc(HWND, UINT, WPARAM, LPARAM);
};

// ---- The file dialog -----------------------------------------------------------------------------------------

class AFX_API CFileDialog : public CDialog {
  DECLARE_DYNAMIC(CFileDialog)
 public:
  // The filter is pairs of text and pattern separated by '|' and ended by "||".
  CFileDialog(BOOL openDialog, LPCSTR defaultExtension = nullptr, LPCSTR fileName = nullptr,
              DWORD flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCSTR filter = nullptr,
              CWnd* parent = nullptr);
  INT_PTR DoModal() override;
  CString GetPathName() const;
  CString GetFileName() const;
  CString GetFileExt() const;
  CString GetFileTitle() const;

  OPENFILENAME m_ofn{};

 protected:
  BOOL m_bOpenFileDialog;
  char m_szFileName[260] = {};
  CString m_strFilter;  // the filter with its separators turned into NULs
  CString m_strDefExt;
};
