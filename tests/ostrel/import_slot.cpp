/*
 * Finds the pointer through which a loaded module calls an imported function, and swaps it. The
 * search walks the import directory of the module's PE image in memory; the constructor keeps the
 * old pointer and the destructor writes it back.
 */
#include "import_slot.h"

#include <cstring>

namespace ostrel_test {

namespace {

void** importSlot(HMODULE module, const char* dll, const char* function) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) {
            continue;
        }
        // The two tables run in parallel: the loader has overwritten the slots with addresses, so
        // the names are read from the other table.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries no name to compare.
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
    // The page of the import table may be read-only, so it is made writable for the one store and
    // then gets its former protection back.
    VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old);
    *slot = value;
    VirtualProtect(slot, sizeof(void*), old, &old);
}

}  // namespace

ImportPatch::ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement) {
    slot_ = module != nullptr ? importSlot(module, dll, function) : nullptr;
    if (slot_ != nullptr) {
        original_ = *slot_;
        put(slot_, replacement);
    }
}

ImportPatch::~ImportPatch() {
    if (slot_ != nullptr) {
        put(slot_, original_);
    }
}

}  // namespace ostrel_test
