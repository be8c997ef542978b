// The stand-in's classes, objects, threads and events.
#include "vm.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace winhost {
namespace {

// Builds a small simulated Java VM inside one process and drives JVMTI agents against it. Two
// constant tables seed the class and method lists, and vm_create must run first because lookups,
// object creation and event posting read what it builds. The shared Vm holds the objects, threads
// and environments under one lock, while a thread-local pointer tells each native thread which
// HostThread it is. Events pass through post, which picks the enabled environments and runs their
// callbacks on the calling thread.
constexpr jint kReady = JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_INITIALIZED;

// A superclass must stand in an earlier row than its subclasses, because vm_create resolves super
// by searching the classes added so far. A null super marks a root, which here means Object or an
// interface.
struct ClassRow {
    const char* signature;
    const char* super;
    jint status;
    bool isInterface;
};

// What the agent and its tests meet: the classes the agent looks up, a few
// exceptions in a small hierarchy (a subclass of the onthrow trigger among
// them), an interface, two arrays and one class that is loaded but not yet
// prepared.
constexpr ClassRow kClasses[] = {
    {"Ljava/lang/Object;", nullptr, kReady, false},
    {"Ljava/lang/Class;", "Ljava/lang/Object;", kReady, false},
    {"Ljava/lang/String;", "Ljava/lang/Object;", kReady, false},
    {"Ljava/lang/Runnable;", nullptr, kReady, true},
    {"Ljava/lang/Thread;", "Ljava/lang/Object;", kReady, false},
    {"Ljava/lang/ThreadGroup;", "Ljava/lang/Object;", kReady, false},
    {"Ljava/lang/ClassLoader;", "Ljava/lang/Object;", kReady, false},
    {"Ljava/lang/System;", "Ljava/lang/Object;", kReady, false},
    {"Ljava/lang/Throwable;", "Ljava/lang/Object;", kReady, false},
    {"Ljava/lang/Exception;", "Ljava/lang/Throwable;", kReady, false},
    {"Ljava/lang/RuntimeException;", "Ljava/lang/Exception;", kReady, false},
    {"Ljava/lang/IllegalStateException;", "Ljava/lang/RuntimeException;", kReady, false},
    {"Ljava/io/IOException;", "Ljava/lang/Exception;", kReady, false},
    {"Ljava/io/FileNotFoundException;", "Ljava/io/IOException;", kReady, false},
    {"Ljava/lang/Error;", "Ljava/lang/Throwable;", kReady, false},
    {"Ljava/lang/LinkageError;", "Ljava/lang/Error;", kReady, false},
    {"Ljava/lang/NoClassDefFoundError;", "Ljava/lang/LinkageError;", kReady, false},
    {"Ljava/lang/NoSuchMethodError;", "Ljava/lang/LinkageError;", kReady, false},
    {"Ljava/util/Properties;", "Ljava/lang/Object;", kReady, false},
    {"Lvorn/internal/vm/VMSupport;", "Ljava/lang/Object;", kReady, false},
    {"Lwinhost/Main;", "Ljava/lang/Object;", kReady, false},
    {"Lwinhost/Unprepared;", "Ljava/lang/Object;", 0, false},
    {"[I", "Ljava/lang/Object;", JVMTI_CLASS_STATUS_ARRAY, false},
    {"[Ljava/lang/String;", "Ljava/lang/Object;", JVMTI_CLASS_STATUS_ARRAY, false},
};

// A null reference and an empty string both come out as empty text, so callers can't tell them
// apart afterwards.
std::string textOf(jobject s) { return s == nullptr ? std::string() : obj(s)->text; }

jvalue none() { return jvalue{}; }

// Fills in the Java-side fields and starts nothing. The object's thread link stays as it was,
// which is what lets vm_startAgentThread accept it later. Arguments sit in signature order: group,
// then name.
jvalue threadInit(JNIEnv*, Object* self, const jvalue* args) {
    self->group = obj(args[0].l);
    self->name = textOf(args[1].l);
    return none();
}

jvalue threadSetDaemon(JNIEnv*, Object* self, const jvalue* args) {
    self->daemon = args[0].z == JNI_TRUE;
    return none();
}

// An unknown name returns a null reference, which differs from a property whose value is empty.
jvalue systemGetProperty(JNIEnv*, Object*, const jvalue* args) {
    std::string name = textOf(args[0].l);
    std::string value;
    {
        // The value is copied out and the lock released before vm_newString, which takes the same
        // lock in vm_newObject. An SRW lock can't be acquired twice by one thread, so creating the
        // string inside this block would deadlock.
        VmLock lock;
        auto it = vm().systemProperties.find(name);
        if (it == vm().systemProperties.end()) return none();
        value = it->second;
    }
    jvalue v{};
    v.l = ref(vm_newString(value));
    return v;
}

// Returns the value that was replaced, or null for a new key: setting "a" to "1" gives null, and
// then setting it to "2" gives "1". The old text is saved before the overwrite, and its string
// object is made after the lock is released.
jvalue propertiesSetProperty(JNIEnv*, Object* self, const jvalue* args) {
    jvalue v{};
    std::string previous;
    bool had = false;
    {
        VmLock lock;
        auto& table = self->properties;
        auto it = table.find(textOf(args[0].l));
        if (it != table.end()) {
            had = true;
            previous = it->second;
        }
        table[textOf(args[0].l)] = textOf(args[1].l);
    }
    if (had) v.l = ref(vm_newString(previous));
    return v;
}

// Hands out the one object made in vm_create, so properties set through one call are seen by later
// calls.
jvalue getAgentProperties(JNIEnv*, Object*, const jvalue*) {
    jvalue v{};
    v.l = ref(vm().agentProperties);
    return v;
}

jvalue nothing(JNIEnv*, Object*, const jvalue*) { return none(); }

// The klass of a row must also be in the class table, as vm_create uses the lookup result without
// a null check. A null body marks a method with no native implementation here.
struct MethodRow {
    const char* klass;
    const char* name;
    const char* signature;
    bool isStatic;
    NativeBody body;
};

constexpr MethodRow kMethods[] = {
    {"Ljava/lang/Thread;", "<init>", "(Ljava/lang/ThreadGroup;Ljava/lang/String;)V", false, threadInit},
    {"Ljava/lang/Thread;", "setDaemon", "(Z)V", false, threadSetDaemon},
    {"Ljava/lang/System;", "getProperty", "(Ljava/lang/String;)Ljava/lang/String;", true, systemGetProperty},
    {"Ljava/util/Properties;", "setProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Object;", false,
     propertiesSetProperty},
    {"Lvorn/internal/vm/VMSupport;", "getAgentProperties", "()Ljava/util/Properties;", true, getAgentProperties},
    {"Ljava/lang/Throwable;", "<init>", "()V", false, nothing},
    {"Lwinhost/Main;", "main", "([Ljava/lang/String;)V", true, nullptr},
    {"Lwinhost/Main;", "run", "()V", false, nullptr},
};

// Stays null on a native thread until adopt runs there. The functions that post events dereference
// it, so they must be called from an adopted thread.
thread_local HostThread* tCurrent = nullptr;

// Links the object and its HostThread in both directions. The thread id is left to adopt, since
// GetCurrentThreadId reports the caller's id and the creator may be a different thread.
HostThread* newThread(Object* object, bool agent) {
    auto* t = new HostThread;
    t->env.jni.functions = jni_functions();
    t->env.thread = t;
    t->object = object;
    t->agent = agent;
    object->thread = t;
    return t;
}

// Must run on the native thread that t stands for, before anything there asks for the current
// thread.
void adopt(HostThread* t) {
    t->id = GetCurrentThreadId();
    tCurrent = t;
}

Object* newThreadObject(const char* name, Object* group, bool daemon) {
    Object* o = vm_newObject(vm_findClass("Ljava/lang/Thread;"));
    o->name = name;
    o->group = group;
    o->daemon = daemon;
    return o;
}

// A thread of the VM's own that waits for the whole run, as a VM's service
// threads do.
DWORD WINAPI parkedThread(void* arg) {
    adopt(static_cast<HostThread*>(arg));
    Sleep(INFINITE);
    return 0;
}

// Called with the lock held. A global setting wins over the per-thread one, and a thread with no
// entry of its own counts as disabled.
bool enabled(Jvmti* env, jvmtiEvent event, HostThread* thread) {
    if (env->disposed) return false;
    if (env->globalEvents[event]) return true;
    auto it = env->threadEvents.find({thread, static_cast<int>(event)});
    return it != env->threadEvents.end() && it->second;
}

// The environments to tell about an event, taken under the lock and called
// without it, as a VM calls back with no lock of its own held.
template <typename Call>
void post(jvmtiEvent event, HostThread* thread, Call call) {
    // Callbacks may call back into functions that take the lock, so only the choice of targets
    // happens under it. An event enabled by one callback doesn't add its environment to the round
    // already in progress.
    std::vector<Jvmti*> targets;
    {
        VmLock lock;
        for (Jvmti* env : vm().envs) {
            if (enabled(env, event, thread)) targets.push_back(env);
        }
    }
    for (Jvmti* env : targets) call(env, &env->header.base, &thread->env.jni);
}

// Brackets the agent's start function with the thread start and end events, all on the new thread.
// Adopting comes first so that the callbacks see the right current thread.
DWORD WINAPI agentThreadMain(void* arg) {
    auto* t = static_cast<HostThread*>(arg);
    adopt(t);
    post(JVMTI_EVENT_THREAD_START, t, [t](Jvmti* env, jvmtiEnv* e, JNIEnv* jni) {
        if (env->callbacks.ThreadStart) env->callbacks.ThreadStart(e, jni, ref(t->object));
    });
    t->start(&t->starter->header.base, &t->env.jni, const_cast<void*>(t->startArg));
    post(JVMTI_EVENT_THREAD_END, t, [t](Jvmti* env, jvmtiEnv* e, JNIEnv* jni) {
        if (env->callbacks.ThreadEnd) env->callbacks.ThreadEnd(e, jni, ref(t->object));
    });
    // Marked dead after the end event, so ThreadEnd callbacks still see a live thread. The
    // HostThread is kept, and vm_threadState then reports it as terminated.
    VmLock lock;
    t->alive = false;
    return 0;
}

}  // namespace

