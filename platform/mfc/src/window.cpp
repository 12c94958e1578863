// Windows of the class library: message maps and their dispatch, attaching objects to window handles at creation
// or by subclassing, the default handling through the virtual DefWindowProc, reflection of owner drawing to the
// control's object, and the control classes.
#include "internal.h"

#include <cstring>
#include <strings.h>
#include <string>
#include <deque>
#include <vector>

namespace afx {

// Counts the AfxWndProc calls now nested in one another. Temporary wrappers are freed when it
// falls back to zero.
int& DispatchDepth() {
  static int depth = 0;
  return depth;
}

// The callbacks clear only the wrappers' handles. The windows, drawing objects and device contexts
// behind them live on, and ~CWnd finds no handle to act on.
void FreeTemporaries(int fromDepth) {
  Windows().FreeTemporaries([](CWnd* w) { w->m_hWnd = nullptr; }, fromDepth);
  GdiObjects().FreeTemporaries([](CGdiObject* o) { o->m_hObject = nullptr; }, fromDepth);
  DeviceContexts().FreeTemporaries([](CDC* d) { d->m_hDC = d->m_hAttribDC = nullptr; }, fromDepth);
}

}  // namespace afx

namespace {

using afx::Creation;

// The objects whose windows are being created, innermost last: the window procedure attaches the first message
// of a new window to the innermost one.
std::vector<Creation>& Creating() { return afx::Process().creating; }

// The message each nesting level is handling, for Default().
std::vector<MSG>& CurrentMessages() { return afx::Process().currentMessages; }

// The class name is compared without regard to case, as the platform treats class names. A window
// of another class, or one whose name cannot be read, gets a plain CWnd. The caller marks the
// wrapper as temporary.
CWnd* MakeTemporaryWindow(void* handle) {
  HWND hwnd = static_cast<HWND>(handle);
  char name[64] = {};
  ::GetClassName(hwnd, name, sizeof name);
  CWnd* w;
  // A control gets a wrapper of its own class, so that the program may treat it as one.
  if (strcasecmp(name, WC_BUTTON) == 0) w = new CButton;
  else if (strcasecmp(name, WC_EDIT) == 0) w = new CEdit;
  else if (strcasecmp(name, WC_COMBOBOX) == 0) w = new CComboBox;
  else if (strcasecmp(name, WC_STATIC) == 0) w = new CStatic;
  else if (strcasecmp(name, TRACKBAR_CLASS) == 0) w = new CSliderCtrl;
  else if (strcasecmp(name, PROGRESS_CLASS) == 0) w = new CProgressCtrl;
  else if (strcasecmp(name, ANIMATE_CLASS) == 0) w = new CAnimateCtrl;
  else if (strcasecmp(name, TOOLTIPS_CLASS) == 0) w = new CToolTipCtrl;
  else w = new CWnd;
  w->m_hWnd = hwnd;
  return w;
}

// Calls a map entry's handler with the message's arguments; false when the signature is unknown.
bool CallHandler(CWnd* w, const AFX_MSGMAP_ENTRY* e, WPARAM wp, LPARAM lp, LRESULT* result) {
  // A message map stores each handler as the generic AFX_PMSG. The union turns it back into the
  // member pointer type the handler was declared with, and nSig says which one that is. A new
  // signature needs both a member here and a case below, and the two must agree with the handler's
  // real parameters.
  union {
    AFX_PMSG generic;
    void (CWnd::*v_v)();
    int (CWnd::*i_create)(LPCREATESTRUCT);
    void (CWnd::*v_u_i_i)(UINT, int, int);
    BOOL (CWnd::*b_dc)(CDC*);
    void (CWnd::*v_uptr)(UINT_PTR);
    void (CWnd::*v_u_pt)(UINT, CPoint);
    void (CWnd::*v_u_u_u)(UINT, UINT, UINT);
    void (CWnd::*v_u_u_scroll)(UINT, UINT, CScrollBar*);
    void (CWnd::*v_b_u)(BOOL, UINT);
    void (CWnd::*v_w)(CWnd*);
    UINT (CWnd::*u_v)();
    void (CWnd::*v_i_draw)(int, LPDRAWITEMSTRUCT);
    LRESULT (CWnd::*l_w_l)(WPARAM, LPARAM);
    void (CWnd::*v_b)(BOOL);
  } h;
  h.generic = e->pfn;
  // Handlers that return nothing leave this at zero, which becomes the message's result.
  LRESULT r = 0;
  switch (e->nSig) {
    case AfxSig_v_v: (w->*h.v_v)(); break;
    case AfxSig_i_CREATE: r = (w->*h.i_create)(reinterpret_cast<LPCREATESTRUCT>(lp)); break;
    // The two coordinates are taken as signed 16-bit values, so that positions left of or above
    // the origin survive: lp 0xFFF6000A gives 10 and -10.
    case AfxSig_v_u_i_i: (w->*h.v_u_i_i)(static_cast<UINT>(wp), GET_X_LPARAM(lp), GET_Y_LPARAM(lp)); break;
    case AfxSig_b_DC: r = (w->*h.b_dc)(CDC::FromHandle(reinterpret_cast<HDC>(wp))); break;
    case AfxSig_v_uptr: (w->*h.v_uptr)(static_cast<UINT_PTR>(wp)); break;
    case AfxSig_v_u_pt: (w->*h.v_u_pt)(static_cast<UINT>(wp), CPoint(lp)); break;
    // Both halves of lp are unsigned here: for a key message with lp 0x001E0001 the handler gets a
    // repeat count of 1 and flags of 30.
    case AfxSig_v_u_u_u:
      (w->*h.v_u_u_u)(static_cast<UINT>(wp), LOWORD(lp), HIWORD(lp));
      break;
    case AfxSig_v_u_u_Scroll:
      // The bar is the control that scrolled (a trackbar, often), handed over as the platform does.
      (w->*h.v_u_u_scroll)(LOWORD(wp), HIWORD(wp),
                           reinterpret_cast<CScrollBar*>(CWnd::FromHandle(reinterpret_cast<HWND>(lp))));
      break;
    case AfxSig_v_b_u: (w->*h.v_b_u)(static_cast<BOOL>(wp), static_cast<UINT>(lp)); break;
    case AfxSig_v_W: (w->*h.v_w)(CWnd::FromHandle(reinterpret_cast<HWND>(wp))); break;
    case AfxSig_u_v: r = (w->*h.u_v)(); break;
    case AfxSig_v_i_DRAW: (w->*h.v_i_draw)(static_cast<int>(wp), reinterpret_cast<LPDRAWITEMSTRUCT>(lp)); break;
    case AfxSig_l_w_l: r = (w->*h.l_w_l)(wp, lp); break;
    case AfxSig_v_b: (w->*h.v_b)(static_cast<BOOL>(wp)); break;
    // The result stays untouched, and WindowProc then gives the message its default handling.
    default: return false;
  }
  *result = r;
  return true;
}

}  // namespace

