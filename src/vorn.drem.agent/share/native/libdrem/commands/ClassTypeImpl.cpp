#include "ClassTypeImpl.h"

#include "primitiveKinds.h"
#include "signature.h"
#include "util_info.h"

namespace {

// Reads a value in the width the field's signature tag gives and stores it.
// A read error is left on the input stream; an object that does not fit
// the field's type, or a store that raises, gives the error to answer.
[[nodiscard]] DremError readAndStore(JNIEnv* env, PacketInputStream* in, jclass clazz, jfieldID field,
                                     const char* signature) {
    const jbyte tag = static_cast<jbyte>(signature[0]);
    if (tag == TAG_OBJECT || tag == TAG_ARRAY) {
        jobject value = inStream_readObjectRef(env, in);
        if (inStream_error(in) != DremError::NONE) return DremError::NONE;
        // JNI stores any object in any reference field.
        jclass declaring = nullptr;
        ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetFieldDeclaringClass)(jvmti(), clazz, field, &declaring);
        LocalRef<jclass> owned(env, declaring);
        bool fits = false;
        if (error == JVMTI_ERROR_NONE) error = util_objectFitsType(env, declaring, signature, value, &fits);
        if (error != JVMTI_ERROR_NONE) return errorMessages_mapToProtocol(error);
        if (!fits) return DremError::TYPE_MISMATCH;
        JNI_FUNC_PTR(env, SetStaticObjectField)(env, clazz, field, value);
    } else if (const PrimitiveKind* kind = primitiveKinds_find(tag)) {
        jvalue value = inStream_readPrimitive(in, *kind);
        if (inStream_error(in) != DremError::NONE) return DremError::NONE;
        kind->setStaticField(env, clazz, field, value);
    } else {
        DREM_ASSERT_MSG(JNI_FALSE, "Tag is not a JVM basic type");
        return DremError::INTERNAL;
    }
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return DremError::INTERNAL;
    }
    return DremError::NONE;
}

}  // namespace

bool ClassType_superclass(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jclass clazz = inStream_readClassRef(env, in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (clazz == nullptr) {
        outStream_setError(out, DremError::INVALID_CLASS);
        return true;
    }
    LocalFrame frame(env, 1);
    outStream_writeObjectRef(env, out, JNI_FUNC_PTR(env, GetSuperclass)(env, clazz));
    return true;
}

// Entries are stored one by one: those before a failing one stay stored.
bool ClassType_setValues(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jclass clazz = inStream_readClassRef(env, in);
    jint count = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (clazz == nullptr) {
        outStream_setError(out, DremError::INVALID_CLASS);
        return true;
    }
    // Each entry takes a field identifier and at least one byte of value:
    // a count beyond the data would size the local frame from the
    // debugger's word alone, and ends as the read past the end would.
    constexpr jint kLeastPerEntry = 8 + 1;
    if (count < 0) {
        outStream_setError(out, DremError::ILLEGAL_ARGUMENT);
        return true;
    }
    if (count > in->left / kLeastPerEntry) {
        outStream_setError(out, DremError::INTERNAL);
        return true;
    }
    for (jint i = 0; i < count; ++i) {
        // One small frame an entry: a frame sized by the debugger's count
        // is one the VM may refuse, and that refusal ends the program.
        LocalFrame frame(env, 4);
        jfieldID field = inStream_readFieldID(in);
        if (inStream_error(in) != DremError::NONE) break;
        ErrorCode error = util_checkField(env, clazz, field, true);
        char* signature = nullptr;
        if (error == JVMTI_ERROR_NONE) error = fieldSignature(clazz, field, nullptr, &signature, nullptr);
        JvmtiString owned(signature);
        if (error != JVMTI_ERROR_NONE) {
            outStream_setMappedError(out, error);
            break;
        }
        DremError stored = readAndStore(env, in, clazz, field, signature);
        if (stored != DremError::NONE) {
            outStream_setError(out, stored);
            break;
        }
        if (inStream_error(in) != DremError::NONE) break;
    }
    return true;
}
