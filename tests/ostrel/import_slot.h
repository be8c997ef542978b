// A module's call of one imported function, redirected for the life of the
// object: the import table slot through which the module calls it is
// pointed at another function and put back at the end.
#pragma once

#include <windows.h>

namespace ostrel_test {

class ImportPatch {
public:
    // Patches nothing when the module does not import the function by name.
    ImportPatch(HMODULE module, const char* dll, const char* function, void* replacement);
    ~ImportPatch();
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    bool patched() const { return slot_ != nullptr; }
    // What the slot held before: the function the module called.
    void* original() const { return original_; }

private:
    void** slot_ = nullptr;
    void* original_ = nullptr;
};

}  // namespace ostrel_test
