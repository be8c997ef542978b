// The agent's global record and its layer over JNI and JVM TI.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <cstdint>

#include "bag.h"
#include "error_messages.h"
#include "log_messages.h"

constexpr jint DREM_JVMTI_VERSION = 0x30190000;  // JVM TI 25.0.0
constexpr jint DREM_JNI_VERSION = JNI_VERSION_1_2;

enum EventIndex : jint {
    EI_SINGLE_STEP = 1,
    EI_BREAKPOINT = 2,
    EI_FRAME_POP = 3,
    EI_EXCEPTION = 4,
    EI_THREAD_START = 5,
    EI_THREAD_END = 6,
    EI_CLASS_PREPARE = 7,
    EI_CLASS_UNLOAD = 8,
    EI_CLASS_LOAD = 9,
    EI_FIELD_ACCESS = 10,
    EI_FIELD_MODIFICATION = 11,
    EI_EXCEPTION_CATCH = 12,
    EI_METHOD_ENTRY = 13,
    EI_METHOD_EXIT = 14,
    EI_MONITOR_CONTENDED_ENTER = 15,
    EI_MONITOR_CONTENDED_ENTERED = 16,
    EI_MONITOR_WAIT = 17,
    EI_MONITOR_WAITED = 18,
    EI_VM_INIT = 19,
    EI_VM_DEATH = 20,
    EI_VIRTUAL_THREAD_START = 21,
    EI_VIRTUAL_THREAD_END = 22,
};
constexpr jbyte DREM_SUSPEND_POLICY_NONE = 0;
constexpr jbyte DREM_SUSPEND_POLICY_EVENT_THREAD = 1;
constexpr jbyte DREM_SUSPEND_POLICY_ALL = 2;

constexpr jint EI_min = 1;
constexpr jint EI_max = 22;

struct BackendGlobalData {
    jvmtiEnv* jvmtiEnvironment;
    JavaVM* javaVm;
    volatile bool vmDead;
    bool assertionsOn;
    bool assertionsFatal;
    bool vthreadsSupported;
    bool includeVirtualThreads;
    bool keepVirtualThreadsOnDisconnect;
    bool errorExit;
    bool modifiedUtf8Output;
    bool quietMode;
    bool dataDumpEnabled;
    jint debugFlags;
    char* optionString;

    jclass classClassRef;
    jclass threadClassRef;
    jclass threadGroupClassRef;
    jclass classLoaderClassRef;
    jclass stringClassRef;
    jclass systemClassRef;
    jmethodID threadConstructorId;
    jmethodID threadSetDaemonId;
    jmethodID systemGetPropertyId;
    jmethodID propertiesSetPropertyId;
    jthreadGroup topThreadGroup;
    jobject agentPropertyTable;

    jint jvmtiVersionCache;
    jvmtiCapabilities capabilitiesCache;
    bool capabilitiesCached;
    jvmtiEventCallbacks eventCallbacks;

    char* propJavaVersion;
    char* propVmName;
    char* propVmInfo;
    char* propClassPath;
    char* propBootLibraryPath;
    char* propPathSeparator;
    char* propUserDir;

    uint32_t logFlags;

    jrawMonitorID refTableLock;
    jlong nextSequenceNumber;
    jint pinAllCount;
    void** refBuckets;
    jint refBucketCount;
    jint refNodeCount;

    volatile bool agentLoaded;
};

extern BackendGlobalData* gdata;

// Environment and memory.
JNIEnv* getEnv();
// The agent's JVM TI environment.  The fatal exit disposes of it while other
// agent threads may still run; once util_beginProcessExit has been called,
// any other thread that finds it gone waits for the process to end rather
// than call through a null environment.
jvmtiEnv* jvmti();
void util_beginProcessExit();
void* jvmtiAllocate(jint numBytes);
void jvmtiDeallocate(void* buffer);
// As jvmtiAllocate, but a failure gives null instead of ending the process:
// for sizes that come from outside, such as a peer's packet length.
void* jvmtiTryAllocate(jint numBytes);
// Counting of the blocks jvmtiAllocate hands out, for test builds; the
// count is -1 until counting starts.
void util_trackAllocations();
jint util_outstandingBlocks();
jint jvmtiVersion();
jint jvmtiMajorVersion();
jint jvmtiMinorVersion();
jint jvmtiMicroVersion();
ErrorCode jvmtiGetCapabilities(jvmtiCapabilities* caps);
// A fresh environment with can_tag_objects, or null; its user disposes of it.
jvmtiEnv* getSpecialJvmti();

// Raw monitors; every failure other than those absorbed is fatal.
jrawMonitorID debugMonitorCreate(const char* name);
void debugMonitorDestroy(jrawMonitorID monitor);
void debugMonitorEnter(jrawMonitorID monitor);
void debugMonitorExit(jrawMonitorID monitor);
void debugMonitorWait(jrawMonitorID monitor);
// millis <= 0: no limit.
void debugMonitorTimedWait(jrawMonitorID monitor, jlong millis);
void debugMonitorNotify(jrawMonitorID monitor);
void debugMonitorNotifyAll(jrawMonitorID monitor);

