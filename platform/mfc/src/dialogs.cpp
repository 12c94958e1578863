// Dialogs of the class library: CDialog over the window system's dialogs from templates, dialog data exchange,
// property sheets over the system's sheet, and the file dialog.
#include "internal.h"

#include <cstring>
#include <vector>

// ---- CDialog -------------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CDialog, CWnd)

BEGIN_MESSAGE_MAP(CDialog, CWnd)
  ON_COMMAND(IDOK, OnOkCommand)
  ON_COMMAND(IDCANCEL, OnCancelCommand)
END_MESSAGE_MAP()

CDialog::CDialog(HINSTANCE module, UINT templateId, CWnd* parent)
    : m_hResourceModule(module), m_nIDTemplate(templateId), m_pParentWnd(parent) {}

CDialog::~CDialog() = default;

INT_PTR CALLBACK AfxDlgProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
  if (message != WM_INITDIALOG) return FALSE;
  auto* dialog = reinterpret_cast<CDialog*>(lParam);
  // From here on the dialog's messages come to the object; the dialog's own procedure is the default handling.
  dialog->SubclassWindow(hwnd);
  ++afx::DispatchDepth();
  BOOL focus = dialog->OnInitDialog();
  if (--afx::DispatchDepth() == 0) afx::FreeTemporaries();
  return focus;
}

const DIALOG_TEMPLATE* CDialog::FindTemplate(UINT templateId) const {
  const RESOURCE_ENTRY* e = gui::resources::Find(m_hResourceModule, RT_DIALOG, static_cast<WORD>(templateId));
  return e != nullptr ? static_cast<const DIALOG_TEMPLATE*>(e->data) : nullptr;
}

INT_PTR CDialog::DoModal() {
  const DIALOG_TEMPLATE* t = FindTemplate(m_nIDTemplate);
  if (t == nullptr) return -1;
  // Without a parent the dialog has no owner (a module of this system has no main window to lend it).
  HWND parent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
  INT_PTR result = ::DialogBoxIndirectParamA(m_hResourceModule, t, parent, AfxDlgProc, reinterpret_cast<LPARAM>(this));
  if (m_hWnd != nullptr) Detach();
  return result;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
  if (templateId != 0) m_nIDTemplate = templateId;
  if (parent != nullptr) m_pParentWnd = parent;
  const DIALOG_TEMPLATE* t = FindTemplate(m_nIDTemplate);
  if (t == nullptr) return FALSE;
  HWND hwnd = ::CreateDialogIndirectParamA(m_hResourceModule, t, m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr,
                                           AfxDlgProc, reinterpret_cast<LPARAM>(this));
  return hwnd != nullptr;
}

BOOL CDialog::Create(LPCSTR, LPCSTR, DWORD, const RECT&, CWnd* parent, UINT id, CCreateContext*) {
  return Create(id, parent);
}

void CDialog::EndDialog(int result) { ::EndDialog(m_hWnd, result); }

BOOL CDialog::OnInitDialog() {
  UpdateData(FALSE);
  return TRUE;
}

void CDialog::OnOK() {
  if (!UpdateData(TRUE)) return;
  EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return m_pfnSuper != nullptr ? ::CallWindowProc(m_pfnSuper, m_hWnd, message, wParam, lParam)
                               : ::DefDlgProc(m_hWnd, message, wParam, lParam);
}

BOOL CDialog::PreTranslateMessage(MSG* msg) { return ::IsDialogMessage(m_hWnd, msg); }

void CDialog::NextDlgCtrl() const {
  if (HWND next = ::GetNextDlgTabItem(m_hWnd, ::GetFocus(), FALSE)) ::SetFocus(next);
}
void CDialog::PrevDlgCtrl() const {
  if (HWND prev = ::GetNextDlgTabItem(m_hWnd, ::GetFocus(), TRUE)) ::SetFocus(prev);
}
void CDialog::GotoDlgCtrl(CWnd* control) {
  if (control != nullptr) ::SetFocus(control->m_hWnd);
}

// ---- Dialog data exchange ------------------------------------------------------------------------------------

HWND CDataExchange::PrepareCtrl(int id) {
  m_hWndLastControl = ::GetDlgItem(m_pDlgWnd->m_hWnd, id);
  m_bEditLastControl = FALSE;
  return m_hWndLastControl;
}

HWND CDataExchange::PrepareEditCtrl(int id) {
  HWND h = PrepareCtrl(id);
  m_bEditLastControl = TRUE;
  return h;
}

void CDataExchange::Fail() {
  if (m_bSaveAndValidate && m_hWndLastControl != nullptr) {
    ::SetFocus(m_hWndLastControl);
    if (m_bEditLastControl) ::SendMessage(m_hWndLastControl, EM_SETSEL, 0, -1);
  }
  throw this;
}

