/*
 * Turns a raw key blob into a Java key object: the blob becomes an exportable key in the given
 * provider, and both handles then go to a Java factory method.
 */
#include "key_import.h"

#include <windows.h>
#include <wincrypt.h>

namespace ostrel {

jobject importCapiKeyObject(JNIEnv* env, CryptProvider& provider, std::span<const std::uint8_t> blob,
                            const char* className, const char* ofSignature, jstring algorithm, jint keySize) {
    CryptKey key;
    if (!CryptImportKey(provider.get(), blob.data(), static_cast<DWORD>(blob.size()), 0, CRYPT_EXPORTABLE,
                        key.addressof())) {
        throwError(env, kKeyStoreException, GetLastError());
        return nullptr;
    }
    jobject result = newKeyObject(env, className, ofSignature, algorithm, static_cast<jlong>(provider.get()),
                                  static_cast<jlong>(key.get()), keySize);
    // Ownership moves only once a Java object exists; on null the key is destroyed here.
    if (result != nullptr) {
        key.release();
        provider.release();
    }
    return result;
}

}  // namespace ostrel
