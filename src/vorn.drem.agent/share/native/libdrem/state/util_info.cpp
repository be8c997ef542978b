#include "util_info.h"

#include <cstring>
#include <utility>

#include "signature.h"
#include "util_java.h"

namespace {

// One row per event index, giving its name, its JVM TI event and the kind sent on the wire.
struct EventIndexRow {
    EventIndex ei;
    const char* name;
    jvmtiEvent event;  // 0: synthesised by the agent
    jbyte wireKind;
};

// Rows must follow the order of EventIndex, because eventIndexRow finds them by position. The
// virtual thread events share wire kinds 6 and 7 with the ordinary thread events.
constexpr EventIndexRow kEventIndexes[] = {
    {EI_SINGLE_STEP, "EI_SINGLE_STEP", JVMTI_EVENT_SINGLE_STEP, 1},
    {EI_BREAKPOINT, "EI_BREAKPOINT", JVMTI_EVENT_BREAKPOINT, 2},
    {EI_FRAME_POP, "EI_FRAME_POP", JVMTI_EVENT_FRAME_POP, 3},
    {EI_EXCEPTION, "EI_EXCEPTION", JVMTI_EVENT_EXCEPTION, 4},
    {EI_THREAD_START, "EI_THREAD_START", JVMTI_EVENT_THREAD_START, 6},
    {EI_THREAD_END, "EI_THREAD_END", JVMTI_EVENT_THREAD_END, 7},
    {EI_CLASS_PREPARE, "EI_CLASS_PREPARE", JVMTI_EVENT_CLASS_PREPARE, 8},
    {EI_CLASS_UNLOAD, "EI_CLASS_UNLOAD", static_cast<jvmtiEvent>(0), 9},
    {EI_CLASS_LOAD, "EI_CLASS_LOAD", JVMTI_EVENT_CLASS_LOAD, 10},
    {EI_FIELD_ACCESS, "EI_FIELD_ACCESS", JVMTI_EVENT_FIELD_ACCESS, 20},
    {EI_FIELD_MODIFICATION, "EI_FIELD_MODIFICATION", JVMTI_EVENT_FIELD_MODIFICATION, 21},
    {EI_EXCEPTION_CATCH, "EI_EXCEPTION_CATCH", JVMTI_EVENT_EXCEPTION_CATCH, 30},
    {EI_METHOD_ENTRY, "EI_METHOD_ENTRY", JVMTI_EVENT_METHOD_ENTRY, 40},
    {EI_METHOD_EXIT, "EI_METHOD_EXIT", JVMTI_EVENT_METHOD_EXIT, 41},
    {EI_MONITOR_CONTENDED_ENTER, "EI_MONITOR_CONTENDED_ENTER", JVMTI_EVENT_MONITOR_CONTENDED_ENTER, 43},
    {EI_MONITOR_CONTENDED_ENTERED, "EI_MONITOR_CONTENDED_ENTERED", JVMTI_EVENT_MONITOR_CONTENDED_ENTERED, 44},
    {EI_MONITOR_WAIT, "EI_MONITOR_WAIT", JVMTI_EVENT_MONITOR_WAIT, 45},
    {EI_MONITOR_WAITED, "EI_MONITOR_WAITED", JVMTI_EVENT_MONITOR_WAITED, 46},
    {EI_VM_INIT, "EI_VM_INIT", JVMTI_EVENT_VM_INIT, 90},
    {EI_VM_DEATH, "EI_VM_DEATH", JVMTI_EVENT_VM_DEATH, 99},
    {EI_VIRTUAL_THREAD_START, "EI_VIRTUAL_THREAD_START", JVMTI_EVENT_VIRTUAL_THREAD_START, 6},
    {EI_VIRTUAL_THREAD_END, "EI_VIRTUAL_THREAD_END", JVMTI_EVENT_VIRTUAL_THREAD_END, 7},
};
// An index added to the enumeration without a row here fails to compile; a row in the wrong place
// is caught only by eventIndexInit.
static_assert(sizeof kEventIndexes / sizeof kEventIndexes[0] == EI_max);

// Wire kinds that name an index; both method exit kinds give EI_METHOD_EXIT.
struct WireKindRow {
    // This table is searched by kind and is not an exact inverse of kEventIndexes: kinds 6 and 7
    // give the ordinary thread indexes, never the virtual thread ones.
    jbyte kind;
    EventIndex ei;
};
constexpr WireKindRow kWireKinds[] = {
    {1, EI_SINGLE_STEP},   {2, EI_BREAKPOINT},   {3, EI_FRAME_POP},        {4, EI_EXCEPTION},
    {6, EI_THREAD_START},  {7, EI_THREAD_END},   {8, EI_CLASS_PREPARE},    {9, EI_CLASS_UNLOAD},
    {10, EI_CLASS_LOAD},   {20, EI_FIELD_ACCESS}, {21, EI_FIELD_MODIFICATION}, {30, EI_EXCEPTION_CATCH},
    {40, EI_METHOD_ENTRY}, {41, EI_METHOD_EXIT}, {42, EI_METHOD_EXIT},     {43, EI_MONITOR_CONTENDED_ENTER},
    {44, EI_MONITOR_CONTENDED_ENTERED}, {45, EI_MONITOR_WAIT}, {46, EI_MONITOR_WAITED}, {90, EI_VM_INIT},
    {99, EI_VM_DEATH},
};

// Returns null for an index out of range, which each caller has to handle.
const EventIndexRow* eventIndexRow(jint ei) {
    if (ei < EI_min || ei > EI_max) return nullptr;
    return &kEventIndexes[ei - EI_min];
}

}  // namespace

