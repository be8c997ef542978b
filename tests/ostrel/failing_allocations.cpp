/*
 * Numbers a module's malloc, calloc and realloc calls in one sequence and answers null to the
 * chosen one. The replacements ask the shared counter first, then call the function the import
 * slot held before. They are plain functions with no object of their own, so the counter is
 * file-wide and one FailingAllocations may live at a time.
 */
#include "failing_allocations.h"

#include <cstddef>
#include <cstdlib>

namespace ostrel_test {

namespace {

struct Counter {
    int failing = 0;
    int calls = 0;
    bool refused = false;
    void*(__cdecl* realMalloc)(std::size_t) = nullptr;
    void*(__cdecl* realCalloc)(std::size_t, std::size_t) = nullptr;
    void*(__cdecl* realRealloc)(void*, std::size_t) = nullptr;

    bool refuse() {
        // The count goes up before it is compared: with failing = 2 the first call passes, the
        // second is refused and the third passes again.
        if (++calls != failing) {
            return false;
        }
        refused = true;
        return true;
    }
};
Counter counter;

void* __cdecl countedMalloc(std::size_t size) {
    return counter.refuse() ? nullptr : counter.realMalloc(size);
}

void* __cdecl countedCalloc(std::size_t count, std::size_t size) {
    return counter.refuse() ? nullptr : counter.realCalloc(count, size);
}

void* __cdecl countedRealloc(void* block, std::size_t size) {
    return counter.refuse() ? nullptr : counter.realRealloc(block, size);
}

template <typename Fn>
Fn originalOf(const std::optional<ImportPatch>& patch, Fn fallback) {
    return patch->patched() ? reinterpret_cast<Fn>(patch->original()) : fallback;
}

}  // namespace

FailingAllocations::FailingAllocations(HMODULE module, int failing) {
    counter = Counter{};
    counter.failing = failing;
    // The C run-time's own functions stand in first, so that a call arriving between a patch and
    // the line after it has something to go to.
    counter.realMalloc = &std::malloc;
    counter.realCalloc = &std::calloc;
    counter.realRealloc = &std::realloc;
    malloc_.emplace(module, "msvcrt.dll", "malloc", reinterpret_cast<void*>(&countedMalloc));
    counter.realMalloc = originalOf(malloc_, counter.realMalloc);
    calloc_.emplace(module, "msvcrt.dll", "calloc", reinterpret_cast<void*>(&countedCalloc));
    counter.realCalloc = originalOf(calloc_, counter.realCalloc);
    realloc_.emplace(module, "msvcrt.dll", "realloc", reinterpret_cast<void*>(&countedRealloc));
    counter.realRealloc = originalOf(realloc_, counter.realRealloc);
}

FailingAllocations::~FailingAllocations() {
    realloc_.reset();
    calloc_.reset();
    malloc_.reset();
}

bool FailingAllocations::watching() const { return malloc_->patched(); }
int FailingAllocations::calls() const { return counter.calls; }
bool FailingAllocations::refused() const { return counter.refused; }

}  // namespace ostrel_test
