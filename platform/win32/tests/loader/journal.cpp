// The journal's one instance in the process.
#include "journal.h"

#include <mutex>

namespace {
// One mutex guards the entry list, so threads can append while a test takes entries; the swap
// empties the list under that same lock.
std::mutex journalLock;
std::vector<std::string> journalEntries;
}  // namespace

void JournalAdd(const std::string& entry) {
  std::lock_guard<std::mutex> lock(journalLock);
  journalEntries.push_back(entry);
}

std::vector<std::string> JournalTake() {
  std::lock_guard<std::mutex> lock(journalLock);
  std::vector<std::string> taken;
  taken.swap(journalEntries);
  return taken;
}
