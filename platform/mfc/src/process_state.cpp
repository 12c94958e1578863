// All the library keeps for the process, in one place: made at first use, freed when the library is unloaded.
#include "internal.h"

namespace afx {
namespace {

ProcessState* made = nullptr;

// A library's destructors run when it is unloaded, or at the process's end after every static object of the
// program and its modules has gone (those may still use the library while they go).
__attribute__((destructor)) void FreeProcessState() {
  delete made;
  made = nullptr;
}

}  // namespace

ProcessState& Process() {
  static ProcessState* state = made = new ProcessState();
  return *state;
}

// The temporary wrappers are the library's own; the program's objects in the permanent maps are not.
ProcessState::~ProcessState() { FreeTemporaries(0); }

}  // namespace afx
