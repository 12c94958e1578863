// The controls of the window system stand-in, as window classes of the system: buttons (owner-drawn ones
// included), statics, edits, drop-down lists, and the common controls (trackbar, progress bar, animation,
// tooltip) with their messages and notifications. Drawn plainly in the classic look.
#pragma once

#include <gui/types.h>

// Vocabulary shared by code that creates controls and the window procedures behind them. A control
// is made by class name and style bits, driven by messages sent to its window, and reports back to
// its parent through notification codes, scroll codes or notification records. The numbers carry
// little meaning alone: message values repeat between classes, and styles mix flags with small
// enumerations, so each must be read together with the class of the window it belongs to. The
// property sheet section builds on the same pieces, describing a sheet as one header that points
// to its pages.
#define WC_BUTTON "Button"
#define WC_STATIC "Static"
#define WC_EDIT "Edit"
#define WC_COMBOBOX "ComboBox"
#define TRACKBAR_CLASS "msctls_trackbar32"
#define PROGRESS_CLASS "msctls_progress32"
#define ANIMATE_CLASS "SysAnimate32"
#define TOOLTIPS_CLASS "tooltips_class32"
#define WC_TABCONTROL "SysTabControl32"

// ---- Buttons -------------------------------------------------------------------------------------------------

#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_RADIOBUTTON 0x00000004L
#define BS_3STATE 0x00000005L
#define BS_AUTO3STATE 0x00000006L
#define BS_GROUPBOX 0x00000007L
#define BS_AUTORADIOBUTTON 0x00000009L
#define BS_OWNERDRAW 0x0000000BL
// The low four bits hold one button kind, not separate flags, so mask first and then compare for
// equality. BS_AUTOCHECKBOX (3) would pass a bit test for BS_CHECKBOX (2), and BS_OWNERDRAW (0xB)
// contains the bits of both. BS_LEFTTEXT lies above the mask and combines with a kind.
#define BS_TYPEMASK 0x0000000FL
#define BS_LEFTTEXT 0x00000020L
#define BN_CLICKED 0
#define BN_DOUBLECLICKED 5
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_SETSTATE 0x00F3
#define BM_SETSTYLE 0x00F4
#define BM_CLICK 0x00F5
// The check state is a value in the low two bits; BST_PUSHED and BST_FOCUS are independent bits
// that BM_GETSTATE can add to it. A checked button with the focus reads 0x0009, so comparing that
// answer with BST_CHECKED fails unless it is masked with 3.
#define BST_UNCHECKED 0x0000
#define BST_CHECKED 0x0001
#define BST_INDETERMINATE 0x0002
#define BST_PUSHED 0x0004
#define BST_FOCUS 0x0008

// Owner drawing (WM_DRAWITEM, sent to the button's parent; MFC reflects it back to the button object).
#define ODT_BUTTON 4
#define ODT_COMBOBOX 3
#define ODA_DRAWENTIRE 0x0001
#define ODA_SELECT 0x0002
#define ODA_FOCUS 0x0004
#define ODS_SELECTED 0x0001
#define ODS_GRAYED 0x0002
#define ODS_DISABLED 0x0004
#define ODS_CHECKED 0x0008
#define ODS_FOCUS 0x0010
#define ODS_DEFAULT 0x0020
// WM_DRAWITEM passes this record by pointer in lParam. itemAction says what changed and itemState
// how the item must look now. Objects selected into hDC have to be swapped back before the handler
// returns, because the context is only lent for the call.
typedef struct tagDRAWITEMSTRUCT {
  UINT CtlType;
  UINT CtlID;
  UINT itemID;
  UINT itemAction;
  UINT itemState;
  HWND hwndItem;
  HDC hDC;
  RECT rcItem;
  ULONG_PTR itemData;
} DRAWITEMSTRUCT, *LPDRAWITEMSTRUCT;
// Holds for 4-byte handles and pointers only: five UINTs (20) + two handles (8) + RECT (16) +
// itemData (4) = 48. A 64-bit build stops here.
static_assert(sizeof(DRAWITEMSTRUCT) == 48);

// ---- Statics -------------------------------------------------------------------------------------------------

