// The library's windows: command targets with message maps, CWnd over a window handle (attached at creation or
// by subclassing an existing window, such as a dialog control), and the control classes of the system.
//
// Messages reach an attached object's WindowProc, which looks the message up in the class's message map chain
// (ON_WM_..., ON_MESSAGE, ON_COMMAND and the control notifications); what no map handles goes to the virtual
// DefWindowProc, which is also where Default() sends the message being handled. WM_DRAWITEM is reflected to the
// control's own object (DrawItem). A window handle is detached when WM_NCDESTROY has been handled; PostNcDestroy
// then runs (views and frames delete themselves there). Destroying an object whose window is still alive
// destroys the window.
#pragma once

#include <mfc/gdi.h>

#include <gui/commctrl.h>
#include <gui/dialogs.h>

class CCmdTarget;
class CWnd;
class CScrollBar;
class CDataExchange;
struct CCreateContext;

// ---- Message maps --------------------------------------------------------------------------------------------

// How a handler is called (its signature).
enum AfxSig : UINT {
  AfxSig_end = 0,
  AfxSig_v_v,          // void ()                   commands, notifications, OnPaint, OnDestroy ...
  AfxSig_i_CREATE,     // int (LPCREATESTRUCT)       OnCreate
  AfxSig_v_u_i_i,      // void (UINT, int, int)      OnSize
  AfxSig_b_DC,         // BOOL (CDC*)                OnEraseBkgnd
  AfxSig_v_uptr,       // void (UINT_PTR)            OnTimer
  AfxSig_v_u_pt,       // void (UINT, CPoint)        mouse messages
  AfxSig_v_u_u_u,      // void (UINT, UINT, UINT)    OnKeyDown, OnKeyUp, OnChar
  AfxSig_v_u_u_Scroll, // void (UINT, UINT, CScrollBar*)  OnHScroll, OnVScroll
  AfxSig_v_b_u,        // void (BOOL, UINT)          OnShowWindow
  AfxSig_v_W,          // void (CWnd*)               OnSetFocus, OnKillFocus
  AfxSig_u_v,          // UINT ()                    OnGetDlgCode
  AfxSig_v_i_DRAW,     // void (int, LPDRAWITEMSTRUCT) OnDrawItem
  AfxSig_l_w_l,        // LRESULT (WPARAM, LPARAM)   ON_MESSAGE
  AfxSig_v_b,          // void (BOOL)                OnEnable
  AfxSig_v_W_u_u,      // void (CWnd*, UINT, UINT)   OnActivate-like: not used
};

typedef void (CCmdTarget::*AFX_PMSG)();

struct AFX_MSGMAP_ENTRY {
  UINT nMessage;  // the window message (WM_COMMAND for commands and control notifications)
  UINT nCode;     // the notification code of a WM_COMMAND
  UINT nID;       // the control or command identifier (first of a range)
  UINT nLastID;
  UINT nSig;      // AfxSig
  AFX_PMSG pfn;
};

