/*
 * Supplies local time, process and thread ids and the path of the running module from Unix calls.
 */
#include "SysInfo.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "ErrorHandling.h"

namespace SysInfo {

LocalTime localTime() {
    timeval now{};
    gettimeofday(&now, nullptr);
    tm t{};
    localtime_r(&now.tv_sec, &t);
    // tm counts years from 1900 and months from 0, hence the offsets; the weekday stays as it is,
    // with Sunday as 0.
    return LocalTime{uint16_t(t.tm_year + 1900), uint16_t(t.tm_mon + 1), uint16_t(t.tm_wday),
                     uint16_t(t.tm_mday), uint16_t(t.tm_hour), uint16_t(t.tm_min),
                     uint16_t(t.tm_sec), uint16_t(now.tv_usec / 1000)};
}

uint32_t currentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t currentThreadId() { return static_cast<uint32_t>(syscall(SYS_gettid)); }

tstring currentModulePath() {
    Dl_info info{};
    // The function's own address makes dladdr name the library or program that contains this code.
    if (dladdr(reinterpret_cast<void*>(&currentModulePath), &info) == 0 || info.dli_fname == nullptr) {
        WD_THROW(std::runtime_error("dladdr failed"));
    }
    return tstrings::fromUtf8(info.dli_fname);
}

} // namespace SysInfo