#define SS_LEFT 0x00000000L
#define SS_CENTER 0x00000001L
#define SS_RIGHT 0x00000002L
#define SS_ICON 0x00000003L
#define SS_BLACKRECT 0x00000004L
#define SS_GRAYRECT 0x00000005L
#define SS_WHITERECT 0x00000006L
#define SS_BLACKFRAME 0x00000007L
#define SS_GRAYFRAME 0x00000008L
#define SS_WHITEFRAME 0x00000009L
#define SS_SIMPLE 0x0000000BL
#define SS_LEFTNOWORDWRAP 0x0000000CL
#define SS_BITMAP 0x0000000EL
#define SS_ETCHEDFRAME 0x00000012L
// Five bits are needed because SS_ETCHEDFRAME is 0x12; a four-bit mask like the button's would
// reduce it to 2, which is SS_RIGHT.
#define SS_TYPEMASK 0x0000001FL
#define SS_NOPREFIX 0x00000080L
#define SS_NOTIFY 0x00000100L
#define SS_CENTERIMAGE 0x00000200L
#define SS_SUNKEN 0x00001000L
#define STM_SETIMAGE 0x0172
#define STM_GETIMAGE 0x0173
#define IMAGE_BITMAP 0

// ---- Edits ---------------------------------------------------------------------------------------------------

#define ES_LEFT 0x0000L
#define ES_CENTER 0x0001L
#define ES_RIGHT 0x0002L
#define ES_MULTILINE 0x0004L
#define ES_UPPERCASE 0x0008L
#define ES_PASSWORD 0x0020L
#define ES_AUTOHSCROLL 0x0080L
#define ES_READONLY 0x0800L
#define ES_WANTRETURN 0x1000L
#define ES_NUMBER 0x2000L
// Edit notifications reach the parent in the high word of WM_COMMAND's wParam, with the control's
// id in the low word.
#define EN_SETFOCUS 0x0100
#define EN_KILLFOCUS 0x0200
#define EN_CHANGE 0x0300
#define EN_UPDATE 0x0400
#define EN_MAXTEXT 0x0501
#define EM_GETSEL 0x00B0
#define EM_SETSEL 0x00B1
#define EM_GETMODIFY 0x00B8
#define EM_SETMODIFY 0x00B9
#define EM_LIMITTEXT 0x00C5
// Both names are the same number, so a switch can't have a case for each.
#define EM_SETLIMITTEXT EM_LIMITTEXT
#define EM_SETREADONLY 0x00CF
#define EM_GETLIMITTEXT 0x00D5
#define EM_REPLACESEL 0x00C2

// ---- Combo boxes ---------------------------------------------------------------------------------------------

#define CBS_SIMPLE 0x0001L
#define CBS_DROPDOWN 0x0002L
// Equal to CBS_SIMPLE | CBS_DROPDOWN, so the kind has to be compared on the low two bits as a
// whole; testing the CBS_DROPDOWN bit alone also accepts a drop-down list.
#define CBS_DROPDOWNLIST 0x0003L
#define CBS_SORT 0x0100L
#define CBS_HASSTRINGS 0x0200L
#define CBS_NOINTEGRALHEIGHT 0x0400L
#define CBN_SELCHANGE 1
#define CBN_DBLCLK 2
#define CBN_SETFOCUS 3
#define CBN_KILLFOCUS 4
#define CBN_DROPDOWN 7
#define CBN_CLOSEUP 8
#define CBN_SELENDOK 9
// CB_GETCURSEL also answers this when nothing is selected, so check for it before using the result
// as an index.
#define CB_ERR (-1)
#define CB_ERRSPACE (-2)
#define CB_GETCURSEL 0x0147
#define CB_ADDSTRING 0x0143
#define CB_DELETESTRING 0x0144
#define CB_GETCOUNT 0x0146
#define CB_GETLBTEXT 0x0148
#define CB_GETLBTEXTLEN 0x0149
#define CB_INSERTSTRING 0x014A
#define CB_RESETCONTENT 0x014B
#define CB_FINDSTRINGEXACT 0x0158
#define CB_SETCURSEL 0x014E
#define CB_SHOWDROPDOWN 0x014F
#define CB_GETITEMDATA 0x0150
#define CB_SETITEMDATA 0x0151
#define CB_GETDROPPEDSTATE 0x0157

// ---- Trackbar ------------------------------------------------------------------------------------------------