// ---- Command targets -----------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CCmdTarget, CObject)

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
  // The root of every map chain: no entries before the end marker and no base map, which is where
  // the walk in FindEntry stops.
  static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, AfxSig_end, nullptr}};
  static const AFX_MSGMAP map = {nullptr, entries};
  return &map;
}
const AFX_MSGMAP* CCmdTarget::GetMessageMap() const { return GetThisMessageMap(); }

// The walk goes from the object's own class towards the root and takes the first match, so an
// entry in a derived class hides one for the same message in its base. GetMessageMap supplies the
// starting point.
const AFX_MSGMAP_ENTRY* CCmdTarget::FindEntry(UINT message, UINT code, UINT id) const {
  for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
       map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
    for (const AFX_MSGMAP_ENTRY* e = map->lpEntries; e->nSig != AfxSig_end; ++e) {
      if (e->nMessage != message) continue;
      // Only commands are matched by code and identifier, and the range includes both ends: an
      // entry for 100 to 105 with code 0 takes identifier 105 with code 0, but neither 106 nor 105
      // with code 1. For other messages the code and id arguments are ignored.
      if (message == WM_COMMAND && (e->nCode != code || id < e->nID || id > e->nLastID)) continue;
      return e;
    }
  }
  return nullptr;
}

BOOL CCmdTarget::OnCmdMsg(UINT id, int code) {
  const AFX_MSGMAP_ENTRY* e = FindEntry(WM_COMMAND, static_cast<UINT>(code), id);
  // Only handlers without arguments or result can be called this way. The first matching entry
  // decides: with another signature the command counts as unhandled, and no base map is tried
  // after it.
  if (e == nullptr || e->nSig != AfxSig_v_v) return FALSE;
  (this->*(e->pfn))();
  return TRUE;
}

// ---- The window procedure ------------------------------------------------------------------------------------

LRESULT CALLBACK AfxWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  // Only permanent objects receive messages. A temporary wrapper for the same window is not
  // considered, since it carries none of the program's handlers.
  CWnd* w = CWnd::FromHandlePermanent(hwnd);
  if (w == nullptr) {
    std::vector<Creation>& creating = Creating();
    // A window that belongs to no object gets the platform's default handling. This also covers a
    // window made by a direct platform call inside our object's own WM_CREATE: the innermost
    // creation already has its window by then, so the new one is not mistaken for it.
    if (creating.empty() || creating.back().attached) return ::DefWindowProc(hwnd, message, wParam, lParam);
    // The first message of a window one of our objects is creating: attach it now, so that the object sees its
    // own WM_NCCREATE and WM_CREATE.
    creating.back().attached = true;
    w = creating.back().window;
    // A temporary wrapper may already exist for this handle. It goes first, so that one handle is
    // not represented by two objects.
    afx::Windows().DropTemporary(hwnd, [](CWnd* t) { t->m_hWnd = nullptr; });
    w->m_hWnd = hwnd;
    afx::Windows().Add(hwnd, w);
    // Called once the handle is set and the object is in the map, so an override can already use
    // the window.
    w->PreSubclassWindow();
  }
  // The depth and the message stack rise and fall together around the handler. Default() and
  // GetCurrentMessage() read the top of the stack, so the message must be pushed before WindowProc
  // runs and popped only after it.
  ++afx::DispatchDepth();
  CurrentMessages().push_back(MSG{hwnd, message, wParam, lParam, 0, {0, 0}});
  LRESULT r = w->WindowProc(message, wParam, lParam);
  // By now w may have deleted itself in PostNcDestroy. The map is therefore asked by handle and
  // only the pointer is compared; w is used again only if it is still registered.
  if (message == WM_NCDESTROY && CWnd::FromHandlePermanent(hwnd) == w) {
    // A handler that did not let the library see the window's end: detach it all the same.
    w->Detach();
    w->PostNcDestroy();
  }
  CurrentMessages().pop_back();
  // Wrappers are freed only when the outermost message is done. Freeing them after a nested one
  // would take away pointers that an outer handler got from FromHandle and still uses.
  if (--afx::DispatchDepth() == 0) afx::FreeTemporaries();
  return r;
}

// The name is built from all the attributes, so equal requests share one window class and a
// different cursor, brush or icon leads to a class of its own.
LPCSTR AfxRegisterWndClassFor(HINSTANCE module, UINT classStyle, HCURSOR cursor, HBRUSH background, HICON icon) {
  // A deque does not move its strings when one is appended, so the names returned earlier stay
  // valid. A vector could move them and leave those pointers dangling.
  std::deque<std::string>& names = afx::Process().classNames;
  char name[96];
  std::snprintf(name, sizeof name, "Afx:%p:%x:%p:%p:%p", static_cast<void*>(module), classStyle,
                static_cast<void*>(cursor), static_cast<void*>(background), static_cast<void*>(icon));
  // The name outlives the class: the stored copy is kept even when the window system forgets its classes.
  const std::string* stored = nullptr;
  for (const std::string& n : names)
    if (n == name) stored = &n;
  if (stored == nullptr) {
    names.push_back(name);
    stored = &names.back();
  }
  WNDCLASS wc{};
  wc.style = classStyle;
  wc.lpfnWndProc = AfxWndProc;
  wc.hInstance = module;
  wc.hCursor = cursor;
  wc.hbrBackground = background;
  wc.hIcon = icon;
  wc.lpszClassName = stored->c_str();
  WNDCLASS existing;
  // The platform would refuse a second registration under the same name, so a class that already
  // leads to our window procedure is simply reused.
  if (::GetClassInfo(module, wc.lpszClassName, &existing)) {
    if (existing.lpfnWndProc == AfxWndProc) return wc.lpszClassName;
    // Registered by an earlier load of the library, which was unloaded with its last module: its procedure was
    // where that copy of the library was.
    ::UnregisterClass(wc.lpszClassName, module);
  }
  if (!::RegisterClass(&wc)) return nullptr;
  return wc.lpszClassName;
}

// A class already registered under this name counts as success and is left as it is, even if its
// attributes differ. The caller's own structure is filled in when it names no window procedure,
// which is what routes the windows of that class to their objects.
BOOL AfxRegisterClass(WNDCLASS* wndClass) {
  WNDCLASS existing;
  if (::GetClassInfo(wndClass->hInstance, wndClass->lpszClassName, &existing)) return TRUE;
  if (wndClass->lpfnWndProc == nullptr) wndClass->lpfnWndProc = AfxWndProc;
  return ::RegisterClass(wndClass) != 0;
}

// ---- CWnd ----------------------------------------------------------------------------------------------------

IMPLEMENT_DYNCREATE(CWnd, CCmdTarget)

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
  ON_WM_NCDESTROY()
  ON_WM_DRAWITEM()
END_MESSAGE_MAP()

