// The list of records a family has handed to its callers.
#include "services.h"

#include <algorithm>

void HandleList::Add(const void* record) {
  std::lock_guard<std::mutex> hold(lock_);
  records_.push_back(record);
}

bool HandleList::Remove(const void* record) {
  std::lock_guard<std::mutex> hold(lock_);
  auto found = std::find(records_.begin(), records_.end(), record);
  if (found == records_.end()) return false;
  records_.erase(found);
  return true;
}

bool HandleList::Contains(const void* record) {
  if (record == nullptr) return false;
  std::lock_guard<std::mutex> hold(lock_);
  return std::find(records_.begin(), records_.end(), record) != records_.end();
}

void* HandleList::TakeAny() {
  std::lock_guard<std::mutex> hold(lock_);
  if (records_.empty()) return nullptr;
  const void* record = records_.back();
  records_.pop_back();
  return const_cast<void*>(record);
}