#define TBS_AUTOTICKS 0x0001
#define TBS_VERT 0x0002
#define TBS_HORZ 0x0000
#define TBS_BOTH 0x0008
#define TBS_NOTICKS 0x0010
// Messages from WM_USER up are private to a window class and overlap: WM_USER + 1 is
// TBM_GETRANGEMIN for a trackbar, PBM_SETRANGE for a progress bar and TTM_ACTIVATE for a tooltip.
// Sent to the wrong kind of window, a message is taken for another one.
#define TBM_GETPOS (WM_USER)
#define TBM_GETRANGEMIN (WM_USER + 1)
#define TBM_GETRANGEMAX (WM_USER + 2)
#define TBM_SETPOS (WM_USER + 5)
// Packs minimum and maximum into the two 16-bit halves of lParam; wider limits need
// TBM_SETRANGEMIN and TBM_SETRANGEMAX.
#define TBM_SETRANGE (WM_USER + 6)
#define TBM_SETRANGEMIN (WM_USER + 7)
#define TBM_SETRANGEMAX (WM_USER + 8)
#define TBM_SETPAGESIZE (WM_USER + 21)
#define TBM_GETPAGESIZE (WM_USER + 22)
#define TBM_SETLINESIZE (WM_USER + 23)
#define TBM_GETLINESIZE (WM_USER + 24)
#define TBM_SETTICFREQ (WM_USER + 20)
// These equal the SB_ codes below from 0 to 8, so one WM_HSCROLL or WM_VSCROLL handler can serve
// trackbars and scroll bars. The high word of wParam carries a position only with TB_THUMBPOSITION
// and TB_THUMBTRACK; for the other codes ask with TBM_GETPOS.
#define TB_LINEUP 0
#define TB_LINEDOWN 1
#define TB_PAGEUP 2
#define TB_PAGEDOWN 3
#define TB_THUMBPOSITION 4
#define TB_THUMBTRACK 5
#define TB_TOP 6
#define TB_BOTTOM 7
#define TB_ENDTRACK 8

// Scroll codes (WM_HSCROLL, WM_VSCROLL).
#define SB_LINEUP 0
#define SB_LINELEFT 0
#define SB_LINEDOWN 1
#define SB_LINERIGHT 1
#define SB_PAGEUP 2
#define SB_PAGEDOWN 3
#define SB_THUMBPOSITION 4
#define SB_THUMBTRACK 5
#define SB_TOP 6
#define SB_BOTTOM 7
#define SB_ENDSCROLL 8

// ---- Progress bar --------------------------------------------------------------------------------------------

#define PBS_SMOOTH 0x01
#define PBM_SETRANGE (WM_USER + 1)
#define PBM_SETPOS (WM_USER + 2)
#define PBM_DELTAPOS (WM_USER + 3)
#define PBM_SETSTEP (WM_USER + 4)
#define PBM_STEPIT (WM_USER + 5)
// Takes the limits as full 32-bit values in wParam and lParam, where PBM_SETRANGE squeezes both
// into the 16-bit halves of lParam.
#define PBM_SETRANGE32 (WM_USER + 6)
#define PBM_GETRANGE (WM_USER + 7)
#define PBM_GETPOS (WM_USER + 8)

// ---- Animation -----------------------------------------------------------------------------------------------

#define ACS_CENTER 0x0001
#define ACS_TRANSPARENT 0x0002
#define ACS_AUTOPLAY 0x0004
#define ACM_OPENA (WM_USER + 100)
#define ACM_OPEN ACM_OPENA
#define ACM_PLAY (WM_USER + 101)
#define ACM_STOP (WM_USER + 102)

// ---- Tooltip -------------------------------------------------------------------------------------------------