// ---- Information wrappers ----

ErrorCode classSignature(jclass clazz, char** psignature, char** pgenericSignature) {
    // Both strings are requested even if the caller wants one, and the unwanted one is freed at
    // once. Starting from null means that a failed call does not hand out an uninitialised
    // pointer.
    char* signature = nullptr;
    char* generic = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetClassSignature)(jvmti(), clazz, &signature, &generic);
    if (psignature != nullptr) {
        *psignature = signature;
    } else {
        jvmtiDeallocate(signature);
    }
    if (pgenericSignature != nullptr) {
        *pgenericSignature = generic;
    } else {
        jvmtiDeallocate(generic);
    }
    return error;
}

// Returns the raw JVM TI bits; mapClassStatus reduces them for the wire.
jint classStatus(jclass clazz) {
    jint status = 0;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetClassStatus)(jvmti(), clazz, &status);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on getting class status");
    return status;
}

// The loader comes back as a local reference, or as null for a class of the bootstrap loader.
ErrorCode classLoader(jclass clazz, jobject* pclazz) {
    return JVMTI_FUNC_PTR(jvmti(), GetClassLoader)(jvmti(), clazz, pclazz);
}

bool isInterface(jclass clazz) {
    jboolean result = JNI_FALSE;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsInterface)(jvmti(), clazz, &result);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on checking for an interface");
    return result == JNI_TRUE;
}

bool isArrayClass(jclass clazz) {
    jboolean result = JNI_FALSE;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsArrayClass)(jvmti(), clazz, &result);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on checking for an array class");
    return result == JNI_TRUE;
}

// Wire tag for the kind of reference type; whatever is neither an interface nor an array counts as
// a class.
jbyte referenceTypeTag(jclass clazz) {
    using dremproto::TypeTag;
    if (isInterface(clazz)) return static_cast<jbyte>(TypeTag::INTERFACE);
    if (isArrayClass(clazz)) return static_cast<jbyte>(TypeTag::ARRAY);
    return static_cast<jbyte>(TypeTag::CLASS);
}

// The array must be deallocated and each class in it is a separate local reference to delete.
ErrorCode allLoadedClasses(jclass** ppclasses, jint* pcount) {
    return JVMTI_FUNC_PTR(jvmti(), GetLoadedClasses)(jvmti(), pcount, ppclasses);
}

// Lists the classes for which the loader is an initiating loader, including those that another
// loader defined. A null loader stands for the bootstrap loader.
ErrorCode allClassLoaderClasses(jobject loader, jclass** ppclasses, jint* pcount) {
    return JVMTI_FUNC_PTR(jvmti(), GetClassLoaderClasses)(jvmti(), loader, pcount, ppclasses);
}

// Gives only the direct superinterfaces; inherited ones have to be gathered by walking up the
// hierarchy.
ErrorCode allInterfaces(jclass clazz, jclass** ppinterfaces, jint* pcount) {
    return JVMTI_FUNC_PTR(jvmti(), GetImplementedInterfaces)(jvmti(), clazz, pcount, ppinterfaces);
}

