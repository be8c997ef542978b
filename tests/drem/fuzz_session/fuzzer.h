// A hostile debugger with a memory: it learns the debuggee's identifiers
// (threads, groups, classes, methods, fields, objects, frames, loaders,
// modules), sends commands of every set with arguments made from them and
// mutated, ends its sessions in every way a debugger can, and judges the
// debuggee by what it prints at its end.
//
// The debuggee (fixtures/SessionTarget.java) has victims, whose work must
// add up whatever a debugger does that leaves a program's meaning alone,
// and fodder, which takes what changes it: stops, interrupts, popped
// frames, forced returns, stored values, redefinitions.  The fuzzer aims
// those only at fodder, at objects that are no thread, frame or class at
// all, and at identifiers that are no longer or never were valid.
//
// Inputs whose documented answer is a fatal exit of the agent are never
// sent: DisposeObjects with more uses than the identifier has (the
// reference table's count underflow ends the process by design), and
// VirtualMachine DoExit (it ends the process by definition).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dremwire/codec.h"
#include "dremwire/events.h"
#include "rng.h"
#include "wire.h"

namespace drem_test {
class Debuggee;
}

namespace sessionfuzz {

namespace proto = dremproto;
using dremwire::Location;
using dremwire::Reader;
using dremwire::Value;
using dremwire::Writer;

struct Options {
    std::uint64_t seed = 1;
    int sessions = 3;
    int commands = 150;            // per session
    // Steer clear of the faults of the fuzzer's first runs, while they were
    // being fixed: a step that outlived its session, breakpoints inside an
    // instruction, watches of array classes and watches with a thread
    // filter, an invocation at a method exit a step shares.  Off: they are.
    bool avoidKnownFaults = false;
    // Steer clear of the faults this fuzzer found that are reported and not
    // yet fixed; there are none now.  A new one gets its test in
    // fuzz_findings_test.cpp, skipped, and its steering here.
    bool avoidOpenFaults = true;
    std::string classDir;          // the fixture's classes, for RedefineClasses
    std::string traceFile;         // every command sent, when not empty
    std::string crashFile;         // the virtual machine's crash report, without "<pid>.log"
};

// What a run did, and what it found (empty when nothing).
struct Result {
    std::uint64_t seed = 0;
    int sessions = 0;
    long commands = 0;
    long events = 0;
    std::map<std::string, int> endings;
    std::string finding;
    std::string trace;  // the last commands before the finding
};

// Thrown when the session's connection is gone.
struct Lost {
    std::string why;
};
// Thrown when the agent did something it must not.
struct Found {
    std::string what;
};

enum class Role { victim, fodder, main, system, agent, gone };

struct ThreadInfo {
    std::uint64_t id = 0;
    std::string name;
    Role role = Role::system;
};

struct ClassInfo {
    std::uint64_t id = 0;
    std::uint8_t tag = 0;
    std::string signature;
    bool fixture = false;
    bool fodder = false;  // may be written into and redefined with mutated bytes
};

struct LineInfo {
    std::uint64_t index = 0;
    std::int32_t line = 0;
};

struct VariableInfo {
    std::uint64_t start = 0;
    std::int32_t length = 0;
    std::int32_t slot = 0;
    std::string name;
    std::string signature;
};

struct MethodInfo {
    std::uint64_t classId = 0;
    std::uint64_t id = 0;
    std::string className;
    std::string name;
    std::string signature;
    std::int32_t modifiers = 0;
    bool invocable = false;  // pure: may run on any thread
    bool fodder = false;     // a fodder class's: its frames may be changed
    std::int64_t end = -1;   // last code index; -1: no code (native, abstract)
    std::vector<std::uint64_t> starts;  // code indices where an instruction starts
    std::vector<LineInfo> lines;
    std::vector<VariableInfo> variables;
    bool detailed = false;  // lines, variables and starts were asked for
};

struct FieldInfo {
    std::uint64_t classId = 0;
    std::uint64_t id = 0;
    std::string name;
    std::string signature;
    std::int32_t modifiers = 0;
    bool fodder = false;
    bool isStatic() const { return (modifiers & 0x0008) != 0; }
};

struct ObjectInfo {
    std::uint64_t id = 0;
    std::uint8_t tag = 'L';
    std::string type;  // class signature, when known
    bool fodder = false;
};

struct FrameInfo {
    std::uint64_t thread = 0;
    std::uint64_t id = 0;
    Location location;
};

// A thread that an event left suspended, as the fuzzer saw it.
struct Stopped {
    proto::EventKind kind = proto::EventKind::BREAKPOINT;
    std::int32_t request = 0;
    Location location;
};

struct Request {
    proto::EventKind kind;
    std::int32_t id;
    bool step;
};

class Fuzzer {
public:
    Fuzzer(const Options& options, drem_test::Debuggee& debuggee);
    ~Fuzzer();
    Result run();

private:
    // ---- The session ----
    void connect();
    void collect();
    void fuzzSession(int session);
    void endSession(const std::string& how);
    void finalSession();
    void checkNothingHeld();
    std::string stacks();

