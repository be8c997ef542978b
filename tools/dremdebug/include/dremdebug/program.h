// A debugging session from its start to its end: a program launched under
// the agent through our JVM host, an agent reached at host:port, or one
// that connects to a listening debugger.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dremclient/debuggee.h"
#include "dremclient/report.h"
#include "dremclient/session.h"
#include "dremdebug/debugger.h"

namespace dremdebug {

struct Install {
    std::string jvmhost;  // the JVM host program
    std::string agent;    // the agent library
    std::string libDir;   // the transport's and the agent's folder
};

// Our build's layout beside the running program: bin/jvmhost, lib/libdrem.so.
Install findInstall();

struct LaunchSettings {
    std::string mainClass;
    std::vector<std::string> classPath;
    std::vector<std::string> vmArgs;
    std::vector<std::string> args;
    std::string cwd;
};

// Words of a command line split as a POSIX shell splits them, without its
// expansions: blanks separate words; '...' keeps what it holds; "..." keeps
// what it holds but for \" \\ \$ \` (a backslash before anything else stays);
// outside quotes a backslash takes the next character as it is.  An
// unterminated quote or a backslash at the end is refused.
Expected<std::vector<std::string>> splitArguments(std::string_view text);

// The command line that starts the program under the agent, suspended
// before main and listening on a free loopback port.
std::vector<std::string> launchCommand(const Install& install, const LaunchSettings& settings);
// The same with an agent that connects to a debugger listening at host:port
// instead: for a program that some other process starts.
std::vector<std::string> launchCommand(const Install& install, const LaunchSettings& settings,
                                       const std::string& connectTo);

class Program {
public:
    explicit Program(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    ~Program();

    // The debuggee's standard output goes to output, its standard error to
    // errors, line by line.
    Status launch(const Install& install, const LaunchSettings& settings, dremclient::LineSink output,
                  dremclient::LineSink errors, bool threadNotices = false);
    // The launched program ended and launched again as before, with a new
    // debugger (the old one is gone).
    Status relaunch();
    // An agent that listens, whether its program waits for a debugger or
    // runs already.
    Status attach(const dremclient::Address& address, bool threadNotices = false);
    // Waits for an agent started with server=n to connect.
    Status listen(const dremclient::Address& address, std::chrono::milliseconds wait,
                  const dremclient::LineSink& announce, bool threadNotices = false);

    // From another thread while launch waits for the debuggee: ends the
    // debuggee being started, so that launch fails at once.
    void cancel();

    Debugger& debugger() { return *debugger_; }
    dremclient::Session& session() { return session_; }
    bool launched() const { return launched_; }
    // A launched debuggee's output written so far reaches its sink first.
    void drainOutput() {
        if (launched_) debuggee_.drainOutput(std::chrono::milliseconds(500));
    }
    bool connected() const { return debugger_ != nullptr; }

    // The launched debuggee's exit status once it ends (killed after the
    // grace); 0 when it was not launched here.
    int finish(std::chrono::milliseconds grace);
    // Ends the session: a launched debuggee is told to exit (finish then
    // waits for it), an attached one released to run on.
    void detach(bool kill);

private:
    Status begin(bool threadNotices, bool awaitStart);

    std::chrono::milliseconds timeout_;
    dremclient::Session session_;
    std::unique_ptr<Debugger> debugger_;
    dremclient::Debuggee debuggee_;
    bool launched_ = false;
    std::atomic<bool> cancelled_{false};
    struct Launch {
        Install install;
        LaunchSettings settings;
        dremclient::LineSink output, errors;
        bool threadNotices = false;
    };
    std::optional<Launch> lastLaunch_;
};

}  // namespace dremdebug
