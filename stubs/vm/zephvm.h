// The virtual machine library's in-house exports that the deliverables use.
#pragma once
#include <jni.h>

#ifdef ZEPHVM_BUILD
#define ZEPHVM_API extern "C" __declspec(dllexport)
#else
#define ZEPHVM_API extern "C" __declspec(dllimport)
#endif

// The current time in milliseconds; callers use differences only.
ZEPHVM_API jlong JNICALL VmCurrentTimeMillis(JNIEnv* env, jclass ignored);

// Whether the runtime is one statically linked program rather than a set of DLLs.
ZEPHVM_API jboolean vmIsStaticallyLinked(void);
