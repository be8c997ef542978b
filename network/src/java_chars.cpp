#include "net_util.h"

#include <new>

#include "zephrt.h"

bool javaChars(JNIEnv* env, jstring str, const char* nullMessage, std::wstring& out) {
    // A null string is the caller's mistake, not a failed allocation.
    if (str == nullptr) {
        RtThrowNullPointer(env, nullMessage);
        return false;
    }
    const jchar* chars = env->GetStringChars(str, nullptr);
    bool ok = chars != nullptr;
    if (ok) {
        try {
            // The length is passed explicitly because GetStringChars promises no terminator, and
            // embedded zeros are kept.
            out.assign(reinterpret_cast<const wchar_t*>(chars),
                       static_cast<size_t>(env->GetStringLength(str)));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        env->ReleaseStringChars(str, chars);
    }
    // A JVM exception already pending is not replaced.
    if (!ok && !env->ExceptionCheck()) {
        RtThrowOutOfMemory(env, nullptr);
    }
    return ok;
}

bool javaStringHoldsNul(JNIEnv* env, jstring str, bool& holdsNul) {
    std::wstring text;
    if (!javaChars(env, str, nullptr, text)) {
        return false;
    }
    holdsNul = text.find(L'\0') != std::wstring::npos;
    return true;
}
