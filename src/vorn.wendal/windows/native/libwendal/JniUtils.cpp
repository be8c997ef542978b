#include "JniUtils.h"

#include "ErrorHandling.h"
#include "Toolbox.h"

static_assert(sizeof(jchar) == sizeof(wchar_t), "Windows wide characters are UTF-16 code units");

namespace jni {

tstring toUnicodeString(JNIEnv* env, jstring s) {
    // The virtual machine does not check: a null string would crash it.
    if (s == nullptr) {
        WD_THROW(std::runtime_error("Null string"));
    }
    const jchar* chars = env->GetStringChars(s, nullptr);
    if (chars == nullptr) {
        WD_THROW(std::runtime_error("GetStringChars() failed"));
    }
    // The characters are released after the returned copy is built, also when building it throws.
    // They need not end in a zero, hence the explicit length.
    const AtEndOfScope release([&] { env->ReleaseStringChars(s, chars); });
    const jsize length = env->GetStringLength(s);
    return tstring(reinterpret_cast<const wchar_t*>(chars), static_cast<size_t>(length < 0 ? 0 : length));
}

tstring toWindowsName(JNIEnv* env, jstring s) {
    tstring name = toUnicodeString(env, s);
    const size_t at = name.find(L'\0');
    if (at != tstring::npos) {
        WD_THROW(std::runtime_error("Path or name [" + tstrings::toUtf8(name.substr(0, at))
                                    + "] continues after a U+0000 at index " + std::to_string(at)));
    }
    return name;
}

jstring toJString(JNIEnv* env, const tstring& s) {
    jstring result = env->NewString(reinterpret_cast<const jchar*>(s.data()), static_cast<jsize>(s.size()));
    if (result == nullptr) {
        WD_THROW(std::runtime_error("NewString() failed"));
    }
    return result;
}

} // namespace jni

tstring_array toWideStringArray(JNIEnv* env, jobjectArray array) {
    if (array == nullptr) {
        WD_THROW(std::runtime_error("Null string array"));
    }
    tstring_array result;
    const jsize length = env->GetArrayLength(array);
    for (jsize i = 0; i < length; ++i) {
        const jobject element = env->GetObjectArrayElement(array, i);
        // Dropping the reference on each pass keeps a long array from filling the local reference
        // table.
        const AtEndOfScope drop([&] {
            if (element) {
                env->DeleteLocalRef(element);
            }
        });
        result.push_back(jni::toUnicodeString(env, static_cast<jstring>(element)));
    }
    return result;
}
