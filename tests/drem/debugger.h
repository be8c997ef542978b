// What a debugger does over and over, as short typed calls on a wire
// connection, for the agent's end-to-end tests: the typed client's calls,
// where every failed call is a test failure that names the command and
// values come back zero then.  call and ok send bodies as they are given,
// for input the client would never write.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dremclient/session.h"
#include "dremwire/codec.h"
#include "dremwire/connection.h"
#include "dremwire/events.h"

namespace drem_test {

namespace proto = dremproto;
using dremwire::Composite;
using dremwire::Event;
using dremwire::Location;
using dremwire::Modifier;
using dremwire::Packet;
using dremwire::Reader;
using dremwire::Value;
using dremwire::Writer;

// The records of the replies, as the typed client reads them.
using dremclient::FrameInfo;
using dremclient::LineEntry;
using dremclient::LineTable;
using dremclient::MonitorUsage;
using dremclient::SlotTag;
using dremclient::TaggedId;
using dremclient::VariableInfo;
using dremclient::VariableTable;
// A field or method entry; generic is set by the forms with generics only.
using MethodInfo = dremclient::Member;
using FieldInfo = dremclient::Member;
using GenericMemberInfo = dremclient::Member;

// Where runTo stopped: the breakpoint's hit on a thread.
struct Stop {
    std::uint64_t thread = 0;
    std::uint64_t classId = 0;
    std::uint64_t methodId = 0;
    std::int32_t request = 0;  // the breakpoint
    Location location;
};

// The reply to an invoke command: the value and the exception it ended
// with (0 when none), or the error it was refused with.
struct InvokeResult {
    std::uint16_t error = 0;
    Value value;
    std::uint64_t exception = 0;
};

// The line of a code index in a line table: the last entry that starts at
// or before it; 0 when the table has none.
inline std::int32_t lineOf(const LineTable& table, std::uint64_t index) {
    std::int32_t line = 0;
    std::uint64_t best = 0;
    for (const LineEntry& e : table.lines) {
        if (e.index <= index && (line == 0 || e.index >= best)) {
            line = e.line;
            best = e.index;
        }
    }
    return line;
}

// The line of a fixture's source that carries the marker comment "// @name",
// so that tests name lines by what they are, not by number.
inline std::int32_t fixtureLine(const std::string& file, const std::string& name) {
    std::ifstream in(std::string(DREM_FIXTURE_SOURCES) + "/" + file);
    std::string text;
    for (std::int32_t line = 1; std::getline(in, text); ++line) {
        std::string::size_type at = text.find("// @" + name);
        if (at != std::string::npos) {
            // 4 is the length of "// @". The name must end at the end of the line or at a space,
            // so looking for "stop" accepts "// @stop here" and passes over "// @stopped". Only
            // the first occurrence in a line is looked at.
            std::string::size_type end = at + 4 + name.size();
            if (end == text.size() || text[end] == ' ') return line;
        }
    }
    // A file that can't be opened ends up here too, since the first getline already fails.
    ADD_FAILURE() << "no line marked @" << name << " in " << file;
    return 0;
}

class Debugger {
public:
    explicit Debugger(dremwire::Connection& wire) : wire_(wire), client_(wire) {}

    // The reply, whatever its error code; a transport failure is a test failure.
    Packet call(const proto::Command& c, const std::vector<std::uint8_t>& data = {},
                dremwire::Millis timeout = dremwire::defaultTimeout) {
        Packet reply;
        dremwire::Status s = wire_.command(c.set, c.number, data, reply, timeout);
        // EXPECT and not ASSERT: the fatal form returns without a value, which a function that
        // returns a Packet can't do.
        EXPECT_TRUE(s.ok()) << c.setName << "." << c.name << ": " << s.message;
        return reply;
    }
    // The reply, which must carry no error.
    Packet ok(const proto::Command& c, const std::vector<std::uint8_t>& data = {}) {
        // An error code is recorded as a failure, but the reply still goes back, so the caller's
        // parser runs on whatever data it holds.
        Packet reply = call(c, data);
        EXPECT_EQ(reply.errorCode, 0) << c.setName << "." << c.name << " answered "
                                      << proto::errorName(static_cast<proto::Error>(reply.errorCode));
        return reply;
    }