struct AFX_MSGMAP {
  const AFX_MSGMAP* (*pfnGetBaseMap)();
  const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                  \
 protected:                                    \
  static const AFX_MSGMAP* GetThisMessageMap(); \
  const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                    \
  const AFX_MSGMAP* theClass::GetMessageMap() const { return GetThisMessageMap(); } \
  const AFX_MSGMAP* theClass::GetThisMessageMap() {                               \
    typedef theClass ThisClass;                                                   \
    typedef baseClass TheBaseClass;                                               \
    static_assert(sizeof(ThisClass*) == sizeof(TheBaseClass*));                   \
    static const AFX_MSGMAP_ENTRY entries[] = {
#define END_MESSAGE_MAP()                                                   \
  {0, 0, 0, 0, AfxSig_end, nullptr}                                         \
  }                                                                         \
  ;                                                                         \
  static const AFX_MSGMAP map = {&TheBaseClass::GetThisMessageMap, entries}; \
  return &map;                                                              \
  }

// A handler of the exact signature, as the map stores it (the dispatch calls it back with that signature).
template <typename Handler>
AFX_PMSG AfxStoreHandler(Handler handler) {
  static_assert(sizeof(Handler) == sizeof(AFX_PMSG));
  AFX_PMSG stored;
  __builtin_memcpy(&stored, &handler, sizeof stored);
  return stored;
}
#define AFX_HANDLER(type, member) AfxStoreHandler<type>(static_cast<type>(&ThisClass::member))

#define ON_WM_CREATE() {WM_CREATE, 0, 0, 0, AfxSig_i_CREATE, AFX_HANDLER(int (CWnd::*)(LPCREATESTRUCT), OnCreate)},
#define ON_WM_DESTROY() {WM_DESTROY, 0, 0, 0, AfxSig_v_v, AFX_HANDLER(void (CWnd::*)(), OnDestroy)},
#define ON_WM_NCDESTROY() {WM_NCDESTROY, 0, 0, 0, AfxSig_v_v, AFX_HANDLER(void (CWnd::*)(), OnNcDestroy)},
#define ON_WM_CLOSE() {WM_CLOSE, 0, 0, 0, AfxSig_v_v, AFX_HANDLER(void (CWnd::*)(), OnClose)},
#define ON_WM_PAINT() {WM_PAINT, 0, 0, 0, AfxSig_v_v, AFX_HANDLER(void (CWnd::*)(), OnPaint)},
#define ON_WM_SIZE() {WM_SIZE, 0, 0, 0, AfxSig_v_u_i_i, AFX_HANDLER(void (CWnd::*)(UINT, int, int), OnSize)},
#define ON_WM_ERASEBKGND() {WM_ERASEBKGND, 0, 0, 0, AfxSig_b_DC, AFX_HANDLER(BOOL (CWnd::*)(CDC*), OnEraseBkgnd)},
#define ON_WM_TIMER() {WM_TIMER, 0, 0, 0, AfxSig_v_uptr, AFX_HANDLER(void (CWnd::*)(UINT_PTR), OnTimer)},
#define ON_WM_MOUSEMOVE() \
  {WM_MOUSEMOVE, 0, 0, 0, AfxSig_v_u_pt, AFX_HANDLER(void (CWnd::*)(UINT, CPoint), OnMouseMove)},
#define ON_WM_LBUTTONDOWN() \
  {WM_LBUTTONDOWN, 0, 0, 0, AfxSig_v_u_pt, AFX_HANDLER(void (CWnd::*)(UINT, CPoint), OnLButtonDown)},
#define ON_WM_LBUTTONUP() \
  {WM_LBUTTONUP, 0, 0, 0, AfxSig_v_u_pt, AFX_HANDLER(void (CWnd::*)(UINT, CPoint), OnLButtonUp)},
#define ON_WM_LBUTTONDBLCLK() \
  {WM_LBUTTONDBLCLK, 0, 0, 0, AfxSig_v_u_pt, AFX_HANDLER(void (CWnd::*)(UINT, CPoint), OnLButtonDblClk)},
#define ON_WM_RBUTTONDOWN() \
  {WM_RBUTTONDOWN, 0, 0, 0, AfxSig_v_u_pt, AFX_HANDLER(void (CWnd::*)(UINT, CPoint), OnRButtonDown)},
#define ON_WM_KEYDOWN() \
  {WM_KEYDOWN, 0, 0, 0, AfxSig_v_u_u_u, AFX_HANDLER(void (CWnd::*)(UINT, UINT, UINT), OnKeyDown)},
#define ON_WM_KEYUP() {WM_KEYUP, 0, 0, 0, AfxSig_v_u_u_u, AFX_HANDLER(void (CWnd::*)(UINT, UINT, UINT), OnKeyUp)},
#define ON_WM_CHAR() {WM_CHAR, 0, 0, 0, AfxSig_v_u_u_u, AFX_HANDLER(void (CWnd::*)(UINT, UINT, UINT), OnChar)},
#define ON_WM_HSCROLL() \
  {WM_HSCROLL, 0, 0, 0, AfxSig_v_u_u_Scroll, AFX_HANDLER(void (CWnd::*)(UINT, UINT, CScrollBar*), OnHScroll)},
#define ON_WM_VSCROLL() \
  {WM_VSCROLL, 0, 0, 0, AfxSig_v_u_u_Scroll, AFX_HANDLER(void (CWnd::*)(UINT, UINT, CScrollBar*), OnVScroll)},
#define ON_WM_SHOWWINDOW() \
  {WM_SHOWWINDOW, 0, 0, 0, AfxSig_v_b_u, AFX_HANDLER(void (CWnd::*)(BOOL, UINT), OnShowWindow)},
#define ON_WM_SETFOCUS() {WM_SETFOCUS, 0, 0, 0, AfxSig_v_W, AFX_HANDLER(void (CWnd::*)(CWnd*), OnSetFocus)},
#define ON_WM_KILLFOCUS() {WM_KILLFOCUS, 0, 0, 0, AfxSig_v_W, AFX_HANDLER(void (CWnd::*)(CWnd*), OnKillFocus)},
#define ON_WM_GETDLGCODE() {WM_GETDLGCODE, 0, 0, 0, AfxSig_u_v, AFX_HANDLER(UINT (CWnd::*)(), OnGetDlgCode)},
#define ON_WM_DRAWITEM() \
  {WM_DRAWITEM, 0, 0, 0, AfxSig_v_i_DRAW, AFX_HANDLER(void (CWnd::*)(int, LPDRAWITEMSTRUCT), OnDrawItem)},
#define ON_WM_ENABLE() {WM_ENABLE, 0, 0, 0, AfxSig_v_b, AFX_HANDLER(void (CWnd::*)(BOOL), OnEnable)},

#define ON_MESSAGE(message, member) \
  {message, 0, 0, 0, AfxSig_l_w_l, AFX_HANDLER(LRESULT (CWnd::*)(WPARAM, LPARAM), member)},
// A command (a menu or accelerator, or a button's click: both arrive as WM_COMMAND with code 0).
#define ON_COMMAND(id, member) \
  {WM_COMMAND, 0, static_cast<UINT>(id), static_cast<UINT>(id), AfxSig_v_v, AFX_HANDLER(void (CCmdTarget::*)(), member)},
#define ON_COMMAND_RANGE(first, last, member)                                                          \
  {WM_COMMAND, 0, static_cast<UINT>(first), static_cast<UINT>(last), AfxSig_v_v,                       \
   AFX_HANDLER(void (CCmdTarget::*)(), member)},
#define ON_CONTROL(code, id, member) \
  {WM_COMMAND, static_cast<UINT>(code), static_cast<UINT>(id), static_cast<UINT>(id), AfxSig_v_v,      \
   AFX_HANDLER(void (CCmdTarget::*)(), member)},
#define ON_BN_CLICKED(id, member) ON_CONTROL(BN_CLICKED, id, member)
#define ON_BN_DOUBLECLICKED(id, member) ON_CONTROL(BN_DOUBLECLICKED, id, member)
#define ON_CBN_SELCHANGE(id, member) ON_CONTROL(CBN_SELCHANGE, id, member)
#define ON_CBN_DROPDOWN(id, member) ON_CONTROL(CBN_DROPDOWN, id, member)
#define ON_CBN_CLOSEUP(id, member) ON_CONTROL(CBN_CLOSEUP, id, member)
#define ON_CBN_KILLFOCUS(id, member) ON_CONTROL(CBN_KILLFOCUS, id, member)
#define ON_EN_KILLFOCUS(id, member) ON_CONTROL(EN_KILLFOCUS, id, member)
#define ON_EN_SETFOCUS(id, member) ON_CONTROL(EN_SETFOCUS, id, member)
#define ON_EN_CHANGE(id, member) ON_CONTROL(EN_CHANGE, id, member)

// ---- Command targets -----------------------------------------------------------------------------------------

class AFX_API CCmdTarget : public CObject {
  DECLARE_DYNAMIC(CCmdTarget)
 public:
  CCmdTarget() = default;
  // Runs the handler of a command or control notification from this target's map; FALSE when it has none.
  virtual BOOL OnCmdMsg(UINT id, int code);

