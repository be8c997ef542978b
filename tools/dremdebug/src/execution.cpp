#include "dremdebug/execution.h"

#include <algorithm>

namespace dremdebug {
namespace proto = dremproto;
using dremwire::Modifier;
using proto::EventKind;
using proto::SuspendPolicy;

namespace {

// Classes that a step into passes over: the runtime's own.
constexpr const char* kStepExcludes[] = {"java.*", "javax.*", "jdk.*"};

// Steps taken on their own through code the user has no lines of, before
// the step stops wherever it is.
constexpr int kMaxPasses = 16;

constexpr std::int32_t kSynthetic = 0x1000, kBridge = 0x0040;

constexpr std::string_view kVmEnded = "the debuggee's virtual machine ended";

}  // namespace

Execution::Execution(Target& target, Inspector& inspector, Breakpoints& breakpoints, const Notices& notices)
    : target_(target), inspector_(inspector), breakpoints_(breakpoints), notify_(notices) {
    target_.onInvokeEvent([this](const dremwire::Packet& p) { duringInvoke(p); });
}

Status Execution::start(std::chrono::milliseconds timeout, bool threadNotices, bool awaitStart) {
    if (auto sizes = target_.client().idSizes(); !sizes) return sizes.status();
    if (awaitStart) {
        auto packet = target_.nextEvent(timeout);
        if (!packet) return packet.status().within("no start event from the debuggee");
        auto c = dremwire::decodeComposite(*packet, target_.sizes());
        if (!c || c->events.empty() || c->events[0].kind != EventKind::VM_START)
            return Status::refused("the debuggee's first event was not its start");
        currentThread_ = c->events[0].thread;
        inspector_.threadNumber(currentThread_);
        heldAtStart_ = c->policy != SuspendPolicy::NONE;
    }
    if (threadNotices) {
        for (EventKind k : {EventKind::THREAD_START, EventKind::THREAD_DEATH}) {
            if (auto id = target_.client().setRequest(k, SuspendPolicy::NONE, {}); !id) return id.status();
        }
    }
    return {};
}

// ---- Running ----

Status Execution::release() {
    released_ = true;
    if (!heldAtStart_) return {};
    return resume();
}

Status Execution::resume() {
    inspector_.invalidate();
    thrown_.clear();
    running_ = true;
    released_ = true;
    heldAtStart_ = false;
    // Running means every thread runs: the suspensions the user added to a
    // stop go too, or threads left behind (and the ones the virtual machine
    // starts meanwhile, as for its end) would wait for ever.
    for (auto& [thread, n] : threadSuspends_) {
        for (; n > 0; --n) {
            if (Status s = target_.client().resume(thread); !s) {
                if (s.outcome != Outcome::errorReply) return s;
                n = 0;  // a thread that ended meanwhile
                break;
            }
        }
    }
    threadSuspends_.clear();
    for (; extraSuspends_ > 0; --extraSuspends_) {
        if (Status s = target_.client().resumeAll(); !s) return s;
    }
    return target_.client().resumeAll();
}

Status Execution::resumeThread(std::uint64_t thread) {
    inspector_.invalidate();
    thrown_.erase(thread);
    running_ = true;
    if (auto it = threadSuspends_.find(thread); it != threadSuspends_.end() && it->second > 0) --it->second;
    return target_.client().resume(thread);
}

Status Execution::suspend() {
    Status s = target_.client().suspendAll();
    if (s && !running_) ++extraSuspends_;
    running_ = false;
    return s;
}

Status Execution::suspendThread(std::uint64_t thread) {
    Status s = target_.client().suspend(thread);
    if (s) ++threadSuspends_[thread];
    return s;
}

void Execution::clearStep() {
    // A step request that has ended with its count is gone already.
    if (step_.first != 0) static_cast<void>(target_.client().clearRequest(EventKind::SINGLE_STEP, step_.first));
    step_ = {0, 0};
}

Status Execution::setStep(std::uint64_t thread, proto::StepDepth depth, proto::StepSize size) {
    clearStep();
    std::vector<Modifier> modifiers = {Modifier::step(thread, size, depth)};
    for (const char* pattern : kStepExcludes) modifiers.push_back(Modifier::classExclude(pattern));
    modifiers.push_back(Modifier::countOf(1));
    auto id = target_.client().setRequest(EventKind::SINGLE_STEP, SuspendPolicy::ALL, modifiers);
    if (!id) return id.status();
    step_ = {*id, thread};
    stepSize_ = size;
    return {};
}

Status Execution::step(std::uint64_t thread, proto::StepDepth depth, proto::StepSize size) {
    auto frames = target_.client().frameCount(thread);
    if (!frames) return frames.status();
    stepFrames_ = *frames;
    passes_ = 0;
    if (Status s = setStep(thread, depth, size); !s) return s;
    return resume();
}

bool Execution::passesThrough(const Place& at) {
    // A lambda's proxy and other generated code has no lines; a bridge
    // method's one line is its class's, not code the user wrote.
    if (at.line < 0) return true;
    auto m = target_.method(at.location.classId, at.location.methodId);
    return m && (m->modifiers & (kSynthetic | kBridge)) == (kSynthetic | kBridge);
}

std::optional<proto::StepDepth> Execution::passOn(const dremwire::Event& e, const Place& at) {
    if (passes_ >= kMaxPasses || !passesThrough(at)) return std::nullopt;
    auto frames = target_.client().frameCount(e.thread);
    if (!frames) return std::nullopt;
    ++passes_;
    // Deeper than the step began: into what the code calls, which is the
    // user's.  Else the step came back into it: out to its caller.
    return *frames > stepFrames_ ? proto::StepDepth::INTO : proto::StepDepth::OUT;
}

void Execution::takeLateReturns() {
    for (std::uint64_t thread : target_.lateReturns()) {
        // The thread is suspended again as it was before the call; if the
        // user let the debuggee go on meanwhile, it goes on too.
        if (running_) static_cast<void>(target_.client().resume(thread));
        inspector_.invalidate();
        notify_({Notice::Kind::returned, 0, thread, running_ ? "runs on" : "is suspended again"});
    }
}

// ---- Events ----

Place Execution::placeOf(const Location& location) {
    auto p = inspector_.place(location);
    if (p) return std::move(*p);
    Place bare;
    bare.location = location;
    return bare;
}

Waited Execution::ended(const std::string& why) {
    target_.end(why);
    return {WaitResult::ended, {}, target_.endMessage()};
}

void Execution::threadEvent(const dremwire::Event& e) {
    bool started = e.kind == EventKind::THREAD_START;
    notify_({started ? Notice::Kind::threadStarted : Notice::Kind::threadEnded, 0, e.thread, ""});
    if (started) inspector_.threadNumber(e.thread);
}

void Execution::undoSuspension(SuspendPolicy policy, std::uint64_t thread) {
    // The debuggee's end or a broken connection shows at the next wait.
    if (policy == SuspendPolicy::ALL) {
        static_cast<void>(target_.client().resumeAll());
    } else if (policy == SuspendPolicy::EVENT_THREAD && thread != 0) {
        static_cast<void>(target_.client().resume(thread));
    }
}

std::optional<Waited> Execution::handle(const dremwire::Packet& packet) {
    auto composite = dremwire::decodeComposite(packet, target_.sizes());
    if (!composite) return std::nullopt;
    std::optional<Stop> stop;
    std::optional<Thrown> thrown;  // the stop's, when it is an exception's
    std::optional<std::pair<std::uint64_t, proto::StepDepth>> again;  // a step to take on from here
    bool hold = false;
    std::uint64_t eventThread = 0;
    for (const dremwire::Event& e : composite->events) {
        if (e.thread != 0) eventThread = e.thread;
        if (e.kind == EventKind::VM_DEATH) return ended(std::string(kVmEnded));
        if (e.kind == EventKind::VM_START) {
            // The start of a debuggee attached to before it ran: it waits for the user.
            currentThread_ = e.thread;
            inspector_.threadNumber(e.thread);
            if (!released_ && composite->policy != SuspendPolicy::NONE) {
                hold = heldAtStart_ = true;
                notify_({Notice::Kind::held, 0, e.thread, ""});
            }
            continue;
        }
        if (e.kind == EventKind::THREAD_START || e.kind == EventKind::THREAD_DEATH) {
            threadEvent(e);
            continue;
        }
        if (e.kind == EventKind::CLASS_PREPARE) {
            breakpoints_.prepared(e);
            continue;
        }
        if (e.kind == EventKind::SINGLE_STEP && e.requestId == step_.first) {
            Place at = placeOf(e.location);
            if (auto depth = passOn(e, at)) {
                again = {e.thread, *depth};
                continue;
            }
            if (!stop) stop = Stop{StopReason::step, e.thread, std::move(at), 0, ""};
            continue;
        }
        if (e.kind == EventKind::BREAKPOINT && std::find(runTo_.begin(), runTo_.end(), e.requestId) != runTo_.end()) {
            if (!stop) stop = Stop{StopReason::step, e.thread, placeOf(e.location), 0, ""};
            continue;
        }
        Breakpoint* b = breakpoints_.owner(e);
        if (!b) continue;
        std::optional<std::string> detail = breakpoints_.hit(*b, e);
        // The packet's first stop is the one reported; the later ones still count their hits.
        if (!detail || stop) continue;
        // A place run to for once (advance) is reached as a step's end.
        StopReason reason = b->settings.internal             ? (b->settings.temporary ? StopReason::step : StopReason::entry)
                            : e.kind == EventKind::EXCEPTION ? StopReason::exception
                            : (e.kind == EventKind::FIELD_ACCESS || e.kind == EventKind::FIELD_MODIFICATION)
                                ? StopReason::watch
                                : StopReason::breakpoint;
        stop = Stop{reason, e.thread, placeOf(e.location), b->id, *detail};
        if (e.kind == EventKind::EXCEPTION) thrown = Thrown{Value::ofObject(e.objectTag, e.object), e.catchLocation};
        if (b->settings.internal || b->settings.temporary) static_cast<void>(breakpoints_.remove(b->id));
    }
    if (stop) {
        clearStep();
        clearRunTo();
        if (thrown)
            thrown_[stop->thread] = *thrown;
        else
            thrown_.erase(stop->thread);
        currentThread_ = stop->thread;
        inspector_.threadNumber(stop->thread);
        inspector_.invalidate();
        running_ = false;
        return Waited{WaitResult::stopped, std::move(*stop), ""};
    }
    // The event's suspension is undone; whether the debuggee counts as
    // running stays as it was.
    inspector_.invalidate();
    if (again) {
        // A step that cannot be set leaves the thread where it is, as a stop.
        if (Status s = setStep(again->first, again->second, stepSize_); !s) {
            running_ = false;
            currentThread_ = again->first;
            Location where;
            if (auto top = target_.client().frames(again->first, 0, 1); top && !top->empty())
                where = top->front().location;
            return Waited{WaitResult::stopped, Stop{StopReason::step, again->first, placeOf(where), 0, s.message}, ""};
        }
    }
    if (!hold) undoSuspension(composite->policy, eventThread);
    return std::nullopt;
}

// An event while a method runs for an evaluation: the thread that runs it,
// or a thread the user let run, hit a breakpoint or a watch, threw into a
// catch, or loaded a class.  The evaluation cannot stop there, so the event
// is noted and its suspension undone; the class's breakpoints are set.
void Execution::duringInvoke(const dremwire::Packet& packet) {
    auto composite = dremwire::decodeComposite(packet, target_.sizes());
    if (!composite) return;
    std::uint64_t eventThread = 0;
    for (const dremwire::Event& e : composite->events) {
        if (e.thread != 0) eventThread = e.thread;
        switch (e.kind) {
            case EventKind::VM_DEATH:
                // The call's reply will not come; the connection's end tells it.
                target_.end(std::string(kVmEnded));
                return;
            case EventKind::THREAD_START:
            case EventKind::THREAD_DEATH: threadEvent(e); break;
            case EventKind::CLASS_PREPARE: breakpoints_.prepared(e); break;
            default:
                if (Breakpoint* b = breakpoints_.owner(e); b && !b->settings.internal && b->id != 0) {
                    auto at = inspector_.place(e.location);
                    notify_(
                        {Notice::Kind::skipped, b->id, e.thread, at ? at->text() : std::string("an unknown place")});
                }
        }
    }
    undoSuspension(composite->policy, eventThread);
}

Waited Execution::wait(std::chrono::milliseconds timeout, const std::function<bool()>& interrupt) {
    if (target_.ended()) return {WaitResult::ended, {}, target_.endMessage()};
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        takeLateReturns();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {WaitResult::timeout, {}, ""};
        auto packet = target_.nextEvent(std::min(left, std::chrono::milliseconds(50)));
        if (!packet && packet.status().outcome == Outcome::timeout) {
            if (interrupt && interrupt()) {
                if (Status s = suspend(); s.lost()) return ended(s.message);
                inspector_.invalidate();
                running_ = false;
                clearStep();
                clearRunTo();
                Stop stop{StopReason::pause, currentThread_, {}, 0, ""};
                if (auto top = target_.client().frames(stop.thread, 0, 1); top && !top->empty())
                    stop.place = placeOf(top->front().location);
                return {WaitResult::interrupted, std::move(stop), ""};
            }
            continue;
        }
        if (!packet) return ended("the connection to the debuggee was lost: " + packet.status().message);
        if (auto w = handle(*packet)) return std::move(*w);
    }
}

