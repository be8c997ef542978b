// Method invocation on behalf of the debugger, run by the target thread
// itself while it stands at an event.
#pragma once

#include <jni.h>

#include "inStream.h"
#include "outStream.h"
#include "util.h"

// A thread's invocation, embedded in its thread entry.
struct InvokeState {
    bool pending;
    bool started;
    bool invokable;
    bool abandoned;
    jint id;
    jbyte callKind;  // 1 constructor, 2 static, 3 instance
    jbyte options;   // bit 0 single-threaded, bit 1 non-virtual
    jclass clazz;
    jmethodID method;
    jobject instance;
    jvalue* arguments;
    jint argCount;
    char* methodSignature;
    jvalue result;
    jobject exception;
    // The invocations this one runs inside of: a method invoked by the
    // debugger stopped at an event of its own, and the debugger invoked
    // again there.  Innermost first; each is back in place when the one
    // inside it completes.
    InvokeState* outer;
};

constexpr jbyte INVOKE_CONSTRUCTOR = 1;
constexpr jbyte INVOKE_STATIC = 2;
constexpr jbyte INVOKE_INSTANCE = 3;

void invoker_initialize();
void invoker_lock();
void invoker_unlock();
// The arguments are taken over on success (and released at completion).
// The command handler has checked them against the method.
ErrorCode invoker_request(jbyte invokeType, jbyte options, jint id, jthread thread, jclass clazz, jmethodID method,
                          jobject instance, jvalue* arguments, jint argumentCount);
void invoker_makeInvokable(jthread thread);
// The same with the thread's own state, on the thread itself.
void invoker_makeStateInvokable(InvokeState* request);
bool invoker_isInvokable(jthread thread);
// On the event thread: performs a pending invocation; whether one was
// performed.  own: the thread's state when the caller has it.
bool invoker_perform(jthread thread, InvokeState* own = nullptr);
// Re-suspends the thread as the invocation's options ask and sends the
// reply: on the event helper, or on the invoking thread itself (ownThread),
// which then suspends itself (threadControl_suspendSelf) when this is true.
bool invoker_complete(jthread thread, bool ownThread = false);
void invoker_abandon(InvokeState* request);

// The command handler of ClassType InvokeMethod and NewInstance,
// InterfaceType InvokeMethod and ObjectReference InvokeInstance, told apart
// by command number.  An accepted invocation is answered later, by the
// event helper, so this returns false (no reply now) for it.  The virtual
// machine trusts what JNI calls are given, so a request whose method does
// not suit the command, class or object, or whose arguments do not suit
// the method's parameters, is refused before anything runs.
bool sharedInvoke(PacketInputStream* in, PacketOutputStream* out);
