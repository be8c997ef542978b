// The agent's modules against the JVM TI of a real JVM created in this
// process: the utility layer, agent threads, raw monitors, properties,
// signatures, heap walks and the option parser.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "commonRef.h"
#include "debugInit.h"
#include "eventHelper.h"
#include "signature.h"
#include "threadControl.h"
#include "util_heap.h"
#include "util_info.h"
#include "util_java.h"

namespace {

// createVm sets both pointers once, before any test runs, and they are used from the main thread
// as well as from threads the tests start.
JavaVM* vm = nullptr;
jvmtiEnv* jvmti = nullptr;
// Atomic because the JVM may print from whichever of its threads has something to say; vmPrint
// adds to it and NoJniWarnings compares it around each test.
std::atomic<int> jniWarnings{0};

// Everything the JVM prints passes here, so a JNI warning is seen on the
// test that caused it.
jint JNICALL vmPrint(FILE* fp, const char* format, va_list args) {
    // Output longer than 4095 characters is cut here, and the cut text is what gets both searched
    // and printed.
    char text[4096];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (std::strstr(text, "WARNING in native method") != nullptr) jniWarnings++;
    return std::fputs(text, fp == nullptr ? stdout : fp);
}

// Compares the warning count at the start and end of each test, so warnings printed while the JVM
// was being created are charged to no test. It is appended to the listeners, and googletest runs
// the end events in reverse order, so a failure added here is recorded before the default printer
// reports the test's result.
class NoJniWarnings : public ::testing::EmptyTestEventListener {
    int before_ = 0;
    void OnTestStart(const ::testing::TestInfo&) override { before_ = jniWarnings.load(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        EXPECT_EQ(jniWarnings.load(), before_) << "the JVM printed a JNI warning";
    }
};

// Loads the JVM library, creates the VM with the options below, gets a JVM TI environment and
// starts the agent modules on it. The first step that fails returns false with nothing undone,
// because main then ends the process.
bool createVm() {
    // RTLD_GLOBAL lets libraries loaded later resolve symbols against the JVM library.
    void* lib = dlopen(DREM_LIBJVM, RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) return false;
    auto create = reinterpret_cast<jint(JNICALL*)(JavaVM**, void**, void*)>(dlsym(lib, "JNI_CreateJavaVM"));
    if (create == nullptr) return false;
    // The option table keeps a pointer into this string, so it must live, unchanged, until create
    // has returned.
    std::string cp = std::string("-Djava.class.path=") + DREM_FIXTURES;
    // -Xcheck:jni makes the JVM check JNI calls and print the warnings that vmPrint counts. The
    // library path names a directory that need not exist: it is a recognisable value which the
    // property test expects to read back.
    std::vector<JavaVMOption> options = {
        {const_cast<char*>("-Xcheck:jni"), nullptr},
        {cp.data(), nullptr},
        {const_cast<char*>("-Dzeph.boot.library.path=/nonexistent/drem"), nullptr},
        {const_cast<char*>("vfprintf"), reinterpret_cast<void*>(vmPrint)},
    };
    // Zero initialisation leaves ignoreUnrecognized false, so the JVM refuses to start on an
    // option it does not know instead of skipping it.
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_21;
    args.nOptions = static_cast<jint>(options.size());
    args.options = options.data();
    JNIEnv* env = nullptr;
    if (create(&vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) return false;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), DREM_JVMTI_VERSION) != JNI_OK) return false;
    // Heap walks need object tags, and InterruptThread, which interruptWaiter calls, needs
    // can_signal_thread. Capabilities must be added before the calls that depend on them,
    // otherwise those calls return an error.
    jvmtiCapabilities caps{};
    caps.can_tag_objects = 1;
    caps.can_signal_thread = 1;
    caps.can_get_synthetic_attribute = 1;
    if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return false;

    // The VM and the JVM TI environment are handed over first, since the module setup that follows
    // is given only the JNI environment.
    util_resetGlobalData(vm, jvmti);
    debugInit_initializeLocalModules(env);
    // The event helper too, though no debugger ever connects: the
    // VirtualMachine set reaches it.  (The event handler needs capabilities
    // that only an agent loaded at start-up gets.)
    eventHelper_initialize(0);
    return true;
}

