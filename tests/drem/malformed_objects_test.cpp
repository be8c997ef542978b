// Malformed and wrong identifiers for the object, string, array, thread,
// thread-group and stack-frame commands: every command cut short at every
// byte, and every kind of identifier (object, thread, group, frame, field)
// given as null, as one never handed out, as one given back, and as one of
// the wrong kind, each with its exact error.  Whole commands run among them,
// and the LeakProbe figures show that no round leaves anything behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "debuggee.h"
#include "debugger.h"
#include "malformed.h"

namespace {

using namespace drem_test;

constexpr std::uint16_t err(proto::Error e) { return proto::errorValue(e); }

// Stands for an identifier that was not handed out, in the place of objects, threads, groups and
// fields. It has to stay clear of the values that the agent really gives.
constexpr std::uint64_t kUnknown = 0x7A7A7A7A;

// Starts ProbedObjects and collects one valid identifier of each kind, together with ones that
// were valid once. The cases combine them, so that a request has one wrong part and its error can
// come from that part alone.
class ProbedObjectsFixture : public Malformed {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_TEST_LIBRARY,
                             "transport=netwire,server=y,suspend=y,address=0",
                             "ProbedObjects",
                             {DREM_TEST_LIBRARY},
                             {},
                             0};
    }

    // The identifiers of main's locals, read while main waits for its
    // input; the sleeper stays suspended throughout.
    void SetUp() override {
        Malformed::SetUp();
        // A fatal failure or a skip in the base SetUp returns from that function only. Without
        // this check the lines below would talk to a connection that may not exist.
        if (HasFatalFailure() || IsSkipped()) return;
        Debugger d(wire_);
        main_ = d.threadNamed("main");
        sleeper_ = d.threadNamed("sleeper");
        classId_ = d.classBySignature("LProbedObjects;");
        ASSERT_NE(classId_, 0u);
        mainMethod_ = d.methodId(classId_, "main");
        // The sleeper is not resumed again, so its frame identifier stays valid through all
        // rounds. When it is given together with main_, it is refused for belonging to another
        // thread and not for being out of date.
        d.suspend(sleeper_);
        sleeperFrame_ = d.frames(sleeper_, 0, 1)[0].id;
        // Main waits for its input inside this method of FileInputStream. suspendMainInItsRead
        // recognises the wait by finding it as the top frame, so the lookup must come before the
        // first call to it.
        std::uint64_t input = d.classBySignature("Ljava/io/FileInputStream;");
        readBytes_ = d.methodId(input, "readBytes");
        std::uint64_t noTable = d.classBySignature("LProbedObjects$NoTable;");
        hold_ = d.methodId(noTable, "hold");
        // Makes sure that hold really has no variable table. If the class were built with one, the
        // later case that stores an int[] into its slot 0 would be refused for another reason.
        ASSERT_EQ(
            d.call(proto::Method::VariableTable, Writer().writeReferenceTypeId(noTable).writeMethodId(hold_).take())
                .errorCode,
            err(proto::Error::ABSENT_INFORMATION));
        // Frames and locals can be read only from a suspended thread. The suspension lasts until
        // the resume at the end of SetUp.
        suspendMainInItsRead(d);
        // Valid for the reads just below. The resume at the end of SetUp makes it out of date,
        // which is how the frame cases use it afterwards.
        staleFrame_ = mainFrame(d);
        const char* names[] = {"object", "ints", "text", "strings", "agent", "group", "throwable"};
        std::vector<SlotTag> slots;
        // The object tag serves for all seven, though some are arrays, strings or threads, because
        // the tag asks for a reference of any class. The values come back in the order of names,
        // and the assignments below depend on that order.
        for (const char* n : names) slots.push_back({d.slotOf(classId_, mainMethod_, n), 'L'});
        std::vector<Value> values = d.frameValues(main_, staleFrame_, slots);
        ASSERT_EQ(values.size(), std::size(names));
        object_ = values[0].asObject();
        ints_ = values[1].asObject();
        text_ = values[2].asObject();
        strings_ = values[3].asObject();
        agent_ = values[4].asObject();
        group_ = values[5].asObject();
        throwable_ = values[6].asObject();
        // A null local would give identifier 0 and quietly turn the cases built on it into null
        // cases.
        for (const Value& v : values) ASSERT_NE(v.asObject(), 0u);
        instanceField_ = d.fieldId(classId_, "field");
        nameField_ = d.fieldId(classId_, "name");
        staticField_ = d.fieldId(classId_, "counter");
        // Was valid and has been given back, and nothing uses it afterwards but the cases. It
        // stands in for a returned object, thread, group and throwable alike, since the lookup
        // fails before its kind could matter.
        gone_ = d.createString("given back");
        d.disposeObject(gone_);
        d.resume(main_);
    }

    // Main suspended where it waits for its next line, so that every round
    // finds the same frames: caught printing, it would show classes that
    // no other round sees.
    void suspendMainInItsRead(Debugger& d) {
        // Suspends, looks at the top frame and lets go again if main is somewhere else, for at
        // most 200 tries 10 ms apart, about two seconds. On success main stays suspended once and
        // the caller has to resume it. On failure it is left running.
        for (int attempt = 0; attempt < 200; ++attempt) {
            d.suspend(main_);
            std::vector<FrameInfo> top = d.frames(main_, 0, 1);
            if (!top.empty() && top[0].location.methodId == readBytes_) return;
            d.resume(main_);
            std::this_thread::sleep_for(10ms);
        }
        // Not fatal, so the caller goes on with a running main, and its own requests then fail as
        // well. This message is the one that names the cause.
        ADD_FAILURE() << "main never waits for its input";
    }

    // The frame of ProbedObjects.main, below those of the probe's loop.
    std::uint64_t mainFrame(Debugger& d) { return frameOf(d, mainMethod_); }

    // Gives the topmost frame of the method, or 0 with a failure recorded if there is none. The
    // identifier holds until main is resumed, so callers ask again in each round.
    std::uint64_t frameOf(Debugger& d, std::uint64_t method) {
        for (const FrameInfo& f : d.frames(main_)) {
            if (f.location.methodId == method) return f.id;
        }
        ADD_FAILURE() << "no frame of method " << method;
        return 0;
    }

    // The slot comes from main's variable table, so the program must be built with local variable
    // information and keep the names that the cases use.
    std::int32_t slot(Debugger& d, const char* name) { return d.slotOf(classId_, mainMethod_, name); }

    // Filled once by SetUp and only read afterwards. All of them but staleFrame_ and gone_ stay
    // valid for the whole test.
    std::uint64_t main_ = 0;
    std::uint64_t sleeper_ = 0;
    std::uint64_t classId_ = 0;
    std::uint64_t mainMethod_ = 0;
    std::uint64_t readBytes_ = 0;
    std::uint64_t hold_ = 0;
    std::uint64_t sleeperFrame_ = 0;
    std::uint64_t staleFrame_ = 0;
    std::uint64_t object_ = 0;
    std::uint64_t ints_ = 0;
    std::uint64_t text_ = 0;
    std::uint64_t strings_ = 0;
    std::uint64_t agent_ = 0;
    std::uint64_t group_ = 0;
    std::uint64_t throwable_ = 0;
    std::uint64_t instanceField_ = 0;
    std::uint64_t nameField_ = 0;
    std::uint64_t staticField_ = 0;
    std::uint64_t gone_ = 0;
};

