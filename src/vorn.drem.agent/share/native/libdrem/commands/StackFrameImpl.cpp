#include "StackFrameImpl.h"

#include <string>

#include "FrameID.h"
#include "primitiveKinds.h"
#include "signature.h"
#include "threadControl.h"
#include "util_info.h"

namespace {

// Class file modifier bits for static and native, 0x0108 together. A public static method, 0x0009,
// shares 0x0008 with the mask and so counts as having no receiver; a plain public one, 0x0001,
// shares nothing.
constexpr jint kStaticOrNative = 0x0008 | 0x0100;

// The thread must hold still, and the frame identifier must be of its
// current epoch.  A null thread would make JVM TI answer for the calling
// thread, the agent's listener.
bool answeredFrameCheck(jthread thread, jlong frame, PacketOutputStream* out) {
    if (thread == nullptr) {
        outStream_setError(out, DremError::INVALID_THREAD);
        return true;
    }
    jint count = 0;
    ErrorCode error = threadControl_debuggerSuspendCount(thread, &count);
    // A count of zero gets its own error here. The frame is validated only once the thread is
    // known to be held by the debugger, since a running thread could leave the frame meanwhile.
    if (error == JVMTI_ERROR_NONE && count == 0) {
        outStream_setError(out, DremError::THREAD_NOT_SUSPENDED);
        return true;
    }
    if (error == JVMTI_ERROR_NONE) error = frameID_validate(thread, frame);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    return false;
}

// What the method's variable table says of a slot where the frame is: the
// first character of its declared type, 0 when no entry covers it, and
// whether the method has a table at all.
struct Declared {
    bool table = false;
    jbyte tag = 0;
    std::string signature;
    jmethodID method = nullptr;
};

Declared declaredLocal(jthread thread, jint depth, jint slot) {
    Declared declared;
    jmethodID method = nullptr;
    jlocation location = 0;
    if (JVMTI_FUNC_PTR(jvmti(), GetFrameLocation)(jvmti(), thread, depth, &method, &location) != JVMTI_ERROR_NONE) {
        return declared;
    }
    jint count = 0;
    jvmtiLocalVariableEntry* table = nullptr;
    if (JVMTI_FUNC_PTR(jvmti(), GetLocalVariableTable)(jvmti(), method, &count, &table) != JVMTI_ERROR_NONE) {
        return declared;
    }
    JvmtiPtr<jvmtiLocalVariableEntry> owned(table);
    declared.table = true;
    declared.method = method;
    for (jint i = 0; i < count; ++i) {
        const jvmtiLocalVariableEntry& e = table[i];
        JvmtiString name(e.name), signature(e.signature), generic(e.generic_signature);
        if (declared.tag == 0 && e.slot == slot && e.start_location <= location &&
            location <= e.start_location + e.length) {
            declared.tag = static_cast<jbyte>(e.signature[0]);
            declared.signature = e.signature;
        }
    }
    return declared;
}

void writeLocal(JNIEnv* env, PacketOutputStream* out, jthread thread, jint depth, jint slot, jbyte tag) {
    jvmtiEnv* ti = jvmti();
    jvmtiError error = JVMTI_ERROR_NONE;
    if (isObjectTag(tag)) {
        LocalFrame frame(env, 1);
        jobject value = nullptr;
        error = JVMTI_FUNC_PTR(ti, GetLocalObject)(ti, thread, depth, slot, &value);
        if (error == JVMTI_ERROR_NONE) outStream_writeTaggedObject(env, out, value);
    } else if (const PrimitiveKind* kind = primitiveKinds_find(tag)) {
        jvalue value{};
        error = kind->getLocal(ti, thread, depth, slot, &value);
        if (error == JVMTI_ERROR_NONE) {
            outStream_writeByte(out, tag);
            outStream_writePrimitive(out, *kind, value);
        }
    } else {
        outStream_setError(out, DremError::INVALID_TAG);
        return;
    }
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
}

// TYPE_MISMATCH unless the object may be held where the method declares
// the type, as the method's class sees that type.
ErrorCode fitsDeclared(jmethodID method, const char* type, jobject value) {
    JNIEnv* env = getEnv();
    jclass declaring = nullptr;
    ErrorCode error = methodClass(method, &declaring);
    if (error != JVMTI_ERROR_NONE) return error;
    LocalRef<jclass> owned(env, declaring);
    bool fits = false;
    error = util_objectFitsType(env, declaring, type, value, &fits);
    if (error != JVMTI_ERROR_NONE) return error;
    return fits ? ErrorCode(JVMTI_ERROR_NONE) : ErrorCode(JVMTI_ERROR_TYPE_MISMATCH);
}

ErrorCode storeLocal(jthread thread, jint depth, jint slot, jbyte tag, const jvalue& value) {
    jvmtiEnv* ti = jvmti();
    if (isObjectTag(tag)) {
        // Without a variable table the virtual machine knows only that the
        // slot holds some reference, and a reference of another class there
        // would be used as that class.  With one, the reference is checked
        // here first: the virtual machine's own check of an array whose
        // elements are of an interface type against a class crashes it.
        if (value.l != nullptr) {
            Declared declared = declaredLocal(thread, depth, slot);
            if (!declared.table) return JVMTI_ERROR_TYPE_MISMATCH;
            if (isObjectTag(declared.tag)) {
                ErrorCode error = fitsDeclared(declared.method, declared.signature.c_str(), value.l);
                if (error != JVMTI_ERROR_NONE) return error;
            }
        }
        return JVMTI_FUNC_PTR(ti, SetLocalObject)(ti, thread, depth, slot, value.l);
    }
    const PrimitiveKind* kind = primitiveKinds_find(tag);
    if (kind == nullptr) return AGENT_ERROR_INVALID_TAG;
    if (kind->intSized) {
        // It stores every int-sized local alike: the table tells a byte from
        // a boolean or an int.
        jbyte declared = declaredLocal(thread, depth, slot).tag;
        if (isIntSized(declared) && declared != tag) return JVMTI_ERROR_TYPE_MISMATCH;
    }
    return kind->setLocal(ti, thread, depth, slot, value);
}

}  // namespace