// A class without the attribute gives JVMTI_ERROR_ABSENT_INFORMATION, which callers should expect
// as an ordinary outcome.
ErrorCode getSourceDebugExtension(jclass clazz, char** extensionPtr) {
    return JVMTI_FUNC_PTR(jvmti(), GetSourceDebugExtension)(jvmti(), clazz, extensionPtr);
}

namespace {

// Each name goes to the caller who asked for it, or back to JVM TI.
void handOutNames(char** pname, char* name, char** psignature, char* signature, char** pgeneric, char* generic) {
    // A null out pointer means that the caller does not want that string, so it is freed here and
    // cannot leak.
    auto hand = [](char** out, char* value) {
        if (out != nullptr) {
            *out = value;
        } else {
            jvmtiDeallocate(value);
        }
    };
    hand(pname, name);
    hand(psignature, signature);
    hand(pgeneric, generic);
}

}  // namespace

// Any of the three outputs may be null. The names start as null, so after a failure the caller's
// pointers hold no stale values.
ErrorCode methodSignature(jmethodID method, char** pname, char** psignature, char** pgenericSignature) {
    char* name = nullptr;
    char* signature = nullptr;
    char* generic = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetMethodName)(jvmti(), method, &name, &signature, &generic);
    handOutNames(pname, name, psignature, signature, pgenericSignature, generic);
    return error;
}

ErrorCode methodClass(jmethodID method, jclass* pclazz) {
    return JVMTI_FUNC_PTR(jvmti(), GetMethodDeclaringClass)(jvmti(), method, pclazz);
}

ErrorCode methodModifiers(jmethodID method, jint* pmodifiers) {
    return JVMTI_FUNC_PTR(jvmti(), GetMethodModifiers)(jvmti(), method, pmodifiers);
}

// Both ends are bytecode indexes, and the end location is inclusive. Native methods have no such
// range and give an error.
ErrorCode methodLocation(jmethodID method, jlocation* pstart, jlocation* pend) {
    return JVMTI_FUNC_PTR(jvmti(), GetMethodLocation)(jvmti(), method, pstart, pend);
}

// Reads the tag of the return type from the method's signature. A missing signature or one without
// a usable tag gives AGENT_ERROR_INVALID_TAG and leaves typeKey unwritten.
ErrorCode methodReturnType(jmethodID method, char* typeKey) {
    char* signature = nullptr;
    ErrorCode error = methodSignature(method, nullptr, &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) return error;
    jbyte tag = signature == nullptr ? 0 : methodSignatureReturnTag(signature);
    jvmtiDeallocate(signature);
    if (tag == 0) return AGENT_ERROR_INVALID_TAG;
    *typeKey = static_cast<char>(tag);
    return JVMTI_ERROR_NONE;
}

bool isMethodNative(jmethodID method) {
    jboolean result = JNI_FALSE;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsMethodNative)(jvmti(), method, &result);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on checking for a native interface");
    return result == JNI_TRUE;
}

// Where the virtual machine lacks the capability to tell, the method is reported as not synthetic,
// so callers need not handle that case.
ErrorCode isMethodSynthetic(jmethodID method, jboolean* psynthetic) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsMethodSynthetic)(jvmti(), method, psynthetic);
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
        *psynthetic = JNI_FALSE;
        return JVMTI_ERROR_NONE;
    }
    return error;
}

// Errs towards obsolete: a null method, a failed query and a positive answer all return true, so
// false means that the virtual machine confirmed the method as current.
bool isMethodObsolete(jmethodID method) {
    if (method == nullptr) return true;
    jboolean obsolete = JNI_TRUE;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsMethodObsolete)(jvmti(), method, &obsolete);
    return error != JVMTI_ERROR_NONE || obsolete == JNI_TRUE;
}

// Works like methodSignature, with the same handling of unwanted strings.
ErrorCode fieldSignature(jclass clazz, jfieldID field, char** pname, char** psignature, char** pgenericSignature) {
    char* name = nullptr;
    char* signature = nullptr;
    char* generic = nullptr;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetFieldName)(jvmti(), clazz, field, &name, &signature, &generic);
    handOutNames(pname, name, psignature, signature, pgenericSignature, generic);
    return error;
}

ErrorCode fieldModifiers(jclass clazz, jfieldID field, jint* pmodifiers) {
    return JVMTI_FUNC_PTR(jvmti(), GetFieldModifiers)(jvmti(), clazz, field, pmodifiers);
}

