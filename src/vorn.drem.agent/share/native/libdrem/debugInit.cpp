#include "debugInit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "classTrack.h"
#include "commonRef.h"
#include "debugDispatch.h"
#include "debugLoop.h"
#include "drem_md.h"
#include "eventHandler.h"
#include "eventHelper.h"
#include "invoker.h"
#include "stepControl.h"
#include "threadControl.h"
#include "transport.h"
#include "util.h"

BackendGlobalData* gdata = nullptr;

namespace {

BackendGlobalData gdataStorage;

DebugOptions options;
char* valueBuffer = nullptr;  // every textual option value is a piece of it
size_t valueBufferSize = 0;
size_t valueBufferUsed = 0;

volatile bool vmInitialized = false;
jbyte sessionNumber = 0;
volatile bool initCompleteFlag = false;
jrawMonitorID initMonitor = nullptr;

// Nothing in the agent clears it; a native debugger attached to a paused
// process can, to let start-up go on.
volatile bool pauseFlag = true;

constexpr const char* kAgentOption = "-agentlib:drem";

// ---- Help ----

void printUsage() {
    TTY_MESSAGE(
        "               Java Debugger DREM Agent Library\n"
        "               --------------------------------\n"
        "\n"
        "  (See the runtime's debugger documentation for the full description.)\n"
        "\n"
        "drem usage: java -agentlib:drem=[help]|[<option>=<value>, ...]\n"
        "\n"
        "Option Name and Value            Description                       Default\n"
        "---------------------            -----------                       -------\n"
        "suspend=y|n                      wait on startup?                  y\n"
        "transport=<name>                 transport spec                    none\n"
        "address=<listen/attach address>  transport spec                    \"\"\n"
        "server=y|n                       listen for debugger?              n\n"
        "allow=<IP|IP-list>               If server=y, allows connections only from the IP addresses/subnets specified.\n"
        "                                 A list of multiple IP entries is separated by '+'.\n"
        "                                                                   * (allows connection from any address)\n"
        "launch=<command line>            run debugger on event             none\n"
        "onthrow=<exception name>         debug on throw                    none\n"
        "onuncaught=y|n                   debug on any uncaught?            n\n"
        "timeout=<timeout value>          for listen/attach in milliseconds n\n"
        "includevirtualthreads=y|n        List of all threads includes virtual threads as well as platform threads.\n"
        "                                                                   n\n"
        "mutf8=y|n                        output modified utf-8             n\n"
        "quiet=y|n                        control over terminal messages    n\n");
    TTY_MESSAGE(
        "Obsolete Options\n"
        "----------------\n"
        "strict=y|n\n"
        "stdalloc=y|n\n"
        "\n"
        "Examples\n"
        "--------\n"
        "  - Using sockets connect to a debugger at a specific address:\n"
        "    java -agentlib:drem=transport=netwire,address=localhost:8000 ...\n"
        "  - Using sockets listen for a debugger to attach:\n"
        "    java -agentlib:drem=transport=netwire,server=y,suspend=y ...\n"
        "\n"
        "Notes\n"
        "-----\n"
        "  - A timeout value of 0 (the default) is no timeout.\n"
        "\n"
        "Warnings\n"
        "--------\n"
        "  - The older -Xrun form of loading the agent is deprecated; use -agentlib:drem.\n");
}

// ---- Option parsing ----

// Reads up to sep or the end of the string into buf and consumes the
// separator; fails when nothing is consumed or the token does not fit.
bool getToken(const char** str, char* buf, size_t size, char sep) {
    const char* p = *str;
    if (*p == '\0') return false;
    size_t i = 0;
    while (*p != '\0' && *p != sep) {
        if (i + 1 >= size) return false;
        buf[i++] = *p++;
    }
    buf[i] = '\0';
    if (*p == sep) ++p;
    *str = p;
    return true;
}

// Values go into the value buffer, which is as long as the whole option
// string and so holds every value (the option names make room for the two
// characters the onthrow signature adds).
char* takeValue(const char** str, char sep, size_t extra) {
    const char* p = *str;
    if (*p == '\0') return nullptr;
    const char* end = p;
    while (*end != '\0' && *end != sep) ++end;
    size_t len = static_cast<size_t>(end - p);
    if (valueBufferUsed + len + 1 + extra > valueBufferSize) return nullptr;
    char* value = valueBuffer + valueBufferUsed;
    std::memcpy(value, p, len);
    value[len] = '\0';
    valueBufferUsed += len + 1 + extra;
    *str = (*end == sep) ? end + 1 : end;
    return value;
}

enum class ParseResult { ok, syntax, failed };

struct Parser {
    const char* cursor;
    const char* effective;
    const char* failure = nullptr;  // message of a failed (non-syntax) parse
    bool onthrowOrUncaught = false;

