// ijl15 over libjpeg: being brought up.
#include <ijl15.h>

#define IJL_EXPORT extern "C" __attribute__((visibility("default")))

IJL_EXPORT IJLERR IJL_API ijlInit(JPEG_CORE_PROPERTIES* props) { return props ? IJL_OK : IJL_INVALID_ARGUMENT; }
IJL_EXPORT IJLERR IJL_API ijlRead(JPEG_CORE_PROPERTIES*, IJLIOTYPE) { return IJL_BAD_JPEG; }
IJL_EXPORT IJLERR IJL_API ijlFree(JPEG_CORE_PROPERTIES* props) { return props ? IJL_OK : IJL_INVALID_ARGUMENT; }
