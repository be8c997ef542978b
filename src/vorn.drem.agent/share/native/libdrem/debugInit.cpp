// The agent's entry: load, the early callbacks, start-up through the
// table of modules, and unload.  It is the one module above every layer:
// the table names every module, and the fatal exit's and the session's
// hooks into the upper layers are registered from here.
#include "debugInit.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "classTrack.h"
#include "commonRef.h"
#include "conditions.h"
#include "debugDispatch.h"
#include "debugInit_session.h"
#include "debugLoop.h"
#include "eventHandler.h"
#include "eventHelper.h"
#include "invoker.h"
#include "stepControl.h"
#include "threadControl.h"
#include "transport.h"
#include "util_java.h"

namespace {

// Cleared on load and set at the end of cbEarlyVMInit. Until then cbEarlyException returns at
// once, so exceptions thrown while the VM is still starting cannot start the agent.
std::atomic<bool> vmInitialized{false};

// Switches one event for the whole VM: the null thread argument means all threads. The agent's own
// EventIndex is translated to the JVMTI event number first. An error is fatal and reported with
// the given text, so callers have no result to check.
void setGlobalEvent(jvmtiEventMode mode, EventIndex ei, const char* failure) {
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), SetEventNotificationMode)(jvmti(), mode, eventIndex2jvmti(ei), nullptr);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, failure);
}

// The modules in the order of start-up; a session's end resets them in the
// reverse order (event handler, transport, thread control, reference table).
// Rows before kFirstSessionModule need no debugger; tests host them alone.
constexpr AgentModule kModules[] = {
    {"commonRef", [](JNIEnv*, jbyte) { commonRef_initialize(); }, nullptr,
     [](JNIEnv* env, jbyte) { commonRef_reset(env); }},
    {"util", [](JNIEnv* env, jbyte) { util_initialize(env); }, nullptr, nullptr},
    {"threadControl", [](JNIEnv*, jbyte) { threadControl_initialize(); }, nullptr,
     [](JNIEnv*, jbyte) { threadControl_reset(); }},
    {"stepControl", [](JNIEnv*, jbyte) { stepControl_initialize(); }, nullptr, nullptr},
    {"invoker", [](JNIEnv*, jbyte) { invoker_initialize(); }, nullptr, nullptr},
    {"classTrack", [](JNIEnv* env, jbyte) { classTrack_initialize(env); }, nullptr, nullptr},
    {"debugLoop", [](JNIEnv*, jbyte) { debugLoop_initialize(debugDispatch_getHandler); }, nullptr, nullptr},
    {"transport", [](JNIEnv*, jbyte) { transport_initialize(debugLoop_serve); }, nullptr,
     [](JNIEnv*, jbyte) { transport_reset(); }},
    {"eventHandler", [](JNIEnv*, jbyte session) { eventHandler_initialize(session); }, eventHandler_connect,
     [](JNIEnv*, jbyte session) { eventHandler_reset(session); }},
    // The session's conditions go with it; requests that still hold one
    // let it go when the event handler frees them.
    {"conditions", nullptr, nullptr, [](JNIEnv*, jbyte) { conditions_reset(); }},
};
constexpr size_t kFirstSessionModule = 7;  // transport
// Stops the build if a row is added or removed before the transport without adjusting the index
// above.
static_assert(std::string_view(kModules[kFirstSessionModule].name) == "transport");