// A command and its arguments, whole.
struct Full {
    // A reference to one of the protocol's constants, which outlive the list. It must not be bound
    // to a temporary command.
    const proto::Command& command;
    Bytes data;
};

// Holds the two numbers of the command and not the command itself, because the base's command()
// takes them that way.
struct Case {
    std::string what;
    std::uint8_t set;
    std::uint8_t cmd;
    Bytes data;
    std::uint16_t error;
};

// Takes the error by name and stores its number, so that cases are written with enumerators and
// compared with the reply as plain numbers.
Case caseOf(const std::string& what, const proto::Command& c, Bytes data, proto::Error error) {
    return Case{what, c.set, c.number, std::move(data), err(error)};
}

// The set's name goes in because several sets have commands of the same name: GetValues, for
// example, belongs to objects, arrays and stack frames.
std::string nameOf(const proto::Command& c) { return std::string(c.setName) + " " + std::string(c.name); }

class MalformedObjects : public ProbedObjectsFixture {
protected:
    // One valid packet of every command of the sets, with main suspended
    // and `frame` its frame of ProbedObjects.main.  Where a whole command
    // would change something, it writes back what is there.
    std::vector<Full> wholeCommands(Debugger& d, std::uint64_t frame) {
        namespace O = proto::ObjectReference;
        namespace T = proto::ThreadReference;
        namespace G = proto::ThreadGroupReference;
        namespace A = proto::ArrayReference;
        namespace F = proto::StackFrame;
        // Looked up through the debugger, so this must happen while the connection has no reply
        // outstanding.
        std::int32_t ints = slot(d, "ints");
        std::int32_t text = slot(d, "text");
        auto w = [] { return Writer(); };
        // Suspend, Resume, Stop, PopFrames and a few others would act if sent whole, so cutCases
        // shortens them and identifierCases leaves them out. DisableCollection stands before
        // EnableCollection, so that text_ ends as it began when both are sent.
        return {
            {O::ReferenceType, w().writeObjectId(object_).take()},
            {O::GetValues,
             w().writeObjectId(object_).writeInt(2).writeFieldId(instanceField_).writeFieldId(nameField_).take()},
            {O::SetValues, w().writeObjectId(object_).writeInt(1).writeFieldId(instanceField_).writeInt(2).take()},
            {O::MonitorInfo, w().writeObjectId(object_).take()},
            {O::InvokeInstance, w().writeObjectId(object_)
                                    .writeObjectId(main_)
                                    .writeReferenceTypeId(classId_)
                                    .writeMethodId(mainMethod_)
                                    .writeInt(1)
                                    .writeValue(Value::ofInt(1))
                                    .writeInt(0)
                                    .take()},
            {O::DisableCollection, w().writeObjectId(text_).take()},
            {O::EnableCollection, w().writeObjectId(text_).take()},
            {O::IsCollected, w().writeObjectId(text_).take()},
            {O::ReferringObjects, w().writeObjectId(ints_).writeInt(0).take()},
            {proto::StringReference::Value, w().writeObjectId(text_).take()},
            {T::Name, w().writeObjectId(main_).take()},
            {T::Suspend, w().writeObjectId(main_).take()},
            {T::Resume, w().writeObjectId(main_).take()},
            {T::Status, w().writeObjectId(main_).take()},
            {T::ThreadGroup, w().writeObjectId(main_).take()},
            {T::Frames, w().writeObjectId(main_).writeInt(0).writeInt(-1).take()},
            {T::FrameCount, w().writeObjectId(main_).take()},
            {T::OwnedMonitors, w().writeObjectId(main_).take()},
            {T::CurrentContendedMonitor, w().writeObjectId(main_).take()},
            {T::Stop, w().writeObjectId(sleeper_).writeObjectId(throwable_).take()},
            {T::Interrupt, w().writeObjectId(sleeper_).take()},
            {T::SuspendCount, w().writeObjectId(main_).take()},
            {T::OwnedMonitorsWithStackDepth, w().writeObjectId(main_).take()},
            {T::ForceEarlyReturn, w().writeObjectId(main_).writeValue(Value::ofLong(0)).take()},
            {T::IsVirtual, w().writeObjectId(main_).take()},
            {G::Name, w().writeObjectId(group_).take()},
            {G::Parent, w().writeObjectId(group_).take()},
            {G::Children, w().writeObjectId(group_).take()},
            {A::Length, w().writeObjectId(ints_).take()},
            {A::GetValues, w().writeObjectId(ints_).writeInt(0).writeInt(3).take()},
            {A::SetValues, w().writeObjectId(ints_).writeInt(1).writeInt(2).writeInt(2).writeInt(3).take()},
            {F::GetValues, w().writeObjectId(main_)
                               .writeFrameId(frame)
                               .writeInt(2)
                               .writeInt(ints)
                               .writeByte('[')
                               .writeInt(text)
                               .writeByte('s')
                               .take()},
            {F::SetValues, w().writeObjectId(main_)
                               .writeFrameId(frame)
                               .writeInt(2)
                               .writeInt(ints)
                               .writeValue(Value::ofObject('[', ints_))
                               .writeInt(text)
                               .writeValue(Value::ofObject('s', text_))
                               .take()},
            {F::ThisObject, w().writeObjectId(main_).writeFrameId(frame).take()},
            {F::PopFrames, w().writeObjectId(main_).writeFrameId(frame).take()},
        };
    }