Vm& vm() {
    // Allocated on first use and not deleted, so threads still running at process exit don't lose
    // the state they use.
    static Vm* instance = new Vm;
    return *instance;
}

void trace(const char* format, ...) {
    // The variable is read once, at the first call; changing it later has no effect.
    static const bool on = std::getenv("WINHOST_TRACE") != nullptr;
    if (!on) return;
    va_list ap;
    va_start(ap, format);
    std::fputs("winhost trace: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(ap);
}

void fail(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::fputs("winhost: ", stderr);
    std::vfprintf(stderr, format, ap);
    std::fputc('\n', stderr);
    std::fflush(stderr);
    va_end(ap);
    // Ends the whole process, so callers rely on no return and use their values afterwards without
    // another check.
    ExitProcess(70);
}

// The copy comes from malloc and must be released with free. The extra byte holds the terminator,
// so even empty text gets a one-byte block.
char* jvmti_copy(const std::string& text) {
    auto* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p == nullptr) fail("out of memory");
    std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// Matches the full signature exactly and returns null when there is none. It takes no lock, so the
// class list must not grow while other threads search it.
Klass* vm_findClass(const std::string& signature) {
    for (Klass& k : vm().classes) {
        if (k.signature == signature) return &k;
    }
    return nullptr;
}

// The caller must not hold the lock. The returned address is kept in references and fields, so the
// object container has to keep elements in place as it grows.
Object* vm_newObject(Klass* klass) {
    VmLock lock;
    Object& o = vm().objects.emplace_back();
    o.klass = klass;
    return &o;
}

Object* vm_newString(const std::string& modifiedUtf8) {
    Object* o = vm_newObject(vm_findClass("Ljava/lang/String;"));
    o->text = modifiedUtf8;
    return o;
}

// Takes the slashed name without its wrapping: "java/io/IOException" becomes
// "Ljava/io/IOException;" and is accepted, while "java/lang/String" ends the process because its
// chain doesn't reach Throwable.
Object* vm_newThrowable(const char* className) {
    std::string signature = std::string("L") + className + ";";
    Klass* k = vm_findClass(signature);
    if (k == nullptr || !vm_isSubclass(k, vm_findClass("Ljava/lang/Throwable;"))) {
        fail("%s is not a throwable class of the stand-in", className);
    }
    return vm_newObject(k);
}

bool vm_isSubclass(const Klass* klass, const Klass* of) {
    if (of == nullptr) return false;
    // Interfaces have a null super, as Object does, and are not counted as its subclasses here;
    // other classes, arrays included, pass without a walk.
    if (of->signature == "Ljava/lang/Object;") return !klass->isInterface || klass == of;
    // The walk starts at klass itself, so a class is its own subclass. FileNotFoundException
    // reaches Exception in two steps, through IOException.
    for (const Klass* k = klass; k != nullptr; k = k->super) {
        if (k == of) return true;
    }
    return false;
}

const Method* vm_findMethod(const Klass* klass, const char* name, const char* signature, bool isStatic) {
    for (const Klass* k = klass; k != nullptr; k = k->super) {
        for (const Method& m : k->methods) {
            if (m.name == name && m.signature == signature && m.isStatic == isStatic) return &m;
        }
        // Static methods and names such as "<init>" are looked up in the given class alone. Asking
        // IllegalStateException for "<init>" with "()V" therefore gives null although Throwable
        // has one, while an instance method is also searched for in the superclasses.
        if (isStatic || name[0] == '<') break;
    }
    return nullptr;
}

// Must be called once, on the native thread that is to act as the Java main thread, before other
// threads use the VM. Classes come before mirrors, methods and threads, since each later step
// looks classes up by signature.
void vm_create(const std::map<std::string, std::string>& properties) {
    Vm& v = vm();
    v.systemProperties = properties;
    v.javaVm.functions = invoke_functions();
    for (const ClassRow& row : kClasses) {
        Klass& k = v.classes.emplace_back();
        k.signature = row.signature;
        k.status = row.status;
        k.isInterface = row.isInterface;
        k.isArray = row.signature[0] == '[';
        if (row.super != nullptr) k.super = vm_findClass(row.super);
    }
    Klass* classClass = vm_findClass("Ljava/lang/Class;");
    // A separate pass, because a mirror is an instance of Class, whose entry must already exist.
    // Class gets a mirror too, which is an instance of itself.
    for (Klass& k : v.classes) {
        k.mirror = vm_newObject(classClass);
        k.mirror->mirrorOf = &k;
    }
    for (const MethodRow& row : kMethods) {
        Klass* k = vm_findClass(row.klass);
        Method& m = k->methods.emplace_back();
        m.holder = k;
        m.name = row.name;
        m.signature = row.signature;
        m.isStatic = row.isStatic;
        m.body = row.body;
    }
    Klass* groupClass = vm_findClass("Ljava/lang/ThreadGroup;");
    v.systemGroup = vm_newObject(groupClass);
    v.systemGroup->name = "system";
    v.mainGroup = vm_newObject(groupClass);
    v.mainGroup->name = "main";
    v.mainGroup->group = v.systemGroup;
    v.agentProperties = vm_newObject(vm_findClass("Ljava/util/Properties;"));

    HostThread* main = newThread(newThreadObject("main", v.mainGroup, false), false);
    adopt(main);
    main->alive = true;
    v.threads.push_back(main);

    HostThread* worker = newThread(newThreadObject("winhost worker", v.mainGroup, true), false);
    worker->alive = true;
    // A fixed description of a parked thread, reported by vm_threadState in place of runnable; the
    // native thread really sleeps and doesn't update it.
    worker->waitState = JVMTI_THREAD_STATE_WAITING | JVMTI_THREAD_STATE_WAITING_INDEFINITELY |
                        JVMTI_THREAD_STATE_PARKED;
    v.threads.push_back(worker);
    HANDLE h = CreateThread(nullptr, 0, parkedThread, worker, 0, nullptr);
    if (h == nullptr) fail("cannot start the worker thread: error %lu", GetLastError());
    // Closing the handle gives up this reference to the thread and doesn't stop it.
    CloseHandle(h);
}

HostThread* vm_currentThread() { return tCurrent; }

// Null means the calling thread. An object of another class gives null, and so does a Thread
// object that has no HostThread yet.
HostThread* vm_threadOf(jobject thread) {
    if (thread == nullptr) return tCurrent;
    Object* o = obj(thread);
    return o->klass == vm_findClass("Ljava/lang/Thread;") ? o->thread : nullptr;
}

jvmtiError vm_startAgentThread(Jvmti* env, Object* thread, jvmtiStartFunction start, const void* arg) {
    HostThread* t = nullptr;
    {
        VmLock lock;
        // A thread object can be started once: its link outlives the thread, so a second start is
        // refused even after the first has ended. Check and link share one lock, so two racing
        // starts can't both succeed.
        if (thread->thread != nullptr) return JVMTI_ERROR_INVALID_THREAD;
        t = newThread(thread, true);
        t->starter = env;
        t->start = start;
        t->startArg = arg;
        // Set before the native thread exists, so a query made between here and its first
        // instruction sees it as alive.
        t->alive = true;
        vm().threads.push_back(t);
    }
    HANDLE h = CreateThread(nullptr, 0, agentThreadMain, t, 0, nullptr);
    if (h == nullptr) {
        VmLock lock;
        t->alive = false;
        return JVMTI_ERROR_OUT_OF_MEMORY;
    }
    SetThreadPriority(h, THREAD_PRIORITY_HIGHEST);
    CloseHandle(h);
    return JVMTI_ERROR_NONE;
}

void vm_safepoint() {
    HostThread* t = tCurrent;
    if (t == nullptr) return;
    // The wait releases the lock while asleep and takes it again before returning, so another
    // thread can clear suspended. The loop tests the flag again because condition variables may
    // wake without cause.
    VmLock lock;
    while (t->suspended) SleepConditionVariableSRW(&t->resumed, &vm().lock, INFINITE, 0);
}

// Combines JVMTI bits: a suspended running thread gives 0x1 + 0x4 + 0x100000 = 0x100005, and the
// parked worker gives 0x291. A dead thread reports terminated alone, whatever its other fields
// hold.
jint vm_threadState(const HostThread* t) {
    if (!t->alive) return JVMTI_THREAD_STATE_TERMINATED;
    jint state = JVMTI_THREAD_STATE_ALIVE | (t->waitState != 0 ? t->waitState : JVMTI_THREAD_STATE_RUNNABLE);
    if (t->suspended) state |= JVMTI_THREAD_STATE_SUSPENDED;
    return state;
}

void vm_postVMInit() {
    HostThread* t = tCurrent;
    post(JVMTI_EVENT_VM_INIT, t, [t](Jvmti* env, jvmtiEnv* e, JNIEnv* jni) {
        if (env->callbacks.VMInit) env->callbacks.VMInit(e, jni, ref(t->object));
    });
}

void vm_postVMDeath() {
    HostThread* t = tCurrent;
    post(JVMTI_EVENT_VM_DEATH, t, [](Jvmti* env, jvmtiEnv* e, JNIEnv* jni) {
        if (env->callbacks.VMDeath) env->callbacks.VMDeath(e, jni);
    });
}

// Both the throw and the catch are placed in the run method of winhost/Main, at locations 3 and 9.
// An uncaught exception passes a null catch method and location 0, which is how JVMTI tells an
// agent that no handler is known.
void vm_postException(Object* exception, bool caught) {
    HostThread* t = tCurrent;
    const Method* run = vm_findMethod(vm_findClass("Lwinhost/Main;"), "run", "()V", false);
    auto method = reinterpret_cast<jmethodID>(const_cast<Method*>(run));
    // While the event is delivered the exception is being thrown: it is the
    // thread's pending exception.
    t->pending = exception;
    post(JVMTI_EVENT_EXCEPTION, t, [&](Jvmti* env, jvmtiEnv* e, JNIEnv* jni) {
        if (env->callbacks.Exception) {
            env->callbacks.Exception(e, jni, ref(t->object), method, 3, ref(exception), caught ? method : nullptr,
                                     caught ? 9 : 0);
        }
    });
    // Cleared once every callback has returned, so the exception doesn't stay pending on this
    // thread, caught or not.
    t->pending = nullptr;
}

}  // namespace winhost