CWnd::~CWnd() {
  // Only an object registered for the window owns it. A temporary wrapper must not destroy a
  // window it merely stands for. Destroying the window here sends its last messages back to this
  // object, but the derived parts are already gone, so handlers of derived classes no longer run.
  // A derived class that needs them must destroy the window in its own destructor.
  if (m_hWnd != nullptr && !m_bTemporary && FromHandlePermanent(m_hWnd) == this) {
    // An object that goes while its window lives takes the window with it.
    if (::IsWindow(m_hWnd)) {
      ::DestroyWindow(m_hWnd);
    } else {
      Detach();
    }
  }
  // Normally WM_NCDESTROY has cleared the handle by now. A handle still held here is let go
  // without touching the window.
  if (m_hWnd != nullptr) Detach();
}

// The temporary mark keeps ~CWnd from destroying the window. Do not store the result beyond the
// current message unless the window is known to have a permanent object: AfxWndProc frees the
// temporary wrappers when the outermost message ends.
CWnd* PASCAL CWnd::FromHandle(HWND hwnd) {
  return afx::Windows().Lookup(hwnd, [](void* h) {
    CWnd* w = MakeTemporaryWindow(h);
    w->m_bTemporary = true;
    return w;
  });
}

CWnd* PASCAL CWnd::FromHandlePermanent(HWND hwnd) { return afx::Windows().Permanent(hwnd); }

// A window can have one permanent object, so a handle that already has one is refused, as is null.
// Attaching does not change the window procedure: for a window of a foreign class, messages reach
// the object only after SubclassWindow.
BOOL CWnd::Attach(HWND hwnd) {
  if (hwnd == nullptr || FromHandlePermanent(hwnd) != nullptr) return FALSE;
  afx::Windows().DropTemporary(hwnd, [](CWnd* t) { t->m_hWnd = nullptr; });
  m_hWnd = hwnd;
  afx::Windows().Add(hwnd, this);
  return TRUE;
}

// The window lives on with its procedure unchanged. If that is AfxWndProc, further messages find
// no object and get the platform's default handling.
HWND CWnd::Detach() {
  HWND h = m_hWnd;
  if (h != nullptr) afx::Windows().Remove(h, this);
  m_hWnd = nullptr;
  return h;
}

// The object is attached before the procedure is exchanged, so that the first message to arrive at
// AfxWndProc already finds it. PreSubclassWindow runs between the two steps, while the old
// procedure still answers.
BOOL CWnd::SubclassWindow(HWND hwnd) {
  if (!Attach(hwnd)) return FALSE;
  PreSubclassWindow();
  auto old = reinterpret_cast<WNDPROC>(::SetWindowLong(hwnd, GWL_WNDPROC, reinterpret_cast<LONG>(&AfxWndProc)));
  // When the window used AfxWndProc already, nothing is recorded. Otherwise DefWindowProc would
  // call AfxWndProc, which would hand the message back to this object without end.
  if (old != &AfxWndProc) m_pfnSuper = old;
  return TRUE;
}

BOOL CWnd::SubclassDlgItem(UINT id, CWnd* parent) {
  // A missing control gives FALSE and leaves the object unattached.
  HWND control = ::GetDlgItem(parent->m_hWnd, static_cast<int>(id));
  return control != nullptr && SubclassWindow(control);
}

// The old procedure is put back while the handle is still known, and then the object lets go. In
// the opposite order there would be no handle left to restore it on. A window that was ours from
// its creation has no recorded procedure and keeps AfxWndProc.
HWND CWnd::UnsubclassWindow() {
  if (m_pfnSuper != nullptr) ::SetWindowLong(m_hWnd, GWL_WNDPROC, reinterpret_cast<LONG>(m_pfnSuper));
  m_pfnSuper = nullptr;
  return Detach();
}

BOOL CWnd::Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent, UINT id,
                  CCreateContext* context) {
  // The child style is added here whatever the caller passes, so popup and top-level windows have
  // to go through CreateEx.
  return CreateEx(0, className, windowName, style | WS_CHILD, rect, parent, id, context);
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect,
                    CWnd* parent, UINT id, LPVOID param) {
  // The rectangle's edges become a position and a size: (10, 20, 110, 70) is a window at 10, 20
  // that is 100 wide and 50 high. The platform takes a child's identifier in the menu argument,
  // hence the cast.
  return CreateEx(exStyle, className, windowName, style, rect.left, rect.top, rect.right - rect.left,
                  rect.bottom - rect.top, parent != nullptr ? parent->m_hWnd : nullptr,
                  reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), param);
}

BOOL CWnd::CreateEx(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                    int height, HWND parent, HMENU idOrMenu, LPVOID param) {
  // The values follow the structure's member order, in which height comes before width and y
  // before x. PreCreateWindow may change any of them, so the creation below reads only from cs and
  // no longer from the parameters.
  CREATESTRUCT cs{param, nullptr, idOrMenu, parent, height, width, y, x, static_cast<LONG>(style), windowName,
                  className, exStyle};
  // A refusal also ends in PostNcDestroy. An object that deletes itself there is gone when this
  // returns FALSE, so the caller must not touch it afterwards unless it knows the class does not
  // do so.
  if (!PreCreateWindow(cs)) {
    PostNcDestroy();
    return FALSE;
  }
  // Announces this object to AfxWndProc, which claims the first message of the new window for it.
  // The handlers of that window may create further windows. Their entries are pushed and popped in
  // between, so the last entry is ours again when the call returns.
  Creating().push_back({this, false});
  HWND hwnd = ::CreateWindowEx(cs.dwExStyle, cs.lpszClass, cs.lpszName, static_cast<DWORD>(cs.style), cs.x, cs.y,
                               cs.cx, cs.cy, cs.hwndParent, cs.hMenu, cs.hInstance, cs.lpCreateParams);
  bool attached = Creating().back().attached;
  Creating().pop_back();
  // From here on the object may already be deleted, by its own WM_NCDESTROY handling during a
  // failed creation. Only local variables are used on this path.
  if (hwnd == nullptr) {
    // A window that never reached us is given up here; one that did was let go at its WM_NCDESTROY.
    if (!attached) PostNcDestroy();
    return FALSE;
  }
  if (!attached) SubclassWindow(hwnd);  // a window of another class: its messages come here from now on
  return TRUE;
}

BOOL CWnd::DestroyWindow() { return m_hWnd != nullptr && ::DestroyWindow(m_hWnd); }

BOOL CWnd::PreCreateWindow(CREATESTRUCT& cs) {
  // Without a class name the window gets a shared class that reports double clicks and has no
  // cursor, background or icon. An override that wants these must set lpszClass itself.
  if (cs.lpszClass == nullptr) cs.lpszClass = AfxRegisterWndClassFor(nullptr, CS_DBLCLKS, nullptr, nullptr, nullptr);
  return TRUE;
}
void CWnd::PreSubclassWindow() {}
void CWnd::PostNcDestroy() {}
BOOL CWnd::PreTranslateMessage(MSG*) { return FALSE; }

