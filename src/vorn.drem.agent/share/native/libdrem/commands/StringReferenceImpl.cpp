#include "StringReferenceImpl.h"

#include <cstdint>

#include "util.h"

namespace {

// Room for a string's bytes in a reply: the packet's length is an int.
constexpr jlong kMaxStringBytes = INT32_MAX - 64;

}  // namespace

bool StringReference_value(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jstring string = inStream_readStringRef(env, in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (string == nullptr) {
        outStream_setError(out, DremError::INVALID_STRING);
        return true;
    }
    // The standard form of a text is never longer than its modified form.
    if (JNI_FUNC_PTR(env, GetStringUTFLengthAsLong)(env, string) > kMaxStringBytes) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    const char* utf = JNI_FUNC_PTR(env, GetStringUTFChars)(env, string, nullptr);
    if (utf == nullptr) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    outStream_writeString(out, utf);
    JNI_FUNC_PTR(env, ReleaseStringUTFChars)(env, string, utf);
    return true;
}
