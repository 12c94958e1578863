// Declarations of the kernel stand-in's power calls (filled in by the layer that implements them).
#pragma once

#include <nt/basetypes.h>
