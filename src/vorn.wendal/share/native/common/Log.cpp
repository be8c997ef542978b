/*
 * Formats log records and writes them to a stream. A call to the logger collects time, process,
 * thread and module name into a record, which the appender turns into UTF-8 text. The module name
 * lives in a global buffer that is filled when the logger is first asked for. That lookup may
 * itself log, so a three-step state keeps it from recursing.
 */
#include "Log.h"

#include <algorithm>
#include <iostream>
#include <iterator>

#include "FileUtils.h"

wchar_t moduleNameForLog[260] = L"Unknown";

namespace {

constexpr const wchar_t* levelNames[] = {L"TRACE", L"INFO", L"WARNING", L"ERROR"};

// IN_PROGRESS exists for the nested case: a second entry returns at once instead of starting the
// lookup again.
enum ModuleNameState { NOT_DONE = 0, IN_PROGRESS = 1, DONE = 2 };
int moduleNameState = NOT_DONE;

void fillModuleName() {
    if (moduleNameState == DONE) {
        return;
    }
    if (moduleNameState == IN_PROGRESS) {
        // Called back from the module lookup itself.
        moduleNameForLog[0] = 0;
        return;
    }
    moduleNameState = IN_PROGRESS;
    tstring name = L"Unknown";
    try {
        name = FileUtils::baseNameOf(SysInfo::currentModulePath());
    } catch (const std::runtime_error&) {
        name = L"Unknown";
    }
    // One place is kept for the terminator, so names are cut at 259 characters; copy() does not
    // write a terminator itself.
    const size_t n = std::min<size_t>(name.size(), std::size(moduleNameForLog) - 1);
    name.copy(moduleNameForLog, n);
    moduleNameForLog[n] = 0;
    moduleNameState = DONE;
}

} // namespace

const wchar_t* logLevelName(int level) {
    // Levels index the table directly, so the range test has to come first.
    if (level < 0 || level >= static_cast<int>(std::size(levelNames))) {
        return L"UNKNOWN";
    }
    return levelNames[level];
}

// The result has two lines: position and process data in brackets, then a tab, the level and the
// message, as in "ERROR: text".
tstring StreamLogAppender::format(const LogRecord& r) {
    const tstring prefix = tstrings::formatWide(
        L"%04u/%02u/%02u %02u:%02u:%02u.%03u, %ls (PID: %u, TID: %u), ",
        unsigned(r.time.year), unsigned(r.time.month), unsigned(r.time.day),
        unsigned(r.time.hour), unsigned(r.time.minute), unsigned(r.time.second),
        unsigned(r.time.millisecond), r.moduleName, unsigned(r.processId), unsigned(r.threadId));
    return L"[" + prefix + r.file + L":" + tstrings::formatWide(L"%d", r.line)
        + L" (" + r.function + L")]\n\t" + r.level + L": " + r.message;
}

void StreamLogAppender::append(const LogRecord& record) {
    // endl flushes after each record, so the output is not left in the buffer if the process dies.
    out_ << tstrings::toUtf8(format(record)) << std::endl;
}

void AppLogger::log(int level, const tstring& file, int line, const tstring& function,
                    const tstring& message) const {
    // The record borrows the module name buffer, so it is meant to be used during the append call
    // and not kept.
    const LogRecord record{SysInfo::localTime(), SysInfo::currentThreadId(), SysInfo::currentProcessId(),
                           moduleNameForLog, logLevelName(level), FileUtils::baseNameOf(file),
                           line, function, message};
    appender_->append(record);
}

void AppLogger::log(int level, const SourcePosition& pos, const tstring& message) const {
    log(level, tstrings::fromUtf8(pos.file), pos.line, tstrings::fromUtf8(pos.function), message);
}

AppLogger& appLogger() {
    // The appender is built before the logger that points to it, and statics are destroyed in
    // reverse order, so the pointer outlasts its user.
    static StreamLogAppender appender(std::cout);
    static AppLogger logger(LOG_TRACE, &appender);
    // Runs after both statics are complete, so a lookup that logs finds a finished logger. Once
    // the state is DONE this is a single comparison.
    fillModuleName();
    return logger;
}