// The message map comes first, and what it leaves goes to the virtual DefWindowProc. An override
// of this method sees each message before the map does.
LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  LRESULT result = 0;
  if (!OnWndMsg(message, wParam, lParam, &result)) result = DefWindowProc(message, wParam, lParam);
  return result;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // A subclassed window keeps its original behaviour through the recorded procedure. Without one
  // the platform's default procedure answers.
  if (m_pfnSuper != nullptr) return ::CallWindowProc(m_pfnSuper, m_hWnd, message, wParam, lParam);
  return ::DefWindowProc(m_hWnd, message, wParam, lParam);
}

// Commands and notifications take their own routes and do not reach the general lookup at the end:
// a map entry for WM_NOTIFY itself would not be found here. FALSE means unhandled and makes
// WindowProc run the default handling.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_COMMAND) {
    if (!OnCommand(wParam, lParam)) return FALSE;
    *result = 0;
    return TRUE;
  }
  if (message == WM_NOTIFY) return OnNotify(wParam, lParam, result);
  const AFX_MSGMAP_ENTRY* e = FindEntry(message, 0, 0);
  return e != nullptr && CallHandler(this, e, wParam, lParam, result);
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM lParam) {
  // The low word names the command and the high word the notification: wParam 0x00010065 is
  // identifier 101 with code 1.
  UINT id = LOWORD(wParam);
  int code = HIWORD(wParam);
  // A nonzero lParam is the handle of the control that sent the command. Its own object is asked
  // first, and only if it declines does the command go to this window's map. Menu commands carry
  // no handle and go there directly.
  if (lParam != 0) {
    CWnd* control = FromHandlePermanent(reinterpret_cast<HWND>(lParam));
    LRESULT r;
    if (control != nullptr && control->OnChildNotify(WM_COMMAND, wParam, lParam, &r)) return TRUE;
  }
  return OnCmdMsg(id, code);
}

// Only the sending control's object is offered the notification; this window's map is not
// consulted. The test against this keeps a window that notifies itself from getting its own
// message reflected.
BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* result) {
  auto* header = reinterpret_cast<const NMHDR*>(lParam);
  if (header == nullptr) return FALSE;
  CWnd* control = FromHandlePermanent(header->hwndFrom);
  return control != nullptr && control != this && control->OnChildNotify(WM_NOTIFY, 0, lParam, result);
}

BOOL CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return FALSE; }

// Repeats the message now being handled with its original parameters, so changes a handler made to
// its arguments have no effect here. Outside any message there is nothing to repeat and the result
// is 0.
LRESULT CWnd::Default() {
  const std::vector<MSG>& messages = CurrentMessages();
  if (messages.empty()) return 0;
  // Taken as a copy: the default handling may send further messages, and pushing those can move
  // the vector's storage.
  const MSG m = messages.back();
  return DefWindowProc(m.message, m.wParam, m.lParam);
}

// The pointer leads into the message stack. Read what is needed at once, because a nested message
// may move the storage.
const MSG* PASCAL CWnd::GetCurrentMessage() {
  return CurrentMessages().empty() ? nullptr : &CurrentMessages().back();
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::SendMessage(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::PostMessage(m_hWnd, message, wParam, lParam);
}

namespace {
// The children are listed before anything is sent, because a handler may destroy or reorder
// windows and so break a walk from sibling to sibling. Each child gets the message before its own
// descendants do.
void SendToDescendants(HWND parent, UINT message, WPARAM wParam, LPARAM lParam, bool deep) {
  std::vector<HWND> children;
  for (HWND c = ::GetWindow(parent, GW_CHILD); c != nullptr; c = ::GetWindow(c, GW_HWNDNEXT)) children.push_back(c);
  for (HWND c : children) {
    // A child that an earlier one's handler destroyed is skipped.
    if (!::IsWindow(c)) continue;
    ::SendMessage(c, message, wParam, lParam);
    // The message just sent may have destroyed the child, so it is tested once more before going
    // deeper.
    if (deep && ::IsWindow(c)) SendToDescendants(c, message, wParam, lParam, true);
  }
}
}  // namespace

void CWnd::SendMessageToDescendants(UINT message, WPARAM wParam, LPARAM lParam, BOOL deep) {
  SendToDescendants(m_hWnd, message, wParam, lParam, deep);
}

void CWnd::DoDataExchange(CDataExchange*) {}

// A failed exchange or validation is reported by throwing a CDataExchange pointer, which turns
// into FALSE here. Other exceptions pass through. Nothing undoes the values that DoDataExchange
// moved before the throw.
BOOL CWnd::UpdateData(BOOL saveAndValidate) {
  CDataExchange dx(this, saveAndValidate);
  try {
    DoDataExchange(&dx);
  } catch (CDataExchange*) {
    return FALSE;
  }
  return TRUE;
}

DWORD CWnd::GetStyle() const { return static_cast<DWORD>(::GetWindowLong(m_hWnd, GWL_STYLE)); }
DWORD CWnd::GetExStyle() const { return static_cast<DWORD>(::GetWindowLong(m_hWnd, GWL_EXSTYLE)); }

namespace {
BOOL ModifyWindowLong(HWND hwnd, int index, DWORD remove, DWORD add, UINT swpFlags) {
  DWORD old = static_cast<DWORD>(::GetWindowLong(hwnd, index));
  // Adding wins over removing for a bit named in both. With old 5, remove 1 and add 2 the result
  // is (5 & ~1) | 2 = 6.
  DWORD now = (old & ~remove) | add;
  // FALSE means that nothing changed, and then the window is not repositioned either, even if
  // swpFlags were given.
  if (now == old) return FALSE;
  ::SetWindowLong(hwnd, index, static_cast<LONG>(now));
  if (swpFlags != 0)
    ::SetWindowPos(hwnd, nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE | swpFlags);
  return TRUE;
}
}  // namespace

BOOL CWnd::ModifyStyle(DWORD remove, DWORD add, UINT swpFlags) {
  return ModifyWindowLong(m_hWnd, GWL_STYLE, remove, add, swpFlags);
}
BOOL CWnd::ModifyStyleEx(DWORD remove, DWORD add, UINT swpFlags) {
  return ModifyWindowLong(m_hWnd, GWL_EXSTYLE, remove, add, swpFlags);
}

BOOL CWnd::ShowWindow(int command) { return ::ShowWindow(m_hWnd, command); }
BOOL CWnd::IsWindowVisible() const { return ::IsWindowVisible(m_hWnd); }
BOOL CWnd::EnableWindow(BOOL enable) { return ::EnableWindow(m_hWnd, enable); }
BOOL CWnd::IsWindowEnabled() const { return ::IsWindowEnabled(m_hWnd); }
void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint) {
  ::MoveWindow(m_hWnd, x, y, width, height, repaint);
}
void CWnd::MoveWindow(LPCRECT rect, BOOL repaint) {
  MoveWindow(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top, repaint);
}
BOOL CWnd::SetWindowPos(const CWnd* after, int x, int y, int cx, int cy, UINT flags) {
  // A null window becomes a null handle, which the platform reads as the top of the z-order unless
  // the flags leave the order alone.
  return ::SetWindowPos(m_hWnd, after != nullptr ? after->m_hWnd : nullptr, x, y, cx, cy, flags);
}
void CWnd::GetWindowRect(LPRECT rect) const { ::GetWindowRect(m_hWnd, rect); }
void CWnd::GetClientRect(LPRECT rect) const { ::GetClientRect(m_hWnd, rect); }
void CWnd::ClientToScreen(LPPOINT point) const { ::ClientToScreen(m_hWnd, point); }
// A RECT is laid out as two points, its top left and bottom right corners, so it is converted as
// an array of two. A null handle stands for the screen.
void CWnd::ClientToScreen(LPRECT rect) const { ::MapWindowPoints(m_hWnd, nullptr, reinterpret_cast<LPPOINT>(rect), 2); }
void CWnd::ScreenToClient(LPPOINT point) const { ::ScreenToClient(m_hWnd, point); }
void CWnd::ScreenToClient(LPRECT rect) const { ::MapWindowPoints(nullptr, m_hWnd, reinterpret_cast<LPPOINT>(rect), 2); }
void CWnd::MapWindowPoints(CWnd* to, LPPOINT points, UINT count) const {
  ::MapWindowPoints(m_hWnd, to != nullptr ? to->m_hWnd : nullptr, points, count);
}
void CWnd::MapWindowPoints(CWnd* to, LPRECT rect) const {
  ::MapWindowPoints(m_hWnd, to != nullptr ? to->m_hWnd : nullptr, reinterpret_cast<LPPOINT>(rect), 2);
}

