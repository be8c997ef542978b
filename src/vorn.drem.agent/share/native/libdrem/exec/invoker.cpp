#include "invoker.h"

#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "eventHandler.h"
#include "inStream.h"
#include "outStream.h"
#include "primitiveKinds.h"
#include "signature.h"
#include "stepControl.h"
#include "threadControl.h"
#include "util_info.h"

Monitor invoker_lock;

namespace {

// The work runs on the thread's invocation, which has to be there.
template <typename Work>
void withInvokeOf(jthread thread, Work work) DREM_REQUIRES(invoker_lock) {
    DREM_ASSERT_MSG(thread != nullptr, "thread");
    if (!threadControl_withInvoke(thread, work)) {
        EXIT_ERROR(AGENT_ERROR_INVALID_THREAD, "getting thread invoke request");
    }
}

// The arguments whose parameter type is an object or array, at most count of them.
template <typename Visit>
void forEachObjectArgument(const char* signature, jvalue* arguments, jint count, Visit visit) {
    MethodSignatureCursor cursor(signature);
    jbyte tag = 0;
    for (jint i = 0; i < count && cursor.next(&tag); ++i) {
        if (tag == TAG_OBJECT || tag == TAG_ARRAY) visit(arguments[i].l);
    }
}

void releaseRequestRefs(JNIEnv* env, InvokeState* request) DREM_REQUIRES(invoker_lock) {
    if (request->methodSignature != nullptr && request->arguments != nullptr) {
        forEachObjectArgument(request->methodSignature, request->arguments, request->argCount, [env](jobject& o) {
            if (o != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, o);
            o = nullptr;
        });
    }
    if (request->clazz != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, request->clazz);
    if (request->instance != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, request->instance);
    request->clazz = nullptr;
    request->instance = nullptr;
    jvmtiDeallocate(request->methodSignature);
    request->methodSignature = nullptr;
    jvmtiDeallocate(request->arguments);
    request->arguments = nullptr;
    request->argCount = 0;
}

// Global references of the class, the instance and the object arguments,
// replacing the local ones; false (with none made) when memory is short.
bool makeGlobals(JNIEnv* env, InvokeState* request) DREM_REQUIRES(invoker_lock) {
    bool ok = true;
    auto globalize = [env, &ok](auto& o) {
        if (o == nullptr) return;
        jobject g = ok ? JNI_FUNC_PTR(env, NewGlobalRef)(env, o) : nullptr;
        if (g == nullptr) ok = false;
        o = static_cast<std::remove_reference_t<decltype(o)>>(g);
    };
    globalize(request->clazz);
    globalize(request->instance);
    forEachObjectArgument(request->methodSignature, request->arguments, request->argCount, globalize);
    if (!ok) {
        jvalue* arguments = request->arguments;
        request->arguments = nullptr;  // the caller keeps its array
        releaseRequestRefs(env, request);
        request->arguments = arguments;
    }
    return ok;
}

[[nodiscard]] ErrorCode checkStaticClass(jclass clazz, jmethodID method) {
    JNIEnv* env = getEnv();
    jclass declaring = nullptr;
    if (methodClass(method, &declaring) != JVMTI_ERROR_NONE) return JVMTI_ERROR_NONE;
    LocalRef<jclass> owned(env, declaring);
    if (JNI_FUNC_PTR(env, IsSameObject)(env, clazz, declaring)) return JVMTI_ERROR_NONE;
    if (!JNI_FUNC_PTR(env, IsAssignableFrom)(env, clazz, declaring) ||
        referenceTypeTag(declaring) == static_cast<jbyte>(dremproto::TypeTag::INTERFACE)) {
        return JVMTI_ERROR_INVALID_METHODID;
    }
    return JVMTI_ERROR_NONE;
}

// What a call needs of its request, taken out under the lock: the thread
// makes the call without it (the debugger may invoke again inside the
// call, which moves the state aside meanwhile, not the memory it names).
struct Call {
    jbyte callKind;
    jbyte options;
    jclass clazz;
    jmethodID method;
    jobject instance;
    jvalue* arguments;
    const char* methodSignature;
};

Call callOf(const InvokeState* request) DREM_REQUIRES(invoker_lock) {
    return Call{request->callKind, request->options,   request->clazz,          request->method,
                request->instance, request->arguments, request->methodSignature};
}

bool returnsObject(jbyte callKind, const char* signature) {
    if (callKind == INVOKE_CONSTRUCTOR) return true;
    jbyte tag = methodSignatureReturnTag(signature);
    return tag == TAG_OBJECT || tag == TAG_ARRAY;
}

jvalue call(JNIEnv* env, const Call* request) {
    jvalue result{};
    jbyte returnTag = methodSignatureReturnTag(request->methodSignature);
    jvalue* args = request->arguments;
    if (request->callKind == INVOKE_CONSTRUCTOR) {
        DREM_ASSERT_MSG(request->clazz != nullptr, "Request clazz null");
        result.l = JNI_FUNC_PTR(env, NewObjectA)(env, request->clazz, request->method, args);
        return result;
    }
    bool isStatic = request->callKind == INVOKE_STATIC;
    bool nonvirtual = (request->options & dremproto::invokeOptions::nonvirtual) != 0;
    if (!isStatic && nonvirtual) {
        DREM_ASSERT_MSG(request->clazz != nullptr, "Request clazz null");
        DREM_ASSERT_MSG(request->instance != nullptr, "Request instance null");
    }
    jclass c = request->clazz;
    jobject o = request->instance;
    jmethodID m = request->method;
    if (returnTag == TAG_OBJECT || returnTag == TAG_ARRAY) {
        if (isStatic) {
            result.l = JNI_FUNC_PTR(env, CallStaticObjectMethodA)(env, c, m, args);
        } else if (nonvirtual) {
            result.l = JNI_FUNC_PTR(env, CallNonvirtualObjectMethodA)(env, o, c, m, args);
        } else {
            result.l = JNI_FUNC_PTR(env, CallObjectMethodA)(env, o, m, args);
        }
    } else if (returnTag == TAG_VOID) {
        if (isStatic) {
            JNI_FUNC_PTR(env, CallStaticVoidMethodA)(env, c, m, args);
        } else if (nonvirtual) {
            JNI_FUNC_PTR(env, CallNonvirtualVoidMethodA)(env, o, c, m, args);
        } else {
            JNI_FUNC_PTR(env, CallVoidMethodA)(env, o, m, args);
        }
    } else if (const PrimitiveKind* kind = primitiveKinds_find(returnTag)) {
        if (isStatic) {
            result = kind->callStaticMethod(env, c, m, args);
        } else if (nonvirtual) {
            result = kind->callNonvirtualMethod(env, o, c, m, args);
        } else {
            result = kind->callMethod(env, o, m, args);
        }
    } else {
        EXIT_ERROR(AGENT_ERROR_NULL_POINTER, "Invalid method signature");
    }
    return result;
}

bool isObjectReturn(const InvokeState* request) DREM_REQUIRES(invoker_lock) {
    return returnsObject(request->callKind, request->methodSignature);
}

// The running invocation moves aside for one nested in it; the state is
// left blank but for the thread's standing at its event.  False when
// memory is short (nothing moved).
bool pushOuter(InvokeState* request) DREM_REQUIRES(invoker_lock) {
    auto* outer = static_cast<InvokeState*>(jvmtiTryAllocate(static_cast<jint>(sizeof(InvokeState))));
    if (outer == nullptr) return false;
    *outer = *request;
    bool invokable = request->invokable;
    *request = InvokeState{};
    request->invokable = invokable;
    request->outer = outer;
    return true;
}

// The invocation that the completed one ran inside of is back in place;
// the thread stands at its event as it did.
void popOuter(InvokeState* request) DREM_REQUIRES(invoker_lock) {
    InvokeState* outer = request->outer;
    if (outer == nullptr) return;
    bool invokable = request->invokable;
    *request = *outer;
    request->invokable = invokable;
    jvmtiDeallocate(outer);
}

}  // namespace