    // Every command cut short at every byte: INTERNAL, before it has done
    // anything but store values read in full, which are what is there.
    std::vector<Case> cutCases(Debugger& d, std::uint64_t frame) {
        std::vector<Case> cases;
        for (const Full& f : wholeCommands(d, frame)) {
            // The full length is left out, so a command that would stop a thread or pop a frame
            // does not run. At n = 0 the body is empty, and the last case lacks a single byte.
            for (std::size_t n = 0; n < f.data.size(); ++n) {
                cases.push_back(caseOf(nameOf(f.command) + " cut to " + std::to_string(n) + " bytes", f.command,
                                       Bytes(f.data.begin(), f.data.begin() + static_cast<long>(n)),
                                       proto::Error::INTERNAL));
            }
        }
        return cases;
    }

    // Each kind of identifier given as null, unknown, given back and of the
    // wrong kind, in each command that takes it.
    std::vector<Case> identifierCases(Debugger& d, std::uint64_t frame) {
        using E = proto::Error;
        namespace O = proto::ObjectReference;
        namespace T = proto::ThreadReference;
        namespace G = proto::ThreadGroupReference;
        namespace A = proto::ArrayReference;
        namespace F = proto::StackFrame;
        std::vector<Case> cases;
        // Puts the command's name before the description, since one description, such as "null
        // object", is used with many commands.
        auto add = [&](const std::string& what, const proto::Command& c, Bytes data, E e) {
            cases.push_back(caseOf(nameOf(c) + ": " + what, c, std::move(data), e));
        };
        struct Kind {
            const char* what;
            std::uint64_t id;
        };

        // Objects.
        const Kind objects[] = {{"null object", 0}, {"unknown object", kUnknown}, {"object given back", gone_}};
        // INVALID_OBJECT is the usual answer for all three. The commands that differ are those
        // about collection and those that want a string or an array, where null counts as a thing
        // of the wrong kind.
        for (const Kind& k : objects) {
            add(k.what, O::ReferenceType, Writer().writeObjectId(k.id).take(), E::INVALID_OBJECT);
            add(k.what, O::GetValues, Writer().writeObjectId(k.id).writeInt(1).writeFieldId(instanceField_).take(),
                E::INVALID_OBJECT);
            add(k.what, O::SetValues,
                Writer().writeObjectId(k.id).writeInt(1).writeFieldId(instanceField_).writeInt(2).take(),
                E::INVALID_OBJECT);
            add(k.what, O::MonitorInfo, Writer().writeObjectId(k.id).take(), E::INVALID_OBJECT);
            add(k.what, O::ReferringObjects, Writer().writeObjectId(k.id).writeInt(0).take(), E::INVALID_OBJECT);
            // Allowing collection is accepted for any identifier, even one with nothing behind it.
            // Forbidding it, in the next case, is accepted for null but needs a known object
            // otherwise.
            add(k.what, O::EnableCollection, Writer().writeObjectId(k.id).take(), E::NONE);
            add(k.what, O::DisableCollection, Writer().writeObjectId(k.id).take(),
                k.id == 0 ? E::NONE : E::INVALID_OBJECT);
            // Here the rule is the other way round. Whether an object is gone may be asked of an
            // identifier that no longer leads to one, but not of null.
            add(k.what, O::IsCollected, Writer().writeObjectId(k.id).take(), k.id == 0 ? E::INVALID_OBJECT : E::NONE);
            add(k.what, proto::StringReference::Value, Writer().writeObjectId(k.id).take(),
                k.id == 0 ? E::INVALID_STRING : E::INVALID_OBJECT);
            // One body serves the three commands. Length needs just the identifier, while the
            // other two read an index and a count. Both are 0, so no element is asked for or
            // stored and the answer depends on the array alone.
            for (const proto::Command& c : {A::Length, A::GetValues, A::SetValues}) {
                add(k.what, c, Writer().writeObjectId(k.id).writeInt(0).writeInt(0).take(),
                    k.id == 0 ? E::INVALID_ARRAY : E::INVALID_OBJECT);
            }
        }
        add("an array for a string", proto::StringReference::Value, Writer().writeObjectId(ints_).take(),
            E::INVALID_STRING);
        // The count is 0 here too, so the refusal shows that the kind of object is checked even
        // when there is nothing to read or store.
        for (const proto::Command& c : {A::Length, A::GetValues, A::SetValues}) {
            add("a string for an array", c, Writer().writeObjectId(text_).writeInt(0).writeInt(0).take(),
                E::INVALID_ARRAY);
        }
        // References of the wrong type are not stored.
        add("an int[] into a String field", O::SetValues,
            Writer().writeObjectId(object_).writeInt(1).writeFieldId(nameField_).writeObjectId(ints_).take(),
            E::TYPE_MISMATCH);
        // Array elements are sent as bare identifiers without a tag, so nothing in the packet
        // tells that this is an int[]. The agent has to compare the object's own class with the
        // array's element type.
        add("an int[] into a String[]", A::SetValues,
            Writer().writeObjectId(strings_).writeInt(0).writeInt(1).writeObjectId(ints_).take(), E::TYPE_MISMATCH);
        // A local's value carries a tag, unlike a field's or an element's. The tag is true here
        // and names an array, but the variable is declared as a String.
        add("an int[] into a String local", F::SetValues,
            Writer()
                .writeObjectId(main_)
                .writeFrameId(frame)
                .writeInt(1)
                .writeInt(slot(d, "text"))
                .writeValue(Value::ofObject('[', ints_))
                .take(),
            E::TYPE_MISMATCH);
        // The value is a well-formed int and the slot exists, so what is refused is a primitive
        // put where the variable table has a reference.
        add("an int into an int[] local", F::SetValues,
            Writer()
                .writeObjectId(main_)
                .writeFrameId(frame)
                .writeInt(1)
                .writeInt(slot(d, "ints"))
                .writeValue(Value::ofInt(1))
                .take(),
            E::TYPE_MISMATCH);
        // Without a variable table nothing tells what a slot may hold, so
        // no reference goes in.
        add("an int[] for `this` of a method without a variable table", F::SetValues,
            Writer()
                .writeObjectId(main_)
                .writeFrameId(frameOf(d, hold_))
                .writeInt(1)
                .writeInt(0)
                .writeValue(Value::ofObject('[', ints_))
                .take(),
            E::TYPE_MISMATCH);
        // The thread is a good one in this case and the two after it, so the error comes from the
        // second identifier. A live object that is no throwable is a mismatch, while one that
        // cannot be found is INVALID_OBJECT.
        add("a string to stop a thread with", T::Stop, Writer().writeObjectId(sleeper_).writeObjectId(text_).take(),
            E::TYPE_MISMATCH);
        add("an unknown object to stop a thread with", T::Stop,
            Writer().writeObjectId(sleeper_).writeObjectId(kUnknown).take(), E::INVALID_OBJECT);
        add("a thrown object given back", T::Stop, Writer().writeObjectId(sleeper_).writeObjectId(gone_).take(),
            E::INVALID_OBJECT);

        // Fields.
        struct FieldKind {
            // Carries the object as well as the field, because the last entry goes wrong by the
            // pair: instanceField_ is a real field, but not one of an array.
            const char* what;
            std::uint64_t object;
            std::uint64_t field;
        };
        const FieldKind fields[] = {
            {"null field", object_, 0},
            {"unknown field", object_, kUnknown},
            {"a method for a field", object_, mainMethod_},
            {"a static field", object_, staticField_},
            {"a field of an array", ints_, instanceField_},
        };
        // An int follows the field in SetValues, as instanceField_ would need. The field must be
        // refused before that value is stored, above all for the static field, which does exist.
        for (const FieldKind& f : fields) {
            add(f.what, O::GetValues, Writer().writeObjectId(f.object).writeInt(1).writeFieldId(f.field).take(),
                E::INVALID_FIELDID);
            add(f.what, O::SetValues,
                Writer().writeObjectId(f.object).writeInt(1).writeFieldId(f.field).writeInt(2).take(),
                E::INVALID_FIELDID);
        }

        // Threads.
        const Kind threads[] = {{"null thread", 0},
                                {"unknown thread", kUnknown},
                                {"thread given back", gone_},
                                {"a string for a thread", text_},
                                {"the agent's own thread", agent_}};
        auto threadError = [](const Kind& k) {
            // An identifier that leads nowhere is INVALID_OBJECT. Null, a string and the agent's
            // own thread are INVALID_THREAD. Wrapping the text in std::string compares its
            // characters, where two plain literals would compare addresses.
            return k.id == kUnknown || k.what == std::string("thread given back") ? E::INVALID_OBJECT
                                                                                  : E::INVALID_THREAD;
        };
        for (const Kind& k : threads) {
            // Holds what follows the thread identifier in each command, empty for most. These
            // parts are valid, as with throwable_ for Stop, so the thread is the one thing wrong.
            // If one were accepted, the command would act on it.
            const std::pair<const proto::Command&, Bytes> commands[] = {
                {T::Name, {}},
                {T::Suspend, {}},
                {T::Resume, {}},
                {T::Status, {}},
                {T::ThreadGroup, {}},
                {T::Frames, Writer().writeInt(0).writeInt(-1).take()},
                {T::FrameCount, {}},
                {T::OwnedMonitors, {}},
                {T::CurrentContendedMonitor, {}},
                {T::Stop, Writer().writeObjectId(throwable_).take()},
                {T::Interrupt, {}},
                {T::SuspendCount, {}},
                {T::OwnedMonitorsWithStackDepth, {}},
                {T::ForceEarlyReturn, Writer().writeValue(Value::none()).take()},
                {T::IsVirtual, {}},
            };
            for (const auto& [c, after] : commands) {
                Writer w;
                w.writeObjectId(k.id).writeBytes(after);
                add(k.what, c, w.take(), threadError(k));
            }
            // The agent's threads are never suspended, and the frame check
            // comes first.
            E frameError = k.id == agent_ ? E::THREAD_NOT_SUSPENDED : threadError(k);
            // The frame is a real one of main, and the count of 0 keeps slots out of it, so the
            // answer depends on the thread. It is checked before the frame is looked up for it.
            add(k.what, F::GetValues, Writer().writeObjectId(k.id).writeFrameId(frame).writeInt(0).take(), frameError);
            add(k.what, F::SetValues, Writer().writeObjectId(k.id).writeFrameId(frame).writeInt(0).take(), frameError);
            add(k.what, F::ThisObject, Writer().writeObjectId(k.id).writeFrameId(frame).take(), frameError);
            add(k.what, F::PopFrames, Writer().writeObjectId(k.id).writeFrameId(frame).take(), frameError);
        }

        // Thread groups.
        const Kind groups[] = {{"null group", 0},
                               {"unknown group", kUnknown},
                               {"group given back", gone_},
                               {"a thread for a group", main_}};
        for (const Kind& k : groups) {
            // Null and a live object of the wrong kind get the error for groups. An identifier
            // that leads nowhere is INVALID_OBJECT, as it is for threads.
            E e = k.id == 0 || k.id == main_ ? E::INVALID_THREAD_GROUP : E::INVALID_OBJECT;
            for (const proto::Command& c : {G::Name, G::Parent, G::Children})
                add(k.what, c, Writer().writeObjectId(k.id).take(), e);
        }

        // Frames: none, made up, of before main last ran, of another thread.
        const Kind frames[] = {{"null frame", 0},
                               {"unknown frame", kUnknown << 16},
                               {"frame of before a resume", staleFrame_},
                               {"another thread's frame", sleeperFrame_}};
        // The thread is main_, suspended and valid, so the frame alone is wrong. The last two were
        // real frames when they were read, and must be refused for their age or their thread.
        // PopFrames would unwind main if one were accepted.
        for (const Kind& k : frames) {
            add(k.what, F::GetValues, Writer().writeObjectId(main_).writeFrameId(k.id).writeInt(0).take(),
                E::INVALID_FRAMEID);
            add(k.what, F::SetValues, Writer().writeObjectId(main_).writeFrameId(k.id).writeInt(0).take(),
                E::INVALID_FRAMEID);
            add(k.what, F::ThisObject, Writer().writeObjectId(main_).writeFrameId(k.id).take(), E::INVALID_FRAMEID);
            add(k.what, F::PopFrames, Writer().writeObjectId(main_).writeFrameId(k.id).take(), E::INVALID_FRAMEID);
        }

        // Whole commands among them, so that their paths are counted too.
        for (const Full& f : wholeCommands(d, frame)) {
            // The command's name without its set is enough here, because no other set in the list
            // has a command with one of the names below.
            const std::string n(f.command.name);
            // Those that would act, and that the cut cases cover.
            if (n == "Suspend" || n == "Resume" || n == "Stop" || n == "Interrupt" || n == "PopFrames" ||
                n == "ForceEarlyReturn" || n == "InvokeInstance") {
                continue;
            }
            // These run after the wrong ones and must still succeed, which shows that the refusals
            // before them left main, its frame and its locals usable.
            add("whole", f.command, f.data, E::NONE);
        }
        return cases;
    }