 protected:
  static const AFX_MSGMAP* GetThisMessageMap();
  virtual const AFX_MSGMAP* GetMessageMap() const;
  // The map entry for the message (and, for WM_COMMAND, the code and identifier), or null.
  const AFX_MSGMAP_ENTRY* FindEntry(UINT message, UINT code, UINT id) const;
};

// ---- Windows -------------------------------------------------------------------------------------------------

// The identifier of a frame's view.
#define AFX_IDW_PANE_FIRST 0xE900
#define AFX_WS_DEFAULT_VIEW (WS_CHILD | WS_VISIBLE | WS_BORDER)
// Sent to a frame's views when the frame is first shown.
#define WM_INITIALUPDATE 0x0364

class AFX_API CWnd : public CCmdTarget {
  DECLARE_DYNCREATE(CWnd)
  DECLARE_MESSAGE_MAP()
 public:
  CWnd() = default;
  ~CWnd() override;
  HWND m_hWnd = nullptr;

  operator HWND() const { return m_hWnd; }  // NOLINT
  HWND GetSafeHwnd() const { return m_hWnd; }
  bool operator==(const CWnd& other) const { return m_hWnd == other.m_hWnd; }

  // The program's object for the window, else a temporary one (valid until the current message returns).
  static CWnd* PASCAL FromHandle(HWND hwnd);
  // The program's object for the window, or null.
  static CWnd* PASCAL FromHandlePermanent(HWND hwnd);
  BOOL Attach(HWND hwnd);
  HWND Detach();
  // Routes the window's messages through this object (the window keeps its own procedure as the default).
  BOOL SubclassWindow(HWND hwnd);
  BOOL SubclassDlgItem(UINT id, CWnd* parent);
  HWND UnsubclassWindow();