void invoker_initialize() { invoker_lock.create(AgentLock::invoker); }

ErrorCode invoker_request(jbyte invokeType, jbyte options, jint id, jthread thread, jclass clazz, jmethodID method,
                          jobject instance, jvalue* arguments, jint argumentCount) {
    JNIEnv* env = getEnv();
    if (invokeType == INVOKE_STATIC) {
        ErrorCode error = checkStaticClass(clazz, method);
        if (error != JVMTI_ERROR_NONE) return error;
    }
    ErrorCode error = AGENT_ERROR_INVALID_THREAD;  // no entry
    {
        MonitorLock lock(invoker_lock);
        threadControl_withInvoke(thread, [&](InvokeState* request) DREM_REQUIRES(invoker_lock) {
            // A thread stopped at an event inside a method it runs for the
            // debugger can run another one there; one whose invocation waits
            // to start or runs on is busy.
            bool nested = request->pending && request->started && request->invokable;
            if (request->pending && !nested) {
                error = AGENT_ERROR_ALREADY_INVOKING;
                return;
            }
            if (!request->invokable) {
                error = AGENT_ERROR_INVALID_THREAD;
                return;
            }
            if (nested && !pushOuter(request)) {
                error = AGENT_ERROR_OUT_OF_MEMORY;
                return;
            }
            request->callKind = invokeType;
            request->options = options;
            request->id = id;
            request->clazz = clazz;
            request->method = method;
            request->instance = instance;
            request->arguments = arguments;
            request->argCount = argumentCount;
            request->abandoned = false;
            request->result = jvalue{};
            request->exception = nullptr;
            DREM_ASSERT_MSG(request->methodSignature == nullptr, "Request methodSignature not null");
            error = methodSignature(method, nullptr, &request->methodSignature, nullptr);
            if (error == JVMTI_ERROR_NONE && !makeGlobals(env, request)) error = AGENT_ERROR_OUT_OF_MEMORY;
            if (error != JVMTI_ERROR_NONE) {
                jvmtiDeallocate(request->methodSignature);
                request->methodSignature = nullptr;
                request->arguments = nullptr;
                request->argCount = 0;
                request->clazz = nullptr;
                request->instance = nullptr;
                if (nested) popOuter(request);
            } else {
                request->pending = true;
                request->invokable = false;
            }
        });
    }
    if (error != JVMTI_ERROR_NONE) return error;
    if ((options & dremproto::invokeOptions::singleThreaded) != 0) {
        return threadControl_resumeThread(thread, true);
    }
    return threadControl_resumeAll();
}

