// Shared data sections: the stand-in for a module's data section marked shared, which every process that loads
// the module sees as one copy. Here a module asks for its block by name when it attaches and gives it back when
// it detaches. The block is shared by every process using the same machine root, zero-filled when the first of
// them maps it, and fresh again once all have unmapped it (a process that dies unmaps it too).
#pragma once

#include <win32/types.h>

namespace platform::win32 {

// Maps the section `name` (a file-name-safe text, e.g. "QDC518u.shared") of `size` bytes; NULL with the last
// error set when it cannot (ERROR_INVALID_PARAMETER for an empty name or size, or a size other than the one the
// section already has). A process maps a name once at a time: mapping it again gives the same block, counted.
PLATFORM_API void* map_shared_section(const char* name, size_t size);
// Gives back one mapping of the block map_shared_section returned.
PLATFORM_API void unmap_shared_section(void* block);

}  // namespace platform::win32