// Holds a raw monitor for the life of the guard.
class MonitorLock {
public:
    explicit MonitorLock(jrawMonitorID monitor) : monitor_(monitor) { debugMonitorEnter(monitor_); }
    ~MonitorLock() { debugMonitorExit(monitor_); }
    MonitorLock(const MonitorLock&) = delete;
    MonitorLock& operator=(const MonitorLock&) = delete;

private:
    jrawMonitorID monitor_;
};

// References and local frames.
void saveGlobalRef(JNIEnv* env, jobject obj, jobject* pobj);
void tossGlobalRef(JNIEnv* env, jobject* pobj);
void createLocalRefSpace(JNIEnv* env, jint capacity);

// A local frame pushed at construction and popped at destruction.
class LocalFrame {
public:
    LocalFrame(JNIEnv* env, jint capacity) : env_(env) { createLocalRefSpace(env_, capacity); }
    ~LocalFrame();
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

private:
    JNIEnv* env_;
};

jclass findClass(JNIEnv* env, const char* name);
jmethodID getMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature);
jmethodID getStaticMethod(JNIEnv* env, jclass clazz, const char* name, const char* signature);

// Agent threads: daemon threads of the top thread group at the highest priority.
ErrorCode spawnNewThread(jvmtiStartFunction func, void* arg, const char* name);

// Properties: a UTF-8 copy owned by the caller; no value is fatal.
char* getPropertyCString(JNIEnv* env, const char* propertyName);
void setAgentPropertyValue(JNIEnv* env, const char* propertyName, const char* value);

void util_initialize(JNIEnv* env);
void util_reset();

// Information wrappers; strings and arrays returned belong to the caller.
ErrorCode classSignature(jclass clazz, char** psignature, char** pgenericSignature);
jint classStatus(jclass clazz);
ErrorCode classLoader(jclass clazz, jobject* pclazz);
bool isInterface(jclass clazz);
bool isArrayClass(jclass clazz);
jbyte referenceTypeTag(jclass clazz);
ErrorCode allLoadedClasses(jclass** ppclasses, jint* pcount);
ErrorCode allClassLoaderClasses(jobject loader, jclass** ppclasses, jint* pcount);
ErrorCode allInterfaces(jclass clazz, jclass** ppinterfaces, jint* pcount);
ErrorCode getSourceDebugExtension(jclass clazz, char** extensionPtr);
ErrorCode methodSignature(jmethodID method, char** pname, char** psignature, char** pgenericSignature);
ErrorCode methodClass(jmethodID method, jclass* pclazz);
ErrorCode methodModifiers(jmethodID method, jint* pmodifiers);
ErrorCode methodLocation(jmethodID method, jlocation* pstart, jlocation* pend);
ErrorCode methodReturnType(jmethodID method, char* typeKey);
bool isMethodNative(jmethodID method);
ErrorCode isMethodSynthetic(jmethodID method, jboolean* psynthetic);
bool isMethodObsolete(jmethodID method);
ErrorCode fieldSignature(jclass clazz, jfieldID field, char** pname, char** psignature, char** pgenericSignature);
ErrorCode fieldModifiers(jclass clazz, jfieldID field, jint* pmodifiers);
ErrorCode isFieldSynthetic(jclass clazz, jfieldID field, jboolean* psynthetic);
void threadGroupInfo(jthreadGroup group, jvmtiThreadGroupInfo* info);
// JVMTI_ERROR_OUT_OF_MEMORY when the virtual machine could give no list;
// the caller frees the list.
ErrorCode allThreads(jthread** pthreads, jint* count);
// The class name of a class, in place of its signature (caller frees).
ErrorCode classNameOf(jclass clazz, char** pname);

// Type tags and status mappings.
bool isObjectTag(jbyte tag);
jbyte specificTypeKey(JNIEnv* env, jobject object);
jint mapThreadStatus(jint state);
jint mapSuspendStatus(jint state);
jint mapClassStatus(jint status);
jvmtiEvent eventIndex2jvmti(EventIndex ei);
jbyte eventIndex2wireKind(EventIndex ei);
EventIndex wireKind2EventIndex(jbyte kind);
void eventIndexInit();
// All 22 names; anything else fails an assertion and gives "Bad EI".
const char* eventIndexName(int ei);

// The types nested in parent among the classes of its loader (caller frees the array).
ErrorCode util_nestedTypes(jclass parent, jint* pcount, jclass** pclasses);
// Whether candidate names a type nested in parent (both class signatures).
bool util_isNestedSignature(const char* parentSignature, const char* candidate);

// Heap walks.
ErrorCode classInstanceCounts(jint classCount, jclass* classes, jlong* counts);
ErrorCode classInstances(jclass klass, jint maxInstances, jint* pcount, jobject** pinstances);
ErrorCode objectReferrers(jobject obj, jint maxObjects, jint* pcount, jobject** preferrers);

// Field values and locations on the wire.
struct PacketInputStream;
struct PacketOutputStream;
void writeFieldValue(JNIEnv* env, PacketOutputStream* out, jobject object, jfieldID field);
void writeStaticFieldValue(JNIEnv* env, PacketOutputStream* out, jclass clazz, jfieldID field);
// ObjectReference and ReferenceType GetValues: identifier, count, fields.
bool sharedGetFieldValues(PacketInputStream* in, PacketOutputStream* out, bool isStatic);
void writeCodeLocation(PacketOutputStream* out, jclass clazz, jmethodID method, jlocation location);
