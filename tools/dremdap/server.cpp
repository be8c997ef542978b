#include "server.h"

#include <poll.h>

#include <cerrno>
#include <filesystem>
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
    if (!args.contains(key) || args[key].is_null()) return out;
    const Json& v = args[key];
    if (v.is_array()) {
        for (const Json& e : v) out.push_back(e.get<std::string>());
        return out;
    }
    auto words = dremdebug::splitArguments(v.get<std::string>());
    if (!words) throw std::invalid_argument(std::string("\"") + key + "\": " + words.status().message);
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
    return args.contains("format") && args["format"].is_object() && args["format"].value("hex", false);
}

std::string text(const Json& args, const char* key, const std::string& fallback = "") {
    return args.contains(key) && args[key].is_string() ? args[key].get<std::string>() : fallback;
}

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

void Server::respond(const Json& request, Json body) {
    Json m = {{"seq", seq_++},
              {"type", "response"},
              {"request_seq", request.value("seq", 0)},
              {"command", request.value("command", "")},
              {"success", true},
              {"body", std::move(body)}};
    channel_.send(m.dump(-1, ' ', false, Json::error_handler_t::replace));
}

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
    Json request = Json::parse(m.text, nullptr, false);
    if (request.is_discarded()) {
        fail(Json(), ErrorKind::malformed, "malformed JSON in a request");
    } else if (!request.is_object() || request.value("type", "") != "request" || !request.contains("command") ||
               !request["command"].is_string()) {
        fail(request.is_object() ? request : Json(), ErrorKind::malformed,
             "not a request: a request has \"type\": \"request\" and a \"command\"");
    } else {
        dispatch(request);
    }
}

void Server::waitForInput() {
    std::vector<pollfd> wanted;
    if (channel_.readyHandle() >= 0) wanted.push_back({channel_.readyHandle(), POLLIN, 0});
    if (program_ && program_->connected() && !terminatedSent_) {
        dremdebug::Debugger& d = program_->debugger();
        if (d.hasEvents()) return;
        if (d.eventHandle() >= 0) wanted.push_back({static_cast<int>(d.eventHandle()), POLLIN, 0});
    }
    // Without a descriptor for the channel its queue is looked at now and then.
    int timeout = channel_.readyHandle() >= 0 ? -1 : 50;
    while (::poll(wanted.data(), wanted.size(), timeout) < 0 && errno == EINTR) {
    }
}

