#include "ThreadReferenceImpl.h"

#include <cstdint>
#include <cstring>

#include "FrameID.h"
#include "primitiveKinds.h"
#include "signature.h"
#include "threadControl.h"
#include "util_info.h"
#include "util_java.h"
#include "util_wire.h"

namespace {

// The agent's own threads are not the debugger's business.  A null thread
// would make JVM TI answer for the calling thread, which is the agent's
// listener, so it gets the same answer.
bool refusedThread(jthread thread, PacketOutputStream* out) {
    // Null is tested first, so threadControl is not asked about a null thread.
    if (thread != nullptr && !threadControl_isAgentThread(thread)) return false;
    outStream_setError(out, DremError::INVALID_THREAD);
    return true;
}

// The thread argument of every command, with the agent-thread check; null
// when the command is answered already.
jthread readThread(PacketInputStream* in, PacketOutputStream* out) {
    // The order matters: after a read error the thread may be null merely because the read failed,
    // and that must not be reported as INVALID_THREAD.
    jthread thread = inStream_readThreadRef(getEnv(), in);
    if (inStream_error(in) != DremError::NONE || refusedThread(thread, out)) return nullptr;
    return thread;
}

// Commands that read a thread's stack or monitors need it to hold still.
bool answeredNotSuspended(jthread thread, PacketOutputStream* out) {
    jint count = 0;
    // This is the debugger's own count, so a thread that is held still for another reason but has
    // a count of 0 is still refused.
    ErrorCode error = threadControl_debuggerSuspendCount(thread, &count);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    if (count == 0) {
        outStream_setError(out, DremError::THREAD_NOT_SUSPENDED);
        return true;
    }
    return false;
}

// Frames of a deep recursion are mostly of one method: its class, tag and
// state are asked for once per run of frames.
class FrameWriter {
public:
    FrameWriter(JNIEnv* env, PacketOutputStream* out) : env_(env), out_(out) {}

    // Writes one frame as frame ID, type tag, class, method and location. The cached values are
    // replaced only after methodClass succeeds, and a failure returns before any byte of this
    // frame is written. The caller passes the same epoch for the whole stack.
    ErrorCode write(jlong epoch, jint depth, const jvmtiFrameInfo& frame) {
        // The null test makes the first call fill the cache, since method_ starts out null.
        if (frame.method != method_ || method_ == nullptr) {
            jclass declaring = nullptr;
            ErrorCode error = methodClass(frame.method, &declaring);
            if (error != JVMTI_ERROR_NONE) return error;
            // The reference is kept for the following frames of the same method, so it has to
            // outlive this call.
            clazz_ = LocalRef<jclass>(env_, declaring);
            method_ = frame.method;
            typeTag_ = referenceTypeTag(declaring);
            obsolete_ = isMethodObsolete(frame.method);
        }
        outStream_writeFrameID(out_, frameID_fromEpoch(epoch, depth));
        outStream_writeByte(out_, typeTag_);
        outStream_writeObjectRef(env_, out_, clazz_.get());
        // An obsolete method, one whose class has since been redefined, is sent as a null method
        // ID, while its class and location are still given.
        outStream_writeMethodID(out_, obsolete_ ? nullptr : method_);
        outStream_writeLocation(out_, frame.location);
        return JVMTI_ERROR_NONE;
    }

private:
    JNIEnv* env_;
    PacketOutputStream* out_;
    jmethodID method_ = nullptr;
    // Owns the declaring class of method_; both change together, or the frames would name the
    // wrong class.
    LocalRef<jclass> clazz_;
    jbyte typeTag_ = 0;
    bool obsolete_ = false;
};

// The top frame's declared return type, where the tag cannot tell it: the
// virtual machine forces every int-sized return alike.  0 when not known,
// or when the thread runs, which the virtual machine answers itself.
jbyte topFrameReturnTag(jthread thread) {
    jint count = 0;
    // A running thread could leave its top frame between this query and the forced return, so its
    // type is not looked up.
    if (threadControl_debuggerSuspendCount(thread, &count) != JVMTI_ERROR_NONE || count == 0) return 0;
    jmethodID method = nullptr;
    jlocation location = 0;
    // Depth 0 is the top frame, the one that an early return ends.
    if (JVMTI_FUNC_PTR(jvmti(), GetFrameLocation)(jvmti(), thread, 0, &method, &location) != JVMTI_ERROR_NONE) {
        return 0;
    }
    char tag = 0;
    return methodReturnType(method, &tag) == JVMTI_ERROR_NONE ? static_cast<jbyte>(tag) : 0;
}

// TYPE_MISMATCH when the top frame's method returns a reference type that
// the object is not of; no error when that is not known (the virtual
// machine then answers for itself).
ErrorCode objectFitsTopFrameReturn(jthread thread, jobject value) {
    jint count = 0;
    if (threadControl_debuggerSuspendCount(thread, &count) != JVMTI_ERROR_NONE || count == 0) return JVMTI_ERROR_NONE;
    jmethodID method = nullptr;
    jlocation location = 0;
    if (JVMTI_FUNC_PTR(jvmti(), GetFrameLocation)(jvmti(), thread, 0, &method, &location) != JVMTI_ERROR_NONE) {
        return JVMTI_ERROR_NONE;
    }
    char* signature = nullptr;
    if (methodSignature(method, nullptr, &signature, nullptr) != JVMTI_ERROR_NONE) return JVMTI_ERROR_NONE;
    JvmtiString owned(signature);
    const char* type = std::strchr(signature, SIGNATURE_END_ARGS);
    if (type == nullptr || (type[1] != TAG_OBJECT && type[1] != TAG_ARRAY)) return JVMTI_ERROR_NONE;
    JNIEnv* env = getEnv();
    jclass declaring = nullptr;
    if (methodClass(method, &declaring) != JVMTI_ERROR_NONE) return JVMTI_ERROR_NONE;
    LocalRef<jclass> ownedClass(env, declaring);
    bool fits = false;
    ErrorCode error = util_objectFitsType(env, declaring, type + 1, value, &fits);
    if (error != JVMTI_ERROR_NONE) return error;
    return fits ? ErrorCode(JVMTI_ERROR_NONE) : ErrorCode(JVMTI_ERROR_TYPE_MISMATCH);
}

}  // namespace

