// The conditions section: a breakpoint on the body of a loop of a million
// iterations whose condition is true once, the condition a local against a
// literal, or a field of `this` against a string.  Each as the time a false
// hit adds to an iteration, the agent evaluating the condition beside the
// floor agent's breakpoint that does nothing at the same line
// (floor/floor.cpp, mode quietline); and as the rate of the loop's run, the
// agent's condition beside the same condition read and compared by the
// debugger at every hit, as debuggers do without the extension.  The
// debugger's side runs a hundredth of the loop: its rate is the same, and a
// whole million of its hits would take minutes.
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "dremclient/debuggee.h"
#include "dremclient/report.h"
#include "dremwire/condition.h"
#include "dremwire/events.h"
#include "figures.h"

namespace drembench {
namespace {

using dremwire::Reader;
using dremwire::Writer;
namespace cw = dremwire::condition;

// Each side of a figure starts the loop fixture in a JVM of its own and reads the loop's time from
// the output once the process has ended. The agent's sides go through AgentRun, which leaves the
// program suspended at the class's prepare with its ids looked up. A breakpoint is set there
// before the thread is resumed, then stops are answered until the VM ends, and only then is the
// time collected. Both of those sides also check the number of stops, so a run with missing or
// extra hits fails instead of giving a figure.
constexpr int kIterations = 1000000;
// With kIterations at 1000000 the debugger's side runs 10000 iterations.
constexpr int kDebuggerShare = 100;
constexpr char kLoop[] = "CondLoop";
constexpr char kNeedle[] = "needle";

enum class Condition { local, field };

// The word has several uses that must agree with the fixture: the program's argument, the first
// word of its output line, the marker in its source and the name of the method holding the loop.
// It also ends the figure's name.
const char* what(Condition c) { return c == Condition::local ? "local" : "field"; }

// The line of CondLoop.java marked "// @name".
int markedLine(const std::string& name) {
    // The source is read at run time and its line numbers are looked up in the running class's
    // line table, so the compiled fixture must come from this same text.
    std::ifstream in(std::string(DREMBENCH_FIXTURE_SOURCES) + "/CondLoop.java");
    std::string text;
    for (int line = 1; std::getline(in, text); ++line) {
        // A plain substring search where the first hit wins: an earlier marker that merely begins
        // with the same name would be taken instead.
        if (text.find("// @" + name) != std::string::npos) return line;
    }
    fail("no line marked @" + name + " in CondLoop.java");
}

// CondLoop with the given JVM options; its line "<what> <n> <ns> <sum>".
class Program {
public:
    Program(const std::vector<std::string>& jvmOptions, Condition c, int n) : what_(what(c)) {
        std::vector<std::string> argv = {kJvmHost};
        argv.insert(argv.end(), jvmOptions.begin(), jvmOptions.end());
        // JVM options have to stand before the class name; what follows it goes to the program as
        // its arguments.
        argv.insert(argv.end(), {"-Dzeph.boot.library.path=" + kLibDir, "-cp", kFixtures, kLoop, what_,
                                 std::to_string(n)});
        // Stays in scope across the start, so the child is launched while it is in effect.
        OnCpu onPeers(cpus.peers);
        if (dremwire::Status s = process_.start(argv); !s) fail(s.message);
    }

    dremclient::Address listening() {
        auto address = dremclient::waitListening(process_, 30s, nullptr);
        if (!address) fail(address.status().message);
        return *address;
    }

