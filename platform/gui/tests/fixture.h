// The fixture of the window system's tests: a machine with the virtual clock and no devices, a fresh window
// system, and a check that the test left no window, GDI object or device context behind.
#pragma once

#include <gtest/gtest.h>

#include <gui.h>
#include <gui/testing.h>

#include <platform/machine.h>

#include <string>

namespace gui_tests {

class GuiTest : public ::testing::Test {
 protected:
  GuiTest();
  ~GuiTest() override;

  // Where the test's PNG files go (created): <build>/test-output/gui/<suite>.<test>-<name>.png
  std::string Output(const std::string& name) const;
  // Saves the window as a PNG under the test's output folder and checks that it was written.
  void Save(HWND hwnd, const std::string& name) const;
  // A top-level test window of `width` x `height` at (x, y) whose class paints its background with `background`.
  HWND Popup(int x, int y, int width, int height, COLORREF background = RGB(255, 255, 255), DWORD style = 0);

  platform::machine::TestMachine machine_{platform::machine::TestMachine::Options{.devices = 0}};
  bool checkLeaks_ = true;

 private:
  HBRUSH background_ = nullptr;
};

// A window procedure that records the messages it receives (by name) into a journal the test reads.
struct Journal {
  std::vector<std::string> entries;
  void add(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
};
Journal& TheJournal();
LRESULT CALLBACK JournalProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
// Registers "JournalWindow" (CS_DBLCLKS) and, for the names given, records messages of windows whose text they are.
void RegisterJournalClass();

}  // namespace gui_tests
