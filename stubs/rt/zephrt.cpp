// Stand-in for the core runtime library's helpers.
#define ZEPHRT_BUILD
#include "zephrt.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The thread's last error as text without the trailing line break, or empty.
std::string lastErrorText(DWORD code) {
    // Code 0 means no error, and the empty text lets the caller leave the suffix out.
    if (code == 0) {
        return {};
    }
    char* text = nullptr;
    // The system allocates the buffer, which LocalFree must release. IGNORE_INSERTS leaves
    // placeholders such as %1 as they are, since no arguments are passed for them.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string result;
    if (n != 0 && text != nullptr) {
        result.assign(text, n);
        while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) {
            result.pop_back();
        }
    }
    if (text != nullptr) {
        LocalFree(text);
    }
    // A code without a system text still gets a message, such as "error 12345".
    if (result.empty()) {
        result = "error " + std::to_string(code);
    }
    return result;
}

}  // namespace

void JNICALL RtThrowByName(JNIEnv* env, const char* name, const char* msg) {
    jclass cls = env->FindClass(name);
    // When the class is not found, FindClass has already left its own exception pending, and that
    // one reaches Java.
    if (cls != nullptr) {
        env->ThrowNew(cls, msg);
        env->DeleteLocalRef(cls);
    }
}

void JNICALL RtThrowByNameWithLastError(JNIEnv* env, const char* name, const char* defaultDetail) {
    // Read before the strings are built, because their allocations could change the last error.
    DWORD code = GetLastError();
    std::string detail = defaultDetail != nullptr ? defaultDetail : "";
    std::string error = lastErrorText(code);
    if (!error.empty()) {
        // With the detail "Open failed" and code 5 the message is "Open failed: " and the system's
        // text for code 5.
        detail = detail.empty() ? error : detail + ": " + error;
    }
    RtThrowByName(env, name, detail.c_str());
}

void JNICALL RtThrowNullPointer(JNIEnv* env, const char* msg) {
    RtThrowByName(env, "java/lang/NullPointerException", msg);
}

void JNICALL RtThrowOutOfMemory(JNIEnv* env, const char* msg) {
    RtThrowByName(env, "java/lang/OutOfMemoryError", msg);
}

void JNICALL RtThrowInternalError(JNIEnv* env, const char* msg) {
    RtThrowByName(env, "java/lang/InternalError", msg);
}

void JNICALL RtThrowIOExceptionWithLastError(JNIEnv* env, const char* defaultDetail) {
    RtThrowByNameWithLastError(env, "java/io/IOException", defaultDetail);
}

jstring JNICALL RtNewStringPlatform(JNIEnv* env, const char* str) {
    if (str == nullptr) {
        return nullptr;
    }
    int len = static_cast<int>(std::strlen(str));
    // The first call only measures. Empty text skips it, because the API rejects a length of 0 and
    // returns 0 for errors as well.
    int wlen = len == 0 ? 0 : MultiByteToWideChar(CP_ACP, 0, str, len, nullptr, 0);
    if (len != 0 && wlen == 0) {
        RtThrowInternalError(env, "Cannot convert platform text");
        return nullptr;
    }
    std::wstring wide(static_cast<size_t>(wlen), L'\0');
    if (wlen != 0) {
        MultiByteToWideChar(CP_ACP, 0, str, len, wide.data(), wlen);
    }
    return env->NewString(reinterpret_cast<const jchar*>(wide.data()), wlen);
}

// Returns a zero-terminated copy in the ANSI code page, which the caller must give back to
// RtReleaseStringPlatformChars. A null string raises NullPointerException and returns null.
const char* JNICALL RtGetStringPlatformChars(JNIEnv* env, jstring jstr, jboolean* isCopy) {
    if (jstr == nullptr) {
        RtThrowNullPointer(env, nullptr);
        return nullptr;
    }
    jsize len = env->GetStringLength(jstr);
    const jchar* chars = env->GetStringChars(jstr, nullptr);
    if (chars == nullptr) {
        return nullptr;
    }
    const wchar_t* wide = reinterpret_cast<const wchar_t*>(chars);
    int n = len == 0 ? 0 : WideCharToMultiByte(CP_ACP, 0, wide, len, nullptr, 0, nullptr, nullptr);
    // The measured length excludes the terminator, since an explicit length was passed; the extra
    // byte holds it.
    char* result = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (result == nullptr) {
        // The characters are released before the exception is raised.
        env->ReleaseStringChars(jstr, chars);
        RtThrowOutOfMemory(env, nullptr);
        return nullptr;
    }
    if (n != 0) {
        WideCharToMultiByte(CP_ACP, 0, wide, len, result, n, nullptr, nullptr);
    }
    result[n] = '\0';
    env->ReleaseStringChars(jstr, chars);
    if (isCopy != nullptr) {
        *isCopy = JNI_TRUE;
    }
    return result;
}

void JNICALL RtReleaseStringPlatformChars(JNIEnv*, jstring, const char* str) {
    // Must stay paired with the malloc in RtGetStringPlatformChars; free accepts null.
    std::free(const_cast<char*>(str));
}

void* JNICALL RtLoadSystemLibrary(const char* name) {
    // Separators and the drive colon are refused, so only a bare file name reaches the loader.
    if (name == nullptr || std::strpbrk(name, "\\/:") != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryExA(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
}

int RtFormat(char* buf, size_t size, const char* fmt, ...) {
    if (buf == nullptr || size == 0) {
        return 0;
    }
    va_list args;
    va_start(args, fmt);
    // Returns the length the full text needs, even when cut: ten characters into a buffer of 8
    // store seven and a terminator, and return 10. A result of size or more therefore means
    // truncation.
    int n = std::vsnprintf(buf, size, fmt, args);
    va_end(args);
    if (n < 0) {
        // After a formatting error the buffer still holds a valid, empty string.
        buf[0] = '\0';
    }
    return n;
}
