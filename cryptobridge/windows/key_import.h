// Key blobs imported into a CryptoAPI provider and handed to Java.
#pragma once

#include <jni.h>

#include <cstdint>
#include <span>

#include "handles.h"
#include "jni_support.h"

namespace ostrel {

// Imports the blob into the provider and hands both to
// `<className>.of(algorithm, provider, key, keySize)`; the Java object owns
// them from then on.  Null with an exception pending (a failed import is a
// KeyStoreException); the provider then stays the caller's.
jobject importCapiKeyObject(JNIEnv* env, CryptProvider& provider, std::span<const std::uint8_t> blob,
                            const char* className, const char* ofSignature, jstring algorithm, jint keySize);

}  // namespace ostrel