bool StackFrame_getValues(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = inStream_readThreadRef(env, in);
    jlong frame = inStream_readFrameID(in);
    jint count = inStream_readInt(in);
    // The order matters: the thread and frame mean nothing if the reads failed, and the check
    // writes its errors to the reply.
    if (inStream_error(in) != DremError::NONE || answeredFrameCheck(thread, frame, out)) return true;
    if (count < 0) {
        outStream_setError(out, DremError::ILLEGAL_ARGUMENT);
        return true;
    }
    jint depth = frameID_depth(frame);
    // The count goes out before the values, so a slot that fails later leaves an error in a reply
    // already begun; the loop condition then stops further reads.
    outStream_writeInt(out, count);
    for (jint i = 0; i < count && outStream_error(out) == DremError::NONE; ++i) {
        jint slot = inStream_readInt(in);
        jbyte tag = inStream_readByte(in);
        if (inStream_error(in) != DremError::NONE) break;
        writeLocal(env, out, thread, depth, slot, tag);
    }
    return true;
}

// Applies the slots in packet order and stops at the first failure, leaving earlier slots changed.
// Unlike the fields in ObjectReference_setValues, each value here arrives with its own tag, which
// inStream_readValue returns through its second argument.
bool StackFrame_setValues(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = inStream_readThreadRef(env, in);
    jlong frame = inStream_readFrameID(in);
    jint count = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE || answeredFrameCheck(thread, frame, out)) return true;
    if (count < 0) {
        outStream_setError(out, DremError::ILLEGAL_ARGUMENT);
        return true;
    }
    jint depth = frameID_depth(frame);
    for (jint i = 0; i < count; ++i) {
        jint slot = inStream_readInt(in);
        jbyte tag = 0;
        jvalue value = inStream_readValue(in, &tag);
        if (inStream_error(in) != DremError::NONE) break;
        ErrorCode error = storeLocal(thread, depth, slot, tag, value);
        if (error != JVMTI_ERROR_NONE) {
            outStream_setMappedError(out, error);
            break;
        }
    }
    return true;
}

bool StackFrame_thisObject(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = inStream_readThreadRef(env, in);
    jlong frame = inStream_readFrameID(in);
    if (inStream_error(in) != DremError::NONE || answeredFrameCheck(thread, frame, out)) return true;

    LocalFrame localFrame(env, 2);
    jint depth = frameID_depth(frame);
    jmethodID method = nullptr;
    jlocation location = 0;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetFrameLocation)(jvmti(), thread, depth, &method, &location);
    jint modifiers = 0;
    if (error == JVMTI_ERROR_NONE) error = methodModifiers(method, &modifiers);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // Such methods are answered with a null object and not an error, and slot 0 is not touched: in
    // a static method it may hold an argument or nothing.
    if ((modifiers & kStaticOrNative) != 0) {
        outStream_writeByte(out, TAG_OBJECT);
        outStream_writeObjectRef(env, out, nullptr);
        return true;
    }
    jobject self = nullptr;
    // In an instance method the JVM passes the receiver in local slot 0.
    error = JVMTI_FUNC_PTR(jvmti(), GetLocalObject)(jvmti(), thread, depth, 0, &self);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeTaggedObject(env, out, self);
    return true;
}

bool StackFrame_popFrames(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = inStream_readThreadRef(env, in);
    jlong frame = inStream_readFrameID(in);
    if (inStream_error(in) != DremError::NONE || answeredFrameCheck(thread, frame, out)) return true;
    // The agent's own threads are refused even if suspended, as popping their frames would disrupt
    // the agent itself.
    if (threadControl_isAgentThread(thread)) {
        outStream_setError(out, DremError::INVALID_THREAD);
        return true;
    }
    // The work is handed to threadControl_popFrames with the depth of the named frame, taken from
    // the identifier that was validated above.
    ErrorCode error = threadControl_popFrames(thread, frameID_depth(frame));
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}
