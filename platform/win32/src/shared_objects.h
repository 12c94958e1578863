// Machine-wide named blocks of memory, the ground of named mutexes and shared data sections: one file per name
// under the machine root, mapped by every process that uses the name. Not exported.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace platform::win32::internal {

// One process's mapping of a named block; shared by every user of the name in the process (counted).
struct SharedBlock;

// Maps the block `kind`/`name` of `size` data bytes, creating it when no live process has it (then its data is
// zero-filled and `initialise` runs on it). `on_attach` (may be empty) runs with the data and whether the block is
// new, while no other process can attach or detach, so that it can take what a creator takes atomically. NULL
// with the last error set on failure (ERROR_INVALID_PARAMETER for a size other than the block's).
SharedBlock* attach_shared_block(const std::string& kind, const std::string& name, size_t size,
                                 const std::function<void(void* data)>& initialise,
                                 const std::function<void(void* data, bool created)>& on_attach = nullptr);
// Drops one use; the process unmaps the block at its last use, and the block's file goes with the machine's last.
void detach_shared_block(SharedBlock* block);
void* shared_block_data(SharedBlock* block);

}  // namespace platform::win32::internal