// A JNIEnv is valid only on its own thread, so helpers ask for the current one at each use instead
// of keeping it in a global.
JNIEnv* jni() { return getEnv(); }

// Called after each Java method call, for two reasons: most JNI functions may not be called with
// an exception pending, and -Xcheck:jni warns when a call is followed by another without a check.
// The exception is printed, cleared and recorded as a non-fatal failure, so the test goes on.
void checkNoException(JNIEnv* env) {
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        env->ExceptionClear();
        ADD_FAILURE() << "Java exception";
    }
}

// Returns a local reference which the caller owns. A class that is not found leaves an exception
// pending; it is cleared here, the test is marked as failed, and the caller receives null.
jclass fixtureClass(const char* name) {
    jclass c = jni()->FindClass(name);
    EXPECT_NE(c, nullptr) << name;
    if (c == nullptr) jni()->ExceptionClear();
    return c;
}

// Calls a static method without arguments. The last character of the signature selects the JNI
// call: "()V" ends in V and is called as void, giving null, while "()Ljava/lang/Class;" is called
// for an object. A method returning a primitive does not fit either branch. The result is a local
// reference that the caller owns.
jobject callStatic(const char* className, const char* method, const char* signature) {
    JNIEnv* env = jni();
    jclass c = fixtureClass(className);
    jmethodID m = env->GetStaticMethodID(c, method, signature);
    jobject result = nullptr;
    if (signature[std::strlen(signature) - 1] == 'V') {
        env->CallStaticVoidMethod(c, m);
        checkNoException(env);
    } else {
        result = env->CallStaticObjectMethod(c, m);
        checkNoException(env);
    }
    EXPECT_FALSE(env->ExceptionCheck());
    env->ExceptionClear();
    env->DeleteLocalRef(c);
    return result;
}

// Copies the characters before releasing them, so the result outlives the Java string. Null and a
// failed conversion become marker texts, which show up readably in a failed comparison instead of
// crashing it.
std::string javaString(jstring s) {
    if (s == nullptr) return "<null>";
    const char* utf = jni()->GetStringUTFChars(s, nullptr);
    if (utf == nullptr) return "<no characters>";
    std::string result = utf;
    jni()->ReleaseStringUTFChars(s, utf);
    return result;
}

// ---- memory, versions, capabilities ----

TEST(UtilMemory, ZeroBytesIsNoneAndNoError) {
    // An empty allocation gives null, and null can be released like any other block, so callers
    // need no special case for size zero.
    EXPECT_EQ(jvmtiAllocate(0), nullptr);
    jvmtiDeallocate(nullptr);
    void* p = jvmtiAllocate(16);
    EXPECT_NE(p, nullptr);
    jvmtiDeallocate(p);
}

TEST(UtilVersion, MajorIs25AndCapabilitiesAreCached) {
    EXPECT_EQ(jvmtiMajorVersion(), 25);
    // The mask keeps the major version bits of a JVM TI version number, which start at bit 16, and
    // drops the minor and micro parts as well as the interface type: major 25 gives 0x190000.
    EXPECT_EQ(jvmtiVersion() & 0x0FFF0000, 25 << 16);
    jvmtiCapabilities caps{};
    EXPECT_EQ(jvmtiGetCapabilities(&caps), JVMTI_ERROR_NONE);
    EXPECT_EQ(caps.can_tag_objects, 1u);
    EXPECT_TRUE(gdata->capabilitiesCached);
}

// ---- agent threads and raw monitors ----

struct SpawnSeen {
    // Guards the fields below: recordSelf fills them on the new thread and the test reads them
    // once done is set. The object lives on the test's stack, so the test must not return while
    // the thread may still write to it.
    Monitor monitor;
    bool done = false;
    std::string name;
    bool daemon = false;
    bool topGroup = false;
    jint priority = 0;
    bool registered = false;
};

