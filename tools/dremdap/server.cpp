/*
 * Serves one DAP session: requests taken from a channel become calls on a debugger, and its
 * answers, stops and output go back as responses and events. run is the loop; it passes each
 * message through receive to dispatch, which finds the handler by command name, and polls the
 * debuggee in between. A handler that cannot do its work throws, and dispatch turns that into an
 * error response. A launch or attach runs on a worker thread and hands its result back through the
 * channel's queue. The flags for running, paused and the stopped thread decide what views may do,
 * and resumed drops the handles given out during a stop.
 */
#include "server.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <stdexcept>

#include "dremdebug/format.h"
#include "dremdebug/source.h"

namespace dremdap {
namespace proto = dremproto;
namespace {

// Words that editors send as an array or as one command-line string, split
// as a shell splits it ("-Dname=\"a b\"" is one word).
std::vector<std::string> argumentList(const Json& args, const char* key) {
    std::vector<std::string> out;
    // A key that is missing and one that is null both give an empty list, so a setting left blank
    // in an editor is no error.
    if (!args.contains(key) || args[key].is_null()) return out;
    const Json& v = args[key];
    if (v.is_array()) {
        // An element that is not a string makes get throw, and the whole request is then answered
        // as bad arguments by dispatch.
        for (const Json& e : v) out.push_back(e.get<std::string>());
        return out;
    }
    auto words = dremdebug::splitArguments(v.get<std::string>());
    // An argument string that cannot be split, with the key named in front so that the user sees
    // which setting to mend; dispatch sends it on as bad arguments.
    if (!words) throw std::invalid_argument(std::string("\"") + key + "\": " + words.status().message);
    // The list is a part of words and not a local of its own, so without the move it would be
    // copied.
    return std::move(*words);
}

// Folders as an array, or as one string in the form of a class path.
std::vector<std::string> pathList(const Json& args, const char* key) {
    std::vector<std::string> out;
    if (!args.contains(key) || args[key].is_null()) return out;
    const Json& v = args[key];
    if (!v.is_array()) return dremdebug::splitPath(v.get<std::string>());
    for (const Json& e : v) out.push_back(e.get<std::string>());
    return out;
}

// Whether the request asks for numbers in hexadecimal ("format": {"hex": true}).
bool hexFormat(const Json& args) {
    // value throws when called on something that is not an object, so is_object has to be tested
    // first. A "hex" that is not a boolean still throws and is answered as bad arguments.
    return args.contains("format") && args["format"].is_object() && args["format"].value("hex", false);
}

// A value of another type, a number or null for example, gives the fallback and no error. That
// makes it fit for optional settings; handlers read what they cannot do without by at and get,
// which throw.
std::string text(const Json& args, const char* key, const std::string& fallback = "") {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : fallback;
}

// The words are those the protocol defines for a stopped event. The switch has no default, so a
// compiler that checks enum switches can point out a reason added later; the return after it takes
// values outside the list.
std::string_view stopReason(dremdebug::StopReason reason) {
    switch (reason) {
        case dremdebug::StopReason::breakpoint: return "breakpoint";
        case dremdebug::StopReason::step: return "step";
        case dremdebug::StopReason::exception: return "exception";
        case dremdebug::StopReason::watch: return "data breakpoint";
        case dremdebug::StopReason::pause: return "pause";
        case dremdebug::StopReason::entry: return "entry";
    }
    return "pause";
}

// The protocol has no completion type for a package, so a package is shown as a module.
std::string_view completionType(dremdebug::Completion::Kind kind) {
    switch (kind) {
        case dremdebug::Completion::Kind::variable: return "variable";
        case dremdebug::Completion::Kind::field: return "field";
        case dremdebug::Completion::Kind::method: return "method";
        case dremdebug::Completion::Kind::type: return "class";
        case dremdebug::Completion::Kind::package: return "module";
    }
    return "text";
}

// Sorts a failed debugger call by what it means for the session: an error reply or a malformed one
// came from an agent that still answers, while a timeout, a closed connection and a failed
// transfer all count as lost. What remains is a refusal by the debugger itself. ok is listed to
// keep the switch complete; check comes here only with a status that tests false.
Server::ErrorKind errorKindOf(const dremdebug::Status& s) {
    switch (s.outcome) {
        case dremdebug::Outcome::errorReply: return Server::ErrorKind::agentError;
        case dremdebug::Outcome::malformed: return Server::ErrorKind::agentMalformed;
        case dremdebug::Outcome::timeout:
        case dremdebug::Outcome::closed:
        case dremdebug::Outcome::failed: return Server::ErrorKind::lost;
        case dremdebug::Outcome::ok:
        case dremdebug::Outcome::refused: break;
    }
    return Server::ErrorKind::refused;
}

}  // namespace

Server::Server(Channel& channel, dremdebug::Install install) : channel_(channel), install_(std::move(install)) {}

// Moves the body into the message, so a handler's body is spent after the call. request_seq
// repeats the number of the request, which is how the client pairs the two.
void Server::respond(const Json& request, Json body) {
    Json m = {{"seq", seq_++},
              {"type", "response"},
              {"request_seq", request.value("seq", 0)},
              {"command", request.value("command", "")},
              {"success", true},
              {"body", std::move(body)}};
    // Names, values and output of the debuggee may hold bytes that are not valid UTF-8, on which
    // dump throws by default. With replace such bytes become the replacement character and the
    // message still goes out; the -1 keeps it on one line.
    channel_.send(m.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Takes an empty Json for input that could not be read as a request; the answer then has
// request_seq 0 and an empty command. The kind travels as the error's id and the message is given
// twice, as the short text and as the format that clients show.
void Server::fail(const Json& request, ErrorKind kind, const std::string& message) {
    Json m = {{"seq", seq_++},
              {"type", "response"},
              {"request_seq", request.is_object() ? request.value("seq", 0) : 0},
              {"command", request.is_object() ? request.value("command", "") : ""},
              {"success", false},
              {"message", message},
              {"body", {{"error", {{"id", static_cast<int>(kind)}, {"format", message}, {"showUser", true}}}}}};
    channel_.send(m.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Server::event(const std::string& name, Json body) {
    Json m = {{"seq", seq_++}, {"type", "event"}, {"event", name}, {"body", std::move(body)}};
    channel_.send(m.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Server::receive(const Incoming& m) {
    if (m.kind == Incoming::Kind::malformed) {
        fail(Json(), ErrorKind::malformed, m.text);
        return;
    }
    // With exceptions turned off, bad JSON comes back as a discarded value, so it is answered here
    // and does not unwind through the loop in run.
    Json request = Json::parse(m.text, nullptr, false);
    if (request.is_discarded()) {
        fail(Json(), ErrorKind::malformed, "malformed JSON in a request");
    } else if (request.is_object() && request.value("type", "") == "response") {
        // Responses belong to requests this side sent, such as runInTerminal. They are sorted out
        // before the test for a request, which would refuse them.
        answered(request);
    } else if (!request.is_object() || request.value("type", "") != "request" || !request.contains("command") ||
               !request["command"].is_string()) {
        fail(request.is_object() ? request : Json(), ErrorKind::malformed,
             "not a request: a request has \"type\": \"request\" and a \"command\"");
    } else {
        dispatch(request);
    }
}

// Sleeps until the client or the debuggee has something to say. The debuggee is watched only while
// it is connected and its end has not been told yet, the same condition under which pollDebuggee
// looks at it.
void Server::waitForInput() {
    std::vector<pollfd> wanted;
    if (channel_.readyHandle() >= 0) wanted.push_back({channel_.readyHandle(), POLLIN, 0});
    if (program_ && program_->connected() && !terminatedSent_) {
        dremdebug::Debugger& d = program_->debugger();
        // Events the debugger has already read and queued no longer make its descriptor readable;
        // sleeping on it would hold a stop back until something else arrived.
        if (d.hasEvents()) return;
        if (d.eventHandle() >= 0) wanted.push_back({static_cast<int>(d.eventHandle()), POLLIN, 0});
    }
    // Without a descriptor for the channel its queue is looked at now and then.
    int timeout = channel_.readyHandle() >= 0 ? -1 : 50;
    // A signal ends poll early with EINTR and the wait begins again. Any other outcome, a timeout
    // included, returns to run, which looks at both queues itself.
    while (::poll(wanted.data(), wanted.size(), timeout) < 0 && errno == EINTR) {
    }
}

// Empties the channel's queue before it sleeps, and polls the debuggee after each message, so a
// stop that a request brought about is told soon after its response even when more requests are
// waiting.
void Server::run() {
    channel_.start();
    while (!done_) {
        while (!done_) {
            std::optional<Incoming> m = channel_.take();
            if (!m) break;
            // The client closed its side, which ends the session just as a disconnect does.
            if (m->kind == Incoming::Kind::end) {
                done_ = true;
                break;
            }
            if (m->kind == Incoming::Kind::posted) {
                // The worker of a launch or attach posts into the same queue as the client's
                // messages, so its result is taken over on this thread, between two requests and
                // not in the middle of one.
                endStart();
            } else {
                receive(*m);
            }
            pollDebuggee();
        }
        if (done_) break;
        pollDebuggee();
        waitForInput();
    }
    // A start still under way uses this object from its worker thread, so it is cancelled and
    // joined before run returns and the server can be destroyed.
    cancelStart();
    if (program_) program_->detach(true);
}

void Server::dispatch(const Json& r) {
    using Handler = void (Server::*)(const Json&);
    // Built on the first request and shared by every server in the process, which works because
    // pointers to members are not tied to one object. A new request needs its entry here and,
    // where the protocol has a flag for it, one in initialize.
    static const std::map<std::string, Handler> handlers = {
        {"initialize", &Server::initialize},
        {"launch", &Server::launch},
        {"attach", &Server::attach},
        {"setBreakpoints", &Server::setBreakpoints},
        {"setFunctionBreakpoints", &Server::setFunctionBreakpoints},
        {"setExceptionBreakpoints", &Server::setExceptionBreakpoints},
        {"configurationDone", &Server::configurationDone},
        {"threads", &Server::threads},
        {"stackTrace", &Server::stackTrace},
        {"scopes", &Server::scopes},
        {"variables", &Server::variables},
        {"setVariable", &Server::setVariable},
        {"evaluate", &Server::evaluate},
        {"continue", &Server::continueRequest},
        {"next", &Server::next},
        {"stepIn", &Server::stepIn},
        {"stepOut", &Server::stepOut},
        {"pause", &Server::pause},
        {"disconnect", &Server::disconnect},
        {"terminate", &Server::terminate},
        {"exceptionInfo", &Server::exceptionInfo},
        {"loadedSources", &Server::loadedSources},
        {"source", &Server::source},
        {"breakpointLocations", &Server::breakpointLocations},
        {"modules", &Server::modules},
        {"setExpression", &Server::setExpression},
        {"completions", &Server::completions},
        {"restartFrame", &Server::restartFrame},
        {"stepInTargets", &Server::stepInTargets},
        {"redefineClasses", &Server::redefineClasses},
        {"dataBreakpointInfo", &Server::dataBreakpointInfo},
        {"setDataBreakpoints", &Server::setDataBreakpoints},
        {"cancel", &Server::cancel},
    };
    std::string command = r["command"].get<std::string>();
    auto it = handlers.find(command);
    if (it == handlers.end()) {
        fail(r, ErrorKind::unknownRequest, "unknown request '" + command + "'");
        return;
    }
    // Arguments of the wrong type and the debugger's refusals become error
    // responses; the server stays up.
    servingSeq_ = r.value("seq", -1);
    try {
        // What the debuggee printed so far comes before the answer.
        if (program_) program_->drainOutput();
        (this->*it->second)(r);
    } catch (const RequestError& e) {
        // A request the client gave up on is answered as it asks.
        if (command != "cancel" && channel_.cancelled(servingSeq_))
            fail(r, ErrorKind::cancelled, "cancelled");
        else
            fail(r, e.kind, e.message);
    } catch (const std::exception& e) {
        // Takes everything else that handlers throw: at on a missing key, get on a value of the
        // wrong type, stoi on text that is no number. Handlers can so read their arguments without
        // testing each one, as long as they do it before they respond.
        fail(r, ErrorKind::badArguments, std::string("bad arguments: ") + e.what());
    }
    // While a handler runs this holds the request's number, which the interrupt set in started
    // compares with the client's cancels. -1 means that no request is being served, so a late
    // cancel interrupts nothing.
    servingSeq_ = -1;
}

// The gate for handlers that need a live debuggee. A start under way is tested first, because
// program_ stays empty until it ends and the client should hear that it must wait, not that it has
// to launch. It throws when there is nothing to talk to, so handlers call it before they send
// anything; some call it for the test alone.
dremdebug::Debugger& Server::debugger() {
    if (start_) throw RequestError{ErrorKind::notNow, "the debuggee is starting: wait for the launch or attach to end"};
    if (!program_ || !program_->connected())
        throw RequestError{ErrorKind::notNow, "no debuggee: launch or attach first"};
    if (program_->debugger().ended()) throw RequestError{ErrorKind::notNow, "the debuggee has ended"};
    return program_->debugger();
}

// Turns a failed status into the exception that dispatch answers, with the kind taken from its
// outcome. Called before respond, so that a request gets the error in place of a success.
void Server::check(const dremdebug::Status& status) {
    if (!status) throw RequestError{errorKindOf(status), status.message};
}

// ---- Session ----

void Server::initialize(const Json& r) {
    // One branch is an object held in r and the other a new one, so the conditional yields a
    // temporary, which the reference keeps alive to the end of the function. The same form in
    // other handlers works the same way.
    const Json& args = r.contains("arguments") && r["arguments"].is_object() ? r["arguments"] : Json::object();
    // A client that says nothing about these two gets neither: launch then keeps the program on
    // the internal console, and Progress stays silent.
    clientRunsInTerminal_ = args.value("supportsRunInTerminalRequest", false);
    clientShowsProgress_ = args.value("supportsProgressReporting", false);
    const char* patterns =
        "Class name patterns, separated by commas: java.io.IOException (and its subclasses), demo.*, "
        "*.ParseException; !pattern leaves those out";
    // setExceptionBreakpoints compares with the two filter names given here, so a name has to be
    // changed in both places. Both filters take a condition, which that handler splits into
    // patterns.
    Json filters = Json::array({{{"filter", "caught"},
                                 {"label", "Caught exceptions"},
                                 {"default", false},
                                 {"supportsCondition", true},
                                 {"conditionDescription", patterns}},
                                {{"filter", "uncaught"},
                                 {"label", "Uncaught exceptions"},
                                 {"default", false},
                                 {"supportsCondition", true},
                                 {"conditionDescription", patterns}}});
    // Each flag set to true is a promise that some handler keeps, by a request in dispatch's table
    // or by an argument it reads. The initialized event does not follow here but in started:
    // breakpoints need a debuggee to be set in, and debugger would refuse them until a launch or
    // attach has ended.
    respond(r, {{"supportsConfigurationDoneRequest", true},
                {"supportsExceptionInfoRequest", true},
                {"supportsExceptionFilterOptions", true},
                {"supportsLoadedSourcesRequest", true},
                {"supportsBreakpointLocationsRequest", true},
                {"supportsModulesRequest", true},
                {"supportsSetExpression", true},
                {"supportsCompletionsRequest", true},
                {"completionTriggerCharacters", Json::array({"."})},
                {"supportsRestartFrame", true},
                {"supportsStepInTargetsRequest", true},
                {"supportsDataBreakpoints", true},
                {"supportsCancelRequest", true},
                {"supportsValueFormattingOptions", true},
                {"supportsDelayedStackTraceLoading", true},
                // Stopping a thread throws into it wherever it is, which can
                // leave locks held and objects half made: not offered.
                {"supportsTerminateThreadsRequest", false},
                // Not in the protocol's list: the "redefineClasses" request.
                {"supportsHotCodeReplace", true},
                {"supportsConditionalBreakpoints", true},
                {"supportsHitConditionalBreakpoints", true},
                {"supportsLogPoints", true},
                {"supportsFunctionBreakpoints", true},
                {"supportsSetVariable", true},
                {"supportsEvaluateForHovers", true},
                {"supportsTerminateRequest", true},
                {"supportsSteppingGranularity", true},
                {"supportTerminateDebuggee", true},
                {"exceptionBreakpointFilters", filters}});
}

// Finishes a launch or attach that succeeded; endStart calls it on the loop's thread once program_
// is set. The hooks go in before the client is told to send its breakpoints, so that what those
// breakpoints give rise to finds its receiver.
void Server::started(const Json& r) {
    dremdebug::Debugger& d = program_->debugger();
    // The class files as they are now: hot code replace sends those changed since.
    if (dremdebug::Status s = d.noteClassFiles(); !s)
        event("output", {{"category", "console"}, {"output", "Hot code replace is off: " + s.message + "\n"}});
    // A cancel of the request being served gives up a call it waits for.
    d.target().setInterrupt([this] { return servingSeq_ >= 0 && channel_.cancelled(servingSeq_); });
    d.onNotice([this](const dremdebug::Notice& n) {
        // A notice about a breakpoint is passed on only if the debugger still knows the number,
        // since the client may have replaced its breakpoints in the meantime. Thread ids are
        // turned into the small numbers that the client uses in its requests.
        switch (n.kind) {
            case dremdebug::Notice::Kind::resolved:
            case dremdebug::Notice::Kind::unresolvable:
                if (program_->debugger().breakpoint(n.breakpoint))
                    event("breakpoint", {{"reason", "changed"}, {"breakpoint", breakpointJson(n.breakpoint)}});
                break;
            case dremdebug::Notice::Kind::log:
                event("output", {{"category", "console"}, {"output", n.text + "\n"}});
                break;
            case dremdebug::Notice::Kind::returned:
                event("output", {{"category", "console"},
                                 {"output", "The call given up on in thread " +
                                                std::to_string(program_->debugger().threadNumber(n.thread)) +
                                                " has returned; the thread " + n.text + ".\n"}});
                break;
            case dremdebug::Notice::Kind::skipped:
                event("output", {{"category", "console"},
                                 {"output", "Breakpoint " + std::to_string(n.breakpoint) + " at " + n.text +
                                                " was passed over: an evaluation's call ran into it\n"}});
                break;
            case dremdebug::Notice::Kind::threadStarted:
                event("thread", {{"reason", "started"}, {"threadId", program_->debugger().threadNumber(n.thread)}});
                break;
            case dremdebug::Notice::Kind::threadEnded:
                event("thread", {{"reason", "exited"}, {"threadId", program_->debugger().threadNumber(n.thread)}});
                break;
            case dremdebug::Notice::Kind::held:
                // configurationDone lets it go.
                break;
        }
    });
    // The launch or attach is answered first. The initialized event then tells the client to send
    // its breakpoints and, after them, configurationDone, which releases the program.
    respond(r);
    event("initialized");
}

// Reads and tests all the settings on the loop's thread, where a bad one can still be thrown back
// as an error, and then leaves the slow part to beginStart. The response comes later, from
// endStart.
void Server::launch(const Json& r) {
    // program_ is empty while a start is under way, so start_ has to be tested too; otherwise a
    // second launch could replace the first one's worker.
    if (program_ || start_) throw RequestError{ErrorKind::notNow, "a debuggee is already being debugged"};
    const Json& args = r.contains("arguments") ? r["arguments"] : Json::object();
    dremdebug::LaunchSettings settings;
    settings.mainClass = text(args, "mainClass");
    if (settings.mainClass.empty()) throw RequestError{ErrorKind::badArguments, "launch needs \"mainClass\""};
    settings.classPath = pathList(args, "classPaths");
    // "classPath" is read only when "classPaths" gave nothing; if both are present, the plural one
    // wins and the two are not joined.
    if (settings.classPath.empty()) settings.classPath = pathList(args, "classPath");
    settings.vmArgs = argumentList(args, "vmArgs");
    settings.args = argumentList(args, "args");
    settings.cwd = text(args, "cwd");
    stopOnEntry_ = args.value("stopOnEntry", false);
    showToString_ = args.value("showToString", true);
    showLogicalStructure_ = args.value("showLogicalStructure", true);
    mainClass_ = settings.mainClass;
    sourcePath_ = pathList(args, "sourcePaths");
    // The order is that in which the folders are handed to the search. With "sourcePaths" ["src"],
    // class path "bin" and no "cwd", the list is src, bin and the current folder.
    for (const std::string& p : settings.classPath) sourcePath_.push_back(p);
    sourcePath_.push_back(settings.cwd.empty() ? std::filesystem::current_path().string() : settings.cwd);
    // What one launch names is for that launch only.
    dremdebug::Install install = install_;
    if (args.contains("jvmhost")) install.jvmhost = text(args, "jvmhost");
    if (args.contains("agent")) install.agent = text(args, "agent");
    std::string console = text(args, "console", "internalConsole");
    if (console != "internalConsole" && console != "integratedTerminal" && console != "externalTerminal")
        throw RequestError{ErrorKind::badArguments,
                           "\"console\" is internalConsole, integratedTerminal or externalTerminal"};
    // A client that did not announce the terminal request gets the internal console even when it
    // asks for a terminal. inTerminal_ is read again by disconnect, terminate and ended, because a
    // program started by the client is ended through its VM and its exit status is not known here.
    if (console != "internalConsole" && clientRunsInTerminal_) {
        // The client starts the program in its terminal, which is then the
        // program's standard input and output; its agent connects here.
        inTerminal_ = true;
        std::string kind = console == "externalTerminal" ? "external" : "integrated";
        std::string cwd = settings.cwd.empty() ? std::filesystem::current_path().string() : settings.cwd;
        // The lambda runs on the worker after this function has returned, so install, settings,
        // kind and cwd are captured by copy. A reference to one of the locals would dangle.
        beginStart(r, "cannot launch " + settings.mainClass + " in the client's terminal",
                   [this, install, settings, kind, cwd](dremdebug::Program& p) {
                       dremclient::Address here;
                       here.host = "127.0.0.1";
                       // Listening comes before the client is asked to start anything, because the
                       // command line must name the port to connect to. The wait is given 30
                       // seconds.
                       return p.listen(here, std::chrono::milliseconds(30000),
                                       [&](const std::string& line) {
                                           // The port is what follows the last colon of the line:
                                           // one that ends in ":5005" gives "5005". It goes into
                                           // the command line, so that the program's agent can
                                           // connect back.
                                           std::string port = line.substr(line.rfind(':') + 1);
                                           Json argv = dremdebug::launchCommand(install, settings, "127.0.0.1:" + port);
                                           sendRequest("runInTerminal", {{"kind", kind},
                                                                         {"title", settings.mainClass},
                                                                         {"cwd", cwd},
                                                                         {"args", argv}});
                                       },
                                       true);
                   });
        return;
    }
    // Here the program is started directly, and both callbacks turn its output into events. Once
    // more everything is captured by copy, for the worker's sake.
    beginStart(r, "cannot launch " + settings.mainClass, [this, install, settings](dremdebug::Program& p) {
        return p.launch(
            install, settings,
            [this](const std::string& line) {
                // A line is handed over without its end, so the newline is added again; otherwise
                // the client would run the lines together.
                event("output", {{"category", "stdout"}, {"output", line + "\n"}});
            },
            [this](const std::string& line) {
                event("output", {{"category", "stderr"}, {"output", line + "\n"}});
            },
            true);
    });
}

// Follows launch, but without a program to start: only an address is needed. The address is
// captured by copy, since the worker outlives this call.
void Server::attach(const Json& r) {
    if (program_ || start_) throw RequestError{ErrorKind::notNow, "a debuggee is already being debugged"};
    const Json& args = r.contains("arguments") ? r["arguments"] : Json::object();
    dremclient::Address address;
    address.host = text(args, "hostName", "127.0.0.1");
    // Editors that fill in a variable send the port as a string, so "5005" and 5005 are both
    // taken. Text such as "abc" makes stoi throw, which is answered as bad arguments; a missing
    // port gives 0 and is refused by the next test.
    int port = args.contains("port") && args["port"].is_string() ? std::stoi(args["port"].get<std::string>())
                                                                 : args.value("port", 0);
    // Tested while it is still an int: 70000 cast to 16 bits would become 4464, and the attach
    // would go to another port.
    if (port <= 0 || port > 65535)
        throw RequestError{ErrorKind::badArguments, "attach needs a \"port\" from 1 to 65535"};
    address.port = static_cast<std::uint16_t>(port);
    showToString_ = args.value("showToString", true);
    showLogicalStructure_ = args.value("showLogicalStructure", true);
    sourcePath_ = pathList(args, "sourcePaths");
    // No class path is known for a program started elsewhere, so only the folders the client names
    // and the current one are searched.
    sourcePath_.push_back(std::filesystem::current_path().string());
    beginStart(r, "cannot attach to " + address.host + ":" + std::to_string(port),
               [address](dremdebug::Program& p) { return p.attach(address, true); });
}

// ---- Starts on a thread of their own ----

void Server::beginStart(const Json& r, std::string failure, std::function<dremdebug::Status(dremdebug::Program&)> run) {
    // While start_ is set, launch and attach refuse a second start and debugger refuses other
    // work, yet the loop goes on serving, so that a disconnect can still cancel. The request is
    // kept because it is answered only when the start ends.
    start_ = std::make_unique<Start>();
    start_->request = r;
    start_->failure = std::move(failure);
    start_->program = std::make_unique<dremdebug::Program>();
    // The worker uses this plain pointer. It stays good because endStart joins the thread before
    // it gives up the object.
    Start* s = start_.get();
    s->worker = std::thread([this, s, run = std::move(run)] {
        // Written without a lock: the loop reads the result only after the join in endStart, by
        // which time the worker is done with it.
        s->result = run(*s->program);
        // A debuggee that did not come up is not left behind.
        if (!s->result) s->program->finish(std::chrono::milliseconds(2000));
        // Posted as the last step, when the result is in place. It wakes the loop, and the join in
        // endStart then has little left to wait for.
        channel_.post({Incoming::Kind::posted, "started"});
    });
}

// Takes over what the worker has done, on the loop's thread, and gives the launch or attach its
// one answer: an error, or through started a success.
void Server::endStart() {
    // After cancelStart has ended a start, the message its worker posted is still in the queue. It
    // arrives with start_ empty and is passed over here.
    if (!start_) return;
    start_->worker.join();
    // start_ is emptied whatever the outcome, so a failed start leaves room for another launch or
    // attach, and after a good one debugger no longer tells the client to wait.
    std::unique_ptr<Start> s = std::move(start_);
    // Tested before the result, since a start may succeed just as it is cancelled. It is then
    // still answered as failed, and its program does not become the session's.
    if (s->cancelled) {
        fail(s->request, ErrorKind::startFailed, s->failure + ": cancelled by the client's disconnect");
    } else if (!s->result) {
        fail(s->request, ErrorKind::startFailed, s->failure + ": " + s->result.message);
    } else {
        program_ = std::move(s->program);
        started(s->request);
    }
}

// Does nothing when no start is under way. Otherwise it blocks until the worker is through, which
// includes the up to two seconds the worker allows a failed program to finish.
void Server::cancelStart() {
    if (!start_) return;
    // endStart reads this flag to answer the waiting request as cancelled, whatever result the
    // worker came to.
    start_->cancelled = true;
    start_->program->cancel();
    endStart();
}

// The client has set its breakpoints and the held program may go on. Only a launch fills in the
// main class, which the stop on entry needs.
void Server::configurationDone(const Json& r) {
    dremdebug::Debugger& d = debugger();
    // Stopping on entry is an ordinary method breakpoint on main of the main class. It is added
    // before the release, while the program is still held, because later main might have been
    // entered already.
    if (stopOnEntry_ && !mainClass_.empty()) {
        dremdebug::BreakpointSettings settings;
        settings.kind = dremdebug::BreakpointSettings::Kind::method;
        settings.className = mainClass_;
        settings.member = "main";
        settings.internal = true;
        check(d.add(settings));
    }
    configured_ = true;
    // Sent before the release, so that the client has its answer before the freed program can stop
    // and cause an event.
    respond(r);
    // A program attached to while it runs is left as it is, and a stop it
    // made before the configuration was done (at a breakpoint set then)
    // stands.
    check(d.release());
    // eventThread_ and paused_ show whether a stop already stands. Marking the program as running
    // in that case would make evaluate, setExpression and completions refuse although it is
    // stopped.
    if (eventThread_ == 0 && !paused_) running_ = true;
}

void Server::disconnect(const Json& r) {
    // A launch that waits ends first, with its own answer.
    cancelStart();
    const Json& args = r.contains("arguments") ? r["arguments"] : Json::object();
    // What the client asks for counts. If it says nothing, a program launched here or through the
    // client's terminal is ended, and one that was attached to is left running.
    bool kill = args.value("terminateDebuggee", program_ && (program_->launched() || inTerminal_));
    if (program_) {
        // A program the client started is ended through its VM.
        if (kill && inTerminal_ && program_->connected() && !program_->debugger().ended())
            static_cast<void>(program_->session().exit(1));
        program_->detach(kill);
        // A program that is being ended gets up to five seconds; one that is left running is not
        // waited for at all.
        program_->finish(std::chrono::milliseconds(kill ? 5000 : 0));
    }
    // Reached with or without a debuggee, so a client can disconnect before any launch. A launch
    // that was cut short has had its own error response by now, from cancelStart.
    respond(r);
    // Ends the loop in run once this handler returns; requests still in the queue are not served.
    done_ = true;
}

// Ends the program but not the session: done_ stays as it is, so the client can still read what is
// left and then send its disconnect.
void Server::terminate(const Json& r) {
    // Called only for its tests; without a live debuggee it throws and the request is refused.
    debugger();
    if (inTerminal_) static_cast<void>(program_->session().exit(1));
    program_->detach(true);
    respond(r);
    // Comes after the response, so the client reads its answer first and then the events about the
    // end.
    ended("terminated by the client");
}

void Server::ended(const std::string&) {
    // Both terminate and pollDebuggee lead here, and the client must be told of the end only once.
    // The same flag makes pollDebuggee and waitForInput leave the debuggee alone from then on.
    if (terminatedSent_) return;
    terminatedSent_ = true;
    running_ = false;
    bool ours = program_ && program_->launched();
    // Gives the program up to ten seconds to go and yields its exit status. Requests wait during
    // that time, since this runs on the loop's thread.
    int status = program_ ? program_->finish(std::chrono::milliseconds(10000)) : 0;
    // The exit status of a program the client started is the client's to
    // tell; none is made up here.
    if (!inTerminal_ || ours) event("exited", {{"exitCode", status}});
    // Sent whether or not an exit status was told; it is this event that makes a client close the
    // session.
    event("terminated");
}

// ---- Breakpoints ----

Json Server::breakpointJson(int id) {
    // The breakpoint may be unknown by now, which gives a null pointer; the answer is then just
    // the id, marked as not verified.
    const dremdebug::Breakpoint* b = program_->debugger().breakpoint(id);
    // Verified means placed in a loaded class. A breakpoint whose class has not been loaded yet is
    // kept and shown as unverified, and a later "breakpoint" event changes that when the notice of
    // its resolution arrives.
    Json j = {{"id", id}, {"verified", b && b->resolved}};
    if (!b) return j;
    // The line where the breakpoint really sits goes before the one asked for: asked for at 12 but
    // placed at 14, it is shown at 14. A method breakpoint that is not resolved has neither, and
    // the line is left out.
    if (b->actualLine > 0)
        j["line"] = b->actualLine;
    else if (b->settings.line > 0)
        j["line"] = b->settings.line;
    // There is room for one message, so the most pressing is taken: a problem first, then what is
    // being waited for, and a remark about the condition only when the breakpoint is in place.
    if (!b->problem.empty())
        j["message"] = b->problem;
    else if (!b->resolved)
        j["message"] = "deferred until " + b->awaited() + " is loaded";
    else if (std::string side = b->conditionSide(); !side.empty())
        j["message"] = side;
    // Only breakpoints set by file have a path to show. It is the key of the list that holds the
    // id, so the id must be in that list before this function is called.
    if (b->settings.kind == dremdebug::BreakpointSettings::Kind::line) {
        auto it = std::find_if(sourceBreakpoints_.begin(), sourceBreakpoints_.end(), [id](auto& e) {
            return std::find(e.second.begin(), e.second.end(), id) != e.second.end();
        });
        if (it != sourceBreakpoints_.end()) j["source"] = {{"path", it->first}};
    }
    return j;
}

void Server::setBreakpoints(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    std::string path = args.at("source").value("path", "");
    if (path.empty()) throw RequestError{ErrorKind::badArguments, "setBreakpoints needs a source with a path"};
    // The request names all the breakpoints of one file, so the old ones go first and those of
    // other files stay. For a file seen for the first time the brackets create an empty list.
    for (int id : sourceBreakpoints_[path]) static_cast<void>(d.remove(id));  // each was set
    sourceBreakpoints_[path].clear();
    // Every class compiled from the file holds its lines.
    std::string cls = dremdebug::classOfSource(path);
    // The package is what stands before the last dot: "demo.app.Main" gives "demo.app", and "Main"
    // gives an empty package.
    std::string package = cls.rfind('.') == std::string::npos ? "" : cls.substr(0, cls.rfind('.'));
    std::string name = std::filesystem::path(path).filename().string();
    Json out = Json::array();
    // Each breakpoint asked for gets its answer in the same place of the list, refused ones
    // included, because the client matches them by position.
    for (const Json& b : args.value("breakpoints", Json::array())) {
        dremdebug::BreakpointSettings settings;
        settings.className = cls;
        settings.sourceName = name;
        settings.package = package;
        settings.sourcePath = path;
        settings.line = b.at("line").get<int>();
        settings.condition = text(b, "condition");
        settings.hitCondition = text(b, "hitCondition");
        settings.logMessage = text(b, "logMessage");
        Json answer = addBreakpoint(settings, sourceBreakpoints_[path]);
        if (!answer.contains("id")) answer["line"] = settings.line;  // not set: the line it was asked at
        out.push_back(answer);
    }
    respond(r, {{"breakpoints", out}});
}

// Replaces all the function breakpoints, as setBreakpoints does for one file; an empty list clears
// them.
void Server::setFunctionBreakpoints(const Json& r) {
    dremdebug::Debugger& d = debugger();
    for (int id : functionBreakpoints_) static_cast<void>(d.remove(id));  // each was set
    functionBreakpoints_.clear();
    Json out = Json::array();
    for (const Json& b : r.at("arguments").value("breakpoints", Json::array())) {
        std::string name = b.at("name").get<std::string>();
        // "pkg.Class.method" or "pkg.Class#method"
        auto split = name.find('#');
        // Without a # the last dot divides the name: "demo.Main.run" is the method run of
        // demo.Main.
        if (split == std::string::npos) split = name.rfind('.');
        // Names with nothing on one side of the mark are turned down: "run", ".run" and "Main."
        // all fail here. Each gets an unverified answer of its own and the rest are still set.
        if (split == std::string::npos || split == 0 || split + 1 >= name.size()) {
            out.push_back({{"verified", false}, {"message", "write Class.method, not '" + name + "'"}});
            continue;
        }
        dremdebug::BreakpointSettings settings;
        settings.kind = dremdebug::BreakpointSettings::Kind::method;
        settings.className = name.substr(0, split);
        settings.member = name.substr(split + 1);
        settings.condition = text(b, "condition");
        settings.hitCondition = text(b, "hitCondition");
        out.push_back(addBreakpoint(settings, functionBreakpoints_));
    }
    respond(r, {{"breakpoints", out}});
}

// Sets one breakpoint for the handlers of lines, functions and data. A refusal concerns only this
// breakpoint and becomes an unverified answer with the reason and no id; its number is otherwise
// added to ids, from which the next request of the same sort removes it.
Json Server::addBreakpoint(const dremdebug::BreakpointSettings& settings, std::vector<int>& ids) {
    auto id = debugger().add(settings);
    // A lost connection is no fault of this breakpoint, and the following ones would fail too, so
    // it is thrown and ends the whole request.
    if (id.status().lost()) check(id);
    if (!id) return {{"verified", false}, {"message", id.status().message}};
    // Noted before the answer is made, because breakpointJson finds the path of a line breakpoint
    // by looking for its id in these lists.
    ids.push_back(*id);
    return breakpointJson(*id);
}

void Server::setExceptionBreakpoints(const Json& r) {
    dremdebug::Debugger& d = debugger();
    for (int id : exceptionBreakpoints_) static_cast<void>(d.remove(id));  // each was set
    exceptionBreakpoints_.clear();
    const Json& args = r.at("arguments");
    // Plain filters, then those with a condition: one answer for each, in that order.
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const Json& f : args.value("filters", Json::array())) wanted.emplace_back(f.get<std::string>(), "");
    for (const Json& f : args.value("filterOptions", Json::array()))
        wanted.emplace_back(f.at("filterId").get<std::string>(), text(f, "condition"));
    Json out = Json::array();
    // One filter may need several breakpoints, one for each pattern to stop for, but the client
    // gets a single answer for it.
    for (const auto& [filter, condition] : wanted) {
        if (filter != "caught" && filter != "uncaught")
            throw RequestError{ErrorKind::badArguments, "unknown exception filter '" + filter + "'"};
        // "java.io.IOException, demo.*, !demo.Quiet*": the classes to stop for, and those not to.
        std::vector<std::string> include, exclude;
        std::string word;
        // Runs one place past the end, where a comma is made up, so that the last word is closed
        // like the others. "a.B, !c.D" gives the words "a.B" and "!c.D".
        for (std::size_t i = 0; i <= condition.size(); ++i) {
            char c = i < condition.size() ? condition[i] : ',';
            if (c != ',' && c != ' ' && c != '\t') {
                word += c;
                continue;
            }
            // A comma followed by a blank closes a word that has no letters yet; such empty words
            // are passed over.
            if (word.empty()) continue;
            bool left = word[0] == '!';
            std::string pattern = left ? word.substr(1) : word;
            // A name without its package is meant as that class in any package.
            if (pattern.find('.') == std::string::npos && pattern.find('*') == std::string::npos) pattern = "*." + pattern;
            if (!pattern.empty()) (left ? exclude : include).push_back(pattern);
            word.clear();
        }
        // With no condition, or with exclusions alone, every class is meant: "!demo.Quiet*" stops
        // for all exceptions but those that match demo.Quiet*.
        if (include.empty()) include.push_back("*");
        Json answer = {{"verified", true}};
        std::vector<std::string> problems;
        // The exclusions belong to each of the breakpoints; if one went without them, it would
        // stop for a class that the user left out.
        for (const std::string& pattern : include) {
            dremdebug::BreakpointSettings settings;
            settings.kind = dremdebug::BreakpointSettings::Kind::exception;
            settings.className = pattern;
            settings.caught = filter == "caught";
            settings.uncaught = filter == "uncaught";
            settings.excluded = exclude;
            auto id = d.add(settings);
            if (id.status().lost()) check(id);
            if (!id) {
                problems.push_back(pattern + ": " + id.status().message);
                continue;
            }
            exceptionBreakpoints_.push_back(*id);
            // An answer has room for one id, so the first breakpoint that was set stands for the
            // filter. The others are still kept in exceptionBreakpoints_ for removal.
            if (!answer.contains("id")) answer["id"] = *id;
        }
        if (!problems.empty()) {
            // The filter counts as verified as long as one pattern could be set. With two patterns
            // of which one is refused, the answer has an id, is verified, and its message names
            // the refused pattern.
            answer["verified"] = answer.contains("id");
            std::string m;
            for (const std::string& p : problems) m += (m.empty() ? "" : "; ") + p;
            answer["message"] = m;
        }
        out.push_back(answer);
    }
    respond(r, {{"breakpoints", out}});
}

// ---- Threads, stacks, variables ----

std::uint64_t Server::threadOf(const Json& args) {
    int number = args.at("threadId").get<int>();
    // The client knows threads by small numbers and the debugger by 64-bit ids. 0 means that the
    // number belongs to no thread, such as one that has ended.
    std::uint64_t t = debugger().threadOfNumber(number);
    if (t == 0) throw RequestError{ErrorKind::refused, "no thread " + std::to_string(number)};
    return t;
}

void Server::threads(const Json& r) {
    Json list = Json::array();
    // Tests by itself and does not call debugger, which would throw: without a debuggee, during a
    // start or after the end, the answer is an empty list.
    if (program_ && program_->connected() && !program_->debugger().ended()) {
        for (const auto& t : take(program_->debugger().threads())) list.push_back({{"id", t.number}, {"name", t.name}});
    }
    respond(r, {{"threads", list}});
}

std::string Server::sourceOf(const dremdebug::Place& place) {
    return dremdebug::findSource(sourcePath_, place.className, place.sourceFile);
}

void Server::stackTrace(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    std::uint64_t thread = threadOf(args);
    int start = args.value("startFrame", 0);
    int levels = args.value("levels", 0);
    // Counted even when only some frames are asked for: the total goes into the response, from
    // which the client knows how many more it can fetch.
    std::int32_t total = take(d.frameCount(thread));
    Json frames = Json::array();
    if (start < total) {
        // No "levels", or 0, means all that remain. With 10 frames in total, start 4 and levels
        // 20, six are fetched. A start at or past the total leaves the list empty.
        int count = levels <= 0 ? total - start : std::min(levels, total - start);
        std::vector<dremdebug::FrameView> views = take(d.stack(thread, start, count));
        for (std::size_t i = 0; i < views.size(); ++i) {
            // The id stands for a thread and a depth, which is all that scopes, evaluate and
            // restartFrame need to find the frame again. It comes from the counter that also
            // numbers variables and step-in targets.
            int id = nextHandle_++;
            // Depth counts from the top of the whole stack, not of this page, so the start is
            // added: the first frame of a page that begins at 20 has depth 20.
            frames_[id] = {thread, start + static_cast<int>(i)};
            const dremdebug::Place& p = views[i].place;
            Json f = {{"id", id}, {"name", p.className + "." + p.method}, {"line", 0}, {"column", 0}};
            // The program's first frame has no caller to re-enter it from.
            f["canRestart"] = start + static_cast<int>(i) + 1 < total;
            // If it cannot be found out whether the code is obsolete, the name stays unmarked; the
            // stack is still worth showing.
            if (auto old = d.obsolete(p.location); old && *old) f["name"] = f["name"].get<std::string>() + " [obsolete code]";
            if (p.line < 0) {
                // Generated code (a lambda's proxy, for one): nothing to show
                // in a source, and a frame an editor may fold away.
                f["presentationHint"] = "subtle";
            } else {
                f["line"] = p.line;
                f["column"] = 1;
                std::string path = sourceOf(p);
                if (!path.empty())
                    f["source"] = {{"name", std::filesystem::path(path).filename().string()}, {"path", path}};
                else if (!p.sourceFile.empty()) {
                    // The client asks by the reference and is told there is no source.
                    int ref = 0;
                    // A class and file seen before get the same reference again. resumed does not
                    // clear these, so a reference stays good from one stop to the next.
                    for (const auto& [k, v] : sourceRefs_)
                        if (v == std::pair{p.className, p.sourceFile}) ref = k;
                    if (ref == 0) {
                        // References count from 1, because 0 tells a client that there is none.
                        // Nothing is taken out of the map here, so its size plus one is a free
                        // number.
                        ref = static_cast<int>(sourceRefs_.size()) + 1;
                        sourceRefs_[ref] = {p.className, p.sourceFile};
                    }
                    f["source"] = {{"name", p.sourceFile}, {"sourceReference", ref}, {"presentationHint", "deemphasize"}};
                }
            }
            frames.push_back(std::move(f));
        }
    }
    respond(r, {{"stackFrames", frames}, {"totalFrames", total}});
}

// Keeps the scope under a new number, which the client sends back to have it opened. Frames and
// step-in targets draw from the same counter, so their numbers do not overlap.
int Server::handleFor(VariableScope scope) {
    int id = nextHandle_++;
    scopes_[id] = scope;
    return id;
}

void Server::scopes(const Json& r) {
    // Called for its tests only; the frame itself is looked up in the table that stackTrace fills.
    debugger();
    int frameId = r.at("arguments").at("frameId").get<int>();
    auto it = frames_.find(frameId);
    if (it == frames_.end()) throw RequestError{ErrorKind::refused, "unknown frame " + std::to_string(frameId)};
    // There is one scope to a frame. The object that "this" names and a thrown exception appear
    // inside it, added when variables opens it.
    VariableScope s;
    s.kind = VariableScope::Kind::locals;
    s.thread = it->second.first;
    s.frame = it->second.second;
    respond(r, {{"scopes", Json::array({{{"name", "Locals"},
                                         {"presentationHint", "locals"},
                                         {"variablesReference", handleFor(s)},
                                         {"expensive", false}}})}});
}

// Tells whether a view may run code of the program, for a text preview or a container's elements.
// Only the thread that stopped at an event will do; after a pause, a thread may hold any lock, and
// a call that needs one would hang. Thread 0 is ruled out because eventThread_ is 0 while no event
// stop stands, and the two would otherwise match.
bool Server::callsAllowed(std::uint64_t thread) const {
    return !running_ && !paused_ && thread != 0 && thread == eventThread_;
}

// Adds a short text of the object to its plain form. Primitives, nulls and arrays stay plain, and
// so does everything else when the user turned the texts off or when the thread may not run calls.
std::string Server::shownValue(const dremwire::Value& value, const std::string& plain, std::uint64_t thread) {
    if (!showToString_ || !callsAllowed(thread) || !program_->debugger().isStructured(value) ||
        value.tag == dremproto::tag::array)
        return plain;
    // A preview that cannot be had leaves the value as it is.
    auto p = program_->debugger().preview(thread, value, 80);
    if (!p || !*p) return plain;
    return plain + " " + **p;
}

// Makes the description of one value, used for locals, fields, elements and the results of
// evaluations. A value with parts also gets a handle under which variables can open it. The thread
// and frame are carried along into that handle, because opening it may again need calls in that
// thread.
Json Server::variable(const std::string& name, const dremwire::Value& value, const std::string& signature,
                      std::uint64_t thread, int frame, bool hex) {
    dremdebug::Debugger& d = debugger();
    // Hexadecimal applies to primitives only; objects are formatted as usual even when the client
    // asks for it.
    std::string shown = hex && !dremwire::isObjectTag(value.tag) ? dremdebug::formatHex(value) : take(d.format(value));
    shown = shownValue(value, shown, thread);
    Json v = {{"name", name}, {"value", shown}, {"variablesReference", 0}};
    // An object by what it is; a null or a primitive by its declaration, or by its own tag without one.
    bool object = dremwire::isObjectTag(value.tag) && value.bits != 0;
    v["type"] = object || signature.empty() ? d.typeOf(value) : dremdebug::typeName(signature);
    if (d.isStructured(value)) {
        VariableScope s;
        s.kind = VariableScope::Kind::value;
        s.thread = thread;
        s.frame = frame;
        s.value = value;
        v["variablesReference"] = handleFor(s);
        // Finding out a container's elements may run its code, so where calls are not allowed it
        // is treated as a plain object and its fields are shown.
        auto kind = showLogicalStructure_ && callsAllowed(thread) ? d.containerOf(value)
                                                                  : dremdebug::Expected<dremdebug::Container>(
                                                                        dremdebug::Container::none);
        if (kind && *kind != dremdebug::Container::none) {
            // Shown as its elements or entries, its fields one level down.
            auto logical = d.logical(thread, value);
            if (logical) {
                // The handle was made before the elements were known, so the stored scope is
                // completed here. Without this, opening it would list the fields although elements
                // were announced.
                scopes_[v["variablesReference"].get<int>()].logical = *logical;
                v["indexedVariables"] = logical->size;
                // The one named child is the "(raw)" entry that logicalChildren adds after the
                // elements.
                v["namedVariables"] = 1;
                return v;
            }
        }
        // Also reached when the elements of a container could not be had. Arrays count as indexed,
        // which lets a client fetch a large one page by page.
        v[value.tag == dremproto::tag::array ? "indexedVariables" : "namedVariables"] = take(d.childCount(value));
    }
    return v;
}

void Server::variables(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    int ref = args.at("variablesReference").get<int>();
    auto it = scopes_.find(ref);
    if (it == scopes_.end())
        throw RequestError{ErrorKind::refused, "unknown variables reference " + std::to_string(ref)};
    VariableScope s = it->second;
    bool hex = hexFormat(args);
    Json list = Json::array();
    // A scope of locals is read afresh from its frame each time it is opened, so a value changed
    // by setVariable shows up.
    if (s.kind == VariableScope::Kind::locals) {
        // The exception the thread stopped for is shown with the frame it was thrown in.
        if (auto t = d.thrown(s.thread); t && s.frame == 0)
            list.push_back(variable("$exception", t->exception, "", s.thread, s.frame, hex));
        dremdebug::Locals locals = take(d.locals(s.thread, s.frame));
        if (locals.thisObject.bits != 0)
            list.push_back(variable("this", locals.thisObject, "", s.thread, s.frame, hex));
        for (const auto& l : locals.variables)
            list.push_back(variable(l.name, l.value, l.signature, s.thread, s.frame, hex));
    } else if (s.kind == VariableScope::Kind::entry) {
        // An entry of a map opens into just two children, and start and count are not looked at.
        auto [key, value] = take(d.entry(s.thread, s.value));
        list.push_back(variable("key", key, "", s.thread, s.frame, hex));
        list.push_back(variable("value", value, "", s.thread, s.frame, hex));
    } else if (s.logical && s.kind == VariableScope::Kind::value) {
        // The kind is tested as well as the elements: a raw scope holds the same object, but is
        // there to show its fields.
        list = logicalChildren(it->second, args, hex);
    } else {
        int start = args.value("start", 0);
        int count = args.value("count", -1);
        // In the protocol a count of 0 means all, and so does a missing one; both are passed on as
        // -1.
        if (count == 0) count = -1;
        for (const auto& c : take(d.children(s.value, start, count)))
            list.push_back(variable(c.name, c.value, c.signature, s.thread, s.frame, hex));
    }
    respond(r, {{"variables", list}});
}

// The children of a container shown by its elements: first those, then a "(raw)" child that leads
// to the fields. Map entries are put together here, with a handle each.
Json Server::logicalChildren(VariableScope& s, const Json& args, bool hex) {
    dremdebug::Debugger& d = debugger();
    Json list = Json::array();
    // A client that loads in pages asks for "indexed" or "named" children separately. The first
    // leaves out the raw child, the second the elements, and without a filter both are sent.
    std::string filter = text(args, "filter");
    if (filter != "named") {
        int size = s.logical->size;
        // A start outside the container is moved to its nearest end. With size 5, start 3 and
        // count 10, two elements are fetched; start 9 becomes 5, which leaves none and makes no
        // call.
        int start = std::clamp(args.value("start", 0), 0, size);
        int count = args.value("count", 0);
        if (count <= 0 || count > size - start) count = size - start;
        std::vector<dremdebug::Child> elements =
            count > 0 ? take(d.children(s.logical->elements, start, count)) : std::vector<dremdebug::Child>{};
        for (const dremdebug::Child& c : elements) {
            if (s.logical->kind != dremdebug::Container::map) {
                list.push_back(variable(c.name, c.value, "", s.thread, s.frame, hex));
                continue;
            }
            // An entry reads "key -> value", its key and value one level down.
            auto [key, value] = take(d.entry(s.thread, c.value));
            // Only the texts of key and value are used for the line; when the entry is opened,
            // variables reads both again.
            Json k = variable("key", key, "", s.thread, s.frame, hex);
            Json v = variable("value", value, "", s.thread, s.frame, hex);
            // The new scope holds the entry object itself, and its kind makes variables split it
            // into key and value where it would otherwise list the fields.
            VariableScope e;
            e.kind = VariableScope::Kind::entry;
            e.thread = s.thread;
            e.frame = s.frame;
            e.value = c.value;
            list.push_back({{"name", c.name},
                            {"value", k["value"].get<std::string>() + " -> " + v["value"].get<std::string>()},
                            {"type", d.typeOf(c.value)},
                            {"variablesReference", handleFor(e)},
                            {"namedVariables", 2}});
        }
    }
    if (filter != "indexed") {
        // The same object without its elements and with another kind, so opening it lists its
        // fields. Left as it was, it would show the elements and a further "(raw)" without end.
        VariableScope raw = s;
        raw.kind = VariableScope::Kind::raw;
        raw.logical.reset();
        list.push_back({{"name", "(raw)"},
                        {"value", take(d.format(s.value))},
                        {"type", d.typeOf(s.value)},
                        {"variablesReference", handleFor(raw)},
                        {"namedVariables", take(d.childCount(s.value))},
                        {"presentationHint", {{"kind", "virtual"}}}});
    }
    return list;
}

void Server::setVariable(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    int ref = args.at("variablesReference").get<int>();
    std::string name = args.at("name").get<std::string>();
    std::string value = args.at("value").get<std::string>();
    auto it = scopes_.find(ref);
    if (it == scopes_.end())
        throw RequestError{ErrorKind::refused, "unknown variables reference " + std::to_string(ref)};
    VariableScope s = it->second;
    dremdebug::Evaluated stored;
    // A local has no object that holds it, so it is set by an assignment evaluated in its frame:
    // name "n" and value "5" become "n = 5".
    if (s.kind == VariableScope::Kind::locals) {
        if (name == "this") throw RequestError{ErrorKind::refused, "this cannot be set"};
        stored = take(d.assign(s.thread, s.frame, name + " = " + value));
    } else {
        // Everything else is a part of the object or array in the scope. The frame goes along too,
        // since the new value is given as text that may need names from it.
        stored = take(d.setChild(s.thread, s.frame, s.value, name, value));
    }
    // Shows the value that was stored and not the text that was sent, so the client sees the
    // result of the expression it typed.
    Json v = variable(name, stored.value, "", s.thread, s.frame, hexFormat(args));
    respond(r, {{"value", v["value"]}, {"type", v["type"]}, {"variablesReference", v["variablesReference"]}});
}

void Server::evaluate(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    std::string expression = args.at("expression").get<std::string>();
    // Without a frame the expression is evaluated in the current thread's top frame; a frame id
    // brings its own thread and depth.
    std::uint64_t thread = d.currentThread();
    int frame = 0;
    if (args.contains("frameId")) {
        auto it = frames_.find(args["frameId"].get<int>());
        if (it == frames_.end()) throw RequestError{ErrorKind::refused, "unknown frame"};
        thread = it->second.first;
        frame = it->second.second;
    }
    // A running thread has no frame to evaluate in. An old frame id has already failed above by
    // then, because resumed emptied the table.
    if (running_)
        throw RequestError{ErrorKind::notNow, "the debuggee is running: pause it or stop it at a breakpoint first"};
    dremdebug::Evaluated v = take(d.evaluate(thread, frame, expression));
    // A result that is only text has no object behind it to open, so it goes out in quotes with
    // reference 0.
    if (v.text) {
        respond(r, {{"result", dremdebug::quote(*v.text)}, {"type", "java.lang.String"}, {"variablesReference", 0}});
        return;
    }
    Json var = variable(expression, v.value, "", thread, frame, hexFormat(args));
    Json body = {{"result", var["value"]}, {"type", var["type"]}, {"variablesReference", var["variablesReference"]}};
    // The counts are there only for values that can be opened, and not all of those have both;
    // what variable left out stays out.
    if (var.contains("indexedVariables")) body["indexedVariables"] = var["indexedVariables"];
    if (var.contains("namedVariables")) body["namedVariables"] = var["namedVariables"];
    respond(r, body);
}

// ---- Running ----

void Server::resumed(std::uint64_t thread) {
    // The numbers given out during the stop name frames and values that running on makes stale.
    // With the tables empty, a late request gets an "unknown" error and not data of another
    // moment.
    frames_.clear();
    scopes_.clear();
    stepTargets_.clear();
    // With no event thread, callsAllowed says no until stopped names one again.
    eventThread_ = 0;
    paused_ = false;
    program_->debugger().releaseViews();
    running_ = true;
    event("continued", {{"threadId", debugger().threadNumber(thread)}, {"allThreadsContinued", true}});
}

void Server::continueRequest(const Json& r) {
    dremdebug::Debugger& d = debugger();
    // The thread is only named in the event. All threads go on, which both the response and the
    // event tell the client.
    std::uint64_t thread =
        r.contains("arguments") && r["arguments"].contains("threadId") ? threadOf(r["arguments"]) : d.currentThread();
    // Going on gives up a step into a chosen call; otherwise the next stop might be taken for a
    // part of it.
    stepInto_.reset();
    check(d.resume());
    respond(r, {{"allThreadsContinued", true}});
    resumed(thread);
}

// Shared by the four ways of stepping. The response goes out once the debugger has accepted the
// step; where it ends is told later by a "stopped" event.
void Server::step(const Json& r, proto::StepDepth depth) {
    dremdebug::Debugger& d = debugger();
    // A new step replaces a step into a chosen call that has not arrived yet. stepIn relies on
    // this order and sets its own only after this function returns.
    stepInto_.reset();
    const Json& args = r.at("arguments");
    std::uint64_t thread = threadOf(args);
    // Only "instruction" steps by the smallest unit; "line", "statement" and no granularity all
    // step by source line.
    proto::StepSize size = text(args, "granularity") == "instruction" ? proto::StepSize::MIN : proto::StepSize::LINE;
    check(d.step(thread, depth, size));
    respond(r);
    resumed(thread);
}

void Server::next(const Json& r) { step(r, proto::StepDepth::OVER); }
void Server::stepIn(const Json& r) {
    const Json& args = r.at("arguments");
    if (!args.contains("targetId")) {
        step(r, proto::StepDepth::INTO);
        return;
    }
    // Target ids come from stepInTargets and last until the program runs on.
    auto t = stepTargets_.find(args["targetId"].get<int>());
    if (t == stepTargets_.end())
        throw RequestError{ErrorKind::refused, "unknown step-in target " + std::to_string(args["targetId"].get<int>())};
    dremdebug::Debugger& d = debugger();
    StepInto into;
    into.thread = threadOf(args);
    into.target = t->second;
    // The depth and the place are noted before the step, while the thread still stands.
    // continueStepInto compares each later stop with them.
    into.frames = take(d.frameCount(into.thread));
    into.from = take(d.stack(into.thread, 0, 1)).at(0).place;
    step(r, proto::StepDepth::INTO);
    // Set last, because step clears it. If the step was refused, an exception has left the
    // function before this point and nothing is pending.
    stepInto_ = into;
}
void Server::stepOut(const Json& r) { step(r, proto::StepDepth::OUT); }

void Server::pause(const Json& r) {
    dremdebug::Debugger& d = debugger();
    check(d.suspend());
    respond(r);
    // Makes evaluations possible again. The "stopped" event is sent from this handler.
    running_ = false;
    // What a pause suspended may be anywhere, holding any lock: no view calls its code.
    paused_ = true;
    // Whatever step was on its way has been cut off by the pause and is not taken up again.
    stepInto_.reset();
    // All threads are suspended; this one is merely the thread the client should show.
    std::uint64_t thread =
        r.contains("arguments") && r["arguments"].contains("threadId") ? threadOf(r["arguments"]) : d.currentThread();
    event("stopped", {{"reason", "pause"}, {"threadId", d.threadNumber(thread)}, {"allThreadsStopped", true}});
}

// Brings the flags up to date and tells the client. The flags come first, because continueStepInto
// sets running_ again and later requests go by them.
void Server::stopped(const dremdebug::Stop& stop) {
    running_ = false;
    dremdebug::Debugger& d = program_->debugger();
    paused_ = stop.reason == dremdebug::StopReason::pause;
    // After a pause no thread counts as stopped by an event, which keeps previews and container
    // views from calling its code.
    eventThread_ = paused_ ? 0 : stop.thread;
    // A true answer means that the thread is already stepping on. The client hears nothing of this
    // stop and still takes the program as running.
    if (stepInto_ && continueStepInto(stop)) return;
    Json body = {
        {"reason", stopReason(stop.reason)}, {"threadId", d.threadNumber(stop.thread)}, {"allThreadsStopped", true}};
    if (!stop.detail.empty()) body["text"] = stop.detail;
    // Only stops at line, method or data breakpoints name the breakpoint that was hit; the others
    // are told by their reason alone.
    if (stop.breakpoint != 0 &&
        (stop.reason == dremdebug::StopReason::breakpoint || stop.reason == dremdebug::StopReason::watch))
        body["hitBreakpointIds"] = Json::array({stop.breakpoint});
    if (stop.reason == dremdebug::StopReason::exception) body["description"] = stop.detail;
    event("stopped", body);
}

// Asks the debugger, without waiting, whether something has happened. run calls it after each
// message and before it sleeps, so this is where stops and the program's own end are noticed.
void Server::pollDebuggee() {
    if (!program_ || !program_->connected() || terminatedSent_) return;
    dremdebug::Debugger& d = program_->debugger();
    dremdebug::Waited w = d.poll();
    if (w.result == dremdebug::WaitResult::stopped) {
        // Output printed before the stop is sent before the stop, so the console reads in the
        // order in which things happened.
        program_->drainOutput();
        stopped(w.stop);
    } else if (w.result == dremdebug::WaitResult::ended)
        ended(w.endMessage);
}

// ---- Requests of ours to the client ----

void Server::sendRequest(const std::string& command, Json arguments) {
    // Nothing waits for the answer: it comes in like any other message, and receive gives it to
    // answered.
    Json m = {{"seq", seq_++}, {"type", "request"}, {"command", command}, {"arguments", std::move(arguments)}};
    channel_.send(m.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Server::answered(const Json& response) {
    // A success needs no action, since the agent's connection is what shows that the program is
    // there. Only a refusal is put on the console.
    if (response.value("command", "") != "runInTerminal" || response.value("success", false)) return;
    // The program will not come: the wait for its agent ends with the start.
    event("output", {{"category", "console"},
                     {"output", "The client could not start the program in its terminal: " +
                                    response.value("message", std::string("no reason given")) + "\n"}});
}

// Shows a long operation in the client for as long as the object lives. The destructor ends it, so
// the display goes away also when the operation throws. An empty id means that the client cannot
// show progress, and then nothing is sent.
struct Server::Progress {
    Progress(Server& s, const std::string& title) : server(s) {
        if (!server.clientShowsProgress_) return;
        id = "dremdap-" + std::to_string(server.nextProgress_++);
        server.event("progressStart", {{"progressId", id}, {"title", title}, {"cancellable", false}});
    }
    ~Progress() {
        if (!id.empty()) server.event("progressEnd", {{"progressId", id}});
    }
    // A copy would send a second end for the same id; callers hand it on with std::ref for the
    // same reason.
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;
    void operator()(std::size_t done, std::size_t total) {
        if (id.empty() || total == 0) return;
        // Multiplied before the division, which would otherwise give 0 until the end: 37 of 150 is
        // 3700 / 150, shown as 24 percent.
        int percent = static_cast<int>(done * 100 / total);
        // An update goes out only when the whole percentage changes, so thousands of classes make
        // about a hundred messages.
        if (percent == last) return;
        last = percent;
        server.event("progressUpdate", {{"progressId", id},
                                        {"percentage", percent},
                                        {"message", std::to_string(done) + " of " + std::to_string(total)}});
    }
    Server& server;
    std::string id;
    int last = -1;
};

// ---- Exceptions ----

Json Server::exceptionDetails(const dremdebug::ExceptionView& e) {
    // The stack is written in the form in which Java prints one, including the count of the frames
    // left out.
    std::string stack;
    for (const std::string& line : e.stack) stack += "\tat " + line + "\n";
    if (e.omitted > 0) stack += "\t... " + std::to_string(e.omitted) + " more\n";
    Json j = {{"typeName", dremdebug::simpleName(e.typeName)},
              {"fullTypeName", e.typeName},
              {"stackTrace", stack}};
    if (!e.message.empty()) j["message"] = e.message;
    // Calls itself for the cause, so a chain of causes becomes nested details and ends at the
    // exception that has none.
    if (!e.cause.empty()) j["innerException"] = Json::array({exceptionDetails(e.cause.front())});
    return j;
}

void Server::exceptionInfo(const Json& r) {
    dremdebug::Debugger& d = debugger();
    std::uint64_t thread = threadOf(r.at("arguments"));
    // There is an exception to tell of only if the thread stopped for one; at any other stop the
    // request is refused.
    auto t = d.thrown(thread);
    if (!t)
        throw RequestError{ErrorKind::notNow, "thread " + std::to_string(d.threadNumber(thread)) +
                                                  " did not stop for an exception"};
    dremdebug::ExceptionView e = take(d.exception(thread, t->exception));
    Json details = exceptionDetails(e);
    // The name under which variables lists the exception, so the client can ask for it as an
    // expression.
    details["evaluateName"] = "$exception";
    std::string where = "nothing catches it";
    if (t->catchLocation.classId != 0) {
        if (auto p = d.place(t->catchLocation)) where = "to be caught at " + p->text();
    }
    // A catch location with class id 0 means that no handler was found, which is reported as
    // "unhandled". Without a message the description begins with the type name alone.
    respond(r, {{"exceptionId", e.typeName},
                {"description", (e.message.empty() ? e.typeName : e.typeName + ": " + e.message) + "; " + where},
                {"breakMode", t->catchLocation.classId == 0 ? "unhandled" : "always"},
                {"details", details}});
}

// ---- Sources and modules ----

void Server::loadedSources(const Json& r) {
    dremdebug::Debugger& d = debugger();
    std::vector<dremdebug::ClassSource> classes;
    {
        // In a block of its own, so that the end of the progress is sent before the response and
        // also when reading the classes fails.
        Progress progress(*this, "Reading the loaded classes");
        classes = take(d.classSources(std::ref(progress)));
    }
    // One source for all the classes of a file; only those on the source path can be shown.
    std::map<std::string, Json> found;
    for (const dremdebug::ClassSource& c : classes) {
        std::string path = dremdebug::findSource(sourcePath_, c.className, c.sourceFile);
        // Classes of one file, such as an outer class and its inner ones, lead to the same path
        // and are listed once.
        if (path.empty() || found.count(path)) continue;
        found[path] = {{"name", std::filesystem::path(path).filename().string()}, {"path", path}};
    }
    Json list = Json::array();
    // The map is ordered by path, so the list comes out sorted.
    for (auto& [path, source] : found) list.push_back(source);
    respond(r, {{"sources", list}});
}

void Server::source(const Json& r) {
    const Json& args = r.contains("arguments") ? r["arguments"] : Json::object();
    int ref = args.value("sourceReference", 0);
    std::string path;
    if (args.contains("source") && args["source"].is_object()) {
        // The reference inside "source" goes before the older one beside it, which is used only
        // when the former is missing.
        ref = args["source"].value("sourceReference", ref);
        path = text(args["source"], "path");
    }
    std::string what = path;
    // A path is read as it stands. Otherwise the reference is looked up for the class and file
    // that stackTrace noted.
    if (path.empty()) {
        auto it = sourceRefs_.find(ref);
        if (it == sourceRefs_.end()) throw RequestError{ErrorKind::refused, "unknown source reference " + std::to_string(ref)};
        path = dremdebug::findSource(sourcePath_, it->second.first, it->second.second);
        // stackTrace gives out references for sources it could not find, so this is the usual
        // outcome; the message lists the folders that were searched to help the user add the right
        // one.
        if (path.empty()) {
            std::string folders;
            for (const std::string& p : sourcePath_) folders += (folders.empty() ? "" : ", ") + p;
            throw RequestError{ErrorKind::refused, "no source of " + it->second.first + " (" + it->second.second +
                                                       ") on the source path: " + folders +
                                                       "; add its folder to \"sourcePaths\""};
        }
    }
    // Read as binary, so the text reaches the client with its line ends as they are in the file.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RequestError{ErrorKind::refused, "cannot read " + path};
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    respond(r, {{"content", content}, {"mimeType", "text/x-java"}});
}

void Server::breakpointLocations(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    std::string path = args.at("source").value("path", "");
    if (path.empty()) throw RequestError{ErrorKind::badArguments, "breakpointLocations needs a source with a path"};
    int first = args.at("line").get<int>();
    // Without "endLine" only the one line is asked about.
    int last = args.value("endLine", first);
    std::string cls = dremdebug::classOfSource(path);
    std::string package = cls.rfind('.') == std::string::npos ? "" : cls.substr(0, cls.rfind('.'));
    Json out = Json::array();
    for (std::int32_t line : take(d.codeLines(std::filesystem::path(path).filename().string(), package)))
        if (line >= first && line <= last) out.push_back({{"line", line}});
    respond(r, {{"breakpoints", out}});
}

void Server::modules(const Json& r) {
    dremdebug::Debugger& d = debugger();
    Json list = Json::array();
    // The name also serves as the id that the client sees; the debugger's own id stays here.
    for (const auto& [id, name] : take(d.modules())) list.push_back({{"id", name}, {"name", name}});
    const Json& args = r.contains("arguments") ? r["arguments"] : Json::object();
    int total = static_cast<int>(list.size());
    int start = std::clamp(args.value("startModule", 0), 0, total);
    int count = args.value("moduleCount", 0);
    // No count, or one that is too large, means the rest: of 70 modules, start 50 and count 30
    // give 20.
    if (count <= 0 || count > total - start) count = total - start;
    respond(r, {{"modules", Json(list.begin() + start, list.begin() + start + count)}, {"totalModules", total}});
}

// ---- Editing values ----

void Server::setExpression(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    std::string expression = args.at("expression").get<std::string>();
    std::string value = args.at("value").get<std::string>();
    std::uint64_t thread = d.currentThread();
    int frame = 0;
    if (args.contains("frameId")) {
        auto it = frames_.find(args["frameId"].get<int>());
        if (it == frames_.end()) throw RequestError{ErrorKind::refused, "unknown frame"};
        std::tie(thread, frame) = it->second;
    }
    if (running_) throw RequestError{ErrorKind::notNow, "the debuggee is running: pause it or stop it at a breakpoint first"};
    // The two texts are joined to one assignment: "p.x" and "3" become "p.x = 3". What cannot be
    // assigned to is refused by the debugger.
    dremdebug::Evaluated stored = take(d.assign(thread, frame, expression + " = " + value));
    Json v = variable(expression, stored.value, "", thread, frame, hexFormat(args));
    Json body = {{"value", v["value"]}, {"type", v["type"]}, {"variablesReference", v["variablesReference"]}};
    if (v.contains("indexedVariables")) body["indexedVariables"] = v["indexedVariables"];
    if (v.contains("namedVariables")) body["namedVariables"] = v["namedVariables"];
    respond(r, body);
}

void Server::completions(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    std::string line = args.at("text").get<std::string>();
    // The column counts characters from 1; the text before it is completed.
    std::size_t column = static_cast<std::size_t>(std::max(1, args.value("column", static_cast<int>(line.size()) + 1)));
    // Column 7 in "foo.ba" puts the cursor at 6, behind the last letter. A column past the end is
    // cut to the length, so that the loop below stays inside the text.
    std::size_t cursor = std::min(line.size(), column - 1);
    std::uint64_t thread = d.currentThread();
    int frame = 0;
    if (args.contains("frameId")) {
        auto it = frames_.find(args["frameId"].get<int>());
        if (it == frames_.end()) throw RequestError{ErrorKind::refused, "unknown frame"};
        std::tie(thread, frame) = it->second;
    }
    if (running_) throw RequestError{ErrorKind::notNow, "the debuggee is running: pause it or stop it at a breakpoint first"};
    std::vector<dremdebug::Completion> found = take(d.completions(thread, frame, line.substr(0, cursor)));
    Json targets = Json::array();
    // What a choice replaces: the word being written, from its start to the cursor.
    std::size_t word = cursor;
    // Walks back over letters, digits, _ and $. In "foo.ba" with the cursor at 6 it stops behind
    // the dot at 4, so a choice replaces two characters from 4 on. The cast is needed because
    // isalnum is undefined for negative values, which bytes beyond ASCII can be.
    while (word > 0 && (std::isalnum(static_cast<unsigned char>(line[word - 1])) || line[word - 1] == '_' ||
                        line[word - 1] == '$'))
        --word;
    for (const dremdebug::Completion& c : found) {
        Json t = {{"label", c.label}, {"text", c.label}, {"type", completionType(c.kind)}};
        if (!c.detail.empty()) t["detail"] = c.detail;
        t["start"] = static_cast<int>(word);
        t["length"] = static_cast<int>(cursor - word);
        targets.push_back(std::move(t));
    }
    respond(r, {{"targets", targets}});
}

// ---- Flow ----

void Server::restartFrame(const Json& r) {
    dremdebug::Debugger& d = debugger();
    int frameId = r.at("arguments").at("frameId").get<int>();
    auto it = frames_.find(frameId);
    if (it == frames_.end()) throw RequestError{ErrorKind::refused, "unknown frame " + std::to_string(frameId)};
    // Copied out of the table, which resumed empties while the thread is still needed.
    auto [thread, depth] = it->second;
    check(d.restartFrame(thread, depth));
    respond(r);
    // The thread runs to get back to the start of the frame, so the client is told as for any
    // other resumption and all handles become void.
    resumed(thread);
}

void Server::stepInTargets(const Json& r) {
    dremdebug::Debugger& d = debugger();
    int frameId = r.at("arguments").at("frameId").get<int>();
    auto it = frames_.find(frameId);
    if (it == frames_.end()) throw RequestError{ErrorKind::refused, "unknown frame " + std::to_string(frameId)};
    Json targets = Json::array();
    for (const dremdebug::CallSite& c : take(d.callsOnLine(it->second.first, it->second.second))) {
        int id = nextHandle_++;
        // The call site is kept under the id until the program runs on; stepIn looks it up when
        // the client chooses it.
        stepTargets_[id] = c;
        targets.push_back({{"id", id}, {"label", c.text()}});
    }
    respond(r, {{"targets", targets}});
}

// Decides after each stop whether a step into a chosen call has arrived. For a(b()) with a chosen
// at depth 5, the first step lands in b at depth 6, a step out returns to the line at depth 5, and
// the next step in reaches a. It returns true when it has stepped on, and false when the stop is
// to be shown.
bool Server::continueStepInto(const dremdebug::Stop& stop) {
    StepInto& s = *stepInto_;
    dremdebug::Debugger& d = program_->debugger();
    // Gives the attempt up or marks it as done; either way the client sees the present stop.
    auto finish = [&] {
        stepInto_.reset();
        return false;
    };
    // A breakpoint, an exception or another thread's stop has its own claim to be shown. The limit
    // of 64 steps keeps a line that does not reach the call from stepping on and on.
    if (stop.thread != s.thread || stop.reason != dremdebug::StopReason::step || ++s.steps > 64) return finish();
    const dremdebug::Place& at = stop.place;
    // The name is compared first, since the signature takes a lookup; the signature then tells
    // overloads apart. The class is not compared, so an override in a subclass counts as arrived.
    if (at.method == s.target.method) {
        auto m = d.target().method(at.location.classId, at.location.methodId);
        if (m && m->signature == s.target.signature) return finish();
    }
    auto frames = d.frameCount(s.thread);
    if (!frames) return finish();
    dremdebug::Status go;
    if (*frames > s.frames) {
        // Inside another call of the line: back out of it, and on to the next.
        go = d.step(s.thread, proto::StepDepth::OUT, proto::StepSize::LINE);
    } else if (*frames == s.frames && at.location.classId == s.from.location.classId &&
               at.location.methodId == s.from.location.methodId && at.line == s.from.line) {
        // Still on the line where the step began, with the same method and depth, so the call may
        // yet come: try the next one.
        go = d.step(s.thread, proto::StepDepth::INTO, proto::StepSize::LINE);
    } else {
        // The line is done without entering the call.
        return finish();
    }
    // A step that is refused leaves the thread where it is, so this stop is shown to the client.
    if (!go) return finish();
    // stopped cleared this before it called; the thread is moving again.
    running_ = true;
    return true;
}

// ---- Hot code replace ----

void Server::redefineClasses(const Json& r) {
    dremdebug::Debugger& d = debugger();
    dremdebug::Redefinition done;
    {
        Progress progress(*this, "Replacing changed classes");
        done = take(d.redefine(std::ref(progress)));
    }
    Json refused = Json::array();
    for (const auto& [cls, why] : done.refused) refused.push_back({{"className", cls}, {"reason", why}});
    Json obsolete = Json::array();
    for (const auto& [thread, depth] : done.obsolete)
        obsolete.push_back({{"threadId", d.threadNumber(thread)}, {"frameIndex", depth}});
    // The console line grows from parts: two replaced classes and one refused read "Hot code
    // replace: replaced 2 class(es); demo.A refused: " and the reason.
    std::string said = done.replaced.empty() && done.refused.empty() ? "Hot code replace: no loaded class has changed"
                                                                     : "Hot code replace:";
    if (!done.replaced.empty()) said += " replaced " + std::to_string(done.replaced.size()) + " class(es)";
    for (const auto& [cls, why] : done.refused) said += "; " + cls + " refused: " + why;
    if (!done.obsolete.empty())
        said += "; " + std::to_string(done.obsolete.size()) +
                " frame(s) still run the old code: restart them to run the new";
    event("output", {{"category", "console"}, {"output", said + "\n"}});
    respond(r, {{"changedClasses", done.replaced},
                {"refused", refused},
                {"notLoaded", done.notLoaded},
                {"obsoleteFrames", obsolete}});
    // Frames shown before may now run old code.
    if (!done.replaced.empty() && !running_) {
        // The event makes the client ask for the stacks again, which brings new handles and marks
        // frames with obsolete code. While the program runs there is nothing to drop, since
        // resumed has done it.
        frames_.clear();
        scopes_.clear();
        event("invalidated", {{"areas", Json::array({"stacks"})}});
    }
}

// ---- Data breakpoints ----

void Server::dataBreakpointInfo(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    std::string name = args.at("name").get<std::string>();
    // In the protocol a null id says that the thing cannot be watched. This is a regular response
    // and not an error, so the client just does not offer it.
    Json unavailable = {{"dataId", nullptr}, {"description", "only fields can be watched, not " + name}};
    if (!args.contains("variablesReference")) {
        // "pkg.Class.field" or "pkg.Class#field" names a field on its own.
        auto split = name.find('#');
        if (split == std::string::npos) split = name.rfind('.');
        if (split == std::string::npos || split == 0 || split + 1 >= name.size()) {
            respond(r, unavailable);
            return;
        }
        // The name is only taken apart, not looked up: "demo.Main.count" becomes
        // "demo.Main#count". Whether there is such a field shows when setDataBreakpoints adds it.
        std::string cls = name.substr(0, split), field = name.substr(split + 1);
        respond(r, {{"dataId", cls + "#" + field},
                    {"description", field + " of " + cls},
                    {"accessTypes", Json::array({"read", "write", "readWrite"})},
                    {"canPersist", true}});
        return;
    }
    // Only children that are fields can go on. Locals, the key and value of an entry, array
    // elements and a container's elements are turned down; the fields under "(raw)" are accepted,
    // since that scope has another kind.
    auto it = scopes_.find(args["variablesReference"].get<int>());
    if (it == scopes_.end() || it->second.kind == VariableScope::Kind::locals ||
        it->second.kind == VariableScope::Kind::entry || it->second.value.tag == dremproto::tag::array ||
        (it->second.logical && it->second.kind == VariableScope::Kind::value)) {
        respond(r, unavailable);
        return;
    }
    auto type = d.target().objectType(it->second.value.bits);
    if (!type) check(type);
    // The fields include inherited ones, so the id is made with the class that owns the field and
    // not with the object's own class. It names no object, hence the watch is for the field in
    // general, and being made of names it can be kept for a later session.
    for (const dremdebug::FieldOf& f : take(d.target().allFields(*type))) {
        if (f.field.name != name || f.field.isStatic()) continue;
        std::string cls = take(d.target().className(f.owner));
        respond(r, {{"dataId", cls + "#" + name},
                    {"description", name + " of " + cls},
                    {"accessTypes", Json::array({"read", "write", "readWrite"})},
                    {"canPersist", true}});
        return;
    }
    respond(r, unavailable);
}

// Replaces all the data breakpoints. The ids are those that dataBreakpointInfo gave out, possibly
// in an earlier session.
void Server::setDataBreakpoints(const Json& r) {
    dremdebug::Debugger& d = debugger();
    for (int id : dataBreakpoints_) static_cast<void>(d.remove(id));  // each was set
    dataBreakpoints_.clear();
    Json out = Json::array();
    for (const Json& b : r.at("arguments").value("breakpoints", Json::array())) {
        std::string dataId = b.at("dataId").get<std::string>();
        auto split = dataId.find('#');
        std::string access = text(b, "accessType", "write");
        // A malformed id or access gets an unverified answer in its place, and the others are
        // still set.
        if (split == std::string::npos || (access != "read" && access != "write" && access != "readWrite")) {
            out.push_back({{"verified", false}, {"message", "not a field's data id or access: " + dataId + " " + access}});
            continue;
        }
        dremdebug::BreakpointSettings settings;
        settings.kind = dremdebug::BreakpointSettings::Kind::watch;
        settings.className = dataId.substr(0, split);
        settings.member = dataId.substr(split + 1);
        // "write", the default, sets only modification; "read" sets only access; "readWrite" sets
        // both.
        settings.access = access != "write";
        settings.modification = access != "read";
        settings.condition = text(b, "condition");
        settings.hitCondition = text(b, "hitCondition");
        out.push_back(addBreakpoint(settings, dataBreakpoints_));
    }
    respond(r, {{"breakpoints", out}});
}

// ---- Cancel ----

void Server::cancel(const Json& r) {
    // The request named was seen when the cancel came in, and gave up its
    // wait then; what is done already stays done.
    respond(r);
}

}  // namespace dremdap
