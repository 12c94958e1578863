// The fixture of the class library's tests: a machine with the virtual clock and no devices, a fresh window
// system, resources of a test module that the library finds as the program's own, and checks that a test left
// no window, GDI object or device context behind.
#pragma once

#include <gtest/gtest.h>

#include <afxwin.h>
#include <gui/testing.h>

#include <platform/machine.h>

#include <string>
#include <vector>

namespace mfc_tests {

// The module handle the test's resources are registered under.
inline HINSTANCE const kTestModule = reinterpret_cast<HINSTANCE>(0x5A000000);

class MfcTest : public ::testing::Test {
 protected:
  MfcTest();
  ~MfcTest() override;
  // Saves the window as <build>/test-output/mfc/<suite>.<test>-<name>.png and checks that it was written.
  void Save(HWND hwnd, const std::string& name) const;

  platform::machine::TestMachine machine_{platform::machine::TestMachine::Options{.devices = 0}};
};

// What the test classes record, in order.
std::vector<std::string>& Events();
// The screen position of a window's client centre, or of a client point.
POINT Centre(HWND hwnd);
POINT At(HWND hwnd, int x, int y);
// Input queued for a modal loop (which takes it on its next turn).
void Press(int vk);
void ClickAt(POINT p);

}  // namespace mfc_tests
