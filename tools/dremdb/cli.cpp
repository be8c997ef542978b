#include "cli.h"

#include <algorithm>
#include <cctype>

#include "dremdebug/format.h"
#include "dremdebug/source.h"

namespace dremdb {
namespace proto = dremproto;
using dremdebug::Status;

struct Cli::Command {
    std::string_view name;
    std::string_view aliases;  // space-separated
    std::string_view usage;
    std::string_view summary;
    Handler handler;
};

namespace {

std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::pair<std::string, std::string> firstWord(const std::string& s) {
    std::string t = trim(s);
    auto sp = t.find_first_of(" \t");
    if (sp == std::string::npos) return {t, ""};
    return {t.substr(0, sp), trim(t.substr(sp))};
}

bool parseInt(const std::string& s, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < -1000000000 || v > 1000000000) return false;
    out = static_cast<int>(v);
    return true;
}

std::string kindName(const dremdebug::Breakpoint* b) {
    if (!b) return "Breakpoint";
    switch (b->settings.kind) {
        case dremdebug::BreakpointSettings::Kind::exception: return "Catch";
        case dremdebug::BreakpointSettings::Kind::watch: return "Watchpoint";
        default: return "Breakpoint";
    }
}

const char* statusName(std::int32_t s) {
    switch (s) {
        case proto::threadStatus::zombie: return "ended";
        case proto::threadStatus::running: return "running";
        case proto::threadStatus::sleeping: return "sleeping";
        case proto::threadStatus::monitor: return "waiting for a monitor";
        case proto::threadStatus::wait: return "waiting";
        default: return "unknown";
    }
}

}  // namespace

// Each command once: its names, how to write it, what it does.
static constexpr Cli::Command kCommands[] = {
    {"help", "h ?", "help [command]", "lists the commands, or tells about one", &Cli::help},
    {"run", "cont c continue", "run", "lets the debuggee run until something stops it", &Cli::run},
    {"resume", "", "resume [thread]", "resumes every thread, or one, without waiting", &Cli::resumeCommand},
    {"suspend", "pause", "suspend [thread]", "suspends every thread, or one", &Cli::suspendCommand},
    {"break", "b stop", "break <Class:line | Class.method> [if <condition>]",
     "sets a breakpoint, deferred until the class is loaded", &Cli::breakCommand},
    {"tbreak", "", "tbreak <Class:line | Class.method>", "sets a breakpoint that stops once", &Cli::tbreak},
    {"clear", "delete d", "clear <number | all>", "removes a breakpoint, catch or watch", &Cli::clear},
    {"breakpoints", "info", "breakpoints", "lists breakpoints, catches and watches", &Cli::listBreakpoints},
    {"catch", "", "catch [caught | uncaught | all] <Class or pattern>",
     "stops when a matching exception is thrown (default: all)", &Cli::catchCommand},
    {"watch", "", "watch [access | modification | all] <Class.field>",
     "stops when a field is read or changed (default: changed)", &Cli::watch},
    {"step", "s", "step", "steps into the next line, entering calls", &Cli::stepInto},
    {"next", "n", "next", "steps over the next line", &Cli::stepOver},
    {"finish", "up-step stepout", "finish", "runs until the current method returns", &Cli::stepOut},
    {"stepi", "si", "stepi", "steps one bytecode instruction", &Cli::stepInstruction},
    {"threads", "", "threads", "lists the threads", &Cli::threads},
    {"thread", "t", "thread <number>", "selects a thread", &Cli::thread},
    {"where", "bt backtrace", "where [all]", "shows the stack of the current thread, or of all", &Cli::where},
    {"up", "", "up [n]", "selects the caller's frame", &Cli::up},
    {"down", "", "down [n]", "selects the callee's frame", &Cli::down},
    {"frame", "f", "frame [number]", "selects a frame, or shows the current one", &Cli::frame},
    {"locals", "", "locals", "shows this and the local variables of the frame", &Cli::locals},
    {"print", "p eval call", "print <expression>",
     "evaluates locals, this, fields, array elements, strings, calls and arithmetic", &Cli::print},
    {"dump", "", "dump <expression>", "prints an object's fields or an array's elements", &Cli::dump},
    {"set", "", "set <variable> = <expression>", "changes a local, a field or an array element", &Cli::set},
    {"classes", "", "classes [pattern]", "lists loaded classes (pattern: java.util.*, *Map)", &Cli::classes},
    {"methods", "", "methods <Class>", "lists the methods of a class", &Cli::methods},
    {"fields", "", "fields <Class>", "lists the fields of a class", &Cli::fields},
    {"list", "l", "list [line | Class:line | Class]", "shows source lines around the current or a given place",
     &Cli::list},
    {"sourcepath", "use", "sourcepath [folders separated by :]", "shows or sets where sources are found",
     &Cli::sourcepath},
    {"quit", "exit q", "quit", "ends the session (a launched debuggee is ended too)", &Cli::quit},
};

