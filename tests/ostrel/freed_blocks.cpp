/*
 * Searches the blocks a module frees for a 32-byte piece of a secret, forwards and backwards, then
 * frees them. The pattern and the active pointer are set before the import slot is patched, since
 * a free can arrive as soon as the slot changes. The counts are file-wide and start again with a
 * new object.
 */
#include "freed_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

namespace ostrel_test {

namespace {

using FreeFn = void(__cdecl*)(void*);

struct Watch {
    std::vector<std::uint8_t> piece;
    std::vector<std::uint8_t> backwards;
    FreeFn realFree = nullptr;
    int holding = 0;
    int freed = 0;
};
Watch* active = nullptr;
Watch watch;

void __cdecl watchedFree(void* block) {
    if (block != nullptr && active != nullptr) {
        ++active->freed;
        const auto* bytes = static_cast<const std::uint8_t*>(block);
        // The size must be asked while the block is still allocated, so before the free below.
        const std::size_t size = _msize(block);
        for (const auto* p : {&active->piece, &active->backwards}) {
            if (std::search(bytes, bytes + size, p->begin(), p->end()) != bytes + size) {
                ++active->holding;
                // A block that holds the piece in both orders still counts once.
                break;
            }
        }
    }
    (active != nullptr && active->realFree != nullptr ? active->realFree : std::free)(block);
}

}  // namespace

FreedBlocks::FreedBlocks(HMODULE module, const std::vector<std::uint8_t>& secret) {
    watch = Watch{};
    if (module == nullptr || secret.size() < 96) {
        return;
    }
    watch.piece.assign(secret.begin() + 64, secret.begin() + 96);
    watch.backwards.assign(watch.piece.rbegin(), watch.piece.rend());
    active = &watch;
    patch_.emplace(module, "msvcrt.dll", "free", reinterpret_cast<void*>(&watchedFree));
    watch.realFree = reinterpret_cast<FreeFn>(patch_->original());
    if (!patch_->patched()) {
        active = nullptr;
    }
}

FreedBlocks::~FreedBlocks() {
    patch_.reset();
    active = nullptr;
}

int FreedBlocks::holding() const { return watch.holding; }
int FreedBlocks::freed() const { return watch.freed; }

}  // namespace ostrel_test
