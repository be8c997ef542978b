#include "ThreadGroupReferenceImpl.h"

#include "util_info.h"

bool ThreadGroupReference_name(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthreadGroup group = inStream_readThreadGroupRef(env, in);
    if (inStream_error(in) != DremError::NONE) return true;
    // The group query ends the agent on any error, and a null group is one
    // that the debugger alone can send.
    if (group == nullptr) {
        outStream_setError(out, DremError::INVALID_THREAD_GROUP);
        return true;
    }

    LocalFrame frame(env, 1);
    jvmtiThreadGroupInfo info{};
    threadGroupInfo(group, &info);
    outStream_writeString(out, info.name == nullptr ? "" : info.name);
    jvmtiDeallocate(info.name);
    return true;
}