    ParseResult fail(const char* message) {
        failure = message;
        return ParseResult::failed;
    }
};

TransportSpec* currentTransport() {
    int n = bagSize(options.transports);
    if (n == 0) return nullptr;
    // The bag keeps items contiguous; the latest entry is the last one.
    struct Finder {
        int remaining;
        TransportSpec* found;
    } finder{n, nullptr};
    bagEnumerateOver(
        options.transports,
        [](void* item, void* arg) {
            auto* f = static_cast<Finder*>(arg);
            if (--f->remaining == 0) f->found = static_cast<TransportSpec*>(item);
            return true;
        },
        &finder);
    return finder.found;
}

ParseResult readYesNo(Parser& p, bool* out) {
    char value[80];
    if (!getToken(&p.cursor, value, sizeof value, ',')) return ParseResult::syntax;
    if (std::strcmp(value, "y") == 0) {
        *out = true;
    } else if (std::strcmp(value, "n") == 0) {
        *out = false;
    } else {
        return ParseResult::syntax;
    }
    return ParseResult::ok;
}

ParseResult readText(Parser& p, char** out) {
    char* value = takeValue(&p.cursor, ',', 0);
    if (value == nullptr) return ParseResult::syntax;
    *out = value;
    return ParseResult::ok;
}

ParseResult readInteger(Parser& p, long* out, int base) {
    char* value = nullptr;
    ParseResult r = readText(p, &value);
    if (r != ParseResult::ok) return r;
    *out = std::strtol(value, nullptr, base);
    return ParseResult::ok;
}

void doPause() {
    TTY_MESSAGE("DEBUGGING: DREM pause for PID %d, THREAD %d (0x%x)", md_processId(), md_threadId(),
                static_cast<unsigned>(md_threadId()));
    int waited = 0;
    while (pauseFlag) {
        md_sleepSeconds(10);
        waited += 10;
        if (waited >= 600) {
            TTY_MESSAGE("DEBUGGING: DREM pause got tired of waiting and gave up.");
            break;
        }
    }
}

using OptionHandler = ParseResult (*)(Parser&);

struct OptionEntry {
    const char* name;
    OptionHandler handler;
};

ParseResult yesNoInto(Parser& p, bool* target) { return readYesNo(p, target); }

constexpr OptionEntry kOptions[] = {
    {"transport",
     [](Parser& p) {
         char* name = nullptr;
         ParseResult r = readText(p, &name);
         if (r != ParseResult::ok) return r;
         auto* entry = static_cast<TransportSpec*>(bagAdd(options.transports));
         if (entry == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "transport spec");
         entry->name = name;
         return ParseResult::ok;
     }},
    {"address",
     [](Parser& p) {
         TransportSpec* entry = currentTransport();
         if (entry == nullptr) return p.fail("address specified without transport");
         return readText(p, &entry->address);
     }},
    {"allow",
     [](Parser& p) {
         TransportSpec* entry = currentTransport();
         if (entry == nullptr) return p.fail("allow specified without transport");
         return readText(p, &entry->allow);
     }},
    {"timeout",
     [](Parser& p) {
         TransportSpec* entry = currentTransport();
         if (entry == nullptr) return p.fail("timeout specified without transport");
         long value = 0;
         ParseResult r = readInteger(p, &value, 10);
         entry->timeout = static_cast<jint>(value);
         return r;
     }},
    {"server", [](Parser& p) { return yesNoInto(p, &options.isServer); }},
    {"suspend", [](Parser& p) { return yesNoInto(p, &options.suspendOnInit); }},
    {"launch", [](Parser& p) { return readText(p, &options.launchOnInit); }},
    {"onthrow",
     [](Parser& p) {
         char* value = takeValue(&p.cursor, ',', 2);
         if (value == nullptr) return ParseResult::syntax;
         size_t len = std::strlen(value);
         std::memmove(value + 1, value, len);
         value[0] = 'L';
         for (size_t i = 1; i <= len; ++i) {
             if (value[i] == '.') value[i] = '/';
         }
         value[len + 1] = ';';
         value[len + 2] = '\0';
         options.initOnException = value;
         p.onthrowOrUncaught = true;
         return ParseResult::ok;
     }},
    {"onuncaught",
     [](Parser& p) {
         ParseResult r = yesNoInto(p, &options.initOnUncaught);
         if (options.initOnUncaught) p.onthrowOrUncaught = true;
         return r;
     }},
    {"includevirtualthreads",
     [](Parser& p) {
         ParseResult r = yesNoInto(p, &gdata->includeVirtualThreads);
         gdata->keepVirtualThreadsOnDisconnect = gdata->includeVirtualThreads;
         return r;
     }},
    {"mutf8", [](Parser& p) { return yesNoInto(p, &gdata->modifiedUtf8Output); }},
    {"quiet", [](Parser& p) { return yesNoInto(p, &gdata->quietMode); }},
    {"assert",
     [](Parser& p) {
         char value[80];
         if (!getToken(&p.cursor, value, sizeof value, ',')) return ParseResult::syntax;
         if (std::strcmp(value, "y") == 0) {
             gdata->assertionsOn = true;
             gdata->assertionsFatal = false;
         } else if (std::strcmp(value, "fatal") == 0) {
             gdata->assertionsOn = true;
             gdata->assertionsFatal = true;
         } else if (std::strcmp(value, "n") == 0) {
             gdata->assertionsOn = false;
             gdata->assertionsFatal = false;
         } else {
             return ParseResult::syntax;
         }
         return ParseResult::ok;
     }},
    {"datadump", [](Parser& p) { return yesNoInto(p, &gdata->dataDumpEnabled); }},
    {"errorexit", [](Parser& p) { return yesNoInto(p, &gdata->errorExit); }},
    {"coredump", [](Parser& p) { return yesNoInto(p, &options.doCoreDump); }},
    {"pause",
     [](Parser& p) {
         ParseResult r = yesNoInto(p, &options.doPause);
         if (r == ParseResult::ok && options.doPause) doPause();
         return r;
     }},
    {"logfile", [](Parser& p) { return readText(p, &options.logfile); }},
    {"logflags",
     [](Parser& p) {
         long value = 0;
         ParseResult r = readInteger(p, &value, 0);
         options.logflags = static_cast<uint32_t>(value);
         return r;
     }},
    {"debugflags",
     [](Parser& p) {
         long value = 0;
         ParseResult r = readInteger(p, &value, 0);
         gdata->debugFlags = static_cast<jint>(value);
         return r;
     }},
    {"strict", [](Parser& p) { return yesNoInto(p, &options.strict); }},
    {"stdalloc", [](Parser& p) { return yesNoInto(p, &options.stdalloc); }},
    {"exitpause", [](Parser& p) { return p.fail("The exitpause option removed, use -XX:OnError"); }},
    {"precrash", [](Parser& p) { return p.fail("The precrash option removed, use -XX:OnError"); }},
};

const OptionEntry* findOption(const char* name) {
    for (const OptionEntry& e : kOptions) {
        if (std::strcmp(e.name, name) == 0) return &e;
    }
    return nullptr;
}

void resetOptions() {
    if (options.transports != nullptr) bagDestroyBag(options.transports);
    jvmtiDeallocate(valueBuffer);
    valueBuffer = nullptr;
    valueBufferSize = valueBufferUsed = 0;
    jvmtiDeallocate(gdata->optionString);
    gdata->optionString = nullptr;
    options = DebugOptions{};
    options.suspendOnInit = true;
    options.startupInit = true;
    gdata->vthreadsSupported = true;
}

void closeLogAtExit() { logMessages_finish(); }

ParseResult parseAll(Parser& p) {
    while (*p.cursor != '\0') {
        char name[100];
        if (!getToken(&p.cursor, name, sizeof name, '=')) return ParseResult::syntax;
        const OptionEntry* entry = findOption(name);
        if (entry == nullptr) return ParseResult::syntax;
        ParseResult r = entry->handler(p);
        if (r != ParseResult::ok) return r;
    }

    if (options.logfile != nullptr) {
        logMessages_start(options.logfile, options.logflags);
        std::atexit(closeLogAtExit);
    }
    int count = bagSize(options.transports);
    if (count == 0) return p.fail("no transport specified");
    if (count > 1) return p.fail("multiple transports are not supported in this release");
    if (!options.isServer) {
        TransportSpec* entry = currentTransport();
        if (entry->address == nullptr) {
            ERROR_MESSAGE("DREM Non-server transport %s must have a connection address specified through the "
                          "'address=' option",
                          entry->name);
            return p.fail("invalid option");
        }
    }
    if (p.onthrowOrUncaught) {
        options.startupInit = false;
        if (options.launchOnInit == nullptr) {
            return p.fail("Specify launch=<command line> when using onthrow or onuncaught suboption");
        }
    }
    return ParseResult::ok;
}

}  // namespace

