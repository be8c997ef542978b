// The stand-in virtual machine of the Windows test host: just enough of a
// JVM for drem.dll to start, serve a session and meet an exception.  Its
// threads are real Windows threads, its monitors real Windows locks; its
// objects are never collected, so a JNI reference is the object itself.
#pragma once

#include <windows.h>

#include <jni.h>
#include <jvmti.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace winhost {

struct Klass;
struct Object;
struct HostThread;
struct Jvmti;

// A Java method the stand-in can run; arguments are unpacked by signature.
using NativeBody = jvalue (*)(JNIEnv* env, Object* self, const jvalue* args);

struct Method {
    Klass* holder = nullptr;
    std::string name;
    std::string signature;
    bool isStatic = false;
    NativeBody body = nullptr;  // none: the method exists only to be named
};

struct Klass {
    std::string signature;  // "Ljava/lang/String;", "[I"
    Klass* super = nullptr;
    jint status = 0;
    bool isInterface = false;
    bool isArray = false;
    std::deque<Method> methods;  // a deque keeps method ids stable
    Object* mirror = nullptr;    // the java/lang/Class object
};

struct Object {
    Klass* klass = nullptr;
    std::string text;             // java/lang/String, modified UTF-8
    Klass* mirrorOf = nullptr;    // java/lang/Class
    std::string name;             // java/lang/Thread, java/lang/ThreadGroup
    Object* group = nullptr;      // a thread's group, a group's parent
    bool daemon = false;          // java/lang/Thread
    HostThread* thread = nullptr; // java/lang/Thread, once started
    std::map<std::string, std::string> properties;  // java/util/Properties
};

// A JNIEnv, with the thread it belongs to behind it.
struct ThreadEnv {
    JNIEnv_ jni;
    HostThread* thread;
};

struct HostThread {
    ThreadEnv env{};
    Object* object = nullptr;
    DWORD id = 0;
    bool agent = false;
    bool alive = false;
    bool suspended = false;
    jint waitState = 0;          // extra state bits while alive and not suspended
    Object* pending = nullptr;   // the pending exception
    CONDITION_VARIABLE resumed = CONDITION_VARIABLE_INIT;
    Jvmti* starter = nullptr;             // agent threads: the environment that ran them
    jvmtiStartFunction start = nullptr;
    const void* startArg = nullptr;
};

struct Jvmti {
    struct Header {
        _jvmtiEnv base;
        Jvmti* self;
    } header{};
    jvmtiCapabilities capabilities{};
    jvmtiEventCallbacks callbacks{};
    bool globalEvents[JVMTI_MAX_EVENT_TYPE_VAL + 1] = {};
    std::map<std::pair<HostThread*, int>, bool> threadEvents;
    std::map<const Object*, jlong> tags;
    std::map<const HostThread*, const void*> localStorage;
    bool disposed = false;
};

// The one virtual machine of the process.
struct Vm {
    SRWLOCK lock = SRWLOCK_INIT;  // threads, events, tags, local storage, objects
    std::deque<Klass> classes;
    std::deque<Object> objects;
    std::vector<HostThread*> threads;  // alive or not, in start order
    std::vector<Jvmti*> envs;
    std::map<std::string, std::string> systemProperties;  // UTF-8
    Object* systemGroup = nullptr;
    Object* mainGroup = nullptr;
    Object* agentProperties = nullptr;
    jvmtiPhase phase = JVMTI_PHASE_ONLOAD;
    JavaVM_ javaVm{};
};

Vm& vm();

class VmLock {
public:
    VmLock() { AcquireSRWLockExclusive(&vm().lock); }
    ~VmLock() { ReleaseSRWLockExclusive(&vm().lock); }
    VmLock(const VmLock&) = delete;
    VmLock& operator=(const VmLock&) = delete;
};

// Builds the classes, thread groups, the calling thread as "main" and the
// other threads a VM has running before agents see it.
void vm_create(const std::map<std::string, std::string>& properties);

Klass* vm_findClass(const std::string& signature);
Object* vm_newObject(Klass* klass);
Object* vm_newString(const std::string& modifiedUtf8);
Object* vm_newThrowable(const char* className);
bool vm_isSubclass(const Klass* klass, const Klass* of);
const Method* vm_findMethod(const Klass* klass, const char* name, const char* signature, bool isStatic);

HostThread* vm_currentThread();
HostThread* vm_threadOf(jobject thread);
// Starts a Java thread object on a new Windows thread: an agent thread
// running start(arg).
jvmtiError vm_startAgentThread(Jvmti* env, Object* thread, jvmtiStartFunction start, const void* arg);
// Where a thread stops while suspended: between events, as a Java thread
// does when it leaves native code.
void vm_safepoint();
jint vm_threadState(const HostThread* t);

// Events, delivered to every environment that enabled them.
void vm_postVMInit();
void vm_postVMDeath();
void vm_postException(Object* exception, bool caught);

// The function tables.
const JNINativeInterface_* jni_functions();
const jvmtiInterface_1_* jvmti_functions();
const JNIInvokeInterface_* invoke_functions();
Jvmti* jvmti_create();

inline Jvmti* self(jvmtiEnv* env) { return reinterpret_cast<Jvmti::Header*>(env)->self; }
inline HostThread* self(JNIEnv* env) { return reinterpret_cast<ThreadEnv*>(env)->thread; }
inline Object* obj(jobject ref) { return reinterpret_cast<Object*>(ref); }
inline jobject ref(Object* o) { return reinterpret_cast<jobject>(o); }

// Copies into JVM TI memory, as every string handed to the agent is.
char* jvmti_copy(const std::string& text);

// Diagnostics of the stand-in itself, on standard error.
void trace(const char* format, ...);
[[noreturn]] void fail(const char* format, ...);

}  // namespace winhost
