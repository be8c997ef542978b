// Error codes, their names, printed messages and the agent's one fatal exit.
#pragma once

#include <jni.h>
#include <jvmti.h>

// JVM TI codes and the agent's own codes share one space; the agent's lie
// above every JVM TI code, so a plain integer carries either.
using ErrorCode = jint;

constexpr ErrorCode AGENT_ERROR_INTERNAL = 181;
constexpr ErrorCode AGENT_ERROR_VM_DEAD = 182;
constexpr ErrorCode AGENT_ERROR_NO_JNI_ENV = 183;
constexpr ErrorCode AGENT_ERROR_JNI_EXCEPTION = 184;
constexpr ErrorCode AGENT_ERROR_JVMTI_INTERNAL = 185;
constexpr ErrorCode AGENT_ERROR_DREM_INTERNAL = 186;
constexpr ErrorCode AGENT_ERROR_NOT_CURRENT_FRAME = 187;
constexpr ErrorCode AGENT_ERROR_OUT_OF_MEMORY = 188;
constexpr ErrorCode AGENT_ERROR_INVALID_TAG = 189;
constexpr ErrorCode AGENT_ERROR_ALREADY_INVOKING = 190;
constexpr ErrorCode AGENT_ERROR_INVALID_INDEX = 191;
constexpr ErrorCode AGENT_ERROR_INVALID_LENGTH = 192;
constexpr ErrorCode AGENT_ERROR_INVALID_STRING = 193;
constexpr ErrorCode AGENT_ERROR_INVALID_CLASS_LOADER = 194;
constexpr ErrorCode AGENT_ERROR_INVALID_ARRAY = 195;
constexpr ErrorCode AGENT_ERROR_TRANSPORT_LOAD = 196;
constexpr ErrorCode AGENT_ERROR_TRANSPORT_INIT = 197;
constexpr ErrorCode AGENT_ERROR_NATIVE_METHOD = 198;
constexpr ErrorCode AGENT_ERROR_INVALID_COUNT = 199;
constexpr ErrorCode AGENT_ERROR_INVALID_FRAMEID = 200;
constexpr ErrorCode AGENT_ERROR_NULL_POINTER = 201;
constexpr ErrorCode AGENT_ERROR_ILLEGAL_ARGUMENT = 202;
constexpr ErrorCode AGENT_ERROR_INVALID_THREAD = 203;
constexpr ErrorCode AGENT_ERROR_INVALID_EVENT_TYPE = 204;
constexpr ErrorCode AGENT_ERROR_INVALID_OBJECT = 205;
constexpr ErrorCode AGENT_ERROR_NO_MORE_FRAMES = 206;

// Protocol codes, as sent in replies.
using DremError = jint;

constexpr DremError DREM_ERROR_NONE = 0;
constexpr DremError DREM_ERROR_INVALID_THREAD = 10;
constexpr DremError DREM_ERROR_INVALID_THREAD_GROUP = 11;
constexpr DremError DREM_ERROR_INVALID_OBJECT = 20;
constexpr DremError DREM_ERROR_INVALID_CLASS = 21;
// The module reader's answer for an unknown module; the name tables have no
// name for it, so it prints as unknown.
constexpr DremError DREM_ERROR_INVALID_MODULE = 42;
constexpr DremError DREM_ERROR_INVALID_CLASS_FORMAT = 60;
constexpr DremError DREM_ERROR_NOT_IMPLEMENTED = 99;
constexpr DremError DREM_ERROR_ILLEGAL_ARGUMENT = 103;
constexpr DremError DREM_ERROR_OUT_OF_MEMORY = 110;
constexpr DremError DREM_ERROR_VM_DEAD = 112;
constexpr DremError DREM_ERROR_INTERNAL = 113;
constexpr DremError DREM_ERROR_INVALID_TAG = 500;
constexpr DremError DREM_ERROR_INVALID_STRING = 506;
constexpr DremError DREM_ERROR_INVALID_CLASS_LOADER = 507;
constexpr DremError DREM_ERROR_INVALID_ARRAY = 508;
constexpr DremError DREM_ERROR_TRANSPORT_LOAD = 509;
constexpr DremError DREM_ERROR_TRANSPORT_INIT = 510;

// Names of JVM TI and agent codes ("ERROR_unknown" otherwise).
const char* errorMessages_errorName(ErrorCode code);
// Names of protocol codes ("DREM_ERROR_unknown" otherwise).
const char* errorMessages_protocolErrorName(DremError code);
// Event-index names for messages: 15 to 18 and unknown indexes are "EVENT_unknown".
const char* errorMessages_eventName(int ei);

DremError errorMessages_mapToProtocol(ErrorCode code);
ErrorCode errorMessages_mapFromProtocol(DremError code);

// Printing: UTF-8 text, converted to the platform encoding on the way out.
void errorMessages_error(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void errorMessages_tty(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void errorMessages_assertFailed(const char* expression, const char* file, int line);

[[noreturn]] void errorMessages_exitWithError(ErrorCode code, const char* message, const char* file, int line);
[[noreturn]] void errorMessages_closeAndExit(int status);
void errorMessages_vmFatalError(JNIEnv* env, const char* message, ErrorCode code, int status);

#define ERROR_MESSAGE(...) errorMessages_error(__VA_ARGS__)
#define TTY_MESSAGE(...) errorMessages_tty(__VA_ARGS__)
#define EXIT_ERROR(code, message) errorMessages_exitWithError((code), (message), __FILE__, __LINE__)

// Checked only under the assert option.
#define DREM_ASSERT(expression) DREM_ASSERT_MSG(expression, #expression)
// The same, reporting `text` instead of the expression.
#define DREM_ASSERT_MSG(expression, text)                                   \
    do {                                                                     \
        if (gdata != nullptr && gdata->assertionsOn && !(expression)) {      \
            errorMessages_assertFailed((text), __FILE__, __LINE__);          \
        }                                                                    \
    } while (0)
