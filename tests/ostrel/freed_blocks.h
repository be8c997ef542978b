// Looks at every block a module gives back to the C run-time's heap: while
// a FreedBlocks lives, the module's free() is routed through its import
// table to a check of the block's bytes, then to the real free().
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "import_slot.h"

namespace ostrel_test {

class FreedBlocks {
public:
    // Watches for `secret` (bytes 64 to 95 of it, in either byte order:
    // the first bytes of a block may be the allocator's own).
    FreedBlocks(HMODULE module, const std::vector<std::uint8_t>& secret);
    ~FreedBlocks();
    FreedBlocks(const FreedBlocks&) = delete;
    FreedBlocks& operator=(const FreedBlocks&) = delete;

    bool watching() const { return patch_ && patch_->patched(); }
    // Blocks the module freed while they still held the secret.
    int holding() const;
    // Blocks the module freed at all.
    int freed() const;

private:
    std::optional<ImportPatch> patch_;
};

}  // namespace ostrel_test