const Cli::Command* Cli::find(const std::string& name) {
    for (const Command& c : kCommands) {
        if (c.name == name) return &c;
        std::string_view a = c.aliases;
        while (!a.empty()) {
            auto sp = a.find(' ');
            if (a.substr(0, sp) == name) return &c;
            a = sp == std::string_view::npos ? std::string_view() : a.substr(sp + 1);
        }
    }
    return nullptr;
}

std::vector<std::string> Cli::commandNames() {
    std::vector<std::string> out;
    for (const Command& c : kCommands) out.emplace_back(c.name);
    return out;
}

std::vector<std::string> Cli::classNames() {
    std::vector<std::string> out;
    if (d_.ended()) return out;
    return d_.classes("").valueOr(out);
}

Cli::Cli(dremdebug::Program& program, std::vector<std::string> sourcePath)
    : program_(program), d_(program.debugger()), sourcePath_(std::move(sourcePath)) {
    thread_ = d_.currentThread();
    d_.onNotice([this](const dremdebug::Notice& n) { notices_.push_back(n); });
}

bool Cli::fail(Block& out, const Status& s) {
    if (s) return false;
    out.error = s.message;
    if (s.lost()) out.ended = true;
    return true;
}

void Cli::noteNotices(Block& out) {
    for (std::size_t i = 0; i < notices_.size(); ++i) {
        const dremdebug::Notice& n = notices_[i];
        switch (n.kind) {
            case dremdebug::Notice::Kind::resolved: {
                const dremdebug::Breakpoint* b = d_.breakpoint(n.breakpoint);
                bool line = b && (b->settings.kind == dremdebug::BreakpointSettings::Kind::line ||
                                  b->settings.kind == dremdebug::BreakpointSettings::Kind::method);
                out.lines.push_back(std::string(line ? "Breakpoint "
                                                : b && b->settings.kind == dremdebug::BreakpointSettings::Kind::watch
                                                    ? "Watchpoint "
                                                    : "Catch ") +
                                    std::to_string(n.breakpoint) + " set " + (line ? "at " : "for ") + n.text +
                                    " (its class was loaded)");
                break;
            }
            case dremdebug::Notice::Kind::unresolvable:
                out.lines.push_back("Breakpoint " + std::to_string(n.breakpoint) + " cannot be set: " + n.text);
                break;
            case dremdebug::Notice::Kind::log:
                out.lines.push_back("[log " + std::to_string(n.breakpoint) + "] " + n.text);
                break;
            case dremdebug::Notice::Kind::returned:
                out.lines.push_back("(The call given up on in thread " + threadLabel(n.thread) +
                                    " has returned; the thread " + n.text + ".)");
                break;
            case dremdebug::Notice::Kind::held:
                thread_ = n.thread;
                out.lines.push_back("The debuggee is suspended before its main method, thread " +
                                    threadLabel(n.thread) + ".");
                break;
            case dremdebug::Notice::Kind::skipped: {
                // A loop in the called code passes the same place many times: one line says so.
                int times = 1;
                while (i + 1 < notices_.size() && notices_[i + 1].kind == n.kind &&
                       notices_[i + 1].breakpoint == n.breakpoint && notices_[i + 1].text == n.text) {
                    ++times;
                    ++i;
                }
                out.lines.push_back("(" + kindName(d_.breakpoint(n.breakpoint)) + " " + std::to_string(n.breakpoint) +
                                    " at " + n.text + " was passed over" +
                                    (times > 1 ? " " + std::to_string(times) + " times" : std::string()) +
                                    ": the evaluation's call ran into it)");
                break;
            }
            default: break;
        }
    }
    notices_.clear();
}