bool debugInit_parseOptions(const char* optionText) {
    if (optionText == nullptr) optionText = "";
    if (std::strcmp(optionText, "help") == 0) {
        printUsage();
        errorMessages_closeAndExit(0);
    }
    resetOptions();

    const char* extra = std::getenv("_JAVA_DREM_OPTIONS");
    size_t len = std::strlen(optionText);
    size_t extraLen = extra != nullptr ? std::strlen(extra) + 1 : 0;
    auto* effective = static_cast<char*>(jvmtiAllocate(static_cast<jint>(len + extraLen + 1)));
    if (effective == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "options");
    std::memcpy(effective, optionText, len);
    if (extra != nullptr) {
        effective[len] = ',';
        std::memcpy(effective + len + 1, extra, extraLen - 1);
    }
    effective[len + extraLen] = '\0';
    gdata->optionString = effective;

    valueBufferSize = len + extraLen + 1;
    valueBuffer = static_cast<char*>(jvmtiAllocate(static_cast<jint>(valueBufferSize)));
    if (valueBuffer == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "options");
    options.transports = bagCreateBag(sizeof(TransportSpec), 3);
    if (options.transports == nullptr) EXIT_ERROR(AGENT_ERROR_OUT_OF_MEMORY, "transports");

    Parser parser{effective, effective};
    switch (parseAll(parser)) {
        case ParseResult::ok:
            return true;
        case ParseResult::syntax:
            ERROR_MESSAGE("DREM option syntax error: %s=%s", kAgentOption, effective);
            return false;
        case ParseResult::failed:
            ERROR_MESSAGE("DREM %s: %s=%s", parser.failure, kAgentOption, effective);
            return false;
    }
    return false;
}

