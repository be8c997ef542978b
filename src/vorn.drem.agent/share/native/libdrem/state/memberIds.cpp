#include "memberIds.h"

#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace {

// A standard mutex is enough: nothing inside calls into the virtual
// machine, so no thread can be suspended while it holds it.
struct IdSet {
    std::mutex lock;
    std::unordered_set<uintptr_t> ids;

    void note(const void* id) {
        if (id == nullptr) return;
        std::lock_guard guard(lock);
        ids.insert(reinterpret_cast<uintptr_t>(id));
    }
    bool knows(const void* id) {
        if (id == nullptr) return false;
        std::lock_guard guard(lock);
        return ids.count(reinterpret_cast<uintptr_t>(id)) != 0;
    }
};

IdSet& methods() {
    static IdSet* set = new IdSet();  // never destroyed: agent threads may outlive static destructors
    return *set;
}

IdSet& fields() {
    static IdSet* set = new IdSet();
    return *set;
}

}  // namespace

void memberIds_noteMethod(jmethodID method) { methods().note(method); }
bool memberIds_isKnownMethod(jmethodID method) { return methods().knows(method); }
void memberIds_noteField(jfieldID field) { fields().note(field); }
bool memberIds_isKnownField(jfieldID field) { return fields().knows(field); }