  // Creation: PreCreateWindow may change the structure; FALSE from it fails the creation.
  virtual BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id,
                      CCreateContext* context = nullptr);
  BOOL CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                int height, HWND parent, HMENU idOrMenu, LPVOID param = nullptr);
  BOOL CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                UINT id, LPVOID param = nullptr);
  virtual BOOL DestroyWindow();
  virtual BOOL PreCreateWindow(CREATESTRUCT& cs);
  virtual void PreSubclassWindow();
  virtual void PostNcDestroy();
  virtual BOOL PreTranslateMessage(MSG* msg);

  // Message handling.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  virtual BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
  virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
  // A message the parent reflects to its control (WM_DRAWITEM); TRUE when handled.
  virtual BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
  // The message being handled, through the (virtual) DefWindowProc.
  LRESULT Default();
  static const MSG* PASCAL GetCurrentMessage();
  LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  void SendMessageToDescendants(UINT message, WPARAM wParam = 0, LPARAM lParam = 0, BOOL deep = TRUE);

  // Dialog data.
  virtual void DoDataExchange(CDataExchange* dx);
  // FALSE when validation failed (the control concerned has the focus again).
  BOOL UpdateData(BOOL saveAndValidate = TRUE);

  // State, place, text.
  DWORD GetStyle() const;
  DWORD GetExStyle() const;
  BOOL ModifyStyle(DWORD remove, DWORD add, UINT swpFlags = 0);
  BOOL ModifyStyleEx(DWORD remove, DWORD add, UINT swpFlags = 0);
  BOOL ShowWindow(int command);
  BOOL IsWindowVisible() const;
  BOOL EnableWindow(BOOL enable = TRUE);
  BOOL IsWindowEnabled() const;
  void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
  void MoveWindow(LPCRECT rect, BOOL repaint = TRUE);
  BOOL SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags);
  void GetWindowRect(LPRECT rect) const;
  void GetClientRect(LPRECT rect) const;
  void ClientToScreen(LPPOINT point) const;
  void ClientToScreen(LPRECT rect) const;
  void ScreenToClient(LPPOINT point) const;
  void ScreenToClient(LPRECT rect) const;
  void MapWindowPoints(CWnd* to, LPPOINT points, UINT count) const;
  void MapWindowPoints(CWnd* to, LPRECT rect) const;
  void CenterWindow(CWnd* alternateOwner = nullptr);
  void BringWindowToTop();
  void SetWindowText(LPCSTR text);
  int GetWindowText(LPSTR text, int maxCount) const;
  void GetWindowText(CString& text) const;
  int GetWindowTextLength() const;
  void SetFont(CFont* font, BOOL redraw = TRUE);
  CFont* GetFont() const;
  int SetWindowRgn(HRGN region, BOOL redraw);

  // Painting.
  void Invalidate(BOOL erase = TRUE);
  void InvalidateRect(LPCRECT rect, BOOL erase = TRUE);
  void ValidateRect(LPCRECT rect);
  void UpdateWindow();
  BOOL RedrawWindow(LPCRECT update = nullptr, CRgn* region = nullptr,
                    UINT flags = RDW_INVALIDATE | RDW_UPDATENOW | RDW_ERASE);
  CDC* GetDC();
  CDC* GetWindowDC();
  int ReleaseDC(CDC* dc);
  CDC* BeginPaint(LPPAINTSTRUCT paint);
  void EndPaint(LPPAINTSTRUCT paint);

  // Timers, focus, capture.
  UINT_PTR SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc = nullptr);
  BOOL KillTimer(UINT_PTR id);
  CWnd* SetFocus();
  static CWnd* PASCAL GetFocus();
  CWnd* SetCapture();
  static CWnd* PASCAL GetCapture();
  static CWnd* PASCAL GetDesktopWindow();
  static CWnd* PASCAL GetActiveWindow();

  // Family.
  CWnd* GetParent() const;
  CWnd* GetOwner() const;
  CWnd* GetTopLevelParent() const;
  class CFrameWnd* GetParentFrame() const;
  CWnd* GetWindow(UINT command) const;
  BOOL IsChild(const CWnd* window) const;
  CWnd* GetDlgItem(int id) const;
  void GetDlgItem(int id, HWND* hwnd) const;
  int GetDlgCtrlID() const;
  int SetDlgCtrlID(int id);

  // Dialog items.
  void CheckDlgButton(int id, UINT check);
  UINT IsDlgButtonChecked(int id) const;
  void CheckRadioButton(int first, int last, int check);
  void SetDlgItemText(int id, LPCSTR text);
  int GetDlgItemText(int id, LPSTR text, int maxCount) const;
  int GetDlgItemText(int id, CString& text) const;
  UINT GetDlgItemInt(int id, BOOL* translated = nullptr, BOOL isSigned = TRUE) const;
  void SetDlgItemInt(int id, UINT value, BOOL isSigned = TRUE);
  LRESULT SendDlgItemMessage(int id, UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

  // The default handlers: each does what the platform does with the message (Default()), but for these:
  // OnNcDestroy detaches the window and runs PostNcDestroy; OnDrawItem reflects the request to the control.
  afx_msg int OnCreate(LPCREATESTRUCT cs);
  afx_msg void OnDestroy();
  afx_msg void OnNcDestroy();
  afx_msg void OnClose();
  afx_msg void OnPaint();
  afx_msg void OnSize(UINT type, int cx, int cy);
  afx_msg BOOL OnEraseBkgnd(CDC* dc);
  afx_msg void OnTimer(UINT_PTR id);
  afx_msg void OnMouseMove(UINT flags, CPoint point);
  afx_msg void OnLButtonDown(UINT flags, CPoint point);
  afx_msg void OnLButtonUp(UINT flags, CPoint point);
  afx_msg void OnLButtonDblClk(UINT flags, CPoint point);
  afx_msg void OnRButtonDown(UINT flags, CPoint point);
  afx_msg void OnKeyDown(UINT key, UINT repeat, UINT flags);
  afx_msg void OnKeyUp(UINT key, UINT repeat, UINT flags);
  afx_msg void OnChar(UINT key, UINT repeat, UINT flags);
  afx_msg void OnHScroll(UINT code, UINT position, CScrollBar* bar);
  afx_msg void OnVScroll(UINT code, UINT position, CScrollBar* bar);
  afx_msg void OnShowWindow(BOOL show, UINT status);
  afx_msg void OnSetFocus(CWnd* old);
  afx_msg void OnKillFocus(CWnd* next);
  afx_msg UINT OnGetDlgCode();
  afx_msg void OnDrawItem(int id, LPDRAWITEMSTRUCT item);
  afx_msg void OnEnable(BOOL enable);

  WNDPROC m_pfnSuper = nullptr;  // the window's own procedure, for the default handling

 protected:
  // Whether this object was a temporary one made by FromHandle.
  bool m_bTemporary = false;
  friend LRESULT CALLBACK AfxWndProc(HWND, UINT, WPARAM, LPARAM);
  friend struct AfxWindowMaps;
};