namespace {
// The radio buttons of the group that starts at `first`: up to the next control with WS_GROUP, radio buttons
// only (a check box or label inside the group does not count).
std::vector<HWND> RadioGroup(HWND first) {
  std::vector<HWND> group;
  for (HWND h = first; h != nullptr; h = ::GetWindow(h, GW_HWNDNEXT)) {
    if (h != first && (::GetWindowLong(h, GWL_STYLE) & WS_GROUP)) break;
    if (::SendMessage(h, WM_GETDLGCODE, 0, 0) & DLGC_RADIOBUTTON) group.push_back(h);
  }
  return group;
}
}  // namespace

void DDX_Radio(CDataExchange* dx, int id, int& value) {
  HWND first = dx->PrepareCtrl(id);
  if (first == nullptr) return;
  std::vector<HWND> group = RadioGroup(first);
  if (!dx->m_bSaveAndValidate) {
    // Showing: the button at the index is checked, the others of the group cleared (-1 clears them all).
    for (size_t i = 0; i < group.size(); ++i)
      ::SendMessage(group[i], BM_SETCHECK, static_cast<int>(i) == value ? BST_CHECKED : BST_UNCHECKED, 0);
    return;
  }
  value = -1;
  for (size_t i = 0; i < group.size(); ++i)
    if (::SendMessage(group[i], BM_GETCHECK, 0, 0) == BST_CHECKED) {
      value = static_cast<int>(i);
      break;
    }
}

void DDX_Check(CDataExchange* dx, int id, int& value) {
  HWND h = dx->PrepareCtrl(id);
  if (h == nullptr) return;
  if (dx->m_bSaveAndValidate) value = static_cast<int>(::SendMessage(h, BM_GETCHECK, 0, 0));
  else ::SendMessage(h, BM_SETCHECK, static_cast<WPARAM>(value), 0);
}

void DDX_Text(CDataExchange* dx, int id, CString& value) {
  HWND h = dx->PrepareEditCtrl(id);
  if (h == nullptr) return;
  if (dx->m_bSaveAndValidate) CWnd::FromHandle(h)->GetWindowText(value);
  else ::SetWindowText(h, value);
}