const DebugOptions& debugInit_options() { return options; }

bool debugInit_suspendOnInit() { return options.suspendOnInit; }
const char* debugInit_launchOnInit() { return options.launchOnInit; }
bool debugInit_coreDumpRequested() { return options.doCoreDump; }

bool debugInit_isInitComplete() { return initCompleteFlag; }

void debugInit_waitInitComplete() {
    MonitorLock lock(initMonitor);
    while (!initCompleteFlag) debugMonitorWait(initMonitor);
}

namespace {

void signalInitComplete() {
    LOG_MISC("signal initialization complete");
    MonitorLock lock(initMonitor);
    initCompleteFlag = true;
    debugMonitorNotifyAll(initMonitor);
}

struct StartResult {
    int started = 0;
    DremError lastError = DREM_ERROR_NONE;
};

void startTransports(StartResult* result) {
    bagEnumerateOver(
        options.transports,
        [](void* item, void* arg) {
            auto* entry = static_cast<TransportSpec*>(item);
            auto* res = static_cast<StartResult*>(arg);
            LOG_MISC("Begin startTransport");
            DremError error = transport_startTransport(options.isServer, entry->name, entry->address, entry->timeout,
                                                       entry->allow);
            if (error != DREM_ERROR_NONE) {
                ERROR_MESSAGE("DREM Transport %s failed to initialize, %s(%d)", entry->name,
                              errorMessages_protocolErrorName(error), error);
                res->lastError = error;
            } else {
                res->started++;
            }
            LOG_MISC("End startTransport");
            return true;
        },
        result);
}

void setGlobalEvent(jvmtiEventMode mode, EventIndex ei, const char* failure) {
    jvmtiEnv* jvmti = gdata->jvmtiEnvironment;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti, SetEventNotificationMode)(jvmti, mode, eventIndex2jvmti(ei), nullptr);
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, failure);
}

