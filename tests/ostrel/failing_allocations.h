// Makes one native allocation of a module fail: while a FailingAllocations
// lives, the module's malloc, calloc and realloc go through its import
// table to a counter that answers null to the chosen call and hands every
// other one to the C run-time.  Run once with none failing to learn how
// many allocations a call makes, then once for each of them.
#pragma once

#include <windows.h>

#include <optional>

#include "import_slot.h"

namespace ostrel_test {

class FailingAllocations {
public:
    // `failing`: the allocation to fail, counting from 1; 0 fails none.
    FailingAllocations(HMODULE module, int failing);
    ~FailingAllocations();
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;

    bool watching() const;
    // Allocations the module asked for so far.
    int calls() const;
    // Whether the chosen allocation came (and was refused).
    bool refused() const;

private:
    std::optional<ImportPatch> malloc_, calloc_, realloc_;
};

}  // namespace ostrel_test
