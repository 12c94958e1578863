// Declarations of the kernel stand-in's registry calls (filled in by the layer that implements them).
#pragma once

#include <nt/basetypes.h>
