#include "memberIds.h"

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "util.h"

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

// Field identifiers, each with a weak reference of the class that declares
// it when the field is static (null for an instance field, whose
// identifier is its place in an object and names no block).  The calls
// into the virtual machine are made outside the lock; the references are
// never deleted, so a copy taken under the lock stays good.
struct FieldSet {
    std::mutex lock;
    std::unordered_map<uintptr_t, jweak> ids;

    bool find(jfieldID field, jweak* declaring) {
        std::lock_guard guard(lock);
        auto it = ids.find(reinterpret_cast<uintptr_t>(field));
        if (it == ids.end()) return false;
        *declaring = it->second;
        return true;
    }
    void put(jfieldID field, jweak declaring) {
        std::lock_guard guard(lock);
        ids[reinterpret_cast<uintptr_t>(field)] = declaring;
    }
};

IdSet& methods() {
    static IdSet* set = new IdSet();  // never destroyed: agent threads may outlive static destructors
    return *set;
}

FieldSet& fields() {
    static FieldSet* set = new FieldSet();
    return *set;
}

constexpr jint kStatic = 0x0008;

}  // namespace

void memberIds_noteMethod(jmethodID method) { methods().note(method); }
bool memberIds_isKnownMethod(jmethodID method) { return methods().knows(method); }

void memberIds_noteField(jfieldID field, jclass declaring) {
    if (field == nullptr) return;
    JNIEnv* env = getEnv();
    jint modifiers = 0;
    bool isStatic = declaring != nullptr &&
                    JVMTI_FUNC_PTR(jvmti(), GetFieldModifiers)(jvmti(), declaring, field, &modifiers) ==
                        JVMTI_ERROR_NONE &&
                    (modifiers & kStatic) != 0;
    jweak known = nullptr;
    bool found = fields().find(field, &known);
    if (!isStatic) {
        if (!found) fields().put(field, nullptr);
        return;
    }
    // The same identifier again of the same class, the usual case; a
    // class's freed identifier may come back as one of another class.
    if (found && known != nullptr && JNI_FUNC_PTR(env, IsSameObject)(env, known, declaring)) return;
    jweak weak = JNI_FUNC_PTR(env, NewWeakGlobalRef)(env, declaring);
    if (weak != nullptr) fields().put(field, weak);
}

bool memberIds_isKnownField(jfieldID field) {
    if (field == nullptr) return false;
    jweak declaring = nullptr;
    if (!fields().find(field, &declaring)) return false;
    if (declaring == nullptr) return true;
    JNIEnv* env = getEnv();
    return !JNI_FUNC_PTR(env, IsSameObject)(env, declaring, nullptr);
}