// Brings the agent up on the thread that delivered the triggering event, either EI_VM_INIT with a
// null optInfo or EI_EXCEPTION with a filled one. The order matters: early events off, modules
// through the transport, transports started, event handler, the wait for a debugger, and last the
// report of the triggering event. Returning lets that thread go on, so with a transport up the
// wait holds the application here.
void initialize(JNIEnv* env, jthread thread, EventIndex triggeringEi, EventContext* optInfo) {
    LOG_MISC("Begin initialize()");
    debugInit_initializeSession();
    // The first debugger may come and go before the start event is queued:
    // stamped with the session it was meant for, the event (and the
    // suspension it asks for) is dropped with that session.
    jbyte session = debugInit_sessionNumber();
    if (gdata->vmDead) EXIT_ERROR(AGENT_ERROR_INTERNAL, "VM dead at initialize() time");

    // The three early events go off before their callbacks are removed. From here on an exception
    // thrown during start-up cannot enter cbEarlyException and begin a second initialisation.
    setGlobalEvent(JVMTI_DISABLE, EI_EXCEPTION, "unable to disable JVMTI event notification");
    setGlobalEvent(JVMTI_DISABLE, EI_VM_INIT, "unable to disable JVMTI event notification");
    setGlobalEvent(JVMTI_DISABLE, EI_VM_DEATH, "unable to disable JVMTI event notification");
    // A table with only null entries takes the early callbacks out.
    jvmtiEventCallbacks none{};
    jvmtiError error = JVMTI_FUNC_PTR(jvmti(), SetEventCallbacks)(jvmti(), &none, static_cast<jint>(sizeof none));
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "unable to clear JVMTI callbacks");

    // The end index is exclusive, so this runs rows 0 to 8. The transport has to be initialised
    // before debugInit_startTransports, while the event handler in row 9 waits until that has
    // succeeded.
    debugInit_initializeModules(env, 0, kFirstSessionModule + 1);  // through the transport

    TransportsStarted result = debugInit_startTransports();
    // Fatal only if an error was recorded, no transport came up and the agent was to start with
    // the VM. One working transport out of several is enough. When an exception triggered the
    // start, the application is left running without a debugger.
    if (result.lastError != DremError::NONE && result.started == 0 && debugInit_options().startupInit) {
        EXIT_ERROR(errorMessages_mapFromProtocol(result.lastError), "No transports initialized");
    }

    debugInit_initializeModules(env, kFirstSessionModule + 1, std::size(kModules));
    // Comes after the last module is initialised and before the wait below, so whoever waits for
    // this signal is released without needing a connected debugger.
    debugInit_signalInitComplete();
    // Started by an exception with no transport up, nobody can ever connect:
    // holding the thread that threw would hang the application for good.
    bool debuggerCanCome = result.started > 0;
    if (debuggerCanCome) {
        transport_waitForConnection();
    } else {
        LOG_MISC("No transport started, not waiting for a debugger");
    }

    // Suspending everything makes sense only if someone can resume it: with suspendOnInit set but
    // no transport started, the policy is NONE.
    jbyte suspendPolicy =
        debugInit_options().suspendOnInit && debuggerCanCome ? DREM_SUSPEND_POLICY_ALL : DREM_SUSPEND_POLICY_NONE;
    if (triggeringEi == EI_VM_INIT) {
        LOG_MISC("triggering_ei == EI_VM_INIT");
        eventHelper_submitVMStart(env, session, thread, suspendPolicy);
    } else {
        LOG_MISC("triggering_ei == EI_EXCEPTION");
        DREM_ASSERT(triggeringEi == EI_EXCEPTION);
        DREM_ASSERT(optInfo != nullptr);
        // An exception start is reported as an ordinary event with the exception's context. The
        // bag belongs to this function: it is filled with a single event, submitted under the
        // session number taken at the top, and destroyed here after submission.
        bag* eventBag = eventHelper_newBag();
        threadControl_onEventHandlerEntry(session, optInfo, nullptr);
        eventHelper_addEvent(optInfo, 0, suspendPolicy, eventBag);
        eventHelper_submitBag(session, eventBag);
        bagDestroyBag(eventBag);
    }

    // Checked again because the VM may have died during the steps above, including the wait for a
    // connection.
    if (gdata->vmDead) EXIT_ERROR(AGENT_ERROR_INTERNAL, "VM dead before initialize() completes");
    LOG_MISC("End initialize()");
}

// Runs when the VM has finished starting. With startupInit the whole agent comes up here;
// otherwise only the flag is set, and the start is left to a later exception.
void JNICALL cbEarlyVMInit(jvmtiEnv*, JNIEnv* env, jthread thread) {
    LOG_CB("cbEarlyVMInit");
    if (gdata->vmDead) EXIT_ERROR(AGENT_ERROR_INTERNAL, "VM dead at VM_INIT time");
    if (debugInit_options().startupInit) initialize(env, thread, EI_VM_INIT, nullptr);
    // Set last, after a possible initialize().
    vmInitialized = true;
    LOG_MISC("END cbEarlyVMInit");
}