Block Cli::execute(const std::string& line) {
    Block out;
    auto [word, args] = firstWord(line);
    if (word.empty() || word[0] == '#') return out;
    const Command* c = find(word);
    if (!c) {
        out.error = "unknown command '" + word + "' (type help for the list)";
        return out;
    }
    if (d_.ended() && c->handler != &Cli::help && c->handler != &Cli::quit && c->handler != &Cli::sourcepath) {
        out.error = "the debuggee has ended";
        out.ended = true;
        return out;
    }
    (this->*c->handler)(args, out);
    noteNotices(out);
    if (d_.ended()) out.ended = true;
    // What the debuggee printed while the command ran comes before its result.
    program_.drainOutput();
    return out;
}

Block Cli::pollEvents() {
    Block out;
    dremdebug::Waited w = d_.poll();
    switch (w.result) {
        case dremdebug::WaitResult::stopped: showStop(w.stop, out); break;
        case dremdebug::WaitResult::ended: out.ended = true; break;
        default: break;
    }
    noteNotices(out);
    program_.drainOutput();
    return out;
}

void Cli::describeStart(Block& out) {
    if (d_.heldAtStart())
        out.lines.push_back("The debuggee is suspended before its main method, thread " + threadLabel(thread_) + ".");
    else
        out.lines.push_back("Attached to the debuggee.");
    out.lines.push_back("Set breakpoints, then type run.");
}

std::string Cli::threadLabel(std::uint64_t thread) {
    std::string name = d_.threadName(thread).valueOr("?");
    return std::to_string(d_.threadNumber(thread)) + " \"" + name + "\"";
}

// ---- Help and running ----

void Cli::help(const std::string& args, Block& out) {
    if (!args.empty()) {
        const Command* c = find(args);
        if (!c) {
            out.error = "no command '" + args + "'";
            return;
        }
        out.lines.push_back(std::string(c->usage));
        out.lines.push_back("  " + std::string(c->summary));
        if (!c->aliases.empty()) out.lines.push_back("  also: " + std::string(c->aliases));
        return;
    }
    for (const Command& c : kCommands) {
        std::string u(c.usage);
        u.resize(std::max<std::size_t>(u.size() + 2, 52), ' ');
        out.lines.push_back(u + std::string(c.summary));
    }
    out.lines.push_back("Expressions: locals, this, fields (a.b.c), array elements (a[i]), strings, literals,");
    out.lines.push_back("method calls (list.size()), Class.staticField, comparisons, && || !, + - * / %.");
}

void Cli::showStop(const dremdebug::Stop& stop, Block& out) {
    thread_ = stop.thread;
    frame_ = 0;
    out.stop = stop;
    std::string head;
    switch (stop.reason) {
        case dremdebug::StopReason::breakpoint: head = "Breakpoint " + std::to_string(stop.breakpoint) + " hit"; break;
        case dremdebug::StopReason::step: head = "Step completed"; break;
        case dremdebug::StopReason::exception:
            head = "Exception thrown (catch " + std::to_string(stop.breakpoint) + ")";
            break;
        case dremdebug::StopReason::watch: head = "Watchpoint " + std::to_string(stop.breakpoint) + " hit"; break;
        case dremdebug::StopReason::pause: head = "Suspended"; break;
        case dremdebug::StopReason::entry: head = "Stopped at the entry of main"; break;
    }
    out.lines.push_back(head + ": thread " + threadLabel(stop.thread) + ", " + stop.place.text());
    if (!stop.detail.empty()) out.lines.push_back("  " + stop.detail);
    if (stop.place.line > 0) sourceLines(stop.place, stop.place.line, stop.place.line, stop.place.line, out);
    listLine_ = stop.place.line;
}

void Cli::waitForStop(Block& out) {
    // The wait has no deadline of its own: the debuggee runs as long as it
    // takes, and an interrupt suspends it.
    for (;;) {
        dremdebug::Waited w = d_.wait(std::chrono::hours(24), interrupt_);
        switch (w.result) {
            case dremdebug::WaitResult::stopped:
            case dremdebug::WaitResult::interrupted:
                noteNotices(out);
                showStop(w.stop, out);
                return;
            case dremdebug::WaitResult::ended:
                noteNotices(out);
                out.ended = true;
                return;
            case dremdebug::WaitResult::timeout: break;
        }
    }
}

void Cli::run(const std::string&, Block& out) {
    if (fail(out, d_.resume())) return;
    waitForStop(out);
}