// Takes the same default as isMethodSynthetic when the capability is missing.
ErrorCode isFieldSynthetic(jclass clazz, jfieldID field, jboolean* psynthetic) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), IsFieldSynthetic)(jvmti(), clazz, field, psynthetic);
    if (error == JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
        *psynthetic = JNI_FALSE;
        return JVMTI_ERROR_NONE;
    }
    return error;
}

// The caller owns what JVM TI fills in: the name is to be deallocated, and the parent group is a
// local reference.
void threadGroupInfo(jthreadGroup group, jvmtiThreadGroupInfo* info) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetThreadGroupInfo)(jvmti(), group, info);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "on getting thread group info");
}

// Running out of memory is the one failure passed back, with an empty result; other errors go to
// EXIT_ERROR.
ErrorCode allThreads(jthread** pthreads, jint* count) {
    *pthreads = nullptr;
    *count = 0;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetAllThreads)(jvmti(), count, pthreads);
    if (error == JVMTI_ERROR_OUT_OF_MEMORY) {
        *pthreads = nullptr;
        *count = 0;
        return error;
    }
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "getting all threads");
    return JVMTI_ERROR_NONE;
}

// The signature is converted in place, so the name returned is the same JVM TI allocation and is
// freed the same way. On error pname is not written.
ErrorCode classNameOf(jclass clazz, char** pname) {
    char* signature = nullptr;
    ErrorCode error = classSignature(clazz, &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) return error;
    convertSignatureToClassname(signature);
    *pname = signature;
    return JVMTI_ERROR_NONE;
}

// ---- Type tags and status mappings ----

bool isObjectTag(jbyte tag) { return isReferenceTag(tag); }

// Picks the most specific value tag for an object. IsInstanceOf also accepts subclasses, so an
// object of a class derived from Thread gets TAG_THREAD. Null gives TAG_OBJECT.
jbyte specificTypeKey(JNIEnv* env, jobject object) {
    if (object == nullptr) return TAG_OBJECT;
    struct KindRow {
        jclass JavaRuntime::*classRef;
        jbyte tag;
    };
    // Each row names a member of JavaRuntime rather than its value, so the table can be constant
    // while the class references are read at the time of the call.
    constexpr KindRow kKinds[] = {
        {&JavaRuntime::stringClassRef, TAG_STRING},
        {&JavaRuntime::threadClassRef, TAG_THREAD},
        {&JavaRuntime::threadGroupClassRef, TAG_THREAD_GROUP},
        {&JavaRuntime::classLoaderClassRef, TAG_CLASS_LOADER},
        {&JavaRuntime::classClassRef, TAG_CLASS_OBJECT},
    };
    for (const KindRow& k : kKinds) {
        if (JNI_FUNC_PTR(env, IsInstanceOf)(env, object, javaRuntime().*k.classRef)) return k.tag;
    }
    // Arrays have no single class to test against, so the object's own class is asked.
    jclass clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, object);
    bool array = clazz != nullptr && isArrayClass(clazz);
    if (clazz != nullptr) JNI_FUNC_PTR(env, DeleteLocalRef)(env, clazz);
    return array ? TAG_ARRAY : TAG_OBJECT;
}

// Reduces the JVM TI state bits to one wire status. Bits can be set together, so the more specific
// waits are tested before the runnable bit. Suspension is ignored here: 0x100005 (suspended,
// runnable, alive) gives running, and mapSuspendStatus reports the suspension.
jint mapThreadStatus(jint state) {
    namespace status = dremproto::threadStatus;
    // A thread that has not started is neither alive nor terminated, so it maps to unknown instead
    // of zombie.
    if ((state & JVMTI_THREAD_STATE_ALIVE) == 0) {
        return (state & JVMTI_THREAD_STATE_TERMINATED) != 0 ? status::zombie : status::unknown;
    }
    if ((state & JVMTI_THREAD_STATE_SLEEPING) != 0) return status::sleeping;
    if ((state & JVMTI_THREAD_STATE_BLOCKED_ON_MONITOR_ENTER) != 0) return status::monitor;
    if ((state & JVMTI_THREAD_STATE_WAITING) != 0) return status::wait;
    if ((state & JVMTI_THREAD_STATE_RUNNABLE) != 0) return status::running;
    return status::unknown;
}

jint mapSuspendStatus(jint state) {
    return (state & JVMTI_THREAD_STATE_SUSPENDED) != 0 ? dremproto::suspendStatus::suspended : 0;
}