    // The loop's nanoseconds.
    long long finish() {
        // The output handler captures the lock and the lines by reference and locks for each line,
        // so it may run on another thread while this one waits.
        std::mutex lock;
        std::vector<std::string> lines;
        process_.forwardOutput([&](const std::string& l) {
            std::lock_guard<std::mutex> g(lock);
            lines.push_back(l);
        });
        std::optional<int> status = process_.wait(300s);
        if (!status) fail("CondLoop still ran after 300 s");
        if (*status != 0) fail("CondLoop ended with status " + std::to_string(*status));
        // The scan takes the handler's lock too, so a line still being delivered cannot change the
        // vector under it.
        std::lock_guard<std::mutex> g(lock);
        for (const std::string& l : lines) {
            // The space belongs to the prefix, so a longer word that merely starts the same is
            // passed over, as is other output.
            if (!l.starts_with(what_ + " ")) continue;
            std::size_t first = l.find(' ');
            std::size_t second = l.find(' ', first + 1);
            std::size_t third = l.find(' ', second + 1);
            // In "local 1000000 5300000 42" the spaces are at 5, 13 and 21, so characters 14 to 20
            // are parsed and give 5300000. The -1 survives when no number can be read, and the
            // scan goes on to the next line.
            long long nanos = -1;
            // Both have to be tested: when there is no second space, the search for the third
            // starts again at position 0 and finds the first.
            if (second == std::string::npos || third == std::string::npos) continue;
            std::from_chars(l.data() + second + 1, l.data() + third, nanos);
            if (nanos >= 0) return nanos;
        }
        fail("CondLoop printed no time");
    }

private:
    std::string what_;
    dremclient::Debuggee process_;
};

void check(const dremwire::Status& s, const std::string& what) {
    if (!s) fail(what + ": " + s.message);
}

// The agent's program, stopped at CondLoop's prepare, and what the
// conditions name there.
struct AgentRun {
    // suspend=y holds the VM at its start event, so the prepare request is in place before the
    // class can load. The actual address comes from the program's output, as address=0 names no
    // port.
    AgentRun(Condition c, int n)
        : condition(c),
          program({"-agentpath:" + kLibDir + "/libdrem.so=transport=netwire,server=y,suspend=y,address=0"}, c, n) {
        dremclient::Address address = program.listening();
        check(wire.connect(address.host, address.port, 30s), "agent: connect");
        dremwire::Packet start;
        check(wire.nextEvent(start, 30s), "agent: VM start");
        // The policy keeps the preparing thread suspended after the event, so the loop cannot
        // begin until breakpoint() resumes it.
        call(wire, dremproto::EventRequest::Set,
             dremwire::encodeEventRequest(dremproto::EventKind::CLASS_PREPARE, dremproto::SuspendPolicy::EVENT_THREAD,
                                          {dremwire::Modifier::classMatch(kLoop)}));
        call(wire, dremproto::VirtualMachine::Resume, {});
        dremwire::Packet event;
        check(wire.nextEvent(event, 30s), "agent: class prepare");
        std::optional<dremwire::Composite> prepared = dremwire::decodeComposite(event);
        if (!prepared || prepared->events.size() != 1) fail("agent: no prepare event");
        classId = prepared->events[0].typeId;
        thread = prepared->events[0].thread;
        // The method comes first because lineStart and slotOf read the tables of this method.
        method = methodNamed(wire, classId, what(c));
        at = lineStart(markedLine(what(c)));
        // The slot and the field are looked up for either condition, so both loop methods need a
        // local named i and the class needs the field, or the run fails here.
        slot = slotOf("i");
        label = fieldNamed("label");
    }