Waited Execution::poll() {
    if (target_.ended()) return {WaitResult::ended, {}, target_.endMessage()};
    takeLateReturns();
    for (;;) {
        auto packet = target_.nextEvent(std::chrono::milliseconds(0));
        if (!packet && packet.status().outcome == Outcome::timeout) {
            // A late reply read on the way is told now, not at the next event.
            takeLateReturns();
            return {WaitResult::timeout, {}, ""};
        }
        if (!packet) return ended("the connection to the debuggee was lost: " + packet.status().message);
        if (auto w = handle(*packet)) return std::move(*w);
    }
}

// ---- Running to a place, popping frames, returning early ----

void Execution::clearRunTo() {
    for (std::int32_t id : runTo_) static_cast<void>(target_.client().clearRequest(EventKind::BREAKPOINT, id));
    runTo_.clear();
}

Status Execution::runTo(std::uint64_t thread, const std::vector<Location>& locations, bool outToo) {
    clearRunTo();
    for (const Location& at : locations) {
        auto id = target_.client().setRequest(EventKind::BREAKPOINT, SuspendPolicy::ALL,
                                              {Modifier::locationOnly(at), Modifier::threadOnly(thread)});
        if (!id) {
            clearRunTo();
            return id.status();
        }
        runTo_.push_back(*id);
    }
    if (outToo) {
        auto frames = target_.client().frameCount(thread);
        if (!frames) return frames.status();
        stepFrames_ = *frames;
        passes_ = 0;
        if (Status s = setStep(thread, proto::StepDepth::OUT, proto::StepSize::LINE); !s) {
            clearRunTo();
            return s;
        }
    }
    return resume();
}