// The window procedure of the library's window classes and of subclassed windows.
AFX_API LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// A window class of the calling module with the library's window procedure and these attributes; the name is
// made from them, and registering it again gives the same name.
AFX_API LPCSTR AfxRegisterWndClassFor(HINSTANCE module, UINT classStyle, HCURSOR cursor, HBRUSH background,
                                      HICON icon);
inline LPCSTR AfxRegisterWndClass(UINT classStyle, HCURSOR cursor = nullptr, HBRUSH background = nullptr,
                                  HICON icon = nullptr) {
  return AfxRegisterWndClassFor(AfxGetInstanceHandle(), classStyle, cursor, background, icon);
}
// Registers a class the program describes, with the library's window procedure when it gives none.
AFX_API BOOL AfxRegisterClass(WNDCLASS* wndClass);

// ---- Controls ------------------------------------------------------------------------------------------------

class AFX_API CStatic : public CWnd {
  DECLARE_DYNAMIC(CStatic)
 public:
  BOOL Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id = 0xFFFF);
};

class AFX_API CButton : public CWnd {
  DECLARE_DYNAMIC(CButton)
 public:
  BOOL Create(LPCSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id);
  int GetCheck() const;
  void SetCheck(int check);
  UINT GetState() const;
  void SetState(BOOL highlight);
  UINT GetButtonStyle() const;
  void SetButtonStyle(UINT style, BOOL redraw = TRUE);
  // Owner drawing: the parent reflects WM_DRAWITEM here.
  virtual void DrawItem(LPDRAWITEMSTRUCT item);
  BOOL OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

class AFX_API CEdit : public CWnd {
  DECLARE_DYNAMIC(CEdit)
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  void LimitText(int maxChars = 0);
  void SetLimitText(UINT maxChars) { LimitText(static_cast<int>(maxChars)); }
  UINT GetLimitText() const;
  void SetSel(int start, int end, BOOL noScroll = FALSE);
  BOOL SetReadOnly(BOOL readOnly = TRUE);
  void ReplaceSel(LPCSTR text, BOOL canUndo = FALSE);
};

class AFX_API CComboBox : public CWnd {
  DECLARE_DYNAMIC(CComboBox)
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  int AddString(LPCSTR text);
  int InsertString(int index, LPCSTR text);
  int DeleteString(UINT index);
  void ResetContent();
  int GetCount() const;
  int GetCurSel() const;
  int SetCurSel(int index);
  DWORD_PTR GetItemData(int index) const;
  int SetItemData(int index, DWORD_PTR data);
  int GetLBText(int index, LPSTR text) const;
  void GetLBText(int index, CString& text) const;
  int GetLBTextLen(int index) const;
  int FindStringExact(int startAfter, LPCSTR text) const;
  void ShowDropDown(BOOL show = TRUE);
  BOOL GetDroppedState() const;
};

class AFX_API CScrollBar : public CWnd {
  DECLARE_DYNAMIC(CScrollBar)
};

class AFX_API CSliderCtrl : public CWnd {
  DECLARE_DYNAMIC(CSliderCtrl)
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  void SetRange(int minimum, int maximum, BOOL redraw = FALSE);
  void SetRangeMin(int minimum, BOOL redraw = FALSE);
  void SetRangeMax(int maximum, BOOL redraw = FALSE);
  int GetRangeMin() const;
  int GetRangeMax() const;
  void GetRange(int& minimum, int& maximum) const;
  int GetPos() const;
  void SetPos(int position);
  int SetLineSize(int size);
  int GetLineSize() const;
  int SetPageSize(int size);
  int GetPageSize() const;
  void SetTicFreq(int frequency);
};

class AFX_API CProgressCtrl : public CWnd {
  DECLARE_DYNAMIC(CProgressCtrl)
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  void SetRange(short lower, short upper);
  void SetRange32(int lower, int upper);
  int SetPos(int position);
  int GetPos() const;
  int OffsetPos(int delta);
  int SetStep(int step);
  int StepIt();
};

class AFX_API CAnimateCtrl : public CWnd {
  DECLARE_DYNAMIC(CAnimateCtrl)
 public:
  BOOL Create(DWORD style, const RECT& rect, CWnd* parent, UINT id);
  BOOL Open(LPCSTR fileName);
  BOOL Play(UINT from, UINT to, UINT repeat);
  BOOL Stop();
  BOOL Close();
};

class AFX_API CToolTipCtrl : public CWnd {
  DECLARE_DYNAMIC(CToolTipCtrl)
 public:
  BOOL Create(CWnd* parent, DWORD style = 0);
  // A tool for the window (toolId 0: the whole window, named by its handle, its parent being the owner; else a
  // rectangle of it). The tooltip watches the window's mouse messages itself. The calling module's instance
  // goes with the text.
  BOOL AddTool(CWnd* window, LPCSTR text, LPCRECT rect = nullptr, UINT_PTR toolId = 0) {
    return AddToolFor(AfxGetInstanceHandle(), window, text, rect, toolId);
  }
  BOOL AddToolFor(HINSTANCE module, CWnd* window, LPCSTR text, LPCRECT rect, UINT_PTR toolId);
  void DelTool(CWnd* window, UINT_PTR toolId = 0);
  void UpdateTipText(LPCSTR text, CWnd* window, UINT_PTR toolId = 0);
  void Activate(BOOL activate);
  void RelayEvent(LPMSG msg);
  int SetMaxTipWidth(int width);
  void SetTipBkColor(COLORREF color);
  void SetTipTextColor(COLORREF color);
  void SetDelayTime(DWORD which, int time);
  int GetToolCount() const;
};
