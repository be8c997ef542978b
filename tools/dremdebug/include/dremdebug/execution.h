// The debuggee's running: its start, resuming and suspending it (every
// thread or one), stepping, and the event loop that turns the agent's
// events into stops, notices and its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dremdebug/breakpoints.h"
#include "dremdebug/inspect.h"
#include "dremdebug/records.h"
#include "dremdebug/target.h"

namespace dremdebug {

class Execution {
public:
    Execution(Target& target, Inspector& inspector, Breakpoints& breakpoints, const Notices& notices);

    // Reads the identifier sizes and, with awaitStart, the VM start event,
    // after which the debuggee is held before its main method.  Without,
    // a debuggee that runs already is taken as it is, and a start event
    // that comes later holds it until it is released.  Thread start and
    // death are reported only when asked for.
    Status start(std::chrono::milliseconds timeout, bool threadNotices, bool awaitStart);
    // Whether the debuggee is held at its start, not let go yet.
    bool heldAtStart() const { return heldAtStart_; }
    // Lets the debuggee start: what its start held is resumed, and a start
    // event that comes later no longer holds it; a debuggee that runs is
    // left alone.
    Status release();

    Status resume();
    Status resumeThread(std::uint64_t thread);
    Status suspend();
    Status suspendThread(std::uint64_t thread);
    // Sets a step of the thread and resumes the debuggee.
    Status step(std::uint64_t thread, dremproto::StepDepth depth, dremproto::StepSize size);
    // Resumes the debuggee until the thread reaches one of the locations,
    // or, with outToo, returns from its top frame; the stop is a step's.
    Status runTo(std::uint64_t thread, const std::vector<Location>& locations, bool outToo);
    // Where a line of the class of the thread's top frame has code: the
    // first location of the line in each method that has it.
    Expected<std::vector<Location>> lineLocations(std::uint64_t thread, int depth, std::int32_t line);
    // The locations of the lines after the current one in the frame's method.
    Expected<std::vector<Location>> laterLines(std::uint64_t thread, int depth);

    // Pops the frame of that depth and the frames above it: the thread then
    // stands at the call that made it, suspended.
    Status popFrames(std::uint64_t thread, int depth);
    // Pops the frame and steps into the call again: the wait that follows
    // stops at the method's first line.
    Status restartFrame(std::uint64_t thread, int depth);
    // The thread's top frame returns the value at once (void: no value),
    // then it runs to its caller: the wait that follows stops there.
    Status forceReturn(std::uint64_t thread, const Value& value);
    // Interrupts the thread as Thread.interrupt does.
    Status interrupt(std::uint64_t thread) { return target_.client().interrupt(thread); }
    // Whether the user let the debuggee run and nothing has stopped it since.
    bool running() const { return running_; }

    // Handles the debuggee's events until one stops it, it ends, or the
    // deadline passes; interrupt, polled every few milliseconds, makes it
    // suspend the debuggee and report a pause.
    Waited wait(std::chrono::milliseconds timeout, const std::function<bool()>& interrupt = {});
    // Events already queued are handled; a stop among them is returned.
    Waited poll();
    // The thread that most recently stopped, or the VM start's thread.
    std::uint64_t currentThread() const { return currentThread_; }
    // What the thread's stop threw, when it stopped at an exception and has
    // not run since.
    std::optional<Thrown> thrown(std::uint64_t thread) const {
        auto it = thrown_.find(thread);
        return it == thrown_.end() ? std::nullopt : std::optional<Thrown>(it->second);
    }

private:
    // A stop or the end that the packet brings; nullopt when it brings neither.
    std::optional<Waited> handle(const dremwire::Packet& packet);
    Waited ended(const std::string& why);
    // Where a location is, as far as the debuggee tells.
    Place placeOf(const Location& location);
    void threadEvent(const dremwire::Event& e);
    // An event while an evaluation's method runs.
    void duringInvoke(const dremwire::Packet& packet);
    // Undoes the suspension an event packet made.
    void undoSuspension(dremproto::SuspendPolicy policy, std::uint64_t thread);
    void takeLateReturns();
    void clearStep();
    Status setStep(std::uint64_t thread, dremproto::StepDepth depth, dremproto::StepSize size);
    // Whether a step that ends there goes on: code without the user's lines.
    bool passesThrough(const Place& at);
    // The step to take on from a step's end there, if it goes on.
    std::optional<dremproto::StepDepth> passOn(const dremwire::Event& e, const Place& at);

    Target& target_;
    Inspector& inspector_;
    Breakpoints& breakpoints_;
    const Notices& notify_;
    std::uint64_t currentThread_ = 0;
    std::pair<std::int32_t, std::uint64_t> step_{0, 0};  // request, thread
    dremproto::StepSize stepSize_ = dremproto::StepSize::LINE;
    std::int32_t stepFrames_ = 0;  // the thread's frames when the user's step began
    int passes_ = 0;               // steps taken on since
    bool running_ = false;         // the user let the debuggee run
    bool released_ = false;        // the user let it start
    bool heldAtStart_ = false;
    int extraSuspends_ = 0;                        // suspensions of every thread made while it was stopped already
    std::map<std::uint64_t, int> threadSuspends_;  // suspensions of one thread, by the user
    std::vector<std::int32_t> runTo_;              // breakpoint requests of a runTo
    std::map<std::uint64_t, Thrown> thrown_;       // what each thread stopped at an exception for
    void clearRunTo();
};

}  // namespace dremdebug
