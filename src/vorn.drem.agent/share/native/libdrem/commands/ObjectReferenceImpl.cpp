#include "ObjectReferenceImpl.h"

#include "commonRef.h"
#include "invoker.h"
#include "primitiveKinds.h"
#include "signature.h"
#include "util_heap.h"
#include "util_info.h"
#include "util_wire.h"

namespace {

// The object argument; a null object would reach JNI as a null reference.
jobject readObject(JNIEnv* env, PacketInputStream* in, PacketOutputStream* out) {
    jobject object = inStream_readObjectRef(env, in);
    // The stream error is looked at first, because a failed read must not be reported as a null
    // object sent by the debugger.
    if (inStream_error(in) != DremError::NONE) return nullptr;
    if (object == nullptr) outStream_setError(out, DremError::INVALID_OBJECT);
    return object;
}

// A reference must fit the field's declared type, as the field's class
// resolves it: JNI would store any object.
ErrorCode checkFits(JNIEnv* env, jclass clazz, jfieldID field, const char* signature, jobject value) {
    // The field may be inherited, so the object's own class is not always the one whose view of
    // the type name counts. JVM TI hands back the declaring class as a local reference, which the
    // LocalRef below takes over.
    jclass declaring = nullptr;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetFieldDeclaringClass)(jvmti(), clazz, field, &declaring);
    if (error != JVMTI_ERROR_NONE) return error;
    LocalRef<jclass> owned(env, declaring);
    bool fits = false;
    error = util_objectFitsType(env, declaring, signature, value, &fits);
    if (error != JVMTI_ERROR_NONE) return error;
    return fits ? ErrorCode(JVMTI_ERROR_NONE) : ErrorCode(JVMTI_ERROR_TYPE_MISMATCH);
}

// Reads the value of one field in the width its signature gives and
// stores it.
ErrorCode setField(JNIEnv* env, PacketInputStream* in, jclass clazz, jobject object, jfieldID field,
                   const char* signature) {
    const jbyte tag = static_cast<jbyte>(signature[0]);
    if (tag == TAG_OBJECT || tag == TAG_ARRAY) {
        jobject value = inStream_readObjectRef(env, in);
        if (inStream_error(in) != DremError::NONE) return JVMTI_ERROR_NONE;
        ErrorCode error = checkFits(env, clazz, field, signature, value);
        if (error != JVMTI_ERROR_NONE) return error;
        JNI_FUNC_PTR(env, SetObjectField)(env, object, field, value);
    } else if (const PrimitiveKind* kind = primitiveKinds_find(tag)) {
        jvalue value = inStream_readPrimitive(in, *kind);
        if (inStream_error(in) == DremError::NONE) kind->setField(env, object, field, value);
    } else {
        return AGENT_ERROR_INVALID_TAG;
    }
    if (JNI_FUNC_PTR(env, ExceptionCheck)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        return AGENT_ERROR_JNI_EXCEPTION;
    }
    return JVMTI_ERROR_NONE;
}

}  // namespace

bool ObjectReference_referenceType(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jobject object = readObject(env, in, out);
    if (object == nullptr) return true;
    // The frame is opened after the object is read, so it covers only the class reference made
    // below, which is written out before the frame ends.
    LocalFrame frame(env, 1);
    jclass clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, object);
    outStream_writeByte(out, referenceTypeTag(clazz));
    outStream_writeObjectRef(env, out, clazz);
    return true;
}

// The false flag asks the shared reader for the object form of the command;
// ReferenceType_getValues passes true to the same function.
bool ObjectReference_getValues(PacketInputStream* in, PacketOutputStream* out) {
    return sharedGetFieldValues(in, out, false);
}

// Stores the entries one at a time, in packet order. There is no rollback: if the third of five
// entries fails, the first two stay stored, the last two are not tried, and the reply carries the
// error.
bool ObjectReference_setValues(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jobject object = inStream_readObjectRef(env, in);
    jint count = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (object == nullptr) {
        outStream_setError(out, DremError::INVALID_OBJECT);
        return true;
    }
    // Zero is accepted and changes nothing; only a negative count is refused.
    if (count < 0) {
        outStream_setError(out, DremError::ILLEGAL_ARGUMENT);
        return true;
    }
    // Each entry gives back the references it makes, so the frame stays
    // small whatever the count.
    LocalFrame frame(env, 4);
    LocalRef<jclass> clazz(env, JNI_FUNC_PTR(env, GetObjectClass)(env, object));
    if (!clazz) return true;
    for (jint i = 0; i < count && inStream_error(in) == DremError::NONE; ++i) {
        jfieldID field = inStream_readFieldID(in);
        if (inStream_error(in) != DremError::NONE) break;
        // The identifier comes from the packet, so it is checked against the object's class before
        // any call uses it.
        ErrorCode error = util_checkField(env, clazz.get(), field, false);
        char* signature = nullptr;
        if (error == JVMTI_ERROR_NONE) error = fieldSignature(clazz.get(), field, nullptr, &signature, nullptr);
        // The wrapper takes the string even when an earlier step failed and the pointer is still
        // null. It must outlive setField, which reads the signature.
        JvmtiString ownedSignature(signature);
        if (error == JVMTI_ERROR_NONE) error = setField(env, in, clazz.get(), object, field, signature);
        if (error != JVMTI_ERROR_NONE) {
            outStream_setMappedError(out, error);
            // Entries carry no type tag, so without a usable signature the width of the value is
            // unknown and the next entry cannot be found. Going on after an error would read the
            // rest of the packet out of step.
            break;
        }
    }
    return true;
}

