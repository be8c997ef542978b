#include "log_messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "drem_md.h"
#include "util.h"

namespace {

constexpr size_t kMaxFileName = 262;
constexpr size_t kMaxLocation = 292;
// Room for a full location of 292 characters, the 16 fixed characters around it and two ints of up
// to 11 characters each: 330 at most, so the record is not cut short.
constexpr size_t kMaxLocationRecord = 344;
constexpr size_t kMaxMessage = 256;
constexpr size_t kMaxTimeStamp = 80;

struct LogState {
    std::mutex mutex;
    std::atomic<bool> enabled{false};
    char fileName[kMaxFileName + 1] = "";
    FILE* file = nullptr;
    char fileBuffer[512];
    bool openTried = false;
    int processId = 0;
};

LogState& state() {
    static LogState s;
    return s;
}

// A location and its message come from the same thread, so the pair cannot
// be split by another thread's log call.
thread_local char tLocation[kMaxLocation + 1] = "";

const char* flavourName(uint32_t flavour) {
    struct Name {
        uint32_t bit;
        const char* name;
    };
    static constexpr Name kNames[] = {
        {LOG_JVM, "JVM"},   {LOG_JNI, "JNI"}, {LOG_JVMTI, "JVMTI"}, {LOG_MISC, "MISC"},
        {LOG_STEP, "STEP"}, {LOG_LOC, "LOC"}, {LOG_CB, "CB"},       {LOG_ERROR, "ERROR"},
    };
    for (const Name& n : kNames) {
        if (n.bit == flavour) return n.name;
    }
    return "UNKNOWN";
}

void timeStamp(char* out, size_t outLen) {
    std::time_t now = std::time(nullptr);
    if (now == static_cast<std::time_t>(-1)) now = 0;
    std::tm local{};
    if (const std::tm* t = std::localtime(&now)) local = *t;
    char date[20];
    // The 19 characters and the terminator fill date exactly. After a result of 0 the buffer's
    // contents are unspecified, so it is made empty.
    if (std::strftime(date, sizeof date, "%d.%m.%Y %H:%M:%S", &local) == 0) date[0] = '\0';
    char zone[57];
    if (std::strftime(zone, sizeof zone, "%Z", &local) == 0) zone[0] = '\0';
    std::snprintf(out, outLen, "%s.%.3s %s", date, "000", zone);
}

}  // namespace

std::atomic<uint32_t> logMessages_flavours{0};

void logMessages_start(const char* baseName, uint32_t flags) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.enabled = false;
    logMessages_flavours = 0;
    if (baseName == nullptr || flags == 0) return;
    s.processId = md_processId();
    std::snprintf(s.fileName, sizeof s.fileName, "%s.%d", baseName, s.processId);
    s.enabled = true;
    logMessages_flavours = flags;
}

void logMessages_finish() {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.enabled) return;
    // Cleared under the mutex before the file is closed: a message that was waiting for the lock
    // then finds logging off and leaves the closed stream alone.
    s.enabled = false;
    logMessages_flavours = 0;
    if (s.file != nullptr) {
        std::fflush(s.file);
        std::fclose(s.file);
        s.file = nullptr;
    }
}

bool logMessages_isLogging(uint32_t flavour) {
    return (logMessages_flavours.load(std::memory_order_relaxed) & flavour) != 0 && state().enabled;
}

