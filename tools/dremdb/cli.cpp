/*
 * Turns typed command lines into debugger operations and gathers what they have to say in a Block.
 * execute splits a line, finds its row in kCommands by name or alias and calls that row's handler,
 * which works through d_ on the selected thread_ and frame_ and leaves lines, an error, a stop or
 * the end in the Block. Commands that let the debuggee run and wait go through waitForStop, and
 * showStop then selects the stopped thread and its innermost frame for the commands that follow.
 * The debugger's notices collect in notices_ until noteNotices turns them into lines. After a
 * relaunch adopt must run before d_ is used again, because it binds d_, the callback and the
 * selection to the new debugger.
 */
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <map>

#include "dremdebug/expr.h"
#include "dremdebug/format.h"
#include "dremdebug/source.h"

namespace dremdb {
namespace proto = dremproto;
using dremdebug::Status;

// One row of the constexpr table kCommands, so its string views refer to literals that live as
// long as the program. The handler is a member function pointer that is also compared: execute
// recognises print, help, quit and sourcepath by it and not by name, so a renamed command or a new
// alias keeps its special treatment.
struct Cli::Command {
    std::string_view name;
    std::string_view aliases;  // space-separated
    std::string_view usage;
    std::string_view summary;
    std::string_view details;  // for help COMMAND, lines separated by newlines
    Handler handler;
    bool repeats;  // Enter on an empty line runs it again
};

namespace {

// What print shows of an object: a toString() cut to this many characters,
// and the first elements of a collection.
constexpr std::size_t kPreviewLimit = 200;
// A longer collection gets a closing line with the remainder: of 250 elements showValue prints 100
// and then "... 150 more".
constexpr std::int32_t kElementsShown = 100;

// Takes off blanks and tabs at both ends; other white space such as a carriage return stays. The
// check for npos is needed because substr would throw on a string of nothing but blanks. For "  a
// b " b is 2 and e is 4, so three characters are kept, the inner blank among them.
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Splits into the first word and the trimmed remainder. Trimming first means that the first blank
// found really ends a word and is not a leading one. "break  A:1 if x" gives "break" and "A:1 if
// x"; blanks further inside the remainder are left alone, so expressions and string literals reach
// the handlers unchanged.
std::pair<std::string, std::string> firstWord(const std::string& s) {
    std::string t = trim(s);
    auto sp = t.find_first_of(" \t");
    if (sp == std::string::npos) return {t, ""};
    return {t.substr(0, sp), trim(t.substr(sp))};
}

// Accepts a decimal number only when it fills the whole string: "12a" stops at the a and fails.
// The empty string is refused first, since strtol would take it for 0. out is written on success
// alone, which callers such as clear rely on to keep their starting value. The bound of 1000000000
// keeps the result inside an int and leaves room for sums such as frame_ + n.
bool parseInt(const std::string& s, int& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    long v = std::strtol(s.c_str(), &end, 10);
    if (*end != '\0' || v < -1000000000 || v > 1000000000) return false;
    out = static_cast<int>(v);
    return true;
}

// Null is accepted and gives the general word, so that a notice can still be told when its
// breakpoint number no longer finds anything. Line and method breakpoints share the default case.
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

// Each command once: its names, how to write it, what it does, more about
// it for help COMMAND, and whether Enter on an empty line repeats it.
static constexpr Cli::Command kCommands[] = {
    {"help", "h ?", "help [command]", "lists the commands, or tells about one", "", &Cli::help, false},
    {"run", "cont c continue", "run | continue [n]", "lets the debuggee run until something stops it",
     "continue n passes the breakpoint it stopped at n-1 more times.", &Cli::run, true},
    {"resume", "", "resume [thread]", "resumes every thread, or one, without waiting", "", &Cli::resumeCommand, false},
    {"suspend", "pause", "suspend [thread]", "suspends every thread, or one (Ctrl-C too, while it runs)", "",
     &Cli::suspendCommand, false},
    {"break", "b stop", "break <Class:line | Class.method> [if <condition>]",
     "sets a breakpoint, deferred until the class is loaded",
     "The class may be named without its package (Nest:13) when one loaded class has that name.\n"
     "jdb's forms stop at Class:line and stop in Class.method are taken too.",
     &Cli::breakCommand, false},
    {"tbreak", "", "tbreak <Class:line | Class.method> [if <condition>]",
     "sets a breakpoint that is deleted at its first stop", "", &Cli::tbreak, false},
    {"condition", "", "condition <number> [expression]", "changes a breakpoint's condition, or clears it", "",
     &Cli::condition, false},
    {"ignore", "", "ignore <number> <count>", "passes a breakpoint over its next count stops", "", &Cli::ignore,
     false},
    {"enable", "", "enable [number...]", "enables breakpoints (all without numbers)", "", &Cli::enable, false},
    {"disable", "", "disable [number...]", "disables breakpoints, keeping them (all without numbers)", "",
     &Cli::disable, false},
    {"delete", "d", "delete [number...]", "deletes breakpoints (all without numbers)", "", &Cli::deleteCommand,
     false},
    {"clear", "", "clear <number | Class:line | Class.method | all>", "removes a breakpoint, catch or watch", "",
     &Cli::clear, false},
    {"breakpoints", "", "breakpoints", "lists breakpoints, catches and watches with their state and hits", "",
     &Cli::listBreakpoints, false},
    {"info", "i", "info <breakpoints | display | threads | locals | frame | locks | threadgroups>",
     "tells about breakpoints, displays, threads, locals, the frame, monitors or thread groups", "", &Cli::info,
     false},
    {"catch", "", "catch [caught | uncaught | all] <Class or pattern>",
     "stops when a matching exception is thrown (default: all)",
     "A class named without its package (IllegalArgumentException) is the loaded class of that name.\n"
     "Exceptions that nothing catches stop the debuggee in any case, unless set stop-on-uncaught off.",
     &Cli::catchCommand, false},
    {"watch", "", "watch [access | modification | all] <Class.field>",
     "stops when a field is read or changed (default: changed)", "", &Cli::watch, false},
    {"display", "", "display [expression]", "shows the expression at every stop (without one: shows them now)", "",
     &Cli::display, false},
    {"undisplay", "", "undisplay [number...]", "stops showing displays (all without numbers)", "", &Cli::undisplay,
     false},
    {"step", "s", "step [n | up | out]", "steps into the next line n times, entering calls; step up: finish", "",
     &Cli::stepInto, true},
    {"next", "n", "next [n]", "steps over the next line n times", "", &Cli::stepOver, true},
    {"finish", "up-step stepout", "finish", "runs until the current method returns", "", &Cli::stepOut, true},
    {"stepi", "si", "stepi [n]", "steps one bytecode instruction n times", "", &Cli::stepInstruction, true},
    {"until", "u", "until [line]", "runs to a later line of this method (past a loop), or to the line",
     "Without a line it stops at the first line after the current one, or where the method returns.",
     &Cli::until, true},
    {"advance", "", "advance <line | Class:line | Class.method>",
     "runs until the place is reached or the current method returns", "", &Cli::advance, false},
    {"return", "", "return [expression]", "returns from the current method at once, with the value", "",
     &Cli::returnCommand, false},
    {"pop", "", "pop", "pops the current frame: the caller stands at the call again", "", &Cli::pop, false},
    {"restart", "", "restart [frame]",
     "launches the program again with the same breakpoints; restart frame enters the current method anew", "",
     &Cli::restart, false},
    {"kill", "", "kill", "ends the debuggee (the session ends with it)", "", &Cli::kill, false},
    {"interrupt", "", "interrupt [thread number or name]", "interrupts a thread (the current one) as Thread.interrupt does", "",
     &Cli::interruptCommand, false},
    {"threads", "", "threads", "lists the threads with their state", "", &Cli::threads, false},
    {"thread", "t", "thread <number or name>", "selects a thread", "", &Cli::thread, false},
    {"threadgroups", "", "threadgroups", "lists the thread groups with their threads", "", &Cli::threadgroups,
     false},
    {"locks", "monitors", "locks", "lists the monitors held or waited for, by whom", "", &Cli::locks, false},
    {"where", "bt backtrace", "where [all]", "shows the stack of the current thread, or of all", "", &Cli::where,
     false},
    {"up", "", "up [n]", "selects the caller's frame", "", &Cli::up, false},
    {"down", "", "down [n]", "selects the callee's frame", "", &Cli::down, false},
    {"frame", "f", "frame [number]", "selects a frame, or shows the current one", "", &Cli::frame, false},
    {"locals", "", "locals", "shows this and the local variables of the frame", "", &Cli::locals, false},
    {"print", "p eval call", "print[/x] <expression>",
     "evaluates an expression; objects with a short toString(), collections by their elements",
     "Expressions are Java's: locals, this, fields (a.b.c), array elements (a[i]), literals (0x1F, 017, 0b101,\n"
     "1_000L, 1.5f, '\\u0041'), method calls (list.size()), new T(...), new int[n], casts, instanceof, ?:,\n"
     "+ - * / % << >> >>> & | ^ ~ == != < <= > >= && || !, and string concatenation with any value.\n"
     "Classes and their static fields are read while the program runs. $exception is the exception\n"
     "stopped at. print/x shows whole numbers in hexadecimal. set print tostring off leaves objects bare.",
     &Cli::print, false},
    {"whatis", "", "whatis <expression>", "tells the type of an expression's value", "", &Cli::whatis, false},
    {"dump", "", "dump <expression>", "prints an object's fields or an array's elements", "", &Cli::dump, false},
    {"set", "", "set <variable> [op]= <expression> | set print tostring on|off | set stop-on-uncaught on|off",
     "changes a local, a field or an array element (= += -= ...), or a setting", "", &Cli::set, false},
    {"classes", "", "classes [pattern]", "lists loaded classes (pattern: java.util.*, *Map)", "", &Cli::classes,
     false},
    {"methods", "", "methods <Class>", "lists the methods of a class", "", &Cli::methods, false},
    {"fields", "", "fields <Class>", "lists the fields of a class", "", &Cli::fields, false},
    {"list", "l", "list [line | Class:line | Class]", "shows source lines around the current or a given place", "",
     &Cli::list, true},
    {"sourcepath", "use", "sourcepath [folders separated by :]", "shows or sets where sources are found", "",
     &Cli::sourcepath, false},
    {"source", "", "source <file>", "runs the commands of a file, one a line (# starts a comment)", "",
     &Cli::source, false},
    {"redefine", "hotswap", "redefine",
     "replaces the loaded classes whose class files changed since the launch (hot code replace)",
     "Only method bodies can change: a class whose fields, methods or hierarchy changed is refused with the\n"
     "VM's reason. Frames that run replaced code go on in the old code until they return, are popped or\n"
     "restarted.",
     &Cli::redefine, false},
    {"quit", "exit q", "quit", "ends the session (a launched debuggee is ended too)", "", &Cli::quit, false},
};

// Walks the table in order, so an earlier row would win if two shared a name. Aliases are cut at
// blanks: for "h ?" the loop compares "h", then "?", and on the last one substr with npos takes
// what is left. Names must match exactly, with no shortening to a prefix. An unknown name gives
// null, which callers have to check.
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

// Gives the main names in table order; the aliases are left out.
std::vector<std::string> Cli::commandNames() {
    std::vector<std::string> out;
    for (const Command& c : kCommands) out.emplace_back(c.name);
    return out;
}

// Gives complete replacements for the word, sorted, and not just the missing tail. For "list.si"
// start moves back to 5, before becomes "list." and a method labelled size is returned as
// "list.size(", with the open parenthesis showing that arguments follow. An ended debuggee or a
// failed query gives an empty list and no error.
std::vector<std::string> Cli::expressionCompletions(const std::string& word) {
    std::vector<std::string> out;
    if (d_->ended()) return out;
    auto found = d_->completions(thread_, frame_, word);
    if (!found) return out;
    // The word is completed whole: what stands before the last dot stays.
    std::size_t start = word.size();
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for bytes outside ASCII. The walk stops at the first character that cannot belong to a
    // Java name here, such as a dot, a bracket or an operator.
    while (start > 0 && (std::isalnum(static_cast<unsigned char>(word[start - 1])) || word[start - 1] == '_' ||
                         word[start - 1] == '$'))
        --start;
    std::string before = word.substr(0, start);
    for (const dremdebug::Completion& c : *found)
        out.push_back(before + c.label + (c.kind == dremdebug::Completion::Kind::method ? "(" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

// False means there was nothing to interrupt, because the debuggee has ended or is suspended
// already, and out is untouched. True means that out has something to show, be it the suspension
// or the reason it failed. suspend yields no stop of its own, so one is put together here from the
// current thread and its top frame; if that frame cannot be read the stop is still shown, without
// a place.
bool Cli::interruptRunning(Block& out) {
    if (d_->ended() || !d_->running()) return false;
    if (fail(out, d_->suspend())) return true;
    dremdebug::Stop stop;
    stop.reason = dremdebug::StopReason::pause;
    stop.thread = d_->currentThread();
    if (auto top = d_->stack(stop.thread, 0, 1); top && !top->empty()) stop.place = top->front().place;
    showStop(stop, out);
    return true;
}

// A debuggee that has ended and a query that fails both give an empty list, so the caller gets no
// error to handle.
std::vector<std::string> Cli::classNames() {
    std::vector<std::string> out;
    if (d_->ended()) return out;
    return d_->classes("").valueOr(out);
}

// adopt does the rest of the setup, so that a first start and a restart go through the same steps.
Cli::Cli(dremdebug::Program& program, std::vector<std::string> sourcePath)
    : program_(program), d_(&program.debugger()), sourcePath_(std::move(sourcePath)) {
    adopt();
}

// Binds this object to the debugger the program has now. The notice callback captures this, so the
// Cli must stay at its address for as long as that debugger may call it. Old notices are dropped
// because their thread and breakpoint numbers belong to the debugger they came from, and the
// selection starts at the current thread's innermost frame.
void Cli::adopt() {
    d_ = &program_.debugger();
    d_->onNotice([this](const dremdebug::Notice& n) { notices_.push_back(n); });
    d_->setInterrupt(interrupt_);
    notices_.clear();
    thread_ = d_->currentThread();
    frame_ = 0;
    // The class files as they are now: redefine sends those changed since.
    Status s = d_->noteClassFiles();
    // Empty means that the class files were noted and redefine can work. Otherwise the reason is
    // kept for redefine to give when it is called; the session goes on without hot code replace.
    hotSwapOff_ = s ? std::string() : s.message;
}

// True means failure, so that handlers can write "if (fail(out, x)) return;" after each call to
// the debugger. An Expected is accepted as well, through its status. A lost connection also marks
// the block as ended, since no later command could succeed; other failures leave the session
// usable.
bool Cli::fail(Block& out, const Status& s) {
    if (s) return false;
    out.error = s.message;
    if (s.lost()) out.ended = true;
    return true;
}

// Turns the gathered notices into lines in the order they came and then empties the list, so that
// each is told once. waitForStop and resumeAndWait call it ahead of showStop, which puts what
// happened on the way before the stop itself; execute calls it again for handlers that do not
// wait.
void Cli::noteNotices(Block& out) {
    for (std::size_t i = 0; i < notices_.size(); ++i) {
        const dremdebug::Notice& n = notices_[i];
        switch (n.kind) {
            case dremdebug::Notice::Kind::resolved: {
                const dremdebug::Breakpoint* b = d_->breakpoint(n.breakpoint);
                // Decides the wording twice: line and method breakpoints read "Breakpoint 3 set at
                // ...", while watches and catches read "Watchpoint 4 set for ..." or "Catch 5 set
                // for ...".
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
                // This notice does not pass through showStop, which otherwise selects the thread,
                // so the held thread is selected here. Commands typed next then have a thread to
                // work on.
                thread_ = n.thread;
                out.lines.push_back("The debuggee is suspended before its main method, thread " +
                                    threadLabel(n.thread) + ".");
                break;
            case dremdebug::Notice::Kind::skipped: {
                // A loop in the called code passes the same place many times: one line says so.
                int times = 1;
                // Merges direct neighbours alone, and moves i so that the outer loop does not tell
                // them again. Three equal notices in a row become one line with "3 times"; an
                // equal one that comes after a different notice gets a line of its own, which
                // keeps the order true.
                while (i + 1 < notices_.size() && notices_[i + 1].kind == n.kind &&
                       notices_[i + 1].breakpoint == n.breakpoint && notices_[i + 1].text == n.text) {
                    ++times;
                    ++i;
                }
                out.lines.push_back("(" + kindName(d_->breakpoint(n.breakpoint)) + " " + std::to_string(n.breakpoint) +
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

// Runs one line to its end and returns everything to be shown for it. An empty line typed at the
// prompt runs repeat_ again, while one from a file does nothing. Lines refused before the handler
// is chosen, such as an unknown command, leave repeat_ alone, so Enter after a typing mistake
// still repeats the last repeatable command.
Block Cli::execute(const std::string& typed, bool fromFile) {
    Block out;
    std::string line = typed;
    if (trim(line).empty()) {
        if (fromFile || repeat_.empty()) return out;
        line = repeat_;
    }
    auto [word, args] = firstWord(line);
    if (word.empty() || word[0] == '#') return out;
    // gdb's p/x: a format after a slash belongs to the command.
    std::string format;
    // "print/x n" becomes the word print with the format "/x", and the handler receives "/x n",
    // the same text that "print /x n" gives it. A slash in first place is not split off, so such a
    // word is looked up whole and refused as unknown.
    if (auto slash = word.find('/'); slash != std::string::npos && slash > 0) {
        format = word.substr(slash);
        word = word.substr(0, slash);
    }
    const Command* c = find(word);
    if (!c) {
        out.error = "unknown command '" + word + "' (type help for the list)";
        return out;
    }
    if (!format.empty() && c->handler != &Cli::print) {
        out.error = word + " takes no /format (print/x does)";
        return out;
    }
    // Keeps the line as typed, count included: Enter after "next 3" steps three lines again. A
    // command that does not repeat clears it, so that Enter after it does nothing.
    repeat_ = c->repeats ? line : std::string();
    // Help, quit and sourcepath stay available because they ask nothing of the debuggee. The other
    // handlers may therefore assume that it had not ended when they were called, though it can end
    // while they run.
    if (d_->ended() && c->handler != &Cli::help && c->handler != &Cli::quit && c->handler != &Cli::sourcepath) {
        out.error = "the debuggee has ended";
        out.ended = true;
        return out;
    }
    (this->*c->handler)(format.empty() ? args : format + " " + args, out);
    // Catches what handlers that do not wait have caused, and must come before the check for the
    // end so that the block still tells those notices.
    noteNotices(out);
    if (d_->ended()) out.ended = true;
    // What the debuggee printed while the command ran comes before its result.
    program_.drainOutput();
    return out;
}

// Tells of stops that arrive while no command waits for them, for instance after resume or in a
// program that was running when it was attached to. It resumes nothing. With no stop, no end and
// no notices the block comes back empty.
Block Cli::pollEvents() {
    Block out;
    dremdebug::Waited w = d_->poll();
    switch (w.result) {
        case dremdebug::WaitResult::stopped: showStop(w.stop, out); break;
        case dremdebug::WaitResult::ended: out.ended = true; break;
        default: break;
    }
    noteNotices(out);
    program_.drainOutput();
    return out;
}

// Needs adopt to have run, because it names the thread that adopt selected. restart ends with it
// too, so a relaunched program is announced in the same way as at the first start.
void Cli::describeStart(Block& out) {
    if (d_->heldAtStart())
        out.lines.push_back("The debuggee is suspended before its main method, thread " + threadLabel(thread_) + ".");
    else
        out.lines.push_back("Attached to the debuggee.");
    out.lines.push_back("Set breakpoints, then type run.");
}

// Gives a form such as 3 "main". The number is the one that thread, resume and suspend accept. A
// name that cannot be read becomes "?", so that a label can be built for a thread that has gone
// and no caller has to handle a failure.
std::string Cli::threadLabel(std::uint64_t thread) {
    std::string name = d_->threadName(thread).valueOr("?");
    return std::to_string(d_->threadNumber(thread)) + " \"" + name + "\"";
}

// ---- Help and running ----

void Cli::help(const std::string& args, Block& out) {
    if (!args.empty()) {
        // The whole argument is looked up, so "help step" and "help s" find the same row, while a
        // second word makes the lookup fail.
        const Command* c = find(args);
        if (!c) {
            out.error = "no command '" + args + "'";
            return;
        }
        out.lines.push_back(std::string(c->usage));
        out.lines.push_back("  " + std::string(c->summary));
        std::string_view d = c->details;
        // The details are one literal with newlines in it; each turn prints one line with the
        // indent and cuts it off. Where no newline is left, substr with npos takes the remainder
        // and the view becomes empty, which ends the loop.
        while (!d.empty()) {
            auto nl = d.find('\n');
            out.lines.push_back("  " + std::string(d.substr(0, nl)));
            d = nl == std::string_view::npos ? std::string_view() : d.substr(nl + 1);
        }
        if (!c->aliases.empty()) out.lines.push_back("  also: " + std::string(c->aliases));
        if (c->repeats) out.lines.push_back("  Enter on an empty line runs it again.");
        return;
    }
    for (const Command& c : kCommands) {
        std::string u(c.usage);
        // Pads the usage to a column of 52, or to two blanks past its end if it is longer: a usage
        // of 10 characters is filled to 52, one of 60 to 62. The summary thus stays apart from the
        // longest usages without pushing all rows to the right.
        u.resize(std::max<std::size_t>(u.size() + 2, 52), ' ');
        out.lines.push_back(u + std::string(c.summary));
    }
    out.lines.push_back("Type help <command> for more; help print tells the expressions.");
}

// The selection is changed before anything is printed because the displays at the end are
// evaluated in thread_ and frame_, and have to see the frame that has just stopped. A frame chosen
// earlier with up or down is given up at this point.
void Cli::showStop(const dremdebug::Stop& stop, Block& out) {
    // Remembered for "continue n", which counts hits of the breakpoint stopped at. Steps, watches,
    // exceptions and pauses set it to 0, and a count is then refused.
    lastStopBreakpoint_ = stop.reason == dremdebug::StopReason::breakpoint ? stop.breakpoint : 0;
    thread_ = stop.thread;
    frame_ = 0;
    out.stop = stop;
    std::string head;
    switch (stop.reason) {
        case dremdebug::StopReason::breakpoint: head = "Breakpoint " + std::to_string(stop.breakpoint) + " hit"; break;
        case dremdebug::StopReason::step: head = "Step completed"; break;
        case dremdebug::StopReason::exception:
            // An exception stop without a breakpoint number was not asked for by a catch: it is
            // the stop for exceptions that nothing catches. With a number, that catch is named.
            head = stop.breakpoint == 0 ? std::string("Uncaught exception")
                                        : "Exception thrown (catch " + std::to_string(stop.breakpoint) + ")";
            break;
        case dremdebug::StopReason::watch: head = "Watchpoint " + std::to_string(stop.breakpoint) + " hit"; break;
        case dremdebug::StopReason::pause: head = "Suspended"; break;
        case dremdebug::StopReason::entry: head = "Stopped at the entry of main"; break;
    }
    out.lines.push_back(head + ": thread " + threadLabel(stop.thread) + ", " + stop.place.text());
    if (!stop.detail.empty()) out.lines.push_back("  " + stop.detail);
    if (stop.reason == dremdebug::StopReason::exception) out.lines.push_back("  (print $exception names it)");
    // From, to and mark are the same line, so one marked line is printed. sourceLines is silent
    // about a missing source in that case, which keeps a stop in library code from complaining
    // about it.
    if (stop.place.line > 0) sourceLines(stop.place, stop.place.line, stop.place.line, stop.place.line, out);
    // A list typed next centres on this line.
    listLine_ = stop.place.line;
    showDisplays(out);
}

// Loops until there is a stop, an interrupt or the end. An interrupt is told like a stop, since
// the wait hands back a stop for it as well, and a timeout merely begins the next day of waiting.
// This must be called after something has set the debuggee going, or it blocks until interrupt_ is
// raised.
void Cli::waitForStop(Block& out) {
    // The wait has no deadline of its own: the debuggee runs as long as it
    // takes, and an interrupt suspends it.
    for (;;) {
        dremdebug::Waited w = d_->wait(std::chrono::hours(24), interrupt_);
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

// If an earlier stop is found, it is shown and nothing is resumed: the user has to give the
// command again to go on from there. An end found that way is reported without a resume, which
// could not succeed any more.
void Cli::resumeAndWait(Block& out) {
    // A stop that came before this command (a breakpoint hit by a program
    // that was attached to while it ran) is the one to tell: a resume would
    // let its thread go on past it unseen.
    dremdebug::Waited before = d_->poll();
    if (before.result == dremdebug::WaitResult::stopped || before.result == dremdebug::WaitResult::ended) {
        noteNotices(out);
        if (before.result == dremdebug::WaitResult::ended)
            out.ended = true;
        else
            showStop(before.stop, out);
        return;
    }
    if (fail(out, d_->resume())) return;
    waitForStop(out);
}

void Cli::run(const std::string& args, Block& out) {
    if (!args.empty()) {
        int n = 0;
        if (!parseInt(args, n) || n < 1) {
            out.error = "usage: run | continue [n]";
            return;
        }
        // gdb's continue n: the breakpoint stopped at is passed n-1 more times.
        if (n > 1) {
            // Counting needs a breakpoint that still exists. After a stop at a tbreak the number
            // is remembered but the breakpoint has been deleted, so "continue 3" is refused there
            // and does not run on uncounted.
            int at = lastStopBreakpoint_;
            if (at == 0 || !d_->breakpoint(at)) {
                out.error = "continue " + args + " needs a stop at a breakpoint to count";
                return;
            }
            // "continue 3" sets the count to 2: two hits are passed and the third stops. A plain
            // run, or a count of 1, skips this and leaves an ignore count set earlier as it is.
            if (fail(out, d_->setIgnoreCount(at, n - 1))) return;
            out.lines.push_back("Will pass breakpoint " + std::to_string(at) + " " + std::to_string(n - 1) +
                                " more time" + (n == 2 ? "." : "s."));
        }
    }
    resumeAndWait(out);
}

// Returns without waiting, so a stop that follows is told by pollEvents and not by this command.
// The selected thread and frame stay as they were.
void Cli::resumeCommand(const std::string& args, Block& out) {
    if (args.empty()) {
        if (fail(out, d_->resume())) return;
        out.lines.push_back("All threads resumed.");
        return;
    }
    int n = 0;
    // 0 stands for both an argument that is no number and a number without a thread, so one
    // message serves the two. Names are not looked up here, unlike in threadOf.
    std::uint64_t t = parseInt(args, n) ? d_->threadOfNumber(n) : 0;
    if (t == 0) {
        out.error = "no thread " + args + " (see threads)";
        return;
    }
    if (fail(out, d_->resumeThread(t))) return;
    out.lines.push_back("Thread " + threadLabel(t) + " resumed.");
}

// Suspends without showing a stop: thread_, frame_ and the line for list stay as they were, where
// interruptRunning would move them to the current thread's top frame.
void Cli::suspendCommand(const std::string& args, Block& out) {
    if (args.empty()) {
        if (fail(out, d_->suspend())) return;
        out.lines.push_back("All threads suspended.");
        return;
    }
    int n = 0;
    std::uint64_t t = parseInt(args, n) ? d_->threadOfNumber(n) : 0;
    if (t == 0) {
        out.error = "no thread " + args + " (see threads)";
        return;
    }
    if (fail(out, d_->suspendThread(t))) return;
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
        // Both sides of the dot must have something: "run", ".run" and "Nest." are refused.
        auto dot = text.rfind('.');
        if (dot == std::string::npos || dot == 0 || dot + 1 == text.size())
            return Status::refused("write Class:line or Class.method, not '" + text + "'");
        settings.kind = dremdebug::BreakpointSettings::Kind::method;
        settings.className = text.substr(0, dot);
        settings.member = text.substr(dot + 1);
    }
    // Reached with an empty class by a text such as ":13", whose line number is fine.
    if (settings.className.empty()) return Status::refused("no class in '" + text + "'");
    return settings;
}

namespace {

// A resolved breakpoint tells where it is. For one that is not, a known problem goes before the
// general wording about waiting for the class, since it says more about why nothing will stop
// there.
std::string stateOf(const dremdebug::Breakpoint& b) {
    if (b.resolved) return "set at " + b.where;
    if (!b.problem.empty()) return "deferred: " + b.problem;
    return "deferred until " + b.awaited() + " is loaded";
}

}  // namespace

namespace {

// "where if condition": the place and the condition.
std::pair<std::string, std::string> splitCondition(const std::string& args) {
    std::string t = trim(args);
    // A line that begins with the condition gives an empty place, which addBreakpoint answers with
    // its usage. Otherwise the first " if " divides: "Nest:13 if a > 1" gives "Nest:13" and "a >
    // 1". The blanks around the word matter, or a class name with these two letters in it would be
    // cut.
    if (t.starts_with("if ")) return {"", trim(t.substr(3))};
    if (auto i = t.find(" if "); i != std::string::npos) return {trim(t.substr(0, i)), trim(t.substr(i + 4))};
    return {t, ""};
}

// Takes firstWord's remainder again and again until nothing is left, so runs of blanks count as
// one separator and a blank string gives an empty list.
std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> out;
    std::string rest = trim(s);
    while (!rest.empty()) {
        auto [w, r] = firstWord(rest);
        out.push_back(w);
        rest = r;
    }
    return out;
}

}  // namespace

// Serves both break and tbreak. The location is parsed before the debugger is asked, and add may
// succeed for a class that is not loaded: the answer then says that the breakpoint is deferred,
// and a notice tells later that it was set.
void Cli::addBreakpoint(const std::string& args, bool temporary, Block& out) {
    // jdb's forms "stop at X:n" and "stop in X.m" are taken too.
    auto [w, rest] = firstWord(args);
    // The first word is merely looked at. "at Nest:13" passes on "Nest:13", while for "Nest:13 if
    // x" the whole argument goes to splitCondition, so the condition is not lost.
    auto [where, condition] = splitCondition(w == "at" || w == "in" ? rest : args);
    const char* usage = temporary ? "usage: tbreak <Class:line | Class.method> [if <condition>]"
                                  : "usage: break <Class:line | Class.method> [if <condition>]";
    // A blank left in the place means something other than a condition followed it, as in "Nest
    // 13", and the usage helps more than a failed class lookup.
    if (where.empty() || where.find_first_of(" \t") != std::string::npos) {
        out.error = usage;
        return;
    }
    auto settings = parseLocation(where);
    if (fail(out, settings)) return;
    settings->condition = condition;
    settings->temporary = temporary;
    auto id = d_->add(*settings);
    if (fail(out, id)) return;
    const dremdebug::Breakpoint* b = d_->breakpoint(*id);
    std::string side = b->conditionSide();
    out.lines.push_back("Breakpoint " + std::to_string(*id) + (temporary ? " (once) " : " ") + stateOf(*b) +
                        (condition.empty() ? "" : " if " + condition) + (side.empty() ? "" : " [" + side + "]"));
}

void Cli::breakCommand(const std::string& args, Block& out) { addBreakpoint(args, false, out); }
void Cli::tbreak(const std::string& args, Block& out) { addBreakpoint(args, true, out); }

namespace {

// Breakpoint numbers of the arguments; all of them for none.
bool numbersOf(const std::string& args, const std::map<int, dremdebug::Breakpoint>& all, std::vector<int>& out,
               std::string& error) {
    // Checks all words before any caller acts: with "delete 1 99" and no breakpoint 99 the
    // function fails and breakpoint 1 stays. The error text goes straight to the caller's
    // out.error.
    for (const std::string& w : words(args)) {
        int n = 0;
        if (!parseInt(w, n) || n <= 0) {
            error = "not a breakpoint number: '" + w + "'";
            return false;
        }
        if (!all.count(n)) {
            error = "no breakpoint " + w + " (see breakpoints)";
            return false;
        }
        out.push_back(n);
    }
    // Still empty here means that no number was typed, since each word has either added one or
    // returned. The map gives the numbers in ascending order; with no breakpoints at all the
    // result is true with an empty list.
    if (out.empty()) {
        for (auto& [id, b] : all) out.push_back(id);
    }
    return true;
}

}  // namespace

// An empty expression takes the condition away. The number is checked for its form here and for
// its existence by setCondition, whose refusal is shown as it is.
void Cli::condition(const std::string& args, Block& out) {
    auto [number, expression] = firstWord(args);
    int n = 0;
    if (!parseInt(number, n)) {
        out.error = "usage: condition <number> [expression]";
        return;
    }
    if (fail(out, d_->setCondition(n, expression))) return;
    std::string side = d_->breakpoint(n) ? d_->breakpoint(n)->conditionSide() : std::string();
    out.lines.push_back(expression.empty() ? "Breakpoint " + number + " now stops unconditionally."
                                           : "Breakpoint " + number + " stops only if " + expression + "." +
                                                 (side.empty() ? "" : " [" + side + "]"));
}

void Cli::ignore(const std::string& args, Block& out) {
    std::vector<std::string> w = words(args);
    int n = 0, count = 0;
    // Exactly two numbers are required. A count of 0 is valid and takes back an earlier ignore, so
    // the breakpoint stops at its next hit.
    if (w.size() != 2 || !parseInt(w[0], n) || !parseInt(w[1], count) || count < 0) {
        out.error = "usage: ignore <number> <count>";
        return;
    }
    if (fail(out, d_->setIgnoreCount(n, count))) return;
    out.lines.push_back(count == 0 ? "Breakpoint " + w[0] + " stops at its next hit."
                                   : "Breakpoint " + w[0] + " passes its next " + w[1] + " stop" +
                                         (count == 1 ? "" : "s") + " over.");
}

// The numbers are checked before the first change, but a failure from the debugger ends the loop
// midway, and those already changed stay changed. The list for the answer is built afterwards, so
// it is printed when all of them succeeded.
void Cli::setEnabled(const std::string& args, bool enabled, Block& out) {
    std::vector<int> ids;
    if (!numbersOf(args, d_->breakpoints(), ids, out.error)) return;
    for (int id : ids) {
        if (fail(out, d_->setEnabled(id, enabled))) return;
    }
    std::string list;
    for (int id : ids) list += (list.empty() ? "" : ", ") + std::to_string(id);
    out.lines.push_back(ids.empty() ? std::string("No breakpoints.")
                                    : std::string(enabled ? "Enabled " : "Disabled ") + "breakpoint" +
                                          (ids.size() == 1 ? " " : "s ") + list + ".");
}

void Cli::enable(const std::string& args, Block& out) { setEnabled(args, true, out); }
void Cli::disable(const std::string& args, Block& out) { setEnabled(args, false, out); }

void Cli::deleteCommand(const std::string& args, Block& out) {
    std::vector<int> ids;
    if (!numbersOf(args, d_->breakpoints(), ids, out.error)) return;
    // Each of them exists: the removal cannot be refused.
    for (int id : ids) static_cast<void>(d_->remove(id));
    out.lines.push_back(args.empty() ? "Deleted " + std::to_string(ids.size()) + " breakpoint(s)."
                                     : "Deleted breakpoint" + std::string(ids.size() == 1 ? " " : "s ") +
                                           trim(args) + ".");
}

void Cli::clear(const std::string& args, Block& out) {
    if (args == "all") {
        std::vector<int> ids;
        // The numbers are gathered before anything is removed, so that the map is not changed
        // while it is being walked.
        for (auto& [id, b] : d_->breakpoints()) ids.push_back(id);
        // Each of them exists: the removal cannot be refused.
        for (int id : ids) static_cast<void>(d_->remove(id));
        out.lines.push_back("Removed " + std::to_string(ids.size()) + " breakpoint(s).");
        return;
    }
    int n = 0;
    // Anything that is not a number is compared with the descriptions that breakpoints prints, and
    // must match one exactly. n is still 0 then, as parseInt leaves it alone on failure, and stays
    // 0 if nothing matches. If several have the same description, the last in the map, the one
    // with the highest number, is removed.
    if (!parseInt(args, n)) {
        // A location given as it was set.
        for (auto& [id, b] : d_->breakpoints()) {
            if (b.description() == args) n = id;
        }
        if (n == 0) {
            out.error = "usage: clear <number | Class:line | Class.method | all> (see breakpoints)";
            return;
        }
    }
    if (fail(out, d_->remove(n))) return;
    out.lines.push_back("Removed breakpoint " + std::to_string(n) + ".");
}

void Cli::listBreakpoints(const std::string& args, Block& out) {
    if (!args.empty()) {
        out.error = "usage: breakpoints";
        return;
    }
    if (d_->breakpoints().empty()) {
        out.lines.push_back("No breakpoints.");
        return;
    }
    // A disabled breakpoint shows that word in place of its resolution state. The optional parts
    // are added when they apply, so a plain one ends after its state with "(hit 0 times)".
    for (auto& [id, b] : d_->breakpoints()) {
        std::string s = std::to_string(id) + "  " + b.description() + "  " +
                        (b.enabled ? stateOf(b) : std::string("disabled"));
        if (b.settings.temporary) s += "  once";
        if (!b.settings.condition.empty()) s += "  if " + b.settings.condition;
        if (std::string side = b.conditionSide(); !side.empty()) s += "  [" + side + "]";
        s += "  (hit " + std::to_string(b.hits) + " time" + (b.hits == 1 ? "" : "s") + ")";
        if (b.ignoreCount > 0) s += "  (passes the next " + std::to_string(b.ignoreCount) + " over)";
        out.lines.push_back(s);
    }
}

void Cli::catchCommand(const std::string& args, Block& out) {
    dremdebug::BreakpointSettings settings;
    settings.kind = dremdebug::BreakpointSettings::Kind::exception;
    auto [w, rest] = firstWord(args);
    std::string pattern = args;
    if (w == "caught" || w == "uncaught" || w == "all") {
        // "caught" sets caught alone, "uncaught" sets uncaught alone, and "all" sets both, since
        // each flag is off for just the opposite word. Without one of these words the settings
        // keep their defaults and the whole argument is the pattern.
        settings.caught = w != "uncaught";
        settings.uncaught = w != "caught";
        pattern = rest;
    }
    if (pattern.empty()) {
        out.error = "usage: catch [caught | uncaught | all] <Class or pattern>";
        return;
    }
    settings.className = pattern;
    auto id = d_->add(settings);
    if (fail(out, id)) return;
    const dremdebug::Breakpoint* b = d_->breakpoint(*id);
    out.lines.push_back("Catch " + std::to_string(*id) + ": " + b->description() +
                        (b->resolved ? "" : ", " + stateOf(*b)));
}

void Cli::watch(const std::string& args, Block& out) {
    dremdebug::BreakpointSettings settings;
    settings.kind = dremdebug::BreakpointSettings::Kind::watch;
    auto [w, rest] = firstWord(args);
    std::string target = args;
    if (w == "access" || w == "modification" || w == "all") {
        // Works as in catchCommand: "access" leaves modification off, "modification" leaves access
        // off, and "all" turns both on. With none of them the defaults of the settings hold.
        settings.access = w != "modification";
        settings.modification = w != "access";
        target = rest;
    }
    // The last dot parts the field from the class, so a package may stand in front: "a.b.C.count"
    // watches count in a.b.C.
    auto dot = target.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == target.size()) {
        out.error = "usage: watch [access | modification | all] <Class.field>";
        return;
    }
    settings.className = target.substr(0, dot);
    settings.member = target.substr(dot + 1);
    auto id = d_->add(settings);
    if (fail(out, id)) return;
    const dremdebug::Breakpoint* b = d_->breakpoint(*id);
    out.lines.push_back("Watchpoint " + std::to_string(*id) + ": " + b->description() + ", " + stateOf(*b));
}

// ---- Stepping ----

bool Cli::needThread(Block& out) {
    // Thread number 0 means that none is selected. True lets the command go on; on false the error
    // is already set, and the caller just returns.
    if (thread_ != 0) return true;
    out.error = "no thread is selected (see threads, thread <number>)";
    return false;
}

// The sense is opposite to needThread: true means the command must not go on, hence the pairing
// "!needThread(out) || busy(out)". It guards commands that read frames or step, because a thread
// still inside an evaluation's call that was given up on has no frames to offer. With no thread
// selected it answers false and leaves that case to needThread.
bool Cli::busy(Block& out) {
    std::string call = thread_ == 0 ? std::string() : d_->pendingCall(thread_);
    if (call.empty()) return false;
    out.error = "thread " + threadLabel(thread_) + " still runs " + call +
                ", the call given up on: it is suspended again when the call returns, and until then its frames "
                "cannot be read and it cannot step (run or resume lets the program go on meanwhile)";
    return true;
}

// Runs up to count steps, one after another, each waiting for its stop before the next begins.
// Each has a block of its own, so that its outcome can be judged before it is merged into out.
void Cli::step(proto::StepDepth depth, proto::StepSize size, int count, Block& out) {
    if (!needThread(out) || busy(out)) return;
    for (int i = 0; i < count; ++i) {
        Block one;
        if (fail(one, d_->step(thread_, depth, size))) {
            out.error = one.error;
            out.ended = one.ended;
            return;
        }
        waitForStop(one);
        out.lines.insert(out.lines.end(), one.lines.begin(), one.lines.end());
        out.stop = one.stop;
        out.ended = one.ended;
        // Something other than the step (a breakpoint, the end) ends the count.
        if (one.ended || !one.stop || one.stop->reason != dremdebug::StopReason::step) return;
        // Clears the lines of every step but the last, so "next 3" shows where the third one
        // ended. If a breakpoint stops the second, the return above comes first and that stop is
        // what remains to be read.
        if (i + 1 < count) out.lines.clear();
    }
}

namespace {

// A step count: none is 1.
bool stepCount(const std::string& args, int& n) {
    // Set before the parse so that no argument means one step. "0" and "-2" parse as numbers but
    // are refused by the lower bound, or the command would do nothing without saying so.
    n = 1;
    if (args.empty()) return true;
    return parseInt(args, n) && n >= 1;
}

}  // namespace

void Cli::stepInto(const std::string& args, Block& out) {
    // jdb's step up, and lldb's step out, run to the caller.
    if (args == "up" || args == "out") return step(proto::StepDepth::OUT, proto::StepSize::LINE, 1, out);
    int n = 1;
    if (!stepCount(args, n)) {
        out.error = "usage: step [n | up | out]";
        return;
    }
    step(proto::StepDepth::INTO, proto::StepSize::LINE, n, out);
}

void Cli::stepOver(const std::string& args, Block& out) {
    int n = 1;
    if (!stepCount(args, n)) {
        out.error = "usage: next [n]";
        return;
    }
    step(proto::StepDepth::OVER, proto::StepSize::LINE, n, out);
}

void Cli::stepOut(const std::string& args, Block& out) {
    if (!args.empty()) {
        out.error = "usage: finish";
        return;
    }
    step(proto::StepDepth::OUT, proto::StepSize::LINE, 1, out);
}

void Cli::stepInstruction(const std::string& args, Block& out) {
    int n = 1;
    if (!stepCount(args, n)) {
        out.error = "usage: stepi [n]";
        return;
    }
    // MIN asks for the smallest step, and INTO makes it enter calls, so a stepi on an invoke
    // instruction can land in the called method.
    step(proto::StepDepth::INTO, proto::StepSize::MIN, n, out);
}

void Cli::until(const std::string& args, Block& out) {
    if (!needThread(out) || busy(out)) return;
    int line = 0;
    if (!args.empty() && (!parseInt(args, line) || line <= 0)) {
        out.error = "usage: until [line]";
        return;
    }
    // Without a line the targets are the lines after the current one in this frame, which is what
    // carries the debuggee past a loop's jump back. With a line, they are the places of that line
    // in the same method. Either may be several locations, and all of them go to runTo.
    auto at = args.empty() ? d_->laterLines(thread_, frame_) : d_->lineLocations(thread_, frame_, line);
    if (fail(out, at)) return;
    if (fail(out, d_->runTo(thread_, *at, true))) return;
    waitForStop(out);
}

void Cli::advance(const std::string& args, Block& out) {
    if (!needThread(out) || busy(out)) return;
    std::string where = trim(args);
    if (where.empty() || where.find_first_of(" \t") != std::string::npos) {
        out.error = "usage: advance <line | Class:line | Class.method>";
        return;
    }
    int line = 0;
    // A bare number is a line of the current method and needs no breakpoint. Anything else goes to
    // parseLocation below, so "Nest:13" and "Nest.run" work for other classes too.
    if (parseInt(where, line)) {
        if (line <= 0) {
            out.error = "usage: advance <line | Class:line | Class.method>";
            return;
        }
        auto at = d_->lineLocations(thread_, frame_, line);
        if (fail(out, at)) return;
        if (fail(out, d_->runTo(thread_, *at, true))) return;
        waitForStop(out);
        return;
    }
    // Elsewhere: a breakpoint for this once, which the stop takes away.
    auto settings = parseLocation(where);
    if (fail(out, settings)) return;
    // internal keeps this breakpoint out of the list that restart sets again in a new debuggee.
    settings->internal = true;
    settings->temporary = true;
    auto id = d_->add(*settings);
    if (fail(out, id)) return;
    const dremdebug::Breakpoint* b = d_->breakpoint(*id);
    if (!b->resolved) {
        static_cast<void>(d_->remove(*id));
        out.error = "cannot advance to " + where + ": " + (b->problem.empty() ? "its class is not loaded" : b->problem);
        return;
    }
    // No locations are passed because the breakpoint added above marks the place.
    if (fail(out, d_->runTo(thread_, {}, true))) return;
    waitForStop(out);
    // If something else stopped the debuggee first, such as another breakpoint or the method's
    // return, the temporary breakpoint has not been hit and still exists. It has to go, or a later
    // run would stop there unasked.
    if (d_->breakpoint(*id)) static_cast<void>(d_->remove(*id));
}

void Cli::returnCommand(const std::string& args, Block& out) {
    if (!needThread(out) || busy(out)) return;
    // The value is forced on the top frame of the thread, so a frame selected further out is
    // refused. The message gives the count that leads back: in frame 2 it is "down 2".
    if (frame_ != 0) {
        out.error = "return works on the innermost frame: type down " + std::to_string(frame_) + " first";
        return;
    }
    auto frames = d_->stack(thread_, 0, 1);
    if (fail(out, frames)) return;
    const dremdebug::Location& at = frames->front().place.location;
    auto m = d_->target().method(at.classId, at.methodId);
    if (fail(out, m)) return;
    // Takes what follows the closing parenthesis: "(I)J" gives "J", and "()V" gives "V", the sign
    // of a void method.
    std::string returns = m->signature.substr(m->signature.find(')') + 1);
    dremdebug::Value value = dremdebug::Value::none();
    if (returns == "V") {
        if (!args.empty()) {
            out.error = m->name + " returns nothing (void): type return without a value";
            return;
        }
    } else {
        if (args.empty()) {
            out.error = m->name + " returns " + dremdebug::typeName(returns) + ": type return <value>";
            return;
        }
        // The expression is evaluated for the method's return type and in frame 0, while that
        // frame still exists. A value that does not fit fails here, before anything in the
        // debuggee has been changed.
        auto v = d_->evaluateAs(thread_, 0, args, returns);
        if (fail(out, v)) return;
        value = *v;
    }
    if (fail(out, d_->forceReturn(thread_, value))) return;
    out.lines.push_back(args.empty() ? "Returned from " + m->name + "." : "Returned " + args + " from " + m->name + ".");
    // The forced return is followed by a stop like any other, and waiting for it moves the
    // selection out of the frame that has just gone.
    waitForStop(out);
}

void Cli::pop(const std::string& args, Block& out) {
    if (!args.empty()) {
        out.error = "usage: pop";
        return;
    }
    if (!needThread(out) || busy(out)) return;
    if (fail(out, d_->popFrames(thread_, frame_))) return;
    // The frames have moved up, so the old number would now name a different one. moveFrame then
    // prints the new innermost frame and sets the line for list.
    frame_ = 0;
    out.lines.push_back("Popped; the caller stands at the call again:");
    moveFrame(0, out);
}

void Cli::restart(const std::string& args, Block& out) {
    if (args == "frame") {
        // "restart frame" enters the selected frame's method anew in the same debuggee and waits
        // for the stop that follows; everything below concerns a launch of the whole program.
        if (!needThread(out) || busy(out)) return;
        if (fail(out, d_->restartFrame(thread_, frame_))) return;
        waitForStop(out);
        return;
    }
    if (!args.empty()) {
        out.error = "usage: restart [frame]";
        return;
    }
    if (!program_.launched()) {
        out.error = "only a program that dremdb launched can be restarted";
        return;
    }
    // Breakpoints and displays live on; the new debuggee gets the same ones.
    std::vector<dremdebug::Breakpoint> kept;
    // Copies are taken before the relaunch because the breakpoints are held by the debugger that
    // it replaces. Settings, number, enabled state and ignore count are used again below; hits
    // start anew.
    for (auto& [id, b] : d_->breakpoints()) {
        if (!b.settings.internal) kept.push_back(b);
    }
    bool uncaught = d_->stopsOnUncaught();
    Status s = program_.relaunch();
    if (!s) {
        out.error = "cannot launch again: " + s.message;
        out.ended = !program_.connected();
        return;
    }
    adopt();
    // Forgets where list had got to in the old run, so the next list starts at the new frame's own
    // line.
    listLine_ = -1;
    if (uncaught) static_cast<void>(d_->stopOnUncaught(true));
    out.lines.push_back("Launched again.");
    for (const dremdebug::Breakpoint& b : kept) {
        dremdebug::BreakpointSettings settings = b.settings;
        // Passing the old number keeps what the user knows: breakpoint 4 is still 4 even if 2 and
        // 3 were deleted. One that cannot be set is told and skipped, and the others still follow.
        auto id = d_->add(settings, b.id);
        if (!id) {
            out.lines.push_back("Breakpoint " + std::to_string(b.id) + " cannot be set again: " + id.status().message);
            continue;
        }
        // The enabled state and the ignore count are not part of the settings, so they have to be
        // put back one by one after the add.
        if (!b.enabled) static_cast<void>(d_->setEnabled(*id, false));
        if (b.ignoreCount > 0) static_cast<void>(d_->setIgnoreCount(*id, b.ignoreCount));
    }
    describeStart(out);
}

void Cli::kill(const std::string& args, Block& out) {
    if (!args.empty()) {
        out.error = "usage: kill";
        return;
    }
    program_.detach(true);
    out.lines.push_back("Killed the debuggee.");
    out.ended = true;
}

// Finds a thread by number or by name and gives 0 if there is none or the list cannot be had. A
// number already known wins over a thread whose name consists of the same digits. Among threads of
// equal name the first listed is taken.
std::uint64_t Cli::threadOf(const std::string& which) {
    int n = 0;
    if (parseInt(which, n)) {
        if (std::uint64_t t = d_->threadOfNumber(n); t != 0) return t;
    }
    // The numbers are given as threads are seen, and a name is looked up: list them.
    auto list = d_->threads();
    if (!list) return 0;
    for (const dremdebug::ThreadInfo& t : *list) {
        if (t.name == which || (parseInt(which, n) && t.number == n)) return t.id;
    }
    return 0;
}

void Cli::interruptCommand(const std::string& args, Block& out) {
    std::uint64_t t = thread_;
    if (!args.empty()) {
        t = threadOf(args);
        if (t == 0) {
            out.error = "no thread " + args + " (see threads)";
            return;
        }
    }
    if (t == 0) {
        out.error = "no thread is selected (see threads, thread <number>)";
        return;
    }
    if (fail(out, d_->interrupt(t))) return;
    out.lines.push_back("Interrupted thread " + threadLabel(t) + ": it sees it when it runs on.");
}

// ---- Threads and frames ----

void Cli::threads(const std::string&, Block& out) {
    auto list = d_->threads();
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
    std::uint64_t t = threadOf(args);
    if (t == 0) {
        out.error = "no thread " + args + " (see threads)";
        return;
    }
    thread_ = t;
    // A frame number has meaning within its own thread alone, so a newly selected thread starts at
    // its innermost frame.
    frame_ = 0;
    out.lines.push_back("Current thread: " + threadLabel(t));
}

void Cli::where(const std::string& args, Block& out) {
    std::vector<std::uint64_t> which;
    if (args == "all") {
        auto list = d_->threads();
        if (fail(out, list)) return;
        for (auto& t : *list) which.push_back(t.id);
    } else if (!args.empty()) {
        out.error = "usage: where [all]";
        return;
    } else {
        // The check for a busy thread applies to the selected one alone; with "all", a thread
        // whose frames cannot be read gets a remark in its place.
        if (!needThread(out) || busy(out)) return;
        which.push_back(thread_);
    }
    for (std::uint64_t t : which) {
        auto frames = d_->stack(t);
        if (which.size() > 1) out.lines.push_back("Thread " + threadLabel(t) + ":");
        if (!frames) {
            // With several threads one failure must not hide the other stacks, so it is noted in
            // parentheses and the loop goes on. A lost connection ends the loop, since every
            // further thread would fail too, and for a single thread the failure is the command's
            // own error.
            if (frames.status().lost() || which.size() == 1) {
                fail(out, frames);
                return;
            }
            out.lines.push_back("  (" + frames.status().message + ")");
            continue;
        }
        if (frames->empty()) out.lines.push_back("  (no Java frames)");
        for (std::size_t i = 0; i < frames->size(); ++i) {
            // Both must match, as frame 1 exists in many threads but is selected in one.
            bool current = t == thread_ && static_cast<int>(i) == frame_;
            out.lines.push_back(std::string(current ? "=>" : "  ") + "[" + std::to_string(i) + "] " +
                                (*frames)[i].place.text());
        }
    }
}

// up, down, frame and pop all end here, so the range is checked in one place. frame_ changes after
// the checks alone, and a refused move keeps the selection.
void Cli::moveFrame(int to, Block& out) {
    if (!needThread(out) || busy(out)) return;
    auto count = d_->frameCount(thread_);
    if (fail(out, count)) return;
    // The edges come first because they deserve a plainer message than a number out of range. With
    // three frames, up from frame 2 asks for 3 and is told that it is the outermost already; up 5
    // from frame 0 asks for 5 and gets "no frame 5 (the stack has 3)".
    if (to < 0 && frame_ == 0) {
        out.error = "already at the innermost frame";
        return;
    }
    if (to >= *count && frame_ == *count - 1) {
        out.error = "already at the outermost frame";
        return;
    }
    if (to < 0 || to >= *count) {
        out.error = "no frame " + std::to_string(to) + " (the stack has " + std::to_string(*count) + ")";
        return;
    }
    frame_ = to;
    auto frames = d_->stack(thread_, to, 1);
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
    // Frame 0 is the innermost, so going up towards the callers adds. A negative count is accepted
    // and goes the other way: "up -1" does what "down 1" does.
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
    // Without a number the current frame is selected again, which prints it and brings list back
    // to its line.
    int n = frame_;
    if (!args.empty() && !parseInt(args, n)) {
        out.error = "usage: frame [number]";
        return;
    }
    moveFrame(n, out);
}

void Cli::locals(const std::string& args, Block& out) {
    if (!args.empty()) {
        out.error = "usage: locals";
        return;
    }
    if (!needThread(out) || busy(out)) return;
    auto locals = d_->locals(thread_, frame_);
    if (fail(out, locals)) return;
    // A static method has no this, which shows as a null reference, and the line is left out.
    if (locals->thisObject.bits != 0) {
        auto text = d_->format(locals->thisObject);
        if (fail(out, text)) return;
        out.lines.push_back("this = " + *text);
    }
    if (locals->variables.empty()) out.lines.push_back("No local variables here.");
    for (const dremdebug::Local& l : locals->variables) {
        auto text = d_->format(l.value);
        if (fail(out, text)) return;
        out.lines.push_back(dremdebug::typeName(l.signature) + " " + l.name + " = " + *text);
    }
}

// ---- Values ----

std::string Cli::brief(const dremdebug::Value& v) {
    // Builds the short form for one element, key or value of a collection. A failure goes into the
    // text in angle brackets and not into an error, so that one unreadable element does not spoil
    // the rest of the list.
    auto text = d_->format(v);
    std::string shown = text ? *text : "<" + text.status().message + ">";
    if (!d_->isStructured(v)) return shown;
    auto preview = d_->preview(thread_, v, kPreviewLimit);
    // A failed preview and an absent one are treated alike: the plain text is enough. A boxed 5 is
    // shown as 5 and not as an object followed by 5.
    if (!preview || !*preview) return shown;
    // A boxed number or character reads as its value.
    return dremdebug::isBoxName(d_->typeOf(v)) ? **preview : shown + " " + **preview;
}

void Cli::showValue(const std::string& label, const dremdebug::Evaluated& v, bool hex, Block& out) {
    // Hexadecimal applies to primitive values. Objects, and strings that the expression itself
    // produced, go on as if /x had not been given.
    if (hex && !dremdebug::tag::isObject(v.value.tag) && !v.text) {
        out.lines.push_back(label + " = " + dremdebug::formatHex(v.value));
        return;
    }
    auto text = d_->format(v);
    if (fail(out, text)) return;
    std::string line = label + " = " + *text;
    const dremdebug::Value& x = v.value;
    // Only a thread that an event stopped can run the object's code.
    bool canRun = !v.text && d_->isStructured(x) && x.tag != dremdebug::tag::array && toStringPreviews_ &&
                  thread_ != 0 && d_->pendingCall(thread_).empty() && !d_->running();
    // Everything that must not or need not run code in the debuggee ends here with the plain text:
    // primitives, arrays, strings made by the expression, a setting of off, a running debuggee and
    // a thread still busy with a call given up on. Past this point methods of the object may be
    // called.
    if (!canRun) {
        out.lines.push_back(line);
        return;
    }
    // The arrays a collection's view keeps from the collector are let go
    // once it is shown.
    struct Release {
        // A guard object whose destructor does the release, so that each of the returns below,
        // failures included, lets the views go. It is declared before the collection is read, and
        // so outlives every use of the elements.
        dremdebug::Debugger& d;
        ~Release() { d.releaseViews(); }
    } release{*d_};
    // A failure here is no error: the object is shown below with its toString() preview, as one
    // that is no collection.
    auto logical = d_->logical(thread_, x);
    if (logical && logical->kind != dremdebug::Container::none) {
        out.lines.push_back(line + " size=" + std::to_string(logical->size));
        // Asks for no more than will be printed, so a collection of a million elements costs the
        // reading of 100.
        auto elements = d_->children(logical->elements, 0, std::min(logical->size, kElementsShown));
        if (fail(out, elements)) return;
        for (const dremdebug::Child& c : *elements) {
            // The elements of a map are its entry objects, which are opened here to print "key ->
            // value". An entry that cannot be opened falls through to the line below and is shown
            // as the object it is.
            if (logical->kind == dremdebug::Container::map && d_->isStructured(c.value)) {
                auto entry = d_->entry(thread_, c.value);
                if (entry) {
                    out.lines.push_back("  " + brief(entry->first) + " -> " + brief(entry->second));
                    continue;
                }
            }
            out.lines.push_back("  " + brief(c.value));
        }
        if (logical->size > kElementsShown)
            out.lines.push_back("  ... " + std::to_string(logical->size - kElementsShown) + " more");
        return;
    }
    auto preview = d_->preview(thread_, x, kPreviewLimit);
    if (preview && *preview) line += " " + **preview;
    out.lines.push_back(line);
}

void Cli::print(const std::string& args, Block& out) {
    bool hex = false;
    std::string expression = args;
    // execute has put the format in front of the expression. "/x" is the one format known; another
    // is named in the error, and is not taken for the start of an expression.
    if (args.starts_with("/")) {
        auto [format, rest] = firstWord(args);
        if (format != "/x") {
            out.error = "print knows the format /x (hexadecimal), not " + format;
            return;
        }
        hex = true;
        expression = rest;
    }
    if (expression.empty()) {
        out.error = "usage: print[/x] <expression>";
        return;
    }
    // A thread busy with a call given up on has no frames: classes and
    // their statics can still be read.
    bool busyThread = thread_ != 0 && !d_->pendingCall(thread_).empty();
    // Thread 0 makes the evaluation do without a frame: static fields still work, while locals and
    // this fail.
    auto v = d_->evaluate(busyThread ? 0 : thread_, frame_, expression);
    if (!v && busyThread) {
        // busy is called for its message, not its answer. The error then joins the two reasons:
        // what went wrong in the expression first, and in parentheses why the thread has no
        // frames.
        busy(out);
        out.error = v.status().message + " (" + out.error + ")";
        return;
    }
    if (fail(out, v)) return;
    showValue(expression, *v, hex, out);
}

void Cli::whatis(const std::string& args, Block& out) {
    if (args.empty()) {
        out.error = "usage: whatis <expression>";
        return;
    }
    auto v = d_->evaluate(thread_, frame_, args);
    if (fail(out, v)) return;
    // A value with text is a string built by the evaluation, so its type is known without asking
    // the debuggee.
    out.lines.push_back("type = " + (v->text ? std::string("java.lang.String") : d_->typeOf(v->value)));
}

void Cli::dump(const std::string& args, Block& out) {
    if (!needThread(out)) return;
    auto v = d_->evaluate(thread_, frame_, args);
    if (fail(out, v)) return;
    // Values are formatted without previews here, for the object and its children alike, so dump
    // shows the bare fields even of a class whose toString() or collection view print would
    // prefer.
    auto text = d_->format(*v);
    if (fail(out, text)) return;
    out.lines.push_back(args + " = " + *text);
    auto children = d_->children(v->value, 0, -1);
    if (fail(out, children)) return;
    for (const dremdebug::Child& c : *children) {
        auto t = d_->format(c.value);
        if (fail(out, t)) return;
        out.lines.push_back("  " + c.name + " = " + *t);
    }
}

void Cli::set(const std::string& args, Block& out) {
    std::vector<std::string> w = words(args);
    // The settings are recognised by their exact words and number of words, before assignments. A
    // variable named print can still be set: "print = 3" has three words too, but its second is
    // not tostring, and it goes on to the assignment.
    if (w.size() == 3 && w[0] == "print" && w[1] == "tostring" && (w[2] == "on" || w[2] == "off")) {
        toStringPreviews_ = w[2] == "on";
        out.lines.push_back(std::string("Objects are printed ") +
                            (toStringPreviews_ ? "with a short toString()." : "without their toString()."));
        return;
    }
    if (w.size() == 2 && w[0] == "stop-on-uncaught" && (w[1] == "on" || w[1] == "off")) {
        if (fail(out, d_->stopOnUncaught(w[1] == "on"))) return;
        out.lines.push_back(w[1] == "on" ? "Exceptions that nothing catches stop the debuggee."
                                         : "Exceptions that nothing catches no longer stop the debuggee.");
        return;
    }
    if (args.find('=') == std::string::npos) {
        out.error = "usage: set <variable> [op]= <expression> | set print tostring on|off | set stop-on-uncaught on|off";
        return;
    }
    if (!needThread(out) || busy(out)) return;
    auto stored = d_->assign(thread_, frame_, args);
    if (fail(out, stored)) return;
    auto text = d_->format(*stored);
    if (fail(out, text)) return;
    // Recovers the variable's name for the answer. "a[i] += 2" is cut at the equals sign to "a[i]
    // +", loses the plus in the loop and then the blank. For "x >>>= 1" the loop takes off all
    // three signs.
    std::string target = trim(args.substr(0, args.find('=')));
    // "x +=": the variable without the operator.
    while (!target.empty() && std::string_view("+-*/%&|^<>").find(target.back()) != std::string_view::npos)
        target.pop_back();
    out.lines.push_back(trim(target) + " = " + *text);
}

// ---- Types ----

void Cli::classes(const std::string& args, Block& out) {
    auto names = d_->classes(args);
    if (fail(out, names)) return;
    for (auto& n : *names) out.lines.push_back(n);
    out.lines.push_back(std::to_string(names->size()) + " class(es)");
}

void Cli::methods(const std::string& args, Block& out) {
    auto names = d_->methodsOf(args);
    if (fail(out, names)) return;
    for (auto& n : *names) out.lines.push_back(n);
}

void Cli::fields(const std::string& args, Block& out) {
    auto names = d_->fieldsOf(args);
    if (fail(out, names)) return;
    if (names->empty()) out.lines.push_back("No fields.");
    for (auto& n : *names) out.lines.push_back(n);
}

// ---- Displays ----

void Cli::showDisplay(const Display& d, Block& out) {
    // A display that cannot be evaluated, say because its local is not in scope at this stop,
    // prints the reason in angle brackets. It stays in the list and may work at the next stop.
    std::string label = std::to_string(d.number) + ": " + d.expression;
    auto v = d_->evaluate(thread_, frame_, d.expression);
    if (!v) {
        out.lines.push_back(label + " = <" + v.status().message + ">");
        return;
    }
    // showValue gets a block of its own because it reports failures as an error. Here that would
    // turn the stop, or the command that led to it, into a failed one, so the error is rewritten
    // as a line.
    Block one;
    showValue(label, *v, false, one);
    out.lines.insert(out.lines.end(), one.lines.begin(), one.lines.end());
    if (!one.error.empty()) out.lines.push_back(label + " = <" + one.error + ">");
}

void Cli::showDisplays(Block& out) {
    for (const Display& d : displays_) showDisplay(d, out);
}

void Cli::display(const std::string& args, Block& out) {
    if (args.empty()) {
        if (displays_.empty()) out.lines.push_back("No displays.");
        showDisplays(out);
        return;
    }
    // Checks the syntax alone. A name unknown in this frame is accepted, since it may exist where
    // the debuggee stops next, while a malformed expression would fail at every stop.
    if (auto e = dremdebug::parseExpression(args); !e) {
        fail(out, dremdebug::parseFailure("bad expression", args, e.error()));
        return;
    }
    // Numbers go up and are not given out again after an undisplay, so a number noted earlier
    // cannot come to mean another expression.
    displays_.push_back({nextDisplay_++, args});
    // Shown now too when there is a stop to show it at.
    if (thread_ != 0 && !d_->running()) {
        showDisplay(displays_.back(), out);
        return;
    }
    out.lines.push_back("Display " + std::to_string(displays_.back().number) + ": " + args + " (shown at every stop)");
}

void Cli::undisplay(const std::string& args, Block& out) {
    if (args.empty()) {
        displays_.clear();
        out.lines.push_back("Removed every display.");
        return;
    }
    std::vector<int> numbers;
    for (const std::string& w : words(args)) {
        int n = 0;
        // Every number is checked before the first is removed, so a mistake in one leaves all
        // displays in place.
        if (!parseInt(w, n) || std::none_of(displays_.begin(), displays_.end(), [n](auto& d) { return d.number == n; })) {
            out.error = "no display " + w + " (see info display)";
            return;
        }
        numbers.push_back(n);
    }
    std::erase_if(displays_, [&](const Display& d) {
        return std::find(numbers.begin(), numbers.end(), d.number) != numbers.end();
    });
    out.lines.push_back("Removed display " + trim(args) + ".");
}

// ---- Info, monitors, thread groups ----

void Cli::info(const std::string& args, Block& out) {
    auto [what, rest] = firstWord(args);
    struct Topic {
        // Separated by blanks and searched in the same way as a command's aliases.
        std::string_view names;
        Handler handler;
    };
    static constexpr Topic kTopics[] = {
        {"breakpoints break b watchpoints", &Cli::listBreakpoints},
        {"threads", &Cli::threads},
        {"locals", &Cli::locals},
        {"frame", &Cli::frame},
        {"locks monitors", &Cli::locks},
        {"threadgroups", &Cli::threadgroups},
    };
    // Lists the expressions with their numbers and does not evaluate them, unlike display without
    // an argument. It thus works while the debuggee runs and changes nothing in it.
    if (what == "display") {
        if (!rest.empty()) {
            out.error = "usage: info display";
            return;
        }
        if (displays_.empty()) out.lines.push_back("No displays.");
        for (const Display& d : displays_) out.lines.push_back(std::to_string(d.number) + ": " + d.expression);
        return;
    }
    for (const Topic& t : kTopics) {
        std::string_view n = t.names;
        while (!n.empty()) {
            auto sp = n.find(' ');
            // What follows the topic goes to the handler, which judges it itself: "info frame 2"
            // selects frame 2 just as "frame 2" does, and "info locks x" gets the usage of locks.
            if (n.substr(0, sp) == what) return (this->*t.handler)(rest, out);
            n = sp == std::string_view::npos ? std::string_view() : n.substr(sp + 1);
        }
    }
    out.error = "usage: info <breakpoints | display | threads | locals | frame | locks | threadgroups>";
}

void Cli::locks(const std::string& args, Block& out) {
    if (!args.empty()) {
        out.error = "usage: locks";
        return;
    }
    auto monitors = d_->monitors();
    if (fail(out, monitors)) return;
    if (monitors->empty()) out.lines.push_back("No monitor is held or waited for (by a suspended thread).");
    auto list = [this](const std::vector<std::uint64_t>& threads) {
        std::string s;
        for (std::uint64_t t : threads) s += (s.empty() ? "" : ", ") + threadLabel(t);
        return s;
    };
    for (const dremdebug::MonitorView& m : *monitors) {
        auto text = d_->format(m.object);
        // A monitor whose object cannot be formatted is shown as "?", since who owns it and who
        // waits matters more in finding a deadlock. Owner 0 means that no thread holds it, which
        // is usual while threads are in its wait().
        out.lines.push_back("Monitor " + text.valueOr("?") + ": " +
                            (m.owner == 0 ? std::string("free")
                                          : "owned by thread " + threadLabel(m.owner) + ", entered " +
                                                std::to_string(m.entryCount) + " time" +
                                                (m.entryCount == 1 ? "" : "s")));
        if (!m.entering.empty()) out.lines.push_back("  blocked entering it: " + list(m.entering));
        if (!m.waiting.empty()) out.lines.push_back("  waiting in its wait(): " + list(m.waiting));
    }
}

void Cli::threadgroups(const std::string& args, Block& out) {
    if (!args.empty()) {
        out.error = "usage: threadgroups";
        return;
    }
    auto groups = d_->threadGroups();
    if (fail(out, groups)) return;
    // A std::function and not a plain lambda, because it calls itself for the groups inside a
    // group. Two blanks are added per level: a group at depth 2 is indented by four, and its
    // threads by six.
    std::function<void(const dremdebug::ThreadGroupView&, int)> show = [&](const dremdebug::ThreadGroupView& g,
                                                                           int depth) {
        std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
        out.lines.push_back(indent + "group \"" + g.name + "\"");
        for (std::uint64_t t : g.threads) out.lines.push_back(indent + "  thread " + threadLabel(t));
        for (const auto& child : g.groups) show(child, depth + 1);
    };
    for (const auto& g : *groups) show(g, 0);
}

// ---- Command files, hot code replace ----

void Cli::source(const std::string& args, Block& out) {
    std::string path = trim(args);
    if (path.empty()) {
        out.error = "usage: source <file>";
        return;
    }
    // Stops a file that sources itself, directly or through others, from recursing without end.
    // The eighth nested file still runs and the ninth is refused.
    if (sourceDepth_ >= 8) {
        out.error = "source " + path + ": files source each other too deep";
        return;
    }
    std::ifstream in(path);
    if (!in) {
        out.error = "cannot read " + path;
        return;
    }
    // Raised after the last early return and lowered at the end, which the loop reaches by break,
    // so the count stays balanced.
    ++sourceDepth_;
    std::string line;
    while (std::getline(in, line)) {
        if (trim(line).empty() || trim(line)[0] == '#') continue;
        out.lines.push_back("(dremdb) " + trim(line));
        // Passing true keeps an empty line from repeating a command. The line runs as if typed
        // otherwise, so a run in a file waits for its stop before the next line is read.
        Block b = execute(line, true);
        noteNotices(b);
        out.lines.insert(out.lines.end(), b.lines.begin(), b.lines.end());
        // The last stop is the one that counts for the whole file, while quit and ended, once set,
        // stay set.
        if (b.stop) out.stop = b.stop;
        out.quit = out.quit || b.quit;
        out.ended = out.ended || b.ended;
        // A failing command ends the file, as in gdb.
        if (!b.error.empty()) {
            // With nested files each level adds its own place, the innermost first, so the message
            // reads like a trace from the failing command outwards.
            out.error = b.error + " (in " + path + ", at: " + trim(line) + ")";
            break;
        }
        if (b.quit || b.ended) break;
    }
    --sourceDepth_;
}

// ---- Sources ----

void Cli::sourceLines(const dremdebug::Place& place, int from, int to, int mark, Block& out) {
    std::string path = dremdebug::findSource(sourcePath_, place.className, place.sourceFile);
    if (path.empty()) {
        // A missing source is worth a line when a range was asked for, as by list. For the single
        // line of a stop or a frame nothing is said.
        if (from != to) out.lines.push_back("(no source for " + place.className + " on the source path)");
        return;
    }
    std::vector<std::string> lines = dremdebug::readLines(path);
    // The range is cut to the file: lines -2 to 8 print 1 to 8. A range wholly past the end prints
    // nothing, which list notices by counting lines. A mark outside the range simply marks none.
    from = std::max(from, 1);
    to = std::min<int>(to, static_cast<int>(lines.size()));
    for (int i = from; i <= to; ++i) {
        std::string n = std::to_string(i);
        // Right-aligns numbers in four places: 7 gets three blanks in front and 12345 none.
        n.insert(0, n.size() < 4 ? 4 - n.size() : 0, ' ');
        out.lines.push_back(std::string(i == mark ? "=> " : "   ") + n + "  " + lines[static_cast<std::size_t>(i - 1)]);
    }
}

void Cli::list(const std::string& args, Block& out) {
    dremdebug::Place place;
    int center = -1;
    // A first digit means a line in the source of the selected frame; anything else names a class,
    // since a Java name cannot begin with a digit.
    if (args.empty() || std::isdigit(static_cast<unsigned char>(args[0]))) {
        if (!needThread(out)) return;
        auto frames = d_->stack(thread_, frame_, 1);
        if (fail(out, frames)) return;
        place = frames->at(0).place;
        if (!args.empty() && !parseInt(args, center)) {
            out.error = "usage: list [line | Class:line | Class]";
            return;
        }
        // Goes on from where the last list or stop left off, or takes the frame's own line if
        // there is no such place.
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
        auto found = d_->findClasses(cls);
        if (fail(out, found)) return;
        // The class's own record of its source file helps where the file is not named after the
        // class. Without a loaded class, or without that record, the search has the class name
        // alone to go by.
        if (!found->empty()) place.sourceFile = d_->target().client().sourceFile(found->front().id).valueOr("");
        if (center < 0) center = 6;
    }
    if (center <= 0) {
        out.error = "no line information here";
        return;
    }
    // Compared afterwards to see whether anything was printed. A message about a missing source
    // counts as a line too, so the user gets one explanation and not two.
    int before = out.lines.size();
    sourceLines(place, center - 5, center + 5, place.line, out);
    if (static_cast<int>(out.lines.size()) == before) out.lines.push_back("(no such lines)");
    // The window is 11 lines long, so this centre makes the next list begin right after this one:
    // centre 6 shows 1 to 11, then 17 shows 12 to 22. Enter on an empty line can thus page through
    // a file.
    listLine_ = center + 11;
}

void Cli::sourcepath(const std::string& args, Block& out) {
    // The new folders replace the old ones and are not added to them. Since findSource is given
    // this list at each use, the change counts from the next line shown.
    if (!args.empty()) sourcePath_ = dremdebug::splitPath(args);
    std::string s;
    for (auto& p : sourcePath_) s += (s.empty() ? "" : ":") + p;
    out.lines.push_back("Source path: " + (s.empty() ? std::string("(empty)") : s));
}

void Cli::quit(const std::string& args, Block& out) {
    if (!args.empty()) {
        out.error = "usage: quit";
        return;
    }
    out.quit = true;
}

void Cli::redefine(const std::string& args, Block& out) {
    if (!args.empty()) {
        out.error = "usage: redefine";
        return;
    }
    // Without a record of the class files as they were, there is nothing to tell the changed ones
    // by, so nothing is sent.
    if (!hotSwapOff_.empty()) {
        out.error = "hot code replace is off: the class files could not be noted at the launch (" + hotSwapOff_ + ")";
        return;
    }
    auto done = d_->redefine();
    if (fail(out, done)) return;
    if (done->replaced.empty() && done->refused.empty() && done->notLoaded.empty())
        out.lines.push_back("No class file has changed since the launch.");
    for (const std::string& c : done->replaced) out.lines.push_back("Replaced " + c + ".");
    for (const auto& [c, why] : done->refused) out.lines.push_back("Not replaced " + c + ": " + why);
    for (const std::string& c : done->notLoaded) out.lines.push_back("Not loaded yet, so it loads as it is now: " + c + ".");
    // Frames are named by number and thread so that the user can select them, then pop or restart
    // them. Until that happens they finish in the old code.
    for (const auto& [thread, depth] : done->obsolete) {
        out.lines.push_back("Frame " + std::to_string(depth) + " of thread " + threadLabel(thread) +
                            " still runs the old code: pop it or restart frame to run the new.");
    }
    // An error when something was refused and nothing was replaced. A partial success is no error,
    // which matters in a command file: source goes on after it, but stops when no class went in.
    if (!done->refused.empty() && done->replaced.empty()) out.error = "no class was replaced";
}

}  // namespace dremdb