bool ObjectReference_monitorInfo(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jobject object = readObject(env, in, out);
    if (object == nullptr) return true;
    LocalFrame frame(env, 1);
    // Zeroed so that both wrappers below get null pointers if the call fails without filling the
    // structure.
    jvmtiMonitorUsage usage{};
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetObjectMonitorUsage)(jvmti(), object, &usage);
    JvmtiPtr<jthread> waiters(usage.waiters), notifyWaiters(usage.notify_waiters);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // The threads waiting to enter, then those waiting to be notified.
    outStream_writeObjectRef(env, out, usage.owner);
    outStream_writeInt(out, usage.entry_count);
    // One count covers both groups. With two threads waiting to enter and one waiting for a
    // notify, 3 is written and the two loops then write three references, so the sum and the loops
    // must stay in step.
    outStream_writeInt(out, usage.waiter_count + usage.notify_waiter_count);
    for (jint i = 0; i < usage.waiter_count; ++i) outStream_writeObjectRef(env, out, usage.waiters[i]);
    for (jint i = 0; i < usage.notify_waiter_count; ++i) outStream_writeObjectRef(env, out, usage.notify_waiters[i]);
    return true;
}

bool ObjectReference_invokeInstance(PacketInputStream* in, PacketOutputStream* out) { return sharedInvoke(in, out); }

// Only the identifier is read; it is handed to commonRef_pin without making a reference to the
// object here.
bool ObjectReference_disableCollection(PacketInputStream* in, PacketOutputStream* out) {
    jlong id = inStream_readLong(in);
    if (inStream_error(in) != DremError::NONE) return true;
    ErrorCode error = commonRef_pin(id);
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}

// Counterpart of ObjectReference_disableCollection, and likewise passes the bare identifier on.
bool ObjectReference_enableCollection(PacketInputStream* in, PacketOutputStream* out) {
    jlong id = inStream_readLong(in);
    if (inStream_error(in) != DremError::NONE) return true;
    ErrorCode error = commonRef_unpin(id);
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}

bool ObjectReference_isCollected(PacketInputStream* in, PacketOutputStream* out) {
    jlong id = inStream_readLong(in);
    if (inStream_error(in) != DremError::NONE) return true;
    // Zero is refused before the look-up, since a null result there is reported as a collected
    // object.
    if (id == 0) {
        outStream_setError(out, DremError::INVALID_OBJECT);
        return true;
    }
    JNIEnv* env = getEnv();
    jobject ref = commonRef_idToRef(env, id);
    // The reference served only to show that the object is still there. After this, the pointer is
    // compared with null but not used as a reference again.
    if (ref != nullptr) commonRef_idToRef_delete(env, ref);
    outStream_writeBoolean(out, ref == nullptr ? JNI_TRUE : JNI_FALSE);
    return true;
}

bool ObjectReference_referringObjects(PacketInputStream* in, PacketOutputStream* out) {
    if (gdata->vmDead) {
        outStream_setError(out, DremError::VM_DEAD);
        return true;
    }
    JNIEnv* env = getEnv();
    jobject object = inStream_readObjectRef(env, in);
    jint maximum = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;
    LocalFrame frame(env, 1);
    jint count = 0;
    jobject* referrers = nullptr;
    ErrorCode error = objectReferrers(object, maximum, &count, &referrers);
    JvmtiPtr<jobject> owned(referrers);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    for (jint i = 0; i < count; ++i) {
        // Owning each referrer for one turn of the loop gives its local reference back before the
        // next is written, instead of holding the whole list until the end.
        LocalRef<jobject> referrer(env, referrers[i]);
        outStream_writeTaggedObject(env, out, referrer.get());
    }
    return true;
}
