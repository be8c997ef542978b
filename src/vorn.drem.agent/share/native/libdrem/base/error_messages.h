// Error codes, their names, printed messages and the agent's one fatal exit.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <dremProtocol.h>

#include "debugInit_options.h"
#include "log_messages.h"

// JVM TI codes and the agent's own codes (181 to 206, above every JVM TI
// code) share one space.  A type of its own, so that a protocol code
// (DremError) cannot be passed where one of these is meant: the mapping
// between the two families is always explicit.
class ErrorCode {
public:
    constexpr ErrorCode() = default;
    // Every JVM TI result is one.
    constexpr ErrorCode(jvmtiError error) : value_(static_cast<jint>(error)) {}
    constexpr explicit ErrorCode(jint value) : value_(value) {}
    constexpr jint value() const { return value_; }
    friend constexpr bool operator==(ErrorCode, ErrorCode) = default;

private:
    jint value_ = 0;
};

inline constexpr ErrorCode AGENT_ERROR_INTERNAL{181};
inline constexpr ErrorCode AGENT_ERROR_VM_DEAD{182};
inline constexpr ErrorCode AGENT_ERROR_NO_JNI_ENV{183};
inline constexpr ErrorCode AGENT_ERROR_JNI_EXCEPTION{184};
inline constexpr ErrorCode AGENT_ERROR_JVMTI_INTERNAL{185};
inline constexpr ErrorCode AGENT_ERROR_DREM_INTERNAL{186};
inline constexpr ErrorCode AGENT_ERROR_NOT_CURRENT_FRAME{187};
inline constexpr ErrorCode AGENT_ERROR_OUT_OF_MEMORY{188};
inline constexpr ErrorCode AGENT_ERROR_INVALID_TAG{189};
inline constexpr ErrorCode AGENT_ERROR_ALREADY_INVOKING{190};
inline constexpr ErrorCode AGENT_ERROR_INVALID_INDEX{191};
inline constexpr ErrorCode AGENT_ERROR_INVALID_LENGTH{192};
inline constexpr ErrorCode AGENT_ERROR_INVALID_STRING{193};
inline constexpr ErrorCode AGENT_ERROR_INVALID_CLASS_LOADER{194};
inline constexpr ErrorCode AGENT_ERROR_INVALID_ARRAY{195};
inline constexpr ErrorCode AGENT_ERROR_TRANSPORT_LOAD{196};
inline constexpr ErrorCode AGENT_ERROR_TRANSPORT_INIT{197};
inline constexpr ErrorCode AGENT_ERROR_NATIVE_METHOD{198};
inline constexpr ErrorCode AGENT_ERROR_INVALID_COUNT{199};
inline constexpr ErrorCode AGENT_ERROR_INVALID_FRAMEID{200};
inline constexpr ErrorCode AGENT_ERROR_NULL_POINTER{201};
inline constexpr ErrorCode AGENT_ERROR_ILLEGAL_ARGUMENT{202};
inline constexpr ErrorCode AGENT_ERROR_INVALID_THREAD{203};
inline constexpr ErrorCode AGENT_ERROR_INVALID_EVENT_TYPE{204};
inline constexpr ErrorCode AGENT_ERROR_INVALID_OBJECT{205};
inline constexpr ErrorCode AGENT_ERROR_NO_MORE_FRAMES{206};

// Protocol codes, as sent in replies: the protocol's own table.
using DremError = dremproto::Error;

// Names of JVM TI and agent codes ("ERROR_unknown" otherwise).
const char* errorMessages_errorName(ErrorCode code);
// Names of protocol codes ("DREM_ERROR_unknown" otherwise).
const char* errorMessages_protocolErrorName(DremError code);
// Event-index names for messages: 15 to 18 and unknown indexes are "EVENT_unknown".
const char* errorMessages_eventName(int ei);

[[nodiscard]] DremError errorMessages_mapToProtocol(ErrorCode code);
[[nodiscard]] ErrorCode errorMessages_mapFromProtocol(DremError code);

// Printing: UTF-8 text, converted to the platform encoding on the way out.
void errorMessages_error(const char* format, ...) DREM_PRINTF_LIKE(1, 2);
void errorMessages_tty(const char* format, ...) DREM_PRINTF_LIKE(1, 2);
void errorMessages_assertFailed(const char* expression, const char* file, int line);

// What the fatal exit does for the layers above this one, registered by them
// at start-up: first thing on the exiting thread (the event helper's VM-death
// monitor), and when the process is closed (the transport).
void errorMessages_setExitHooks(void (*onFatalExit)(), void (*onClose)());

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
        if (debugInit_options().assertionsOn && !(expression)) {           \
            errorMessages_assertFailed((text), __FILE__, __LINE__);          \
        }                                                                    \
    } while (0)
