#pragma once

#include <jni.h>

#include "tstrings.h"

namespace jni {

tstring toUnicodeString(JNIEnv* env, jstring s);
// A path, file name, registry key or value name for Windows, which reads
// such a name only up to a U+0000 in it: a string holding one would name
// something else, so it is refused.
tstring toWindowsName(JNIEnv* env, jstring s);
jstring toJString(JNIEnv* env, const tstring& s);

} // namespace jni

tstring_array toWideStringArray(JNIEnv* env, jobjectArray array);
