#include "ThreadReferenceImpl.h"

#include "threadControl.h"
#include "util_info.h"

namespace {

// The agent's own threads are not the debugger's business.  A null thread
// would make JVM TI answer for the calling thread, which is the agent's
// listener, so it gets the same answer.
bool refusedThread(jthread thread, PacketOutputStream* out) {
    if (thread != nullptr && !threadControl_isAgentThread(thread)) return false;
    outStream_setError(out, DremError::INVALID_THREAD);
    return true;
}

}  // namespace

bool ThreadReference_name(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthread thread = inStream_readThreadRef(env, in);
    if (inStream_error(in) != DremError::NONE) return true;
    if (refusedThread(thread, out)) return true;

    LocalFrame frame(env, 1);
    jvmtiThreadInfo info{};
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), GetThreadInfo)(jvmti(), thread, &info);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setError(out, errorMessages_mapToProtocol(error));
        return true;
    }
    JvmtiString name(info.name);
    LocalRef<jthreadGroup> group(env, info.thread_group);
    LocalRef<jobject> loader(env, info.context_class_loader);
    outStream_writeString(out, info.name);
    return true;
}

bool ThreadReference_suspend(PacketInputStream* in, PacketOutputStream* out) {
    jthread thread = inStream_readThreadRef(getEnv(), in);
    if (inStream_error(in) != DremError::NONE || refusedThread(thread, out)) return true;
    ErrorCode error = threadControl_suspendThread(thread, false);
    if (error != JVMTI_ERROR_NONE) outStream_setError(out, errorMessages_mapToProtocol(error));
    return true;
}

bool ThreadReference_resume(PacketInputStream* in, PacketOutputStream* out) {
    jthread thread = inStream_readThreadRef(getEnv(), in);
    if (inStream_error(in) != DremError::NONE || refusedThread(thread, out)) return true;
    ErrorCode error = threadControl_resumeThread(thread, true);
    if (error != JVMTI_ERROR_NONE) outStream_setError(out, errorMessages_mapToProtocol(error));
    return true;
}

bool ThreadReference_suspendCount(PacketInputStream* in, PacketOutputStream* out) {
    jthread thread = inStream_readThreadRef(getEnv(), in);
    if (inStream_error(in) != DremError::NONE || refusedThread(thread, out)) return true;
    jint count = 0;
    ErrorCode error = threadControl_debuggerSuspendCount(thread, &count);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setError(out, errorMessages_mapToProtocol(error));
        return true;
    }
    outStream_writeInt(out, count);
    return true;
}
