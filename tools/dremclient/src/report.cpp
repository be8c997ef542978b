/*
 * Connects to a debug agent, prints what it says about its VM and disposes of the session, either
 * at a given address or for a debuggee started here. runLaunch starts the child, waitListening
 * reads its output until the agent's address appears, and runReport opens the session and goes
 * through report. Lookups return an Error that stops the report at the first failure, except for
 * names the target cannot give. Text goes to the out and err sinks, and the run functions return 0
 * for success and 1 for failure.
 */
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

bool nameErrorShown(const Error& e) {
    return e.kind == Failure::errorReply &&
           std::find(std::begin(kNameErrorsShown), std::end(kNameErrorsShown), e.code) != std::end(kNameErrorsShown);
}

using NameLookup = Error (Session::*)(std::uint64_t, std::string&);

// lookup is a Session member, so threads and thread groups share this loop. Lines printed before a
// failure stay printed.
Error printNamed(Session& session, NameLookup lookup, const char* what, const std::vector<std::uint64_t>& ids,
                 const LineSink& out) {
    for (std::uint64_t id : ids) {
        std::string name;
        Error e = (session.*lookup)(id, name);
        if (e.ok()) {
            out("  " + name);
        } else if (nameErrorShown(e)) {
            out(std::string("  ") + what + " " + hexId(id) + " (no name: " + describeError(e.code) + ")");
        } else {
            return e;
        }
    }
    return {};
}

std::string plural(std::size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// idSizes comes before the requests that carry identifiers, because the session decodes them with
// the sizes it stores there. An early return leaves disposal to runReport.
Error report(Session& session, const LineSink& out) {
    VersionInfo v;
    if (Error e = session.version(v)) return e;
    out("Version:");
    std::size_t start = 0;
    // With "a\nb" start goes 0, 2, 4 and stops past the size of 3. The <= makes an empty
    // description, or one ending in a newline, give a blank indented line.
    while (start <= v.description.size()) {
        std::size_t nl = v.description.find('\n', start);
        if (nl == std::string::npos) nl = v.description.size();
        out("  " + v.description.substr(start, nl - start));
        start = nl + 1;
    }
    out("  protocol version " + std::to_string(v.major) + "." + std::to_string(v.minor));
    out("  VM version " + v.vmVersion);
    out("  VM name " + v.vmName);

    dremwire::IdSizes s;
    if (Error e = session.idSizes(s)) return e;
    out("ID sizes: field " + std::to_string(s.fieldId) + ", method " + std::to_string(s.methodId) + ", object " +
        std::to_string(s.objectId) + ", reference type " + std::to_string(s.referenceTypeId) + ", frame " +
        std::to_string(s.frameId));

    std::vector<std::uint64_t> threads;
    if (Error e = session.allThreads(threads)) return e;
    out("Threads: " + std::to_string(threads.size()));
    if (Error e = printNamed(session, &Session::threadName, "thread", threads, out)) return e;

    std::vector<std::uint64_t> groups;
    if (Error e = session.topLevelThreadGroups(groups)) return e;
    out("Top-level thread groups: " + std::to_string(groups.size()));
    if (Error e = printNamed(session, &Session::threadGroupName, "thread group", groups, out)) return e;

    std::vector<ClassInfo> classes;
    if (Error e = session.allClasses(classes)) return e;
    out("Loaded classes: " + std::to_string(classes.size()));

    ClassPathInfo paths;
    if (Error e = session.classPaths(paths)) return e;
    out("Base directory: " + paths.baseDirectory);
    out("Class path: " + plural(paths.classPath.size(), "entry", "entries"));
    for (const std::string& p : paths.classPath) out("  " + p);
    if (!paths.bootClassPath.empty()) {
        out("Boot class path: " + plural(paths.bootClassPath.size(), "entry", "entries"));
        for (const std::string& p : paths.bootClassPath) out("  " + p);
    }

    if (Error e = session.dispose()) return e;
    out("Disposed of the session.");
    return {};
}

}  // namespace