    // ---- Virtual machine ----
    void resumeAll() { expect(client_.resumeAll()); }
    void holdEvents() { expect(client_.holdEvents()); }
    void releaseEvents() { expect(client_.releaseEvents()); }
    void setDefaultStratum(const std::string& stratum) { expect(client_.setDefaultStratum(stratum)); }
    // The connection stays open: the agent is the one to close it.
    void dispose() { expect(client_.call(proto::VirtualMachine::Dispose)); }
    void suspendAll() { expect(client_.suspendAll()); }
    std::vector<std::uint64_t> allThreads() { return expect(client_.allThreads()); }
    // The one loaded class of that signature, 0 when there is none.
    std::uint64_t classBySignature(const std::string& signature) {
        std::vector<dremclient::ClassInfo> found = expect(client_.classesBySignature(signature));
        return found.empty() ? 0 : found.front().id;
    }

    // ---- Types and methods ----
    std::vector<MethodInfo> methods(std::uint64_t classId) { return expect(client_.methods(classId)); }
    // The method of that name (and signature, unless empty); a failure when missing.
    std::uint64_t methodId(std::uint64_t classId, const std::string& name, const std::string& signature = "") {
        for (const MethodInfo& m : methods(classId)) {
            if (m.name == name && (signature.empty() || m.signature == signature)) return m.id;
        }
        ADD_FAILURE() << "no method " << name << signature;
        return 0;
    }
    std::vector<FieldInfo> fields(std::uint64_t classId) { return expect(client_.fields(classId)); }
    std::uint64_t fieldId(std::uint64_t classId, const std::string& name) {
        for (const FieldInfo& f : fields(classId)) {
            if (f.name == name) return f.id;
        }
        ADD_FAILURE() << "no field " << name;
        return 0;
    }
    LineTable lineTable(std::uint64_t classId, std::uint64_t methodId) {
        return expect(client_.lineTable(classId, methodId));
    }
    // The first code index of a source line in a method; a failure when the line has none.
    Location lineLocation(std::uint64_t classId, std::uint64_t methodId, std::int32_t line) {
        for (const LineEntry& e : lineTable(classId, methodId).lines) {
            if (e.line == line)
                return Location{static_cast<std::uint8_t>(proto::TypeTag::CLASS), classId, methodId, e.index};
        }
        ADD_FAILURE() << "no code at line " << line;
        return {};
    }