// Handles a VM that ends before the agent was ever started; initialize() removes this callback. It
// only gives back the JVMTI environment and marks the VM as dead, as no modules or transports have
// been set up.
void JNICALL cbEarlyVMDeath(jvmtiEnv* jvmti, JNIEnv*) {
    LOG_CB("cbEarlyVMDeath");
    if (gdata->vmDead) EXIT_ERROR(AGENT_ERROR_INTERNAL, "VM died more than once");
    jvmtiError error = JVMTI_FUNC_PTR(jvmti, DisposeEnvironment)(jvmti);
    // A failed disposal is reported but does not stop the shutdown, and a missing capability is
    // not even reported.
    if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
        ERROR_MESSAGE("DREM unable to dispose of JVMTI environment: %s(%d)", errorMessages_errorName(error),
                      static_cast<int>(error));
    }
    // The environment has just been disposed of, so the stored pointers are cleared before vmDead
    // is set. Agent_OnLoad reads that flag to refuse a later load.
    gdata->jvmtiEnvironment = nullptr;
    gdata->javaVm = nullptr;
    gdata->vmDead = true;
    LOG_MISC("END cbEarlyVMDeath");
}

// Decides whether a thrown exception is the one the agent was told to wait for. It captures the
// event in an EventContext, sets the pending exception aside, and calls initialize() for an
// uncaught exception or a matching class, depending on the options. It is enabled only when
// startupInit is off.
void JNICALL cbEarlyException(jvmtiEnv*, JNIEnv* env, jthread thread, jmethodID method, jlocation location,
                              jobject exception, jmethodID catchMethod, jlocation catchLocation) {
    LOG_CB("cbEarlyException: thread=%p", static_cast<void*>(thread));
    if (gdata->vmDead) EXIT_ERROR(AGENT_ERROR_INTERNAL, "VM dead at initial Exception event");
    if (!vmInitialized) {
        LOG_MISC("VM is not initialized yet");
        return;
    }

    EventContext info{};
    info.ei = EI_EXCEPTION;
    info.thread = thread;
    info.method = method;
    info.location = location;
    info.object = exception;
    info.isVThread = JNI_FUNC_PTR(env, IsVirtualThread)(env, thread) == JNI_TRUE;
    // A failed class lookup leaves null in the context instead of giving up the event. The catch
    // class below is treated the same way.
    if (methodClass(method, &info.clazz) != JVMTI_ERROR_NONE) info.clazz = nullptr;
    info.u.exception.catchMethod = catchMethod;
    info.u.exception.catchLocation = catchLocation;
    // JVMTI passes a null catch method when it finds no handler for the exception, so there is no
    // class to look up then. The same null is the test for an uncaught exception further down.
    if (catchMethod != nullptr && methodClass(catchMethod, &info.u.exception.catchClazz) != JVMTI_ERROR_NONE) {
        info.u.exception.catchClazz = nullptr;
    }

    // Most JNI functions must not be called while an exception is pending, and the code below
    // needs several. The pending one is therefore remembered and cleared first.
    jthrowable saved = JNI_FUNC_PTR(env, ExceptionOccurred)(env);
    JNI_FUNC_PTR(env, ExceptionClear)(env);

    // Tested before the class name, so when both options are set an uncaught exception starts the
    // agent whatever its class. A caught one falls through to the comparison.
    if (debugInit_options().initOnUncaught && catchMethod == nullptr) {
        LOG_MISC("Initializing on uncaught exception");
        initialize(env, thread, EI_EXCEPTION, &info);
    } else if (debugInit_options().initOnException != nullptr) {
        bool matched = false;
        jclass clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, exception);
        if (clazz != nullptr) {
            char* signature = nullptr;
            if (classSignature(clazz, &signature, nullptr) == JVMTI_ERROR_NONE && signature != nullptr) {
                LOG_MISC("Checking specific exception: looking for %s, got %s", debugInit_options().initOnException,
                         signature);
                // Compares whole JVM signatures of the form "Ljava/lang/Error;". The option must
                // hold that form, and an exception of a subclass does not match.
                matched = std::strcmp(signature, debugInit_options().initOnException) == 0;
                // The string was allocated through JVMTI and is released here once the comparison
                // is done.
                jvmtiDeallocate(signature);
            }
            JNI_FUNC_PTR(env, DeleteLocalRef)(env, clazz);
        }
        if (matched) {
            LOG_MISC("Initializing on specific exception");
            initialize(env, thread, EI_EXCEPTION, &info);
        } else {
            LOG_MISC("No initialization, didn't find right exception");
            // Not the awaited exception: the one that was pending on entry is put back, so the
            // application carries on as if this callback had not run.
            if (saved != nullptr) {
                JNI_FUNC_PTR(env, Throw)(env, saved);
            } else {
                JNI_FUNC_PTR(env, ExceptionClear)(env);
            }
        }
    }
    LOG_MISC("END cbEarlyException");
}

