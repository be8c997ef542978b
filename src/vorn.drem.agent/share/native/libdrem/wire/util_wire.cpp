#include "util_wire.h"

#include "inStream.h"
#include "outStream.h"
#include "primitiveKinds.h"
#include "signature.h"
#include "util_info.h"

// ---- Field values and locations ----

namespace {

// The value of a field of `object`, or of `clazz` when object is null.
void writeValueOfField(JNIEnv* env, PacketOutputStream* out, jclass clazz, jobject object, jfieldID field) {
    const bool isStatic = object == nullptr;
    ErrorCode error = util_checkField(env, clazz, field, isStatic);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return;
    }
    char* signature = nullptr;
    error = fieldSignature(clazz, field, nullptr, &signature, nullptr);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return;
    }
    jbyte tag = static_cast<jbyte>(signature[0]);
    jvmtiDeallocate(signature);
    if (tag == TAG_OBJECT || tag == TAG_ARRAY) {
        jobject value = isStatic ? JNI_FUNC_PTR(env, GetStaticObjectField)(env, clazz, field)
                                 : JNI_FUNC_PTR(env, GetObjectField)(env, object, field);
        outStream_writeByte(out, specificTypeKey(env, value));
        outStream_writeObjectRef(env, out, value);
        if (value != nullptr) JNI_FUNC_PTR(env, DeleteLocalRef)(env, value);
        return;
    }
    const PrimitiveKind* kind = primitiveKinds_find(tag);
    if (kind == nullptr) {
        outStream_setError(out, DremError::INTERNAL);
        return;
    }
    jvalue value = isStatic ? kind->getStaticField(env, clazz, field) : kind->getField(env, object, field);
    outStream_writeValue(env, out, tag, value);
}

}  // namespace

void writeFieldValue(JNIEnv* env, PacketOutputStream* out, jobject object, jfieldID field) {
    // The object's runtime class is what the field is checked against. This local reference too is
    // given back, once per field.
    jclass clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, object);
    writeValueOfField(env, out, clazz, object, field);
    JNI_FUNC_PTR(env, DeleteLocalRef)(env, clazz);
}

void writeStaticFieldValue(JNIEnv* env, PacketOutputStream* out, jclass clazz, jfieldID field) {
    writeValueOfField(env, out, clazz, nullptr, field);
}

// Returns true on every path; what went wrong is carried by the streams, not by the result.
bool sharedGetFieldValues(PacketInputStream* in, PacketOutputStream* out, bool isStatic) {
    JNIEnv* env = getEnv();
    jobject object = nullptr;
    jclass clazz = nullptr;
    if (isStatic) {
        clazz = inStream_readClassRef(env, in);
    } else {
        object = inStream_readObjectRef(env, in);
    }
    // The count is read before the target is judged, so a packet that ends early is noticed first.
    jint length = inStream_readInt(in);
    // Leaves `out` untouched, since the error is already held by the input stream.
    if (inStream_error(in) != DremError::NONE) return true;
    // A null target would reach JNI as a null object.
    if (isStatic ? clazz == nullptr : object == nullptr) {
        outStream_setError(out, isStatic ? DremError::INVALID_CLASS : DremError::INVALID_OBJECT);
        return true;
    }
    if (length < 0) {
        outStream_setError(out, DremError::ILLEGAL_ARGUMENT);
        return true;
    }
    // More fields than the packet holds: it ends early, as a short packet
    // is answered.
    if (length > in->left / 8) {
        // A field identifier takes 8 bytes: with 20 left, 20 / 8 is 2, so a count of 3 ends here
        // before anything is written.
        outStream_setError(out, DremError::INTERNAL);
        return true;
    }
    // Each value gives back the references it makes: a frame sized by the
    // count would be refused beyond the virtual machine's limit, and that
    // refusal is fatal.
    LocalFrame frame(env, 4);
    // The count goes out before the values, so it stands for all the fields asked for even if an
    // error cuts the loop short; the latched error then marks the reply as failed.
    outStream_writeInt(out, length);
    for (jint i = 0; i < length && outStream_error(out) == DremError::NONE; ++i) {
        jfieldID field = inStream_readFieldID(in);
        // Tested before the identifier is used, since a failed read gives no usable field.
        if (inStream_error(in) != DremError::NONE) break;
        if (isStatic) {
            writeStaticFieldValue(env, out, clazz, field);
        } else {
            writeFieldValue(env, out, object, field);
        }
    }
    return true;
}

// Writes the parts in a fixed order: type tag, class, method, location. A null class gets tag 1
// without a call to referenceTypeTag, which needs a class to examine.
void writeCodeLocation(PacketOutputStream* out, jclass clazz, jmethodID method, jlocation location) {
    outStream_writeByte(out, clazz == nullptr ? 1 : referenceTypeTag(clazz));
    outStream_writeObjectRef(getEnv(), out, clazz);
    // An obsolete method, one replaced by class redefinition, goes out as a null identifier, while
    // its class and location are still written.
    outStream_writeMethodID(out, isMethodObsolete(method) ? nullptr : method);
    outStream_writeLocation(out, location);
}