    // The reply's error is the caller's to check.
    Packet variableTableReply(std::uint64_t classId, std::uint64_t methodId, bool withGenerics = false) {
        return call(withGenerics ? proto::Method::VariableTableWithGenerics : proto::Method::VariableTable,
                    Writer().writeReferenceTypeId(classId).writeMethodId(methodId).take());
    }
    static VariableTable parseVariableTable(const Packet& reply, bool withGenerics = false) {
        return expect(dremclient::decodeVariableTable(reply.data, withGenerics));
    }
    std::vector<std::uint8_t> bytecodes(std::uint64_t classId, std::uint64_t methodId) {
        return expect(client_.bytecodes(classId, methodId));
    }
    bool isObsolete(std::uint64_t classId, std::uint64_t methodId) {
        return expect(client_.isObsolete(classId, methodId));
    }
    // ---- Reference types, their classes, loaders and modules ----
    std::string signature(std::uint64_t classId) { return expect(client_.signature(classId)); }
    // The signature and the generic signature ("" when none).
    std::pair<std::string, std::string> signatureWithGeneric(std::uint64_t classId) {
        return expect(client_.signatureWithGeneric(classId));
    }
    std::uint64_t classLoaderOf(std::uint64_t classId) { return expect(client_.classLoader(classId)); }
    std::int32_t classModifiers(std::uint64_t classId) { return expect(client_.modifiers(classId)); }
    std::vector<GenericMemberInfo> fieldsWithGeneric(std::uint64_t classId) {
        return expect(client_.fieldsWithGeneric(classId));
    }
    std::vector<GenericMemberInfo> methodsWithGeneric(std::uint64_t classId) {
        return expect(client_.methodsWithGeneric(classId));
    }
    // ReferenceType GetValues: the static fields' values in their order.
    std::vector<Value> staticValues(std::uint64_t classId, const std::vector<std::uint64_t>& fieldIds) {
        return expect(client_.staticValues(classId, fieldIds));
    }
    std::string sourceFile(std::uint64_t classId) { return expect(client_.sourceFile(classId)); }
    std::vector<TaggedId> nestedTypes(std::uint64_t classId) { return expect(client_.nestedTypes(classId)); }
    std::int32_t classStatus(std::uint64_t classId) { return expect(client_.classStatus(classId)); }
    std::vector<std::uint64_t> interfaces(std::uint64_t classId) { return expect(client_.interfaces(classId)); }
    std::uint64_t classObject(std::uint64_t classId) { return expect(client_.classObject(classId)); }
    std::vector<TaggedId> instances(std::uint64_t classId, std::int32_t maximum) {
        return expect(client_.instances(classId, maximum));
    }
    // Major, then minor version.
    std::pair<std::int32_t, std::int32_t> classVersion(std::uint64_t classId) {
        return expect(client_.classVersion(classId));
    }
    std::uint64_t moduleOf(std::uint64_t classId) { return expect(client_.moduleOf(classId)); }
    std::uint64_t superclass(std::uint64_t classId) { return expect(client_.superclass(classId)); }
    // ClassType SetValues: each field with its value (untagged on the wire);
    // the reply's error code.
    std::uint16_t setStaticValues(std::uint64_t classId, const std::vector<std::pair<std::uint64_t, Value>>& values) {
        return errorOf(client_.setStaticValues(classId, values));
    }
    TaggedId newArray(std::uint64_t arrayTypeId, std::int32_t length) {
        return expect(client_.newArray(arrayTypeId, length));
    }
    std::vector<TaggedId> visibleClasses(std::uint64_t loader) { return expect(client_.visibleClasses(loader)); }
    TaggedId reflectedType(std::uint64_t classObjectId) { return expect(client_.reflectedType(classObjectId)); }
    std::string moduleName(std::uint64_t module) { return expect(client_.moduleName(module)); }
    std::uint64_t moduleClassLoader(std::uint64_t module) { return expect(client_.moduleClassLoader(module)); }
    std::vector<std::uint64_t> allModules() { return expect(client_.allModules()); }

    // ---- Threads ----
    void resume(std::uint64_t thread) { expect(client_.resume(thread)); }
    void suspend(std::uint64_t thread) { expect(client_.suspend(thread)); }
    std::int32_t suspendCount(std::uint64_t thread) { return expect(client_.suspendCount(thread)); }
    // The counts of every thread, in the order of AllThreads.
    std::vector<std::int32_t> suspendCounts() {
        std::vector<std::int32_t> counts;
        for (std::uint64_t t : allThreads()) counts.push_back(suspendCount(t));
        return counts;
    }
    std::string threadName(std::uint64_t thread) { return expect(client_.threadName(thread)); }

    // ---- Requests and events ----
    // The request's identifier, 0 (and a failure) when refused.
    std::int32_t request(proto::EventKind kind, proto::SuspendPolicy policy,
                         const std::vector<Modifier>& modifiers = {}) {
        return expect(client_.setRequest(kind, policy, modifiers));
    }
    // The error code of a request, for requests meant to be refused.
    std::uint16_t requestError(proto::EventKind kind, proto::SuspendPolicy policy,
                               const std::vector<Modifier>& modifiers = {}) {
        return errorOf(client_.setRequest(kind, policy, modifiers).status());
    }
    void clear(proto::EventKind kind, std::int32_t id) { expect(client_.clearRequest(kind, id)); }
    void clearAllBreakpoints() { expect(client_.clearAllBreakpoints()); }