// Positions are relative to the parent's client area for a child and to the screen for other
// windows. The reference area is therefore fetched as a client rectangle for a child and as a
// window rectangle otherwise.
void CWnd::CenterWindow(CWnd* alternateOwner) {
  // Over the owner (or the parent of a child), else on the screen.
  HWND over = alternateOwner != nullptr ? alternateOwner->m_hWnd
              : (GetStyle() & WS_CHILD) ? ::GetParent(m_hWnd)
                                        : ::GetWindow(m_hWnd, GW_OWNER);
  RECT area;
  if (over != nullptr && !(GetStyle() & WS_CHILD)) ::GetWindowRect(over, &area);
  else if (over != nullptr) ::GetClientRect(over, &area);
  else ::GetWindowRect(::GetDesktopWindow(), &area);
  RECT me;
  ::GetWindowRect(m_hWnd, &me);
  // The window's screen rectangle serves only for its size, so it does not matter that a child is
  // placed in other coordinates.
  int w = me.right - me.left, h = me.bottom - me.top;
  // Half of the free space goes before the window: in an area from 100 to 900, a window 200 wide
  // starts at 100 + (800 - 200) / 2 = 400. A window larger than the area begins before its edge.
  int x = area.left + ((area.right - area.left) - w) / 2;
  int y = area.top + ((area.bottom - area.top) - h) / 2;
  ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CWnd::BringWindowToTop() { ::BringWindowToTop(m_hWnd); }
void CWnd::SetWindowText(LPCSTR text) { ::SetWindowText(m_hWnd, text); }
int CWnd::GetWindowText(LPSTR text, int maxCount) const { return ::GetWindowText(m_hWnd, text, maxCount); }
void CWnd::GetWindowText(CString& text) const {
  // The count passed to the platform includes the terminator, hence n + 1. ReleaseBuffer then cuts
  // the string at the zero, which also gives the right length if the text turns out shorter than
  // was announced.
  int n = ::GetWindowTextLength(m_hWnd);
  ::GetWindowText(m_hWnd, text.GetBufferSetLength(n + 1), n + 1);
  text.ReleaseBuffer();
}
int CWnd::GetWindowTextLength() const { return ::GetWindowTextLength(m_hWnd); }
void CWnd::SetFont(CFont* font, BOOL redraw) {
  // A null font is sent as a null handle, with which a control returns to the system font.
  SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font != nullptr ? font->m_hObject : nullptr), redraw);
}
CFont* CWnd::GetFont() const {
  return CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT)));
}
// After a successful call the region belongs to the system, and the caller must neither change nor
// delete it.
int CWnd::SetWindowRgn(HRGN region, BOOL redraw) { return ::SetWindowRgn(m_hWnd, region, redraw); }

void CWnd::Invalidate(BOOL erase) { ::InvalidateRect(m_hWnd, nullptr, erase); }
void CWnd::InvalidateRect(LPCRECT rect, BOOL erase) { ::InvalidateRect(m_hWnd, rect, erase); }
void CWnd::ValidateRect(LPCRECT rect) { ::ValidateRect(m_hWnd, rect); }
void CWnd::UpdateWindow() { ::UpdateWindow(m_hWnd); }
BOOL CWnd::RedrawWindow(LPCRECT update, CRgn* region, UINT flags) {
  return ::RedrawWindow(m_hWnd, update, region != nullptr ? static_cast<HRGN>(*region) : nullptr, flags);
}
// The device context has to be given back through ReleaseDC on the same window. The wrapper may be
// a temporary one that does not outlast the current message, so do not keep the pointer.
CDC* CWnd::GetDC() { return CDC::FromHandle(::GetDC(m_hWnd)); }
CDC* CWnd::GetWindowDC() { return CDC::FromHandle(::GetWindowDC(m_hWnd)); }
int CWnd::ReleaseDC(CDC* dc) {
  if (dc == nullptr) return 0;
  // The handle is saved first, since dc may be the very wrapper that is dropped next. Dropping it
  // before the release also means that no wrapper is left for a handle value the platform may give
  // out again.
  HDC h = dc->m_hDC;
  afx::DeviceContexts().DropTemporary(h, [](CDC* d) { d->m_hDC = d->m_hAttribDC = nullptr; });
  return ::ReleaseDC(m_hWnd, h);
}
CDC* CWnd::BeginPaint(LPPAINTSTRUCT paint) { return CDC::FromHandle(::BeginPaint(m_hWnd, paint)); }
void CWnd::EndPaint(LPPAINTSTRUCT paint) {
  // The wrapper from BeginPaint is dropped while its handle is still valid, as in ReleaseDC.
  afx::DeviceContexts().DropTemporary(paint->hdc, [](CDC* d) { d->m_hDC = d->m_hAttribDC = nullptr; });
  ::EndPaint(m_hWnd, paint);
}

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse, TIMERPROC proc) { return ::SetTimer(m_hWnd, id, elapse, proc); }
BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }
// Returns the window that had the focus before, not this one. SetCapture does the same for the
// mouse capture.
CWnd* CWnd::SetFocus() { return FromHandle(::SetFocus(m_hWnd)); }
CWnd* PASCAL CWnd::GetFocus() { return FromHandle(::GetFocus()); }
CWnd* CWnd::SetCapture() { return FromHandle(::SetCapture(m_hWnd)); }
CWnd* PASCAL CWnd::GetCapture() { return FromHandle(::GetCapture()); }
CWnd* PASCAL CWnd::GetDesktopWindow() { return FromHandle(::GetDesktopWindow()); }
CWnd* PASCAL CWnd::GetActiveWindow() { return FromHandle(::GetActiveWindow()); }