    // One round: main suspended, every case, main resumed.
    void runRound(bool cut) {
        // The cases are built anew in each round, because the resume at its end makes the frame
        // identifiers in them out of date. The suspension and the resume balance, so the next
        // round starts from the same state.
        Debugger d(wire_);
        suspendMainInItsRead(d);
        std::uint64_t frame = mainFrame(d);
        std::vector<Case> cases = cut ? cutCases(d, frame) : identifierCases(d, frame);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Packet reply = command(c.set, c.cmd, c.data);
            EXPECT_EQ(reply.errorCode, c.error) << proto::errorName(static_cast<proto::Error>(reply.errorCode));
            // Just the refused commands must come back empty. Those expected to succeed may carry
            // a result, which is not examined here.
            if (c.error != kNone) {
                EXPECT_TRUE(reply.data.empty());
            }
        }
        d.resume(main_);
    }
};

TEST_F(MalformedObjects, EachCommandCutShortAnswersInternal) {
    // Comes before the baseline, so that what the agent makes on first use and keeps is already in
    // the figures. The three rounds after it must add nothing.
    runRound(true);
    Figures baseline = settled();
    for (int round = 0; round < 3; ++round) runRound(true);
    expectBackTo(baseline);
    // An ordinary command still gets its answer, so the agent has not lost its place in the stream
    // after reading so many shortened packets.
    EXPECT_EQ(command(1, 7).errorCode, kNone);
    exitWith(0);
}