void logMessages_location(uint32_t flavour, const char* file, int line) {
    if (!state().enabled) return;
    const char* base = nullptr;
    for (const char* p = file; p != nullptr && *p != '\0'; ++p) {
        // Keeps the position after the last separator of either kind. A path without one is logged
        // as "unknown".
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    std::snprintf(tLocation, sizeof tLocation, "%s:\"%s\":%d;", flavourName(flavour),
                  base == nullptr ? "unknown" : base, line);
}

void logMessages_message(const char* format, ...) {
    LogState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.enabled) {
        tLocation[0] = '\0';
        return;
    }
    if (s.file == nullptr) {
        if (s.openTried || s.fileName[0] == '\0') {
            tLocation[0] = '\0';
            return;
        }
        s.openTried = true;
        s.file = md_fopen(s.fileName, "w");
        if (s.file == nullptr) {
            s.enabled = false;
            logMessages_flavours = 0;
            return;
        }
        std::setvbuf(s.file, s.fileBuffer, _IOLBF, sizeof s.fileBuffer);
    }
    char location[kMaxLocationRecord + 1];
    std::snprintf(location, sizeof location, "LOC=%s;PID=%d;THR=t@%d", tLocation, s.processId, md_threadId());
    char message[kMaxMessage + 1];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    char stamp[kMaxTimeStamp + 1];
    timeStamp(stamp, sizeof stamp);
    std::fprintf(s.file, "[#|%s|%s|%s|%s|%s|%s:%s|#]\n", stamp, "FINEST", "Orla1.5", "drem", location, "", message);
    tLocation[0] = '\0';
}

void logMessages_logCall(uint32_t flavour, const char* function, const char* file, int line) {
    logMessages_location(flavour, file, line);
    logMessages_message("%s()", function);
}

void logMessages_debuggeeLocation(const char* caller, jthread thread, jmethodID method, jlocation location) {
    if (!logMessages_test(LOG_LOC) || gdata == nullptr || gdata->jvmtiEnvironment == nullptr) return;
    jvmtiEnv* jvmti = gdata->jvmtiEnvironment;
    jvmtiThreadInfo info{};
    jint state = 0;
    if (thread != nullptr) {
        if (JVMTI_FUNC_PTR(jvmti, GetThreadInfo)(jvmti, thread, &info) != JVMTI_ERROR_NONE) info.name = nullptr;
        if (JVMTI_FUNC_PTR(jvmti, GetThreadState)(jvmti, thread, &state) != JVMTI_ERROR_NONE) state = 0;
        // Without a method, the top frame supplies both method and location. If that fails, the
        // record shows a null method with "?" for its name and class.
        if (method == nullptr &&
            JVMTI_FUNC_PTR(jvmti, GetFrameLocation)(jvmti, thread, 0, &method, &location) != JVMTI_ERROR_NONE) {
            method = nullptr;
            location = 0;
        }
    }
    char* methodName = nullptr;
    char* classSig = nullptr;
    if (method != nullptr) {
        if (JVMTI_FUNC_PTR(jvmti, GetMethodName)(jvmti, method, &methodName, nullptr, nullptr) != JVMTI_ERROR_NONE) {
            methodName = nullptr;
        }
        jclass clazz = nullptr;
        if (JVMTI_FUNC_PTR(jvmti, GetMethodDeclaringClass)(jvmti, method, &clazz) == JVMTI_ERROR_NONE) {
            if (JVMTI_FUNC_PTR(jvmti, GetClassSignature)(jvmti, clazz, &classSig, nullptr) != JVMTI_ERROR_NONE) {
                classSig = nullptr;
            }
            JNIEnv* env = getEnv();
            // GetMethodDeclaringClass made a local reference; deleting it keeps repeated logging
            // from piling up references on this thread.
            JNI_FUNC_PTR(env, DeleteLocalRef)(env, clazz);
        }
    }
    // Comes after the JVM TI calls above, since each of them may log a record of its own and so
    // empty this thread's location.
    LOG_WITH(LOG_LOC, "%s: debuggee: thread=%p(%s:0x%x),method=%p(%s@%d;%s)", caller, static_cast<void*>(thread),
             info.name == nullptr ? "?" : info.name, static_cast<unsigned>(state), static_cast<void*>(method),
             methodName == nullptr ? "?" : methodName, static_cast<int>(location), classSig == nullptr ? "?" : classSig);
    jvmtiDeallocate(info.name);
    jvmtiDeallocate(methodName);
    jvmtiDeallocate(classSig);
    if (info.thread_group != nullptr || info.context_class_loader != nullptr) {
        JNIEnv* env = getEnv();
        if (info.thread_group != nullptr) JNI_FUNC_PTR(env, DeleteLocalRef)(env, info.thread_group);
        if (info.context_class_loader != nullptr) JNI_FUNC_PTR(env, DeleteLocalRef)(env, info.context_class_loader);
    }
}
