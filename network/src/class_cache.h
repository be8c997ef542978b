// Tables of class and member lookups that fill the library's JNI caches.
// A group is one table; its done-flag is set only when every lookup of the
// table succeeded, so a group that failed is looked up again on the next
// call.  Concurrent first calls may both fill a group: they store identical
// values.
#pragma once

#include <jni.h>

#include <atomic>
#include <span>

namespace jcache {

using DoneFlag = std::atomic<bool>;

enum class Kind : unsigned char { Class, GivenClass, Field, StaticField, Method, StaticMethod };

// Classes of a group are numbered; a member lookup names its owner by number.
constexpr int kMaxClasses = 8;

struct Lookup {
    Kind kind;
    int cls;
    const char* name = nullptr;
    const char* sig = nullptr;
    jclass* keep = nullptr;  // a class kept as a global reference
    jfieldID* field = nullptr;
    jmethodID* method = nullptr;
};

// FindClass; the class is released after the group unless `keep` is given.
constexpr Lookup findClass(int cls, const char* name, jclass* keep = nullptr) {
    return {.kind = Kind::Class, .cls = cls, .name = name, .keep = keep};
}
// The class the native was called on (the `given` argument of fill).
constexpr Lookup givenClass(int cls, jclass* keep) {
    return {.kind = Kind::GivenClass, .cls = cls, .keep = keep};
}
constexpr Lookup field(int cls, const char* name, const char* sig, jfieldID* out) {
    return {.kind = Kind::Field, .cls = cls, .name = name, .sig = sig, .field = out};
}
constexpr Lookup staticField(int cls, const char* name, const char* sig, jfieldID* out) {
    return {.kind = Kind::StaticField, .cls = cls, .name = name, .sig = sig, .field = out};
}
constexpr Lookup method(int cls, const char* name, const char* sig, jmethodID* out) {
    return {.kind = Kind::Method, .cls = cls, .name = name, .sig = sig, .method = out};
}
constexpr Lookup staticMethod(int cls, const char* name, const char* sig, jmethodID* out) {
    return {.kind = Kind::StaticMethod, .cls = cls, .name = name, .sig = sig, .method = out};
}

// Runs the lookups in order and stops at the first failure, which leaves the
// virtual machine's exception pending and returns false; the global
// references this call made are then released again.
bool fill(JNIEnv* env, std::span<const Lookup> lookups, jclass given = nullptr);

// fill unless `done` is set; sets `done` on success.
bool fillOnce(JNIEnv* env, DoneFlag& done, std::span<const Lookup> lookups,
              jclass given = nullptr);

}  // namespace jcache
