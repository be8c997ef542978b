// The debugger's logic as the command line and the DAP server use it: one
// façade over its parts, each in a file of its own: the debuggee's cached
// view (target), threads, frames and values (inspect), expressions (eval),
// breakpoints, catches and watchpoints (breakpoints), and running,
// stepping and the event loop (execution).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dremdebug/breakpoints.h"
#include "dremdebug/eval.h"
#include "dremdebug/execution.h"
#include "dremdebug/expr.h"
#include "dremdebug/format.h"
#include "dremdebug/inspect.h"
#include "dremdebug/records.h"
#include "dremdebug/redefine.h"
#include "dremdebug/structure.h"
#include "dremdebug/target.h"

namespace dremdebug {

class Debugger {
public:
    explicit Debugger(dremclient::Session& session);
    Debugger(const Debugger&) = delete;
    Debugger& operator=(const Debugger&) = delete;

    Target& target() { return target_; }
    void onNotice(std::function<void(const Notice&)> sink) { notices_.setSink(std::move(sink)); }
    // Thread start and death are reported only when asked for, before start.
    void setThreadNotices(bool on) { threadNotices_ = on; }

    // Reads the identifier sizes and, with awaitStart, the VM start event;
    // the debuggee is then held before its main method.  Without, one that
    // runs already is taken as it is (an attach to a running program).
    Status start(std::chrono::milliseconds timeout, bool awaitStart = true) {
        return execution_.start(timeout, threadNotices_, awaitStart);
    }
    // Whether the debuggee is held at its start, not let go yet.
    bool heldAtStart() const { return execution_.heldAtStart(); }
    // Lets the debuggee start when its start holds it; one that runs is left alone.
    Status release() { return execution_.release(); }

    // ---- Breakpoints, catches, watchpoints ----
    // Adds and sets it now, or when its class is prepared; its number comes back.
    Expected<int> add(const BreakpointSettings& settings, int id = 0) { return breakpoints_.add(settings, id); }
    Status remove(int id) { return breakpoints_.remove(id); }
    Status setCondition(int id, const std::string& condition) { return breakpoints_.setCondition(id, condition); }
    Status setIgnoreCount(int id, int count) { return breakpoints_.setIgnoreCount(id, count); }
    Status setEnabled(int id, bool enabled) { return breakpoints_.setEnabled(id, enabled); }
    // Stops at exceptions that nothing catches, of any class.
    Status stopOnUncaught(bool on) { return breakpoints_.stopOnUncaught(on); }
    bool stopsOnUncaught() const { return breakpoints_.stopsOnUncaught(); }
    const std::map<int, Breakpoint>& breakpoints() const { return breakpoints_.all(); }
    const Breakpoint* breakpoint(int id) const { return breakpoints_.find(id); }

    // ---- Threads and frames ----
    Expected<std::vector<ThreadInfo>> threads() { return inspector_.threads(); }
    // The thread's number, given at first sight.
    int threadNumber(std::uint64_t thread) { return inspector_.threadNumber(thread); }
    std::uint64_t threadOfNumber(int number) const { return inspector_.threadOfNumber(number); }
    Expected<std::string> threadName(std::uint64_t thread) { return inspector_.threadName(thread); }
    Expected<std::vector<FrameView>> stack(std::uint64_t thread, std::int32_t start = 0, std::int32_t count = -1) {
        return inspector_.stack(thread, start, count);
    }
    Expected<std::int32_t> frameCount(std::uint64_t thread) { return inspector_.frameCount(thread); }
    Expected<Locals> locals(std::uint64_t thread, int frame) { return inspector_.locals(thread, frame); }
    Expected<Place> place(const Location& location) { return inspector_.place(location); }
    Expected<std::vector<MonitorView>> monitors() { return inspector_.monitors(); }
    Expected<std::vector<ThreadGroupView>> threadGroups() { return inspector_.threadGroups(); }