    // ---- Talking ----
    // The reply, whatever its error; Lost when the connection is gone,
    // Found when no reply comes in time.
    Packet call(const proto::Command& c, const Bytes& data, Millis timeout = Millis(15000));
    // Sends, and waits for the reply, which is checked and returned.  With
    // wait 0 the reply must come (Found when it does not); with a wait (for
    // invocations, which last as long as the method runs) the fuzzer goes
    // on without it after that long, and takes the reply when it comes.
    std::optional<Packet> fire(const proto::Command& c, const Bytes& data, const std::string& what,
                               Millis wait = Millis(0));
    std::optional<Packet> fireRaw(std::uint8_t set, std::uint8_t command, const Bytes& data, const std::string& what,
                                  Millis wait = Millis(0));
    void checkReply(const Packet& reply, const std::string& what);
    void drainEvents();
    void takeEvent(const Packet& packet);
    void checkRequests();
    void waitEvents(Millis timeout);
    void note(const std::string& line);
    std::string describe(const proto::Command& c) const;

    // ---- Collecting ----
    std::vector<std::uint64_t> idList(const Packet& reply);
    void collectThreads();
    void collectGroups(std::uint64_t group, int depth);
    void collectClass(const std::string& signature, bool fixture, bool fodder, bool members);
    void collectMembers(ClassInfo& c);
    void collectStatics(const ClassInfo& c);
    void detail(MethodInfo& m);
    void addObject(const Value& v, const std::string& type, bool fodder);
    void collectObjects();

    // ---- Choosing ----
    std::uint64_t anyThread();
    std::uint64_t harmfulThread();  // where a change of the program is allowed
    std::uint64_t refusedThread();
    std::uint64_t anyGroup();
    std::uint64_t anyClass();
    ClassInfo* pickClass();
    MethodInfo* pickMethod(bool withCode = false);
    MethodInfo* pickInvocable();
    FieldInfo* pickField();
    std::uint64_t anyObject();
    std::uint64_t harmlessObject();  // no thread, group, class or loader
    std::uint64_t fodderObject(const std::string& typePrefix = "");
    std::uint64_t stringId();
    std::uint64_t badId();
    std::uint64_t staleId();
    Location anyLocation(bool forBreakpoint);
    std::uint64_t anyFrame(std::uint64_t thread);
    std::string pattern();
    std::string text();
    Value valueFor(const std::string& signature);
    Value anyValue();
    std::string valueText(const Value& v) const;
    std::uint64_t stoppedThread();
    bool isFodderThread(std::uint64_t id) const;

    // ---- Commands ----
    void act();
    void randomCommand();
    void vmCommand();
    void referenceTypeCommand();
    void classTypeCommand();
    void methodCommand();
    void objectCommand();
    void threadCommand();
    void groupCommand();
    void arrayCommand();
    void frameCommand();
    void miscCommand();
    void eventRequest();
    void clearRequest();
    void invoke(std::uint64_t thread);
    void redefine();
    void disposeObjects();
    void resumeSome();
    void suspendAndWork();
    const VariableInfo* liveVariable(const FrameInfo& f, MethodInfo*& method);
    bool inFodderCode(const FrameInfo& f) const;
    void inspectFrames(std::uint64_t thread, const std::vector<FrameInfo>& own);
    void changeFodder(std::uint64_t thread, const std::vector<FrameInfo>& own);
    void breakAndInvoke();
    void stepWalk();
    void watchBurst();
    void frames(std::uint64_t thread);
    void mutate(Bytes& data);
    std::vector<dremwire::Modifier> modifiersFor(proto::EventKind kind, bool& flood);
    Bytes encodeModifiers(const std::vector<dremwire::Modifier>& modifiers);

    // ---- Conditions (conditions.cpp) ----
    // The expression identifier of a Conditional modifier: a condition
    // defined for the location (null: anywhere), one defined before, one
    // disposed of or of an earlier session, or edge as it is.
    std::int32_t conditionFor(std::int32_t edge, const Location* at);
    std::int32_t defineCondition(const Location* at);
    void conditionCommand();
    // Now and then a Conditional modifier more, most often for a breakpoint.
    void addCondition(proto::EventKind kind, std::vector<dremwire::Modifier>& modifiers);
    const std::vector<VariableInfo>* conditionVariables(const Location* at);
    // An expression of the kind the tag names (L: a reference).
    Bytes conditionOf(std::uint8_t want, int depth, const std::vector<VariableInfo>* variables);

    Options options_;
    drem_test::Debuggee& debuggee_;
    Rng rng_;
    Rng condRng_;
    Wire wire_;
    std::uint16_t port_ = 0;
    int session_ = 0;
    Result result_;
    std::deque<std::string> recent_;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace_{nullptr, &std::fclose};

    // What this session knows.
    std::vector<ThreadInfo> threads_;
    std::vector<std::uint64_t> groups_;
    std::vector<ClassInfo> classes_;
    std::vector<MethodInfo> methods_;
    std::vector<FieldInfo> fields_;
    std::vector<ObjectInfo> objects_;
    std::vector<std::uint64_t> loaders_;
    std::vector<std::uint64_t> modules_;
    std::vector<FrameInfo> frames_;
    std::vector<std::uint64_t> stale_;  // identifiers once valid: disposed, of ended sessions
    std::map<std::uint64_t, Stopped> stopped_;
    std::vector<Request> requests_;
    std::set<std::int32_t> sessionRequests_;
    std::map<std::int32_t, std::string> unknownRequests_;  // with the event's kind
    std::vector<std::int32_t> conditions_;       // defined in this session
    std::vector<std::int32_t> staleConditions_;  // disposed of, or of an ended session
    int allStops_ = 0;  // events with policy all since the last resume of all
    std::map<std::string, Bytes> classBytes_;
    std::uint64_t throwable_ = 0;  // Pure.bomb
    std::uint64_t pureClass_ = 0;
    std::uint64_t shapeClass_ = 0;
};

}  // namespace sessionfuzz