// For a popup the platform returns the owner here, not only a true parent. GetOwner asks for the
// owner alone.
CWnd* CWnd::GetParent() const { return FromHandle(::GetParent(m_hWnd)); }
CWnd* CWnd::GetOwner() const { return FromHandle(::GetWindow(m_hWnd, GW_OWNER)); }
CWnd* CWnd::GetTopLevelParent() const { return FromHandle(::GetAncestor(m_hWnd, GA_ROOT)); }
CWnd* CWnd::GetWindow(UINT command) const { return FromHandle(::GetWindow(m_hWnd, command)); }
BOOL CWnd::IsChild(const CWnd* window) const { return window != nullptr && ::IsChild(m_hWnd, window->m_hWnd); }
// A control without an object of its own comes back as a temporary wrapper of the matching control
// class, so the result for a button may be cast to CButton. A cast to a class of the program's own
// is right only for a control attached to such an object.
CWnd* CWnd::GetDlgItem(int id) const { return FromHandle(::GetDlgItem(m_hWnd, id)); }
// Delivers the bare handle and makes no wrapper, so the result may be kept as long as the control
// exists.
void CWnd::GetDlgItem(int id, HWND* hwnd) const { *hwnd = ::GetDlgItem(m_hWnd, id); }
int CWnd::GetDlgCtrlID() const { return ::GetDlgCtrlID(m_hWnd); }
int CWnd::SetDlgCtrlID(int id) { return ::SetWindowLong(m_hWnd, GWL_ID, id); }

void CWnd::CheckDlgButton(int id, UINT check) { ::CheckDlgButton(m_hWnd, id, check); }
UINT CWnd::IsDlgButtonChecked(int id) const { return ::IsDlgButtonChecked(m_hWnd, id); }
void CWnd::CheckRadioButton(int first, int last, int check) { ::CheckRadioButton(m_hWnd, first, last, check); }
void CWnd::SetDlgItemText(int id, LPCSTR text) { ::SetDlgItemText(m_hWnd, id, text); }
int CWnd::GetDlgItemText(int id, LPSTR text, int maxCount) const {
  return static_cast<int>(::GetDlgItemText(m_hWnd, id, text, maxCount));
}
int CWnd::GetDlgItemText(int id, CString& text) const {
  // A missing control empties the text and returns 0, the same result as for an empty control. The
  // CString overload sizes its buffer by the control's text, so nothing is cut to a fixed length.
  HWND item = ::GetDlgItem(m_hWnd, id);
  if (item == nullptr) {
    text.Empty();
    return 0;
  }
  FromHandle(item)->GetWindowText(text);
  return text.GetLength();
}
// A signed value travels in the unsigned result: -5 arrives as 4294967291 and must be cast to int.
// Zero can be a real value or a failure, and translated tells them apart.
UINT CWnd::GetDlgItemInt(int id, BOOL* translated, BOOL isSigned) const {
  return ::GetDlgItemInt(m_hWnd, id, translated, isSigned);
}
void CWnd::SetDlgItemInt(int id, UINT value, BOOL isSigned) { ::SetDlgItemInt(m_hWnd, id, value, isSigned); }
LRESULT CWnd::SendDlgItemMessage(int id, UINT message, WPARAM wParam, LPARAM lParam) const {
  return ::SendDlgItemMessage(m_hWnd, id, message, wParam, lParam);
}

// This and the handlers below ignore their arguments and repeat the current message through
// Default(). An override that calls its base version thereby gets the default handling with the
// message's original parameters.
int CWnd::OnCreate(LPCREATESTRUCT) { return static_cast<int>(Default()); }
void CWnd::OnDestroy() { Default(); }
void CWnd::OnNcDestroy() {
  // The window's own procedure ends first; then the object lets the handle go and may delete itself.
  Default();
  // Detaching comes after Default(), which still needs the handle. It also removes the object from
  // the map, so the check in AfxWndProc does not run PostNcDestroy a second time. PostNcDestroy
  // has to be last, because the object may no longer exist after it.
  Detach();
  PostNcDestroy();
}
void CWnd::OnClose() { Default(); }
void CWnd::OnPaint() { Default(); }
void CWnd::OnSize(UINT, int, int) { Default(); }
BOOL CWnd::OnEraseBkgnd(CDC*) { return static_cast<BOOL>(Default()); }
void CWnd::OnTimer(UINT_PTR) { Default(); }
void CWnd::OnMouseMove(UINT, CPoint) { Default(); }
void CWnd::OnLButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnLButtonUp(UINT, CPoint) { Default(); }
void CWnd::OnLButtonDblClk(UINT, CPoint) { Default(); }
void CWnd::OnRButtonDown(UINT, CPoint) { Default(); }
void CWnd::OnKeyDown(UINT, UINT, UINT) { Default(); }
void CWnd::OnKeyUp(UINT, UINT, UINT) { Default(); }
void CWnd::OnChar(UINT, UINT, UINT) { Default(); }
void CWnd::OnHScroll(UINT, UINT, CScrollBar*) { Default(); }
void CWnd::OnVScroll(UINT, UINT, CScrollBar*) { Default(); }
void CWnd::OnShowWindow(BOOL, UINT) { Default(); }
void CWnd::OnSetFocus(CWnd*) { Default(); }
void CWnd::OnKillFocus(CWnd*) { Default(); }
UINT CWnd::OnGetDlgCode() { return static_cast<UINT>(Default()); }
void CWnd::OnEnable(BOOL) { Default(); }

void CWnd::OnDrawItem(int, LPDRAWITEMSTRUCT item) {
  // Owner drawing belongs to the control: hand the request to its object.
  CWnd* control = item != nullptr ? FromHandlePermanent(item->hwndItem) : nullptr;
  // The handler gets only the decoded arguments, but the control expects the raw message, so that
  // is fetched from the message stack. Its fields are read before the call is made, and the
  // pointer is not used after it.
  const MSG* m = GetCurrentMessage();
  LRESULT r;
  if (control != nullptr && m != nullptr && control->OnChildNotify(m->message, m->wParam, m->lParam, &r)) return;
  Default();
}

// ---- Controls ------------------------------------------------------------------------------------------------

