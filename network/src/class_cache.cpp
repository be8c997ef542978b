/*
 * Resolves a table of JNI class and member lookups in one pass, writing each result through the
 * pointer its row carries. Class rows fill a numbered array of owners and member rows take their
 * class from it, so a class row has to come before the members that use its number. Local
 * references found here live only for the pass, while a class that a row asks to keep gets a
 * global reference. Callers with a done-flag go through fillOnce, which skips the pass once the
 * flag is set.
 */
#include "class_cache.h"

#include <array>

namespace jcache {

namespace {

// Local class references of one fill, released on every path.
class LocalClasses {
public:
    explicit LocalClasses(JNIEnv* env) : env_(env) {}
    // DeleteLocalRef is among the JNI calls allowed while an exception is pending, so this also
    // works after a failed lookup.
    ~LocalClasses() {
        for (jclass c : local_) {
            if (c != nullptr) {
                env_->DeleteLocalRef(c);
            }
        }
    }
    LocalClasses(const LocalClasses&) = delete;
    LocalClasses& operator=(const LocalClasses&) = delete;

    jclass& operator[](int i) { return local_[static_cast<size_t>(i)]; }

private:
    JNIEnv* env_;
    std::array<jclass, kMaxClasses> local_{};
};

}  // namespace

bool fill(JNIEnv* env, std::span<const Lookup> lookups, jclass given) {
    LocalClasses classes(env);
    std::array<jclass, kMaxClasses> owners{};
    size_t done = 0;
    bool ok = true;
    for (; done < lookups.size() && ok; ++done) {
        const Lookup& l = lookups[done];
        if (l.cls < 0 || l.cls >= kMaxClasses) {
            ok = false;
            break;
        }
        jclass owner = owners[static_cast<size_t>(l.cls)];
        switch (l.kind) {
        case Kind::Class:
            classes[l.cls] = env->FindClass(l.name);
            owners[static_cast<size_t>(l.cls)] = classes[l.cls];
            break;
        case Kind::GivenClass:
            // Bypasses `classes`, because the reference in `given` belongs to the caller and the
            // destructor must not delete it.
            owners[static_cast<size_t>(l.cls)] = given;
            break;
        case Kind::Field:
            *l.field = owner != nullptr ? env->GetFieldID(owner, l.name, l.sig) : nullptr;
            ok = *l.field != nullptr;
            // Goes on to ++done, so a failing member row is still counted: a failure at row 2 ends
            // the loop with done at 3.
            continue;
        case Kind::StaticField:
            *l.field = owner != nullptr ? env->GetStaticFieldID(owner, l.name, l.sig) : nullptr;
            ok = *l.field != nullptr;
            continue;
        case Kind::Method:
            *l.method = owner != nullptr ? env->GetMethodID(owner, l.name, l.sig) : nullptr;
            ok = *l.method != nullptr;
            continue;
        case Kind::StaticMethod:
            *l.method = owner != nullptr ? env->GetStaticMethodID(owner, l.name, l.sig) : nullptr;
            ok = *l.method != nullptr;
            continue;
        }
        // A class lookup.
        jclass found = owners[static_cast<size_t>(l.cls)];
        ok = found != nullptr;
        if (ok && l.keep != nullptr) {
            *l.keep = static_cast<jclass>(env->NewGlobalRef(found));
            ok = *l.keep != nullptr;
        }
    }
    if (ok) {
        return true;
    }
    for (size_t i = 0; i < done; ++i) {
        const Lookup& l = lookups[i];
        if (l.keep != nullptr && *l.keep != nullptr) {
            env->DeleteGlobalRef(*l.keep);
            *l.keep = nullptr;
        }
    }
    return false;
}

bool fillOnce(JNIEnv* env, DoneFlag& done, std::span<const Lookup> lookups, jclass given) {
    if (done.load(std::memory_order_acquire)) {
        return true;
    }
    if (!fill(env, lookups, given)) {
        return false;
    }
    // Pairs with the acquire load above: a thread that reads true also sees the IDs and references
    // that fill stored.
    done.store(true, std::memory_order_release);
    return true;
}

}  // namespace jcache