// Accepts a port alone, host:port and [address]:port. "[::1]:5005" has its closing bracket at 4,
// so the host is "::1" and the port starts at 6; "5005" leaves the host empty. out is untouched on
// failure.
bool parseAddress(std::string_view text, Address& out, std::string& error, bool anyPort) {
    Address a;
    std::string_view port = text;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "bad address \"" + std::string(text) + "\": expected [address]:port";
            return false;
        }
        a.host = std::string(text.substr(1, close - 1));
        port = text.substr(close + 2);
    } else if (auto colon = text.rfind(':'); colon != std::string_view::npos) {
        a.host = std::string(text.substr(0, colon));
        port = text.substr(colon + 1);
        // "::1:5005" splits at the last colon into host "::1", where nothing tells address from
        // port, so it is refused.
        if (a.host.find(':') != std::string::npos) {
            error = "bad address \"" + std::string(text) + "\": write an IPv6 address in brackets";
            return false;
        }
    }
    if (!parsePort(port, a.port, anyPort)) {
        error = "bad address \"" + std::string(text) + "\": the port must be a number from " + (anyPort ? "0" : "1") +
                " to 65535";
        return false;
    }
    out = std::move(a);
    return true;
}

bool parseListeningLine(std::string_view line, Address& out) {
    if (line.substr(0, listeningPrefix.size()) != listeningPrefix) return false;
    constexpr std::string_view at = " at address: ";
    auto pos = line.find(at);
    if (pos == std::string_view::npos) return false;
    std::string ignored;
    Address a;
    if (!parseAddress(line.substr(pos + at.size()), a, ignored)) return false;
    if (a.host == "*" || a.host == "0.0.0.0" || a.host == "::") a.host.clear();
    out = std::move(a);
    return true;
}

int runReport(const Address& target, const ReportOptions& options, const LineSink& out, const LineSink& err) {
    Session session(options.timeout);
    if (Error e = session.open(target.host, target.port)) {
        err("dremclient: " + e.message);
        return 1;
    }
    out("Connected to " + (target.host.empty() ? std::string("127.0.0.1") : target.host) + ":" +
        std::to_string(target.port));
    // An error reply leaves the connection open, while a timeout or broken stream has made
    // Session::call close it, so only the first case is disposed of below.
    Error e = report(session, out);
    if (e.ok()) return 0;
    err("dremclient: " + e.message);
    // The target still answers: end the session properly so the debuggee runs on.
    if (session.isOpen()) {
        Error d = session.dispose();
        if (d) err("dremclient: " + d.message);
    }
    return 1;
}

// The deadline is fixed at entry, so lines printed meanwhile do not extend it. Other lines pass to
// out; the listening line itself is consumed.
bool waitListening(Debuggee& debuggee, std::chrono::milliseconds timeout, const LineSink& out, Address& address,
                   std::string& error) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        std::string line;
        // Past the deadline the wait is clamped to zero, which still lets readLine return lines it
        // has already buffered.
        switch (debuggee.readLine(line, std::max(left, std::chrono::milliseconds(0)), error)) {
            case Debuggee::Line::line:
                if (parseListeningLine(line, address)) return true;
                if (out) out(line);
                break;
            case Debuggee::Line::end:
                error = "the debuggee's output ended before its agent was listening";
                return false;
            case Debuggee::Line::timeout:
                error = "the debuggee's agent was not listening after " + std::to_string(timeout.count()) + " ms";
                return false;
            case Debuggee::Line::failed: error = "reading the debuggee's output: " + error; return false;
        }
    }
}

int runLaunch(const std::vector<std::string>& argv, const ReportOptions& options, const LineSink& out,
              const LineSink& err) {
    Debuggee debuggee;
    std::string error;
    if (!debuggee.start(argv, false, error)) {
        err("dremclient: " + error);
        return 1;
    }
    Address address;
    if (!waitListening(debuggee, options.timeout, out, address, error)) {
        err("dremclient: " + error);
        return 1;  // the debuggee is killed with its handle
    }
    // From here out is called from the forwarder thread and from this one, so the sink must
    // tolerate concurrent calls. Reading on also keeps the child from blocking on a full pipe.
    debuggee.forwardOutput(out);
    int rc = runReport(address, options, out, err);
    // After a failed session the debuggee may wait for a debugger forever.
    auto endTimeout = rc == 0 ? options.endTimeout : std::min(options.endTimeout, options.timeout);
    int status = 0;
    // A successful wait also joins the forwarder, which gets up to a second to deliver the child's
    // last output.
    if (!debuggee.wait(endTimeout, status)) {
        debuggee.kill();
        err("dremclient: the debuggee still ran " + std::to_string(endTimeout.count()) +
            " ms after the session; killed it");
        return 1;
    }
    // The child's exit status counts as well as the report: a nonzero status gives 1 even when the
    // report succeeded.
    if (status != 0) {
        err("dremclient: the debuggee ended with status " + std::to_string(status));
        return 1;
    }
    return rc;
}

}  // namespace dremclient
