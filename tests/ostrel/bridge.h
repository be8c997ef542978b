// The bridge's natives, bound by their exported names from ostrel.dll (or
// from a copy of it, which has its own trace switch).
#pragma once

#include <windows.h>
#include <jni.h>

#include <string>

namespace ostrel_test {

struct Natives {
    // CKeyStore
    void (*loadKeysOrCertificateChains)(JNIEnv*, jobject, jstring, jint);
    void (*storeCertificate)(JNIEnv*, jobject, jstring, jstring, jbyteArray, jint, jlong, jlong);
    void (*removeCertificate)(JNIEnv*, jobject, jstring, jstring, jbyteArray, jint);
    jobject (*storePrivateKey)(JNIEnv*, jobject, jstring, jbyteArray, jstring, jint);
    void (*destroyKeyContainer)(JNIEnv*, jobject, jstring);
    void (*removeCngKey)(JNIEnv*, jobject, jlong);
    jbyteArray (*generateRSAPrivateKeyBlob)(JNIEnv*, jobject, jint, jbyteArray, jbyteArray, jbyteArray, jbyteArray,
                                            jbyteArray, jbyteArray, jbyteArray, jbyteArray);
    // CSignature
    jbyteArray (*signHash)(JNIEnv*, jclass, jboolean, jbyteArray, jint, jstring, jlong, jlong);
    jboolean (*verifySignedHash)(JNIEnv*, jclass, jbyteArray, jint, jstring, jbyteArray, jint, jlong, jlong);
    jbyteArray (*signCngHash)(JNIEnv*, jclass, jint, jbyteArray, jint, jint, jstring, jlong, jlong);
    jboolean (*verifyCngSignedHash)(JNIEnv*, jclass, jint, jbyteArray, jint, jbyteArray, jint, jint, jstring, jlong,
                                    jlong);
    jobject (*importPublicKey)(JNIEnv*, jclass, jstring, jbyteArray, jint);
    jobject (*importECPublicKey)(JNIEnv*, jclass, jstring, jbyteArray, jint);
    jbyteArray (*generatePublicKeyBlob)(JNIEnv*, jclass, jint, jbyteArray, jbyteArray);
    // CRSACipher
    jbyteArray (*encryptDecrypt)(JNIEnv*, jclass, jintArray, jbyteArray, jint, jlong, jboolean);
    jbyteArray (*cngEncryptDecrypt)(JNIEnv*, jclass, jintArray, jbyteArray, jint, jlong, jboolean);
    // CKeyPairGenerator$RSA
    jobject (*generateCKeyPair)(JNIEnv*, jclass, jstring, jint, jstring);
    // CPublicKey, CPublicKey$CRSAPublicKey
    jbyteArray (*getPublicKeyBlob)(JNIEnv*, jobject, jlong, jlong);
    jbyteArray (*getExponent)(JNIEnv*, jobject, jbyteArray);
    jbyteArray (*getModulus)(JNIEnv*, jobject, jbyteArray);
    // CKey
    void (*cleanUp)(JNIEnv*, jclass, jlong, jlong);
    jstring (*getContainerName)(JNIEnv*, jclass, jlong);
    jstring (*getKeyType)(JNIEnv*, jclass, jlong);
    // PRNG
    jlong (*getContext)(JNIEnv*, jclass);
    void (*releaseContext)(JNIEnv*, jclass, jlong);
    jbyteArray (*generateSeed)(JNIEnv*, jclass, jlong, jint, jbyteArray);
};

// The library beside the test program; throws std::runtime_error naming
// the first export that is missing.
const Natives& bridge();

// A copy of the library loaded with CAPI_TRACE set, so that its trace
// switch is on while the one of bridge() stays off.
const Natives& tracedBridge();

// Runs `body` with the C runtime's standard output captured.
std::string captureStdout(void (*body)(void*), void* context);

template <typename F>
std::string captureStdout(F&& f) {
    return captureStdout([](void* c) { (*static_cast<F*>(c))(); }, &f);
}

}  // namespace ostrel_test
