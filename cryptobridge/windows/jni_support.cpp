/*
 * Turns native failures into Java exceptions and moves bytes, strings and handles across JNI.
 * Failures are mostly signalled by a null result with a Java exception pending, so callers return
 * at once instead of raising another. Byte buffers come from one allocator whose type wipes them
 * on destruction, while the array and string holders tie JVM access to a scope. A null Java
 * reference is a valid state for the holders, distinct from a failed read.
 */
#include "jni_support.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <cwchar>

#include "message.h"

namespace ostrel {

namespace {

constexpr DWORD kMaxSystemText = 500;

// Null when the system has no text for the code.
const char* systemText(unsigned long code, char (&buffer)[kMaxSystemText + 1]) {
    // No inserts: a text with %1 and no arguments must not be expanded.
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   code, 0, buffer, kMaxSystemText, nullptr);
    if (n == 0) {
        return nullptr;
    }
    // FormatMessageA returns the length without the terminator; the clamp keeps the index inside
    // the 501-byte buffer whatever it returns.
    buffer[n < kMaxSystemText ? n : kMaxSystemText] = '\0';
    return buffer;
}

}  // namespace

void throwByName(JNIEnv* env, const char* className, const char* message) {
    jclass cls = env->FindClass(className);
    // When the class is not found, FindClass has already left its own exception pending, so
    // nothing more is thrown.
    if (cls != nullptr) {
        env->ThrowNew(cls, message);
        env->DeleteLocalRef(cls);
    }
}

void throwError(JNIEnv* env, const char* className, unsigned long code) {
    char buffer[kMaxSystemText + 1];
    // The message array is a temporary that lives until the full expression ends, so data() stays
    // valid throughout the call.
    throwByName(env, className, errorMessage(code, systemText(code, buffer)).data());
}

void throwErrorWithText(JNIEnv* env, const char* className, const char* prefix, unsigned long code) {
    char buffer[kMaxSystemText + 1];
    throwByName(env, className, prefixedErrorMessage(prefix, code, systemText(code, buffer)).data());
}

void wipe(void* data, std::size_t size) { SecureZeroMemory(data, size); }

NativeBuffer allocNative(JNIEnv* env, std::size_t size) {
    // malloc(0) may return null, which would look like a failure; asking for one byte keeps an
    // empty buffer distinguishable from a failed one.
    NativeBuffer buffer(static_cast<std::uint8_t*>(std::malloc(size ? size : 1)), size);
    if (!buffer) {
        throwByName(env, kOutOfMemoryError, "Native memory allocation failed");
    }
    return buffer;
}

NativeBuffer copyFromArray(JNIEnv* env, jbyteArray array, jint size, std::size_t capacity) {
    // A null array counts as length 0, so it passes with size 0 and is rejected with any other
    // size.
    const jsize length = array ? env->GetArrayLength(array) : 0;
    if (size < 0 || size > length) {
        throwByName(env, kArrayIndexOutOfBoundsException, "Array region out of bounds");
        return nullptr;
    }
    const std::size_t bytes = static_cast<std::size_t>(size);
    NativeBuffer buffer = allocNative(env, capacity > bytes ? capacity : bytes);
    if (!buffer) {
        return nullptr;
    }
    // Only the tail needs zeroing, because the copy below fills the rest: size 3 with capacity 8
    // clears bytes 3 to 7.
    if (capacity > bytes) {
        std::memset(buffer.get() + bytes, 0, capacity - bytes);
    }
    if (size > 0) {
        env->GetByteArrayRegion(array, 0, size, reinterpret_cast<jbyte*>(buffer.get()));
        if (env->ExceptionCheck()) {
            return nullptr;
        }
    }
    return buffer;
}

NativeBuffer copyWholeArray(JNIEnv* env, jbyteArray array) {
    return copyFromArray(env, array, array ? env->GetArrayLength(array) : 0);
}

