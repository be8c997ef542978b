#include "ReferenceTypeImpl.h"

#include <type_traits>

#include "util_heap.h"
#include "util_info.h"
#include "util_wire.h"

namespace {

// The top four bits of a jint, going through an unsigned literal because the value does not fit a
// positive jint. They are added to the ordinary modifiers: a synthetic member with modifiers
// 0x0002 is sent as 0xF0000002.
constexpr jint kSyntheticBits = static_cast<jint>(0xF0000000u);

// The reference type every command of the set starts with; null when the
// command is answered already.  The virtual machine answers INVALID_CLASS
// for no class in its own calls; the JNI ones would take it for a class.
jclass readType(JNIEnv* env, PacketInputStream* in, PacketOutputStream* out) {
    jclass clazz = inStream_readClassRef(env, in);
    // After a failed read the null says nothing about the class, so no INVALID_CLASS is set; the
    // caller merely sees null and returns.
    if (inStream_error(in) != DremError::NONE) return nullptr;
    if (clazz == nullptr) outStream_setError(out, DremError::INVALID_CLASS);
    return clazz;
}

// Writes count classes, each with its type tag.
void writeTaggedClasses(JNIEnv* env, PacketOutputStream* out, jint count, const jclass* classes) {
    outStream_writeInt(out, count);
    // The count is already in the reply by now, so a failure while writing cannot shorten the
    // list; it can only end the loop and leave the error in the stream.
    for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
        outStream_writeByte(out, referenceTypeTag(classes[i]));
        outStream_writeObjectRef(env, out, classes[i]);
    }
}

// Shared body of the two signature commands. The generic signature is requested only when it will
// be written.
bool writeSignature(PacketInputStream* in, PacketOutputStream* out, bool withGeneric) {
    jclass clazz = readType(getEnv(), in, out);
    if (clazz == nullptr) return true;
    char* signature = nullptr;
    char* generic = nullptr;
    ErrorCode error = classSignature(clazz, &signature, withGeneric ? &generic : nullptr);
    JvmtiString ownedSignature(signature), ownedGeneric(generic);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeString(out, signature);
    // A class without a generic signature yields a null pointer, which is replaced before writing
    // so that the reply keeps its second string.
    if (withGeneric) outStream_writeString(out, generic == nullptr ? "" : generic);
    return true;
}

// One field or method entry: identifier, name, signature, generic
// signature when asked for, modifiers with the synthetic bits.
template <typename Id, typename Describe>
ErrorCode writeMember(PacketOutputStream* out, jclass clazz, Id id, bool withGeneric, Describe describe) {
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
        outStream_writeFieldID(out, clazz, id);
    }
    outStream_writeString(out, name);
    outStream_writeString(out, signature);
    if (withGeneric) outStream_writeString(out, generic == nullptr ? "" : generic);
    outStream_writeInt(out, synthetic ? (modifiers | kSyntheticBits) : modifiers);
    return JVMTI_ERROR_NONE;
}

bool writeFields(PacketInputStream* in, PacketOutputStream* out, bool withGeneric) {
    jclass clazz = readType(getEnv(), in, out);
    if (clazz == nullptr) return true;
    jint count = 0;
    jfieldID* fields = nullptr;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetClassFields)(jvmti(), clazz, &count, &fields);
    JvmtiPtr<jfieldID> owned(fields);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
        error = writeMember(out, clazz, fields[i], withGeneric,
                            [clazz](jfieldID f, char** name, char** sig, char** gen, jint* mods, jboolean* syn) {
                                ErrorCode e = isFieldSynthetic(clazz, f, syn);
                                if (e == JVMTI_ERROR_NONE) e = fieldModifiers(clazz, f, mods);
                                if (e == JVMTI_ERROR_NONE) e = fieldSignature(clazz, f, name, sig, gen);
                                return e;
                            });
        if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    }
    return true;
}

bool writeMethods(PacketInputStream* in, PacketOutputStream* out, bool withGeneric) {
    jclass clazz = readType(getEnv(), in, out);
    if (clazz == nullptr) return true;
    jint count = 0;
    jmethodID* methods = nullptr;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetClassMethods)(jvmti(), clazz, &count, &methods);
    JvmtiPtr<jmethodID> owned(methods);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
        error = writeMember(out, clazz, methods[i], withGeneric,
                            [](jmethodID m, char** name, char** sig, char** gen, jint* mods, jboolean* syn) {
                                ErrorCode e = isMethodSynthetic(m, syn);
                                if (e == JVMTI_ERROR_NONE) e = methodModifiers(m, mods);
                                if (e == JVMTI_ERROR_NONE) e = methodSignature(m, name, sig, gen);
                                return e;
                            });
        if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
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
    jclass clazz = readType(getEnv(), in, out);
    if (clazz == nullptr) return true;
    char* name = nullptr;
    // A class compiled without a source file attribute makes this call fail, so the debugger gets
    // the mapped error and not an empty name.
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetSourceFileName)(jvmti(), clazz, &name);
    JvmtiString owned(name);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeString(out, name);
    return true;
}

bool ReferenceType_getClassLoader(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jclass clazz = readType(env, in, out);
    if (clazz == nullptr) return true;
    LocalFrame frame(env, 1);
    jobject loader = nullptr;
    ErrorCode error = classLoader(clazz, &loader);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // A null loader is a valid answer, standing for the bootstrap loader, and is written as a null
    // reference.
    outStream_writeObjectRef(env, out, loader);
    return true;
}

bool ReferenceType_modifiers(PacketInputStream* in, PacketOutputStream* out) {
    jclass clazz = readType(getEnv(), in, out);
    if (clazz == nullptr) return true;
    jint modifiers = 0;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetClassModifiers)(jvmti(), clazz, &modifiers);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // These are the modifiers as JVM TI gives them; the synthetic bits that writeMember adds to
    // members are not used here.
    outStream_writeInt(out, modifiers);
    return true;
}