// Requests what the agent needs from JVMTI in two groups. False is returned only when the
// potential capabilities cannot be read; a refused request ends the process through
// errorMessages_closeAndExit.
bool addCapabilities(jvmtiEnv* jvmti) {
    jvmtiCapabilities potential{};
    jvmtiError error = JVMTI_FUNC_PTR(jvmti, GetPotentialCapabilities)(jvmti, &potential);
    if (error != JVMTI_ERROR_NONE) {
        ERROR_MESSAGE("DREM unable to get potential JVMTI capabilities: %s(%d)", errorMessages_errorName(error),
                      static_cast<int>(error));
        return false;
    }
    jvmtiCapabilities needed{};
    // From here to can_support_virtual_threads the bits are set without regard to potential. If
    // the VM lacks one of them, AddCapabilities fails and the agent does not run.
    needed.can_tag_objects = 1;
    needed.can_get_source_file_name = 1;
    needed.can_get_line_numbers = 1;
    needed.can_get_source_debug_extension = 1;
    needed.can_access_local_variables = 1;
    needed.can_maintain_original_method_order = 1;
    needed.can_generate_single_step_events = 1;
    needed.can_generate_exception_events = 1;
    needed.can_generate_frame_pop_events = 1;
    needed.can_generate_breakpoint_events = 1;
    needed.can_suspend = 1;
    needed.can_generate_method_entry_events = 1;
    needed.can_generate_method_exit_events = 1;
    needed.can_generate_monitor_events = 1;
    needed.can_generate_garbage_collection_events = 1;
    needed.can_support_virtual_threads = 1;
    // The rest are copied from what the VM offers. A VM without can_pop_frame leaves that bit 0,
    // and the request as a whole can still succeed. Setting such a bit to 1 directly would make
    // the feature mandatory.
    needed.can_generate_field_modification_events = potential.can_generate_field_modification_events;
    needed.can_generate_field_access_events = potential.can_generate_field_access_events;
    needed.can_get_bytecodes = potential.can_get_bytecodes;
    needed.can_get_synthetic_attribute = potential.can_get_synthetic_attribute;
    needed.can_get_owned_monitor_info = potential.can_get_owned_monitor_info;
    needed.can_get_current_contended_monitor = potential.can_get_current_contended_monitor;
    needed.can_get_monitor_info = potential.can_get_monitor_info;
    needed.can_pop_frame = potential.can_pop_frame;
    needed.can_redefine_classes = potential.can_redefine_classes;
    needed.can_signal_thread = potential.can_signal_thread;
    needed.can_redefine_any_class = potential.can_redefine_any_class;
    needed.can_force_early_return = potential.can_force_early_return;
    needed.can_get_owned_monitor_stack_depth_info = potential.can_get_owned_monitor_stack_depth_info;
    needed.can_get_constant_pool = potential.can_get_constant_pool;
    error = JVMTI_FUNC_PTR(jvmti, AddCapabilities)(jvmti, &needed);
    if (error != JVMTI_ERROR_NONE) {
        ERROR_MESSAGE("DREM unable to get necessary JVMTI capabilities.");
        errorMessages_closeAndExit(1);
    }
    return true;
}

}  // namespace

// Starts rows 0 to 7 only, without transport or event handler. It registers the module table
// itself, so it does not rely on Agent_OnLoad for that.
void debugInit_initializeLocalModules(JNIEnv* env) {
    debugInit_setModules(kModules);
    debugInit_initializeModules(env, 0, kFirstSessionModule);
}