    // The next composite event packet; nullopt (and a failure) when none
    // comes in time or it does not parse.
    std::optional<Composite> next(dremwire::Millis timeout = dremwire::defaultTimeout) {
        Packet packet;
        dremwire::Status s = wire_.nextEvent(packet, timeout);
        if (!s.ok()) {
            ADD_FAILURE() << "no event: " << s.message;
            return std::nullopt;
        }
        std::string why;
        // A packet that doesn't parse is used up all the same; the next call goes on to the one
        // after it.
        std::optional<Composite> c = dremwire::decodeComposite(packet, {}, &why);
        if (!c) ADD_FAILURE() << "bad event packet: " << why;
        return c;
    }
    // The next packet's single event, which must be of this kind.
    std::optional<Event> nextOf(proto::EventKind kind, dremwire::Millis timeout = dremwire::defaultTimeout) {
        std::optional<Composite> c = next(timeout);
        if (!c) return std::nullopt;
        // Stricter than "contains one of this kind": a breakpoint and a step reported together at
        // one location make a packet of two events and fail here. Tests that expect such a pair
        // call next() and look through the events themselves. The packet is gone in either case.
        if (c->events.size() != 1 || c->events[0].kind != kind) {
            ADD_FAILURE() << "expected one " << proto::eventKindName(kind) << " event, got " << describe(*c);
            return std::nullopt;
        }
        return c->events[0];
    }
    // Gives text such as "2 event(s):" followed by the two kind names, for failure messages.
    static std::string describe(const Composite& c) {
        std::string text = std::to_string(c.events.size()) + " event(s):";
        for (const Event& e : c.events) text += " " + std::string(proto::eventKindName(e.kind));
        return text;
    }

    std::int32_t frameCount(std::uint64_t thread) { return expect(client_.frameCount(thread)); }
    // Thread status, then suspend status.
    std::pair<std::int32_t, std::int32_t> threadStatus(std::uint64_t thread) {
        dremclient::ThreadState s = expect(client_.threadStatus(thread));
        return {s.status, s.suspendStatus};
    }
    // The platform thread of that name among AllThreads, 0 (and a failure) when none.
    std::uint64_t threadNamed(const std::string& name) {
        for (std::uint64_t t : allThreads()) {
            if (threadName(t) == name) return t;
        }
        ADD_FAILURE() << "no thread named " << name;
        return 0;
    }

    // ---- Objects, strings, arrays ----
    // The object's reference type tag and type.
    std::pair<std::uint8_t, std::uint64_t> referenceType(std::uint64_t object) {
        TaggedId type = expect(client_.referenceType(object));
        return {type.tag, type.id};
    }
    std::vector<Value> fieldValues(std::uint64_t object, const std::vector<std::uint64_t>& fields) {
        return expect(client_.objectValues(object, fields));
    }
    Value fieldValue(std::uint64_t object, std::uint64_t field) {
        std::vector<Value> v = fieldValues(object, {field});
        return v.empty() ? Value{} : v[0];
    }
    std::string stringValue(std::uint64_t string) { return expect(client_.stringValue(string)); }
    std::int32_t arrayLength(std::uint64_t array) { return expect(client_.arrayLength(array)); }
    // The values of a region, each with the array's component tag or, for
    // objects, its own.
    std::vector<Value> arrayValues(std::uint64_t array, std::int32_t first = 0, std::int32_t length = -1) {
        return expect(client_.arrayValues(array, first, length));
    }
    MonitorUsage monitorInfo(std::uint64_t object) { return expect(client_.monitorInfo(object)); }
    void disposeObject(std::uint64_t object, std::int32_t uses = 1) { expect(client_.disposeObject(object, uses)); }
    std::uint64_t createString(const std::string& text) { return expect(client_.createString(text)); }

    // ---- Methods' variables ----
    std::vector<VariableInfo> variableTable(std::uint64_t classId, std::uint64_t methodId) {
        return expect(client_.variableTable(classId, methodId)).variables;
    }
    // The slot of a named local; a failure when the method has none such.
    std::int32_t slotOf(std::uint64_t classId, std::uint64_t methodId, const std::string& name) {
        for (const VariableInfo& v : variableTable(classId, methodId)) {
            if (v.name == name) return v.slot;
        }
        ADD_FAILURE() << "no local " << name;
        return -1;
    }

