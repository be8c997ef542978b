#include "error_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drem_md.h"
#include "util.h"

namespace {

// The names are string literals, so the result of a lookup is never freed.
struct CodeName {
    jint code;
    const char* name;
};

// The # operator turns the argument into text, so code and name cannot drift apart:
// JVMTI_NAME(NONE) gives {JVMTI_ERROR_NONE, "JVMTI_ERROR_NONE"}.
#define JVMTI_NAME(n) {JVMTI_ERROR_##n, "JVMTI_ERROR_" #n}
// Agent codes are ErrorCode objects, so the number is taken out for the jint column.
#define AGENT_NAME(n) {AGENT_ERROR_##n.value(), "AGENT_ERROR_" #n}

constexpr CodeName kErrorNames[] = {
    JVMTI_NAME(NONE),
    JVMTI_NAME(INVALID_THREAD),
    JVMTI_NAME(INVALID_THREAD_GROUP),
    JVMTI_NAME(INVALID_PRIORITY),
    JVMTI_NAME(THREAD_NOT_SUSPENDED),
    JVMTI_NAME(THREAD_SUSPENDED),
    JVMTI_NAME(THREAD_NOT_ALIVE),
    JVMTI_NAME(INVALID_OBJECT),
    JVMTI_NAME(INVALID_CLASS),
    JVMTI_NAME(CLASS_NOT_PREPARED),
    JVMTI_NAME(INVALID_METHODID),
    JVMTI_NAME(INVALID_LOCATION),
    JVMTI_NAME(INVALID_FIELDID),
    JVMTI_NAME(NO_MORE_FRAMES),
    JVMTI_NAME(OPAQUE_FRAME),
    JVMTI_NAME(TYPE_MISMATCH),
    JVMTI_NAME(INVALID_SLOT),
    JVMTI_NAME(DUPLICATE),
    JVMTI_NAME(NOT_FOUND),
    JVMTI_NAME(INVALID_MONITOR),
    JVMTI_NAME(NOT_MONITOR_OWNER),
    JVMTI_NAME(INTERRUPT),
    JVMTI_NAME(INVALID_CLASS_FORMAT),
    JVMTI_NAME(CIRCULAR_CLASS_DEFINITION),
    JVMTI_NAME(FAILS_VERIFICATION),
    JVMTI_NAME(UNSUPPORTED_REDEFINITION_METHOD_ADDED),
    JVMTI_NAME(UNSUPPORTED_REDEFINITION_SCHEMA_CHANGED),
    JVMTI_NAME(INVALID_TYPESTATE),
    JVMTI_NAME(UNSUPPORTED_REDEFINITION_HIERARCHY_CHANGED),
    JVMTI_NAME(UNSUPPORTED_REDEFINITION_METHOD_DELETED),
    JVMTI_NAME(UNSUPPORTED_VERSION),
    JVMTI_NAME(NAMES_DONT_MATCH),
    JVMTI_NAME(UNSUPPORTED_REDEFINITION_CLASS_MODIFIERS_CHANGED),
    JVMTI_NAME(UNSUPPORTED_REDEFINITION_METHOD_MODIFIERS_CHANGED),
    JVMTI_NAME(UNSUPPORTED_REDEFINITION_CLASS_ATTRIBUTE_CHANGED),
    JVMTI_NAME(UNSUPPORTED_OPERATION),
    JVMTI_NAME(NOT_AVAILABLE),
    JVMTI_NAME(MUST_POSSESS_CAPABILITY),
    JVMTI_NAME(NULL_POINTER),
    JVMTI_NAME(ABSENT_INFORMATION),
    JVMTI_NAME(INVALID_EVENT_TYPE),
    JVMTI_NAME(ILLEGAL_ARGUMENT),
    JVMTI_NAME(OUT_OF_MEMORY),
    JVMTI_NAME(ACCESS_DENIED),
    JVMTI_NAME(WRONG_PHASE),
    JVMTI_NAME(INTERNAL),
    JVMTI_NAME(UNATTACHED_THREAD),
    JVMTI_NAME(INVALID_ENVIRONMENT),
    AGENT_NAME(INTERNAL),
    AGENT_NAME(VM_DEAD),
    AGENT_NAME(NO_JNI_ENV),
    AGENT_NAME(JNI_EXCEPTION),
    AGENT_NAME(JVMTI_INTERNAL),
    AGENT_NAME(DREM_INTERNAL),
    AGENT_NAME(NOT_CURRENT_FRAME),
    AGENT_NAME(OUT_OF_MEMORY),
    AGENT_NAME(INVALID_TAG),
    AGENT_NAME(ALREADY_INVOKING),
    AGENT_NAME(INVALID_INDEX),
    AGENT_NAME(INVALID_LENGTH),
    AGENT_NAME(INVALID_STRING),
    AGENT_NAME(INVALID_CLASS_LOADER),
    AGENT_NAME(INVALID_ARRAY),
    AGENT_NAME(TRANSPORT_LOAD),
    AGENT_NAME(TRANSPORT_INIT),
    AGENT_NAME(NATIVE_METHOD),
    AGENT_NAME(INVALID_COUNT),
    AGENT_NAME(INVALID_FRAMEID),
    AGENT_NAME(NULL_POINTER),
    AGENT_NAME(ILLEGAL_ARGUMENT),
    AGENT_NAME(INVALID_THREAD),
    AGENT_NAME(INVALID_EVENT_TYPE),
    AGENT_NAME(INVALID_OBJECT),
    AGENT_NAME(NO_MORE_FRAMES),
};

// Monitor events have no name in messages.
constexpr CodeName kMessageEventNames[] = {
    {EI_SINGLE_STEP, "EI_SINGLE_STEP"},
    {EI_BREAKPOINT, "EI_BREAKPOINT"},
    {EI_FRAME_POP, "EI_FRAME_POP"},
    {EI_EXCEPTION, "EI_EXCEPTION"},
    {EI_THREAD_START, "EI_THREAD_START"},
    {EI_THREAD_END, "EI_THREAD_END"},
    {EI_CLASS_PREPARE, "EI_CLASS_PREPARE"},
    {EI_CLASS_UNLOAD, "EI_CLASS_UNLOAD"},
    {EI_CLASS_LOAD, "EI_CLASS_LOAD"},
    {EI_FIELD_ACCESS, "EI_FIELD_ACCESS"},
    {EI_FIELD_MODIFICATION, "EI_FIELD_MODIFICATION"},
    {EI_EXCEPTION_CATCH, "EI_EXCEPTION_CATCH"},
    {EI_METHOD_ENTRY, "EI_METHOD_ENTRY"},
    {EI_METHOD_EXIT, "EI_METHOD_EXIT"},
    {EI_VM_INIT, "EI_VM_INIT"},
    {EI_VM_DEATH, "EI_VM_DEATH"},
    {EI_VIRTUAL_THREAD_START, "EI_VIRTUAL_THREAD_START"},
    {EI_VIRTUAL_THREAD_END, "EI_VIRTUAL_THREAD_END"},
};

// Both ends belong to the range, so {0, 0} covers just zero.
struct CodeRange {
    jint first;
    jint last;
};

// Codes the two families share, in each direction.
constexpr CodeRange kSharedToProtocol[] = {
    {0, 0}, {10, 14}, {20, 25}, {31, 32}, {34, 35}, {40, 41}, {50, 52},
    {60, 72}, {99, 103}, {110, 112}, {115, 115},
};
// Starts at 100 where the other direction starts at 99, because protocol code 99 has its own row
// in kFromProtocol and becomes JVMTI_ERROR_NOT_AVAILABLE.
constexpr CodeRange kSharedFromProtocol[] = {
    {0, 0}, {10, 14}, {20, 25}, {31, 32}, {34, 35}, {40, 41}, {50, 52},
    {60, 72}, {100, 103}, {110, 112}, {115, 115},
};

// One exact translation, consulted only for codes outside the shared ranges.
struct CodePair {
    jint from;
    jint to;
};
constexpr jint code(ErrorCode e) { return e.value(); }

// Several codes share a target, so a round trip need not give the same code back:
// AGENT_ERROR_INTERNAL goes out as 113, and 113 comes back as AGENT_ERROR_DREM_INTERNAL.
constexpr CodePair kToProtocol[] = {
    {JVMTI_ERROR_THREAD_NOT_ALIVE, 10},
    {JVMTI_ERROR_UNSUPPORTED_OPERATION, 99},
    {JVMTI_ERROR_NOT_AVAILABLE, 99},
    {code(AGENT_ERROR_INTERNAL), 113},
    {code(AGENT_ERROR_VM_DEAD), 112},
    {code(AGENT_ERROR_NO_JNI_ENV), 112},
    {code(AGENT_ERROR_JNI_EXCEPTION), 115},
    {code(AGENT_ERROR_JVMTI_INTERNAL), 113},
    {code(AGENT_ERROR_DREM_INTERNAL), 113},
    {code(AGENT_ERROR_NOT_CURRENT_FRAME), 33},
    {code(AGENT_ERROR_OUT_OF_MEMORY), 110},
    {code(AGENT_ERROR_INVALID_TAG), 500},
    {code(AGENT_ERROR_ALREADY_INVOKING), 502},
    {code(AGENT_ERROR_INVALID_INDEX), 503},
    {code(AGENT_ERROR_INVALID_LENGTH), 504},
    {code(AGENT_ERROR_INVALID_STRING), 506},
    {code(AGENT_ERROR_INVALID_CLASS_LOADER), 507},
    {code(AGENT_ERROR_INVALID_ARRAY), 508},
    {code(AGENT_ERROR_TRANSPORT_LOAD), 509},
    {code(AGENT_ERROR_TRANSPORT_INIT), 510},
    {code(AGENT_ERROR_NATIVE_METHOD), 511},
    {code(AGENT_ERROR_INVALID_COUNT), 512},
    {code(AGENT_ERROR_INVALID_FRAMEID), 30},
    {code(AGENT_ERROR_NULL_POINTER), 100},
    {code(AGENT_ERROR_ILLEGAL_ARGUMENT), 103},
    {code(AGENT_ERROR_INVALID_THREAD), 10},
    {code(AGENT_ERROR_INVALID_EVENT_TYPE), 102},
    {code(AGENT_ERROR_INVALID_OBJECT), 20},
    {code(AGENT_ERROR_NO_MORE_FRAMES), 31},
};

// A from value must appear once, as the first match wins, and must lie outside
// kSharedFromProtocol, or its row would never be reached.
constexpr CodePair kFromProtocol[] = {
    {30, code(AGENT_ERROR_INVALID_FRAMEID)},
    {33, code(AGENT_ERROR_NOT_CURRENT_FRAME)},
    {99, JVMTI_ERROR_NOT_AVAILABLE},
    {113, code(AGENT_ERROR_DREM_INTERNAL)},
    {500, code(AGENT_ERROR_INVALID_TAG)},
    {502, code(AGENT_ERROR_ALREADY_INVOKING)},
    {503, code(AGENT_ERROR_INVALID_INDEX)},
    {504, code(AGENT_ERROR_INVALID_LENGTH)},
    {506, code(AGENT_ERROR_INVALID_STRING)},
    {507, code(AGENT_ERROR_INVALID_CLASS_LOADER)},
    {508, code(AGENT_ERROR_INVALID_ARRAY)},
    {509, code(AGENT_ERROR_TRANSPORT_LOAD)},
    {510, code(AGENT_ERROR_TRANSPORT_INIT)},
    {511, code(AGENT_ERROR_NATIVE_METHOD)},
    {512, code(AGENT_ERROR_INVALID_COUNT)},
};

// N is deduced from the array, so a table can grow without a count to maintain. If a code appeared
// twice, the earlier row would win.
template <size_t N>
const char* nameOf(const CodeName (&table)[N], jint code, const char* unknown) {
    for (const CodeName& row : table) {
        if (row.code == code) return row.name;
    }
    return unknown;
}

template <size_t N>
bool inRanges(const CodeRange (&ranges)[N], jint code) {
    for (const CodeRange& r : ranges) {
        if (code >= r.first && code <= r.last) return true;
    }
    return false;
}

// On a miss *out keeps its value. Both mapping functions depend on this: they put the internal
// error there before the call.
template <size_t N>
bool lookupPair(const CodePair (&pairs)[N], jint code, jint* out) {
    for (const CodePair& p : pairs) {
        if (p.from == code) {
            *out = p.to;
            return true;
        }
    }
    return false;
}

// Room for 1031 bytes of text and the terminator; longer messages are cut.
constexpr size_t kMessageBufferSize = 1032;

void vprintMessage(FILE* fp, const char* prefix, const char* suffix, const char* format, va_list ap) {
    char utf8[kMessageBufferSize];
    std::vsnprintf(utf8, sizeof utf8, format, ap);
    md_printMessage(fp, prefix, utf8, suffix);
}

// The numbers are argument positions: the format is the fourth parameter and its values begin at
// the fifth.
void printMessage(FILE* fp, const char* prefix, const char* suffix, const char* format, ...)
    DREM_PRINTF_LIKE(4, 5);
void printMessage(FILE* fp, const char* prefix, const char* suffix, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintMessage(fp, prefix, suffix, format, ap);
    va_end(ap);
}

const char* baseName(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

// Either hook may be null. onFatalExit runs in errorMessages_exitWithError, onClose in
// errorMessages_closeAndExit.
struct ExitHooks {
    void (*onFatalExit)() = nullptr;
    void (*onClose)() = nullptr;
};
ExitHooks exitHooks;

void disposeEnvironment() {
    // There is nothing to do before the environment exists or after an earlier call has cleared
    // the pointer.
    if (gdata == nullptr || gdata->jvmtiEnvironment == nullptr) return;
    jvmtiEnv* jvmti = gdata->jvmtiEnvironment;
    jvmtiError error = JVMTI_FUNC_PTR(jvmti, DisposeEnvironment)(jvmti);
    // A missing capability is passed over in silence; other errors are reported.
    if (error != JVMTI_ERROR_NONE && error != JVMTI_ERROR_MUST_POSSESS_CAPABILITY) {
        ERROR_MESSAGE("DREM unable to dispose of JVMTI environment: %s(%d)", errorMessages_errorName(error),
                      static_cast<int>(error));
    }
    // Cleared after a failed disposal too, so a later call does not try again.
    gdata->jvmtiEnvironment = nullptr;
}

}  // namespace

const char* errorMessages_errorName(ErrorCode code) {
    return nameOf(kErrorNames, code.value(), "ERROR_unknown");
}

// The protocol's names are string literals, so their views end in a NUL.
const char* errorMessages_protocolErrorName(DremError code) { return dremproto::errorName(code).data(); }

// Codes without a row, monitor events among them, give "EVENT_unknown".
const char* errorMessages_eventName(int ei) {
    return nameOf(kMessageEventNames, ei, "EVENT_unknown");
}

// JVMTI_ERROR_UNSUPPORTED_OPERATION is 73, just past the range {60, 72}, so the pair table is
// searched and gives 99. A code found in neither table stays INTERNAL.
DremError errorMessages_mapToProtocol(ErrorCode error) {
    jint value = error.value();
    jint mapped = static_cast<jint>(DremError::INTERNAL);
    if (inRanges(kSharedToProtocol, value)) {
        mapped = value;
    } else {
        lookupPair(kToProtocol, value, &mapped);
    }
    return static_cast<DremError>(mapped);
}

// 20 is shared and keeps its number, 500 becomes AGENT_ERROR_INVALID_TAG through the pair table,
// and a number in neither table becomes AGENT_ERROR_INTERNAL.
ErrorCode errorMessages_mapFromProtocol(DremError error) {
    jint value = static_cast<jint>(error);
    jint mapped = AGENT_ERROR_INTERNAL.value();
    if (inRanges(kSharedFromProtocol, value)) {
        mapped = value;
    } else {
        lookupPair(kFromProtocol, value, &mapped);
    }
    return ErrorCode(mapped);
}

// Replaces both hooks at once; null switches one off.
void errorMessages_setExitHooks(void (*onFatalExit)(), void (*onClose)()) {
    exitHooks.onFatalExit = onFatalExit;
    exitHooks.onClose = onClose;
}

void errorMessages_error(const char* format, ...) {
    va_list ap;
    // A separate copy is formatted only when the error log is on. That uses up ap, which is why
    // va_start runs again for the stderr output.
    if (logMessages_test(LOG_ERROR)) {
        char text[kMessageBufferSize];
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
        LOG_ERROR("%s", text);
    }
    va_start(ap, format);
    vprintMessage(stderr, "ERROR: ", "\n", format, ap);
    va_end(ap);
    // With errorexit=y a reported error ends the process, so callers cannot count on getting
    // control back. The message is already out by then.
    if (debugInit_options().errorExit) {
        EXIT_ERROR(AGENT_ERROR_INTERNAL, "Requested errorexit=y exit()");
    }
}

void errorMessages_tty(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    vprintMessage(stdout, "", "\n", format, ap);
    va_end(ap);
    // Flushed at once, so that the line shows even if stdout is buffered and the process then
    // waits, as it does for the pause option.
    std::fflush(stdout);
}

void errorMessages_assertFailed(const char* expression, const char* file, int line) {
    const char* name = baseName(file);
    LOG_MISC("ASSERT FAILED: %s : %d - %s\n", name, line, expression);
    printMessage(stderr, "ASSERT FAILED: ", "\n", "%s : %d - %s", name, line, expression);
    // assert=fatal ends the process here; with assert=y the function returns and the caller
    // carries on past the failed assertion.
    if (debugInit_options().assertionsFatal) {
        EXIT_ERROR(AGENT_ERROR_INTERNAL, "Assertion Failed");
    }
}

// Does not return. The exit status is 0 for JVMTI_ERROR_NONE, 2 for AGENT_ERROR_TRANSPORT_INIT and
// 1 for other codes, unless abort or JNI FatalError ends the process first.
void errorMessages_exitWithError(ErrorCode code, const char* message, const char* file, int line) {
    const char* text = message == nullptr ? "" : message;
    printMessage(stderr, "DREM exit error ", "\n", "%s(%d): %s [%s:%d]", errorMessages_errorName(code), code.value(),
                 text, baseName(file), line);

    // Runs while the log has not yet been finished here and the JVM TI environment has not yet
    // been disposed of.
    if (exitHooks.onFatalExit != nullptr) exitHooks.onFatalExit();
    LOG_MISC("Exiting with error %s(%d): %s", errorMessages_errorName(code), code.value(), text);
    if (code != JVMTI_ERROR_NONE && debugInit_options().doCoreDump) {
        LOG_MISC("Dumping core as requested by command line");
        // Closed by hand because abort does not run the atexit handlers that would otherwise do
        // it.
        logMessages_finish();
        std::abort();
    }
    logMessages_finish();

    // Marked dead before the environment goes away, so code that tests vmDead sees the change
    // first.
    if (gdata != nullptr) gdata->vmDead = true;
    util_beginProcessExit();
    disposeEnvironment();

    if (code == JVMTI_ERROR_NONE) errorMessages_closeAndExit(0);
    if (code == AGENT_ERROR_TRANSPORT_INIT) errorMessages_closeAndExit(2);
    // The null env makes the callee look up the JNIEnv of the calling thread.
    errorMessages_vmFatalError(nullptr, message, code, 1);
    errorMessages_closeAndExit(1);
}

// std::exit runs the atexit handlers, among them the one that closes a log opened by the option
// parser, so onClose is called before that handler.
void errorMessages_closeAndExit(int status) {
    if (exitHooks.onClose != nullptr) exitHooks.onClose();
    std::fflush(stdout);
    std::exit(status);
}

// JNI FatalError does not return, so status matters only when no JNIEnv can be had and the text
// goes to stderr instead.
void errorMessages_vmFatalError(JNIEnv* env, const char* message, ErrorCode code, int status) {
    if (gdata != nullptr) gdata->vmDead = true;
    if (message == nullptr) message = "UNKNOWN REASON";
    if (env == nullptr && gdata != nullptr && gdata->javaVm != nullptr) {
        JavaVM* vm = gdata->javaVm;
        // A JNIEnv belongs to one thread, so the VM is asked for the current thread's. GetEnv
        // fails on a thread that is not attached, and env is then set back to null to choose the
        // stderr branch below.
        if (JVM_FUNC_PTR(vm, GetEnv)(vm, reinterpret_cast<void**>(&env), DREM_JNI_VERSION) != JNI_OK) {
            env = nullptr;
        }
    }
    // A message too long for the 512 bytes is cut at the end, which is where the error name and
    // number stand.
    char text[512];
    if (code != JVMTI_ERROR_NONE) {
        std::snprintf(text, sizeof text, "DREM %s, jvmtiError=%s(%d)", message, errorMessages_errorName(code),
                      code.value());
    } else {
        std::snprintf(text, sizeof text, "DREM %s", message);
    }
    if (env != nullptr) {
        JNI_FUNC_PTR(env, FatalError)(env, text);
    } else {
        printMessage(stderr, "ERROR: DREM: ", "\n", "Can't call JNI FatalError(NULL, \"%s\")", text);
    }
    errorMessages_closeAndExit(status);
}
