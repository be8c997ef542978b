// Method invocation on behalf of the debugger, run by the target thread
// itself while it stands at an event.
#pragma once

#include <jni.h>

#include "inStream.h"
#include "outStream.h"
#include "util.h"

struct ThreadEntry;

// "DREM Invocation Lock": every thread's invocation.
extern Monitor invoker_lock;

// A thread's invocation, embedded in its thread entry.
struct InvokeState {
    bool pending DREM_GUARDED_BY(invoker_lock);
    bool started DREM_GUARDED_BY(invoker_lock);
    bool invokable DREM_GUARDED_BY(invoker_lock);
    bool abandoned DREM_GUARDED_BY(invoker_lock);
    jint id DREM_GUARDED_BY(invoker_lock);
    jbyte callKind DREM_GUARDED_BY(invoker_lock);  // 1 constructor, 2 static, 3 instance
    jbyte options DREM_GUARDED_BY(invoker_lock);   // bit 0 single-threaded, bit 1 non-virtual
    jclass clazz DREM_GUARDED_BY(invoker_lock);
    jmethodID method DREM_GUARDED_BY(invoker_lock);
    jobject instance DREM_GUARDED_BY(invoker_lock);
    jvalue* arguments DREM_GUARDED_BY(invoker_lock);
    jint argCount DREM_GUARDED_BY(invoker_lock);
    char* methodSignature DREM_GUARDED_BY(invoker_lock);
    jvalue result DREM_GUARDED_BY(invoker_lock);
    jobject exception DREM_GUARDED_BY(invoker_lock);
    // The invocations this one runs inside of: a method invoked by the
    // debugger stopped at an event of its own, and the debugger invoked
    // again there.  Innermost first; each is back in place when the one
    // inside it completes.
    InvokeState* outer DREM_GUARDED_BY(invoker_lock);
};

constexpr jbyte INVOKE_CONSTRUCTOR = 1;
constexpr jbyte INVOKE_STATIC = 2;
constexpr jbyte INVOKE_INSTANCE = 3;

void invoker_initialize();
// The arguments are taken over on success (and released at completion).
// The command handler has checked them against the method.
[[nodiscard]] ErrorCode invoker_request(jbyte invokeType, jbyte options, jint id, jthread thread, jclass clazz,
                                        jmethodID method, jobject instance, jvalue* arguments, jint argumentCount);
void invoker_makeInvokable(jthread thread);
// The same with the thread's own state, on the thread itself.
void invoker_makeStateInvokable(InvokeState* request);
bool invoker_isInvokable(jthread thread);
// On the event thread, with its own entry: performs a pending invocation;
// whether one was performed.
bool invoker_perform(ThreadEntry* own);
// Re-suspends the thread as the invocation's options ask and sends the
// reply: on the event helper, or on the invoking thread itself (own, its
// entry), which then suspends itself (threadControl_suspendSelf) when this
// is true.
bool invoker_complete(jthread thread, ThreadEntry* own = nullptr);
void invoker_abandon(InvokeState* request) DREM_REQUIRES(invoker_lock);

// The command handler of ClassType InvokeMethod and NewInstance,
// InterfaceType InvokeMethod and ObjectReference InvokeInstance, told apart
// by command number.  An accepted invocation is answered later, by the
// event helper, so this returns false (no reply now) for it.  The virtual
// machine trusts what JNI calls are given, so a request whose method does
// not suit the command, class or object, or whose arguments do not suit
// the method's parameters, is refused before anything runs.
bool sharedInvoke(PacketInputStream* in, PacketOutputStream* out);