void initialize(JNIEnv* env, jthread thread, EventIndex triggeringEi, EventContext* optInfo) {
    LOG_MISC("Begin initialize()");
    sessionNumber = 0;
    initCompleteFlag = false;
    if (gdata->vmDead) EXIT_ERROR(AGENT_ERROR_INTERNAL, "VM dead at initialize() time");

    setGlobalEvent(JVMTI_DISABLE, EI_EXCEPTION, "unable to disable JVMTI event notification");
    setGlobalEvent(JVMTI_DISABLE, EI_VM_INIT, "unable to disable JVMTI event notification");
    setGlobalEvent(JVMTI_DISABLE, EI_VM_DEATH, "unable to disable JVMTI event notification");
    jvmtiEnv* jvmti = gdata->jvmtiEnvironment;
    std::memset(&gdata->eventCallbacks, 0, sizeof gdata->eventCallbacks);
    jvmtiError error = JVMTI_FUNC_PTR(jvmti, SetEventCallbacks)(jvmti, &gdata->eventCallbacks,
                                                                 static_cast<jint>(sizeof gdata->eventCallbacks));
    if (error != JVMTI_ERROR_NONE) EXIT_ERROR(error, "unable to clear JVMTI callbacks");

    commonRef_initialize();
    util_initialize(env);
    threadControl_initialize();
    stepControl_initialize();
    invoker_initialize();
    debugDispatch_initialize();
    classTrack_initialize(env);
    debugLoop_initialize();
    initMonitor = debugMonitorCreate("DREM Initialization Monitor");
    transport_initialize();

    StartResult result;
    startTransports(&result);
    if (result.lastError != DREM_ERROR_NONE && result.started == 0 && options.startupInit) {
        EXIT_ERROR(errorMessages_mapFromProtocol(result.lastError), "No transports initialized");
    }

    eventHandler_initialize(sessionNumber);
    signalInitComplete();
    // Started by an exception with no transport up, nobody can ever connect:
    // holding the thread that threw would hang the application for good.
    bool debuggerCanCome = result.started > 0;
    if (debuggerCanCome) {
        transport_waitForConnection();
    } else {
        LOG_MISC("No transport started, not waiting for a debugger");
    }

    jbyte suspendPolicy =
        options.suspendOnInit && debuggerCanCome ? DREM_SUSPEND_POLICY_ALL : DREM_SUSPEND_POLICY_NONE;
    if (triggeringEi == EI_VM_INIT) {
        LOG_MISC("triggering_ei == EI_VM_INIT");
        eventHelper_submitVMStart(env, sessionNumber, thread, suspendPolicy);
    } else {
        LOG_MISC("triggering_ei == EI_EXCEPTION");
        DREM_ASSERT(triggeringEi == EI_EXCEPTION);
        DREM_ASSERT(optInfo != nullptr);
        bag* eventBag = eventHelper_newBag();
        threadControl_onEventHandlerEntry(sessionNumber, optInfo, nullptr);
        eventHelper_addEvent(optInfo, 0, suspendPolicy, eventBag);
        eventHelper_submitBag(sessionNumber, eventBag);
        bagDestroyBag(eventBag);
    }

    if (gdata->vmDead) EXIT_ERROR(AGENT_ERROR_INTERNAL, "VM dead before initialize() completes");
    LOG_MISC("End initialize()");
}

