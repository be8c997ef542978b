/*
 * Looks up the Java classes, methods, thread group and system properties that the agent needs,
 * keeps them in one static record, and uses that record to start agent threads and to read and set
 * properties. util_initialize fills the record and must run before a thread is spawned, since the
 * Thread class, its constructor and the group come from there. Within it classes come first, then
 * method identifiers, then property values. The thread registry is reached through the hooks of
 * util_threadHooks, each tested for null before use. A core class that cannot be found ends the
 * agent, while a failure to spawn is returned.
 */
#include "util_java.h"

#include <cstring>

#include "drem_md.h"

namespace {
// Value-initialised, so each slot starts null: saveGlobalRef refuses a slot that already holds a
// reference, and the property functions take null to mean not available.
JavaRuntime runtime{};
}  // namespace

const JavaRuntime& javaRuntime() { return runtime; }

JavaRuntime& javaRuntime_mutable() { return runtime; }

// ---- Agent threads ----

namespace {

// What a spawned thread runs: the start function, then the thread leaves
// the registry, so that ended threads do not use up its places.
struct ThreadStart {
    jvmtiStartFunction func;
    void* arg;
};

// The block is copied and freed before the start function runs, so a function that loops for the
// life of the agent holds no memory. The thread leaves the registry only after the function
// returns.
void JNICALL agentThreadMain(jvmtiEnv* jvmtiEnv, JNIEnv* env, void* arg) {
    ThreadStart start = *static_cast<ThreadStart*>(arg);
    jvmtiDeallocate(arg);
    start.func(jvmtiEnv, env, start.arg);
    // Once the virtual machine is dead, JVM TI and JNI are no longer called, so the registry entry
    // is left.
    if (gdata->vmDead) return;
    jthread self = nullptr;
    if (util_threadHooks().removeAgentThread != nullptr &&
        JVMTI_FUNC_PTR(jvmtiEnv, GetCurrentThread)(jvmtiEnv, &self) == JVMTI_ERROR_NONE) {
        util_threadHooks().removeAgentThread(self);
        JNI_FUNC_PTR(env, DeleteLocalRef)(env, self);
    }
}

}  // namespace

// Builds a java.lang.Thread through JNI, enters it in the registry and lets JVM TI run it. The
// start block passes to agentThreadMain only when RunAgentThread succeeds; arg is not freed here
// on any path.
ErrorCode spawnNewThread(jvmtiStartFunction func, void* arg, const char* name) {
    LOG_MISC("Spawning new thread: %s", name);
    JNIEnv* env = getEnv();
    LocalFrame frame(env, 3);

    jstring nameString = JNI_FUNC_PTR(env, NewStringUTF)(env, name);
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return AGENT_ERROR_OUT_OF_MEMORY;
    }
    jthread thread = JNI_FUNC_PTR(env, NewObject)(env, runtime.threadClassRef, runtime.threadConstructorId,
                                                  runtime.topThreadGroup, nameString);
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return AGENT_ERROR_OUT_OF_MEMORY;
    }
    // Must come before the start, because Thread.setDaemon throws on a thread that is already
    // alive.
    JNI_FUNC_PTR(env, CallVoidMethod)(env, thread, runtime.threadSetDaemonId, JNI_TRUE);
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return AGENT_ERROR_JNI_EXCEPTION;
    }
    ErrorCode error = JVMTI_ERROR_NONE;
    // Registered before it runs, so the registry knows the thread from its first step. Without a
    // hook, error stays JVMTI_ERROR_NONE and the thread starts unregistered.
    if (util_threadHooks().addAgentThread != nullptr) error = util_threadHooks().addAgentThread(thread);
    if (error != JVMTI_ERROR_NONE) return error;
    // On the heap, because the new thread may read it after this function has returned.
    auto* start = static_cast<ThreadStart*>(jvmtiAllocate(sizeof(ThreadStart)));
    *start = ThreadStart{func, arg};
    error = JVMTI_FUNC_PTR(jvmti(), RunAgentThread)(jvmti(), thread, agentThreadMain, start, JVMTI_THREAD_MAX_PRIORITY);
    if (error != JVMTI_ERROR_NONE) {
        // The thread did not run, so agentThreadMain will neither free the block nor undo the
        // registration; both are done here.
        jvmtiDeallocate(start);
        if (util_threadHooks().removeAgentThread != nullptr) util_threadHooks().removeAgentThread(thread);
    }
    return error;
}

// ---- Properties ----

char* getPropertyCString(JNIEnv* env, const char* propertyName) {
    // Asks JVM TI first and System.getProperty second. Both ways give JVM TI memory, so the caller
    // frees the result with jvmtiDeallocate.
    char* value = nullptr;
    if (JVMTI_FUNC_PTR(jvmti(), GetSystemProperty)(jvmti(), propertyName, &value) == JVMTI_ERROR_NONE &&
        value != nullptr) {
        return value;
    }
    value = nullptr;
    if (runtime.systemClassRef != nullptr && runtime.systemGetPropertyId != nullptr) {
        LocalFrame frame(env, 2);
        jstring name = JNI_FUNC_PTR(env, NewStringUTF)(env, propertyName);
        jstring result = nullptr;
        if (name != nullptr) {
            result = static_cast<jstring>(JNI_FUNC_PTR(env, CallStaticObjectMethod)(env, runtime.systemClassRef,
                                                                                    runtime.systemGetPropertyId, name));
        }
        // Also clears the exception of a failed NewStringUTF, after which the call above was
        // skipped.
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            result = nullptr;
        }
        if (result != nullptr) {
            const char* utf = JNI_FUNC_PTR(env, GetStringUTFChars)(env, result, nullptr);
            if (utf != nullptr) {
                size_t len = std::strlen(utf);
                // One byte more for the terminator, which the copy takes along: a value of 4 bytes
                // takes 5.
                value = static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + 1)));
                std::memcpy(value, utf, len + 1);
                JNI_FUNC_PTR(env, ReleaseStringUTFChars)(env, result, utf);
            } else {
                JNI_FUNC_PTR(env, ExceptionClear)(env);
            }
        }
    }
    if (value == nullptr) {
        ERROR_MESSAGE("DREM Can't get property value for %s", propertyName);
        EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "getting property value");
    }
    return value;
}

