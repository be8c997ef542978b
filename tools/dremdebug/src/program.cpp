/*
 * Brings a debuggee under control and lets go of it again. A session is reached in one of three
 * ways: by launching a JVM and connecting to its agent, by connecting to one that already listens,
 * or by waiting for one to connect. All three end in begin, which builds the Debugger on the
 * shared session_. The launched_ flag records whether the process is ours, and it decides whether
 * finish waits for it and whether detach may kill it.
 */
#include "dremdebug/program.h"

#include <algorithm>

#include "install_md.h"

namespace dremdebug {

// Expects the programs in one folder and the libraries in lib beside it: from /opt/x/bin the agent
// is looked for in /opt/x/bin/../lib.
Install findInstall() {
    std::string bin = md::programDirectory();
    std::string root = bin.empty() ? std::string(".") : bin + "/..";
    return Install{bin + "/jvmhost", root + "/lib/" + md::agentFileName(), root + "/lib"};
}

// Splits much like a shell but expands nothing: a "b c"d gives the two words a and b cd. On
// failure error is set, and out may already hold the words before the faulty one.
bool splitArguments(std::string_view text, std::vector<std::string>& out, std::string& error) {
    out.clear();
    std::string word;
    bool inWord = false;  // "" is a word of its own
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            if (inWord) out.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        // Set before the character is looked at, so that a pair of quotes with nothing between
        // them still counts as a word.
        inWord = true;
        if (c == '\\') {
            if (++i == text.size()) {
                error = "a backslash at the end of the text";
                return false;
            }
            word += text[i];
        } else if (c == '\'') {
            std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos) {
                error = "no closing ' for the one at column " + std::to_string(i + 1);
                return false;
            }
            word.append(text.substr(i + 1, close - i - 1));
            // Leaves i on the closing quote; the loop's own increment then steps past it.
            i = close;
        } else if (c == '"') {
            std::size_t open = i;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                // Inside double quotes a backslash disappears only before one of these four
                // characters, so "C:\dir" keeps its backslash. The bounds test stops a final
                // backslash from reading past the end.
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos)
                    ++i;
                word += text[i];
            }
            if (i == text.size()) {
                error = "no closing \" for the one at column " + std::to_string(open + 1);
                return false;
            }
        } else {
            word += c;
        }
    }
    // The last word has no blank after it to push it.
    if (inWord) out.push_back(std::move(word));
    return true;
}

// The order matters: options for the JVM must stand before the main class, since what follows it
// goes to the program.
std::vector<std::string> launchCommand(const Install& install, const LaunchSettings& settings) {
    std::vector<std::string> argv = {install.jvmhost};
    argv.insert(argv.end(), settings.vmArgs.begin(), settings.vmArgs.end());
    argv.push_back("-Dzeph.boot.library.path=" + install.libDir);
    // Port 0 lets the system choose a free port, so several debuggees can run side by side; launch
    // gets the real address from waitListening.
    argv.push_back("-agentpath:" + install.agent + "=transport=netwire,server=y,suspend=y,address=127.0.0.1:0");
    if (!settings.classPath.empty()) {
        std::string cp;
        for (const std::string& p : settings.classPath) cp += (cp.empty() ? "" : md::pathSeparator()) + p;
        argv.push_back("-cp");
        argv.push_back(cp);
    }
    argv.push_back(settings.mainClass);
    argv.insert(argv.end(), settings.args.begin(), settings.args.end());
    return argv;
}

// A JVM's start (to its agent listening, and to its start event) is no
// command: it gets at least this long, whatever bounds the commands.
constexpr std::chrono::milliseconds kStartTimeout{30000};

Program::Program(std::chrono::milliseconds timeout) : timeout_(timeout), session_(timeout) {}

// Ends a debuggee we launched; one that was only attached to is released and runs on.
Program::~Program() { detach(true); }

Result Program::begin(bool threadNotices) {
    debugger_ = std::make_unique<Debugger>(session_);
    debugger_->setThreadNotices(threadNotices);
    Result r = debugger_->start(std::max(timeout_, kStartTimeout));
    // A debugger that failed to start is dropped, so detach will not send commands through it.
    if (!r.ok()) debugger_.reset();
    return r;
}

Result Program::launch(const Install& install, const LaunchSettings& settings, dremclient::LineSink output,
                       bool threadNotices) {
    if (settings.mainClass.empty()) return Result::fail("no main class to launch");
    std::string error;
    if (!debuggee_.start(launchCommand(install, settings), true, error, settings.cwd))
        return Result::fail("cannot start " + install.jvmhost + ": " + error);
    // Set as soon as the process exists, so that detach and the destructor still end it when a
    // later step fails.
    launched_ = true;
    dremclient::Address address;
    if (!dremclient::waitListening(debuggee_, std::max(timeout_, kStartTimeout), output, address, error)) {
        int status = 0;
        // A JVM that died during its start explains the failure better by its exit status, so it
        // gets two seconds to end.
        if (debuggee_.wait(std::chrono::milliseconds(2000), status))
            return Result::fail(error + " (it ended with status " + std::to_string(status) + ")");
        return Result::fail(error);
    }
    // Must follow waitListening, which still needs the sink that is moved away here.
    debuggee_.forwardOutput(std::move(output));
    if (Error e = session_.open(address.host, address.port)) return Result::from(e);
    return begin(threadNotices);
}

Result Program::attach(const dremclient::Address& address, bool threadNotices) {
    if (Error e = session_.open(address.host, address.port)) return Result::from(e);
    return begin(threadNotices);
}

Result Program::listen(const dremclient::Address& address, std::chrono::milliseconds wait,
                       const dremclient::LineSink& announce, bool threadNotices) {
    dremwire::Listener listener;
    if (dremwire::Status s = listener.listen(address.host, address.port); !s.ok())
        return Result::fail("cannot listen: " + s.message);
    // Announced before the blocking accept, with the port really bound, which the user needs when
    // the requested port was 0.
    if (announce)
        announce("Listening for the debuggee at " + (address.host.empty() ? std::string("127.0.0.1") : address.host) +
                 ":" + std::to_string(listener.port()));
    if (dremwire::Status s = listener.accept(session_.connection(), wait); !s.ok())
        return Result::fail("no debuggee connected: " + s.message);
    return begin(threadNotices);
}

int Program::finish(std::chrono::milliseconds grace) {
    if (!launched_) return 0;
    int status = 0;
    // Gives the process the grace period to end by itself, then kills it and waits once more to
    // collect its status.
    if (!debuggee_.wait(grace, status)) {
        debuggee_.kill();
        debuggee_.wait(std::chrono::milliseconds(1000), status);
    }
    // With the process gone, a later detach or the destructor must not try to kill it.
    launched_ = false;
    session_.close();
    return status;
}

void Program::detach(bool kill) {
    // Commands are sent only while there is a live debuggee to answer them. The result of exit is
    // not needed, because the kill below ends the process in either case.
    if (debugger_ && session_.isOpen() && !debugger_->ended()) {
        if (kill && launched_) {
            debugger_->target().exit(1);
        } else {
            session_.dispose();
        }
    }
    session_.close();
    if (launched_ && kill) debuggee_.kill();
}

}  // namespace dremdebug
