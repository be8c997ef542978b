// Looks at every block a module gives back to the C run-time's heap: while
// a FreedBlocks lives, the module's free() is routed through its import
// table to a check of the block's bytes, then to the real free().
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ostrel_test {

class FreedBlocks {
public:
    // Watches for `secret` (bytes 64 to 95 of it, in either byte order:
    // the first bytes of a block may be the allocator's own).
    FreedBlocks(HMODULE module, const std::vector<std::uint8_t>& secret);
    ~FreedBlocks();
    FreedBlocks(const FreedBlocks&) = delete;
    FreedBlocks& operator=(const FreedBlocks&) = delete;

    bool watching() const { return slot_ != nullptr; }
    // Blocks the module freed while they still held the secret.
    int holding() const;
    // Blocks the module freed at all.
    int freed() const;

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

}  // namespace ostrel_test