    // ---- A debuggee run to its breakpoints ----
    // From the VM start event of a debuggee started with suspend=y: runs
    // until the class is prepared; its thread stays suspended.
    Event runToPrepared(const std::string& className) {
        std::optional<Event> start = nextOf(proto::EventKind::VM_START);
        if (!start) return {};
        std::int32_t prepare = request(proto::EventKind::CLASS_PREPARE, proto::SuspendPolicy::EVENT_THREAD,
                                       {Modifier::classMatch(className)});
        resumeAll();
        std::optional<Event> prepared = nextOf(proto::EventKind::CLASS_PREPARE);
        if (!prepared) return {};
        clear(proto::EventKind::CLASS_PREPARE, prepare);
        return *prepared;
    }
    // The location of a marked line in whichever method of the class holds it.
    Location markedLocation(std::uint64_t classId, const std::string& file, const std::string& marker) {
        std::int32_t line = fixtureLine(file, marker);
        for (const MethodInfo& m : methods(classId)) {
            // A native or abstract method has no table: the agent says so.
            auto table = client_.lineTable(classId, m.id);
            if (!table) {
                EXPECT_EQ(table.status().outcome, dremwire::Outcome::errorReply) << table.status().message;
                continue;
            }
            for (const LineEntry& e : table->lines) {
                if (e.line == line)
                    return Location{static_cast<std::uint8_t>(proto::TypeTag::CLASS), classId, m.id, e.index};
            }
        }
        ADD_FAILURE() << "no code at the line marked @" << marker;
        return {};
    }
    // A breakpoint at a marked line that suspends its thread.
    std::int32_t breakAt(std::uint64_t classId, const std::string& file, const std::string& marker) {
        return request(proto::EventKind::BREAKPOINT, proto::SuspendPolicy::EVENT_THREAD,
                       {Modifier::locationOnly(markedLocation(classId, file, marker))});
    }

    // ---- Frames ----
    std::vector<FrameInfo> frames(std::uint64_t thread, std::int32_t start = 0, std::int32_t length = -1) {
        return expect(client_.frames(thread, start, length));
    }

    // The values of locals of a frame, each read with the tag given.
    std::vector<Value> frameValues(std::uint64_t thread, std::uint64_t frame, const std::vector<SlotTag>& slots) {
        return expect(client_.frameValues(thread, frame, slots));
    }
    Value thisObject(std::uint64_t thread, std::uint64_t frame) { return expect(client_.thisObject(thread, frame)); }

    // From the VM start event of a debuggee that waited for its debugger:
    // waits for the class to be prepared, sets a breakpoint at the marked
    // line of one of its methods and takes the first hit, which leaves the
    // thread (or, with policy all, every thread) suspended.
    std::optional<Stop> runTo(const std::string& className, const std::string& file, const std::string& method,
                              const std::string& marker,
                              proto::SuspendPolicy policy = proto::SuspendPolicy::EVENT_THREAD) {
        if (!nextOf(proto::EventKind::VM_START)) return std::nullopt;
        // The count of 1 makes the request expire with its first event, so it needs no clear() as
        // in runToPrepared(). It is set before resumeAll() so that the class can't be prepared
        // unnoticed.
        std::int32_t prepare = request(proto::EventKind::CLASS_PREPARE, proto::SuspendPolicy::EVENT_THREAD,
                                       {Modifier::classMatch(className), Modifier::countOf(1)});
        resumeAll();
        std::optional<Event> prepared = nextOf(proto::EventKind::CLASS_PREPARE);
        if (!prepared || prepare == 0) return std::nullopt;
        Stop stop;
        stop.classId = prepared->typeId;
        stop.methodId = methodId(stop.classId, method);
        // The marked line must have code in the named method itself; a line inside a lambda
        // belongs to another method, and breakAt() finds that one.
        Location at = lineLocation(stop.classId, stop.methodId, fixtureLine(file, marker));
        // The preparing thread is still suspended and the class has run no code yet, so the
        // breakpoint is in place before the marked line can be reached.
        stop.request = request(proto::EventKind::BREAKPOINT, policy, {Modifier::locationOnly(at)});
        // One thread is enough: the prepare request suspended only the thread of its event, while
        // after the VM start event all of them had to be resumed.
        resume(prepared->thread);
        std::optional<Event> hit = nextOf(proto::EventKind::BREAKPOINT);
        if (!hit || stop.request == 0) return std::nullopt;
        // A wrong location is recorded, yet the stop is still returned with the place the agent
        // reported.
        EXPECT_EQ(hit->location, at);
        stop.thread = hit->thread;
        stop.location = hit->location;
        return stop;
    }