bool ThreadReference_name(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = readThread(in, out);
    if (thread == nullptr) return true;

    LocalFrame frame(env, 1);
    jvmtiThreadInfo info{};
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetThreadInfo)(jvmti(), thread, &info);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // GetThreadInfo hands out a name, a group and a loader whichever of them is wanted; the three
    // owners release them all, also the two that this command does not send.
    JvmtiString name(info.name);
    LocalRef<jthreadGroup> group(env, info.thread_group);
    LocalRef<jobject> loader(env, info.context_class_loader);
    outStream_writeString(out, info.name);
    return true;
}

bool ThreadReference_suspend(PacketInputStream* in, PacketOutputStream* out) {
    // No suspension is needed beforehand, and success writes nothing to the reply.
    jthread thread = readThread(in, out);
    if (thread == nullptr) return true;
    ErrorCode error = threadControl_suspendThread(thread, false);
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}

// Answered here, before a thread that the resume spared its suspension
// goes on to its next event and wants the transport.
bool ThreadReference_resume(PacketInputStream* in, PacketOutputStream* out) {
    jthread thread = readThread(in, out);
    if (thread == nullptr) return true;
    SparedGoLater later;
    ErrorCode error = threadControl_resumeThread(thread, true);
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    outStream_sendReply(out);
    return false;
}

bool ThreadReference_status(PacketInputStream* in, PacketOutputStream* out) {
    jthread thread = readThread(in, out);
    if (thread == nullptr) return true;
    jint threadStatus = 0;
    jint suspendStatus = 0;
    // Both numbers come from one call and are written in this order, thread status before suspend
    // status.
    ErrorCode error = threadControl_applicationThreadStatus(thread, &threadStatus, &suspendStatus);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, threadStatus);
    outStream_writeInt(out, suspendStatus);
    return true;
}

bool ThreadReference_threadGroup(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = readThread(in, out);
    if (thread == nullptr) return true;

    LocalFrame frame(env, 1);
    jvmtiThreadInfo info{};
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetThreadInfo)(jvmti(), thread, &info);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    // Only the group is sent, but the name's memory and the loader's reference need an owner too.
    JvmtiString name(info.name);
    LocalRef<jthreadGroup> group(env, info.thread_group);
    LocalRef<jobject> loader(env, info.context_class_loader);
    outStream_writeObjectRef(env, out, info.thread_group);
    return true;
}