namespace {
template <typename Number>
void TextNumber(CDataExchange* dx, int id, Number& value, LPCSTR format, bool isSigned) {
  HWND h = dx->PrepareEditCtrl(id);
  if (h == nullptr) return;
  if (!dx->m_bSaveAndValidate) {
    CString text;
    text.Format(format, value);
    ::SetWindowText(h, text);
    return;
  }
  CString text;
  CWnd::FromHandle(h)->GetWindowText(text);
  text.TrimLeft();
  text.TrimRight();
  char* end = nullptr;
  long long v = isSigned ? std::strtoll(text, &end, 10) : static_cast<long long>(std::strtoull(text, &end, 10));
  if (text.IsEmpty() || end == nullptr || *end != '\0') {
    ::MessageBox(::GetActiveWindow(), "Please enter an integer.", nullptr, MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
  }
  value = static_cast<Number>(v);
}
}  // namespace

void DDX_Text(CDataExchange* dx, int id, int& value) { TextNumber(dx, id, value, "%d", true); }
void DDX_Text(CDataExchange* dx, int id, UINT& value) { TextNumber(dx, id, value, "%u", false); }
void DDX_Text(CDataExchange* dx, int id, long& value) { TextNumber(dx, id, value, "%ld", true); }

void DDX_Control(CDataExchange* dx, int id, CWnd& control) {
  if (control.m_hWnd != nullptr) return;
  HWND h = dx->PrepareCtrl(id);
  if (h != nullptr) control.SubclassWindow(h);
}

void DDX_CBIndex(CDataExchange* dx, int id, int& index) {
  HWND h = dx->PrepareCtrl(id);
  if (h == nullptr) return;
  if (dx->m_bSaveAndValidate) index = static_cast<int>(::SendMessage(h, CB_GETCURSEL, 0, 0));
  else ::SendMessage(h, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void DDV_MaxChars(CDataExchange* dx, const CString& value, int maxChars) {
  if (!dx->m_bSaveAndValidate) {
    if (dx->m_hWndLastControl != nullptr && dx->m_bEditLastControl)
      ::SendMessage(dx->m_hWndLastControl, EM_LIMITTEXT, static_cast<WPARAM>(maxChars), 0);
    return;
  }
  if (value.GetLength() > maxChars) {
    CString text;
    text.Format("Enter no more than %d characters.", maxChars);
    ::MessageBox(::GetActiveWindow(), text, nullptr, MB_OK | MB_ICONEXCLAMATION);
    dx->Fail();
  }
}

void DDV_MinMaxInt(CDataExchange* dx, int value, int minimum, int maximum) {
  if (!dx->m_bSaveAndValidate || (value >= minimum && value <= maximum)) return;
  CString text;
  text.Format("Enter an integer between %d and %d.", minimum, maximum);
  ::MessageBox(::GetActiveWindow(), text, nullptr, MB_OK | MB_ICONEXCLAMATION);
  dx->Fail();
}

// ---- Property pages and sheets -------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CPropertyPage, CDialog)
IMPLEMENT_DYNAMIC(CPropertySheet, CWnd)

BEGIN_MESSAGE_MAP(CPropertyPage, CDialog)
END_MESSAGE_MAP()

CPropertyPage::CPropertyPage(HINSTANCE module, UINT templateId, UINT captionId) : CDialog(module, templateId, nullptr) {
  m_psp.dwSize = sizeof m_psp;
  m_psp.hInstance = module;
  m_psp.pszTemplate = MAKEINTRESOURCE(templateId);
  m_psp.pfnDlgProc = AfxPropPageProc;
  m_psp.lParam = reinterpret_cast<LPARAM>(this);
  if (captionId != 0 && m_strCaption.LoadStringFrom(module, captionId)) {
    m_psp.dwFlags |= PSP_USETITLE;
    m_psp.pszTitle = m_strCaption;
  }
}

CPropertyPage::~CPropertyPage() = default;

INT_PTR CALLBACK AfxPropPageProc(HWND hwnd, UINT message, WPARAM, LPARAM lParam) {
  if (message != WM_INITDIALOG) return FALSE;
  auto* page = reinterpret_cast<CPropertyPage*>(reinterpret_cast<const PROPSHEETPAGE*>(lParam)->lParam);
  CPropertySheet* sheet = page->m_pSheet;
  HWND sheetWindow = ::GetParent(hwnd);
  // The first page made tells the sheet object its window.
  if (sheet != nullptr && sheet->m_hWnd == nullptr && CWnd::FromHandlePermanent(sheetWindow) == nullptr)
    sheet->SubclassWindow(sheetWindow);
  page->SubclassWindow(hwnd);
  ++afx::DispatchDepth();
  BOOL focus = page->OnInitDialog();
  if (--afx::DispatchDepth() == 0) afx::FreeTemporaries();
  return focus;
}

BOOL CPropertyPage::OnApply() {
  OnOK();
  return TRUE;
}
void CPropertyPage::OnReset() { OnCancel(); }
// The sheet ends itself after OK and Cancel: a page's own do nothing more.
void CPropertyPage::OnOK() {}
void CPropertyPage::OnCancel() {}
BOOL CPropertyPage::OnSetActive() { return TRUE; }
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }

void CPropertyPage::SetModified(BOOL changed) {
  HWND sheet = ::GetParent(m_hWnd);
  if (sheet != nullptr) ::SendMessage(sheet, changed ? PSM_CHANGED : PSM_UNCHANGED, reinterpret_cast<WPARAM>(m_hWnd), 0);
}

BOOL CPropertyPage::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) {
  auto* header = reinterpret_cast<const NMHDR*>(lParam);
  if (header == nullptr) return FALSE;
  LONG answer = 0;
  switch (header->code) {
    case PSN_SETACTIVE: answer = OnSetActive() ? 0 : -1; break;
    case PSN_KILLACTIVE: answer = OnKillActive() ? FALSE : TRUE; break;
    case PSN_APPLY:
      // The sheet is ending: a page that asks to end it again (from its handler) is not heard.
      if (m_pSheet != nullptr) m_pSheet->m_bEnding = TRUE;
      answer = OnApply() ? 0 : 2;
      break;
    case PSN_RESET:
      if (m_pSheet != nullptr) m_pSheet->m_bEnding = TRUE;
      OnReset();
      break;
    default: return CDialog::OnNotify(wParam, lParam, result);
  }
  if (m_hWnd != nullptr) ::SetWindowLong(m_hWnd, DWL_MSGRESULT, answer);
  *result = TRUE;
  return TRUE;
}

CPropertySheet::CPropertySheet(LPCSTR caption, CWnd* parent, UINT firstPage)
    : m_strCaption(caption), m_pParentWnd(parent) {
  m_psh.dwSize = sizeof m_psh;
  m_psh.dwFlags = PSH_PROPSHEETPAGE;
  m_psh.nStartPage = firstPage;
}

CPropertySheet::~CPropertySheet() = default;

void CPropertySheet::AddPage(CPropertyPage* page) {
  page->m_pSheet = this;
  m_pages.push_back(page);
}

void CPropertySheet::RemovePage(CPropertyPage* page) {
  for (size_t i = 0; i < m_pages.size(); ++i)
    if (m_pages[i] == page) return RemovePage(static_cast<int>(i));
}

void CPropertySheet::RemovePage(int index) {
  if (index < 0 || index >= GetPageCount()) return;
  m_pages[static_cast<size_t>(index)]->m_pSheet = nullptr;
  m_pages.erase(m_pages.begin() + index);
}

CPropertyPage* CPropertySheet::GetActivePage() const {
  if (m_hWnd == nullptr) return m_pages.empty() ? nullptr : m_pages.front();
  auto page = reinterpret_cast<HWND>(SendMessage(PSM_GETCURRENTPAGEHWND));
  for (CPropertyPage* p : m_pages)
    if (p->m_hWnd == page) return p;
  return nullptr;
}

BOOL CPropertySheet::SetActivePage(int index) {
  if (m_hWnd == nullptr) {
    m_psh.nStartPage = static_cast<UINT>(index);
    return TRUE;
  }
  return static_cast<BOOL>(SendMessage(PSM_SETCURSEL, static_cast<WPARAM>(index)));
}

void CPropertySheet::SetTitle(LPCSTR title) {
  m_strCaption = title;
  if (m_hWnd != nullptr) SetWindowText(title);
}

INT_PTR CPropertySheet::DoModal() {
  if (m_pages.empty()) return -1;
  m_pageRecords.clear();
  for (CPropertyPage* p : m_pages) m_pageRecords.push_back(p->m_psp);
  m_psh.dwFlags |= PSH_PROPSHEETPAGE;
  m_psh.hwndParent = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
  m_psh.hInstance = m_pages.front()->m_psp.hInstance;
  m_psh.pszCaption = m_strCaption;
  m_psh.nPages = static_cast<UINT>(m_pageRecords.size());
  m_psh.ppsp = m_pageRecords.data();
  m_bEnding = FALSE;
  INT_PTR result = ::PropertySheetA(&m_psh);
  m_bEnding = FALSE;
  if (m_hWnd != nullptr) Detach();
  for (CPropertyPage* p : m_pages)
    if (p->m_hWnd != nullptr) p->Detach();
  return result < 0 ? -1 : result > 0 ? IDOK : IDCANCEL;
}

void CPropertySheet::EndDialog(int result) {
  if (m_hWnd == nullptr || m_bEnding) return;
  m_bEnding = TRUE;
  // Posted, so that a page ending the sheet from inside one of its handlers finishes that handler first.
  PostMessage(PSM_PRESSBUTTON, result == IDOK ? PSBTN_OK : PSBTN_CANCEL);
}

BOOL CPropertySheet::PressButton(int button) {
  return static_cast<BOOL>(SendMessage(PSM_PRESSBUTTON, static_cast<WPARAM>(button)));
}

// ---- The file dialog -----------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CFileDialog, CDialog)

CFileDialog::CFileDialog(BOOL openDialog, LPCSTR defaultExtension, LPCSTR fileName, DWORD flags, LPCSTR filter,
                         CWnd* parent)
    : CDialog(nullptr, 0, parent), m_bOpenFileDialog(openDialog), m_strFilter(filter), m_strDefExt(defaultExtension) {
  if (fileName != nullptr) std::strncpy(m_szFileName, fileName, sizeof m_szFileName - 1);
  // The filter's separators become the terminators the system's dialog reads.
  m_strFilter.Replace('|', '\0');
  m_ofn.lStructSize = sizeof m_ofn;
  m_ofn.lpstrFile = m_szFileName;
  m_ofn.nMaxFile = sizeof m_szFileName;
  m_ofn.Flags = flags;
  m_ofn.lpstrDefExt = defaultExtension != nullptr ? m_strDefExt.GetString() : nullptr;
  m_ofn.lpstrFilter = filter != nullptr ? m_strFilter.GetString() : nullptr;
}

INT_PTR CFileDialog::DoModal() {
  m_ofn.hwndOwner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
  BOOL ok = m_bOpenFileDialog ? ::GetOpenFileName(&m_ofn) : ::GetSaveFileName(&m_ofn);
  return ok ? IDOK : IDCANCEL;
}

CString CFileDialog::GetPathName() const { return CString(m_szFileName); }

CString CFileDialog::GetFileName() const {
  CString path(m_szFileName);
  int slash = std::max(path.ReverseFind('\\'), path.ReverseFind('/'));
  return path.Mid(slash + 1);
}

CString CFileDialog::GetFileExt() const {
  CString name = GetFileName();
  int dot = name.ReverseFind('.');
  return dot < 0 ? CString() : name.Mid(dot + 1);
}

CString CFileDialog::GetFileTitle() const {
  CString name = GetFileName();
  int dot = name.ReverseFind('.');
  return dot < 0 ? name : name.Left(dot);
}