jbyteArray newByteArray(JNIEnv* env, const void* data, std::size_t size) {
    jbyteArray array = env->NewByteArray(static_cast<jsize>(size));
    if (array != nullptr && size > 0) {
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(size), static_cast<const jbyte*>(data));
        if (env->ExceptionCheck()) {
            env->DeleteLocalRef(array);
            return nullptr;
        }
    }
    return array;
}

jobject newKeyObject(JNIEnv* env, const char* className, const char* ofSignature, jstring algorithm, jlong first,
                     jlong second, jint keySize) {
    LocalRef<jclass> cls(env, env->FindClass(className));
    if (!cls) {
        return nullptr;
    }
    jmethodID of = env->GetStaticMethodID(cls.get(), "of", ofSignature);
    if (of == nullptr) {
        return nullptr;
    }
    jobject key = env->CallStaticObjectMethod(cls.get(), of, algorithm, first, second, keySize);
    // The result is not usable after a throw. The two handles are not closed here, so on null the
    // caller still has to release them.
    return env->ExceptionCheck() ? nullptr : key;
}

WideText ansiToWide(JNIEnv* env, const char* text) {
    // Length -1 makes the count include the terminator, so "abc" gives 4 and the result needs no
    // separate termination.
    const int count = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (count <= 0) {
        return nullptr;
    }
    WideText wide = allocNativeArray<wchar_t>(env, static_cast<std::size_t>(count));
    // A failed conversion returns null with no Java exception, unlike a failed allocation; callers
    // tell the two apart with ExceptionCheck.
    if (wide && MultiByteToWideChar(CP_ACP, 0, text, -1, wide.get(), count) != count) {
        return nullptr;
    }
    return wide;
}

WideChars::WideChars(JNIEnv* env, jstring string) : string_(string) {
    if (string_ == nullptr) {
        return;
    }
    const jsize length = env->GetStringLength(string_);
    text_ = allocNativeArray<wchar_t>(env, static_cast<std::size_t>(length) + 1);
    if (!text_) {
        return;
    }
    // The cast relies on wchar_t being 16 bits wide on Windows, the same as jchar. GetStringRegion
    // is given no room for a terminator, so it is added below.
    env->GetStringRegion(string_, 0, length, reinterpret_cast<jchar*>(text_.get()));
    if (env->ExceptionCheck()) {
        text_.reset();
        return;
    }
    text_[length] = L'\0';
    length_ = static_cast<std::size_t>(length);
}

bool WideChars::holdsNul() const {
    // wcslen stops at the first U+0000: a five-character string with one at index 2 measures 2,
    // not 5.
    return text_ && std::wcslen(text_.get()) != length_;
}

bool checkContainerName(JNIEnv* env, const WideChars& name, const char* className, const char* prefix) {
    if (!name) {
        return false;
    }
    // A null Java string also lands in the error branch, since its length stays 0.
    if (!name.empty() && !name.holdsNul()) {
        return true;
    }
    const auto code = static_cast<unsigned long>(NTE_BAD_KEYSET_PARAM);
    if (prefix != nullptr) {
        throwErrorWithText(env, className, prefix, code);
    } else {
        throwError(env, className, code);
    }
    return false;
}

ByteElements::ByteElements(JNIEnv* env, jbyteArray array) : env_(env), array_(array) {
    if (array_ != nullptr) {
        length_ = env_->GetArrayLength(array_);
        elements_ = env_->GetByteArrayElements(array_, nullptr);
    }
}

ByteElements::~ByteElements() {
    if (elements_ != nullptr) {
        // JNI_ABORT frees the elements without writing them back, which fits read-only use.
        env_->ReleaseByteArrayElements(array_, elements_, JNI_ABORT);
    }
}

UtfChars::UtfChars(JNIEnv* env, jstring string) : env_(env), string_(string) {
    if (string_ != nullptr) {
        chars_ = env_->GetStringUTFChars(string_, nullptr);
    }
}

UtfChars::~UtfChars() {
    if (chars_ != nullptr) {
        env_->ReleaseStringUTFChars(string_, chars_);
    }
}

}  // namespace ostrel
