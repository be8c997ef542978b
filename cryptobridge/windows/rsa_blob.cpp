/*
 * Packs the big numbers of an RSA key, handed over as Java arrays, into one key blob and returns
 * it as a new Java array. Which numbers are present decides between a public and a private blob,
 * and that choice fixes the size before anything is written.
 */
#include <windows.h>
#include <wincrypt.h>

#include <optional>

#include "jni_support.h"
#include "keyblob.h"

namespace ostrel {

jbyteArray buildRsaKeyBlob(JNIEnv* env, jint bits, jbyteArray modulus, jbyteArray publicExponent,
                           jbyteArray privateExponent, jbyteArray primeP, jbyteArray primeQ,
                           jbyteArray exponentP, jbyteArray exponentQ, jbyteArray coefficient) {
    if (bits < 0) {
        throwError(env, kInvalidKeyException, static_cast<unsigned long>(NTE_BAD_LEN));
        return nullptr;
    }
    // The numbers are copied into native buffers, which are wiped when they
    // go, and so is the blob: the private components never sit in freed memory.
    NativeBuffer copies[8];
    // The order here is the index order used by optional() and by the initialiser of numbers
    // below, so all three change together.
    const jbyteArray arrays[8] = {modulus, publicExponent, privateExponent, primeP,
                                  primeQ,  exponentP,      exponentQ,       coefficient};
    for (std::size_t i = 0; i < 8; ++i) {
        copies[i] = copyWholeArray(env, arrays[i]);
        if (!copies[i]) {
            return nullptr;
        }
    }
    auto optional = [&](std::size_t i) -> std::optional<Bytes> {
        // Absence is judged by the Java reference, not by the copy, so a missing number stays
        // distinct from an empty one.
        if (arrays[i] == nullptr) {
            return std::nullopt;
        }
        return copies[i].bytes();
    };
    const RsaNumbers numbers{copies[0].bytes(), copies[1].bytes(), optional(2), optional(3),
                             optional(4),       optional(5),       optional(6), optional(7)};

    const std::size_t size = rsaKeyBlobSize(bits, numbers.isPrivate());
    NativeBuffer blob = allocNative(env, size);
    if (!blob) {
        return nullptr;
    }
    // The fill gets the same size as the allocation, which bounds what it may write.
    switch (fillRsaKeyBlob({blob.get(), size}, bits, numbers)) {
    case BlobStatus::ok:
        return newByteArray(env, blob.get(), size);
    case BlobStatus::exponentTooLong:
        throwError(env, kInvalidKeyException, static_cast<unsigned long>(NTE_BAD_TYPE));
        return nullptr;
    case BlobStatus::doesNotFit:
        break;
    }
    return nullptr;
}

}  // namespace ostrel
