// What the library's sources share: the maps from handles to the program's objects (permanent) and to the
// temporary wrappers made for handles nobody wrapped, and the depth of message dispatch that decides when the
// temporary ones go.
#pragma once

#include <afxwin.h>

#include <functional>
#include <unordered_map>

namespace afx {

// How deep the library is in handling window messages (0: outside every handler).
int& DispatchDepth();

// One map per kind of handle. A temporary wrapper made inside a handler lives until the outermost handler
// returns; one made outside every handler lives until the handle gets a permanent object or the process ends.
template <typename Object>
class HandleMap {
 public:
  Object* Permanent(void* handle) const {
    auto it = permanent_.find(handle);
    return it != permanent_.end() ? it->second : nullptr;
  }
  void Add(void* handle, Object* object) { permanent_[handle] = object; }
  void Remove(void* handle, Object* object) {
    auto it = permanent_.find(handle);
    if (it != permanent_.end() && it->second == object) permanent_.erase(it);
  }
  // The permanent object, else a temporary one made by `make` (which gives it the handle).
  Object* Lookup(void* handle, const std::function<Object*(void*)>& make) {
    if (handle == nullptr) return nullptr;
    if (Object* o = Permanent(handle)) return o;
    auto it = temporary_.find(handle);
    if (it != temporary_.end()) return it->second.object;
    Object* o = make(handle);
    temporary_[handle] = {o, DispatchDepth()};
    return o;
  }
  // Frees the temporary wrappers made inside handlers; `release` takes the handle out of each first.
  void FreeTemporaries(const std::function<void(Object*)>& release) {
    for (auto it = temporary_.begin(); it != temporary_.end();) {
      if (it->second.depth > 0) {
        release(it->second.object);
        delete it->second.object;
        it = temporary_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Forgets a temporary wrapper for a handle that is going away.
  void DropTemporary(void* handle, const std::function<void(Object*)>& release) {
    auto it = temporary_.find(handle);
    if (it == temporary_.end()) return;
    release(it->second.object);
    delete it->second.object;
    temporary_.erase(it);
  }

 private:
  struct Temporary {
    Object* object;
    int depth;
  };
  std::unordered_map<void*, Object*> permanent_;
  std::unordered_map<void*, Temporary> temporary_;
};

HandleMap<CWnd>& Windows();
HandleMap<CGdiObject>& GdiObjects();
HandleMap<CDC>& DeviceContexts();
// Frees the temporary wrappers of every kind (called when the outermost handler returns).
void FreeTemporaries();

}  // namespace afx