void invoker_makeInvokable(jthread thread) {
    MonitorLock lock(invoker_lock);
    withInvokeOf(thread, [](InvokeState* request) DREM_REQUIRES(invoker_lock) { request->invokable = true; });
}

void invoker_makeStateInvokable(InvokeState* request) {
    MonitorLock lock(invoker_lock);
    request->invokable = true;
}

bool invoker_isInvokable(jthread thread) {
    MonitorLock lock(invoker_lock);
    bool invokable = false;
    withInvokeOf(thread, [&](InvokeState* request) DREM_REQUIRES(invoker_lock) { invokable = request->invokable; });
    return invokable;
}

void invoker_abandon(InvokeState* request) {
    DREM_ASSERT_MSG(request != nullptr, "request");
    for (InvokeState* r = request; r != nullptr; r = r->outer) r->abandoned = true;
}

bool invoker_perform(ThreadEntry* own) {
    JNIEnv* env = getEnv();
    InvokeState* request = threadControl_entryInvoke(own);
    Call invocation{};
    {
        MonitorLock lock(invoker_lock);
        request->invokable = false;
        if (!request->pending || request->started) return false;
        request->started = true;
        invocation = callOf(request);
    }
    LocalFrame frame(env, 2);
    JNI_FUNC_PTR(env, ExceptionClear)(env);
    jvalue result = call(env, &invocation);
    if (returnsObject(invocation.callKind, invocation.methodSignature)) {
        jthrowable thrown = JNI_FUNC_PTR(env, ExceptionOccurred)(env);
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        result.l = result.l == nullptr ? nullptr : JNI_FUNC_PTR(env, NewGlobalRef)(env, result.l);
        if (thrown != nullptr) JNI_FUNC_PTR(env, Throw)(env, thrown);
    }
    jobject exception = nullptr;
    if (jthrowable thrown = JNI_FUNC_PTR(env, ExceptionOccurred)(env)) {
        JNI_FUNC_PTR(env, ExceptionClear)(env);
        exception = JNI_FUNC_PTR(env, NewGlobalRef)(env, thrown);
    }
    MonitorLock lock(invoker_lock);
    request->result = result;
    request->exception = exception;
    return true;
}