TEST_F(MalformedObjects, EachKindOfIdentifierGetsItsError) {
    // The first round also sends the whole commands, so what those paths keep after their first
    // use is in the baseline too.
    runRound(false);
    Figures baseline = settled();
    for (int round = 0; round < 3; ++round) runRound(false);
    expectBackTo(baseline);
    EXPECT_EQ(command(1, 7).errorCode, kNone);
    exitWith(0);
}

// A frame's depth beyond what an identifier holds is never taken for a
// frame nearer the top, and counts in commands are checked before use.
TEST_F(MalformedObjects, CountsBeyondThePacket) {
    Debugger d(wire_);
    suspendMainInItsRead(d);
    std::uint64_t frame = mainFrame(d);
    using E = proto::Error;
    // A negative count is refused by itself. A huge one is INTERNAL where the data ends before the
    // values do, but INVALID_LENGTH for the array, whose bounds are checked before the data: ints_
    // is far shorter than 2147483647 elements.
    const Case cases[] = {
        caseOf("negative count", proto::StackFrame::GetValues,
               Writer().writeObjectId(main_).writeFrameId(frame).writeInt(-1).take(), E::ILLEGAL_ARGUMENT),
        caseOf("negative count", proto::StackFrame::SetValues,
               Writer().writeObjectId(main_).writeFrameId(frame).writeInt(-1).take(), E::ILLEGAL_ARGUMENT),
        caseOf("negative count", proto::ObjectReference::SetValues, Writer().writeObjectId(object_).writeInt(-1).take(),
               E::ILLEGAL_ARGUMENT),
        caseOf("huge count", proto::StackFrame::GetValues,
               Writer().writeObjectId(main_).writeFrameId(frame).writeInt(INT32_MAX).take(), E::INTERNAL),
        caseOf("huge count", proto::ObjectReference::SetValues,
               Writer().writeObjectId(object_).writeInt(INT32_MAX).take(), E::INTERNAL),
        caseOf("huge count", proto::ArrayReference::SetValues,
               Writer().writeObjectId(ints_).writeInt(0).writeInt(INT32_MAX).take(), E::INVALID_LENGTH),
        caseOf("negative maximum", proto::ObjectReference::ReferringObjects,
               Writer().writeObjectId(ints_).writeInt(-1).take(), E::ILLEGAL_ARGUMENT),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Packet reply = command(c.set, c.cmd, c.data);
        EXPECT_EQ(reply.errorCode, c.error);
    }
    // More fields than a frame of local references may hold: each value
    // gives back what it made.
    constexpr std::int32_t kMany = 70000;
    Writer many;
    many.writeObjectId(object_).writeInt(kMany);
    // The same field over and over, which is allowed, so a single int field is enough to make a
    // very long request.
    for (std::int32_t i = 0; i < kMany; ++i) many.writeFieldId(instanceField_);
    Packet values =
        command(proto::ObjectReference::GetValues.set, proto::ObjectReference::GetValues.number, many.take());
    EXPECT_EQ(values.errorCode, kNone);
    // Four bytes for the count, then a tag byte and a four-byte int for each value: 4 + 5 * 70000
    // = 350004. A reply cut off or skipping values would not have this size.
    EXPECT_EQ(values.data.size(), 4u + 5u * kMany);
    // Main has to run again before exitWith, since the program cannot end while the thread that
    // reads its input is suspended.
    d.resume(main_);
    exitWith(0);
}

}  // namespace
