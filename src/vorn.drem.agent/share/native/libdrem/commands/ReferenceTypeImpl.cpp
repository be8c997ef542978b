#include "ReferenceTypeImpl.h"

#include <type_traits>

#include "util_info.h"

namespace {

constexpr jint kSyntheticBits = static_cast<jint>(0xF0000000u);

void setMappedError(PacketOutputStream* out, ErrorCode error) {
    outStream_setError(out, errorMessages_mapToProtocol(error));
}

bool writeSignature(PacketInputStream* in, PacketOutputStream* out, bool withGeneric) {
    jclass clazz = inStream_readClassRef(getEnv(), in);
    if (inStream_error(in) != DremError::NONE) return true;
    char* signature = nullptr;
    char* generic = nullptr;
    ErrorCode error = classSignature(clazz, &signature, withGeneric ? &generic : nullptr);
    JvmtiString ownedSignature(signature), ownedGeneric(generic);
    if (error != JVMTI_ERROR_NONE) {
        setMappedError(out, error);
        return true;
    }
    outStream_writeString(out, signature);
    if (withGeneric) outStream_writeString(out, generic == nullptr ? "" : generic);
    return true;
}

// One field or method entry: identifier, name, signature, generic
// signature when asked for, modifiers with the synthetic bits.
template <typename Id, typename Describe>
ErrorCode writeMember(PacketOutputStream* out, Id id, bool withGeneric, Describe describe) {
    char* name = nullptr;
    char* signature = nullptr;
    char* generic = nullptr;
    jint modifiers = 0;
    jboolean synthetic = JNI_FALSE;
    ErrorCode error = describe(id, &name, &signature, &generic, &modifiers, &synthetic);
    JvmtiString ownedName(name), ownedSignature(signature), ownedGeneric(generic);
    if (error != JVMTI_ERROR_NONE) return error;
    if constexpr (std::is_same_v<Id, jmethodID>) {
        outStream_writeMethodID(out, id);
    } else {
        outStream_writeFieldID(out, id);
    }
    outStream_writeString(out, name);
    outStream_writeString(out, signature);
    if (withGeneric) outStream_writeString(out, generic == nullptr ? "" : generic);
    outStream_writeInt(out, synthetic ? (modifiers | kSyntheticBits) : modifiers);
    return JVMTI_ERROR_NONE;
}

bool writeFields(PacketInputStream* in, PacketOutputStream* out, bool withGeneric) {
    jclass clazz = inStream_readClassRef(getEnv(), in);
    if (inStream_error(in) != DremError::NONE) return true;
    jint count = 0;
    jfieldID* fields = nullptr;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetClassFields)(jvmti(), clazz, &count, &fields);
    JvmtiPtr<jfieldID> owned(fields);
    if (error != JVMTI_ERROR_NONE) {
        setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
        error = writeMember(out, fields[i], withGeneric,
                            [clazz](jfieldID f, char** name, char** sig, char** gen, jint* mods, jboolean* syn) {
                                ErrorCode e = isFieldSynthetic(clazz, f, syn);
                                if (e == JVMTI_ERROR_NONE) e = fieldModifiers(clazz, f, mods);
                                if (e == JVMTI_ERROR_NONE) e = fieldSignature(clazz, f, name, sig, gen);
                                return e;
                            });
        if (error != JVMTI_ERROR_NONE) setMappedError(out, error);
    }
    return true;
}

bool writeMethods(PacketInputStream* in, PacketOutputStream* out, bool withGeneric) {
    jclass clazz = inStream_readClassRef(getEnv(), in);
    if (inStream_error(in) != DremError::NONE) return true;
    jint count = 0;
    jmethodID* methods = nullptr;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetClassMethods)(jvmti(), clazz, &count, &methods);
    JvmtiPtr<jmethodID> owned(methods);
    if (error != JVMTI_ERROR_NONE) {
        setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
        error = writeMember(out, methods[i], withGeneric,
                            [](jmethodID m, char** name, char** sig, char** gen, jint* mods, jboolean* syn) {
                                ErrorCode e = isMethodSynthetic(m, syn);
                                if (e == JVMTI_ERROR_NONE) e = methodModifiers(m, mods);
                                if (e == JVMTI_ERROR_NONE) e = methodSignature(m, name, sig, gen);
                                return e;
                            });
        if (error != JVMTI_ERROR_NONE) setMappedError(out, error);
    }
    return true;
}

}  // namespace

bool ReferenceType_signature(PacketInputStream* in, PacketOutputStream* out) { return writeSignature(in, out, false); }

bool ReferenceType_signatureWithGeneric(PacketInputStream* in, PacketOutputStream* out) {
    return writeSignature(in, out, true);
}

bool ReferenceType_fields(PacketInputStream* in, PacketOutputStream* out) { return writeFields(in, out, false); }

bool ReferenceType_fieldsWithGeneric(PacketInputStream* in, PacketOutputStream* out) {
    return writeFields(in, out, true);
}

bool ReferenceType_methods(PacketInputStream* in, PacketOutputStream* out) { return writeMethods(in, out, false); }

bool ReferenceType_methodsWithGeneric(PacketInputStream* in, PacketOutputStream* out) {
    return writeMethods(in, out, true);
}

bool ReferenceType_sourceFile(PacketInputStream* in, PacketOutputStream* out) {
    jclass clazz = inStream_readClassRef(getEnv(), in);
    if (inStream_error(in) != DremError::NONE) return true;
    char* name = nullptr;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetSourceFileName)(jvmti(), clazz, &name);
    JvmtiString owned(name);
    if (error != JVMTI_ERROR_NONE) {
        setMappedError(out, error);
        return true;
    }
    outStream_writeString(out, name);
    return true;
}
