// The two modeless progress dialogs: the status panel shown over the browsing window while pictures are
// downloaded or transferred (a progress bar, a title and an "n of m" count drawn onto it, Abort), and the upload
// dialog shown while one camera object is read block by block (an animation, a message line, a progress bar,
// Cancel). Neither stops the work: each raises a flag that the working loop polls. Window thread only.
#pragma once

#include <afxwin.h>

#include <string>

class CStatusPanel : public CDialog {
 public:
  explicit CStatusPanel(HWND parent);
  ~CStatusPanel() override;

  // Creates the modeless panel over the parent given at construction; false when it cannot be made.
  bool Create();
  HWND Progress() const { return m_progress.GetSafeHwnd(); }
  void SetRange(int low, int high);
  void SetPos(int position);

  // Draws a string of the string table as the title, left of the progress bar's left edge; the point just after.
  POINT DrawTitle(UINT stringId);
  // Draws "done of total" at (x, y) on a light grey ground.
  void DrawCount(int x, int y, int total, int done);
  void DrawPercent(int x, int y, int value);
  void DrawCountPercent(int x, int y, int total, int done, int value);

  bool Aborted() const { return m_aborted != 0; }

 protected:
  BOOL OnInitDialog() override;
  afx_msg void OnAbort() { m_aborted = 1; }
  afx_msg void OnPaint();
  DECLARE_MESSAGE_MAP()

 private:
  // The text on a light grey ground at (x, y).
  void DrawBoxedText(int x, int y, const std::string& text);
  // The title and the count last drawn: the panel keeps them so that a repaint (when a window that covered the
  // panel goes away) does not wipe them out.
  struct DrawnText {
    std::string text;
    int x = 0, y = 0;
    bool boxed = false;
  };
  static void DrawText(HDC dc, const DrawnText& drawn);

  HWND m_parent;
  CProgressCtrl m_progress;
  int m_aborted = 0;
  DrawnText m_title;
  DrawnText m_count;
};

class CUploadDialog : public CDialog {
 public:
  explicit CUploadDialog(HWND parent);
  ~CUploadDialog() override;

  // Keeps the range and the title and creates the modeless dialog; false when it cannot be made.
  bool Create(int range, const std::string& title, HWND parent);
  void SetTitle(const std::string& text);
  void StepIt();
  void Hide();
  bool ShouldContinue() const { return m_continue != 0; }

 protected:
  void DoDataExchange(CDataExchange* dx) override;
  BOOL OnInitDialog() override;
  // Cancel, its button and the Escape key only ask the read to stop: the dialog stays open.
  void OnCancel() override { m_continue = 0; }
  afx_msg void OnCancelButton() { OnCancel(); }
  afx_msg void OnPaint();
  DECLARE_MESSAGE_MAP()

 private:
  HWND m_parent;
  CProgressCtrl m_progress;
  CAnimateCtrl m_animation;
  WORD m_range = 0;
  std::string m_title;
  int m_continue = 1;
};

// Dispatches every message waiting in the thread's queue and returns when it is empty. Keys for `dialog` go
// through the dialog manager first, so that Escape reaches its Cancel.
void PumpMessages(HWND dialog = nullptr);

// The animation the upload dialog plays: the Windows folder + "\TWAIN_32\Zelto\filemove.avi".
std::string UploadAnimationPath();
