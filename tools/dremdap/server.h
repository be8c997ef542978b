// The DAP server: requests from an editor turned into debugger operations,
// and the debuggee's stops, output, threads and end turned into events.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "dremdebug/program.h"

namespace dremdap {

using Json = nlohmann::json;

class Server {
public:
    Server(Channel& channel, dremdebug::Install install);
    // Serves one session; returns when the client disconnects or goes away.
    void run();

private:
public:
    // What an error response says went wrong, as its message id: each kind
    // has its own, so that a client can tell them apart without reading
    // the text.
    enum class ErrorKind {
        malformed = 1001,       // no request: bad framing, bad JSON, no command
        unknownRequest = 1002,  // a command the server does not serve
        badArguments = 1003,    // an argument missing, out of range or of the wrong type
        notNow = 1004,          // nothing is debugged yet, or any more, or the debuggee runs
        refused = 1005,         // the debugger says no: a bad expression, an unknown name or reference
        agentError = 1006,      // the agent answered with an error code
        agentMalformed = 1007,  // the agent's answer did not parse
        lost = 1008,            // the connection to the debuggee broke or a deadline passed
        startFailed = 1009,     // launch or attach found no debuggee
        cancelled = 1010,       // the client cancelled the request
    };

private:
    struct RequestError {
        ErrorKind kind = ErrorKind::refused;
        std::string message;
    };
    struct VariableScope {
        // locals: a frame's; value: an object's fields or an array's
        // elements, or a collection's elements and a map's entries with a
        // raw child; raw: the fields alone; entry: a map entry's key and value.
        enum class Kind { locals, value, raw, entry } kind = Kind::locals;
        std::uint64_t thread = 0;
        int frame = 0;
        dremwire::Value value;
        std::optional<dremdebug::Logical> logical;  // of a collection or map, once read
    };

    void dispatch(const Json& request);
    void respond(const Json& request, Json body = Json::object());
    void fail(const Json& request, ErrorKind kind, const std::string& message);
    void receive(const Incoming& m);
    // Blocks until a message comes or the debuggee has something to say.
    void waitForInput();
    void event(const std::string& name, Json body = Json::object());

    void initialize(const Json& r);
    void launch(const Json& r);
    void attach(const Json& r);
    void setBreakpoints(const Json& r);
    void setFunctionBreakpoints(const Json& r);
    void setExceptionBreakpoints(const Json& r);
    void configurationDone(const Json& r);
    void threads(const Json& r);
    void stackTrace(const Json& r);
    void scopes(const Json& r);
    void variables(const Json& r);
    void setVariable(const Json& r);
    void evaluate(const Json& r);
    void continueRequest(const Json& r);
    void next(const Json& r);
    void stepIn(const Json& r);
    void stepOut(const Json& r);
    void pause(const Json& r);
    void disconnect(const Json& r);
    void terminate(const Json& r);
    void exceptionInfo(const Json& r);
    void loadedSources(const Json& r);
    void source(const Json& r);
    void breakpointLocations(const Json& r);
    void modules(const Json& r);
    void setExpression(const Json& r);
    void completions(const Json& r);
    void restartFrame(const Json& r);
    void stepInTargets(const Json& r);
    void redefineClasses(const Json& r);
    void dataBreakpointInfo(const Json& r);
    void setDataBreakpoints(const Json& r);
    void cancel(const Json& r);
    // The answer to a request of ours (runInTerminal).
    void answered(const Json& response);

