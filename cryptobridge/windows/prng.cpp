// Random seeds: the natives of PRNG.
#include <windows.h>
#include <wincrypt.h>

#include "jni_support.h"

using namespace ostrel;

extern "C" {

JNIEXPORT jlong JNICALL Java_zeph_security_mscapi_PRNG_getContext(JNIEnv* env, jclass) {
    HCRYPTPROV context = 0;
    if (!CryptAcquireContextA(&context, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        throwError(env, kProviderException, GetLastError());
        return 0;
    }
    return static_cast<jlong>(context);
}

JNIEXPORT void JNICALL Java_zeph_security_mscapi_PRNG_releaseContext(JNIEnv*, jclass, jlong context) {
    if (context != 0) {
        CryptReleaseContext(static_cast<HCRYPTPROV>(context), 0);
    }
}

JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_PRNG_generateSeed(JNIEnv* env, jclass, jlong context,
                                                                       jint length, jbyteArray seed) {
    const auto provider = static_cast<HCRYPTPROV>(context);
    // Random bytes are drawn in a native copy: the caller's array changes only
    // when it is to be refilled, whatever the VM's element access does.
    if (length < 0) {
        if (seed == nullptr) {
            return nullptr;
        }
        // The copy's bytes are the extra seed material CryptGenRandom mixes
        // in; like every native buffer it is wiped when it goes.
        NativeBuffer material = copyWholeArray(env, seed);
        if (!material) {
            return nullptr;
        }
        if (!CryptGenRandom(provider, static_cast<DWORD>(material.size()), material.get())) {
            throwError(env, kProviderException, GetLastError());
        }
        return nullptr;
    }
    jbyteArray target = seed;
    if (length > 0 || seed == nullptr) {
        target = env->NewByteArray(length);
        if (target == nullptr) {
            return nullptr;
        }
    }
    const jsize size = env->GetArrayLength(target);
    NativeBuffer bytes = copyFromArray(env, target, size);
    if (!bytes) {
        return nullptr;
    }
    if (!CryptGenRandom(provider, static_cast<DWORD>(size), bytes.get())) {
        throwError(env, kProviderException, GetLastError());
        return nullptr;
    }
    env->SetByteArrayRegion(target, 0, size, reinterpret_cast<const jbyte*>(bytes.get()));
    return env->ExceptionCheck() ? nullptr : target;
}

}  // extern "C"
