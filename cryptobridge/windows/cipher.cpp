// RSA encryption and decryption: the natives of CRSACipher.
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>

#include <algorithm>
#include <cstring>

#include "jni_support.h"

using namespace ostrel;

namespace {

// What a failed decryption returns, so that callers cannot tell failures apart by length.
constexpr std::size_t kFailedDecryptionSize = 48;

// Zeros of a fixed size stand in for the plaintext; the real outcome travels in the status array.
jbyteArray failedDecryption(JNIEnv* env) {
    const std::uint8_t zeros[kFailedDecryptionSize] = {};
    return newByteArray(env, zeros, sizeof(zeros));
}

// A missing status array has nowhere to take the code.
void setStatus(JNIEnv* env, jintArray status, jint value) {
    if (status != nullptr) {
        env->SetIntArrayRegion(status, 0, 1, &value);
    }
}

// No data at all: a failed encryption (KeyException), or a failed
// decryption, which as always only reports its code.
jbyteArray missingData(JNIEnv* env, jintArray status, jboolean encrypt) {
    // Encryption has no status channel to its caller, so its failure must be an exception.
    if (encrypt) {
        throwError(env, kKeyException, ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Writing to an empty status array raises an exception, and no new array may be created while
    // one is pending.
    setStatus(env, status, static_cast<jint>(ERROR_INVALID_PARAMETER));
    return env->ExceptionCheck() ? nullptr : failedDecryption(env);
}

// dataSize comes from Java separately from the array, so it is checked before a system call uses
// it as a byte count. For a 256-byte array, 0 to 256 pass.
bool checkDataSize(JNIEnv* env, jsize length, jint dataSize) {
    if (dataSize < 0 || dataSize > length) {
        throwByName(env, kArrayIndexOutOfBoundsException, "Array region out of bounds");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Works in place on one native copy of the array through a CryptoAPI key handle, which stays open
// for the caller. Encryption reads dataSize bytes, while decryption takes the array's full length.
// Failed encryption throws KeyException; failed decryption gives a code and a zero block.
JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_CRSACipher_encryptDecrypt(JNIEnv* env, jclass,
                                                                               jintArray status, jbyteArray data,
                                                                               jint dataSize, jlong key,
                                                                               jboolean encrypt) {
    if (data == nullptr) {
        return missingData(env, status, encrypt);
    }
    const jsize length = env->GetArrayLength(data);
    // The whole array is copied, not just dataSize bytes, because its length is also the room for
    // the ciphertext.
    NativeBuffer buffer = copyFromArray(env, data, length);
    if (!buffer) {
        return nullptr;
    }
    if (encrypt) {
        if (!checkDataSize(env, length, dataSize)) {
            return nullptr;
        }
        // On entry this is the plaintext length, on return the ciphertext length. With a 2048-bit
        // key, 32 bytes of data in a 256-byte array go in as 32 and come out as 256.
        DWORD produced = static_cast<DWORD>(dataSize);
        if (!CryptEncrypt(static_cast<HCRYPTKEY>(key), 0, TRUE, 0, buffer.get(), &produced,
                          static_cast<DWORD>(length))) {
            throwError(env, kKeyException, GetLastError());
            return nullptr;
        }
        // CryptoAPI gives the least significant byte first; Java wants it last.
        std::reverse(buffer.get(), buffer.get() + produced);
        return newByteArray(env, buffer.get(), produced);
    }

    // The ciphertext arrives most significant byte first, so it is turned round before CryptoAPI
    // reads it. The decrypted bytes need no reversal.
    std::reverse(buffer.get(), buffer.get() + length);
    DWORD produced = static_cast<DWORD>(length);
    const BOOL ok = CryptDecrypt(static_cast<HCRYPTKEY>(key), 0, TRUE, 0, buffer.get(), &produced);
    // The error is read at once, since the JNI calls that follow may change the thread's last
    // error.
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // The status is written on success too, so a zero there tells real plaintext from the zero
    // block.
    setStatus(env, status, static_cast<jint>(error));
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    return ok ? newByteArray(env, buffer.get(), produced) : failedDecryption(env);
}

// The CNG counterpart, with the same exceptions and status rules. CNG takes and gives RSA data
// most significant byte first, so nothing is reversed, and dataSize limits the input in both
// directions.
JNIEXPORT jbyteArray JNICALL Java_zeph_security_mscapi_CRSACipher_cngEncryptDecrypt(JNIEnv* env, jclass,
                                                                                  jintArray status,
                                                                                  jbyteArray data, jint dataSize,
                                                                                  jlong key, jboolean encrypt) {
    if (data == nullptr) {
        return missingData(env, status, encrypt);
    }
    const jsize length = env->GetArrayLength(data);
    NativeBuffer input = copyFromArray(env, data, length);
    // The order matters: if the copy failed, its exception is already pending and the size check
    // must not run and raise another.
    if (!input || !checkDataSize(env, length, dataSize)) {
        return nullptr;
    }
    // A separate output buffer of the same capacity: the result is the same
    // as in place, without relying on the provider reading all input first.
    NativeBuffer output = allocNative(env, static_cast<std::size_t>(length));
    if (!output) {
        return nullptr;
    }
    const auto cngKey = static_cast<NCRYPT_KEY_HANDLE>(key);
    DWORD produced = 0;
    if (encrypt) {
        // The array's length caps the output, so Java must pass an array at least as long as the
        // ciphertext, even for short data. CNG returns its error directly, so GetLastError is not
        // used.
        const SECURITY_STATUS result = NCryptEncrypt(cngKey, input.get(), static_cast<DWORD>(dataSize), nullptr,
                                                     output.get(), static_cast<DWORD>(length), &produced,
                                                     NCRYPT_PAD_PKCS1_FLAG);
        if (result != ERROR_SUCCESS) {
            throwError(env, kKeyException, static_cast<unsigned long>(result));
            return nullptr;
        }
        return newByteArray(env, output.get(), produced);
    }
    const SECURITY_STATUS result = NCryptDecrypt(cngKey, input.get(), static_cast<DWORD>(dataSize), nullptr,
                                                 output.get(), static_cast<DWORD>(length), &produced,
                                                 NCRYPT_PAD_PKCS1_FLAG);
    // The code is stored before the result is chosen, so both outcomes pass through the same
    // steps.
    setStatus(env, status, static_cast<jint>(result));
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    return result == ERROR_SUCCESS ? newByteArray(env, output.get(), produced) : failedDecryption(env);
}

}  // extern "C"