// Runs on the spawned thread and describes it as Java sees it. The Java methods and
// threadControl_isAgentThread are called before the monitor is taken, so it is not held across
// them; only the results are stored under it.
void JNICALL recordSelf(jvmtiEnv*, JNIEnv* env, void* arg) {
    auto* seen = static_cast<SpawnSeen*>(arg);
    jclass threadClass = env->FindClass("java/lang/Thread");
    jobject self = env->CallStaticObjectMethod(
        threadClass, env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;"));
    checkNoException(env);
    auto name = static_cast<jstring>(
        env->CallObjectMethod(self, env->GetMethodID(threadClass, "getName", "()Ljava/lang/String;")));
    checkNoException(env);
    jboolean daemon = env->CallBooleanMethod(self, env->GetMethodID(threadClass, "isDaemon", "()Z"));
    checkNoException(env);
    jobject group =
        env->CallObjectMethod(self, env->GetMethodID(threadClass, "getThreadGroup", "()Ljava/lang/ThreadGroup;"));
    checkNoException(env);
    jint priority = env->CallIntMethod(self, env->GetMethodID(threadClass, "getPriority", "()I"));
    checkNoException(env);
    bool registered = threadControl_isAgentThread(self);
    MonitorLock lock(seen->monitor);
    seen->name = javaString(name);
    seen->daemon = daemon == JNI_TRUE;
    seen->topGroup = env->IsSameObject(group, javaRuntime().topThreadGroup) == JNI_TRUE;
    seen->priority = priority;
    seen->registered = registered;
    seen->done = true;
    seen->monitor.notifyAll();
}

TEST(UtilThreads, SpawnedAgentThreadIsADaemonOfTheTopGroup) {
    SpawnSeen seen;
    seen.monitor.create(AgentLock::helperBlock);
    // The two escaped bytes are one non-ASCII character in UTF-8, so the name comes back intact
    // only if it is converted properly on its way into the Java thread and out again.
    ASSERT_EQ(spawnNewThread(recordSelf, &seen, "DREM Test \xC3\xA9 Thread"), JVMTI_ERROR_NONE);
    {
        // The flag is tested under the monitor, so it does not matter whether the thread finishes
        // before or after this wait begins.
        MonitorLock lock(seen.monitor);
        while (!seen.done) seen.monitor.wait();
    }
    EXPECT_EQ(seen.name, "DREM Test \xC3\xA9 Thread");
    EXPECT_TRUE(seen.daemon);
    EXPECT_TRUE(seen.topGroup);
    EXPECT_EQ(seen.priority, JVMTI_THREAD_MAX_PRIORITY);
    EXPECT_TRUE(seen.registered);
}

// The monitor guards waiting, returned and thread. The two interrupt results are written outside
// it, but before returned is set under it, so a reader that has seen returned also sees them.
// interruptedBeforeExit starts at the value that neither test accepts.
struct WaitScene {
    Monitor monitor;
    bool waiting = false;
    bool returned = false;
    jthread thread = nullptr;  // global
    bool interruptedBeforeExit = true;
    bool interruptedAfterExit = false;
};

// isInterrupted reads the status without clearing it, unlike Thread.interrupted, so
// waitInterrupted can ask twice without the first answer changing the second.
bool currentThreadInterrupted(JNIEnv* env) {
    jclass threadClass = env->FindClass("java/lang/Thread");
    jobject self = env->CallStaticObjectMethod(
        threadClass, env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;"));
    checkNoException(env);
    jboolean result = env->CallBooleanMethod(self, env->GetMethodID(threadClass, "isInterrupted", "()Z"));
    checkNoException(env);
    env->DeleteLocalRef(self);
    env->DeleteLocalRef(threadClass);
    return result == JNI_TRUE;
}

// Waits on the scene's monitor until interrupted, as an event handler on
// this thread would.
void waitInterrupted(JNIEnv* env, WaitScene* scene, bool asEventHandler) {
    EventContext info{};
    info.ei = EI_MONITOR_WAIT;
    info.thread = threadControl_current();
    if (asEventHandler) threadControl_onEventHandlerEntry(0, &info, nullptr);
    {
        MonitorLock lock(scene->monitor);
        // A local reference is valid only on the thread that made it. The interrupting thread
        // needs this one, so a global reference is shared, which the test deletes at the end.
        scene->thread = static_cast<jthread>(env->NewGlobalRef(info.thread));
        scene->waiting = true;
        scene->monitor.notifyAll();
        // A single wait without a loop: the interrupt is what should end it, and no condition
        // becomes true that a loop could test for.
        scene->monitor.wait();
    }
    // Sampled between the wait and the handler's exit, to show that the wait has used up the
    // interrupt; the second sample shows whether leaving the handler raised it again.
    scene->interruptedBeforeExit = currentThreadInterrupted(env);
    if (asEventHandler) threadControl_onEventHandlerExit(&info, nullptr);
    scene->interruptedAfterExit = currentThreadInterrupted(env);
    env->DeleteLocalRef(info.thread);
    MonitorLock lock(scene->monitor);
    scene->returned = true;
    scene->monitor.notifyAll();
}

void interruptWaiter(WaitScene* scene) {
    // Waiting gives up the monitor, which lets the other thread enter, set its flag and start its
    // own wait. Because the flag is checked under the monitor, either thread may arrive first.
    MonitorLock lock(scene->monitor);
    while (!scene->waiting) scene->monitor.wait();
    // Holding the monitor means the waiter is inside its wait.
    ASSERT_EQ(jvmti->InterruptThread(scene->thread), JVMTI_ERROR_NONE);
    while (!scene->returned) scene->monitor.wait();
}

TEST(UtilMonitors, WaitInterruptedInAnApplicationThreadIsDeliveredAtHandlerExit) {
    WaitScene scene;
    // Application threads wait on the helper's completion monitor, whose
    // place in the lock order comes before the thread lock.
    scene.monitor.create(AgentLock::helperCompletion);
    // A plain pthread that attaches itself, not one made by spawnNewThread, so the agent does not
    // know it as one of its own.
    pthread_t app;
    pthread_create(
        &app, nullptr,
        [](void* arg) -> void* {
            JNIEnv* env = nullptr;
            JavaVMAttachArgs attach{JNI_VERSION_1_2, const_cast<char*>("application"), nullptr};
            vm->AttachCurrentThread(reinterpret_cast<void**>(&env), &attach);
            waitInterrupted(env, static_cast<WaitScene*>(arg), true);
            vm->DetachCurrentThread();
            return nullptr;
        },
        &scene);
    interruptWaiter(&scene);
    // The thread uses the scene on this stack frame and must have ended before the frame goes
    // away.
    pthread_join(app, nullptr);
    EXPECT_TRUE(scene.returned);
    EXPECT_FALSE(scene.interruptedBeforeExit);
    EXPECT_TRUE(scene.interruptedAfterExit);
    jni()->DeleteGlobalRef(scene.thread);
}

TEST(UtilMonitors, WaitInterruptedInAnAgentThreadOnlyReturns) {
    WaitScene scene;
    // Application threads wait on the helper's completion monitor, whose
    // place in the lock order comes before the thread lock.
    scene.monitor.create(AgentLock::helperCompletion);
    // An agent thread passes through no event handler, so nothing raises the interrupt again after
    // the wait has used it up, and both samples stay false.
    ASSERT_EQ(spawnNewThread(
                  [](jvmtiEnv*, JNIEnv* env, void* arg) {
                      waitInterrupted(env, static_cast<WaitScene*>(arg), false);
                  },
                  &scene, "DREM Test Waiter"),
              JVMTI_ERROR_NONE);
    interruptWaiter(&scene);
    EXPECT_TRUE(scene.returned);
    EXPECT_FALSE(scene.interruptedBeforeExit);
    EXPECT_FALSE(scene.interruptedAfterExit);
    jni()->DeleteGlobalRef(scene.thread);
}

// ---- properties ----

TEST(UtilProperties, ReadThroughJvmtiAndCached) {
    // Pairs each cached field with the property it should hold, by pointer to member, so that one
    // loop can check them all.
    const std::pair<char* JavaRuntime::*, const char*> cached[] = {
        {&JavaRuntime::propJavaVersion, "java.version"},
        {&JavaRuntime::propVmName, "java.vm.name"},
        {&JavaRuntime::propClassPath, "java.class.path"},
        {&JavaRuntime::propBootLibraryPath, "zeph.boot.library.path"},
        {&JavaRuntime::propPathSeparator, "path.separator"},
        {&JavaRuntime::propUserDir, "user.dir"},
    };
    JNIEnv* env = jni();
    jclass system = env->FindClass("java/lang/System");
    jmethodID get = env->GetStaticMethodID(system, "getProperty", "(Ljava/lang/String;)Ljava/lang/String;");
    for (auto [field, name] : cached) {
        jstring jname = env->NewStringUTF(name);
        auto value = static_cast<jstring>(env->CallStaticObjectMethod(system, get, jname));
        checkNoException(env);
        std::string expected = javaString(value);
        ASSERT_NE(javaRuntime().*field, nullptr) << name;
        EXPECT_EQ(std::string(javaRuntime().*field), expected) << name;
        // Reads the property again, past the cache. This copy belongs to the caller and is
        // released below, while the cached strings are left alone.
        char* fresh = getPropertyCString(env, name);
        EXPECT_EQ(std::string(fresh), expected) << name;
        jvmtiDeallocate(fresh);
        env->DeleteLocalRef(jname);
    }
    EXPECT_EQ(std::string(javaRuntime().propBootLibraryPath), "/nonexistent/drem");
    EXPECT_EQ(std::string(javaRuntime().propClassPath), DREM_FIXTURES);
    // The host JVM has no agent property table.
    EXPECT_EQ(javaRuntime().agentPropertyTable, nullptr);
    setAgentPropertyValue(env, "zeph.drem.listenerAddress", "x");
}

// ---- signatures and class information ----

TEST(UtilSignatures, ClassNamesOfRealClasses) {
    JNIEnv* env = jni();
    jclass outer = fixtureClass("p/Outer");
    char* name = nullptr;
    ASSERT_EQ(classNameOf(outer, &name), JVMTI_ERROR_NONE);
    EXPECT_STREQ(name, "p.Outer");
    jvmtiDeallocate(name);
    EXPECT_EQ(referenceTypeTag(outer), 1);

    auto hidden = static_cast<jclass>(callStatic("HiddenMaker", "make", "()Ljava/lang/Class;"));
    ASSERT_NE(hidden, nullptr);
    char* signature = nullptr;
    ASSERT_EQ(classSignature(hidden, &signature, nullptr), JVMTI_ERROR_NONE);
    // JVM TI writes a hidden class as its name, a dot and a suffix, where Class.getName puts a
    // slash before the suffix. The two separators therefore trade places: slashes between packages
    // become dots, and the last dot becomes a slash.
    EXPECT_NE(std::strchr(signature, '.'), nullptr) << signature;
    jvmtiDeallocate(signature);
    ASSERT_EQ(classNameOf(hidden, &name), JVMTI_ERROR_NONE);
    jclass classClass = env->FindClass("java/lang/Class");
    auto javaName = static_cast<jstring>(
        env->CallObjectMethod(hidden, env->GetMethodID(classClass, "getName", "()Ljava/lang/String;")));
    checkNoException(env);
    EXPECT_EQ(std::string(name), javaString(javaName));
    EXPECT_NE(std::strchr(name, '/'), nullptr) << name;
    jvmtiDeallocate(name);

    jclass runnable = env->FindClass("java/lang/Runnable");
    EXPECT_EQ(referenceTypeTag(runnable), 2);
    jclass intArray = env->FindClass("[I");
    EXPECT_EQ(referenceTypeTag(intArray), 3);
}

TEST(UtilSignatures, SpecificTypeKeys) {
    JNIEnv* env = jni();
    jstring s = env->NewStringUTF("x");
    jclass threadClass = env->FindClass("java/lang/Thread");
    jobject thread = env->CallStaticObjectMethod(
        threadClass, env->GetStaticMethodID(threadClass, "currentThread", "()Ljava/lang/Thread;"));
    checkNoException(env);
    jobject array = env->NewIntArray(2);
    jclass objectClass = env->FindClass("java/lang/Object");
    jobject plain = env->AllocObject(objectClass);
    jclass loaderClass = env->FindClass("java/lang/ClassLoader");
    jobject loader = env->CallStaticObjectMethod(
        loaderClass, env->GetStaticMethodID(loaderClass, "getSystemClassLoader", "()Ljava/lang/ClassLoader;"));
    checkNoException(env);
    // Null and a plain object share the key L; the other objects get the key of their more
    // specific kind, even though each of them is an object too.
    const std::pair<jobject, jbyte> cases[] = {
        {nullptr, 'L'}, {s, 's'},     {thread, 't'},   {javaRuntime().topThreadGroup, 'g'},
        {loader, 'l'},  {objectClass, 'c'}, {array, '['}, {plain, 'L'},
    };
    for (auto [object, tag] : cases) EXPECT_EQ(specificTypeKey(env, object), tag) << static_cast<char>(tag);
}

TEST(UtilSignatures, MethodAndFieldInformation) {
    JNIEnv* env = jni();
    jclass heap = fixtureClass("Heap$Item");
    jfieldID ref = env->GetFieldID(heap, "ref", "Ljava/lang/Object;");
    char* fieldName = nullptr;
    char* fieldSig = nullptr;
    ASSERT_EQ(fieldSignature(heap, ref, &fieldName, &fieldSig, nullptr), JVMTI_ERROR_NONE);
    EXPECT_STREQ(fieldName, "ref");
    EXPECT_STREQ(fieldSig, "Ljava/lang/Object;");
    jvmtiDeallocate(fieldName);
    jvmtiDeallocate(fieldSig);

    jclass stringClass = env->FindClass("java/lang/String");
    const std::pair<const char*, const char*> methods[] = {
        {"length", "()I"}, {"isEmpty", "()Z"}, {"toCharArray", "()[C"}, {"hashCode", "()I"}};
    for (auto [name, signature] : methods) {
        jmethodID m = env->GetMethodID(stringClass, name, signature);
        char key = 0;
        ASSERT_EQ(methodReturnType(m, &key), JVMTI_ERROR_NONE);
        // The expected key is the character after the closing parenthesis: "()I" gives I, and
        // "()[C" gives only the bracket, without the element type.
        EXPECT_EQ(key, std::strchr(signature, ')')[1]) << name;
        EXPECT_FALSE(isMethodObsolete(m));
        jclass declaring = nullptr;
        ASSERT_EQ(methodClass(m, &declaring), JVMTI_ERROR_NONE);
        EXPECT_TRUE(env->IsSameObject(declaring, stringClass));
    }
    EXPECT_TRUE(isMethodObsolete(nullptr));
}

TEST(UtilNestedTypes, FoundAmongTheLoadersClasses) {
    // Only loaded classes can be found, so the fixture loads its nested ones before the search.
    callStatic("p/Outer", "loadAll", "()V");
    jclass outer = fixtureClass("p/Outer");
    jint count = 0;
    jclass* classes = nullptr;
    ASSERT_EQ(util_nestedTypes(outer, &count, &classes), JVMTI_ERROR_NONE);
    std::set<std::string> found;
    for (jint i = 0; i < count; ++i) {
        char* signature = nullptr;
        ASSERT_EQ(classSignature(classes[i], &signature, nullptr), JVMTI_ERROR_NONE);
        found.insert(signature);
        jvmtiDeallocate(signature);
        // Each element is a local reference of its own; releasing the array frees only the memory
        // that holds them.
        jni()->DeleteLocalRef(classes[i]);
    }
    jvmtiDeallocate(classes);
    // Compared as a set because the order of the classes is not part of the expectation. The outer
    // class itself must not appear, while a class local to a method must.
    EXPECT_EQ(found, (std::set<std::string>{"Lp/Outer$Inner;", "Lp/Outer$1Local;"}));
}

// ---- heap walks ----

class HeapWalk : public ::testing::Test {
protected:
    void SetUp() override {
        callStatic("Heap", "setUp", "()V");
        item_ = fixtureClass("Heap$Item");
        unused_ = fixtureClass("Heap$Unused");
    }
    jclass item_ = nullptr;
    jclass unused_ = nullptr;
};

TEST_F(HeapWalk, InstanceCountsFollowingReferencesAndThroughTheHeap) {
    for (jint flags : {0, 1}) {
        ASSERT_TRUE(debugInit_parseOptions(("transport=t,server=y,debugflags=" + std::to_string(flags)).c_str()));
        // The null in the middle must count as zero without shifting the results on either side.
        // The counts start at -1, so an entry that was never written cannot pass for a zero.
        jclass classes[] = {item_, nullptr, unused_};
        jlong counts[3] = {-1, -1, -1};
        ASSERT_EQ(classInstanceCounts(3, classes, counts), JVMTI_ERROR_NONE) << flags;
        EXPECT_EQ(counts[0], 4) << flags;
        EXPECT_EQ(counts[1], 0) << flags;
        EXPECT_EQ(counts[2], 0) << flags;
    }
    // Parsed options outlast the test, so the debugflags value of the last round is replaced
    // before other tests walk the heap.
    ASSERT_TRUE(debugInit_parseOptions("transport=t,server=y"));
    jlong counts[1];
    EXPECT_EQ(classInstanceCounts(0, &item_, counts), AGENT_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(classInstanceCounts(1, nullptr, counts), AGENT_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(classInstanceCounts(1, &item_, nullptr), AGENT_ERROR_ILLEGAL_ARGUMENT);
}

TEST_F(HeapWalk, InstancesWithAndWithoutALimit) {
    // Pairs of limit and expected count for four live items: 0 means no limit and gives 4, 2 cuts
    // the result to 2, and 10 is more than there are and gives 4.
    const std::pair<jint, jint> cases[] = {{0, 4}, {2, 2}, {10, 4}};
    for (auto [max, expected] : cases) {
        jint count = -1;
        jobject* instances = nullptr;
        ASSERT_EQ(classInstances(item_, max, &count, &instances), JVMTI_ERROR_NONE) << max;
        EXPECT_EQ(count, expected) << max;
        for (jint i = 0; i < count; ++i) {
            EXPECT_TRUE(jni()->IsInstanceOf(instances[i], item_));
            jni()->DeleteLocalRef(instances[i]);
        }
        jvmtiDeallocate(instances);
    }
    jint count;
    jobject* instances;
    EXPECT_EQ(classInstances(nullptr, 0, &count, &instances), AGENT_ERROR_INVALID_OBJECT);
    EXPECT_EQ(classInstances(item_, -1, &count, &instances), AGENT_ERROR_ILLEGAL_ARGUMENT);
}

TEST_F(HeapWalk, ReferrersIncludeTheSelfReferenceOnce) {
    jobject target = callStatic("Heap", "target", "()Ljava/lang/Object;");
    jint count = -1;
    jobject* referrers = nullptr;
    ASSERT_EQ(objectReferrers(target, 0, &count, &referrers), JVMTI_ERROR_NONE);
    EXPECT_EQ(count, 4);
    int self = 0;
    for (jint i = 0; i < count; ++i) {
        EXPECT_TRUE(jni()->IsInstanceOf(referrers[i], item_));
        // The target refers to itself, so it must be among its own referrers, exactly once.
        if (jni()->IsSameObject(referrers[i], target)) ++self;
        jni()->DeleteLocalRef(referrers[i]);
    }
    EXPECT_EQ(self, 1);
    jvmtiDeallocate(referrers);

    ASSERT_EQ(objectReferrers(target, 2, &count, &referrers), JVMTI_ERROR_NONE);
    EXPECT_EQ(count, 2);
    for (jint i = 0; i < count; ++i) jni()->DeleteLocalRef(referrers[i]);
    jvmtiDeallocate(referrers);
    EXPECT_EQ(objectReferrers(nullptr, 0, &count, &referrers), AGENT_ERROR_INVALID_OBJECT);
    EXPECT_EQ(objectReferrers(target, -1, &count, &referrers), AGENT_ERROR_ILLEGAL_ARGUMENT);
}

// ---- option parsing ----

struct ParseCase {
    const char* options;
    const char* env;
    bool ok;
};

TEST(OptionParsing, ValuesLandInTheirPlaces) {
    // The parser also reads this variable, so a value inherited from the shell could change the
    // results.
    unsetenv("_JAVA_DREM_OPTIONS");
    ASSERT_TRUE(debugInit_parseOptions("transport=netwire,address=,server=y"));
    const DebugOptions& o = debugInit_options();
    EXPECT_TRUE(o.isServer);
    EXPECT_TRUE(o.suspendOnInit);
    EXPECT_TRUE(o.startupInit);
    EXPECT_TRUE(debugInit_options().vthreadsSupported);

    // The dotted class name is turned into a signature so that it can be compared with those of
    // thrown exceptions, and naming an exception puts off initialisation, so startupInit is false.
    // The launch command keeps its space, since only commas separate options.
    ASSERT_TRUE(debugInit_parseOptions("transport=netwire,server=y,onthrow=java.io.IOException,launch=dbg -x"));
    EXPECT_STREQ(debugInit_options().initOnException, "Ljava/io/IOException;");
    EXPECT_STREQ(debugInit_options().launchOnInit, "dbg -x");
    EXPECT_FALSE(debugInit_options().startupInit);

    // The variable's options are joined on after the given ones with a comma. It can be unset
    // right after the parse, because the result is already stored.
    setenv("_JAVA_DREM_OPTIONS", "suspend=n,timeout=250", 1);
    ASSERT_TRUE(debugInit_parseOptions("transport=netwire,server=y"));
    unsetenv("_JAVA_DREM_OPTIONS");
    EXPECT_STREQ(debugInit_options().optionString, "transport=netwire,server=y,suspend=n,timeout=250");
    EXPECT_FALSE(debugInit_options().suspendOnInit);

    // One option, includevirtualthreads, switches on two fields, as the first two checks show.
    ASSERT_TRUE(debugInit_parseOptions("transport=netwire,server=y,includevirtualthreads=y,mutf8=y,quiet=y"));
    EXPECT_TRUE(debugInit_options().includeVirtualThreads);
    EXPECT_TRUE(debugInit_options().keepVirtualThreadsOnDisconnect);
    EXPECT_TRUE(debugInit_options().modifiedUtf8Output);
    EXPECT_TRUE(debugInit_options().quietMode);
}

TEST(OptionParsing, AssertAndErrorExitForms) {
    unsetenv("_JAVA_DREM_OPTIONS");
    struct Case {
        const char* value;
        bool on;
        bool fatal;
    };
    // The order matters: n comes after fatal, so it passes only if both flags are switched off
    // again rather than left over from the previous parse.
    for (const Case& c : {Case{"y", true, false}, Case{"fatal", true, true}, Case{"n", false, false}}) {
        ASSERT_TRUE(debugInit_parseOptions((std::string("transport=t,server=y,assert=") + c.value).c_str()));
        EXPECT_EQ(debugInit_options().assertionsOn, c.on) << c.value;
        EXPECT_EQ(debugInit_options().assertionsFatal, c.fatal) << c.value;
    }
    ASSERT_TRUE(debugInit_parseOptions("transport=t,server=y,errorexit=y"));
    EXPECT_TRUE(debugInit_options().errorExit);
    ASSERT_TRUE(debugInit_parseOptions("transport=t,server=y,errorexit=n"));
    EXPECT_FALSE(debugInit_options().errorExit);
}

TEST(OptionParsing, IntegerForms) {
    unsetenv("_JAVA_DREM_OPTIONS");
    // Numbers follow C notation: 0x1f is 16 + 15 = 31 and 010 is octal 8. Text is read up to the
    // first character that does not fit, so 7x gives 7 and abc gives 0, and neither is refused.
    const std::pair<const char*, long> cases[] = {
        {"0x1f", 31}, {"0X10", 16}, {"010", 8}, {"10", 10}, {"0", 0}, {"abc", 0}, {"7x", 7},
    };
    for (auto [text, value] : cases) {
        std::string options = std::string("transport=t,server=y,debugflags=") + text + ",logflags=" + text;
        ASSERT_TRUE(debugInit_parseOptions(options.c_str())) << text;
        EXPECT_EQ(debugInit_options().debugFlags, value) << text;
        EXPECT_EQ(debugInit_options().logflags, static_cast<uint32_t>(value)) << text;
    }
    // timeout is plain decimal.
    ASSERT_TRUE(debugInit_parseOptions("transport=t,timeout=010,server=y"));
}

}  // namespace

// The JVM is created once, on this thread, before the tests run, so the main thread is attached
// and jni() works in each test body. Without a JVM no test runs and the exit status is 1.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A death test starts afresh rather than forking a process that runs a JVM.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!createVm()) {
        std::fprintf(stderr, "cannot create the test JVM\n");
        return 1;
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new NoJniWarnings);
    int result = RUN_ALL_TESTS();
    // _Exit does not flush the standard streams, so buffered test output would be lost without
    // this.
    std::fflush(stdout);
    // The JVM stays: destroying it would wait for the agent threads' monitors.
    std::_Exit(result);
}