bool ThreadReference_frames(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = readThread(in, out);
    jint start = inStream_readInt(in);
    jint length = inStream_readInt(in);
    if (thread == nullptr || inStream_error(in) != DremError::NONE) return true;
    if (answeredNotSuspended(thread, out)) return true;

    jint count = 0;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetFrameCount)(jvmti(), thread, &count);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    jlong wanted = length == -1 ? static_cast<jlong>(count) - start : length;
    if (wanted == 0) {
        outStream_writeInt(out, 0);
        return true;
    }
    if (start < 0 || start > count - 1) {
        outStream_setError(out, DremError::INVALID_INDEX);
        return true;
    }
    if (wanted < 0 || start + wanted > count) {
        outStream_setError(out, DremError::INVALID_LENGTH);
        return true;
    }
    length = static_cast<jint>(wanted);

    // A stack may be deeper than an allocation's int size counts in frame
    // records.
    jlong recordBytes = static_cast<jlong>(length) * static_cast<jlong>(sizeof(jvmtiFrameInfo));
    JvmtiPtr<jvmtiFrameInfo> frames(recordBytes > INT32_MAX ? nullptr
                                                            : static_cast<jvmtiFrameInfo*>(jvmtiTryAllocate(
                                                                  static_cast<jint>(recordBytes))));
    if (frames == nullptr) {
        outStream_setError(out, DremError::OUT_OF_MEMORY);
        return true;
    }
    jint filled = 0;
    error = JVMTI_FUNC_PTR(jvmti(), GetStackTrace)(jvmti(), thread, start, length, frames.get(), &filled);
    if (error == JVMTI_ERROR_NONE && filled != length) error = AGENT_ERROR_INTERNAL;
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, length);
    LocalFrame frame(env, 2);
    FrameWriter writer(env, out);
    jlong epoch = frameID_epoch(thread);
    for (jint i = 0; i < filled && outStream_error(out) == DremError::NONE; ++i) {
        error = writer.write(epoch, start + i, frames.get()[i]);
        if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    }
    return true;
}

bool ThreadReference_frameCount(PacketInputStream* in, PacketOutputStream* out) {
    jthread thread = readThread(in, out);
    // A refused thread is already answered, so the suspension check must not run for it and set a
    // second error.
    if (thread == nullptr || answeredNotSuspended(thread, out)) return true;
    jint count = 0;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetFrameCount)(jvmti(), thread, &count);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    return true;
}

bool ThreadReference_ownedMonitors(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = readThread(in, out);
    if (thread == nullptr || answeredNotSuspended(thread, out)) return true;

    LocalFrame frame(env, 1);
    jint count = 0;
    jobject* monitors = nullptr;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetOwnedMonitorInfo)(jvmti(), thread, &count, &monitors);
    // Frees the array only; the references inside it are released one by one in the loop.
    JvmtiPtr<jobject> owned(monitors);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    for (jint i = 0; i < count; ++i) {
        // Deleted at the end of each turn, so a thread with many monitors does not keep all the
        // references until the command ends.
        LocalRef<jobject> monitor(env, monitors[i]);
        outStream_writeTaggedObject(env, out, monitor.get());
    }
    return true;
}

bool ThreadReference_currentContendedMonitor(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = readThread(in, out);
    if (thread == nullptr || answeredNotSuspended(thread, out)) return true;

    LocalFrame frame(env, 1);
    jobject monitor = nullptr;
    // A thread that waits for no monitor succeeds with a null monitor, and the null is sent as the
    // answer.
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetCurrentContendedMonitor)(jvmti(), thread, &monitor);
    LocalRef<jobject> owned(env, monitor);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeTaggedObject(env, out, monitor);
    return true;
}

bool ThreadReference_stop(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    // Both arguments are read before either is judged, so a read error in the throwable wins over
    // a refused thread. This is why readThread is not used here.
    jthread thread = inStream_readThreadRef(env, in);
    jobject throwable = inStream_readObjectRef(env, in);
    if (inStream_error(in) != DremError::NONE || refusedThread(thread, out)) return true;
    // The virtual machine would throw whatever object it is given, and its
    // exception machinery takes every thrown object for a Throwable.
    if (throwable != nullptr) {
        // A null throwable skips this check and is left to threadControl_stop to answer.
        if (!JNI_FUNC_PTR(env, IsInstanceOf)(env, throwable, javaRuntime().throwableClassRef)) {
            outStream_setError(out, DremError::TYPE_MISMATCH);
            return true;
        }
    }
    ErrorCode error = threadControl_stop(thread, throwable);
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}

