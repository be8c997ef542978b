/*
 * Answers queries about one thread group: its name, its parent, and its live threads and
 * subgroups. The commands start with readGroup, which turns a bad or null reference into a null
 * result, so a command that gets null has only to return true. Name and parent then take their
 * data from a GroupInfo, which frees what the query handed out. The children come straight from
 * JVM TI, and the agent's own threads are taken out before they are counted.
 */
#include "ThreadGroupReferenceImpl.h"

#include "threadControl.h"
#include "util_info.h"

namespace {

// The group query ends the agent on any error, and a null group is one
// that the debugger alone can send.
jthreadGroup readGroup(JNIEnv* env, PacketInputStream* in, PacketOutputStream* out) {
    // A read error stays in the input stream and nothing is written for it here; only a well-read
    // null gets its own error code.
    jthreadGroup group = inStream_readThreadGroupRef(env, in);
    if (inStream_error(in) != DremError::NONE) return nullptr;
    if (group == nullptr) outStream_setError(out, DremError::INVALID_THREAD_GROUP);
    return group;
}

// Owns what GetThreadGroupInfo hands out.
struct GroupInfo {
    // info is zeroed before this body runs, so the destructor finds null pointers in whatever the
    // query leaves unset.
    GroupInfo(JNIEnv* env, jthreadGroup group) : env_(env) { threadGroupInfo(group, &info); }
    ~GroupInfo() {
        jvmtiDeallocate(info.name);
        if (info.parent != nullptr) JNI_FUNC_PTR(env_, DeleteLocalRef)(env_, info.parent);
    }
    // A copy would free the same name and delete the same parent reference a second time.
    GroupInfo(const GroupInfo&) = delete;
    GroupInfo& operator=(const GroupInfo&) = delete;

    jvmtiThreadGroupInfo info{};

private:
    JNIEnv* env_;
};

}  // namespace

bool ThreadGroupReference_name(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthreadGroup group = readGroup(env, in, out);
    if (group == nullptr) return true;
    LocalFrame frame(env, 1);
    GroupInfo g(env, group);
    outStream_writeString(out, g.info.name == nullptr ? "" : g.info.name);
    return true;
}

bool ThreadGroupReference_parent(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthreadGroup group = readGroup(env, in, out);
    if (group == nullptr) return true;
    LocalFrame frame(env, 1);
    // Declared after the frame, so it is destroyed first: the parent reference is deleted while
    // its frame is still open.
    GroupInfo g(env, group);
    outStream_writeObjectRef(env, out, g.info.parent);
    return true;
}

bool ThreadGroupReference_children(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jthreadGroup group = readGroup(env, in, out);
    if (group == nullptr) return true;
    LocalFrame frame(env, 1);
    jint threadCount = 0;
    jthread* threads = nullptr;
    jint groupCount = 0;
    jthreadGroup* groups = nullptr;
    ErrorCode error =
        JVMTI_FUNC_PTR(jvmti(), GetThreadGroupChildren)(jvmti(), group, &threadCount, &threads, &groupCount, &groups);
    // Both arrays get an owner before the error check, so every return below frees them.
    JvmtiPtr<jthread> ownedThreads(threads);
    JvmtiPtr<jthreadGroup> ownedGroups(groups);
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    jint kept = 0;
    // Packs the kept threads to the front in place; kept never passes i, so no unread entry is
    // overwritten. With four threads and the agent's at index 1, entries 0, 2 and 3 move to slots
    // 0 to 2 and kept is 3.
    for (jint i = 0; i < threadCount; ++i) {
        if (!threadControl_isAgentThread(threads[i])) threads[kept++] = threads[i];
    }
    outStream_writeInt(out, kept);
    for (jint i = 0; i < kept; ++i) outStream_writeObjectRef(env, out, threads[i]);
    outStream_writeInt(out, groupCount);
    for (jint i = 0; i < groupCount; ++i) outStream_writeObjectRef(env, out, groups[i]);
    return true;
}