void Cli::resumeCommand(const std::string& args, Block& out) {
    if (args.empty()) {
        if (fail(out, d_.resume())) return;
        out.lines.push_back("All threads resumed.");
        return;
    }
    int n = 0;
    std::uint64_t t = parseInt(args, n) ? d_.threadOfNumber(n) : 0;
    if (t == 0) {
        out.error = "no thread " + args + " (see threads)";
        return;
    }
    if (fail(out, d_.resumeThread(t))) return;
    out.lines.push_back("Thread " + threadLabel(t) + " resumed.");
}

void Cli::suspendCommand(const std::string& args, Block& out) {
    if (args.empty()) {
        if (fail(out, d_.suspend())) return;
        out.lines.push_back("All threads suspended.");
        return;
    }
    int n = 0;
    std::uint64_t t = parseInt(args, n) ? d_.threadOfNumber(n) : 0;
    if (t == 0) {
        out.error = "no thread " + args + " (see threads)";
        return;
    }
    if (fail(out, d_.suspendThread(t))) return;
    out.lines.push_back("Thread " + threadLabel(t) + " suspended.");
}

// ---- Breakpoints ----

dremdebug::Expected<dremdebug::BreakpointSettings> Cli::parseLocation(const std::string& text) {
    dremdebug::BreakpointSettings settings;
    auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        int line = 0;
        if (!parseInt(text.substr(colon + 1), line) || line <= 0)
            return Status::refused("bad line number in '" + text + "'");
        settings.kind = dremdebug::BreakpointSettings::Kind::line;
        settings.className = text.substr(0, colon);
        settings.line = line;
        // The source, when it is on the source path, tells which lines are a nested type's.
        settings.sourcePath = dremdebug::findSource(sourcePath_, settings.className, "");
    } else {
        auto dot = text.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
            return Status::refused("write Class:line or Class.method, not '" + text + "'");
        settings.kind = dremdebug::BreakpointSettings::Kind::method;
        settings.className = text.substr(0, dot);
        settings.member = text.substr(dot + 1);
    }
    if (settings.className.empty()) return Status::refused("no class in '" + text + "'");
    return settings;
}

namespace {

std::string stateOf(const dremdebug::Breakpoint& b) {
    if (b.resolved) return "set at " + b.where;
    if (!b.problem.empty()) return "deferred: " + b.problem;
    return "deferred until " + b.awaited() + " is loaded";
}

}  // namespace

void Cli::breakCommand(const std::string& args, Block& out) {
    std::string where = args, condition;
    // jdb's forms "stop at X:n" and "stop in X.m" are taken too.
    auto [w, rest] = firstWord(args);
    if (w == "at" || w == "in") where = rest;
    if (auto i = where.find(" if "); i != std::string::npos) {
        condition = trim(where.substr(i + 4));
        where = trim(where.substr(0, i));
    }
    if (where.empty()) {
        out.error = "usage: break <Class:line | Class.method> [if <condition>]";
        return;
    }
    auto settings = parseLocation(where);
    if (fail(out, settings)) return;
    settings->condition = condition;
    auto id = d_.add(*settings);
    if (fail(out, id)) return;
    const dremdebug::Breakpoint* b = d_.breakpoint(*id);
    std::string side = b->conditionSide();
    out.lines.push_back("Breakpoint " + std::to_string(*id) + " " + stateOf(*b) +
                        (condition.empty() ? "" : " if " + condition) + (side.empty() ? "" : " [" + side + "]"));
}

void Cli::tbreak(const std::string& args, Block& out) {
    auto settings = parseLocation(trim(args));
    if (fail(out, settings)) return;
    settings->hitCondition = "1";
    auto id = d_.add(*settings);
    if (fail(out, id)) return;
    out.lines.push_back("Breakpoint " + std::to_string(*id) + " (once) " + stateOf(*d_.breakpoint(*id)));
}

void Cli::clear(const std::string& args, Block& out) {
    if (args == "all") {
        std::vector<int> ids;
        for (auto& [id, b] : d_.breakpoints()) ids.push_back(id);
        // Each of them exists: the removal cannot be refused.
        for (int id : ids) static_cast<void>(d_.remove(id));
        out.lines.push_back("Removed " + std::to_string(ids.size()) + " breakpoint(s).");
        return;
    }
    int n = 0;
    if (!parseInt(args, n)) {
        // A location given as it was set.
        for (auto& [id, b] : d_.breakpoints()) {
            if (b.description() == args) n = id;
        }
        if (n == 0) {
            out.error = "usage: clear <number | all> (see breakpoints)";
            return;
        }
    }
    if (fail(out, d_.remove(n))) return;
    out.lines.push_back("Removed breakpoint " + std::to_string(n) + ".");
}