bool invoker_complete(jthread thread, ThreadEntry* own) {
    JNIEnv* env = getEnv();
    jint id = 0;
    jobject exception = nullptr;
    jvalue result{};
    jbyte tag = TAG_VOID;
    bool objectResult = false;
    bool abandoned = false;
    bool single = false;
    bool selfSuspend = false;
    {
        // The thread is suspended again on the way, which takes the locks
        // from the callback lock on; held from the start, they keep a reset
        // from coming between the end of the invocation and the suspension.
        MonitorLocks locks(eventHandler_callbackLock, eventHandler_handlerLock, stepControl_lock, invoker_lock);
        auto finish = [&](InvokeState* request) DREM_REQUIRES(invoker_lock) {
            DREM_ASSERT(request->pending);
            DREM_ASSERT(request->started);
            request->pending = false;
            request->started = false;
            request->invokable = true;
            abandoned = request->abandoned;
            objectResult = isObjectReturn(request);
            if (!abandoned) {
                single = (request->options & dremproto::invokeOptions::singleThreaded) != 0;
                tag = request->callKind == INVOKE_CONSTRUCTOR ? specificTypeKey(env, request->result.l)
                                                              : methodSignatureReturnTag(request->methodSignature);
                id = request->id;
                exception = request->exception;
                result = request->result;
            } else {
                if (objectResult && request->result.l != nullptr) {
                    JNI_FUNC_PTR(env, DeleteGlobalRef)(env, request->result.l);
                }
                if (request->exception != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, request->exception);
            }
            request->exception = nullptr;
            request->result = jvalue{};
            DREM_ASSERT_MSG(request->methodSignature != nullptr, "methodSignature is NULL");
            releaseRequestRefs(env, request);
            popOuter(request);
        };
        if (own != nullptr) {
            finish(threadControl_entryInvoke(own));
        } else {
            withInvokeOf(thread, finish);
        }
        if (!abandoned) {
            // A thread that cannot be suspended again gets its reply all the
            // same: the debugger finds it running.
            if (own != nullptr) {
                selfSuspend = threadControl_suspendForOwnReport(own, !single);
            } else if (single) {
                static_cast<void>(threadControl_suspendThread(thread, false));
            } else {
                static_cast<void>(threadControl_suspendAll());
            }
        }
    }
    if (abandoned) return false;

    PacketOutputStream out;
    outStream_initReply(&out, id);
    outStream_writeValue(env, &out, tag, result);
    outStream_writeByte(&out, TAG_OBJECT);
    outStream_writeObjectRef(env, &out, exception);
    if (objectResult && result.l != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, result.l);
    if (exception != nullptr) JNI_FUNC_PTR(env, DeleteGlobalRef)(env, exception);
    outStream_sendReply(&out);
    return selfSuspend;
}

