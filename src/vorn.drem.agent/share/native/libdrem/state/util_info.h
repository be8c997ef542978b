// The information wrappers of util: classes, methods, fields and threads as
// JVM TI tells them, type tags, status mappings and the event-index tables.
// Strings and arrays returned belong to the caller.  Wrappers documented as
// fatal end the agent on an error, so they are called only with values the
// agent vouches for (identifiers from the debugger are checked where they
// are read).
#pragma once

#include <jni.h>
#include <jvmti.h>

#include "util.h"

[[nodiscard]] ErrorCode classSignature(jclass clazz, char** psignature, char** pgenericSignature);
jint classStatus(jclass clazz);  // fatal on error
[[nodiscard]] ErrorCode classLoader(jclass clazz, jobject* pclazz);
bool isInterface(jclass clazz);   // fatal on error
bool isArrayClass(jclass clazz);  // fatal on error
jbyte referenceTypeTag(jclass clazz);
[[nodiscard]] ErrorCode allLoadedClasses(jclass** ppclasses, jint* pcount);
[[nodiscard]] ErrorCode allClassLoaderClasses(jobject loader, jclass** ppclasses, jint* pcount);
[[nodiscard]] ErrorCode allInterfaces(jclass clazz, jclass** ppinterfaces, jint* pcount);
[[nodiscard]] ErrorCode getSourceDebugExtension(jclass clazz, char** extensionPtr);
[[nodiscard]] ErrorCode methodSignature(jmethodID method, char** pname, char** psignature, char** pgenericSignature);
[[nodiscard]] ErrorCode methodClass(jmethodID method, jclass* pclazz);
[[nodiscard]] ErrorCode methodModifiers(jmethodID method, jint* pmodifiers);
[[nodiscard]] ErrorCode methodLocation(jmethodID method, jlocation* pstart, jlocation* pend);
[[nodiscard]] ErrorCode methodReturnType(jmethodID method, char* typeKey);
bool isMethodNative(jmethodID method);  // fatal on error
[[nodiscard]] ErrorCode isMethodSynthetic(jmethodID method, jboolean* psynthetic);
bool isMethodObsolete(jmethodID method);
[[nodiscard]] ErrorCode fieldSignature(jclass clazz, jfieldID field, char** pname, char** psignature,
                                       char** pgenericSignature);
[[nodiscard]] ErrorCode fieldModifiers(jclass clazz, jfieldID field, jint* pmodifiers);
[[nodiscard]] ErrorCode isFieldSynthetic(jclass clazz, jfieldID field, jboolean* psynthetic);
void threadGroupInfo(jthreadGroup group, jvmtiThreadGroupInfo* info);  // fatal on error
// JVMTI_ERROR_OUT_OF_MEMORY when the virtual machine could give no list;
// the caller frees the list.
[[nodiscard]] ErrorCode allThreads(jthread** pthreads, jint* count);
// The class name of a class, in place of its signature (caller frees).
[[nodiscard]] ErrorCode classNameOf(jclass clazz, char** pname);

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
[[nodiscard]] ErrorCode util_nestedTypes(jclass parent, jint* pcount, jclass** pclasses);
// Whether candidate names a type nested in parent (both class signatures).
bool util_isNestedSignature(const char* parentSignature, const char* candidate);

// Whether a field identifier from the debugger may be used with clazz: a
// static field of clazz or one of its supertypes (isStatic), or an instance
// field of objects of clazz.  The virtual machine takes field handles on
// trust and reads them against whatever class it is given, so a field of
// the wrong kind or class is refused here (JVMTI_ERROR_INVALID_FIELDID)
// before JNI sees it.  Array classes have no fields.
[[nodiscard]] ErrorCode util_checkField(JNIEnv* env, jclass clazz, jfieldID field, bool isStatic);
// The same for a watch on a field, static or not, of clazz: the virtual
// machine looks the field up in the class it is given, and for an array or
// a primitive type it has no fields to look in.  JVMTI_ERROR_INVALID_CLASS
// for those, JVMTI_ERROR_INVALID_FIELDID for a field clazz has not.
[[nodiscard]] ErrorCode util_checkWatchedField(JNIEnv* env, jclass clazz, jfieldID field);
// Whether value may be stored where the type signature typeSignature is
// declared, that type being resolved as context's class loader resolves it
// (for a field: its declaring class).  Null fits every reference type and
// nothing fits a primitive one.  JNI stores whatever object it is given, so
// a value of the wrong class would corrupt the heap.
[[nodiscard]] ErrorCode util_objectFitsType(JNIEnv* env, jclass context, const char* typeSignature, jobject value,
                                            bool* fits);
