/*
 * Creates a new array for the debugger from an array class and a length. The class's signature
 * gives the component: a primitive one is made through its entry in the table of primitive kinds,
 * while a reference one first has to be found as a class, which componentClass does by searching
 * the loaded classes. The handler returns true on every path; a refusal is set on the reply, and a
 * failed read is left on the input stream.
 */
#include "ArrayTypeImpl.h"

#include <cstring>

#include "primitiveKinds.h"
#include "signature.h"
#include "util_info.h"

namespace {

// The loaded class of that signature whose loader is the array's own: the
// array's component.  Null (and no error) when there is none.
ErrorCode componentClass(JNIEnv* env, jclass arrayClass, const char* componentSignature, jclass* pcomponent) {
    *pcomponent = nullptr;
    jobject loader = nullptr;
    ErrorCode error = classLoader(arrayClass, &loader);
    if (error != JVMTI_ERROR_NONE) return error;
    LocalRef<jobject> ownedLoader(env, loader);
    jclass* list = nullptr;
    jint count = 0;
    error = allLoadedClasses(&list, &count);
    if (error != JVMTI_ERROR_NONE) return error;
    JvmtiPtr<jclass> classes(list);
    for (jint i = 0; i < count && error == JVMTI_ERROR_NONE; ++i) {
        bool match = false;
        // Once the component is found, later entries are no longer compared, but the loop still
        // visits them to release their references.
        if (*pcomponent == nullptr) {
            char* signature = nullptr;
            error = classSignature(list[i], &signature, nullptr);
            JvmtiString ownedSignature(signature);
            // Clearing the code keeps the loop condition true, so one vanished class does not end
            // the search.
            if (error == JVMTI_ERROR_INVALID_CLASS) {
                error = JVMTI_ERROR_NONE;  // unloaded meanwhile
            } else if (error == JVMTI_ERROR_NONE && std::strcmp(signature, componentSignature) == 0) {
                jobject candidateLoader = nullptr;
                error = classLoader(list[i], &candidateLoader);
                LocalRef<jobject> ownedCandidate(env, candidateLoader);
                // The same name can be loaded by several loaders, so the signature alone does not
                // settle it. IsSameObject takes two nulls as the same, which lets a null loader
                // match too.
                match = error == JVMTI_ERROR_NONE && JNI_FUNC_PTR(env, IsSameObject)(env, candidateLoader, loader);
            }
        }
        // The matching reference is kept for the caller; the others go at once, as the list holds
        // one for each loaded class.
        if (match) {
            *pcomponent = list[i];
        } else {
            JNI_FUNC_PTR(env, DeleteLocalRef)(env, list[i]);
        }
    }
    return error;
}

}  // namespace

bool ArrayType_newInstance(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jclass arrayClass = inStream_readClassRef(env, in);
    jint length = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;
    // Only an array type has a component to make an array of.
    if (arrayClass == nullptr || !isArrayClass(arrayClass)) {
        outStream_setError(out, DremError::INVALID_CLASS);
        return true;
    }
    char* signature = nullptr;
    ErrorCode error = classSignature(arrayClass, &signature, nullptr);
    JvmtiString ownedSignature(signature);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // For "[[I" the component is "[I" and its tag '[', so a class is looked up; for "[I" the tag
    // is 'I' and the primitive branch is taken.
    const char* component = componentTypeSignature(signature);
    const jbyte tag = static_cast<jbyte>(component[0]);
    // The virtual machine raises for a negative length what it raises when
    // memory is short, and the answer is the same.
    if (length < 0) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    LocalFrame frame(env, 1);
    jarray array = nullptr;
    if (tag == TAG_OBJECT || tag == TAG_ARRAY) {
        jclass componentType = nullptr;
        error = componentClass(env, arrayClass, component, &componentType);
        if (error != JVMTI_ERROR_NONE) {
            outStream_setMappedError(out, error);
            return true;
        }
        // The search succeeded but found no such class: the request is refused, and no class is
        // loaded to satisfy it.
        if (componentType == nullptr) {
            outStream_setError(out, DremError::NOT_FOUND);
            return true;
        }
        array = JNI_FUNC_PTR(env, NewObjectArray)(env, length, componentType, nullptr);
    } else if (const PrimitiveKind* kind = primitiveKinds_find(tag)) {
        array = kind->newArray(env, length);
    } else {
        outStream_setError(out, DremError::TYPE_MISMATCH);
        return true;
    }
    // A pending exception must be cleared before further JNI calls. Dropping the array as well
    // sends both kinds of failure through the one check below.
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        array = nullptr;
    }
    if (array == nullptr) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    // Written while the local frame is still open, since the array's reference belongs to that
    // frame.
    outStream_writeTaggedObject(env, out, array);
    return true;
}