// Keeps the verified, prepared, initialized and error bits (1, 2, 4 and 8) and drops the array and
// primitive bits: an array class with status 0x10 gives 0.
jint mapClassStatus(jint status) { return status & 0xF; }

// Checks that each row sits at the position its index implies, which the size check at compile
// time cannot show.
void eventIndexInit() {
    for (jint i = EI_min; i <= EI_max; ++i) DREM_ASSERT(kEventIndexes[i - EI_min].ei == i);
}

// An index synthesised by the agent has no JVM TI event, so asking for that of EI_CLASS_UNLOAD is
// as fatal as a bad index.
jvmtiEvent eventIndex2jvmti(EventIndex ei) {
    const EventIndexRow* row = eventIndexRow(ei);
    if (row == nullptr || row->event == 0) EXIT_ERROR(AGENT_ERROR_INVALID_INDEX, "bad EventIndex");
    return row->event;
}

jbyte eventIndex2wireKind(EventIndex ei) {
    const EventIndexRow* row = eventIndexRow(ei);
    if (row == nullptr) EXIT_ERROR(AGENT_ERROR_INVALID_INDEX, "bad EventIndex");
    return row->wireKind;
}

// Returns 0 for a kind that names no event, so callers must test for it before using the result as
// an index.
EventIndex wireKind2EventIndex(jbyte kind) {
    for (const WireKindRow& row : kWireKinds) {
        if (row.kind == kind) return row.ei;
    }
    return static_cast<EventIndex>(0);
}

// Takes an int so that an out-of-range value can still be named in a message.
const char* eventIndexName(int ei) {
    const EventIndexRow* row = eventIndexRow(ei);
    if (row == nullptr) {
        DREM_ASSERT(JNI_FALSE);
        return "Bad EI";
    }
    return row->name;
}

// ---- Nested types ----

bool util_isNestedSignature(const char* parentSignature, const char* candidate) {
    // The closing semicolon is dropped before comparing, so that parent LFoo; becomes the prefix
    // LFoo and can match LFoo$Bar;.
    size_t prefixLen = std::strlen(parentSignature);
    if (prefixLen > 0 && parentSignature[prefixLen - 1] == SIGNATURE_END_CLASS) --prefixLen;
    if (std::strncmp(candidate, parentSignature, prefixLen) != 0) return false;
    // The prefix matched in full, so candidate has at least prefixLen characters and this reads at
    // worst its terminator.
    const char* p = candidate + prefixLen;
    char separator = *p;
    if (separator != '$' && separator != '#') return false;
    // Digits after the separator are skipped so that local classes count and anonymous ones do
    // not: LFoo$1Local; goes on to the last test, while LFoo$1; is at its end and is rejected.
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
    if (*p == '\0' || *p == SIGNATURE_END_CLASS) return false;
    // A second separator means deeper nesting: LFoo$Bar$Baz; is not a direct member of LFoo;.
    return std::strchr(p, separator) == nullptr;
}

// Looks among the classes that the parent's loader has initiated, so nested types not yet loaded
// are missing. The caller gets an array to deallocate, with pcount local references at its front.
ErrorCode util_nestedTypes(jclass parent, jint* pcount, jclass** pclasses) {
    *pcount = 0;
    *pclasses = nullptr;
    JNIEnv* env = getEnv();
    jobject loader = nullptr;
    ErrorCode error = classLoader(parent, &loader);
    if (error != JVMTI_ERROR_NONE) return error;
    char* parentSignature = nullptr;
    error = classSignature(parent, &parentSignature, nullptr);
    if (error == JVMTI_ERROR_NONE) {
        jclass* classes = nullptr;
        jint count = 0;
        error = allClassLoaderClasses(loader, &classes, &count);
        if (error == JVMTI_ERROR_NONE) {
            jint nested = 0;
            for (jint i = 0; i < count; ++i) {
                char* signature = nullptr;
                // A class whose signature cannot be read is skipped and does not fail the whole
                // request.
                bool match = classSignature(classes[i], &signature, nullptr) == JVMTI_ERROR_NONE &&
                             util_isNestedSignature(parentSignature, signature);
                jvmtiDeallocate(signature);
                if (match) {
                    // Moves the match to the front: if only B matches in {A, B, C}, the array
                    // becomes {B, A, C}. The references from index nested on are then exactly the
                    // ones to delete.
                    std::swap(classes[nested], classes[i]);
                    ++nested;
                }
            }
            for (jint i = nested; i < count; ++i) JNI_FUNC_PTR(env, DeleteLocalRef)(env, classes[i]);
            *pcount = nested;
            *pclasses = classes;
        }
    }
    jvmtiDeallocate(parentSignature);
    if (loader != nullptr) JNI_FUNC_PTR(env, DeleteLocalRef)(env, loader);
    return error;
}