void JNICALL cbEarlyVMInit(jvmtiEnv*, JNIEnv* env, jthread thread) {
    LOG_CB("cbEarlyVMInit");
    if (gdata->vmDead) EXIT_ERROR(AGENT_ERROR_INTERNAL, "VM dead at VM_INIT time");
    if (options.startupInit) initialize(env, thread, EI_VM_INIT, nullptr);
    vmInitialized = true;
    LOG_MISC("END cbEarlyVMInit");
}

void JNICALL cbEarlyVMDeath(jvmtiEnv* jvmti, JNIEnv*) {
    LOG_CB("cbEarlyVMDeath");
    if (gdata->vmDead) EXIT_ERROR(AGENT_ERROR_INTERNAL, "VM died more than once");
    jvmtiError error = JVMTI_FUNC_PTR(jvmti, DisposeEnvironment)(jvmti);
    if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
        ERROR_MESSAGE("DREM unable to dispose of JVMTI environment: %s(%d)", errorMessages_errorName(error), error);
    }
    gdata->jvmtiEnvironment = nullptr;
    gdata->javaVm = nullptr;
    gdata->vmDead = true;
    LOG_MISC("END cbEarlyVMDeath");
}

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
    if (methodClass(method, &info.clazz) != JVMTI_ERROR_NONE) info.clazz = nullptr;
    info.u.exception.catchMethod = catchMethod;
    info.u.exception.catchLocation = catchLocation;
    if (catchMethod != nullptr && methodClass(catchMethod, &info.u.exception.catchClazz) != JVMTI_ERROR_NONE) {
        info.u.exception.catchClazz = nullptr;
    }

    jthrowable saved = JNI_FUNC_PTR(env, ExceptionOccurred)(env);
    JNI_FUNC_PTR(env, ExceptionClear)(env);

    if (options.initOnUncaught && catchMethod == nullptr) {
        LOG_MISC("Initializing on uncaught exception");
        initialize(env, thread, EI_EXCEPTION, &info);
    } else if (options.initOnException != nullptr) {
        bool matched = false;
        jclass clazz = JNI_FUNC_PTR(env, GetObjectClass)(env, exception);
        if (clazz != nullptr) {
            char* signature = nullptr;
            if (classSignature(clazz, &signature, nullptr) == JVMTI_ERROR_NONE && signature != nullptr) {
                LOG_MISC("Checking specific exception: looking for %s, got %s", options.initOnException, signature);
                matched = std::strcmp(signature, options.initOnException) == 0;
                jvmtiDeallocate(signature);
            }
            JNI_FUNC_PTR(env, DeleteLocalRef)(env, clazz);
        }
        if (matched) {
            LOG_MISC("Initializing on specific exception");
            initialize(env, thread, EI_EXCEPTION, &info);
        } else {
            LOG_MISC("No initialization, didn't find right exception");
            if (saved != nullptr) {
                JNI_FUNC_PTR(env, Throw)(env, saved);
            } else {
                JNI_FUNC_PTR(env, ExceptionClear)(env);
            }
        }
    }
    LOG_MISC("END cbEarlyException");
}