Expected<std::vector<Location>> Execution::lineLocations(std::uint64_t thread, int depth, std::int32_t line) {
    auto f = inspector_.frame(thread, depth);
    if (!f) return f.status();
    std::uint64_t type = f->location.classId;
    auto methods = target_.methods(type);
    if (!methods) return methods.status();
    std::vector<Location> out;
    for (const Member& m : *methods) {
        if (m.isNative() || m.isAbstract()) continue;
        auto t = target_.lineTable(type, m.id);
        if (!t) continue;
        const LineEntry* first = nullptr;
        for (const LineEntry& e : t->lines) {
            if (e.line == line && (!first || e.index < first->index)) first = &e;
        }
        if (first) out.push_back({f->location.typeTag, type, m.id, first->index});
    }
    if (out.empty()) {
        auto name = target_.className(type);
        return Status::refused("no code at line " + std::to_string(line) + " in " + name.valueOr("this class"));
    }
    return out;
}

Expected<std::vector<Location>> Execution::laterLines(std::uint64_t thread, int depth) {
    auto f = inspector_.frame(thread, depth);
    if (!f) return f.status();
    auto t = target_.lineTable(f->location.classId, f->location.methodId);
    if (!t) return t.status();
    std::int32_t now = lineOf(*t, f->location.index);
    std::vector<Location> out;
    for (const LineEntry& e : t->lines) {
        if (e.line > now) out.push_back({f->location.typeTag, f->location.classId, f->location.methodId, e.index});
    }
    return out;
}

