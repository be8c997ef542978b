#include "net_util.h"

#include <new>

#include "zephrt.h"

bool javaChars(JNIEnv* env, jstring str, std::wstring& out) {
    const jchar* chars = str != nullptr ? env->GetStringChars(str, nullptr) : nullptr;
    bool ok = chars != nullptr;
    if (ok) {
        try {
            out.assign(reinterpret_cast<const wchar_t*>(chars),
                       static_cast<size_t>(env->GetStringLength(str)));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        env->ReleaseStringChars(str, chars);
    }
    if (!ok && !env->ExceptionCheck()) {
        RtThrowOutOfMemory(env, nullptr);
    }
    return ok;
}