IMPLEMENT_DYNAMIC(CStatic, CWnd)
IMPLEMENT_DYNAMIC(CButton, CWnd)
IMPLEMENT_DYNAMIC(CEdit, CWnd)
IMPLEMENT_DYNAMIC(CComboBox, CWnd)
IMPLEMENT_DYNAMIC(CScrollBar, CWnd)
IMPLEMENT_DYNAMIC(CSliderCtrl, CWnd)
IMPLEMENT_DYNAMIC(CProgressCtrl, CWnd)
IMPLEMENT_DYNAMIC(CAnimateCtrl, CWnd)
IMPLEMENT_DYNAMIC(CToolTipCtrl, CWnd)

BOOL CStatic::Create(LPCSTR text, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  // The window class is the platform's, so the creation messages go to the platform's procedure
  // and CreateEx subclasses the window afterwards. A control created this way does not see its own
  // WM_CREATE; work for that moment belongs in PreSubclassWindow. The same holds for the other
  // controls below.
  return CWnd::Create(WC_STATIC, text, style, rect, parent, id);
}

BOOL CButton::Create(LPCSTR caption, DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CWnd::Create(WC_BUTTON, caption, style, rect, parent, id);
}
int CButton::GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }
void CButton::SetCheck(int check) { SendMessage(BM_SETCHECK, static_cast<WPARAM>(check)); }
UINT CButton::GetState() const { return static_cast<UINT>(SendMessage(BM_GETSTATE)); }
void CButton::SetState(BOOL highlight) { SendMessage(BM_SETSTATE, static_cast<WPARAM>(highlight)); }
// Keeps the low byte of the window style and drops the general window bits: 0x50010002 gives 2.
UINT CButton::GetButtonStyle() const { return GetStyle() & 0xFF; }
void CButton::SetButtonStyle(UINT style, BOOL redraw) { SendMessage(BM_SETSTYLE, style, redraw); }
// An owner-drawn button must override this. OnChildNotify reports the request as handled in either
// case, so with this empty version nothing is drawn.
void CButton::DrawItem(LPDRAWITEMSTRUCT) {}
// The parent's OnDrawItem brings the drawing request here, with the item structure in lParam.
// Other reflected messages go to the base version, which declines them, so the parent goes on to
// handle them itself.
BOOL CButton::OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message != WM_DRAWITEM) return CWnd::OnChildNotify(message, wParam, lParam, result);
  DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
  *result = TRUE;
  return TRUE;
}

BOOL CEdit::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CWnd::Create(WC_EDIT, "", style, rect, parent, id);
}
void CEdit::LimitText(int maxChars) { SendMessage(EM_LIMITTEXT, static_cast<WPARAM>(maxChars)); }
UINT CEdit::GetLimitText() const { return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT)); }
// The third argument has no effect. The platform reads 0 and -1 as the whole text, and a start of
// -1 as no selection.
void CEdit::SetSel(int start, int end, BOOL) {
  SendMessage(EM_SETSEL, static_cast<WPARAM>(start), static_cast<LPARAM>(end));
}
BOOL CEdit::SetReadOnly(BOOL readOnly) { return static_cast<BOOL>(SendMessage(EM_SETREADONLY, readOnly)); }
void CEdit::ReplaceSel(LPCSTR text, BOOL canUndo) {
  SendMessage(EM_REPLACESEL, canUndo, reinterpret_cast<LPARAM>(text));
}

BOOL CComboBox::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CWnd::Create(WC_COMBOBOX, "", style, rect, parent, id);
}
// Returns the new item's index, which in a sorted box need not be the last one. A failure gives a
// negative value.
int CComboBox::AddString(LPCSTR text) {
  return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
}
int CComboBox::InsertString(int index, LPCSTR text) {
  return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
}
int CComboBox::DeleteString(UINT index) { return static_cast<int>(SendMessage(CB_DELETESTRING, index)); }
void CComboBox::ResetContent() { SendMessage(CB_RESETCONTENT); }
int CComboBox::GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }
int CComboBox::GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }
int CComboBox::SetCurSel(int index) { return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index))); }
DWORD_PTR CComboBox::GetItemData(int index) const {
  return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(index)));
}
int CComboBox::SetItemData(int index, DWORD_PTR data) {
  return static_cast<int>(SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(index), static_cast<LPARAM>(data)));
}
// The platform is not told the buffer's size, so it must hold GetLBTextLen(index) + 1 characters.
int CComboBox::GetLBText(int index, LPSTR text) const {
  return static_cast<int>(SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text)));
}
void CComboBox::GetLBText(int index, CString& text) const {
  // A negative length reports an invalid index. It must be caught before it is used as a buffer
  // size, and the text is then emptied.
  int n = GetLBTextLen(index);
  if (n < 0) {
    text.Empty();
    return;
  }
  GetLBText(index, text.GetBufferSetLength(n + 1));
  text.ReleaseBuffer();
}
int CComboBox::GetLBTextLen(int index) const {
  return static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(index)));
}
int CComboBox::FindStringExact(int startAfter, LPCSTR text) const {
  return static_cast<int>(
      SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(startAfter), reinterpret_cast<LPARAM>(text)));
}
void CComboBox::ShowDropDown(BOOL show) { SendMessage(CB_SHOWDROPDOWN, show); }
BOOL CComboBox::GetDroppedState() const { return static_cast<BOOL>(SendMessage(CB_GETDROPPEDSTATE)); }

BOOL CSliderCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CWnd::Create(TRACKBAR_CLASS, "", style, rect, parent, id);
}
void CSliderCtrl::SetRange(int minimum, int maximum, BOOL redraw) {
  // The first message does not ask for a repaint, so the control is redrawn at most once, with
  // both limits in place. Separate messages also carry full integers, where a packed pair would
  // leave only 16 bits for each limit.
  SendMessage(TBM_SETRANGEMIN, FALSE, minimum);
  SendMessage(TBM_SETRANGEMAX, redraw, maximum);
}
void CSliderCtrl::SetRangeMin(int minimum, BOOL redraw) { SendMessage(TBM_SETRANGEMIN, redraw, minimum); }
void CSliderCtrl::SetRangeMax(int maximum, BOOL redraw) { SendMessage(TBM_SETRANGEMAX, redraw, maximum); }
int CSliderCtrl::GetRangeMin() const { return static_cast<int>(SendMessage(TBM_GETRANGEMIN)); }
int CSliderCtrl::GetRangeMax() const { return static_cast<int>(SendMessage(TBM_GETRANGEMAX)); }
void CSliderCtrl::GetRange(int& minimum, int& maximum) const {
  minimum = GetRangeMin();
  maximum = GetRangeMax();
}
int CSliderCtrl::GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }
// TRUE asks the control to move its thumb on the screen at once and not just to store the
// position.
void CSliderCtrl::SetPos(int position) { SendMessage(TBM_SETPOS, TRUE, position); }
int CSliderCtrl::SetLineSize(int size) { return static_cast<int>(SendMessage(TBM_SETLINESIZE, 0, size)); }
int CSliderCtrl::GetLineSize() const { return static_cast<int>(SendMessage(TBM_GETLINESIZE)); }
int CSliderCtrl::SetPageSize(int size) { return static_cast<int>(SendMessage(TBM_SETPAGESIZE, 0, size)); }
int CSliderCtrl::GetPageSize() const { return static_cast<int>(SendMessage(TBM_GETPAGESIZE)); }
void CSliderCtrl::SetTicFreq(int frequency) { SendMessage(TBM_SETTICFREQ, static_cast<WPARAM>(frequency)); }

