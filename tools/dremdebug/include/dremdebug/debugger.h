// The debugger's logic, shared by the command line and the DAP server:
// breakpoints (resolved now or when their class is prepared), catches and
// watchpoints, threads, stacks and locals, expression evaluation, value
// formatting and children, and the stepping and running of the debuggee.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dremdebug/expr.h"
#include "dremdebug/target.h"

namespace dremdebug {

// The outcome of a debugger operation: empty error when it worked.  lost is
// set when the connection to the debuggee is gone.
struct Result {
    std::string error;
    bool lost = false;

    bool ok() const { return error.empty(); }
    explicit operator bool() const { return !ok(); }
    static Result fail(std::string message) { return {std::move(message), false}; }
    static Result from(const Error& e);
};

// A code location as the user reads it.
struct Place {
    std::string className;  // "pkg.Outer$Inner"
    std::string method;
    std::string sourceFile;  // "Outer.java", "" when unknown
    std::int32_t line = -1;
    Location location;
    std::string text() const;  // "pkg.Outer.method(Outer.java:12)"
};

struct ThreadInfo {
    std::uint64_t id = 0;
    int number = 0;  // small and stable for the session
    std::string name;
    std::int32_t status = 0;
    bool suspended = false;
};

struct FrameView {
    std::uint64_t frameId = 0;
    Place place;
};

struct Local {
    std::string name;
    std::string signature;
    Value value;
    bool argument = false;
};

// A value with what is known of it beyond the wire: the text of a string
// that only the debugger holds (a literal or a concatenation).
struct Evaluated {
    Value value;
    std::optional<std::string> text;
};

// A child of a structured value: a field or an array element.
struct Child {
    std::string name;  // field name, or "[i]"
    std::string signature;
    Value value;
};

enum class StopReason { breakpoint, step, exception, watch, pause, entry };

struct Stop {
    StopReason reason = StopReason::pause;
    std::uint64_t thread = 0;
    Place place;
    int breakpoint = 0;  // the user's breakpoint, catch or watch number
    std::string detail;  // what happened, for exceptions and watchpoints
};

struct BreakpointSettings {
    enum class Kind { line, method, exception, watch };
    Kind kind = Kind::line;
    std::string className;  // class name; for exceptions a name or pattern ("*" for any)
    std::int32_t line = 0;
    std::string member;                        // method or field name
    bool caught = true, uncaught = true;       // exception
    bool access = false, modification = true;  // watch
    std::string condition;                     // stop only when true
    std::string hitCondition;                  // "5", "== 5", ">= 5", "> 5", "% 5"
    std::string logMessage;                    // log "{expr}"-interpolated text instead of stopping
    bool internal = false;                     // the launch's stop at the entry of main
};

struct Breakpoint {
    int id = 0;
    BreakpointSettings settings;
    bool resolved = false;
    std::string where;  // "Sample.main:30" once resolved
    std::int32_t actualLine = -1;
    std::string problem;  // why it cannot be set, when it cannot
    int hits = 0;
    std::vector<std::pair<dremproto::EventKind, std::int32_t>> requests;
    std::int32_t prepareRequest = 0;
    std::string description() const;  // "Sample:30", "Sample.main", "catch java.io.IOException (uncaught)"
};

// What the debugger tells its front-end between commands.
struct Notice {
    // skipped: a breakpoint, catch or watch was hit by code that an
    // evaluation called, and passed over (text says where).  returned: a
    // call given up on has returned in the thread (text: what the thread
    // does now).
    enum class Kind { resolved, unresolvable, log, threadStarted, threadEnded, skipped, returned };
    Kind kind = Kind::resolved;
    int breakpoint = 0;
    std::uint64_t thread = 0;
    std::string text;
};

enum class WaitResult { stopped, ended, timeout, interrupted };

class Debugger {
public:
    explicit Debugger(dremclient::Session& session);

    Target& target() { return target_; }
    void onNotice(std::function<void(const Notice&)> sink) { notice_ = std::move(sink); }
    // Thread start and death are reported only when asked for.
    void setThreadNotices(bool on) { threadNotices_ = on; }

    // Reads the identifier sizes and the VM start event; the debuggee is
    // then suspended before its main method.
    Result start(std::chrono::milliseconds timeout);

    // ---- Breakpoints, catches, watchpoints ----
    // Adds and sets it now, or when its class is prepared; id is its number.
    Result add(const BreakpointSettings& settings, int& id);
    Result remove(int id);
    const std::map<int, Breakpoint>& breakpoints() const { return breakpoints_; }
    const Breakpoint* breakpoint(int id) const;

    // ---- Threads and frames ----
    Result threads(std::vector<ThreadInfo>& out);
    // The thread's number, given at first sight.
    int threadNumber(std::uint64_t thread);
    std::uint64_t threadOfNumber(int number) const;
    Result threadName(std::uint64_t thread, std::string& out);
    Result stack(std::uint64_t thread, std::vector<FrameView>& out, std::int32_t start = 0, std::int32_t count = -1);
    Result frameCount(std::uint64_t thread, std::int32_t& count);
    Result locals(std::uint64_t thread, int frame, std::vector<Local>& out, Value& thisObject);
    Result place(const Location& location, Place& out);