// The true flag selects the reference type form in the shared reader, where
// ObjectReference_getValues passes false.
bool ReferenceType_getValues(PacketInputStream* in, PacketOutputStream* out) {
    return sharedGetFieldValues(in, out, true);
}

bool ReferenceType_nestedTypes(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jclass clazz = readType(env, in, out);
    if (clazz == nullptr) return true;
    LocalFrame frame(env, 1);
    jint count = 0;
    jclass* list = nullptr;
    ErrorCode error = util_nestedTypes(clazz, &count, &list);
    // The wrapper frees the array only. The class references inside it are local ones, left to the
    // frame opened above, so they must be written before this function returns.
    JvmtiPtr<jclass> nested(list);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    writeTaggedClasses(env, out, count, list);
    return true;
}

bool ReferenceType_getClassStatus(PacketInputStream* in, PacketOutputStream* out) {
    jclass clazz = readType(getEnv(), in, out);
    if (clazz == nullptr) return true;
    // The status is translated before it is sent, and this handler has no error path after the
    // class has been read.
    outStream_writeInt(out, mapClassStatus(classStatus(clazz)));
    return true;
}

bool ReferenceType_interfaces(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jclass clazz = readType(env, in, out);
    if (clazz == nullptr) return true;
    LocalFrame frame(env, 1);
    jint count = 0;
    jclass* list = nullptr;
    ErrorCode error = allInterfaces(clazz, &list, &count);
    JvmtiPtr<jclass> interfaces(list);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    // Unlike the nested types, interfaces are written as bare references with no type tag.
    for (jint i = 0; i < count; ++i) outStream_writeObjectRef(env, out, list[i]);
    return true;
}

bool ReferenceType_classObject(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jclass clazz = readType(env, in, out);
    if (clazz == nullptr) return true;
    // In JNI a jclass is itself a reference to the java.lang.Class object, so the reference that
    // was read is also the answer.
    outStream_writeObjectRef(env, out, clazz);
    return true;
}

bool ReferenceType_sourceDebugExtension(PacketInputStream* in, PacketOutputStream* out) {
    jclass clazz = readType(getEnv(), in, out);
    if (clazz == nullptr) return true;
    char* extension = nullptr;
    // As with the source file name, a class that has no such attribute is answered through the
    // error path.
    ErrorCode error = getSourceDebugExtension(clazz, &extension);
    JvmtiString owned(extension);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeString(out, extension);
    return true;
}

// Lists instances of the class, passing the debugger's limit on to classInstances unchanged. The
// heap query needs a running virtual machine, hence the test before anything is read.
bool ReferenceType_instances(PacketInputStream* in, PacketOutputStream* out) {
    if (gdata->vmDead) {
        outStream_setError(out, DremError::VM_DEAD);
        return true;
    }
    JNIEnv* env = getEnv();
    jclass clazz = inStream_readClassRef(env, in);
    jint maximum = inStream_readInt(in);
    // Both arguments are read before the class is judged, so a short packet is treated as a read
    // failure and not as a missing class.
    if (inStream_error(in) != DremError::NONE) return true;
    if (clazz == nullptr) {
        outStream_setError(out, DremError::INVALID_CLASS);
        return true;
    }
    LocalFrame frame(env, 1);
    jint count = 0;
    jobject* list = nullptr;
    ErrorCode error = classInstances(clazz, maximum, &count, &list);
    JvmtiPtr<jobject> instances(list);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    // The guard keeps list[0] from being read when there are no instances; the reply is then just
    // the zero count.
    if (count > 0) {
        // Every instance is of the one class, so of the one tag.
        jbyte tag = specificTypeKey(env, list[0]);
        // Instances are written without LocalRef owners, so their references stay until the frame
        // ends.
        for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
            outStream_writeByte(out, tag);
            outStream_writeObjectRef(env, out, list[i]);
        }
    }
    return true;
}

bool ReferenceType_getClassVersion(PacketInputStream* in, PacketOutputStream* out) {
    jclass clazz = readType(getEnv(), in, out);
    if (clazz == nullptr) return true;
    jint major = 0;
    jint minor = 0;
    // JVM TI returns the minor number first, while the reply wants the major first. For a class
    // file of version 52.0 the call sets minor to 0 and major to 52, and the reply is 52, then 0.
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetClassVersionNumbers)(jvmti(), clazz, &minor, &major);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, major);
    outStream_writeInt(out, minor);
    return true;
}

bool ReferenceType_getConstantPool(PacketInputStream* in, PacketOutputStream* out) {
    jclass clazz = readType(getEnv(), in, out);
    if (clazz == nullptr) return true;
    jint count = 0;
    jint byteCount = 0;
    unsigned char* bytes = nullptr;
    // The two sizes differ in meaning: count is the constant pool count, byteCount the length of
    // the raw bytes. The array below must be written with byteCount.
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetConstantPool)(jvmti(), clazz, &count, &byteCount, &bytes);
    JvmtiPtr<unsigned char> owned(bytes);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    outStream_writeByteArray(out, byteCount, reinterpret_cast<const jbyte*>(bytes));
    return true;
}

bool ReferenceType_getModule(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jclass clazz = readType(env, in, out);
    if (clazz == nullptr) return true;
    LocalFrame frame(env, 1);
    // JNI gives every class a module; for a class in no named module it is the unnamed module of
    // its loader.
    jobject module = JNI_FUNC_PTR(env, GetModule)(env, clazz);
    outStream_writeObjectRef(env, out, module);
    return true;
}