#define TTS_ALWAYSTIP 0x01
#define TTS_NOPREFIX 0x02
// Changes the meaning of TOOLINFO's uId from an application-chosen number to a window handle.
#define TTF_IDISHWND 0x0001
#define TTF_CENTERTIP 0x0002
#define TTF_SUBCLASS 0x0010
#define TTDT_AUTOMATIC 0
#define TTDT_RESHOW 1
#define TTDT_AUTOPOP 2
#define TTDT_INITIAL 3
#define TTM_ACTIVATE (WM_USER + 1)
#define TTM_SETDELAYTIME (WM_USER + 3)
#define TTM_ADDTOOLA (WM_USER + 4)
#define TTM_ADDTOOL TTM_ADDTOOLA
#define TTM_DELTOOLA (WM_USER + 5)
#define TTM_DELTOOL TTM_DELTOOLA
#define TTM_RELAYEVENT (WM_USER + 7)
#define TTM_GETTOOLCOUNT (WM_USER + 13)
#define TTM_UPDATETIPTEXTA (WM_USER + 12)
#define TTM_UPDATETIPTEXT TTM_UPDATETIPTEXTA
#define TTM_SETTIPBKCOLOR (WM_USER + 19)
#define TTM_SETTIPTEXTCOLOR (WM_USER + 20)
#define TTM_GETDELAYTIME (WM_USER + 21)
#define TTM_GETTIPBKCOLOR (WM_USER + 22)
#define TTM_SETMAXTIPWIDTH (WM_USER + 24)
#define TTM_GETMAXTIPWIDTH (WM_USER + 25)
#define TTM_POP (WM_USER + 28)
// hwnd and uId together identify a tool, so later messages about it must repeat the pair used when
// it was added.
typedef struct tagTOOLINFOA {
  UINT cbSize;
  UINT uFlags;
  HWND hwnd;
  UINT_PTR uId;
  RECT rect;
  HINSTANCE hinst;
  LPSTR lpszText;
  LPARAM lParam;
} TOOLINFOA, TOOLINFO, *LPTOOLINFOA, *LPTOOLINFO;
static_assert(sizeof(TOOLINFO) == 44);
// A marker, not an address: compare lpszText with it before reading any text through the pointer.
#define LPSTR_TEXTCALLBACKA ((LPSTR)-1L)

// Stands first in longer notification records, as in PSHNOTIFY below, so a WM_NOTIFY handler can
// read lParam as NMHDR, check code, and only then cast to the full type.
typedef struct tagNMHDR {
  HWND hwndFrom;
  UINT_PTR idFrom;
  UINT code;
} NMHDR, *LPNMHDR;

// ---- Tabs (the property sheet's) -----------------------------------------------------------------------------

#define TCM_FIRST 0x1300
#define TCM_GETCURSEL (TCM_FIRST + 11)
#define TCM_SETCURSEL (TCM_FIRST + 12)
#define TCM_GETITEMCOUNT (TCM_FIRST + 4)
#define TCM_INSERTITEMA (TCM_FIRST + 7)
// Negative, while NMHDR's code is unsigned: the comparison converts -551 to 4294966745. Storing
// code in a wider signed type first would break the match.
#define TCN_SELCHANGE (-551)
#define TCN_SELCHANGING (-552)
#define TCIF_TEXT 0x0001
// mask says which of the other fields are valid; pszText counts only with TCIF_TEXT.
typedef struct tagTCITEMA {
  UINT mask;
  DWORD dwState;
  DWORD dwStateMask;
  LPSTR pszText;
  int cchTextMax;
  int iImage;
  LPARAM lParam;
} TCITEMA, TCITEM;

#define ICC_WIN95_CLASSES 0x000000FF
typedef struct tagINITCOMMONCONTROLSEX {
  DWORD dwSize;
  DWORD dwICC;
} INITCOMMONCONTROLSEX, *LPINITCOMMONCONTROLSEX;
// The common controls are always there; these only answer TRUE.
WINUSERAPI VOID WINAPI InitCommonControls(VOID);
WINUSERAPI BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce);

// The delays a tooltip uses by default (ms): it shows after hovering kInitial, hides after kAutoPop.
namespace gui::tooltip {
inline constexpr UINT kInitialDelay = 500;
inline constexpr UINT kAutoPopDelay = 5000;
}  // namespace gui::tooltip

// ---- Property sheets -----------------------------------------------------------------------------------------