    // ---- Values ----
    Result evaluate(std::uint64_t thread, int frame, std::string_view text, Evaluated& out);
    Result evaluate(std::uint64_t thread, int frame, const Expr& expr, Evaluated& out);
    // "target = value"; the stored value comes back.
    Result assign(std::uint64_t thread, int frame, std::string_view text, Evaluated& stored);
    // Sets a child of a structured value (a field of an object or an array element).
    Result setChild(std::uint64_t thread, int frame, const Value& parent, const std::string& childName,
                    std::string_view valueText, Evaluated& stored);
    // One line: 42, "text", java.util.ArrayList (id=26), int[3] (id=27), null.
    Result format(const Evaluated& value, std::string& out);
    Result format(const Value& value, std::string& out) { return format(Evaluated{value, {}}, out); }
    std::string typeOf(const Value& value);  // "int", "java.lang.String", "int[]"
    // "java.lang.IllegalStateException (id=7): amount too high"
    std::string thrownText(const Value& exception);
    // Fields of an object (its class's and its superclasses'), or elements of an array.
    Result children(const Value& value, std::int32_t start, std::int32_t count, std::vector<Child>& out);
    // Element count of an array, field count of an object, 0 otherwise.
    Result childCount(const Value& value, std::int32_t& count);
    bool isStructured(const Value& value) const;

    // ---- Types ----
    Result findClasses(const std::string& name, std::vector<ClassRef>& out);  // exact name
    Result classes(const std::string& pattern, std::vector<std::string>& out);
    Result methodsOf(const std::string& className, std::vector<std::string>& out);
    Result fieldsOf(const std::string& className, std::vector<std::string>& out);

    // ---- Running ----
    Result resume();
    Result resumeThread(std::uint64_t thread);
    Result suspend();
    Result suspendThread(std::uint64_t thread);
    // Sets a step of the thread and resumes the debuggee.
    Result step(std::uint64_t thread, dremproto::StepDepth depth, dremproto::StepSize size);
    // Handles the debuggee's events until one stops it, it ends, or the
    // deadline passes; interrupt, polled every few milliseconds, makes it
    // suspend the debuggee and report a pause.
    WaitResult wait(std::chrono::milliseconds timeout, Stop& stop, std::string& endMessage,
                    const std::function<bool()>& interrupt = {});
    // Events already queued are handled; a stop among them is returned.
    WaitResult poll(Stop& stop, std::string& endMessage);
    bool ended() const { return ended_; }
    // The thread that most recently stopped, or the VM start's thread.
    std::uint64_t currentThread() const { return currentThread_; }

private:
    struct Context;  // one evaluation
    enum class Handled { none, stop, ended };

    Result setRequests(Breakpoint& b);
    Result setLineRequests(Breakpoint& b, const std::vector<ClassRef>& classes);
    Result setMethodRequests(Breakpoint& b, const std::vector<ClassRef>& classes);
    Result setExceptionRequests(Breakpoint& b, const std::vector<ClassRef>& classes);
    Result setWatchRequests(Breakpoint& b, const std::vector<ClassRef>& classes);
    Result defer(Breakpoint& b);
    void clearRequests(Breakpoint& b);
    void notify(Notice n);

    Handled handle(const dremwire::Packet& packet, Stop& stop, std::string& endMessage);
    // The event packets of the session: first those set aside when an
    // invocation began, then the connection's.
    dremwire::Status nextEvent(dremwire::Packet& packet, std::chrono::milliseconds timeout);
    void setAsideEvents();
    void duringInvoke(const dremwire::Packet& packet);
    void prepared(const dremwire::Event& e);
    void takeLateReturns();
    bool shouldStop(Breakpoint& b, const dremwire::Event& e, std::string& detail);
    bool checkHit(Breakpoint& b, std::string& error);
    void clearStep();
    void invalidate() { ++epoch_; }

    Result frameId(std::uint64_t thread, int frame, std::uint64_t& id, Location& location);
    Result className(std::uint64_t type, std::string& out);
    Result methodOf(std::uint64_t type, std::uint64_t method, const Member*& out);
    Result allFields(std::uint64_t type, std::vector<std::pair<std::uint64_t, Member>>& out);
    Result stringText(const Value& v, std::string& out);

    Target target_;
    dremclient::Session& session_;
    std::function<void(const Notice&)> notice_;
    bool threadNotices_ = false;
    std::map<int, Breakpoint> breakpoints_;
    int nextBreakpoint_ = 1;
    std::map<std::uint64_t, int> threadNumbers_;
    int nextThreadNumber_ = 1;
    std::uint64_t currentThread_ = 0;
    std::pair<std::int32_t, std::uint64_t> step_{0, 0};  // request, thread
    std::vector<std::int32_t> threadRequests_;
    std::uint64_t epoch_ = 1;
    std::map<std::pair<std::uint64_t, int>, std::pair<std::uint64_t, Frame>> frameCache_;  // -> epoch, frame
    bool ended_ = false;
    bool running_ = false;                              // the user let the debuggee run
    int extraSuspends_ = 0;                             // suspensions of every thread made while it was stopped already
    std::map<std::uint64_t, int> threadSuspends_;       // suspensions of one thread, by the user
    std::map<std::uint64_t, std::string> threadNames_;  // as last read
    std::string endMessage_;
    std::deque<dremwire::Packet> setAside_;
};

}  // namespace dremdebug