// ---- Fields and the types of values ----

namespace {

constexpr jint kAccStatic = 0x0008;

// The class of that signature among those the loader initiated; null when
// it has initiated none.
ErrorCode loaderClassOf(JNIEnv* env, jobject loader, const char* signature, jclass* pclass) {
    *pclass = nullptr;
    jclass* list = nullptr;
    jint count = 0;
    ErrorCode error = allClassLoaderClasses(loader, &list, &count);
    if (error != JVMTI_ERROR_NONE) return error;
    // Frees the array on return; the local references inside it are separate and are dealt with in
    // the loop.
    JvmtiPtr<jclass> classes(list);
    for (jint i = 0; i < count; ++i) {
        char* candidate = nullptr;
        // Once a class is found, no more signatures are fetched, but the loop runs on to delete
        // the remaining references. The one kept passes to the caller.
        bool match = *pclass == nullptr && classSignature(list[i], &candidate, nullptr) == JVMTI_ERROR_NONE &&
                     std::strcmp(candidate, signature) == 0;
        jvmtiDeallocate(candidate);
        if (match) {
            *pclass = list[i];
        } else {
            JNI_FUNC_PTR(env, DeleteLocalRef)(env, list[i]);
        }
    }
    return JVMTI_ERROR_NONE;
}

// The class of arrays of `dimensions` dimensions over element (element
// itself for 0), or null with the error.
ErrorCode arrayClassOf(JNIEnv* env, jclass element, int dimensions, jclass* parray) {
    jclass current = element;
    for (int i = 0; i < dimensions; ++i) {
        // An empty array of the current class is created just to ask for its class, which adds one
        // dimension per round: String gives String[], then String[][].
        jobjectArray empty = JNI_FUNC_PTR(env, NewObjectArray)(env, 0, current, nullptr);
        if (JNI_FUNC_PTR(env, ExceptionCheck)(env) || empty == nullptr) {
            // A pending exception would make most later JNI calls illegal, so it is cleared and
            // reported as an error code.
            JNI_FUNC_PTR(env, ExceptionClear)(env);
            *parray = nullptr;
            return AGENT_ERROR_OUT_OF_MEMORY;
        }
        jclass next = JNI_FUNC_PTR(env, GetObjectClass)(env, empty);
        JNI_FUNC_PTR(env, DeleteLocalRef)(env, empty);
        // The element class belongs to the caller; only classes obtained in earlier rounds are
        // deleted.
        if (current != element) JNI_FUNC_PTR(env, DeleteLocalRef)(env, current);
        current = next;
    }
    *parray = current;
    return JVMTI_ERROR_NONE;
}

// Array types are covariant for IsInstanceOf, so a String[] fits an Object element with one
// dimension. With 0 dimensions, type is the caller's own reference and must not be deleted.
ErrorCode isInstanceOfArrayOf(JNIEnv* env, jobject value, jclass element, int dimensions, bool* fits) {
    jclass type = nullptr;
    ErrorCode error = arrayClassOf(env, element, dimensions, &type);
    if (error != JVMTI_ERROR_NONE) return error;
    *fits = JNI_FUNC_PTR(env, IsInstanceOf)(env, value, type) == JNI_TRUE;
    if (type != element) JNI_FUNC_PTR(env, DeleteLocalRef)(env, type);
    return JVMTI_ERROR_NONE;
}

}  // namespace