    // ---- Values ----
    Expected<Evaluated> evaluate(std::uint64_t thread, int frame, std::string_view text) {
        return evaluator_.evaluate(thread, frame, text);
    }
    Expected<Evaluated> evaluate(std::uint64_t thread, int frame, const Expr& expr) {
        return evaluator_.evaluate(thread, frame, expr);
    }
    Expected<Value> evaluateAs(std::uint64_t thread, int frame, std::string_view text, const std::string& signature) {
        return evaluator_.evaluateAs(thread, frame, text, signature);
    }
    // "target = value"; the stored value comes back.
    Expected<Evaluated> assign(std::uint64_t thread, int frame, std::string_view text) {
        return evaluator_.assign(thread, frame, text);
    }
    // Sets a child of a structured value (a field of an object or an array element).
    Expected<Evaluated> setChild(std::uint64_t thread, int frame, const Value& parent, const std::string& childName,
                                 std::string_view valueText) {
        return evaluator_.setChild(thread, frame, parent, childName, valueText);
    }
    // As string concatenation writes it, an object by its toString() run in the thread.
    Expected<std::string> text(std::uint64_t thread, int frame, const Evaluated& value) {
        return evaluator_.text(thread, frame, value);
    }
    Expected<std::string> callForText(std::uint64_t thread, const Value& object, const std::string& method) {
        return evaluator_.callForText(thread, object, method);
    }
    // Names that may complete the text at its end (locals, fields, methods, classes).
    Expected<std::vector<Completion>> completions(std::uint64_t thread, int frame, std::string_view text) {
        return evaluator_.completions(thread, frame, text);
    }
    // One line: 42, "text", java.util.ArrayList (id=26), int[3] (id=27), null.
    Expected<std::string> format(const Evaluated& value) { return dremdebug::format(target_, value); }
    Expected<std::string> format(const Value& value) { return dremdebug::format(target_, value); }
    std::string typeOf(const Value& value) { return dremdebug::typeOf(target_, value); }
    // "java.lang.IllegalStateException (id=7): amount too high"
    std::string thrownText(const Value& exception) { return dremdebug::thrownText(target_, exception); }
    // Fields of an object (its class's and its superclasses'), or elements of an array.
    Expected<std::vector<Child>> children(const Value& value, std::int32_t start, std::int32_t count) {
        return inspector_.children(value, start, count);
    }
    // Element count of an array, field count of an object, 0 otherwise.
    Expected<std::int32_t> childCount(const Value& value) { return inspector_.childCount(value); }
    bool isStructured(const Value& value) const { return dremdebug::isStructured(value); }

    // ---- Views that may call the debuggee's code (on a thread stopped by an event) ----
    Expected<Container> containerOf(const Value& value) { return structure_.kindOf(value); }
    Expected<Logical> logical(std::uint64_t thread, const Value& value) { return structure_.logical(thread, value); }
    Expected<std::pair<Value, Value>> entry(std::uint64_t thread, const Value& entry) {
        return structure_.entry(thread, entry);
    }
    Expected<std::optional<std::string>> preview(std::uint64_t thread, const Value& value, std::size_t limit) {
        return structure_.preview(thread, value, limit);
    }
    Expected<ExceptionView> exception(std::uint64_t thread, const Value& exception) {
        return structure_.exception(thread, exception);
    }
    // What the views kept from the collector is let go: call before the debuggee runs.
    void releaseViews() { structure_.release(); }

    // ---- Sources and modules ----
    Expected<std::vector<ClassSource>> classSources(const std::function<void(std::size_t, std::size_t)>& progress = {}) {
        return inspector_.classSources(progress);
    }
    Expected<std::vector<std::int32_t>> codeLines(const std::string& sourceName, const std::string& package) {
        return inspector_.codeLines(sourceName, package);
    }
    Expected<std::vector<std::pair<std::uint64_t, std::string>>> modules() { return inspector_.modules(); }
    // The calls on the frame's line from where it is on: what a step into may enter.
    Expected<std::vector<CallSite>> callsOnLine(std::uint64_t thread, int frame) {
        return inspector_.callsOnLine(thread, frame);
    }