    // ---- Steps ----
    // A step request of one thread, with more modifiers after the step.
    std::int32_t step(std::uint64_t thread, proto::StepSize size, proto::StepDepth depth,
                      const std::vector<Modifier>& more = {},
                      proto::SuspendPolicy policy = proto::SuspendPolicy::EVENT_THREAD) {
        // The step modifier comes first and the caller's follow in their order. The request
        // outlives its first event unless more holds Modifier::countOf(1); otherwise clear it
        // before asking for another step on the same thread.
        std::vector<Modifier> modifiers = {Modifier::step(thread, size, depth)};
        modifiers.insert(modifiers.end(), more.begin(), more.end());
        return request(proto::EventKind::SINGLE_STEP, policy, modifiers);
    }

    // ---- Invocations ----
    // The body of an invoke command: the object (InvokeInstance only),
    // thread, class and method, the arguments and the options.
    static std::vector<std::uint8_t> invokeBody(const proto::Command& c, std::uint64_t object, std::uint64_t thread,
                                                std::uint64_t classId, std::uint64_t methodId,
                                                const std::vector<Value>& args, std::int32_t options) {
        return dremclient::encodeInvocation({c, object, thread, classId, methodId, args, options});
    }
    static InvokeResult invokeResult(const Packet& reply) {
        InvokeResult result;
        result.error = reply.errorCode;
        if (reply.errorCode != 0) return result;
        dremclient::InvokeResult r = expect(dremclient::decodeInvokeReply(reply.data));
        result.value = r.value;
        result.exception = r.exception.bits;
        return result;
    }
    InvokeResult invoke(const proto::Command& c, std::uint64_t object, std::uint64_t thread, std::uint64_t classId,
                        std::uint64_t methodId, const std::vector<Value>& args = {}, std::int32_t options = 0,
                        dremwire::Millis timeout = dremwire::defaultTimeout) {
        return invokeResult(call(c, invokeBody(c, object, thread, classId, methodId, args, options), timeout));
    }
    InvokeResult invokeStatic(std::uint64_t classId, std::uint64_t thread, std::uint64_t methodId,
                              const std::vector<Value>& args = {}, std::int32_t options = 0) {
        return invoke(proto::ClassType::InvokeMethod, 0, thread, classId, methodId, args, options);
    }
    InvokeResult invokeInstance(std::uint64_t object, std::uint64_t thread, std::uint64_t classId,
                                std::uint64_t methodId, const std::vector<Value>& args = {}, std::int32_t options = 0) {
        return invoke(proto::ObjectReference::InvokeInstance, object, thread, classId, methodId, args, options);
    }
    InvokeResult newInstance(std::uint64_t classId, std::uint64_t thread, std::uint64_t methodId,
                             const std::vector<Value>& args = {}, std::int32_t options = 0) {
        return invoke(proto::ClassType::NewInstance, 0, thread, classId, methodId, args, options);
    }

    dremwire::Connection& wire() { return wire_; }
    dremclient::Session& client() { return client_; }

private:
    // The value of a call that must work; a failure, and the value zero, otherwise.
    template <typename T>
    static T expect(dremwire::Expected<T> r) {
        EXPECT_TRUE(r.ok()) << r.status().message;
        return r ? std::move(*r) : T{};
    }
    static void expect(const dremwire::Status& s) { EXPECT_TRUE(s.ok()) << s.message; }
    // The error code of a call that may be refused; any other failure is a test failure.
    static std::uint16_t errorOf(const dremwire::Status& s) {
        EXPECT_TRUE(s.ok() || s.outcome == dremwire::Outcome::errorReply) << s.message;
        return s.code;
    }

    dremwire::Connection& wire_;
    dremclient::Session client_;
};

}  // namespace drem_test
