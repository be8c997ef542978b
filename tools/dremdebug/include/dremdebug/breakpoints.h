// Breakpoints at lines and methods, catches of exceptions and watches of
// fields: resolved against the loaded classes now, or deferred until their
// class is prepared; and what decides at a hit whether the program stops
// (hit counts, conditions, log messages).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dremdebug/conditions.h"
#include "dremdebug/eval.h"
#include "dremdebug/inspect.h"
#include "dremdebug/records.h"
#include "dremdebug/target.h"
#include "dremwire/events.h"

namespace dremdebug {

struct BreakpointSettings {
    enum class Kind { line, method, exception, watch };
    Kind kind = Kind::line;
    std::string className;  // class name; for exceptions a name or pattern ("*" for any)
    std::int32_t line = 0;
    // A line of a source file rather than of a class: every class compiled
    // from it (its source file attribute is sourceName, its package this
    // package) holds the file's code, nested or not.
    std::string sourceName;                    // "Shop.java"; "" for a line of the class className
    std::string package;                       // "demo"; "" for the default package
    std::string sourcePath;                    // the file's text, when it was found, tells where type bodies are
    std::string member;                        // method or field name
    bool caught = true, uncaught = true;       // exception
    std::vector<std::string> excluded;         // exception: class name patterns it does not stop for
    bool access = false, modification = true;  // watch
    std::string condition;                     // stop only when true
    std::string hitCondition;                  // "5", "== 5", ">= 5", "> 5", "% 5"
    std::string logMessage;                    // log "{expr}"-interpolated text instead of stopping
    bool internal = false;                     // the launch's stop at the entry of main
    bool temporary = false;                    // removed at its first stop
};

struct Breakpoint {
    int id = 0;
    BreakpointSettings settings;
    bool resolved = false;
    std::string where;  // "Sample.main:30" once resolved
    std::int32_t actualLine = -1;
    std::string problem;  // why it cannot be set, when it cannot
    int hits = 0;
    bool enabled = true;
    int ignoreCount = 0;  // stops still passed over, each counted off
    // A class name without its package, until a loaded class of that
    // simple name gives it one.
    std::string simpleName;
    std::vector<std::pair<dremproto::EventKind, std::int32_t>> requests;
    std::int32_t prepareRequest = 0;
    // A line's: the loaded classes of its file or class, where its requests
    // are, and the file's lines.
    std::vector<ClassInfo> classes;
    std::vector<Location> locations;
    std::vector<std::string> source;
    // The requests whose condition the agent evaluates, by request, with the
    // agent's condition; and why the others' is evaluated here ("" when
    // there are none).
    std::map<std::int32_t, std::int32_t> agentConditions;
    std::string conditionNote;
    // Where the condition is evaluated: "condition evaluated in the agent",
    // "condition evaluated by the debugger (why)"; "" without a condition
    // or before any request is set.
    std::string conditionSide() const;
    std::string description() const;  // "Sample:30", "Sample.main", "catch java.io.IOException (uncaught)"
    // What it waits for while it is not set: "Sample", "a class of Shop.java with code at line 26".
    std::string awaited() const;
};

// When a breakpoint's hits make it stop: at the Nth hit, from the Nth on,
// after it, up to it, before it, or at every Nth.
struct HitCondition {
    enum class Op { equal, atLeast, above, atMost, below, every };
    Op op = Op::equal;
    long count = 0;
    bool matches(int hits) const;
};
Expected<HitCondition> parseHitCondition(std::string_view text);

class Breakpoints {
public:
    Breakpoints(Target& target, Inspector& inspector, Evaluator& evaluator, const Notices& notices)
        : target_(target), inspector_(inspector), evaluator_(evaluator), notify_(notices), conditions_(target) {}

    // Adds and sets it now, or when its class is prepared; its number comes
    // back.  A class named without its package ("Nest", "IllegalArgumentException")
    // is the loaded class of that simple name, or the first one loaded later;
    // two loaded ones make it ambiguous.  With an id, it takes that number
    // (the same breakpoints in a new session).
    Expected<int> add(const BreakpointSettings& settings, int id = 0);
    Status remove(int id);
    // A condition changed or, with "", cleared.
    Status setCondition(int id, const std::string& condition);
    // The next count stops are passed over.
    Status setIgnoreCount(int id, int count);
    // A disabled breakpoint keeps its number and settings but has no
    // requests in the debuggee; enabled again it is set anew.
    Status setEnabled(int id, bool enabled);
    // The stop at exceptions that nothing catches, whatever their class
    // (not those the virtual machine's class loading catches in native
    // code): off until turned on.
    Status stopOnUncaught(bool on);
    bool stopsOnUncaught() const { return uncaught_.has_value(); }
    const std::map<int, Breakpoint>& all() const { return breakpoints_; }
    const Breakpoint* find(int id) const;

    // Classes were redefined, which drops the breakpoints set in them:
    // those are set again in the new code.
    void redefined(const std::vector<std::uint64_t>& types);
    // A class was prepared: the breakpoints waiting for it are set.
    void prepared(const dremwire::Event& e);
    // The breakpoint that requested the event; nullptr when none did.
    Breakpoint* owner(const dremwire::Event& e);
    // A hit of the breakpoint: its condition (unless the agent evaluated
    // it), then, counting the hits that passed it, its hit condition and its
    // log message decide.  What to tell of the stop when it stops;
    // nullopt when the program goes on.
    std::optional<std::string> hit(Breakpoint& b, const dremwire::Event& e);

private:
    Status setRequests(Breakpoint& b);
    // Its requests cleared and, when it is enabled, set anew as when it
    // was added (a changed condition has another form in the agent).
    Status reinstall(Breakpoint& b);
    // A simple class name given its package by the loaded classes.
    Status bindSimpleName(Breakpoint& b);
    Breakpoint* get(int id);
    Status resolve(Breakpoint& b, const std::vector<ClassInfo>& classes);
    Status setLineRequests(Breakpoint& b);
    // Whether the class is one of the line breakpoint's file or class.
    bool holdsCodeOf(const Breakpoint& b, const ClassInfo& c);
    Status findLineClasses(Breakpoint& b);
    Status setMethodRequests(Breakpoint& b, const std::vector<ClassInfo>& classes);
    Status setExceptionRequests(Breakpoint& b, const std::vector<ClassInfo>& classes);
    Status setWatchRequests(Breakpoint& b, const std::vector<ClassInfo>& classes);
    Status defer(Breakpoint& b);
    // A breakpoint request at the place, with the condition in the agent's
    // form when it has one there.
    Expected<std::int32_t> setBreakpointRequest(Breakpoint& b, const Location& at);
    void clearRequest(Breakpoint& b, std::pair<dremproto::EventKind, std::int32_t> request);
    void clearRequests(Breakpoint& b);
    // What happened at the event, for exceptions and watchpoints.
    std::string detailOf(const Breakpoint& b, const dremwire::Event& e);
    std::string logText(const std::string& message, std::uint64_t thread);
    // An exception's class, message and where it is caught; the message
    // asked of the exception when its field holds none.
    std::string exceptionDetail(const dremwire::Event& e);
    bool caughtByClassLoading(std::uint64_t thread);

    Target& target_;
    Inspector& inspector_;
    Evaluator& evaluator_;
    const Notices& notify_;
    AgentConditions conditions_;
    std::map<int, Breakpoint> breakpoints_;
    int nextBreakpoint_ = 1;
    std::optional<Breakpoint> uncaught_;  // numbered 0, listed nowhere
};

}  // namespace dremdebug
