// A journal shared by a loader test and the fixture modules it loads: entry points write what they were called
// with, the test takes the entries in order.
#pragma once

#include <string>
#include <vector>

#define JOURNAL_API __attribute__((visibility("default")))

JOURNAL_API void JournalAdd(const std::string& entry);
// The entries written since the last call, oldest first.
JOURNAL_API std::vector<std::string> JournalTake();