BOOL CProgressCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CWnd::Create(PROGRESS_CLASS, "", style, rect, parent, id);
}
// Both limits are packed into one parameter, 16 bits each: 0 and 100 become 0x00640000. Larger
// ranges need SetRange32.
void CProgressCtrl::SetRange(short lower, short upper) { SendMessage(PBM_SETRANGE, 0, MAKELPARAM(lower, upper)); }
void CProgressCtrl::SetRange32(int lower, int upper) {
  SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(lower), upper);
}
// Returns the position from before the call, as OffsetPos and StepIt do.
int CProgressCtrl::SetPos(int position) { return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(position))); }
int CProgressCtrl::GetPos() const { return static_cast<int>(SendMessage(PBM_GETPOS)); }
int CProgressCtrl::OffsetPos(int delta) { return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(delta))); }
int CProgressCtrl::SetStep(int step) { return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(step))); }
int CProgressCtrl::StepIt() { return static_cast<int>(SendMessage(PBM_STEPIT)); }

BOOL CAnimateCtrl::Create(DWORD style, const RECT& rect, CWnd* parent, UINT id) {
  return CWnd::Create(ANIMATE_CLASS, "", style, rect, parent, id);
}
BOOL CAnimateCtrl::Open(LPCSTR fileName) {
  return static_cast<BOOL>(SendMessage(ACM_OPEN, 0, reinterpret_cast<LPARAM>(fileName)));
}
BOOL CAnimateCtrl::Play(UINT from, UINT to, UINT repeat) {
  // The first frame goes into the low word and the last into the high word: 2 to 10 becomes
  // 0x000A0002. A value of -1 for the last frame is cut to 0xFFFF, which the control takes as the
  // end of the clip.
  return static_cast<BOOL>(SendMessage(ACM_PLAY, repeat, MAKELPARAM(from, to)));
}
BOOL CAnimateCtrl::Stop() { return static_cast<BOOL>(SendMessage(ACM_STOP)); }
// Opening a null name is how the control is told to unload its clip.
BOOL CAnimateCtrl::Close() { return Open(nullptr); }

BOOL CToolTipCtrl::Create(CWnd* parent, DWORD style) {
  // A tooltip is a popup, so this goes to CreateEx directly; CWnd::Create would add the child
  // style. The parent given here becomes the tooltip's owner.
  return CreateEx(0, TOOLTIPS_CLASS, nullptr, WS_POPUP | style, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                  CW_USEDEFAULT, parent != nullptr ? parent->m_hWnd : nullptr, nullptr, nullptr);
}
namespace {
// The record naming a tool: a whole window by its handle with its parent as the owner, or an identifier within it.
TOOLINFO ToolOf(CWnd* window, UINT_PTR toolId) {
  // The control recognises a tool by the window handle and identifier together. Removing or
  // updating one must therefore be called with the same window and toolId as adding it. Identifier
  // 0 is reserved for the whole window and cannot name an area within one.
  TOOLINFO ti{};
  ti.cbSize = sizeof ti;
  if (toolId == 0) {
    ti.uFlags = TTF_IDISHWND;
    // The parent is looked up on each call, so a window registered as a tool should keep its
    // parent for as long as the tool exists.
    ti.hwnd = ::GetParent(window->m_hWnd);
    ti.uId = reinterpret_cast<UINT_PTR>(window->m_hWnd);
  } else {
    ti.hwnd = window->m_hWnd;
    ti.uId = toolId;
  }
  return ti;
}
}  // namespace

BOOL CToolTipCtrl::AddToolFor(HINSTANCE module, CWnd* window, LPCSTR text, LPCRECT rect, UINT_PTR toolId) {
  TOOLINFO ti = ToolOf(window, toolId);
  // With this flag the tooltip watches the tool window's mouse messages itself, and the program
  // need not pass them on through RelayEvent. It is added to the flags because the whole-window
  // flag from ToolOf must stay.
  ti.uFlags |= TTF_SUBCLASS;
  // An identified tool without a rectangle covers the client area as it is now. It does not follow
  // when the window is resized later.
  if (rect != nullptr) ti.rect = *rect;
  else if (toolId != 0) window->GetClientRect(&ti.rect);
  // The module matters when the text is given as the identifier of a string resource.
  ti.hinst = module;
  // The structure's text field is not const, although the text is only passed in here.
  ti.lpszText = const_cast<LPSTR>(text);
  return static_cast<BOOL>(SendMessage(TTM_ADDTOOL, 0, reinterpret_cast<LPARAM>(&ti)));
}
void CToolTipCtrl::DelTool(CWnd* window, UINT_PTR toolId) {
  TOOLINFO ti = ToolOf(window, toolId);
  SendMessage(TTM_DELTOOL, 0, reinterpret_cast<LPARAM>(&ti));
}
void CToolTipCtrl::UpdateTipText(LPCSTR text, CWnd* window, UINT_PTR toolId) {
  TOOLINFO ti = ToolOf(window, toolId);
  ti.lpszText = const_cast<LPSTR>(text);
  SendMessage(TTM_UPDATETIPTEXT, 0, reinterpret_cast<LPARAM>(&ti));
}
void CToolTipCtrl::Activate(BOOL activate) { SendMessage(TTM_ACTIVATE, activate); }
void CToolTipCtrl::RelayEvent(LPMSG msg) { SendMessage(TTM_RELAYEVENT, 0, reinterpret_cast<LPARAM>(msg)); }
// Setting a width also lets the tip break its text over several lines. The result is the previous
// width.
int CToolTipCtrl::SetMaxTipWidth(int width) { return static_cast<int>(SendMessage(TTM_SETMAXTIPWIDTH, 0, width)); }
void CToolTipCtrl::SetTipBkColor(COLORREF color) { SendMessage(TTM_SETTIPBKCOLOR, color); }
void CToolTipCtrl::SetTipTextColor(COLORREF color) { SendMessage(TTM_SETTIPTEXTCOLOR, color); }
// The time travels in the low word, so only 16 bits of it arrive.
void CToolTipCtrl::SetDelayTime(DWORD which, int time) { SendMessage(TTM_SETDELAYTIME, which, MAKELPARAM(time, 0)); }
int CToolTipCtrl::GetToolCount() const { return static_cast<int>(SendMessage(TTM_GETTOOLCOUNT)); }