void Cli::listBreakpoints(const std::string&, Block& out) {
    if (d_.breakpoints().empty()) {
        out.lines.push_back("No breakpoints.");
        return;
    }
    for (auto& [id, b] : d_.breakpoints()) {
        std::string s = std::to_string(id) + "  " + b.description() + "  " + stateOf(b);
        if (!b.settings.condition.empty()) s += "  if " + b.settings.condition;
        if (std::string side = b.conditionSide(); !side.empty()) s += "  [" + side + "]";
        s += "  (hit " + std::to_string(b.hits) + " time" + (b.hits == 1 ? "" : "s") + ")";
        out.lines.push_back(s);
    }
}

void Cli::catchCommand(const std::string& args, Block& out) {
    dremdebug::BreakpointSettings settings;
    settings.kind = dremdebug::BreakpointSettings::Kind::exception;
    auto [w, rest] = firstWord(args);
    std::string pattern = args;
    if (w == "caught" || w == "uncaught" || w == "all") {
        settings.caught = w != "uncaught";
        settings.uncaught = w != "caught";
        pattern = rest;
    }
    if (pattern.empty()) {
        out.error = "usage: catch [caught | uncaught | all] <Class or pattern>";
        return;
    }
    settings.className = pattern;
    auto id = d_.add(settings);
    if (fail(out, id)) return;
    const dremdebug::Breakpoint* b = d_.breakpoint(*id);
    out.lines.push_back("Catch " + std::to_string(*id) + ": " + b->description() +
                        (b->resolved ? "" : ", " + stateOf(*b)));
}

void Cli::watch(const std::string& args, Block& out) {
    dremdebug::BreakpointSettings settings;
    settings.kind = dremdebug::BreakpointSettings::Kind::watch;
    auto [w, rest] = firstWord(args);
    std::string target = args;
    if (w == "access" || w == "modification" || w == "all") {
        settings.access = w != "modification";
        settings.modification = w != "access";
        target = rest;
    }
    auto dot = target.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == target.size()) {
        out.error = "usage: watch [access | modification | all] <Class.field>";
        return;
    }
    settings.className = target.substr(0, dot);
    settings.member = target.substr(dot + 1);
    auto id = d_.add(settings);
    if (fail(out, id)) return;
    const dremdebug::Breakpoint* b = d_.breakpoint(*id);
    out.lines.push_back("Watchpoint " + std::to_string(*id) + ": " + b->description() + ", " + stateOf(*b));
}

// ---- Stepping ----

bool Cli::needThread(Block& out) {
    if (thread_ != 0) return true;
    out.error = "no thread is selected (see threads, thread <number>)";
    return false;
}

void Cli::step(proto::StepDepth depth, proto::StepSize size, Block& out) {
    if (!needThread(out)) return;
    if (fail(out, d_.step(thread_, depth, size))) return;
    waitForStop(out);
}

void Cli::stepInto(const std::string&, Block& out) { step(proto::StepDepth::INTO, proto::StepSize::LINE, out); }
void Cli::stepOver(const std::string&, Block& out) { step(proto::StepDepth::OVER, proto::StepSize::LINE, out); }
void Cli::stepOut(const std::string&, Block& out) { step(proto::StepDepth::OUT, proto::StepSize::LINE, out); }
void Cli::stepInstruction(const std::string&, Block& out) { step(proto::StepDepth::INTO, proto::StepSize::MIN, out); }

// ---- Threads and frames ----

void Cli::threads(const std::string&, Block& out) {
    auto list = d_.threads();
    if (fail(out, list)) return;
    for (const dremdebug::ThreadInfo& t : *list) {
        out.lines.push_back(std::string(t.id == thread_ ? "* " : "  ") + std::to_string(t.number) + "  \"" + t.name +
                            "\"  " + statusName(t.status) + (t.suspended ? ", suspended" : ""));
    }
}