bool addCapabilities(jvmtiEnv* jvmti) {
    jvmtiCapabilities potential{};
    jvmtiError error = JVMTI_FUNC_PTR(jvmti, GetPotentialCapabilities)(jvmti, &potential);
    if (error != JVMTI_ERROR_NONE) {
        ERROR_MESSAGE("DREM unable to get potential JVMTI capabilities: %s(%d)", errorMessages_errorName(error), error);
        return false;
    }
    jvmtiCapabilities needed{};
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

void debugInit_reset(JNIEnv* env) {
    LOG_MISC("debugInit_reset() beginning");
    sessionNumber++;
    initCompleteFlag = false;
    eventHandler_reset(sessionNumber);
    transport_reset();
    threadControl_reset();
    commonRef_reset(env);
    if (options.isServer) {
        StartResult result;
        startTransports(&result);
        signalInitComplete();
        transport_waitForConnection();
    } else {
        signalInitComplete();
    }
    LOG_MISC("debugInit_reset() completed.");
}

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* optionText, void*) {
    if (gdata != nullptr) {
        if (gdata->agentLoaded) {
            ERROR_MESSAGE("Cannot load this JVM TI agent twice, check your java command line for duplicate drem "
                          "options.");
            return JNI_ERR;
        }
        if (gdata->vmDead) {
            ERROR_MESSAGE("DREM unable to load, VM died");
            return JNI_ERR;
        }
    }
    gdataStorage = BackendGlobalData{};
    gdata = &gdataStorage;
    gdata->agentLoaded = true;
    gdata->javaVm = vm;
    vmInitialized = false;

    jvmtiEnv* jvmti = nullptr;
    jint rc = JVM_FUNC_PTR(vm, GetEnv)(vm, reinterpret_cast<void**>(&jvmti), DREM_JVMTI_VERSION);
    if (rc != JNI_OK) {
        ERROR_MESSAGE("DREM unable to access JVMTI Version %d.%d.%d (0x%x). JNIEnv's GetEnv() returned %d.", 25, 0,
                      0, static_cast<unsigned>(DREM_JVMTI_VERSION), static_cast<int>(rc));
        errorMessages_closeAndExit(1);
    }
    gdata->jvmtiEnvironment = jvmti;

    if (jvmtiMajorVersion() != 25) {
        ERROR_MESSAGE("This drem native library will not work with this VM's version of JVMTI (%d.%d.%d). It needs "
                      "JVMTI %d.%d[.%d].",
                      jvmtiMajorVersion(), jvmtiMinorVersion(), jvmtiMicroVersion(), 25, 0, 0);
        errorMessages_closeAndExit(1);
    }

    if (!debugInit_parseOptions(optionText)) errorMessages_closeAndExit(1);
    LOG_MISC("Onload: %s", optionText == nullptr ? "" : optionText);

    if (!addCapabilities(jvmti)) return JNI_ERR;

    eventIndexInit();

    struct InitialEvent {
        EventIndex ei;
        bool always;
    };
    constexpr InitialEvent kInitialEvents[] = {
        {EI_VM_DEATH, true},
        {EI_VM_INIT, true},
        {EI_EXCEPTION, false},
    };
    for (const InitialEvent& e : kInitialEvents) {
        if (!e.always && options.startupInit) continue;
        jvmtiError error =
            JVMTI_FUNC_PTR(jvmti, SetEventNotificationMode)(jvmti, JVMTI_ENABLE, eventIndex2jvmti(e.ei), nullptr);
        if (error != JVMTI_ERROR_NONE) {
            ERROR_MESSAGE("DREM unable to configure initial JVMTI event %s: %s(%d)", errorMessages_eventName(e.ei),
                          errorMessages_errorName(error), error);
            return JNI_ERR;
        }
    }

    std::memset(&gdata->eventCallbacks, 0, sizeof gdata->eventCallbacks);
    gdata->eventCallbacks.VMInit = cbEarlyVMInit;
    gdata->eventCallbacks.VMDeath = cbEarlyVMDeath;
    gdata->eventCallbacks.Exception = cbEarlyException;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti, SetEventCallbacks)(jvmti, &gdata->eventCallbacks,
                                                                 static_cast<jint>(sizeof gdata->eventCallbacks));
    if (error != JVMTI_ERROR_NONE) {
        ERROR_MESSAGE("DREM unable to set JVMTI event callbacks: %s(%d)", errorMessages_errorName(error), error);
        return JNI_ERR;
    }

    LOG_MISC("OnLoad: DONE");
    return JNI_OK;
}

extern "C" JNIEXPORT void JNICALL Agent_OnUnload(JavaVM*) {
    if (gdata == nullptr) return;
    gdata->agentLoaded = false;
    if (transport_is_open()) transport_close();
}