Status Execution::popFrames(std::uint64_t thread, int depth) {
    auto count = target_.client().frameCount(thread);
    if (!count) return count.status();
    if (depth + 1 >= *count) return Status::refused("the thread's first frame cannot be popped: nothing called it here");
    auto f = inspector_.frame(thread, depth);
    if (!f) return f.status();
    Status s = target_.client().popFrames(thread, f->id);
    inspector_.invalidate();
    thrown_.erase(thread);
    if (s.isError(proto::Error::OPAQUE_FRAME))
        return Status::refused("a native frame stands in the way: frames down to a native method cannot be popped");
    return s;
}

Status Execution::restartFrame(std::uint64_t thread, int depth) {
    if (Status s = popFrames(thread, depth); !s) return s;
    return step(thread, proto::StepDepth::INTO, proto::StepSize::LINE);
}

Status Execution::forceReturn(std::uint64_t thread, const Value& value) {
    Status s = target_.client().forceEarlyReturn(thread, value);
    if (s.isError(proto::Error::OPAQUE_FRAME))
        return Status::refused("the method cannot return early here (a native method, or one with no caller frame)");
    if (s.isError(proto::Error::TYPE_MISMATCH)) return Status::refused("the value does not fit the method's return type");
    if (!s) return s;
    return step(thread, proto::StepDepth::OUT, proto::StepSize::LINE);
}

}  // namespace dremdebug