    dremdebug::Debugger& debugger();
    void started(const Json& r);
    // A launch or an attach runs on a thread of its own, so that requests
    // are answered meanwhile; the server posts itself its end.
    void beginStart(const Json& r, std::string failure, std::function<dremdebug::Status(dremdebug::Program&)> run);
    void endStart();
    void cancelStart();
    // A failure of the debugger as the request's error.
    void check(const dremdebug::Status& status);
    template <typename T>
    void check(const dremdebug::Expected<T>& result) {
        check(result.status());
    }
    // The value, or the failure as the request's error.
    template <typename T>
    T take(dremdebug::Expected<T> result) {
        check(result.status());
        return std::move(*result);
    }
    std::uint64_t threadOf(const Json& args);
    void resumed(std::uint64_t thread);
    void step(const Json& r, dremproto::StepDepth depth);
    void pollDebuggee();
    void stopped(const dremdebug::Stop& stop);
    void ended(const std::string& why);
    Json variable(const std::string& name, const dremwire::Value& value, const std::string& signature,
                  std::uint64_t thread, int frame, bool hex);
    int handleFor(VariableScope scope);
    Json breakpointJson(int id);
    std::string sourceOf(const dremdebug::Place& place);
    // Sets the breakpoint, kept in ids; its answer, or the reason it was not set.
    Json addBreakpoint(const dremdebug::BreakpointSettings& settings, std::vector<int>& ids);
    // The thread on which views may call the debuggee's code: the one an
    // event stopped; 0 when none may (a pause, or while it runs).
    bool callsAllowed(std::uint64_t thread) const;
    // The object's value text, with its preview where that is wanted and allowed.
    std::string shownValue(const dremwire::Value& value, const std::string& plain, std::uint64_t thread);
    Json logicalChildren(VariableScope& s, const Json& args, bool hex);
    Json exceptionDetails(const dremdebug::ExceptionView& e);
    // A step into that goes on until it enters the chosen call or leaves the line.
    bool continueStepInto(const dremdebug::Stop& stop);
    void sendRequest(const std::string& command, Json arguments);
    // Progress events for a slow operation, when the client shows them.
    struct Progress;

    struct Start {
        Json request;
        std::string failure;  // what the answer begins with when it fails
        std::unique_ptr<dremdebug::Program> program;
        std::thread worker;
        dremdebug::Status result;
        bool cancelled = false;
    };

    Channel& channel_;
    std::unique_ptr<Start> start_;
    dremdebug::Install install_;
    std::unique_ptr<dremdebug::Program> program_;
    std::vector<std::string> sourcePath_;
    std::string mainClass_;
    bool stopOnEntry_ = false;
    bool configured_ = false;
    bool running_ = false;
    bool done_ = false;
    bool terminatedSent_ = false;
    std::atomic<int> seq_{1};  // events come from the output forwarders too
    // The client sends the whole list for one source each time, replacing the earlier one, so the
    // ids are kept by source to tell which are out of date.
    std::map<std::string, std::vector<int>> sourceBreakpoints_;
    // The client replaces this list as a whole too, so it needs no key.
    std::vector<int> functionBreakpoints_;
    std::vector<int> exceptionBreakpoints_;
    // Frame ids must differ across threads, so depth alone will not do: depth 0 of two threads
    // needs two ids.
    std::map<int, std::pair<std::uint64_t, int>> frames_;  // DAP frame id -> thread, depth
    std::map<int, VariableScope> scopes_;
    // Starts at 1 because a variables reference of 0 tells the client that a value has no
    // children.
    int nextHandle_ = 1;

    // What the client said it can do.
    bool clientRunsInTerminal_ = false;
    bool clientShowsProgress_ = false;
    int nextProgress_ = 1;
    // Settings of the launch or attach.
    bool showToString_ = true;
    bool showLogicalStructure_ = true;
    bool inTerminal_ = false;  // the client started the program, in its terminal
    // The stop that suspended the debuggee.
    std::uint64_t eventThread_ = 0;
    bool paused_ = false;
    int servingSeq_ = -1;  // the request being served, for cancel
    std::vector<int> dataBreakpoints_;
    std::map<int, std::pair<std::string, std::string>> sourceRefs_;  // reference -> class, source file
    std::map<int, dremdebug::CallSite> stepTargets_;
    struct StepInto {
        std::uint64_t thread = 0;
        dremdebug::CallSite target;
        std::int32_t frames = 0;  // the thread's frames when it began
        dremdebug::Place from;
        int steps = 0;
    };
    std::optional<StepInto> stepInto_;
};

}  // namespace dremdap