void Cli::thread(const std::string& args, Block& out) {
    if (args.empty()) {
        if (!needThread(out)) return;
        out.lines.push_back("Current thread: " + threadLabel(thread_));
        return;
    }
    int n = 0;
    std::uint64_t t = parseInt(args, n) ? d_.threadOfNumber(n) : 0;
    if (t == 0) {
        // The numbers are given as threads are seen: list them first.
        if (fail(out, d_.threads())) return;
        t = parseInt(args, n) ? d_.threadOfNumber(n) : 0;
    }
    if (t == 0) {
        out.error = "no thread " + args + " (see threads)";
        return;
    }
    thread_ = t;
    frame_ = 0;
    out.lines.push_back("Current thread: " + threadLabel(t));
}

void Cli::where(const std::string& args, Block& out) {
    std::vector<std::uint64_t> which;
    if (args == "all") {
        auto list = d_.threads();
        if (fail(out, list)) return;
        for (auto& t : *list) which.push_back(t.id);
    } else {
        if (!needThread(out)) return;
        which.push_back(thread_);
    }
    for (std::uint64_t t : which) {
        auto frames = d_.stack(t);
        if (which.size() > 1) out.lines.push_back("Thread " + threadLabel(t) + ":");
        if (!frames) {
            if (frames.status().lost() || which.size() == 1) {
                fail(out, frames);
                return;
            }
            out.lines.push_back("  (" + frames.status().message + ")");
            continue;
        }
        if (frames->empty()) out.lines.push_back("  (no Java frames)");
        for (std::size_t i = 0; i < frames->size(); ++i) {
            bool current = t == thread_ && static_cast<int>(i) == frame_;
            out.lines.push_back(std::string(current ? "=>" : "  ") + "[" + std::to_string(i) + "] " +
                                (*frames)[i].place.text());
        }
    }
}

void Cli::moveFrame(int to, Block& out) {
    if (!needThread(out)) return;
    auto count = d_.frameCount(thread_);
    if (fail(out, count)) return;
    if (to < 0 || to >= *count) {
        out.error = "no frame " + std::to_string(to) + " (the stack has " + std::to_string(*count) + ")";
        return;
    }
    frame_ = to;
    auto frames = d_.stack(thread_, to, 1);
    if (fail(out, frames)) return;
    const dremdebug::Place& place = frames->at(0).place;
    out.lines.push_back("[" + std::to_string(to) + "] " + place.text());
    if (place.line > 0) sourceLines(place, place.line, place.line, place.line, out);
    listLine_ = place.line;
}

void Cli::up(const std::string& args, Block& out) {
    int n = 1;
    if (!args.empty() && !parseInt(args, n)) {
        out.error = "usage: up [n]";
        return;
    }
    moveFrame(frame_ + n, out);
}

void Cli::down(const std::string& args, Block& out) {
    int n = 1;
    if (!args.empty() && !parseInt(args, n)) {
        out.error = "usage: down [n]";
        return;
    }
    moveFrame(frame_ - n, out);
}

void Cli::frame(const std::string& args, Block& out) {
    int n = frame_;
    if (!args.empty() && !parseInt(args, n)) {
        out.error = "usage: frame [number]";
        return;
    }
    moveFrame(n, out);
}

void Cli::locals(const std::string&, Block& out) {
    if (!needThread(out)) return;
    auto locals = d_.locals(thread_, frame_);
    if (fail(out, locals)) return;
    if (locals->thisObject.bits != 0) {
        auto text = d_.format(locals->thisObject);
        if (fail(out, text)) return;
        out.lines.push_back("this = " + *text);
    }
    if (locals->variables.empty()) out.lines.push_back("No local variables here.");
    for (const dremdebug::Local& l : locals->variables) {
        auto text = d_.format(l.value);
        if (fail(out, text)) return;
        out.lines.push_back(dremdebug::typeName(l.signature) + " " + l.name + " = " + *text);
    }
}

// ---- Values ----

void Cli::print(const std::string& args, Block& out) {
    if (!needThread(out)) return;
    if (args.empty()) {
        out.error = "usage: print <expression>";
        return;
    }
    auto v = d_.evaluate(thread_, frame_, args);
    if (fail(out, v)) return;
    auto text = d_.format(*v);
    if (fail(out, text)) return;
    out.lines.push_back(args + " = " + *text);
}

