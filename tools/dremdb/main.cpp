// dremdb: the command-line debugger.  It launches a Java program under the
// agent through our JVM host (suspended before main), attaches to an agent
// at host:port, or listens for an agent started with server=n; then it
// reads commands from the terminal (with line editing, history and
// completion) or, when standard input is no terminal, one per line from it.
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "console.h"
#include "dremdebug/source.h"

namespace {

constexpr const char* kUsage =
    "usage: dremdb [options] <main class> [arguments...]   launch a program under the agent\n"
    "       dremdb [options] --attach <host:port>          attach to an agent listening there\n"
    "       dremdb [options] --listen <[host:]port>        wait for an agent started with server=n\n"
    "                                                    (port 0: a free one, which is printed)\n"
    "options:\n"
    "  -cp, --classpath <path>   the program's class path (launch)\n"
    "  --vm-arg <option>         a JVM option for the launched program (repeatable)\n"
    "  --cwd <folder>            the launched program's working folder\n"
    "  --sourcepath <path>       folders of the sources (default: the class path and .)\n"
    "  --json                    one JSON object per command result and per event\n"
    "  --timeout <ms>            bound of each command to the agent (default 10000)\n"
    "  -x <file>                 runs the file's commands first (repeatable)\n"
    "  --no-stop-on-uncaught     exceptions that nothing catches do not stop the debuggee\n"
    "  --jvmhost <program>, --agent <library>   other than the ones beside dremdb\n"
    "Commands are read from standard input when it is no terminal; type help for them.\n";

// Set by the SIGINT handler and taken with exchange(false), which reads and clears in one step, so
// one Ctrl-C acts once: either in the callback given to the Cli or in the console's idle callback,
// whichever asks first.
std::atomic<bool> interrupted{false};

// Only stores the flag, since little else may be done inside a signal handler; suspending the
// debuggee or dropping the typed line happens later, where the flag is polled.
void onInterrupt(int) { interrupted = true; }

using Json = nlohmann::json;

// The JSON "reason" values: clients match on these texts, so they must stay stable. The views
// point at string literals and never dangle.
std::string_view reasonName(dremdebug::StopReason reason) {
    switch (reason) {
        case dremdebug::StopReason::breakpoint: return "breakpoint";
        case dremdebug::StopReason::step: return "step";
        case dremdebug::StopReason::exception: return "exception";
        case dremdebug::StopReason::watch: return "watch";
        case dremdebug::StopReason::pause: return "pause";
        case dremdebug::StopReason::entry: return "entry";
    }
    // Reached only by a value outside the cases above. The switch has no default, so a compiler
    // can warn when a new reason lacks a case.
    return "pause";
}

// Asks the debugger for the thread's name and number at the time of writing. A name that can't be
// had becomes "", so the key is present in every stop.
Json stopJson(dremdebug::Debugger& d, const dremdebug::Stop& s) {
    std::string name = d.threadName(s.thread).valueOr("");
    return {{"reason", std::string(reasonName(s.reason))},
            {"thread", d.threadNumber(s.thread)},
            {"threadName", name},
            {"class", s.place.className},
            {"method", s.place.method},
            {"file", s.place.sourceFile},
            {"line", s.place.line},
            {"breakpoint", s.breakpoint},
            {"detail", s.detail}};
}

// Everything the session prints to standard output after launch goes through here. The mutex keeps
// lines whole when the debuggee's output callbacks and the command loop write at the same time; it
// also guards holding and held. json is set before the program starts and not changed afterwards.
struct Output {
    std::mutex lock;
    bool json = false;
    bool holding = false;
    // One list for both streams, so their lines keep the order in which they arrived.
    std::vector<std::pair<bool, std::string>> held;  // the line, and whether it is of standard error

