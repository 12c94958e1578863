// The kernel interface a driver includes: types, status codes, the kernel core, executive, object manager and
// I/O manager, plus the registry, plug-and-play and power calls.
#pragma once

#include <nt/basetypes.h>
#include <nt/status.h>
#include <nt/rtl.h>
#include <nt/ke.h>
#include <nt/ex.h>
#include <nt/pnp_types.h>
#include <nt/objects.h>
#include <nt/io.h>
#include <nt/ob.h>
#include <nt/registry.h>
#include <nt/pnp.h>
#include <nt/power.h>