bool ThreadReference_interrupt(PacketInputStream* in, PacketOutputStream* out) {
    jthread thread = readThread(in, out);
    if (thread == nullptr) return true;
    ErrorCode error = threadControl_interrupt(thread);
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}

bool ThreadReference_suspendCount(PacketInputStream* in, PacketOutputStream* out) {
    jthread thread = readThread(in, out);
    if (thread == nullptr) return true;
    jint count = 0;
    // Reports the number that the stack and monitor commands test: they are refused exactly while
    // this is 0.
    ErrorCode error = threadControl_debuggerSuspendCount(thread, &count);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    return true;
}

bool ThreadReference_ownedMonitorsWithStackDepth(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = readThread(in, out);
    if (thread == nullptr || answeredNotSuspended(thread, out)) return true;

    LocalFrame frame(env, 1);
    jint count = 0;
    jvmtiMonitorStackDepthInfo* monitors = nullptr;
    ErrorCode error = JVMTI_FUNC_PTR(jvmti(), GetOwnedMonitorStackDepthInfo)(jvmti(), thread, &count, &monitors);
    // Owns the array of pairs; the monitor references in it still have to be deleted singly.
    JvmtiPtr<jvmtiMonitorStackDepthInfo> owned(monitors);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    outStream_writeInt(out, count);
    for (jint i = 0; i < count; ++i) {
        LocalRef<jobject> monitor(env, monitors[i].monitor);
        outStream_writeTaggedObject(env, out, monitor.get());
        // The depth follows its monitor directly, so the reply is a run of pairs and not two
        // lists.
        outStream_writeInt(out, monitors[i].stack_depth);
    }
    return true;
}

bool ThreadReference_forceEarlyReturn(PacketInputStream* in, PacketOutputStream* out) {
    jthread thread = readThread(in, out);
    if (thread == nullptr) return true;
    // A thread that reported its own event may be a moment from its
    // suspension, which the virtual machine needs for a forced return.
    threadControl_awaitSuspension(thread);
    jbyte tag = inStream_readByte(in);
    if (inStream_error(in) != DremError::NONE) return true;

    jvmtiEnv* ti = jvmti();
    ErrorCode error = JVMTI_ERROR_NONE;
    if (isObjectTag(tag)) {
        jobject value = inStream_readObjectRef(getEnv(), in);
        if (inStream_error(in) != DremError::NONE) return true;
        // The virtual machine's own check of an array whose elements are of
        // an interface type against a class crashes it: checked here first.
        error = value != nullptr ? objectFitsTopFrameReturn(thread, value) : ErrorCode(JVMTI_ERROR_NONE);
        if (error == JVMTI_ERROR_NONE) error = JVMTI_FUNC_PTR(ti, ForceEarlyReturnObject)(ti, thread, value);
    } else if (tag == TAG_VOID) {
        error = JVMTI_FUNC_PTR(ti, ForceEarlyReturnVoid)(ti, thread);
    } else if (const PrimitiveKind* kind = primitiveKinds_find(tag)) {
        jvalue value = inStream_readPrimitive(in, *kind);
        if (inStream_error(in) != DremError::NONE) return true;
        // The virtual machine returns every int-sized value alike, so the
        // declared type decides: a byte method may return the int -3 or the
        // char 'a', but not 300, and a boolean one 0 or 1 and nothing else,
        // or its caller would get a value no such method can return.
        const PrimitiveKind* declared = primitiveKinds_find(topFrameReturnTag(thread));
        if (kind->intSized && declared != nullptr && declared->intSized &&
            !primitiveKinds_holds(*declared, kind->toInt(value))) {
            outStream_setError(out, DremError::TYPE_MISMATCH);
            return true;
        }
        error = kind->forceEarlyReturn(ti, thread, value);
    } else {
        error = AGENT_ERROR_INVALID_TAG;
    }
    if (error != JVMTI_ERROR_NONE) outStream_setMappedError(out, error);
    return true;
}

bool ThreadReference_isVirtual(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = readThread(in, out);
    if (thread == nullptr) return true;
    // A plain JNI question about the object's kind, so the thread may be running.
    outStream_writeBoolean(out, JNI_FUNC_PTR(env, IsVirtualThread)(env, thread));
    return true;
}
