/*
 * Declares the string conversions between Java and native code; null input raises.
 */
#pragma once

#include <jni.h>

#include "tstrings.h"

namespace jni {

tstring toUnicodeString(JNIEnv* env, jstring s);
jstring toJString(JNIEnv* env, const tstring& s);

} // namespace jni

tstring_array toWideStringArray(JNIEnv* env, jobjectArray array);
