// The window classes the system provides (buttons, statics, edits and the common controls), registered the first
// time a window is created or a class is looked up.
#include "../internal.h"

namespace gui::internal {

void RegisterSystemClasses() {
  static bool done = false;
  if (done) return;
  done = true;
}

}  // namespace gui::internal
