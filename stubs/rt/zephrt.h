// The core runtime library's helpers that the network library imports.
// Each helper that raises an exception leaves it pending and returns.
#pragma once
#include <stddef.h>
#include <jni.h>

#ifdef ZEPHRT_BUILD
#define ZEPHRT_API extern "C" __declspec(dllexport)
#else
#define ZEPHRT_API extern "C" __declspec(dllimport)
#endif

ZEPHRT_API void JNICALL RtThrowByName(JNIEnv* env, const char* name, const char* msg);
// The message is "<text>: <last error text>"; only one of them when the other is empty.
ZEPHRT_API void JNICALL RtThrowByNameWithLastError(JNIEnv* env, const char* name,
                                                   const char* defaultDetail);
ZEPHRT_API void JNICALL RtThrowNullPointer(JNIEnv* env, const char* msg);
ZEPHRT_API void JNICALL RtThrowOutOfMemory(JNIEnv* env, const char* msg);
ZEPHRT_API void JNICALL RtThrowInternalError(JNIEnv* env, const char* msg);
ZEPHRT_API void JNICALL RtThrowIOExceptionWithLastError(JNIEnv* env, const char* defaultDetail);

ZEPHRT_API jstring JNICALL RtNewStringPlatform(JNIEnv* env, const char* str);
ZEPHRT_API const char* JNICALL RtGetStringPlatformChars(JNIEnv* env, jstring jstr,
                                                         jboolean* isCopy);
ZEPHRT_API void JNICALL RtReleaseStringPlatformChars(JNIEnv* env, jstring jstr, const char* str);

// Loads a library from the system directory only; a name with a path is refused.
ZEPHRT_API void* JNICALL RtLoadSystemLibrary(const char* name);

ZEPHRT_API int RtFormat(char* buf, size_t size, const char* fmt, ...);
