/*
 * Redirects one import of a loaded module: the constructor saves the pointer in the module's slot
 * for msvcrt.dll's free and puts watchedFree there, and the destructor writes the saved pointer
 * back. In between, a block freed through that slot is searched for a 32-byte piece of the secret,
 * forwards and backwards, and then passed to the real function. The hook reaches the piece and the
 * counts through the file-level active pointer, so one FreedBlocks can watch at a time.
 */
#include "freed_blocks.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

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

void __cdecl watchedFree(void* block) {
    if (block != nullptr && active != nullptr) {
        ++active->freed;
        const auto* bytes = static_cast<const std::uint8_t*>(block);
        // The search has to come before the release, after which the bytes may no longer be read;
        // _msize supplies the length that free() is not given.
        const std::size_t size = _msize(block);
        for (const auto* p : {&active->piece, &active->backwards}) {
            if (std::search(bytes, bytes + size, p->begin(), p->end()) != bytes + size) {
                ++active->holding;
                // A block holding the piece in both orders still counts once.
                break;
            }
        }
    }
    (active != nullptr ? active->realFree : std::free)(block);
}

// The import table slot through which `module` calls `function` of `dll`.
void** importSlot(HMODULE module, const char* dll, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) {
            continue;
        }
        // The loader overwrites FirstThunk with addresses, while OriginalFirstThunk keeps the
        // names, so the two arrays are walked in step.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

void put(void** slot, void* value) {
    DWORD old = 0;
    // Import tables are usually read-only once loaded, so the page is opened for the write and
    // then given its old protection.
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
    *slot = value;
    VirtualProtect(slot, sizeof(void*), old, &old);
}

Watch watch;

}  // namespace

FreedBlocks::FreedBlocks(HMODULE module, const std::vector<std::uint8_t>& secret) {
    watch = Watch{};
    watch.piece.assign(secret.begin() + 64, secret.begin() + 96);
    watch.backwards.assign(watch.piece.rbegin(), watch.piece.rend());
    slot_ = module != nullptr && secret.size() >= 96 ? importSlot(module, "msvcrt.dll", "free") : nullptr;
    if (slot_ != nullptr) {
        original_ = *slot_;
        // realFree and active are set before the slot changes, because the hook may run as soon as
        // it does.
        watch.realFree = reinterpret_cast<FreeFn>(original_);
        active = &watch;
        put(slot_, reinterpret_cast<void*>(&watchedFree));
    }
}

FreedBlocks::~FreedBlocks() {
    if (slot_ != nullptr) {
        put(slot_, original_);
        active = nullptr;
    }
}

int FreedBlocks::holding() const { return watch.holding; }
int FreedBlocks::freed() const { return watch.freed; }

}  // namespace ostrel_test