void setAgentPropertyValue(JNIEnv* env, const char* propertyName, const char* value) {
    if (runtime.agentPropertyTable == nullptr) return;
    int len = static_cast<int>(std::strlen(value));
    // Four UTF-8 bytes for each platform byte, and the terminator: a value of 3 bytes gets 13. The
    // size is at least 1, so an empty value does not make jvmtiAllocate return null.
    int size = len * 4 + 1;
    auto* utf8 = static_cast<char*>(jvmtiAllocate(size));
    if (utf8 == nullptr) return;
    md_platformToUtf8(value, len, utf8, size);
    {
        LocalFrame frame(env, 3);
        jstring nameString = JNI_FUNC_PTR(env, NewStringUTF)(env, propertyName);
        jstring valueString = nameString == nullptr ? nullptr : JNI_FUNC_PTR(env, NewStringUTF)(env, utf8);
        if (valueString != nullptr) {
            jobject previous = JNI_FUNC_PTR(env, CallObjectMethod)(
                env, runtime.agentPropertyTable, runtime.propertiesSetPropertyId, nameString, valueString);
            (void)previous;
        }
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) JNI_FUNC_PTR(env, ExceptionClear)(env);
    }
    jvmtiDeallocate(utf8);
}

// ---- Initialisation ----

void util_initialize(JNIEnv* env) {
    LocalFrame frame(env, 6);

    struct ClassSlot {
        const char* name;
        jclass* slot;
    };
    const ClassSlot classes[] = {
        {"java/lang/Class", &runtime.classClassRef},
        {"java/lang/Thread", &runtime.threadClassRef},
        {"java/lang/ThreadGroup", &runtime.threadGroupClassRef},
        {"java/lang/ClassLoader", &runtime.classLoaderClassRef},
        {"java/lang/String", &runtime.stringClassRef},
        {"java/lang/System", &runtime.systemClassRef},
        {"java/lang/Throwable", &runtime.throwableClassRef},
    };
    // Each local reference is dropped at once, so the seven classes do not fill the frame of 6.
    for (const ClassSlot& c : classes) {
        jclass local = findClass(env, c.name);
        saveGlobalRef(env, local, reinterpret_cast<jobject*>(c.slot));
        JNI_FUNC_PTR(env, DeleteLocalRef)(env, local);
    }
    jclass propertiesClass = findClass(env, "java/util/Properties");

    runtime.threadConstructorId =
        getMethod(env, runtime.threadClassRef, "<init>", "(Ljava/lang/ThreadGroup;Ljava/lang/String;)V");
    runtime.threadSetDaemonId = getMethod(env, runtime.threadClassRef, "setDaemon", "(Z)V");
    runtime.systemGetPropertyId =
        getStaticMethod(env, runtime.systemClassRef, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    runtime.propertiesSetPropertyId =
        getMethod(env, propertiesClass, "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Object;");
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, propertiesClass);

    jint groupCount = 0;
    jthreadGroup* groups = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetTopThreadGroups)(jvmti(), &groupCount, &groups);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "Can't get system thread group");
    // An empty list has no groups[0] to save.
    if (groupCount == 0) EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "Can't get system thread group");
    saveGlobalRef(env, groups[0], reinterpret_cast<jobject*>(&runtime.topThreadGroup));
    for (jint i = 0; i < groupCount; ++i) JNI_FUNC_PTR(env, DeleteLocalRef)(env, groups[i]);
    jvmtiDeallocate(groups);

    struct PropertySlot {
        const char* name;
        char** slot;
    };
    const PropertySlot properties[] = {
        {"java.version", &runtime.propJavaVersion},
        {"java.vm.name", &runtime.propVmName},
        {"java.vm.info", &runtime.propVmInfo},
        {"java.class.path", &runtime.propClassPath},
        {"zeph.boot.library.path", &runtime.propBootLibraryPath},
        {"path.separator", &runtime.propPathSeparator},
        {"user.dir", &runtime.propUserDir},
    };
    // Needs systemClassRef and systemGetPropertyId from above for the fallback. A property that
    // neither way finds ends the agent, so all seven must exist.
    for (const PropertySlot& p : properties) *p.slot = getPropertyCString(env, p.name);

    jclass vmSupport = JNI_FUNC_PTR(env, FindClass)(env, "vorn/internal/vm/VMSupport");
    if (vmSupport == nullptr) {
        runtime.agentPropertyTable = nullptr;
        // A failed FindClass leaves an exception pending, and most JNI calls are not allowed until
        // it is cleared.
        JNI_FUNC_PTR(env, ExceptionClear)(env);
    } else {
        jmethodID getAgentProperties =
            getStaticMethod(env, vmSupport, "getAgentProperties", "()Ljava/util/Properties;");
        jobject table = JNI_FUNC_PTR(env, CallStaticObjectMethod)(env, vmSupport, getAgentProperties);
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            EXIT_ERROR(AGENT_ERROR_INTERNAL, "Exception occurred calling VMSupport.getAgentProperties");
        }
        if (table != nullptr) saveGlobalRef(env, table, &runtime.agentPropertyTable);
    }
}

void util_reset() {}
