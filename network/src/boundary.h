// The one way in: every export of the library runs its body through
// guarded(), so that no C++ exception unwinds into the virtual machine or
// into another native library.  tests/net/check_boundary.sh holds every
// export to it.
#pragma once

#include <jni.h>

#include <new>
#include <type_traits>

#include "zephrt.h"

namespace boundary {

// An exception escaped a body: the Java error it stands for, unless the
// body left one pending already.  No environment: nothing to raise.
inline void raise(JNIEnv* env, bool outOfMemory) noexcept {
    if (env == nullptr || env->ExceptionCheck()) {
        return;
    }
    if (outOfMemory) {
        RtThrowOutOfMemory(env, "Native heap allocation failed");
    } else {
        RtThrowInternalError(env, "Unexpected failure in the network library");
    }
}

}  // namespace boundary

// The body's result, or `failure` after an exception.
template <typename Body, typename R = std::invoke_result_t<Body&>>
R guarded(JNIEnv* env, std::type_identity_t<R> failure, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        boundary::raise(env, true);
    } catch (...) {
        boundary::raise(env, false);
    }
    return failure;
}

template <typename Body>
void guarded(JNIEnv* env, Body&& body) noexcept {
    try {
        body();
    } catch (const std::bad_alloc&) {
        boundary::raise(env, true);
    } catch (...) {
        boundary::raise(env, false);
    }
}
