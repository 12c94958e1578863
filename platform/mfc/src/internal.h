// What the library's sources share: the maps from handles to the program's objects (permanent) and to the
// temporary wrappers made for handles nobody wrapped, the depth of message dispatch that decides when the
// temporary ones go, and the one place that holds all the library keeps for the process.
#pragma once

#include <afxwin.h>

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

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
  // Frees the temporary wrappers made at dispatch depth `fromDepth` or deeper (by default those made inside
  // handlers; 0 frees them all); `release` takes the handle out of each first.
  void FreeTemporaries(const std::function<void(Object*)>& release, int fromDepth = 1) {
    for (auto it = temporary_.begin(); it != temporary_.end();) {
      if (it->second.depth >= fromDepth) {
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

// An object whose window is being created.
struct Creation {
  CWnd* window;
  bool attached;  // its window has reached it (after which the object may also have gone with the window)
};

// Everything the library keeps for the whole process. It is made at first use and freed when the library itself
// is unloaded (which happens with the last module built on it, after that module's own statics have gone), so
// that nothing a module's windows, dialogs or classes left in it outlives the library.
struct ProcessState {
  ~ProcessState();
  HandleMap<CWnd> windows;
  HandleMap<CGdiObject> gdiObjects;
  HandleMap<CDC> deviceContexts;
  std::vector<Creation> creating;        // the objects whose windows are being created, innermost last
  std::vector<MSG> currentMessages;      // the message each nesting level of dispatch is handling
  std::deque<std::string> classNames;    // names of the window classes the library registered (stable addresses)
  std::map<std::string, const CRuntimeClass*> serialClasses;  // serialisable classes by name
};
ProcessState& Process();

inline HandleMap<CWnd>& Windows() { return Process().windows; }
inline HandleMap<CGdiObject>& GdiObjects() { return Process().gdiObjects; }
inline HandleMap<CDC>& DeviceContexts() { return Process().deviceContexts; }
// Frees the temporary wrappers of every kind made at `fromDepth` or deeper (by default when the outermost handler
// returns: those made inside handlers).
void FreeTemporaries(int fromDepth = 1);

}  // namespace afx
