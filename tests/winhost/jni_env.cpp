// The stand-in's JNI function table and its invocation interface.  A JNI
// function the stand-in does not provide ends the host with its slot
// number: the agent reached a path these tests do not serve.
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "vm.h"

namespace winhost {
namespace {

// Serves the agent's JNI calls from one table built on first use. Slots from 4 up first get stubs
// that end the run, and the functions defined here then replace theirs. Method calls funnel into
// call, the varargs forms by way of unpack, and call runs the body of the Method that the id
// points to. Errors do not unwind: they are left in the pending field of the thread behind env,
// where the Exception functions read and clear them. The second table, for JavaVM, hands out JNI
// and JVM TI environments through GetEnv.
constexpr std::size_t kJniSlots = sizeof(JNINativeInterface_) / sizeof(void*);

// A caller passes nothing that tells which slot it went through, so each slot needs a function of
// its own with the number fixed as N. N counts from 0 and includes the reserved slots at the start
// of the table.
template <std::size_t N>
void JNICALL missingJni(JNIEnv*) {
    fail("the agent called JNI function %zu (its slot in JNINativeInterface_), which the stand-in does not provide",
         N);
}

// The sequence 0, 1, 2... expands to the addresses of missingJni<0>, missingJni<1> and so on, so
// element i reports slot i. The array is static, which keeps the returned reference valid after
// the call.
template <std::size_t... I>
const std::array<void*, sizeof...(I)>& missingJniStubs(std::index_sequence<I...>) {
    static const std::array<void*, sizeof...(I)> stubs{reinterpret_cast<void*>(&missingJni<I>)...};
    return stubs;
}

// Goes from a Java class object to the Klass it mirrors; null gives null.
Klass* klassOf(jclass c) { return c == nullptr ? nullptr : obj(c)->mirrorOf; }

// Leaves the exception on the calling thread and returns normally, so the caller must still return
// its own failure value. A throwable that was already pending is replaced.
void throwNew(JNIEnv* env, const char* className) { self(env)->pending = vm_newThrowable(className); }

// Arguments passed in C varargs, unpacked by the method's signature.
std::vector<jvalue> unpack(const Method* m, va_list ap) {
    std::vector<jvalue> args;
    for (const char* p = m->signature.c_str() + 1; *p != ')'; ++p) {
        jvalue v{};
        switch (*p) {
            // C promotes small integers to int and float to double when they pass through "...",
            // so they must be fetched in the promoted type and narrowed afterwards.
            case 'Z': v.z = static_cast<jboolean>(va_arg(ap, int)); break;
            case 'B': v.b = static_cast<jbyte>(va_arg(ap, int)); break;
            case 'C': v.c = static_cast<jchar>(va_arg(ap, int)); break;
            case 'S': v.s = static_cast<jshort>(va_arg(ap, int)); break;
            case 'I': v.i = va_arg(ap, jint); break;
            case 'J': v.j = va_arg(ap, jlong); break;
            case 'F': v.f = static_cast<jfloat>(va_arg(ap, double)); break;
            case 'D': v.d = va_arg(ap, double); break;
            default:
                // An object or an array of any depth is one handle. Only the rest of its type has
                // to be skipped: "[[I" ends on I, "[Ljava/lang/String;" on the semicolon.
                v.l = va_arg(ap, jobject);
                while (*p == '[') ++p;
                if (*p == 'L') p = std::strchr(p, ';');
                break;
        }
        args.push_back(v);
    }
    return args;
}

// The id alone decides what runs; the class of the object is not consulted. Static calls pass a
// null self. A method without a body yields a zeroed jvalue, which means null for an object
// result.
jvalue call(JNIEnv* env, Object* self, jmethodID id, const jvalue* args) {
    const auto* m = reinterpret_cast<const Method*>(id);
    if (m == nullptr) fail("a JNI call with no method id");
    return m->body != nullptr ? m->body(env, self, args) : jvalue{};
}

// The unpacked arguments live in this frame, so a body can use the array only until it returns.
jvalue callV(JNIEnv* env, Object* self, jmethodID id, va_list ap) {
    std::vector<jvalue> args = unpack(reinterpret_cast<const Method*>(id), ap);
    return call(env, self, id, args.data());
}

// ---- Classes and objects ----

jint JNICALL GetVersion(JNIEnv*) { return JNI_VERSION_24; }

jclass JNICALL FindClass(JNIEnv* env, const char* name) {
    // Classes are looked up by signature while JNI passes plain names: "java/lang/String" becomes
    // "Ljava/lang/String;", but an array name such as "[I" is already a signature.
    std::string signature = name[0] == '[' ? std::string(name) : "L" + std::string(name) + ";";
    Klass* k = vm_findClass(signature);
    if (k == nullptr) {
        throwNew(env, "java/lang/NoClassDefFoundError");
        return nullptr;
    }
    return static_cast<jclass>(ref(k->mirror));
}

jclass JNICALL GetSuperclass(JNIEnv*, jclass c) {
    Klass* k = klassOf(c);
    // JNI wants null for an interface as well as for the root class, even if the Klass of an
    // interface has a super.
    return (k == nullptr || k->isInterface || k->super == nullptr) ? nullptr : static_cast<jclass>(ref(k->super->mirror));
}

jboolean JNICALL IsAssignableFrom(JNIEnv*, jclass sub, jclass sup) {
    return vm_isSubclass(klassOf(sub), klassOf(sup)) ? JNI_TRUE : JNI_FALSE;
}

jclass JNICALL GetObjectClass(JNIEnv*, jobject o) {
    return o == nullptr ? nullptr : static_cast<jclass>(ref(obj(o)->klass->mirror));
}

jboolean JNICALL IsInstanceOf(JNIEnv*, jobject o, jclass c) {
    // JNI counts null as an instance of every class, since it can be cast to any of them.
    if (o == nullptr) return JNI_TRUE;
    return vm_isSubclass(obj(o)->klass, klassOf(c)) ? JNI_TRUE : JNI_FALSE;
}

// Comparing handles is enough because a reference is the object itself, whichever function
// returned it.
jboolean JNICALL IsSameObject(JNIEnv*, jobject a, jobject b) { return a == b ? JNI_TRUE : JNI_FALSE; }

jobject JNICALL GetModule(JNIEnv*, jclass) { return nullptr; }

jboolean JNICALL IsVirtualThread(JNIEnv*, jobject) { return JNI_FALSE; }

// ---- Exceptions ----

jint JNICALL Throw(JNIEnv* env, jthrowable t) {
    self(env)->pending = obj(t);
    return JNI_OK;
}

// The message is dropped and no constructor runs from here; the throwable carries its class and
// nothing else from the call.
jint JNICALL ThrowNew(JNIEnv* env, jclass c, const char*) {
    self(env)->pending = vm_newObject(klassOf(c));
    return JNI_OK;
}

// The exception stays pending; the caller has to use ExceptionClear before going on.
jthrowable JNICALL ExceptionOccurred(JNIEnv* env) { return static_cast<jthrowable>(ref(self(env)->pending)); }

void JNICALL ExceptionDescribe(JNIEnv* env) {
    if (Object* p = self(env)->pending) std::fprintf(stderr, "Exception %s\n", p->klass->signature.c_str());
    // Describing an exception also clears it in JNI, so a following ExceptionCheck answers false.
    self(env)->pending = nullptr;
}

void JNICALL ExceptionClear(JNIEnv* env) { self(env)->pending = nullptr; }

jboolean JNICALL ExceptionCheck(JNIEnv* env) { return self(env)->pending != nullptr ? JNI_TRUE : JNI_FALSE; }

void JNICALL FatalError(JNIEnv*, const char* message) {
    // Both streams are flushed by hand around the message, so that earlier test output comes first
    // and nothing depends on buffers being written during ExitProcess.
    std::fflush(stdout);
    std::fprintf(stderr, "FATAL ERROR in native method: %s\n", message);
    std::fflush(stderr);
    ExitProcess(1);
}

// ---- References: the objects themselves, as nothing is ever collected ----

jint JNICALL PushLocalFrame(JNIEnv*, jint) { return JNI_OK; }
// No frame is recorded by PushLocalFrame, so the result needs no new reference to outlive it.
jobject JNICALL PopLocalFrame(JNIEnv*, jobject result) { return result; }
jint JNICALL EnsureLocalCapacity(JNIEnv*, jint) { return JNI_OK; }
// Returns the same handle and counts nothing, which is why the Delete functions have nothing to
// do.
jobject JNICALL NewGlobalRef(JNIEnv*, jobject o) { return o; }
void JNICALL DeleteGlobalRef(JNIEnv*, jobject) {}
void JNICALL DeleteLocalRef(JNIEnv*, jobject) {}
jobject JNICALL NewLocalRef(JNIEnv*, jobject o) { return o; }
jweak JNICALL NewWeakGlobalRef(JNIEnv*, jobject o) { return o; }
void JNICALL DeleteWeakGlobalRef(JNIEnv*, jweak) {}
jobjectRefType JNICALL GetObjectRefType(JNIEnv*, jobject o) {
    // Local and weak references cannot be told from global ones here, so every non-null handle is
    // reported as global.
    return o == nullptr ? JNIInvalidRefType : JNIGlobalRefType;
}

// ---- Methods ----

jmethodID lookup(JNIEnv* env, jclass c, const char* name, const char* sig, bool isStatic) {
    const Method* m = vm_findMethod(klassOf(c), name, sig, isStatic);
    if (m == nullptr) throwNew(env, "java/lang/NoSuchMethodError");
    // The id is the address of the Method, turned back by call and by the JVM TI functions. A
    // Method must therefore stay at its address for as long as its ids are in use.
    return reinterpret_cast<jmethodID>(const_cast<Method*>(m));
}

jmethodID JNICALL GetMethodID(JNIEnv* env, jclass c, const char* name, const char* sig) {
    return lookup(env, c, name, sig, false);
}

jmethodID JNICALL GetStaticMethodID(JNIEnv* env, jclass c, const char* name, const char* sig) {
    return lookup(env, c, name, sig, true);
}

jobject JNICALL NewObjectA(JNIEnv* env, jclass c, jmethodID m, const jvalue* args) {
    // The object exists before its constructor runs, and the constructor is called on it like any
    // other method, with its result ignored.
    Object* o = vm_newObject(klassOf(c));
    call(env, o, m, args);
    return ref(o);
}

jobject JNICALL NewObjectV(JNIEnv* env, jclass c, jmethodID m, va_list ap) {
    Object* o = vm_newObject(klassOf(c));
    callV(env, o, m, ap);
    return ref(o);
}

jobject JNICALL NewObject(JNIEnv* env, jclass c, jmethodID m, ...) {
    va_list ap;
    va_start(ap, m);
    jobject o = NewObjectV(env, c, m, ap);
    va_end(ap);
    return o;
}

jobject JNICALL CallObjectMethodA(JNIEnv* env, jobject o, jmethodID m, const jvalue* args) {
    return call(env, obj(o), m, args).l;
}
jobject JNICALL CallObjectMethodV(JNIEnv* env, jobject o, jmethodID m, va_list ap) {
    return callV(env, obj(o), m, ap).l;
}
jobject JNICALL CallObjectMethod(JNIEnv* env, jobject o, jmethodID m, ...) {
    va_list ap;
    va_start(ap, m);
    // The list is consumed inside callV, so va_end may only follow it.
    jobject r = callV(env, obj(o), m, ap).l;
    va_end(ap);
    return r;
}

void JNICALL CallVoidMethodA(JNIEnv* env, jobject o, jmethodID m, const jvalue* args) { call(env, obj(o), m, args); }
void JNICALL CallVoidMethodV(JNIEnv* env, jobject o, jmethodID m, va_list ap) { callV(env, obj(o), m, ap); }
void JNICALL CallVoidMethod(JNIEnv* env, jobject o, jmethodID m, ...) {
    va_list ap;
    va_start(ap, m);
    callV(env, obj(o), m, ap);
    va_end(ap);
}

// The class argument is unused: the id already names the method, and there is no receiver to pass.
jobject JNICALL CallStaticObjectMethodA(JNIEnv* env, jclass, jmethodID m, const jvalue* args) {
    return call(env, nullptr, m, args).l;
}
jobject JNICALL CallStaticObjectMethodV(JNIEnv* env, jclass, jmethodID m, va_list ap) {
    return callV(env, nullptr, m, ap).l;
}
jobject JNICALL CallStaticObjectMethod(JNIEnv* env, jclass, jmethodID m, ...) {
    va_list ap;
    va_start(ap, m);
    jobject r = callV(env, nullptr, m, ap).l;
    va_end(ap);
    return r;
}

void JNICALL CallStaticVoidMethodA(JNIEnv* env, jclass, jmethodID m, const jvalue* args) {
    call(env, nullptr, m, args);
}
void JNICALL CallStaticVoidMethodV(JNIEnv* env, jclass, jmethodID m, va_list ap) { callV(env, nullptr, m, ap); }
void JNICALL CallStaticVoidMethod(JNIEnv* env, jclass, jmethodID m, ...) {
    va_list ap;
    va_start(ap, m);
    callV(env, nullptr, m, ap);
    va_end(ap);
}

// ---- Strings, kept in modified UTF-8 ----

jstring JNICALL NewStringUTF(JNIEnv*, const char* utf) {
    return utf == nullptr ? nullptr : static_cast<jstring>(ref(vm_newString(utf)));
}

// Counts bytes of modified UTF-8, not characters, and no terminator: a text of one "é" gives 2.
jsize JNICALL GetStringUTFLength(JNIEnv*, jstring s) { return static_cast<jsize>(obj(s)->text.size()); }

jlong JNICALL GetStringUTFLengthAsLong(JNIEnv*, jstring s) { return static_cast<jlong>(obj(s)->text.size()); }

const char* JNICALL GetStringUTFChars(JNIEnv*, jstring s, jboolean* isCopy) {
    if (isCopy != nullptr) *isCopy = JNI_TRUE;
    // The caller gives this buffer back to ReleaseStringUTFChars, which frees it with std::free,
    // so it must be a separate heap copy and not the string's own storage.
    return jvmti_copy(obj(s)->text);
}

void JNICALL ReleaseStringUTFChars(JNIEnv*, jstring, const char* chars) { std::free(const_cast<char*>(chars)); }

jint JNICALL GetJavaVM(JNIEnv*, JavaVM** out) {
    *out = &vm().javaVm;
    return JNI_OK;
}

JNINativeInterface_ makeJni() {
    JNINativeInterface_ t{};
    // Views the table as an array of pointers, which holds because each member of the struct is
    // one pointer wide.
    auto* slots = reinterpret_cast<void**>(&t);
    const auto& stubs = missingJniStubs(std::make_index_sequence<kJniSlots>{});
    // Slots 0 to 3 are reserved in JNI and stay null. The loop has to come before the assignments
    // below, or the stubs would overwrite the real functions.
    for (std::size_t i = 4; i < kJniSlots; ++i) slots[i] = stubs[i];
    t.GetVersion = GetVersion;
    t.FindClass = FindClass;
    t.GetSuperclass = GetSuperclass;
    t.IsAssignableFrom = IsAssignableFrom;
    t.Throw = Throw;
    t.ThrowNew = ThrowNew;
    t.ExceptionOccurred = ExceptionOccurred;
    t.ExceptionDescribe = ExceptionDescribe;
    t.ExceptionClear = ExceptionClear;
    t.FatalError = FatalError;
    t.PushLocalFrame = PushLocalFrame;
    t.PopLocalFrame = PopLocalFrame;
    t.NewGlobalRef = NewGlobalRef;
    t.DeleteGlobalRef = DeleteGlobalRef;
    t.DeleteLocalRef = DeleteLocalRef;
    t.IsSameObject = IsSameObject;
    t.NewLocalRef = NewLocalRef;
    t.EnsureLocalCapacity = EnsureLocalCapacity;
    t.NewObject = NewObject;
    t.NewObjectV = NewObjectV;
    t.NewObjectA = NewObjectA;
    t.GetObjectClass = GetObjectClass;
    t.IsInstanceOf = IsInstanceOf;
    t.GetMethodID = GetMethodID;
    // Of the Call families, the object and void results are served; the ones returning primitives
    // keep their stubs.
    t.CallObjectMethod = CallObjectMethod;
    t.CallObjectMethodV = CallObjectMethodV;
    t.CallObjectMethodA = CallObjectMethodA;
    t.CallVoidMethod = CallVoidMethod;
    t.CallVoidMethodV = CallVoidMethodV;
    t.CallVoidMethodA = CallVoidMethodA;
    t.GetStaticMethodID = GetStaticMethodID;
    t.CallStaticObjectMethod = CallStaticObjectMethod;
    t.CallStaticObjectMethodV = CallStaticObjectMethodV;
    t.CallStaticObjectMethodA = CallStaticObjectMethodA;
    t.CallStaticVoidMethod = CallStaticVoidMethod;
    t.CallStaticVoidMethodV = CallStaticVoidMethodV;
    t.CallStaticVoidMethodA = CallStaticVoidMethodA;
    t.NewStringUTF = NewStringUTF;
    t.GetStringUTFLength = GetStringUTFLength;
    t.GetStringUTFChars = GetStringUTFChars;
    t.ReleaseStringUTFChars = ReleaseStringUTFChars;
    t.ExceptionCheck = ExceptionCheck;
    t.NewWeakGlobalRef = NewWeakGlobalRef;
    t.DeleteWeakGlobalRef = DeleteWeakGlobalRef;
    t.GetObjectRefType = GetObjectRefType;
    t.GetJavaVM = GetJavaVM;
    t.GetModule = GetModule;
    t.IsVirtualThread = IsVirtualThread;
    t.GetStringUTFLengthAsLong = GetStringUTFLengthAsLong;
    return t;
}

// ---- The invocation interface ----

jint JNICALL DestroyJavaVM(JavaVM*) { return JNI_ERR; }
// Attaching is refused, so a thread for which GetEnv answers JNI_EDETACHED cannot change that
// through this table.
jint JNICALL AttachCurrentThread(JavaVM*, void**, void*) { return JNI_ERR; }
jint JNICALL DetachCurrentThread(JavaVM*) { return JNI_ERR; }

jint JNICALL GetEnv(JavaVM*, void** out, jint version) {
    *out = nullptr;
    // Tested before the thread lookup, so a thread unknown to the VM can get a JVM TI environment
    // too. Each such request creates a new one, never a shared one.
    if (version == JVMTI_VERSION) {
        *out = &jvmti_create()->header.base;
        return JNI_OK;
    }
    // These bits mark a JVM TI version. One other than JVMTI_VERSION, say 0x30010000, is refused
    // here as a version error, before a detached thread would be answered JNI_EDETACHED.
    if ((version & 0x30000000) == 0x30000000) return JNI_EVERSION;
    HostThread* t = vm_currentThread();
    if (t == nullptr) return JNI_EDETACHED;
    if (version > JNI_VERSION_24) return JNI_EVERSION;
    *out = &t->env.jni;
    return JNI_OK;
}

}  // namespace

// Built on the first call and constant afterwards, so the pointer stays good for the rest of the
// run and can be shared by all threads.
const JNINativeInterface_* jni_functions() {
    static const JNINativeInterface_ table = makeJni();
    return &table;
}

const JNIInvokeInterface_* invoke_functions() {
    static const JNIInvokeInterface_ table = [] {
        JNIInvokeInterface_ t{};
        t.DestroyJavaVM = DestroyJavaVM;
        t.AttachCurrentThread = AttachCurrentThread;
        t.DetachCurrentThread = DetachCurrentThread;
        t.GetEnv = GetEnv;
        // Daemon or not, attaching gets the same refusal.
        t.AttachCurrentThreadAsDaemon = AttachCurrentThread;
        return t;
    }();
    return &table;
}

}  // namespace winhost