    // Walks the method's line table and returns the first entry for the line as a location, its
    // code index being where the breakpoint goes.
    dremwire::Location lineStart(int line) {
        dremwire::Packet table =
            call(wire, dremproto::Method::LineTable, Writer().writeReferenceTypeId(classId).writeMethodId(method).take());
        Reader r(table.data);
        // The table opens with the method's first and last code index, which have to be read past
        // to reach the entry count.
        r.readLong();
        r.readLong();
        // A reply cut short clears ok() and ends the walk, which then fails as if the line had no
        // code.
        for (std::int32_t k = r.readInt(); k > 0 && r.ok(); --k) {
            auto index = static_cast<std::uint64_t>(r.readLong());
            if (r.readInt() == line) {
                return {static_cast<std::uint8_t>(dremproto::TypeTag::CLASS), classId, method, index};
            }
        }
        fail("no code at CondLoop's line " + std::to_string(line));
    }
    // The first variable of that name wins, whatever code range it covers, so a second i in
    // another scope would be ignored.
    std::int32_t slotOf(const std::string& name) {
        dremwire::Packet table = call(wire, dremproto::Method::VariableTable,
                                      Writer().writeReferenceTypeId(classId).writeMethodId(method).take());
        Reader r(table.data);
        r.readInt();
        for (std::int32_t k = r.readInt(); k > 0 && r.ok(); --k) {
            // An entry is start index, name, signature, length and slot; the unwanted parts must
            // still be read to keep the reader aligned with the next entry.
            r.readLong();
            std::string found = r.readString();
            r.readString();
            r.readInt();
            std::int32_t s = r.readInt();
            if (found == name) return s;
        }
        fail("no local " + name + " in CondLoop");
    }
    // Each entry is id, name, signature and modifier bits, all read before the comparison so that
    // the next entry starts in the right place.
    std::uint64_t fieldNamed(const std::string& name) {
        dremwire::Packet fields = call(wire, dremproto::ReferenceType::Fields, Writer().writeReferenceTypeId(classId).take());
        Reader r(fields.data);
        for (std::int32_t k = r.readInt(); k > 0 && r.ok(); --k) {
            std::uint64_t id = r.readFieldId();
            std::string found = r.readString();
            r.readString();
            r.readInt();
            if (found == name) return id;
        }
        fail("no field " + name + " in CondLoop");
    }

    // The condition in the agent's form: i == n / 2, or
    // this.label.equals("needle").
    cw::Bytes agentCondition(int n) const {
        // For n = 1000000 the literal is 500000. debuggerCondition uses the same n / 2, and the
        // two must stay alike for the sides to be comparable.
        if (condition == Condition::local) {
            return cw::encode(cw::binary(dremproto::condition::Op::EQ,
                                         cw::local(dremproto::tag::int_, static_cast<std::uint16_t>(slot)),
                                         cw::int_(n / 2)));
        }
        return cw::encode(cw::binary(dremproto::condition::Op::STRING_EQUALS,
                                     cw::field(dremproto::tag::object, classId, label, cw::this_()),
                                     cw::string(kNeedle)));
    }

    // The breakpoint at the loop's body, with more modifiers.
    void breakpoint(std::vector<dremwire::Modifier> more) {
        // The request becomes location and condition for agentLoop, and the location alone for
        // debuggerLoop.
        more.insert(more.begin(), dremwire::Modifier::locationOnly(at));
        call(wire, dremproto::EventRequest::Set,
             dremwire::encodeEventRequest(dremproto::EventKind::BREAKPOINT, dremproto::SuspendPolicy::EVENT_THREAD,
                                          more));
        // Releases the thread held since the class's prepare, which lets the loop start. The
        // request must be set by now, or early iterations would pass without a breakpoint.
        call(wire, dremproto::ThreadReference::Resume, Writer().writeObjectId(thread).take());
    }

    // Each hit's event handed to the handler until the VM's death; their count.
    template <typename Handle>
    int hitsUntilEnd(Handle handle) {
        int seen = 0;
        for (;;) {
            dremwire::Packet event;
            // The limit applies to the wait for each event, not to the whole run.
            dremwire::Status s = wire.nextEvent(event, 120s);
            // A closed connection counts as an end just like the VM's death, so the callers check
            // the exit status and the number of stops afterwards.
            if (s.outcome == dremwire::Outcome::closed) return seen;
            check(s, "agent: the next event");
            std::optional<dremwire::Composite> e = dremwire::decodeComposite(event);
            if (!e || e->events.empty()) fail("agent: a bad event packet");
            if (e->events[0].kind == dremproto::EventKind::VM_DEATH) return seen;
            // Counts packets, not the events inside them: one stop reporting several events is
            // still one.
            ++seen;
            // The handler runs before the resume, while the thread is still suspended and its
            // frame can be read.
            handle(e->events[0].thread);
            call(wire, dremproto::ThreadReference::Resume, Writer().writeObjectId(e->events[0].thread).take());
        }
    }

