// A scripted TWAIN application: it opens the source manager from its window, picks a data source, negotiates the
// capabilities it was given, enables the source (with or without its window), runs its message loop handing every
// message to the source, and takes each announced picture by the negotiated mechanism (native, memory or file)
// into a bitmap file, until no picture is pending. Every triplet's return code (and condition code when it
// failed) is printed.
#pragma once

#include <twain/twain.h>

#include <string>
#include <utility>
#include <vector>

namespace twainapp {

// One step of the click script: a left click at a screen point, with Control held when `control`.
struct Click {
  int x = 0, y = 0;
  bool control = false;
};

struct Options {
  std::string source;                                  // product name; empty: the first source found
  std::vector<std::pair<std::string, std::string>> sets;  // capability name, value
  std::vector<std::string> gets;                       // capability names
  bool showUi = true;
  std::vector<Click> clicks;                           // clicked in turn, one each time the loop is idle
  std::string outputFolder;                            // Linux folder for the pictures
  std::string uiPng;  // screen saved as PNG once the source's window is up, before the script's last click
  unsigned timeoutMs = 60000;                          // the whole session's limit
  int batches = 1;                                     // batches taken before the application closes the source
};

struct Result {
  int pictures = 0;          // bitmap files written
  int failures = 0;          // triplets that failed where they should not
  bool timedOut = false;
  std::vector<std::string> files;
};

// The identifier of a capability by name ("ICAP_XFERMECH"), or 0.
TW_UINT16 CapabilityId(const std::string& name);

// Runs one session in the already booted machine.
Result Run(const Options& options);

}  // namespace twainapp
