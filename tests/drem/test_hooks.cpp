// The test build of the agent: a way in to its fatal exit (natives of the
// DremTrigger fixture) and its bookkeeping figures (natives of LeakProbe),
// found because the fixtures load this library.  libdrem.so has neither.
#include <jni.h>
#include <jvmti.h>

#include <pthread.h>

#include "commonRef.h"
#include "threadControl.h"
#include "util_heap.h"
#include "util_info.h"

namespace {

// Before Agent_OnLoad: every block the agent allocates is counted.
const bool countingBlocks = (util_trackAllocations(), true);

struct RootCounts {
    jint globals = 0;
    jint locals = 0;
};

jint JNICALL countRoot(jvmtiHeapReferenceKind kind, const jvmtiHeapReferenceInfo*, jlong, jlong, jlong, jlong*,
                       jlong*, jint, void* data) {
    util_takeOver(data);
    auto* counts = static_cast<RootCounts*>(data);
    if (kind == JVMTI_HEAP_REFERENCE_JNI_GLOBAL) counts->globals++;
    if (kind == JVMTI_HEAP_REFERENCE_JNI_LOCAL) counts->locals++;
    util_handOver(data);
    return 0;  // roots only: nothing beyond them is followed
}

// The JNI references that are roots of the heap, as JVM TI reports them.
RootCounts jniRoots() {
    RootCounts counts;
    jvmtiEnv* walker = getSpecialJvmti();
    if (walker == nullptr) return RootCounts{-1, -1};
    jvmtiHeapCallbacks callbacks{};
    callbacks.heap_reference_callback = countRoot;
    util_handOver(&counts);
    jvmtiError error = walker->FollowReferences(0, nullptr, nullptr, &callbacks, &counts);
    util_takeOver(&counts);
    if (error != JVMTI_ERROR_NONE) counts = RootCounts{-1, -1};
    walker->DisposeEnvironment();
    return counts;
}

}  // namespace

extern "C" JNIEXPORT void JNICALL Java_DremTrigger_exit(JNIEnv*, jclass, jint code) {
    EXIT_ERROR(ErrorCode(code), "test trigger");
}

// From a thread the JVM does not know, so no JNI environment exists.
extern "C" JNIEXPORT void JNICALL Java_DremTrigger_exitOffThread(JNIEnv*, jclass, jint code) {
    pthread_t thread;
    static jint threadCode;
    threadCode = code;
    pthread_create(
        &thread, nullptr,
        [](void*) -> void* { EXIT_ERROR(ErrorCode(threadCode), "test trigger"); },
        nullptr);
    pthread_join(thread, nullptr);
}

extern "C" JNIEXPORT jint JNICALL Java_LeakProbe_blocks(JNIEnv*, jclass) {
    return countingBlocks ? util_outstandingBlocks() : -1;
}

extern "C" JNIEXPORT jint JNICALL Java_LeakProbe_referenceNodes(JNIEnv*, jclass) { return commonRef_nodeCount(); }

extern "C" JNIEXPORT jint JNICALL Java_LeakProbe_jniGlobals(JNIEnv*, jclass) { return jniRoots().globals; }

extern "C" JNIEXPORT jint JNICALL Java_LeakProbe_jniLocals(JNIEnv*, jclass) { return jniRoots().locals; }

// One of the agent's own threads, which a debugger otherwise never sees.
extern "C" JNIEXPORT jthread JNICALL Java_ProbedObjects_agentThread(JNIEnv* env, jclass) {
    jthread agent = nullptr;
    jint count = 0;
    jthread* threads = nullptr;
    if (allThreads(&threads, &count) == JVMTI_ERROR_NONE) {
        for (jint i = 0; i < count; ++i) {
            if (agent == nullptr && threadControl_isAgentThread(threads[i])) {
                agent = threads[i];
            } else {
                env->DeleteLocalRef(threads[i]);
            }
        }
        jvmtiDeallocate(threads);
    }
    return agent;
}

// The platform threads JVM TI knows and how many of them are the agent's.
extern "C" JNIEXPORT jintArray JNICALL Java_LeakProbe_threads(JNIEnv* env, jclass) {
    jint counts[2] = {0, 0};
    jint count = 0;
    jthread* threads = nullptr;
    if (allThreads(&threads, &count) == JVMTI_ERROR_NONE) {
        counts[0] = count;
        for (jint i = 0; i < count; ++i) {
            if (threadControl_isAgentThread(threads[i])) counts[1]++;
            env->DeleteLocalRef(threads[i]);
        }
        jvmtiDeallocate(threads);
    }
    jintArray result = env->NewIntArray(2);
    if (result != nullptr) env->SetIntArrayRegion(result, 0, 2, counts);
    return result;
}
