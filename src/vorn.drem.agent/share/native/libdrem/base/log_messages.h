// The agent's optional log file.
#pragma once

#include <jni.h>
#include <jvmti.h>

#include <atomic>
#include <cstdint>

// printf-style argument checks.  gcc's name for the C99 rules holds under
// mingw too, where its plain "printf" means Microsoft's; clang knows only
// "printf".
#if defined(__clang__)
#define DREM_PRINTF_LIKE(formatAt, firstAt) __attribute__((format(printf, formatAt, firstAt)))
#else
#define DREM_PRINTF_LIKE(formatAt, firstAt) __attribute__((format(gnu_printf, formatAt, firstAt)))
#endif

constexpr uint32_t LOG_JVM = 0x01;
constexpr uint32_t LOG_JNI = 0x02;
constexpr uint32_t LOG_JVMTI = 0x04;
constexpr uint32_t LOG_MISC = 0x08;
constexpr uint32_t LOG_STEP = 0x10;
constexpr uint32_t LOG_LOC = 0x20;
constexpr uint32_t LOG_CB = 0x40;
constexpr uint32_t LOG_ERROR = 0x80;

void logMessages_start(const char* baseName, uint32_t flags);
void logMessages_finish();
// The flavours of a log in use, 0 without one: every JNI and JVM TI call
// asks, so the common answer "no" costs one load.
extern std::atomic<uint32_t> logMessages_flavours;
bool logMessages_isLogging(uint32_t flavour);
inline bool logMessages_test(uint32_t flavour) {
    return (logMessages_flavours.load(std::memory_order_relaxed) & flavour) != 0 && logMessages_isLogging(flavour);
}
void logMessages_location(uint32_t flavour, const char* file, int line);
void logMessages_message(const char* format, ...) DREM_PRINTF_LIKE(1, 2);
// Logs "%s()" with a function's name under its flavour.
void logMessages_logCall(uint32_t flavour, const char* function, const char* file, int line);
inline void logMessages_call(uint32_t flavour, const char* function, const char* file, int line) {
    if (logMessages_test(flavour)) logMessages_logCall(flavour, function, file, line);
}
// The thread's frame 0 is used when method is null.
void logMessages_debuggeeLocation(const char* caller, jthread thread, jmethodID method, jlocation location);

#define LOG_WITH(flavour, ...)                                      \
    do {                                                            \
        if (logMessages_test(flavour)) {                            \
            logMessages_location((flavour), __FILE__, __LINE__);    \
            logMessages_message(__VA_ARGS__);                       \
        }                                                           \
    } while (0)

#define LOG_JVM(...) LOG_WITH(LOG_JVM, __VA_ARGS__)
#define LOG_JNI(...) LOG_WITH(LOG_JNI, __VA_ARGS__)
#define LOG_JVMTI(...) LOG_WITH(LOG_JVMTI, __VA_ARGS__)
#define LOG_MISC(...) LOG_WITH(LOG_MISC, __VA_ARGS__)
#define LOG_STEP(...) LOG_WITH(LOG_STEP, __VA_ARGS__)
#define LOG_CB(...) LOG_WITH(LOG_CB, __VA_ARGS__)
#define LOG_ERROR(...) LOG_WITH(LOG_ERROR, __VA_ARGS__)
#define LOG_LOC(caller, thread, method, location) \
    logMessages_debuggeeLocation((caller), (thread), (method), (location))

// Every JNI and JVM TI call of the agent goes through these, so that the log
// shows each call before it is made:
//   JVMTI_FUNC_PTR(jvmti, GetVersionNumber)(jvmti, &version)
#define JVMTI_FUNC_PTR(e, name) (logMessages_call(LOG_JVMTI, #name, __FILE__, __LINE__), (e)->functions->name)
#define JNI_FUNC_PTR(e, name) (logMessages_call(LOG_JNI, #name, __FILE__, __LINE__), (e)->functions->name)
#define JVM_FUNC_PTR(e, name) (logMessages_call(LOG_JVM, #name, __FILE__, __LINE__), (e)->functions->name)
