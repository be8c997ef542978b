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

Expected<std::vector<std::string>> splitArguments(std::string_view text) {
    std::vector<std::string> out;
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
        inWord = true;
        if (c == '\\') {
            if (++i == text.size()) return Status::refused("a backslash at the end of the text");
            word += text[i];
        } else if (c == '\'') {
            std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos)
                return Status::refused("no closing ' for the one at column " + std::to_string(i + 1));
            word.append(text.substr(i + 1, close - i - 1));
            i = close;
        } else if (c == '"') {
            std::size_t open = i;
            for (++i; i < text.size() && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos)
                    ++i;
                word += text[i];
            }
            if (i == text.size())
                return Status::refused("no closing \" for the one at column " + std::to_string(open + 1));
        } else {
            word += c;
        }
    }
    if (inWord) out.push_back(std::move(word));
    return out;
}

std::vector<std::string> launchCommand(const Install& install, const LaunchSettings& settings) {
    return launchCommand(install, settings, "");
}

std::vector<std::string> launchCommand(const Install& install, const LaunchSettings& settings,
                                       const std::string& connectTo) {
    std::vector<std::string> argv = {install.jvmhost};
    argv.insert(argv.end(), settings.vmArgs.begin(), settings.vmArgs.end());
    argv.push_back("-Dzeph.boot.library.path=" + install.libDir);
    argv.push_back("-agentpath:" + install.agent + "=transport=netwire," +
                   (connectTo.empty() ? "server=y,suspend=y,address=127.0.0.1:0" : "server=n,suspend=y,address=" + connectTo));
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

// The debuggee, if launched here, is killed with its handle.
Program::~Program() { detach(true); }

Status Program::begin(bool threadNotices, bool awaitStart) {
    debugger_ = std::make_unique<Debugger>(session_);
    debugger_->setThreadNotices(threadNotices);
    Status s = debugger_->start(std::max(timeout_, kStartTimeout), awaitStart);
    if (!s) debugger_.reset();
    return s;
}

void Program::cancel() {
    cancelled_ = true;
    debuggee_.interrupt();
}

Status Program::launch(const Install& install, const LaunchSettings& settings, dremclient::LineSink output,
                       dremclient::LineSink errors, bool threadNotices) {
    if (settings.mainClass.empty()) return Status::refused("no main class to launch");
    lastLaunch_ = Launch{install, settings, output, errors, threadNotices};
    if (Status s = debuggee_.start(launchCommand(install, settings), {.input = true, .errors = true}, settings.cwd); !s)
        return s.within("cannot start " + install.jvmhost);
    launched_ = true;
    // A cancel before the process existed has nothing to end but this.
    if (cancelled_) debuggee_.interrupt();
    auto address = dremclient::waitListening(debuggee_, std::max(timeout_, kStartTimeout), output);
    if (!address) {
        if (std::optional<int> status = debuggee_.wait(std::chrono::milliseconds(2000)))
            return {address.status().outcome,
                    address.status().message + " (it ended with status " + std::to_string(*status) + ")"};
        return address.status();
    }
    debuggee_.forwardOutput(std::move(output), std::move(errors));
    if (Status s = session_.open(address->host, address->port); !s) return s;
    return begin(threadNotices, true);
}

Status Program::relaunch() {
    if (!lastLaunch_) return Status::refused("the program was not launched here");
    detach(true);
    finish(std::chrono::milliseconds(5000));
    debugger_.reset();
    Launch again = *lastLaunch_;
    return launch(again.install, again.settings, again.output, again.errors, again.threadNotices);
}

Status Program::attach(const dremclient::Address& address, bool threadNotices) {
    if (Status s = session_.open(address.host, address.port); !s) return s;
    // A start event comes only to a debugger that its program waited for.
    return begin(threadNotices, false);
}

Status Program::listen(const dremclient::Address& address, std::chrono::milliseconds wait,
                       const dremclient::LineSink& announce, bool threadNotices) {
    dremwire::Listener listener;
    if (Status s = listener.listen(address.host, address.port); !s) return s.within("cannot listen");
    if (announce)
        announce("Listening for the debuggee at " + (address.host.empty() ? std::string("127.0.0.1") : address.host) +
                 ":" + std::to_string(listener.port()));
    if (Status s = listener.accept(session_.connection(), wait); !s) return s.within("no debuggee connected");
    // An agent that connects at its start reports it.
    return begin(threadNotices, true);
}

int Program::finish(std::chrono::milliseconds grace) {
    if (!launched_) return 0;
    std::optional<int> status = debuggee_.wait(grace);
    if (!status) {
        debuggee_.kill();
        status = debuggee_.wait(std::chrono::milliseconds(1000));
    }
    launched_ = false;
    session_.close();
    return status.value_or(0);
}

void Program::detach(bool kill) {
    if (debugger_ && session_.isOpen() && !debugger_->ended()) {
        // The session ends either way: a refusal changes nothing now.
        if (kill && launched_) {
            static_cast<void>(session_.exit(1));
        } else {
            static_cast<void>(session_.dispose());
        }
    }
    session_.close();
}

}  // namespace dremdebug