// Prepares the agent but does not start it, since the VM is not yet running Java code. Global data
// and exit hooks come first, then the JVMTI environment and version check, options, capabilities,
// event modes and finally the callbacks. Start-up proper happens later in initialize(), called
// from one of the early callbacks.
extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* optionText, void*) {
    // Existing global data means an earlier load in this process. It is refused while that agent
    // is loaded or once its VM has died; after Agent_OnUnload has cleared agentLoaded, the load
    // may proceed if vmDead is not set.
    if (gdata != nullptr) {
        if (gdata->agentLoaded) {
            ERROR_MESSAGE(
                "Cannot load this JVM TI agent twice, check your java command line for duplicate drem "
                "options.");
            return JNI_ERR;
        }
        if (gdata->vmDead) {
            ERROR_MESSAGE("DREM unable to load, VM died");
            return JNI_ERR;
        }
    }
    // Must come before the first write through gdata, which is null on a first load.
    util_resetGlobalData(vm, nullptr);
    vmInitialized = false;
    debugInit_setModules(kModules);
    // Registered before the first check below that can call errorMessages_closeAndExit, so the
    // hooks are in place for each of those exits.
    errorMessages_setExitHooks(exitVmDeathLockOnError, transport_close);

    jvmtiEnv* jvmti = nullptr;
    jint rc = JVM_FUNC_PTR(vm, GetEnv)(vm, reinterpret_cast<void**>(&jvmti), DREM_JVMTI_VERSION);
    if (rc != JNI_OK) {
        ERROR_MESSAGE("DREM unable to access JVMTI Version %d.%d.%d (0x%x). JNIEnv's GetEnv() returned %d.", 25, 0, 0,
                      static_cast<unsigned>(DREM_JVMTI_VERSION), static_cast<int>(rc));
        errorMessages_closeAndExit(1);
    }
    gdata->jvmtiEnvironment = jvmti;

    // The major version has to be equal, not merely high enough: both 24 and 26 are refused.
    if (jvmtiMajorVersion() != 25) {
        ERROR_MESSAGE(
            "This drem native library will not work with this VM's version of JVMTI (%d.%d.%d). It needs "
            "JVMTI %d.%d[.%d].",
            jvmtiMajorVersion(), jvmtiMinorVersion(), jvmtiMicroVersion(), 25, 0, 0);
        errorMessages_closeAndExit(1);
    }

    // Parsed ahead of the event setup, because startupInit decides below whether exceptions are
    // watched.
    if (!debugInit_parseOptions(optionText)) errorMessages_closeAndExit(1);
    LOG_MISC("Onload: %s", optionText == nullptr ? "" : optionText);

    // Has to precede the loop below: JVMTI allows exception events to be enabled only after
    // can_generate_exception_events has been added.
    if (!addCapabilities(jvmti)) return JNI_ERR;

    eventIndexInit();

    struct InitialEvent {
        EventIndex ei;
        // False for an event that is needed only when the agent does not start with the VM.
        bool always;
    };
    constexpr InitialEvent kInitialEvents[] = {
        {EI_VM_DEATH, true},
        {EI_VM_INIT, true},
        {EI_EXCEPTION, false},
    };
    for (const InitialEvent& e : kInitialEvents) {
        // With startupInit the exception row is skipped and two events are enabled; without it all
        // three are, since an exception will then be the trigger.
        if (!e.always && debugInit_options().startupInit) continue;
        jvmtiError error =
            JVMTI_FUNC_PTR(jvmti, SetEventNotificationMode)(jvmti, JVMTI_ENABLE, eventIndex2jvmti(e.ei), nullptr);
        if (error != JVMTI_ERROR_NONE) {
            ERROR_MESSAGE("DREM unable to configure initial JVMTI event %s: %s(%d)", errorMessages_eventName(e.ei),
                          errorMessages_errorName(error), static_cast<int>(error));
            return JNI_ERR;
        }
    }

    // Entries left null have no callback. JVMTI copies the table, so a local variable is enough.
    jvmtiEventCallbacks early{};
    early.VMInit = cbEarlyVMInit;
    early.VMDeath = cbEarlyVMDeath;
    early.Exception = cbEarlyException;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti, SetEventCallbacks)(jvmti, &early, static_cast<jint>(sizeof early));
    if (error != JVMTI_ERROR_NONE) {
        ERROR_MESSAGE("DREM unable to set JVMTI event callbacks: %s(%d)", errorMessages_errorName(error),
                      static_cast<int>(error));
        return JNI_ERR;
    }

    LOG_MISC("OnLoad: DONE");
    return JNI_OK;
}

// Does nothing if no load ever created the global data. Otherwise it clears agentLoaded, which
// lets Agent_OnLoad accept a later load, and closes the transport only if it is open.
extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {
    if (gdata == nullptr) return;
    gdata->agentLoaded = false;
    if (transport_is_open()) transport_close();
}
