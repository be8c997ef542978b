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
    ByteElements n(env, modulus), e(env, publicExponent), d(env, privateExponent), p(env, primeP),
        q(env, primeQ), dp(env, exponentP), dq(env, exponentQ), c(env, coefficient);
    if (!n || !e || !d || !p || !q || !dp || !dq || !c) {
        return nullptr;
    }
    auto optional = [](const ByteElements& elements) -> std::optional<Bytes> {
        if (elements.isNull()) {
            return std::nullopt;
        }
        return elements.bytes();
    };
    const RsaNumbers numbers{n.bytes(),   e.bytes(),   optional(d),  optional(p),
                             optional(q), optional(dp), optional(dq), optional(c)};

    const std::size_t size = rsaKeyBlobSize(bits, numbers.isPrivate());
    NativeBuffer blob = allocNative(env, size);
    if (!blob) {
        return nullptr;
    }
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