struct DIALOG_TEMPLATE;
#define PSP_DEFAULT 0x00000000
#define PSP_DLGINDIRECT 0x00000001
#define PSP_USETITLE 0x00000008
#define PSP_USECALLBACK 0x00000080
#define PSH_DEFAULT 0x00000000
#define PSH_PROPTITLE 0x00000001
#define PSH_PROPSHEETPAGE 0x00000008
#define PSH_NOAPPLYNOW 0x00000080
#define PSH_USECALLBACK 0x00000100
#define PSH_MODELESS 0x00000400
// Unsigned arithmetic wraps by design: 0U - 200U is 4294967096, and the codes count down from
// there, so PSN_APPLY is 4294967094. This matches the unsigned code of NMHDR without a cast.
#define PSN_FIRST (0U - 200U)
#define PSN_SETACTIVE (PSN_FIRST - 0)
#define PSN_KILLACTIVE (PSN_FIRST - 1)
#define PSN_APPLY (PSN_FIRST - 2)
#define PSN_RESET (PSN_FIRST - 3)
#define PSM_SETCURSEL (WM_USER + 101)
#define PSM_CHANGED (WM_USER + 104)
#define PSM_UNCHANGED (WM_USER + 109)
#define PSM_PRESSBUTTON (WM_USER + 113)
#define PSM_GETTABCONTROL (WM_USER + 116)
#define PSM_GETCURRENTPAGEHWND (WM_USER + 118)
#define PSBTN_OK 1
#define PSBTN_APPLYNOW 4
#define PSBTN_CANCEL 5
#define ID_APPLY_NOW 0x3021
typedef struct _PSHNOTIFY {
  NMHDR hdr;
  LPARAM lParam;
} PSHNOTIFY, *LPPSHNOTIFY;

// Because WM_INITDIALOG hands the page dialog this record, its own lParam is the way to pass
// private data to the dialog procedure.
typedef struct _PROPSHEETPAGEA {
  DWORD dwSize;
  DWORD dwFlags;
  HINSTANCE hInstance;
  // dwFlags decides which member is read, so setting pResource without PSP_DLGINDIRECT makes the
  // pointer be taken for a resource name.
  union {
    LPCSTR pszTemplate;                // a dialog resource of hInstance
    const DIALOG_TEMPLATE* pResource;  // PSP_DLGINDIRECT
  };
  union {
    HICON hIcon;
    LPCSTR pszIcon;
  };
  LPCSTR pszTitle;  // the tab's text with PSP_USETITLE, else the template's caption
  INT_PTR(CALLBACK* pfnDlgProc)(HWND, UINT, WPARAM, LPARAM);
  LPARAM lParam;
  UINT(CALLBACK* pfnCallback)(HWND, UINT, struct _PROPSHEETPAGEA*);
  UINT* pcRefParent;
} PROPSHEETPAGEA, PROPSHEETPAGE, *LPPROPSHEETPAGEA;
typedef const PROPSHEETPAGEA* LPCPROPSHEETPAGEA;
// Ten 4-byte slots, each union counting as one; new fields or 8-byte pointers break the sum.
static_assert(sizeof(PROPSHEETPAGEA) == 40);

typedef struct _PROPSHEETHEADERA {
  DWORD dwSize;
  DWORD dwFlags;
  HWND hwndParent;
  HINSTANCE hInstance;
  union {
    HICON hIcon;
    LPCSTR pszIcon;
  };
  LPCSTR pszCaption;
  UINT nPages;
  union {
    // Counts from 0, so a zeroed header opens on the first page.
    UINT nStartPage;
    LPCSTR pStartPage;
  };
  LPCPROPSHEETPAGEA ppsp;  // PSH_PROPSHEETPAGE: an array of nPages pages
  int(CALLBACK* pfnCallback)(HWND, UINT, LPARAM);
} PROPSHEETHEADERA, PROPSHEETHEADER, *LPPROPSHEETHEADERA;
typedef const PROPSHEETHEADERA* LPCPROPSHEETHEADERA;
static_assert(sizeof(PROPSHEETHEADERA) == 40);

// A sheet of tabbed pages over OK, Cancel (and Apply unless PSH_NOAPPLYNOW). A page's dialog is made the first
// time it is shown (WM_INITDIALOG's lParam is its PROPSHEETPAGE); switching tabs sends PSN_KILLACTIVE to the old
// page (a nonzero DWL_MSGRESULT keeps it), hides it (WM_SHOWWINDOW FALSE), then PSN_SETACTIVE to the new page and
// shows it (WM_SHOWWINDOW TRUE). OK sends PSN_KILLACTIVE to the current page and PSN_APPLY to every page made;
// Cancel sends PSN_RESET to every page made. Modal: 1 after OK, 0 after Cancel, -1 on failure; PSH_MODELESS: the
// sheet's window.
WINUSERAPI INT_PTR WINAPI PropertySheetA(LPCPROPSHEETHEADERA header);
WINUSERAPI INT_PTR WINAPI PropertySheet(LPCPROPSHEETHEADERA header);