    // ---- Hot code replace ----
    // Notes the class files of the folders (the debuggee's class path without).
    Status noteClassFiles(std::vector<std::string> folders = {}) { return redefiner_.snapshot(std::move(folders)); }
    Expected<Redefinition> redefine(const std::function<void(std::size_t, std::size_t)>& progress = {}) {
        return redefiner_.redefine(progress);
    }
    // Whether a frame there runs code that was replaced since it began.
    Expected<bool> obsolete(const Location& at) { return redefiner_.obsolete(at); }

    // ---- Types ----
    Expected<std::vector<ClassInfo>> findClasses(const std::string& name) { return inspector_.findClasses(name); }
    Expected<std::vector<std::string>> classes(const std::string& pattern) { return inspector_.classes(pattern); }
    Expected<std::vector<std::string>> methodsOf(const std::string& className) {
        return inspector_.methodsOf(className);
    }
    Expected<std::vector<std::string>> fieldsOf(const std::string& className) { return inspector_.fieldsOf(className); }

    // ---- Running ----
    Status resume() { return execution_.resume(); }
    Status resumeThread(std::uint64_t thread) { return execution_.resumeThread(thread); }
    Status suspend() { return execution_.suspend(); }
    Status suspendThread(std::uint64_t thread) { return execution_.suspendThread(thread); }
    // Sets a step of the thread and resumes the debuggee.
    Status step(std::uint64_t thread, dremproto::StepDepth depth, dremproto::StepSize size) {
        return execution_.step(thread, depth, size);
    }
    // Runs until the thread reaches a location or (outToo) returns from its frame.
    Status runTo(std::uint64_t thread, const std::vector<Location>& locations, bool outToo) {
        return execution_.runTo(thread, locations, outToo);
    }
    Expected<std::vector<Location>> lineLocations(std::uint64_t thread, int depth, std::int32_t line) {
        return execution_.lineLocations(thread, depth, line);
    }
    Expected<std::vector<Location>> laterLines(std::uint64_t thread, int depth) {
        return execution_.laterLines(thread, depth);
    }
    // Pops the frame and those above it; the thread stays suspended at the call of the frame popped.
    Status popFrames(std::uint64_t thread, int depth) { return execution_.popFrames(thread, depth); }
    // Pops the frame and steps into its call again; the wait that follows stops at its first line.
    Status restartFrame(std::uint64_t thread, int depth) { return execution_.restartFrame(thread, depth); }
    Status forceReturn(std::uint64_t thread, const Value& value) { return execution_.forceReturn(thread, value); }
    Status interrupt(std::uint64_t thread) { return execution_.interrupt(thread); }
    bool running() const { return execution_.running(); }
    // The call given up on that the thread still runs; "" when none.
    std::string pendingCall(std::uint64_t thread) const { return target_.pendingCall(thread); }
    // Asked while an evaluation's call runs; true gives the call up.
    void setInterrupt(std::function<bool()> interrupt) { target_.setInterrupt(std::move(interrupt)); }
    // Handles the debuggee's events until one stops it, it ends, or the
    // deadline passes; interrupt, polled every few milliseconds, makes it
    // suspend the debuggee and report a pause.
    Waited wait(std::chrono::milliseconds timeout, const std::function<bool()>& interrupt = {}) {
        return execution_.wait(timeout, interrupt);
    }
    // Events already queued are handled; a stop among them is returned.
    Waited poll() { return execution_.poll(); }
    // For a front-end that waits on the debuggee and other input together:
    // whether poll has events at once, else the socket to wait on.
    bool hasEvents() { return target_.hasEvents(); }
    std::intptr_t eventHandle() { return target_.eventHandle(); }
    bool ended() const { return target_.ended(); }
    // The thread that most recently stopped, or the VM start's thread.
    std::uint64_t currentThread() const { return execution_.currentThread(); }
    std::optional<Thrown> thrown(std::uint64_t thread) const { return execution_.thrown(thread); }

private:
    Notices notices_;
    bool threadNotices_ = false;
    Target target_;
    Inspector inspector_;
    Evaluator evaluator_;
    Breakpoints breakpoints_;
    Execution execution_;
    Structure structure_{target_, inspector_};
    Redefiner redefiner_{target_, inspector_, breakpoints_};
};

}  // namespace dremdebug
