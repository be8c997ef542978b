#include "dremclient/report.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "dremclient/session.h"

namespace dremclient {
namespace {

// The whole text has to be digits: "80x" stops short of the end, "-1" does not parse as unsigned,
// and "70000" parses but is over 65535. port is written only on success.
bool parsePort(std::string_view text, std::uint16_t& port, bool anyPort) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || (value == 0 && !anyPort) ||
        value > 65535)
        return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

std::string hexId(std::uint64_t id) {
    // "0x", up to 16 hex digits and the terminator take 19 bytes.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(id));
    return buffer;
}

// Names are looked up one object at a time; these answers leave that one
// object unnamed instead of ending the report: a set the agent does not
// serve yet, and an object that died since it was listed.
constexpr std::uint16_t kNameErrorsShown[] = {error::notImplemented, error::invalidObject, error::invalidThread,
                                              error::invalidThreadGroup};

bool nameErrorShown(const Status& s) {
    return s.outcome == Outcome::errorReply &&
           std::find(std::begin(kNameErrorsShown), std::end(kNameErrorsShown), s.code) != std::end(kNameErrorsShown);
}

using NameLookup = Expected<std::string> (Session::*)(std::uint64_t);

Status printNamed(Session& session, NameLookup lookup, const char* what, const std::vector<std::uint64_t>& ids,
                  const LineSink& out) {
    for (std::uint64_t id : ids) {
        auto name = (session.*lookup)(id);
        if (name) {
            out("  " + *name);
        } else if (nameErrorShown(name.status())) {
            out(std::string("  ") + what + " " + hexId(id) + " (no name: " + describeError(name.status().code) + ")");
        } else {
            return name.status();
        }
    }
    return {};
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

Status report(Session& session, const LineSink& out) {
    auto v = session.version();
    if (!v) return v.status();
    out("Version:");
    std::size_t start = 0;
    while (start <= v->description.size()) {
        std::size_t nl = v->description.find('\n', start);
        if (nl == std::string::npos) nl = v->description.size();
        out("  " + v->description.substr(start, nl - start));
        start = nl + 1;
    }
    out("  protocol version " + std::to_string(v->major) + "." + std::to_string(v->minor));
    out("  VM version " + v->vmVersion);
    out("  VM name " + v->vmName);

    auto s = session.idSizes();
    if (!s) return s.status();
    out("ID sizes: field " + std::to_string(s->fieldId) + ", method " + std::to_string(s->methodId) + ", object " +
        std::to_string(s->objectId) + ", reference type " + std::to_string(s->referenceTypeId) + ", frame " +
        std::to_string(s->frameId));

    auto threads = session.allThreads();
    if (!threads) return threads.status();
    out("Threads: " + std::to_string(threads->size()));
    if (Status e = printNamed(session, &Session::threadName, "thread", *threads, out); !e) return e;

    auto groups = session.topLevelThreadGroups();
    if (!groups) return groups.status();
    out("Top-level thread groups: " + std::to_string(groups->size()));
    if (Status e = printNamed(session, &Session::threadGroupName, "thread group", *groups, out); !e) return e;

    auto classes = session.allClasses();
    if (!classes) return classes.status();
    out("Loaded classes: " + std::to_string(classes->size()));

    auto paths = session.classPaths();
    if (!paths) return paths.status();
    out("Base directory: " + paths->baseDirectory);
    out("Class path: " + plural(paths->classPath.size(), "entry", "entries"));
    for (const std::string& p : paths->classPath) out("  " + p);
    if (!paths->bootClassPath.empty()) {
        out("Boot class path: " + plural(paths->bootClassPath.size(), "entry", "entries"));
        for (const std::string& p : paths->bootClassPath) out("  " + p);
    }

    if (Status e = session.dispose(); !e) return e;
    out("Disposed of the session.");
    return {};
}

}  // namespace

dremwire::Expected<Address> parseAddress(std::string_view text, bool anyPort) {
    auto bad = [text](const std::string& why) {
        return Status::refused("bad address \"" + std::string(text) + "\": " + why);
    };
    Address a;
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return bad("expected [address]:port");
        a.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        a.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        if (a.host.find(':') != std::string::npos) return bad("write an IPv6 address in brackets");
    }
    if (!parsePort(port, a.port, anyPort))
        return bad(std::string("the port must be a number from ") + (anyPort ? "0" : "1") + " to 65535");
    return a;
}

std::optional<Address> parseListeningLine(std::string_view line) {
    if (line.substr(0, listeningPrefix.size()) != listeningPrefix) return std::nullopt;
    constexpr std::string_view at = " at address: ";
    auto pos = line.find(at);
    if (pos == std::string_view::npos) return std::nullopt;
    auto a = parseAddress(line.substr(pos + at.size()));
    if (!a) return std::nullopt;
    if (a->host == "*" || a->host == "0.0.0.0" || a->host == "::") a->host.clear();
    return *a;
}

int runReport(const Address& target, const ReportOptions& options, const LineSink& out, const LineSink& err) {
    Session session(options.timeout);
    if (Status s = session.open(target.host, target.port); !s) {
        err("dremclient: " + s.message);
        return 1;
    }
    out("Connected to " + (target.host.empty() ? std::string("127.0.0.1") : target.host) + ":" +
        std::to_string(target.port));
    Status s = report(session, out);
    if (s) return 0;
    err("dremclient: " + s.message);
    // The target still answers: end the session properly so the debuggee runs on.
    if (session.isOpen()) {
        if (Status d = session.dispose(); !d) err("dremclient: " + d.message);
    }
    return 1;
}

dremwire::Expected<Address> waitListening(Debuggee& debuggee, std::chrono::milliseconds timeout, const LineSink& out) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        auto line = debuggee.readLine(std::max(left, std::chrono::milliseconds(0)));
        if (line) {
            if (auto address = parseListeningLine(*line)) return *address;
            if (out) out(*line);
            continue;
        }
        switch (line.status().outcome) {
            case Outcome::closed:
                return Status{Outcome::closed, "the debuggee's output ended before its agent was listening"};
            case Outcome::timeout:
                return Status{Outcome::timeout, "the debuggee's agent was not listening after " +
                                                    std::to_string(timeout.count()) + " ms"};
            default: return line.status().within("reading the debuggee's output");
        }
    }
}

int runLaunch(const std::vector<std::string>& argv, const ReportOptions& options, const LineSink& out,
              const LineSink& err) {
    Debuggee debuggee;
    if (Status s = debuggee.start(argv); !s) {
        err("dremclient: " + s.message);
        return 1;
    }
    auto address = waitListening(debuggee, options.timeout, out);
    if (!address) {
        err("dremclient: " + address.status().message);
        return 1;  // the debuggee is killed with its handle
    }
    debuggee.forwardOutput(out);
    int rc = runReport(*address, options, out, err);
    // After a failed session the debuggee may wait for a debugger forever.
    auto endTimeout = rc == 0 ? options.endTimeout : std::min(options.endTimeout, options.timeout);
    std::optional<int> status = debuggee.wait(endTimeout);
    if (!status) {
        debuggee.kill();
        err("dremclient: the debuggee still ran " + std::to_string(endTimeout.count()) +
            " ms after the session; killed it");
        return 1;
    }
    if (*status != 0) {
        err("dremclient: the debuggee ended with status " + std::to_string(*status));
        return 1;
    }
    return rc;
}

}  // namespace dremclient