void Server::run() {
    channel_.start();
    while (!done_) {
        while (!done_) {
            std::optional<Incoming> m = channel_.take();
            if (!m) break;
            if (m->kind == Incoming::Kind::end) {
                done_ = true;
                break;
            }
            if (m->kind == Incoming::Kind::posted) {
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
    cancelStart();
    if (program_) program_->detach(true);
}

void Server::dispatch(const Json& r) {
    using Handler = void (Server::*)(const Json&);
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
    };
    std::string command = r["command"].get<std::string>();
    auto it = handlers.find(command);
    if (it == handlers.end()) {
        fail(r, ErrorKind::unknownRequest, "unknown request '" + command + "'");
        return;
    }
    // Arguments of the wrong type and the debugger's refusals become error
    // responses; the server stays up.
    try {
        // What the debuggee printed so far comes before the answer.
        if (program_) program_->drainOutput();
        (this->*it->second)(r);
    } catch (const RequestError& e) {
        fail(r, e.kind, e.message);
    } catch (const std::exception& e) {
        fail(r, ErrorKind::badArguments, std::string("bad arguments: ") + e.what());
    }
}

dremdebug::Debugger& Server::debugger() {
    if (start_) throw RequestError{ErrorKind::notNow, "the debuggee is starting: wait for the launch or attach to end"};
    if (!program_ || !program_->connected())
        throw RequestError{ErrorKind::notNow, "no debuggee: launch or attach first"};
    if (program_->debugger().ended()) throw RequestError{ErrorKind::notNow, "the debuggee has ended"};
    return program_->debugger();
}

void Server::check(const dremdebug::Status& status) {
    if (!status) throw RequestError{errorKindOf(status), status.message};
}

// ---- Session ----

void Server::initialize(const Json& r) {
    Json filters = Json::array({{{"filter", "caught"}, {"label", "Caught exceptions"}, {"default", false}},
                                {{"filter", "uncaught"}, {"label", "Uncaught exceptions"}, {"default", false}}});
    respond(r, {{"supportsConfigurationDoneRequest", true},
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

void Server::started(const Json& r) {
    dremdebug::Debugger& d = program_->debugger();
    d.onNotice([this](const dremdebug::Notice& n) {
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
    respond(r);
    event("initialized");
}

void Server::launch(const Json& r) {
    if (program_ || start_) throw RequestError{ErrorKind::notNow, "a debuggee is already being debugged"};
    const Json& args = r.contains("arguments") ? r["arguments"] : Json::object();
    dremdebug::LaunchSettings settings;
    settings.mainClass = text(args, "mainClass");
    if (settings.mainClass.empty()) throw RequestError{ErrorKind::badArguments, "launch needs \"mainClass\""};
    settings.classPath = pathList(args, "classPaths");
    if (settings.classPath.empty()) settings.classPath = pathList(args, "classPath");
    settings.vmArgs = argumentList(args, "vmArgs");
    settings.args = argumentList(args, "args");
    settings.cwd = text(args, "cwd");
    stopOnEntry_ = args.value("stopOnEntry", false);
    mainClass_ = settings.mainClass;
    sourcePath_ = pathList(args, "sourcePaths");
    for (const std::string& p : settings.classPath) sourcePath_.push_back(p);
    sourcePath_.push_back(settings.cwd.empty() ? std::filesystem::current_path().string() : settings.cwd);
    // What one launch names is for that launch only.
    dremdebug::Install install = install_;
    if (args.contains("jvmhost")) install.jvmhost = text(args, "jvmhost");
    if (args.contains("agent")) install.agent = text(args, "agent");
    beginStart(r, "cannot launch " + settings.mainClass, [this, install, settings](dremdebug::Program& p) {
        return p.launch(
            install, settings,
            [this](const std::string& line) {
                event("output", {{"category", "stdout"}, {"output", line + "\n"}});
            },
            [this](const std::string& line) {
                event("output", {{"category", "stderr"}, {"output", line + "\n"}});
            },
            true);
    });
}

void Server::attach(const Json& r) {
    if (program_ || start_) throw RequestError{ErrorKind::notNow, "a debuggee is already being debugged"};
    const Json& args = r.contains("arguments") ? r["arguments"] : Json::object();
    dremclient::Address address;
    address.host = text(args, "hostName", "127.0.0.1");
    int port = args.contains("port") && args["port"].is_string() ? std::stoi(args["port"].get<std::string>())
                                                                 : args.value("port", 0);
    if (port <= 0 || port > 65535)
        throw RequestError{ErrorKind::badArguments, "attach needs a \"port\" from 1 to 65535"};
    address.port = static_cast<std::uint16_t>(port);
    sourcePath_ = pathList(args, "sourcePaths");
    sourcePath_.push_back(std::filesystem::current_path().string());
    beginStart(r, "cannot attach to " + address.host + ":" + std::to_string(port),
               [address](dremdebug::Program& p) { return p.attach(address, true); });
}

// ---- Starts on a thread of their own ----

void Server::beginStart(const Json& r, std::string failure, std::function<dremdebug::Status(dremdebug::Program&)> run) {
    start_ = std::make_unique<Start>();
    start_->request = r;
    start_->failure = std::move(failure);
    start_->program = std::make_unique<dremdebug::Program>();
    Start* s = start_.get();
    s->worker = std::thread([this, s, run = std::move(run)] {
        s->result = run(*s->program);
        // A debuggee that did not come up is not left behind.
        if (!s->result) s->program->finish(std::chrono::milliseconds(2000));
        channel_.post({Incoming::Kind::posted, "started"});
    });
}

void Server::endStart() {
    if (!start_) return;
    start_->worker.join();
    std::unique_ptr<Start> s = std::move(start_);
    if (s->cancelled) {
        fail(s->request, ErrorKind::startFailed, s->failure + ": cancelled by the client's disconnect");
    } else if (!s->result) {
        fail(s->request, ErrorKind::startFailed, s->failure + ": " + s->result.message);
    } else {
        program_ = std::move(s->program);
        started(s->request);
    }
}

void Server::cancelStart() {
    if (!start_) return;
    start_->cancelled = true;
    start_->program->cancel();
    endStart();
}

void Server::configurationDone(const Json& r) {
    dremdebug::Debugger& d = debugger();
    if (stopOnEntry_ && !mainClass_.empty()) {
        dremdebug::BreakpointSettings settings;
        settings.kind = dremdebug::BreakpointSettings::Kind::method;
        settings.className = mainClass_;
        settings.member = "main";
        settings.internal = true;
        check(d.add(settings));
    }
    configured_ = true;
    respond(r);
    // A program attached to while it runs is left as it is.
    check(d.release());
    running_ = true;
}

void Server::disconnect(const Json& r) {
    // A launch that waits ends first, with its own answer.
    cancelStart();
    const Json& args = r.contains("arguments") ? r["arguments"] : Json::object();
    bool kill = args.value("terminateDebuggee", program_ && program_->launched());
    if (program_) {
        program_->detach(kill);
        program_->finish(std::chrono::milliseconds(kill ? 5000 : 0));
    }
    respond(r);
    done_ = true;
}

void Server::terminate(const Json& r) {
    debugger();
    program_->detach(true);
    respond(r);
    ended("terminated by the client");
}

void Server::ended(const std::string&) {
    if (terminatedSent_) return;
    terminatedSent_ = true;
    running_ = false;
    int status = program_ ? program_->finish(std::chrono::milliseconds(10000)) : 0;
    event("exited", {{"exitCode", status}});
    event("terminated");
}

// ---- Breakpoints ----

Json Server::breakpointJson(int id) {
    const dremdebug::Breakpoint* b = program_->debugger().breakpoint(id);
    Json j = {{"id", id}, {"verified", b && b->resolved}};
    if (!b) return j;
    if (b->actualLine > 0)
        j["line"] = b->actualLine;
    else if (b->settings.line > 0)
        j["line"] = b->settings.line;
    if (!b->problem.empty())
        j["message"] = b->problem;
    else if (!b->resolved)
        j["message"] = "deferred until " + b->awaited() + " is loaded";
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
    for (int id : sourceBreakpoints_[path]) static_cast<void>(d.remove(id));  // each was set
    sourceBreakpoints_[path].clear();
    // Every class compiled from the file holds its lines.
    std::string cls = dremdebug::classOfSource(path);
    std::string package = cls.rfind('.') == std::string::npos ? "" : cls.substr(0, cls.rfind('.'));
    std::string name = std::filesystem::path(path).filename().string();
    Json out = Json::array();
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
        auto id = d.add(settings);
        if (id.status().lost()) check(id);
        if (!id) {
            out.push_back({{"verified", false}, {"line", settings.line}, {"message", id.status().message}});
            continue;
        }
        sourceBreakpoints_[path].push_back(*id);
        out.push_back(breakpointJson(*id));
    }
    respond(r, {{"breakpoints", out}});
}

void Server::setFunctionBreakpoints(const Json& r) {
    dremdebug::Debugger& d = debugger();
    for (int id : functionBreakpoints_) static_cast<void>(d.remove(id));  // each was set
    functionBreakpoints_.clear();
    Json out = Json::array();
    for (const Json& b : r.at("arguments").value("breakpoints", Json::array())) {
        std::string name = b.at("name").get<std::string>();
        // "pkg.Class.method" or "pkg.Class#method"
        auto split = name.find('#');
        if (split == std::string::npos) split = name.rfind('.');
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
        auto id = d.add(settings);
        if (id.status().lost()) check(id);
        if (!id) {
            out.push_back({{"verified", false}, {"message", id.status().message}});
            continue;
        }
        functionBreakpoints_.push_back(*id);
        out.push_back(breakpointJson(*id));
    }
    respond(r, {{"breakpoints", out}});
}

void Server::setExceptionBreakpoints(const Json& r) {
    dremdebug::Debugger& d = debugger();
    for (int id : exceptionBreakpoints_) static_cast<void>(d.remove(id));  // each was set
    exceptionBreakpoints_.clear();
    bool caught = false, uncaught = false;
    for (const Json& f : r.at("arguments").value("filters", Json::array())) {
        std::string name = f.get<std::string>();
        if (name == "caught")
            caught = true;
        else if (name == "uncaught")
            uncaught = true;
        else
            throw RequestError{ErrorKind::badArguments, "unknown exception filter '" + name + "'"};
    }
    Json out = Json::array();
    if (caught || uncaught) {
        dremdebug::BreakpointSettings settings;
        settings.kind = dremdebug::BreakpointSettings::Kind::exception;
        settings.className = "*";
        settings.caught = caught;
        settings.uncaught = uncaught;
        int id = take(d.add(settings));
        exceptionBreakpoints_.push_back(id);
        out.push_back({{"id", id}, {"verified", true}});
    }
    respond(r, {{"breakpoints", out}});
}

// ---- Threads, stacks, variables ----

std::uint64_t Server::threadOf(const Json& args) {
    int number = args.at("threadId").get<int>();
    std::uint64_t t = debugger().threadOfNumber(number);
    if (t == 0) throw RequestError{ErrorKind::refused, "no thread " + std::to_string(number)};
    return t;
}

void Server::threads(const Json& r) {
    Json list = Json::array();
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
    std::int32_t total = take(d.frameCount(thread));
    Json frames = Json::array();
    if (start < total) {
        int count = levels <= 0 ? total - start : std::min(levels, total - start);
        std::vector<dremdebug::FrameView> views = take(d.stack(thread, start, count));
        for (std::size_t i = 0; i < views.size(); ++i) {
            int id = nextHandle_++;
            frames_[id] = {thread, start + static_cast<int>(i)};
            const dremdebug::Place& p = views[i].place;
            Json f = {{"id", id}, {"name", p.className + "." + p.method}, {"line", 0}, {"column", 0}};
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
                else if (!p.sourceFile.empty())
                    f["source"] = {{"name", p.sourceFile}, {"presentationHint", "deemphasize"}};
            }
            frames.push_back(std::move(f));
        }
    }
    respond(r, {{"stackFrames", frames}, {"totalFrames", total}});
}

int Server::handleFor(VariableScope scope) {
    int id = nextHandle_++;
    scopes_[id] = scope;
    return id;
}

void Server::scopes(const Json& r) {
    debugger();
    int frameId = r.at("arguments").at("frameId").get<int>();
    auto it = frames_.find(frameId);
    if (it == frames_.end()) throw RequestError{ErrorKind::refused, "unknown frame " + std::to_string(frameId)};
    VariableScope s;
    s.kind = VariableScope::Kind::locals;
    s.thread = it->second.first;
    s.frame = it->second.second;
    respond(r, {{"scopes", Json::array({{{"name", "Locals"},
                                         {"presentationHint", "locals"},
                                         {"variablesReference", handleFor(s)},
                                         {"expensive", false}}})}});
}

Json Server::variable(const std::string& name, const dremwire::Value& value, const std::string& signature,
                      std::uint64_t thread, int frame, bool hex) {
    dremdebug::Debugger& d = debugger();
    std::string shown = hex && !dremwire::isObjectTag(value.tag) ? dremdebug::formatHex(value) : take(d.format(value));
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
    if (s.kind == VariableScope::Kind::locals) {
        dremdebug::Locals locals = take(d.locals(s.thread, s.frame));
        if (locals.thisObject.bits != 0)
            list.push_back(variable("this", locals.thisObject, "", s.thread, s.frame, hex));
        for (const auto& l : locals.variables)
            list.push_back(variable(l.name, l.value, l.signature, s.thread, s.frame, hex));
    } else {
        int start = args.value("start", 0);
        int count = args.value("count", -1);
        if (count == 0) count = -1;
        for (const auto& c : take(d.children(s.value, start, count)))
            list.push_back(variable(c.name, c.value, c.signature, s.thread, s.frame, hex));
    }
    respond(r, {{"variables", list}});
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
    if (s.kind == VariableScope::Kind::locals) {
        if (name == "this") throw RequestError{ErrorKind::refused, "this cannot be set"};
        stored = take(d.assign(s.thread, s.frame, name + " = " + value));
    } else {
        stored = take(d.setChild(s.thread, s.frame, s.value, name, value));
    }
    Json v = variable(name, stored.value, "", s.thread, s.frame, hexFormat(args));
    respond(r, {{"value", v["value"]}, {"type", v["type"]}, {"variablesReference", v["variablesReference"]}});
}

void Server::evaluate(const Json& r) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    std::string expression = args.at("expression").get<std::string>();
    std::uint64_t thread = d.currentThread();
    int frame = 0;
    if (args.contains("frameId")) {
        auto it = frames_.find(args["frameId"].get<int>());
        if (it == frames_.end()) throw RequestError{ErrorKind::refused, "unknown frame"};
        thread = it->second.first;
        frame = it->second.second;
    }
    if (running_)
        throw RequestError{ErrorKind::notNow, "the debuggee is running: pause it or stop it at a breakpoint first"};
    dremdebug::Evaluated v = take(d.evaluate(thread, frame, expression));
    if (v.text) {
        respond(r, {{"result", dremdebug::quote(*v.text)}, {"type", "java.lang.String"}, {"variablesReference", 0}});
        return;
    }
    Json var = variable(expression, v.value, "", thread, frame, hexFormat(args));
    Json body = {{"result", var["value"]}, {"type", var["type"]}, {"variablesReference", var["variablesReference"]}};
    if (var.contains("indexedVariables")) body["indexedVariables"] = var["indexedVariables"];
    if (var.contains("namedVariables")) body["namedVariables"] = var["namedVariables"];
    respond(r, body);
}

// ---- Running ----

void Server::resumed(std::uint64_t thread) {
    frames_.clear();
    scopes_.clear();
    running_ = true;
    event("continued", {{"threadId", debugger().threadNumber(thread)}, {"allThreadsContinued", true}});
}

void Server::continueRequest(const Json& r) {
    dremdebug::Debugger& d = debugger();
    std::uint64_t thread =
        r.contains("arguments") && r["arguments"].contains("threadId") ? threadOf(r["arguments"]) : d.currentThread();
    check(d.resume());
    respond(r, {{"allThreadsContinued", true}});
    resumed(thread);
}

void Server::step(const Json& r, proto::StepDepth depth) {
    dremdebug::Debugger& d = debugger();
    const Json& args = r.at("arguments");
    std::uint64_t thread = threadOf(args);
    proto::StepSize size = text(args, "granularity") == "instruction" ? proto::StepSize::MIN : proto::StepSize::LINE;
    check(d.step(thread, depth, size));
    respond(r);
    resumed(thread);
}

void Server::next(const Json& r) { step(r, proto::StepDepth::OVER); }
void Server::stepIn(const Json& r) { step(r, proto::StepDepth::INTO); }
void Server::stepOut(const Json& r) { step(r, proto::StepDepth::OUT); }

void Server::pause(const Json& r) {
    dremdebug::Debugger& d = debugger();
    check(d.suspend());
    respond(r);
    running_ = false;
    std::uint64_t thread =
        r.contains("arguments") && r["arguments"].contains("threadId") ? threadOf(r["arguments"]) : d.currentThread();
    event("stopped", {{"reason", "pause"}, {"threadId", d.threadNumber(thread)}, {"allThreadsStopped", true}});
}

void Server::stopped(const dremdebug::Stop& stop) {
    running_ = false;
    dremdebug::Debugger& d = program_->debugger();
    Json body = {
        {"reason", stopReason(stop.reason)}, {"threadId", d.threadNumber(stop.thread)}, {"allThreadsStopped", true}};
    if (!stop.detail.empty()) body["text"] = stop.detail;
    if (stop.breakpoint != 0 && stop.reason == dremdebug::StopReason::breakpoint)
        body["hitBreakpointIds"] = Json::array({stop.breakpoint});
    if (stop.reason == dremdebug::StopReason::exception) body["description"] = stop.detail;
    event("stopped", body);
}

void Server::pollDebuggee() {
    if (!program_ || !program_->connected() || terminatedSent_) return;
    dremdebug::Debugger& d = program_->debugger();
    dremdebug::Waited w = d.poll();
    if (w.result == dremdebug::WaitResult::stopped) {
        program_->drainOutput();
        stopped(w.stop);
    } else if (w.result == dremdebug::WaitResult::ended)
        ended(w.endMessage);
}

}  // namespace dremdap