    Condition condition;
    // Members are destroyed in reverse order, so the connection goes before the process it talks
    // to.
    Program program;
    dremwire::Connection wire;
    std::uint64_t classId = 0;
    std::uint64_t thread = 0;
    std::uint64_t method = 0;
    dremwire::Location at;
    std::int32_t slot = -1;
    std::uint64_t label = 0;
};

void expectHits(const char* side, int seen, int expected) {
    // Too many stops fail as well as too few: either means the measured loop did other work than
    // the figure claims.
    if (seen != expected) {
        fail(std::string(side) + ": " + std::to_string(seen) + " stops where " + std::to_string(expected) +
             " were due");
    }
}

// ---- The sides ----

double plainLoop(Condition c, int n) {
    // No agent at all: the loop's own nanoseconds per iteration.
    Program program({}, c, n);
    return static_cast<double>(program.finish()) / n;
}

double floorLoop(Condition c, int n) {
    // The listener has to exist before the program, whose option string carries its port.
    FloorWire floor;
    Program program({floorOption("quietline", floor.port(), kLoop,
                                 std::string(",method=") + what(c) + ",line=" + std::to_string(markedLine(what(c))))},
                    c, n);
    dremwire::Connection& wire = floor.accept();
    dremwire::Packet nothing;
    // The floor sends nothing; its stream ends with the program.
    while (wire.nextEvent(nothing, 120s).outcome != dremwire::Outcome::closed) {
    }
    return static_cast<double>(program.finish()) / n;
}

// Sends the encoded condition as a length and its bytes, and returns the id by which a
// breakpoint's modifier refers to it.
std::int32_t defineCondition(dremwire::Connection& wire, const cw::Bytes& code) {
    Writer w;
    w.writeInt(static_cast<std::int32_t>(code.size()));
    for (std::uint8_t b : code) w.writeByte(b);
    dremwire::Packet reply;
    const dremproto::Command& define = dremproto::VornExtension::DefineCondition;
    check(wire.command(define.set, define.number, w.take(), reply, 30s), "agent: DefineCondition");
    // Tested ahead of the other errors: an agent without the command has no refusal to explain.
    if (reply.errorCode == dremproto::errorValue(dremproto::Error::NOT_IMPLEMENTED)) {
        fail("agent: the agent has no conditions");
    }
    if (reply.errorCode != 0) {
        // The reply to a refused definition carries only an error code, so the text is fetched by
        // a second command; the integer before it is skipped.
        dremwire::Packet why = call(wire, dremproto::VornExtension::DefinitionError);
        Reader r(why.data);
        r.readInt();
        fail("agent: the condition was refused: " + r.readString());
    }
    return Reader(reply.data).readInt();
}

// The agent's breakpoint with its condition: one stop, in the middle; the
// loop's nanoseconds.
long long agentLoop(Condition c, int n) {
    AgentRun run(c, n);
    // The definition is made while the arguments are built, so its id exists before the breakpoint
    // is set and the thread resumed.
    run.breakpoint({dremwire::Modifier::conditional(defineCondition(run.wire, run.agentCondition(n)))});
    // The handler is empty because the agent has already decided; a stop needs nothing but the
    // resume.
    int seen = run.hitsUntilEnd([](std::uint64_t) {});
    long long nanos = run.program.finish();
    expectHits("agent", seen, 1);
    return nanos;
}

// What a debugger without the extension does at each stop: the frame, the
// local or this and its field and the string's text, compared here.
bool debuggerCondition(AgentRun& run, std::uint64_t thread, int n) {
    // Asks for one frame from index 0, the loop's own. At each stop the local costs two commands
    // and the field four, or three when it is null, with the resume on top.
    dremwire::Packet frames =
        call(run.wire, dremproto::ThreadReference::Frames, Writer().writeObjectId(thread).writeInt(0).writeInt(1).take());
    Reader f(frames.data);
    if (f.readInt() != 1) fail("debugger: no frame at the stop");
    std::uint64_t frame = f.readFrameId();
    if (run.condition == Condition::local) {
        dremwire::Packet values = call(run.wire, dremproto::StackFrame::GetValues,
                                       Writer()
                                           .writeObjectId(thread)
                                           .writeFrameId(frame)
                                           .writeInt(1)
                                           .writeInt(run.slot)
                                           .writeByte(dremproto::tag::int_)
                                           .take());
        // The reply holds a value count and a type tag before the value itself.
        Reader v(values.data);
        v.readInt();
        v.readByte();
        return v.readInt() == n / 2;
    }
    dremwire::Packet self =
        call(run.wire, dremproto::StackFrame::ThisObject, Writer().writeObjectId(thread).writeFrameId(frame).take());
    Reader t(self.data);
    t.readByte();
    std::uint64_t object = t.readObjectId();
    dremwire::Packet values = call(run.wire, dremproto::ObjectReference::GetValues,
                                   Writer().writeObjectId(object).writeInt(1).writeFieldId(run.label).take());
    Reader v(values.data);
    v.readInt();
    v.readByte();
    std::uint64_t text = v.readObjectId();
    // A null field equals no string, and there is no object to ask for its text.
    if (text == 0) return false;
    dremwire::Packet value = call(run.wire, dremproto::StringReference::Value, Writer().writeObjectId(text).take());
    return Reader(value.data).readString() == kNeedle;
}

// The plain breakpoint, stopping at every iteration, the debugger deciding.
long long debuggerLoop(Condition c, int n) {
    AgentRun run(c, n);
    run.breakpoint({});
    int trues = 0;
    // Every iteration stops here, so the debugger's answer is only tallied and the thread is
    // resumed whether the condition held or not.
    int seen = run.hitsUntilEnd([&](std::uint64_t thread) { trues += debuggerCondition(run, thread, n) ? 1 : 0; });
    long long nanos = run.program.finish();
    expectHits("debugger", seen, n);
    // The stop count alone would not show a misread value; the condition must also have held
    // exactly once.
    if (trues != 1) fail("debugger: the condition held " + std::to_string(trues) + " times");
    return nanos;
}

// For example, 10000 iterations in 2000000000 ns are 5000 a second.
double perSecond(int n, long long nanos) { return n / (static_cast<double>(nanos) / 1e9); }

}  // namespace

void conditionsSection(const Options&) {
    for (Condition c : {Condition::local, Condition::field}) {
        const std::string cost = std::string("cond-") + what(c);
        // The sides are plain, floor and agent, all in nanoseconds per iteration.
        runFigure(cost, kIterations,
                  {[c](int n) { return plainLoop(c, n); }, [c](int n) { return floorLoop(c, n); },
                   [c](int n) { return static_cast<double>(agentLoop(c, n)) / n; }});
        // Here the plain side is left empty and the debugger takes the floor's place, both
        // remaining sides giving iterations per second.
        runFigure(cost + "-run", kIterations,
                  {{},
                   [c](int n) {
                       // 1000000 becomes 10000, while n = 100 would give 1 and is raised to 2. The
                       // same share goes to the run and to the rate, so the result compares with
                       // the agent's full loop.
                       int share = std::max(2, n / kDebuggerShare);
                       return perSecond(share, debuggerLoop(c, share));
                   },
                   [c](int n) { return perSecond(n, agentLoop(c, n)); }});
    }
}

}  // namespace drembench
