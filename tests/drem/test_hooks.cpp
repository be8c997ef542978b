// The test build's way in to the agent's fatal exit: natives of the
// DremTrigger fixture, found because the fixture loads this library.
#include <jni.h>

#include <pthread.h>

#include "util.h"

extern "C" JNIEXPORT void JNICALL Java_DremTrigger_exit(JNIEnv*, jclass, jint code) {
    EXIT_ERROR(code, "test trigger");
}

// From a thread the JVM does not know, so no JNI environment exists.
extern "C" JNIEXPORT void JNICALL Java_DremTrigger_exitOffThread(JNIEnv*, jclass, jint code) {
    pthread_t thread;
    static jint threadCode;
    threadCode = code;
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* { EXIT_ERROR(threadCode, "test trigger"); },
        nullptr);
    pthread_join(thread, nullptr);
}
