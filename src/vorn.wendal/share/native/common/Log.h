/*
 * Declares the path of a log message: the logger builds a record and passes it to an appender, and
 * the stream appender formats and writes it. Other targets can be added by deriving from the
 * appender class. Callers normally reach the shared logger through appLogger(), which also
 * prepares the module name.
 */
#pragma once

#include <cstdint>
#include <ostream>

#include "ErrorHandling.h"
#include "SysInfo.h"
#include "tstrings.h"

// Windows' ERROR macro rules out the plain names.
enum LogLevel { LOG_TRACE = 0, LOG_INFO = 1, LOG_WARNING = 2, LOG_ERROR = 3 };

const wchar_t* logLevelName(int level);

struct LogRecord {
    SysInfo::LocalTime time;
    uint32_t threadId;
    uint32_t processId;
    // Borrowed pointer, unlike the strings below, which the record owns.
    const wchar_t* moduleName;
    tstring level;
    tstring file;
    int line;
    tstring function;
    tstring message;
};

class LogAppender {
public:
    virtual ~LogAppender() = default;
    virtual void append(const LogRecord& record) = 0;
};

class StreamLogAppender : public LogAppender {
public:
    explicit StreamLogAppender(std::ostream& out) : out_(out) {}
    void append(const LogRecord& record) override;

    static tstring format(const LogRecord& record);

private:
    // The stream is held by reference and must outlive the appender.
    std::ostream& out_;
};

class AppLogger {
public:
    AppLogger(int minLevel, LogAppender* appender) : minLevel_(minLevel), appender_(appender) {}

    bool isLoggable(int level) const { return level >= minLevel_; }
    void log(int level, const tstring& file, int line, const tstring& function,
             const tstring& message) const;
    void log(int level, const SourcePosition& pos, const tstring& message) const;

private:
    int minLevel_;
    // Not owned: whoever creates the logger keeps the appender alive, and it must not be null when
    // log() runs.
    LogAppender* appender_;
};

// The one logger: TRACE and up, to standard output.
AppLogger& appLogger();

// Holds "Unknown" until the first appLogger() call fills it in.
extern wchar_t moduleNameForLog[260];