void Cli::dump(const std::string& args, Block& out) {
    if (!needThread(out)) return;
    auto v = d_.evaluate(thread_, frame_, args);
    if (fail(out, v)) return;
    auto text = d_.format(*v);
    if (fail(out, text)) return;
    out.lines.push_back(args + " = " + *text);
    auto children = d_.children(v->value, 0, -1);
    if (fail(out, children)) return;
    for (const dremdebug::Child& c : *children) {
        auto t = d_.format(c.value);
        if (fail(out, t)) return;
        out.lines.push_back("  " + c.name + " = " + *t);
    }
}

void Cli::set(const std::string& args, Block& out) {
    if (!needThread(out)) return;
    auto stored = d_.assign(thread_, frame_, args);
    if (fail(out, stored)) return;
    auto text = d_.format(*stored);
    if (fail(out, text)) return;
    out.lines.push_back(trim(args.substr(0, args.find('='))) + " = " + *text);
}

// ---- Types ----

void Cli::classes(const std::string& args, Block& out) {
    auto names = d_.classes(args);
    if (fail(out, names)) return;
    for (auto& n : *names) out.lines.push_back(n);
    out.lines.push_back(std::to_string(names->size()) + " class(es)");
}

void Cli::methods(const std::string& args, Block& out) {
    auto names = d_.methodsOf(args);
    if (fail(out, names)) return;
    for (auto& n : *names) out.lines.push_back(n);
}

void Cli::fields(const std::string& args, Block& out) {
    auto names = d_.fieldsOf(args);
    if (fail(out, names)) return;
    if (names->empty()) out.lines.push_back("No fields.");
    for (auto& n : *names) out.lines.push_back(n);
}

// ---- Sources ----

void Cli::sourceLines(const dremdebug::Place& place, int from, int to, int mark, Block& out) {
    std::string path = dremdebug::findSource(sourcePath_, place.className, place.sourceFile);
    if (path.empty()) {
        if (from != to) out.lines.push_back("(no source for " + place.className + " on the source path)");
        return;
    }
    std::vector<std::string> lines = dremdebug::readLines(path);
    from = std::max(from, 1);
    to = std::min<int>(to, static_cast<int>(lines.size()));
    for (int i = from; i <= to; ++i) {
        std::string n = std::to_string(i);
        n.insert(0, n.size() < 4 ? 4 - n.size() : 0, ' ');
        out.lines.push_back(std::string(i == mark ? "=> " : "   ") + n + "  " + lines[static_cast<std::size_t>(i - 1)]);
    }
}

void Cli::list(const std::string& args, Block& out) {
    dremdebug::Place place;
    int center = -1;
    if (args.empty() || std::isdigit(static_cast<unsigned char>(args[0]))) {
        if (!needThread(out)) return;
        auto frames = d_.stack(thread_, frame_, 1);
        if (fail(out, frames)) return;
        place = frames->at(0).place;
        if (!args.empty() && !parseInt(args, center)) {
            out.error = "usage: list [line | Class:line | Class]";
            return;
        }
        if (args.empty()) center = listLine_ > 0 ? listLine_ : place.line;
    } else {
        std::string cls = args;
        if (auto colon = args.rfind(':'); colon != std::string::npos) {
            cls = args.substr(0, colon);
            if (!parseInt(args.substr(colon + 1), center)) {
                out.error = "bad line number in '" + args + "'";
                return;
            }
        }
        place.className = cls;
        auto found = d_.findClasses(cls);
        if (fail(out, found)) return;
        if (!found->empty()) place.sourceFile = d_.target().client().sourceFile(found->front().id).valueOr("");
        if (center < 0) center = 6;
    }
    if (center <= 0) {
        out.error = "no line information here";
        return;
    }
    int before = out.lines.size();
    sourceLines(place, center - 5, center + 5, place.line, out);
    if (static_cast<int>(out.lines.size()) == before) out.lines.push_back("(no such lines)");
    listLine_ = center + 11;
}

void Cli::sourcepath(const std::string& args, Block& out) {
    if (!args.empty()) sourcePath_ = dremdebug::splitPath(args);
    std::string s;
    for (auto& p : sourcePath_) s += (s.empty() ? "" : ":") + p;
    out.lines.push_back("Source path: " + (s.empty() ? std::string("(empty)") : s));
}

void Cli::quit(const std::string&, Block& out) { out.quit = true; }

}  // namespace dremdb