    void line(const std::string& text) {
        std::lock_guard<std::mutex> g(lock);
        std::cout << text << std::endl;
    }
    void object(const Json& j) {
        std::lock_guard<std::mutex> g(lock);
        // Indent -1 keeps the object on one line, which is what lets a reader split the output by
        // lines. The replace handler matters because a debuggee can print any bytes: invalid UTF-8
        // becomes a replacement character where the default handler would throw.
        std::cout << j.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    }
    // A line the debuggee wrote to one of its streams, which goes to ours of the same kind.
    void program(const std::string& text, bool error) {
        // Must come before the lock: object() takes the same mutex, which is not recursive, so
        // locking first would deadlock. JSON output is also never held back.
        if (json) {
            object({{"event", "output"}, {"stream", error ? "stderr" : "stdout"}, {"text", text}});
            return;
        }
        std::lock_guard<std::mutex> g(lock);
        if (holding) {
            held.emplace_back(error, text);
        } else {
            (error ? std::cerr : std::cout) << text << std::endl;
        }
    }
    // While the user types, the program's lines wait for the console to
    // show them above the prompt, instead of breaking up the line typed.
    void hold(bool on) {
        std::lock_guard<std::mutex> g(lock);
        holding = on;
        // Switching off prints whatever came after the last takeHeld(), which would otherwise stay
        // unseen until the next prompt.
        if (on) return;
        for (const auto& [error, l] : held) (error ? std::cerr : std::cout) << l << "\n";
        std::cout.flush();
        std::cerr.flush();
        held.clear();
    }
    // Lines to show above the prompt: on a terminal both streams are the terminal.
    std::vector<std::string> takeHeld() {
        // Leaves holding on, so later lines gather for the next call.
        std::lock_guard<std::mutex> g(lock);
        std::vector<std::string> lines;
        for (auto& [error, l] : held) lines.push_back(std::move(l));
        held.clear();
        return lines;
    }
    // The command as typed, before what it leads to, in the non-interactive text form.
    void echo(const std::string& command) {
        std::lock_guard<std::mutex> g(lock);
        std::cout << "(dremdb) " << command << std::endl;
    }
    // In JSON, "ok" means that the block has no error, and "error" and "stop" appear only when
    // there is one. In text the stop is not printed separately; the block's lines have to describe
    // it. The error goes to standard output after the lines, so the two stay in order.
    void block(dremdebug::Debugger& d, const std::string& command, const dremdb::Block& b) {
        if (json) {
            Json j = {{"command", command}, {"ok", b.error.empty()}, {"output", b.lines}};
            if (!b.error.empty()) j["error"] = b.error;
            if (b.stop) j["stop"] = stopJson(d, *b.stop);
            object(j);
            return;
        }
        std::lock_guard<std::mutex> g(lock);
        for (const std::string& l : b.lines) std::cout << l << "\n";
        if (!b.error.empty()) std::cout << "error: " << b.error << "\n";
        std::cout.flush();
    }
};

// Moves i onto the value, so the caller's loop then steps past it. The value may itself begin with
// a dash, which "--vm-arg -Xmx1g" needs. As the last argument an option has no value: false is
// returned and out keeps what it had.
bool takeValue(int& i, int argc, char** argv, std::string& out) {
    if (i + 1 >= argc) return false;
    out = argv[++i];
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    dremdebug::LaunchSettings settings;
    dremdebug::Install install = dremdebug::findInstall();
    std::string attach, listen, sourcepath, classpath, text;
    bool json = false;
    bool sourcepathGiven = false;
    bool stopOnUncaught = true;
    std::vector<std::string> commandFiles;
    std::chrono::milliseconds timeout{10000};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Some branches below store the text even when takeValue failed; that does no harm,
        // because the check of ok at the end of the loop returns before anything uses it.
        bool ok = true;
        if (a == "-cp" || a == "--classpath" || a == "-classpath")
            ok = takeValue(i, argc, argv, classpath);
        else if (a == "--vm-arg")
            ok = takeValue(i, argc, argv, text), settings.vmArgs.push_back(text);
        else if (a == "--cwd")
            ok = takeValue(i, argc, argv, settings.cwd);
        else if (a == "--sourcepath" || a == "-sourcepath")
            ok = takeValue(i, argc, argv, sourcepath), sourcepathGiven = true;
        else if (a == "--attach")
            ok = takeValue(i, argc, argv, attach);
        else if (a == "--listen")
            ok = takeValue(i, argc, argv, listen);
        else if (a == "--jvmhost")
            ok = takeValue(i, argc, argv, install.jvmhost);
        else if (a == "--agent")
            ok = takeValue(i, argc, argv, install.agent);
        else if (a == "--json")
            json = true;
        else if (a == "--no-stop-on-uncaught")
            stopOnUncaught = false;
        else if (a == "-x")
            ok = takeValue(i, argc, argv, text), commandFiles.push_back(text);
        else if (a == "--timeout") {
            ok = takeValue(i, argc, argv, text);
            // Text without leading digits converts to 0, so "abc" is refused by the v > 0 test
            // just as "0" and "-5" are.
            long v = ok ? std::strtol(text.c_str(), nullptr, 10) : 0;
            ok = ok && v > 0;
            timeout = std::chrono::milliseconds(v);
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (!a.empty() && a[0] == '-') {
            std::cerr << "dremdb: unknown option " << a << "\n" << kUsage;
            return 2;
        } else {
            // The first argument without a dash ends dremdb's own options; the rest belong to the
            // program, dashes included. In "dremdb -cp a Main -x 1" the class is Main and its
            // arguments are "-x" and "1", not a command file.
            settings.mainClass = a;
            settings.args.assign(argv + i + 1, argv + argc);
            break;
        }
        if (!ok) {
            std::cerr << "dremdb: " << a << " needs a value\n" << kUsage;
            return 2;
        }
    }
    // Each filled setting counts as 1, and exactly one way to start is allowed: "--attach host:1
    // Main" gives 2 and no arguments give 0, and both print the usage.
    int modes = !settings.mainClass.empty() + !attach.empty() + !listen.empty();
    if (modes != 1) {
        std::cerr << kUsage;
        return 2;
    }
    settings.classPath = dremdebug::splitPath(classpath);
    std::vector<std::string> sources = sourcepathGiven ? dremdebug::splitPath(sourcepath) : settings.classPath;
    if (!sourcepathGiven) sources.push_back(settings.cwd.empty() ? "." : settings.cwd);

    // Declared before program and so destroyed after it: the callbacks passed to launch and listen
    // hold a reference to it.
    Output out;
    out.json = json;
    // Writing to a closed pipe or socket now fails with an error code; by default the signal would
    // end dremdb on the spot, without the shutdown at the end of main.
    std::signal(SIGPIPE, SIG_IGN);
    dremdebug::Program program(timeout);
    dremdebug::Status started;
    if (!settings.mainClass.empty()) {
        started = program.launch(
            install, settings, [&out](const std::string& l) { out.program(l, false); },
            [&out](const std::string& l) { out.program(l, true); });
    } else {
        const std::string& where = attach.empty() ? listen : attach;
        std::string full =
            where.find(':') == std::string::npos && where.find(']') == std::string::npos ? "127.0.0.1:" + where : where;
        // A listener may take any free port; it says which.
        auto address = dremclient::parseAddress(full, !listen.empty());
        if (!address) {
            std::cerr << "dremdb: " << address.status().message << "\n";
            return 2;
        }
        started = attach.empty() ? program.listen(*address, std::chrono::minutes(10),
                                                  [&out](const std::string& l) { out.line(l); })
                                 : program.attach(*address);
    }
    if (!started) {
        if (json)
            out.object({{"event", "failed"}, {"error", started.message}});
        else
            std::cerr << "dremdb: " << started.message << "\n";
        // A failed start must not look like success: a launched process that ended with 0 gives 1
        // here, while one that ended with 3 gives 3.
        return program.launched() ? std::max(1, program.finish(std::chrono::milliseconds(2000))) : 1;
    }

    dremdb::Cli cli(program, sources);
    // Standard input decides, not standard output. Without a terminal there is no console and no
    // handler for Ctrl-C, which then keeps its default effect of ending dremdb.
    bool interactive = ::isatty(0) != 0;
    if (interactive) {
        std::signal(SIGINT, onInterrupt);
        cli.setInterrupt([] { return interrupted.exchange(false); });
    }
    // As terminal Java debuggers do: an exception that nothing catches stops the program.
    if (stopOnUncaught) {
        // A refusal is only reported; the session goes on without these stops.
        if (dremdebug::Status s = program.debugger().stopOnUncaught(true); !s)
            out.line("Exceptions that nothing catches will not stop the debuggee: " + s.message);
    }
    {
        dremdb::Block start;
        cli.describeStart(start);
        if (json)
            out.object({{"event", "started"}, {"output", start.lines}});
        else
            for (auto& l : start.lines) out.line(l);
    }

    // Declared after cli, which the completer refers to, so it is destroyed first. Its destructor
    // writes the history file, which is why main must leave by returning and not through exit().
    std::unique_ptr<dremdb::Console> console;
    if (interactive) {
        console = std::make_unique<dremdb::Console>([&cli](const std::string& line, const std::string& word) {
            // line is the text before the word being completed. With "  print " the search for a
            // blank starts at 2 and finds 7, leaving "  print", and the erase below strips the
            // indent. A blank line leaves first empty.
            std::string first = line.substr(0, line.find_first_of(" \t", line.find_first_not_of(" \t")));
            first.erase(0, first.find_first_not_of(" \t"));
            // Expressions after these, class names after the others.
            static const std::vector<std::string> takeExpressions = {
                "print", "p", "eval", "call", "display", "set", "dump", "whatis", "return", "condition", "print/x"};
            bool expression = std::find(takeExpressions.begin(), takeExpressions.end(), first) != takeExpressions.end();
            // Nothing but blanks before the word means that the word is the command itself.
            std::vector<std::string> names = line.find_first_not_of(" \t") == std::string::npos
                                                 ? dremdb::Cli::commandNames()
                                             : expression ? cli.expressionCompletions(word)
                                                          : cli.classNames();
            std::vector<std::string> found;
            for (auto& n : names) {
                if (n.starts_with(word)) found.push_back(n);
            }
            return found;
        });
    }

    // These two choose the ending below: ended means the debuggee is gone and its exit status is
    // reported, quit means the user left while it was still there.
    bool ended = false, quit = false;
    for (const std::string& file : commandFiles) {
        if (ended || quit) break;
        // Goes through the source command, so a file given with -x behaves like one sourced at the
        // prompt. A quit or the debuggee's end in one file skips the remaining files and the
        // prompt.
        std::string command = "source " + file;
        if (!interactive && !json) out.echo(command);
        dremdb::Block b = cli.execute(command);
        out.block(program.debugger(), command, b);
        ended = b.ended;
        quit = b.quit;
    }
    while (!ended && !quit) {
        // Events are drained before each read, so they appear ahead of the next command's output,
        // and a debuggee that has already gone ends the loop without waiting for another line.
        dremdb::Block events = cli.pollEvents();
        if (!events.lines.empty()) out.block(program.debugger(), "", events);
        if (events.ended) {
            ended = true;
            break;
        }
        std::string line;
        if (console) {
            // A Ctrl-C that came since the last command finished is for this
            // prompt: clearing the flag here would lose one typed just as
            // the prompt comes back.
            // The program's output, a stop or the end that comes while the
            // user types is shown at once.
            out.hold(true);
            // The callback runs inside read(), on this thread, whenever about 50 ms pass without a
            // key, so it never overlaps with cli.execute().
            std::optional<std::string> got = console->read("(dremdb) ", [&cli, &ended, &out] {
                dremdb::Block meanwhile = cli.pollEvents();
                bool discard = false;
                // Ctrl-C at the prompt suspends a running debuggee, else drops the line typed.
                if (interrupted.exchange(false) && !cli.interruptRunning(meanwhile)) discard = true;
                // The program's own lines come first and the events after them, so output reads as
                // leading up to the stop.
                dremdb::Console::Meanwhile m{out.takeHeld(), meanwhile.ended, discard};
                m.lines.insert(m.lines.end(), meanwhile.lines.begin(), meanwhile.lines.end());
                if (!meanwhile.error.empty()) m.lines.push_back("error: " + meanwhile.error);
                ended = meanwhile.ended;
                return m;
            });
            // From here until the next prompt the program's output is printed directly, also while
            // a command waits for a stop.
            out.hold(false);
            // read() gives nullopt both for the debuggee's end and for the end of input; ended,
            // set by the callback, tells them apart and picks the right ending.
            if (ended) break;
            if (!got) break;
            line = *got;
        } else if (!std::getline(std::cin, line)) {
            // The end of piped commands leaves both flags false, so the session closes as quit
            // does.
            break;
        }
        // An empty line runs the last step, next, continue or list again.
        if (!interactive && !json) out.echo(line);
        dremdb::Block b = cli.execute(line);
        out.block(program.debugger(), line, b);
        ended = b.ended;
        quit = b.quit;
    }

    if (!ended) {
        // quit, or the end of the commands: a launched debuggee ends with
        // the session, an attached one runs on.
        program.detach(true);
        // Called after the detach for its wait and cleanup. The status is dropped because the user
        // ended the session, and dremdb itself then succeeds with 0.
        int status = program.finish(std::chrono::milliseconds(5000));
        (void)status;
        if (json)
            out.object({{"event", "detached"}});
        else
            out.line("Session ended.");
        return 0;
    }
    int status = program.finish(std::chrono::milliseconds(10000));
    if (json) {
        out.object({{"event", "exited"}, {"status", status}});
    } else {
        // The short sentence is for a session that was attached or listening and got status 0; in
        // the other cases the number is shown.
        out.line(program.launched() || status != 0 || !settings.mainClass.empty()
                     ? "The debuggee ended with exit status " + std::to_string(status) + "."
                     : "The debuggee ended.");
    }
    // The debuggee's status becomes dremdb's own, so a script sees the result as if it had run the
    // program directly.
    return status;
}
