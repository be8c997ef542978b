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

ErrorCode classSignature(jclass clazz, char** psignature, char** pgenericSignature);
jint classStatus(jclass clazz);  // fatal on error
ErrorCode classLoader(jclass clazz, jobject* pclazz);
bool isInterface(jclass clazz);   // fatal on error
bool isArrayClass(jclass clazz);  // fatal on error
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
bool isMethodNative(jmethodID method);  // fatal on error
ErrorCode isMethodSynthetic(jmethodID method, jboolean* psynthetic);
bool isMethodObsolete(jmethodID method);
ErrorCode fieldSignature(jclass clazz, jfieldID field, char** pname, char** psignature, char** pgenericSignature);
ErrorCode fieldModifiers(jclass clazz, jfieldID field, jint* pmodifiers);
ErrorCode isFieldSynthetic(jclass clazz, jfieldID field, jboolean* psynthetic);
// JVMTI_ERROR_INVALID_FIELDID unless the field is an instance field that
// objects of the class may have.  Asked first: JVM TI reads an instance
// field identifier as an offset into whatever class it is given, and JNI
// reads a static one given for an instance as such an offset too.
ErrorCode instanceFieldCheck(jclass clazz, jfieldID field);
void threadGroupInfo(jthreadGroup group, jvmtiThreadGroupInfo* info);  // fatal on error
// JVMTI_ERROR_OUT_OF_MEMORY when the virtual machine could give no list;
// the caller frees the list.
ErrorCode allThreads(jthread** pthreads, jint* count);
// The class name of a class, in place of its signature (caller frees).
ErrorCode classNameOf(jclass clazz, char** pname);

// Whether an object of the class may be stored where a reference of the
// type signature ("L...;" or "[...") is declared.  JNI stores references
// into fields unchecked, so the agent checks, by the names of the class,
// its supertypes and interfaces as the virtual machine does for locals.
bool isAssignableToSignature(JNIEnv* env, jclass clazz, const char* signature);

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