// Checks that a field can be used with clazz in the way asked. Null arguments, array classes and a
// static field used as an instance field, or the reverse, all give JVMTI_ERROR_INVALID_FIELDID.
ErrorCode util_checkField(JNIEnv* env, jclass clazz, jfieldID field, bool isStatic) {
    if (clazz == nullptr || field == nullptr || isArrayClass(clazz)) return JVMTI_ERROR_INVALID_FIELDID;
    jint modifiers = 0;
    ErrorCode error = fieldModifiers(clazz, field, &modifiers);
    if (error != JVMTI_ERROR_NONE) return error;
    if (((modifiers & kAccStatic) != 0) != isStatic) return JVMTI_ERROR_INVALID_FIELDID;
    // An instance field is found from its offset in clazz, as JNI finds it;
    // a static one names its own class, which clazz must extend.
    if (!isStatic) return JVMTI_ERROR_NONE;
    jclass declaring = nullptr;
    error = JVMTI_FUNC_PTR(jvmti(), GetFieldDeclaringClass)(jvmti(), clazz, field, &declaring);
    if (error != JVMTI_ERROR_NONE) return error;
    LocalRef<jclass> owned(env, declaring);
    // The arguments run from subclass to superclass, so clazz may be the declaring class itself or
    // anything that inherits from it.
    return JNI_FUNC_PTR(env, IsAssignableFrom)(env, clazz, declaring) ? JVMTI_ERROR_NONE
                                                                      : JVMTI_ERROR_INVALID_FIELDID;
}

ErrorCode util_checkWatchedField(JNIEnv* env, jclass clazz, jfieldID field) {
    if (clazz == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    char* signature = nullptr;
    ErrorCode error = classSignature(clazz, &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) return error;
    JvmtiString owned(signature);
    if (signature[0] != TAG_OBJECT) return JVMTI_ERROR_INVALID_CLASS;
    jint modifiers = 0;
    if (field == nullptr || fieldModifiers(clazz, field, &modifiers) != JVMTI_ERROR_NONE) {
        return JVMTI_ERROR_INVALID_FIELDID;
    }
    return util_checkField(env, clazz, field, (modifiers & kAccStatic) != 0);
}

// Decides whether value may be stored where typeSignature is declared, seen from the class
// context. The return value reports only failures of the check; a value that does not fit returns
// no error with fits false. A primitive signature never fits, and null fits every reference type.
ErrorCode util_objectFitsType(JNIEnv* env, jclass context, const char* typeSignature, jobject value, bool* fits) {
    *fits = false;
    if (typeSignature[0] != TAG_OBJECT && typeSignature[0] != TAG_ARRAY) return JVMTI_ERROR_NONE;
    if (value == nullptr) {
        *fits = true;
        return JVMTI_ERROR_NONE;
    }
    LocalFrame frame(env, 4);
    int dimensions = 0;
    while (typeSignature[dimensions] == TAG_ARRAY) ++dimensions;
    const char* element = typeSignature + dimensions;
    if (element[0] != TAG_OBJECT) {
        // Arrays of a primitive type hold exactly their own class.
        LocalRef<jclass> valueClass(env, JNI_FUNC_PTR(env, GetObjectClass)(env, value));
        char* signature = nullptr;
        ErrorCode error = classSignature(valueClass.get(), &signature, nullptr);
        JvmtiString owned(signature);
        if (error == JVMTI_ERROR_NONE) *fits = std::strcmp(signature, typeSignature) == 0;
        return error;
    }
    // Classes in different loaders can share a name, so the type is resolved as the loader of
    // context sees it.
    jobject loader = nullptr;
    ErrorCode error = classLoader(context, &loader);
    if (error != JVMTI_ERROR_NONE) return error;
    jclass type = nullptr;
    error = loaderClassOf(env, loader, element, &type);
    if (error != JVMTI_ERROR_NONE) return error;
    // A class known to that loader settles the answer, even if it is no; the search below is only
    // for a type it has not initiated.
    if (type != nullptr) return isInstanceOfArrayOf(env, value, type, dimensions, fits);

    // The context's loader has not resolved the type yet: a class of that
    // name that the value is an instance of is the best left to go by.
    jclass* list = nullptr;
    jint count = 0;
    error = allLoadedClasses(&list, &count);
    if (error != JVMTI_ERROR_NONE) return error;
    JvmtiPtr<jclass> classes(list);
    // Several loaders may define a class of this name, so each is tried until one fits. After that
    // the loop only deletes references. If none fits, fits stays false and no error is returned.
    for (jint i = 0; i < count && error == JVMTI_ERROR_NONE; ++i) {
        char* candidate = nullptr;
        bool named = !*fits && classSignature(list[i], &candidate, nullptr) == JVMTI_ERROR_NONE &&
                     std::strcmp(candidate, element) == 0;
        jvmtiDeallocate(candidate);
        if (named) error = isInstanceOfArrayOf(env, value, list[i], dimensions, fits);
        JNI_FUNC_PTR(env, DeleteLocalRef)(env, list[i]);
    }
    return error;
}