// ---- The invoke commands ----

namespace {

constexpr jbyte kInstanceInvokeCommand = 6;  // ObjectReference InvokeInstance
constexpr jint kStaticModifier = 0x0008;

jbyte invokeKindOf(jbyte command) {
    switch (command) {
        case 4: return INVOKE_CONSTRUCTOR;  // ClassType NewInstance
        case 1:                             // InterfaceType InvokeMethod
        case 3: return INVOKE_STATIC;       // ClassType InvokeMethod
        case kInstanceInvokeCommand: return INVOKE_INSTANCE;
        default: return 0;
    }
}

// The parameters of a method signature, one type signature at a time.
class ParameterCursor {
public:
    explicit ParameterCursor(const char* signature)
        : at_(signature != nullptr && *signature == SIGNATURE_BEGIN_ARGS ? signature + 1 : "") {}

    // False at ')' or the end.
    bool next(std::string_view* type) {
        if (*at_ == '\0' || *at_ == SIGNATURE_END_ARGS) return false;
        const char* start = at_;
        while (*at_ == TAG_ARRAY) ++at_;
        if (*at_ == TAG_OBJECT) {
            while (*at_ != '\0' && *at_ != SIGNATURE_END_CLASS) ++at_;
            if (*at_ == SIGNATURE_END_CLASS) ++at_;
        } else if (*at_ != '\0') {
            ++at_;
        }
        *type = std::string_view(start, static_cast<size_t>(at_ - start));
        return true;
    }

private:
    const char* at_;
};

// Whether an object may be passed for a parameter of that type signature,
// with the type as the method's class sees it.
bool fitsParameter(JNIEnv* env, jclass context, std::string_view type, jobject object) {
    if (object == nullptr || type == "Ljava/lang/Object;") return true;
    std::string signature(type);
    bool fits = false;
    return util_objectFitsType(env, context, signature.c_str(), object, &fits) == JVMTI_ERROR_NONE && fits;
}

// The method suits the kind of call, the class and the object, and the
// arguments suit its parameters in number, tag and type.
[[nodiscard]] ErrorCode checkInvocation(JNIEnv* env, jbyte kind, jclass clazz, jmethodID method, jobject instance,
                          const jvalue* arguments, const jbyte* tags, jint count) {
    if (clazz == nullptr) return JVMTI_ERROR_INVALID_CLASS;
    if (kind == INVOKE_INSTANCE && instance == nullptr) return JVMTI_ERROR_INVALID_OBJECT;
    jint modifiers = 0;
    ErrorCode error = methodModifiers(method, &modifiers);
    if (error != JVMTI_ERROR_NONE) return error;
    char* name = nullptr;
    char* signature = nullptr;
    error = methodSignature(method, &name, &signature, nullptr);
    JvmtiString ownedName(name);
    JvmtiString ownedSignature(signature);
    if (error != JVMTI_ERROR_NONE) return error;
    jclass declaring = nullptr;
    error = methodClass(method, &declaring);
    if (error != JVMTI_ERROR_NONE) return error;
    LocalRef<jclass> ownedDeclaring(env, declaring);

    bool isStatic = (modifiers & kStaticModifier) != 0;
    bool isConstructor = std::strcmp(name, "<init>") == 0;
    bool isInitializer = std::strcmp(name, "<clinit>") == 0;
    switch (kind) {
        case INVOKE_CONSTRUCTOR:
            if (!isConstructor || !JNI_FUNC_PTR(env, IsSameObject)(env, declaring, clazz)) {
                return JVMTI_ERROR_INVALID_METHODID;
            }
            break;
        case INVOKE_STATIC:
            if (!isStatic || isInitializer) return JVMTI_ERROR_INVALID_METHODID;
            break;
        default:
            if (isStatic || isConstructor || isInitializer ||
                !JNI_FUNC_PTR(env, IsAssignableFrom)(env, clazz, declaring) ||
                !JNI_FUNC_PTR(env, IsInstanceOf)(env, instance, clazz)) {
                return JVMTI_ERROR_INVALID_METHODID;
            }
            break;
    }

    ParameterCursor parameters(signature);
    std::string_view type;
    jint i = 0;
    for (; parameters.next(&type); ++i) {
        if (i >= count) return AGENT_ERROR_ILLEGAL_ARGUMENT;
        if (type[0] != TAG_OBJECT && type[0] != TAG_ARRAY) {
            if (tags[i] != type[0]) return JVMTI_ERROR_TYPE_MISMATCH;
        } else if (!isObjectTag(tags[i]) || !fitsParameter(env, declaring, type, arguments[i].l)) {
            return JVMTI_ERROR_TYPE_MISMATCH;
        }
    }
    return i == count ? ErrorCode(JVMTI_ERROR_NONE) : ErrorCode(AGENT_ERROR_ILLEGAL_ARGUMENT);
}

}  // namespace

bool sharedInvoke(PacketInputStream* in, PacketOutputStream* out) {
    JNIEnv* env = getEnv();
    jbyte command = inStream_command(in);
    jobject instance = nullptr;
    jthread thread = nullptr;
    jclass clazz = nullptr;
    if (command == kInstanceInvokeCommand) {
        instance = inStream_readObjectRef(env, in);
        thread = inStream_readThreadRef(env, in);
        clazz = inStream_readClassRef(env, in);
    } else {
        clazz = inStream_readClassRef(env, in);
        thread = inStream_readThreadRef(env, in);
    }
    jmethodID method = inStream_readMethodID(in);
    jint count = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;

    // A negative count would reach the call as garbage arguments.  A count
    // beyond what the packet holds (each argument takes at least its tag
    // byte) ends as the read past the end would, before anything is
    // allocated for it.
    if (count < 0) {
        outStream_setError(out, DremError::ILLEGAL_ARGUMENT);
        return true;
    }
    if (count > in->left) {
        outStream_setError(out, DremError::INTERNAL);
        return true;
    }
    JvmtiPtr<jvalue> arguments;
    JvmtiPtr<jbyte> tags;
    if (count > 0) {
        arguments.reset(static_cast<jvalue*>(jvmtiAllocate(count * static_cast<jint>(sizeof(jvalue)))));
        tags.reset(static_cast<jbyte*>(jvmtiAllocate(count)));
        if (arguments == nullptr || tags == nullptr) {
            outStream_setError(out, DremError::OUT_OF_MEMORY);
            return true;
        }
        for (jint i = 0; i < count && inStream_error(in) == DremError::NONE; ++i) {
            arguments.get()[i] = inStream_readValue(in, &tags.get()[i]);
        }
    }
    jint options = inStream_readInt(in);
    if (inStream_error(in) != DremError::NONE) return true;

    jbyte kind = invokeKindOf(command);
    ErrorCode error = AGENT_ERROR_INTERNAL;
    if (kind != 0) {
        // A null thread would be the calling thread to JVM TI: the agent's own.
        error = thread == nullptr || threadControl_isAgentThread(thread)
                    ? ErrorCode(AGENT_ERROR_INVALID_THREAD)
                    : checkInvocation(env, kind, clazz, method, instance, arguments.get(), tags.get(), count);
    }
    if (error == JVMTI_ERROR_NONE) {
        error = invoker_request(kind, static_cast<jbyte>(options), inStream_id(in), thread, clazz, method, instance,
                                arguments.get(), count);
    }
    if (error != JVMTI_ERROR_NONE) {
        outStream_setMappedError(out, error);
        return true;
    }
    arguments.release();  // the invoker's until the invocation completes
    return false;
}
