// What a debugger does over and over, as short typed calls on a wire
// connection, for the agent's end-to-end tests.  Every failed call is a
// test failure that names the command; values come back zero then.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

// The id is sent back together with the id of its class, as lineTable() and invokeBody() do.
struct MethodInfo {
    std::uint64_t id = 0;
    std::string name;
    std::string signature;
    std::int32_t modifiers = 0;
};

// An id from here goes with a class id into staticValues() and setStaticValues(), or with an
// object id into fieldValues().
struct FieldInfo {
    std::uint64_t id = 0;
    std::string name;
    std::string signature;
    std::int32_t modifiers = 0;
};

// One stretch of bytecode that starts at index and belongs to line. A source line can own several
// entries, for example the head of a loop.
struct LineEntry {
    std::uint64_t index = 0;
    std::int32_t line = 0;
};

// The entries keep the order of the reply. Nothing here sorts them, so code that searches the
// table must not count on rising indexes.
struct LineTable {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<LineEntry> lines;
};

// A field or method entry of the generic forms of Fields and Methods.
struct GenericMemberInfo {
    std::uint64_t id = 0;
    std::string name;
    std::string signature;
    std::string generic;  // empty when there is none
    std::int32_t modifiers = 0;
};

// A reference type or object with the tag written before it.
struct TaggedId {
    std::uint8_t tag = 0;
    std::uint64_t id = 0;
    bool operator==(const TaggedId&) const = default;
};

struct FrameInfo {
    std::uint64_t id = 0;
    Location location;
};

// The local is visible from start up to, but not including, start + length: start 4 with length 10
// covers code indexes 4 to 13. Names and slots can therefore repeat within one method.
struct VariableInfo {
    std::uint64_t start = 0;
    std::string name;
    std::string signature;
    std::int32_t length = 0;
    std::int32_t slot = 0;
    std::string generic;  // VariableTableWithGenerics only
};

// argumentSlots counts slots, not arguments: a long or double takes two, so a static method taking
// an int and a long has 3.
struct VariableTable {
    std::int32_t argumentSlots = 0;
    std::vector<VariableInfo> variables;
};

// A local to read: its slot and the tag to read it with.
struct SlotTag {
    std::int32_t slot = 0;
    std::uint8_t tag = 0;
};

struct MonitorUsage {
    std::uint64_t owner = 0;
    std::int32_t entryCount = 0;
    std::vector<std::uint64_t> waiters;
};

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

// Nearly every method follows one path: a Writer builds the body, ok() or call() sends it over the
// connection, and a Reader takes the reply apart in wire order. ok() is for commands that must
// succeed, call() for those whose error code the test wants to see. Failures are recorded without
// ending the test, so each parser also has to cope with a reply that carries no data. The
// connection is borrowed and must outlive this object.
class Debugger {
public:
    explicit Debugger(dremwire::Connection& wire) : wire_(wire) {}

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
    void resumeAll() { ok(proto::VirtualMachine::Resume); }
    // Events stay queued in the debuggee until releaseEvents(), so a next() in between runs into
    // its timeout unless a packet had arrived before.
    void holdEvents() { ok(proto::VirtualMachine::HoldEvents); }
    void releaseEvents() { ok(proto::VirtualMachine::ReleaseEvents); }
    void setDefaultStratum(const std::string& stratum) {
        ok(proto::VirtualMachine::SetDefaultStratum, Writer().writeString(stratum).take());
    }
    void dispose() { ok(proto::VirtualMachine::Dispose); }
    void suspendAll() { ok(proto::VirtualMachine::Suspend); }
    std::vector<std::uint64_t> allThreads() { return idList(ok(proto::VirtualMachine::GetAllThreads)); }
    // The one loaded class of that signature, 0 when there is none.
    std::uint64_t classBySignature(const std::string& signature) {
        // The signature is in JNI form, such as "Ljava/lang/String;", not the dotted name.
        Packet reply = ok(proto::VirtualMachine::ClassesForSignature, Writer().writeString(signature).take());
        Reader r(reply.data);
        std::int32_t n = r.readInt();
        // When several loaders hold a class of this signature, the first in the reply is returned
        // and the others go unnoticed.
        if (n < 1) return 0;
        // The type tag stands before the id and has to be read to reach it.
        r.readByte();
        return r.readReferenceTypeId();
    }

    // ---- Types and methods ----
    std::vector<MethodInfo> methods(std::uint64_t classId) {
        Packet reply = ok(proto::ReferenceType::Methods, Writer().writeReferenceTypeId(classId).take());
        Reader r(reply.data);
        // The count is signed on the wire. Without the max, a count of -1 would turn into the
        // largest size_t and the vector would throw; with it the list is empty. The other list
        // parsers guard their counts in the same way.
        std::vector<MethodInfo> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (MethodInfo& m : out) {
            m.id = r.readMethodId();
            m.name = r.readString();
            m.signature = r.readString();
            m.modifiers = r.readInt();
        }
        // atEnd() catches a layout that differs from the one read here: even if every read
        // succeeded, one byte left over fails the test.
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return out;
    }
    // The method of that name (and signature, unless empty); a failure when missing.
    std::uint64_t methodId(std::uint64_t classId, const std::string& name, const std::string& signature = "") {
        // Without a signature the first overload in the reply wins, so give one, such as "()V",
        // when the name is overloaded. Each call fetches the whole method list again.
        for (const MethodInfo& m : methods(classId)) {
            if (m.name == name && (signature.empty() || m.signature == signature)) return m.id;
        }
        ADD_FAILURE() << "no method " << name << signature;
        return 0;
    }
    std::vector<FieldInfo> fields(std::uint64_t classId) {
        Packet reply = ok(proto::ReferenceType::Fields, Writer().writeReferenceTypeId(classId).take());
        Reader r(reply.data);
        std::vector<FieldInfo> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (FieldInfo& f : out) {
            f.id = r.readFieldId();
            f.name = r.readString();
            f.signature = r.readString();
            f.modifiers = r.readInt();
        }
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return out;
    }
    std::uint64_t fieldId(std::uint64_t classId, const std::string& name) {
        for (const FieldInfo& f : fields(classId)) {
            if (f.name == name) return f.id;
        }
        ADD_FAILURE() << "no field " << name;
        return 0;
    }
    LineTable lineTable(std::uint64_t classId, std::uint64_t methodId) {
        Packet reply =
            ok(proto::Method::LineTable, Writer().writeReferenceTypeId(classId).writeMethodId(methodId).take());
        Reader r(reply.data);
        LineTable t;
        t.start = r.readLong();
        t.end = r.readLong();
        t.lines.resize(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (LineEntry& e : t.lines) {
            // Code indexes travel as signed longs and are kept unsigned, to match Location.
            e.index = static_cast<std::uint64_t>(r.readLong());
            e.line = r.readInt();
        }
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return t;
    }
    // The first code index of a source line in a method; a failure when the line has none.
    Location lineLocation(std::uint64_t classId, std::uint64_t methodId, std::int32_t line) {
        for (const LineEntry& e : lineTable(classId, methodId).lines) {
            // The first entry in table order is taken, even if the line has others. The tag is
            // CLASS in every case, so classId has to name a class and not an interface.
            if (e.line == line) return Location{static_cast<std::uint8_t>(proto::TypeTag::CLASS), classId, methodId, e.index};
        }
        ADD_FAILURE() << "no code at line " << line;
        return {};
    }

    // The reply's error is the caller's to check.
    Packet variableTableReply(std::uint64_t classId, std::uint64_t methodId, bool withGenerics = false) {
        // Uses call() because a method without variable information answers with an error that
        // tests look at. Pass the same withGenerics to parseVariableTable().
        return call(withGenerics ? proto::Method::VariableTableWithGenerics : proto::Method::VariableTable,
                    Writer().writeReferenceTypeId(classId).writeMethodId(methodId).take());
    }
    // Give it only a reply whose error code is 0, with the withGenerics of the request. The
    // generic form has one more string between signature and length; with the wrong flag every
    // later field of the entry is read from the wrong place.
    static VariableTable parseVariableTable(const Packet& reply, bool withGenerics = false) {
        Reader r(reply.data);
        VariableTable t;
        t.argumentSlots = r.readInt();
        t.variables.resize(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (VariableInfo& v : t.variables) {
            v.start = static_cast<std::uint64_t>(r.readLong());
            v.name = r.readString();
            v.signature = r.readString();
            if (withGenerics) v.generic = r.readString();
            v.length = r.readInt();
            v.slot = r.readInt();
        }
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return t;
    }
    std::vector<std::uint8_t> bytecodes(std::uint64_t classId, std::uint64_t methodId) {
        Packet reply = ok(proto::Method::Bytecodes, Writer().writeReferenceTypeId(classId).writeMethodId(methodId).take());
        Reader r(reply.data);
        std::vector<std::uint8_t> code = r.readBytes(static_cast<std::size_t>(std::max(0, r.readInt())));
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return code;
    }
    bool isObsolete(std::uint64_t classId, std::uint64_t methodId) {
        // The reply is a temporary that lives until the whole return expression is done, so its
        // data is still there when the value is read. The one-value queries below are built the
        // same way; longer parsers hold the reply in a local beside the Reader.
        return Reader(ok(proto::Method::IsObsolete, Writer().writeReferenceTypeId(classId).writeMethodId(methodId).take())
                          .data)
            .readBoolean();
    }
    // ---- Reference types, their classes, loaders and modules ----
    std::string signature(std::uint64_t classId) {
        return Reader(ok(proto::ReferenceType::Signature, Writer().writeReferenceTypeId(classId).take()).data)
            .readString();
    }
    // The signature and the generic signature ("" when none).
    std::pair<std::string, std::string> signatureWithGeneric(std::uint64_t classId) {
        Packet reply = ok(proto::ReferenceType::SignatureWithGeneric, Writer().writeReferenceTypeId(classId).take());
        Reader r(reply.data);
        // Read in a statement of its own, so that it plainly comes off the wire before the generic
        // signature. classVersion() and threadStatus() do the same with their first value.
        std::string signature = r.readString();
        return {signature, r.readString()};
    }
    std::uint64_t classLoaderOf(std::uint64_t classId) {
        return Reader(ok(proto::ReferenceType::GetClassLoader, Writer().writeReferenceTypeId(classId).take()).data)
            .readObjectId();
    }
    std::int32_t classModifiers(std::uint64_t classId) {
        return Reader(ok(proto::ReferenceType::Modifiers, Writer().writeReferenceTypeId(classId).take()).data)
            .readInt();
    }
    std::vector<GenericMemberInfo> fieldsWithGeneric(std::uint64_t classId) {
        return genericMembers(ok(proto::ReferenceType::FieldsWithGeneric, Writer().writeReferenceTypeId(classId).take()));
    }
    std::vector<GenericMemberInfo> methodsWithGeneric(std::uint64_t classId) {
        return genericMembers(
            ok(proto::ReferenceType::MethodsWithGeneric, Writer().writeReferenceTypeId(classId).take()));
    }
    // ReferenceType GetValues: the static fields' values in their order.
    std::vector<Value> staticValues(std::uint64_t classId, const std::vector<std::uint64_t>& fieldIds) {
        // The body is class, number of fields, then the field ids. The reply holds values without
        // ids, so the nth value belongs to the nth id passed in.
        Writer w;
        w.writeReferenceTypeId(classId).writeInt(static_cast<std::int32_t>(fieldIds.size()));
        for (std::uint64_t f : fieldIds) w.writeFieldId(f);
        Packet reply = ok(proto::ReferenceType::GetValues, w.take());
        Reader r(reply.data);
        std::vector<Value> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (Value& v : out) v = r.readValue();
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return out;
    }
    std::string sourceFile(std::uint64_t classId) {
        return Reader(ok(proto::ReferenceType::SourceFile, Writer().writeReferenceTypeId(classId).take()).data)
            .readString();
    }
    std::vector<TaggedId> nestedTypes(std::uint64_t classId) {
        return taggedList(ok(proto::ReferenceType::NestedTypes, Writer().writeReferenceTypeId(classId).take()));
    }
    // The status is a set of bits, not a single state, so test for the wanted bit instead of
    // comparing the whole number.
    std::int32_t classStatus(std::uint64_t classId) {
        return Reader(ok(proto::ReferenceType::GetClassStatus, Writer().writeReferenceTypeId(classId).take()).data)
            .readInt();
    }
    std::vector<std::uint64_t> interfaces(std::uint64_t classId) {
        return idList(ok(proto::ReferenceType::Interfaces, Writer().writeReferenceTypeId(classId).take()));
    }
    std::uint64_t classObject(std::uint64_t classId) {
        return Reader(ok(proto::ReferenceType::ClassObject, Writer().writeReferenceTypeId(classId).take()).data)
            .readObjectId();
    }
    std::vector<TaggedId> instances(std::uint64_t classId, std::int32_t maximum) {
        return taggedList(
            ok(proto::ReferenceType::Instances, Writer().writeReferenceTypeId(classId).writeInt(maximum).take()));
    }
    // Major, then minor version.
    std::pair<std::int32_t, std::int32_t> classVersion(std::uint64_t classId) {
        Packet reply = ok(proto::ReferenceType::GetClassVersion, Writer().writeReferenceTypeId(classId).take());
        Reader r(reply.data);
        std::int32_t major = r.readInt();
        return {major, r.readInt()};
    }
    std::uint64_t moduleOf(std::uint64_t classId) {
        return Reader(ok(proto::ReferenceType::GetModule, Writer().writeReferenceTypeId(classId).take()).data)
            .readObjectId();
    }
    std::uint64_t superclass(std::uint64_t classId) {
        return Reader(ok(proto::ClassType::Superclass, Writer().writeReferenceTypeId(classId).take()).data)
            .readReferenceTypeId();
    }
    // ClassType SetValues: each field with its value (untagged on the wire);
    // the reply's error code.
    std::uint16_t setStaticValues(std::uint64_t classId, const std::vector<std::pair<std::uint64_t, Value>>& values) {
        Writer w;
        w.writeReferenceTypeId(classId).writeInt(static_cast<std::int32_t>(values.size()));
        // Without a tag on the wire the receiver goes by the field's declared type, so each Value
        // must have exactly that type. An int given for a long field would write 4 bytes where 8
        // are expected and shift everything after it.
        for (const auto& [field, value] : values) w.writeFieldId(field).writeUntaggedValue(value);
        // call() and not ok(), so a test can provoke a refusal and compare its code.
        return call(proto::ClassType::SetValues, w.take()).errorCode;
    }
    TaggedId newArray(std::uint64_t arrayTypeId, std::int32_t length) {
        Packet reply = ok(proto::ArrayType::NewInstance, Writer().writeReferenceTypeId(arrayTypeId).writeInt(length).take());
        Reader r(reply.data);
        TaggedId out;
        out.tag = r.readByte();
        out.id = r.readObjectId();
        return out;
    }
    std::vector<TaggedId> visibleClasses(std::uint64_t loader) {
        return taggedList(ok(proto::ClassLoaderReference::VisibleClasses, Writer().writeObjectId(loader).take()));
    }
    // The way back from classObject(): from a java.lang.Class instance to the type it stands for,
    // with the type's tag.
    TaggedId reflectedType(std::uint64_t classObjectId) {
        Packet reply = ok(proto::ClassObjectReference::ReflectedType, Writer().writeObjectId(classObjectId).take());
        Reader r(reply.data);
        TaggedId out;
        out.tag = r.readByte();
        out.id = r.readReferenceTypeId();
        return out;
    }
    std::string moduleName(std::uint64_t module) {
        return Reader(ok(proto::ModuleReference::Name, Writer().writeObjectId(module).take()).data).readString();
    }
    std::uint64_t moduleClassLoader(std::uint64_t module) {
        return Reader(ok(proto::ModuleReference::ClassLoader, Writer().writeObjectId(module).take()).data)
            .readObjectId();
    }
    std::vector<std::uint64_t> allModules() { return idList(ok(proto::VirtualMachine::AllModules)); }

    // ---- Threads ----
    void resume(std::uint64_t thread) { ok(proto::ThreadReference::Resume, Writer().writeObjectId(thread).take()); }
    void suspend(std::uint64_t thread) { ok(proto::ThreadReference::Suspend, Writer().writeObjectId(thread).take()); }
    std::int32_t suspendCount(std::uint64_t thread) {
        return Reader(ok(proto::ThreadReference::SuspendCount, Writer().writeObjectId(thread).take()).data).readInt();
    }
    // The counts of every thread, in the order of AllThreads.
    std::vector<std::int32_t> suspendCounts() {
        std::vector<std::int32_t> counts;
        // One round trip for each thread. A thread that ends after the list was taken can make its
        // count fail, so this suits a debuggee whose threads are suspended or stay alive.
        for (std::uint64_t t : allThreads()) counts.push_back(suspendCount(t));
        return counts;
    }
    std::string threadName(std::uint64_t thread) {
        return Reader(ok(proto::ThreadReference::Name, Writer().writeObjectId(thread).take()).data).readString();
    }

    // ---- Requests and events ----
    // The request's identifier, 0 (and a failure) when refused.
    std::int32_t request(proto::EventKind kind, proto::SuspendPolicy policy, const std::vector<Modifier>& modifiers = {}) {
        Packet reply = ok(proto::EventRequest::Set, dremwire::encodeEventRequest(kind, policy, modifiers));
        // A refused request has no identifier to read. Callers such as runTo() take the 0 as "not
        // set".
        return reply.errorCode == 0 ? Reader(reply.data).readInt() : 0;
    }
    // The error code of a request, for requests meant to be refused.
    std::uint16_t requestError(proto::EventKind kind, proto::SuspendPolicy policy,
                               const std::vector<Modifier>& modifiers = {}) {
        // If the agent accepts the request after all, its identifier is dropped here and the
        // request stays set.
        return call(proto::EventRequest::Set, dremwire::encodeEventRequest(kind, policy, modifiers)).errorCode;
    }
    void clear(proto::EventKind kind, std::int32_t id) {
        // Both parts are needed: the agent finds a request by its event kind together with its
        // identifier.
        ok(proto::EventRequest::Clear, Writer().writeByte(static_cast<std::uint8_t>(kind)).writeInt(id).take());
    }
    void clearAllBreakpoints() { ok(proto::EventRequest::ClearAllBreakpoints); }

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

    std::int32_t frameCount(std::uint64_t thread) {
        return Reader(ok(proto::ThreadReference::FrameCount, Writer().writeObjectId(thread).take()).data).readInt();
    }
    // Thread status, then suspend status.
    std::pair<std::int32_t, std::int32_t> threadStatus(std::uint64_t thread) {
        Packet reply = ok(proto::ThreadReference::Status, Writer().writeObjectId(thread).take());
        Reader r(reply.data);
        std::int32_t status = r.readInt();
        return {status, r.readInt()};
    }
    // The platform thread of that name among AllThreads, 0 (and a failure) when none.
    std::uint64_t threadNamed(const std::string& name) {
        // Asks for one name after another and stops at the first match, so with equal names the
        // order of AllThreads decides.
        for (std::uint64_t t : allThreads()) {
            if (threadName(t) == name) return t;
        }
        ADD_FAILURE() << "no thread named " << name;
        return 0;
    }

    // ---- Objects, strings, arrays ----
    // The object's reference type tag and type.
    std::pair<std::uint8_t, std::uint64_t> referenceType(std::uint64_t object) {
        Packet reply = ok(proto::ObjectReference::ReferenceType, Writer().writeObjectId(object).take());
        Reader r(reply.data);
        std::uint8_t tag = r.readByte();
        return {tag, r.readReferenceTypeId()};
    }
    // The instance counterpart of staticValues(): values come back in the order of fields, without
    // ids.
    std::vector<Value> fieldValues(std::uint64_t object, const std::vector<std::uint64_t>& fields) {
        Writer w;
        w.writeObjectId(object).writeInt(static_cast<std::int32_t>(fields.size()));
        for (std::uint64_t f : fields) w.writeFieldId(f);
        return valueList(ok(proto::ObjectReference::GetValues, w.take()));
    }
    Value fieldValue(std::uint64_t object, std::uint64_t field) {
        std::vector<Value> v = fieldValues(object, {field});
        // A refused command leaves the list empty, and v[0] would then read past its end.
        return v.empty() ? Value{} : v[0];
    }
    std::string stringValue(std::uint64_t string) {
        return Reader(ok(proto::StringReference::Value, Writer().writeObjectId(string).take()).data).readString();
    }
    std::int32_t arrayLength(std::uint64_t array) {
        return Reader(ok(proto::ArrayReference::Length, Writer().writeObjectId(array).take()).data).readInt();
    }
    // The values of a region, each with the array's component tag or, for
    // objects, its own.
    std::vector<Value> arrayValues(std::uint64_t array, std::int32_t first = 0, std::int32_t length = -1) {
        Packet reply = ok(proto::ArrayReference::GetValues,
                          Writer().writeObjectId(array).writeInt(first).writeInt(length).take());
        Reader r(reply.data);
        // One tag describes the whole region. Primitive elements follow bare, so three ints are
        // the tag, the count and 12 bytes; object elements each bring a tag of their own, because
        // an Object[] can mix strings, arrays and plain objects.
        std::uint8_t tag = r.readByte();
        std::vector<Value> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (Value& v : out) v = dremwire::isObjectTag(tag) ? r.readValue() : r.readUntaggedValue(tag);
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return out;
    }
    MonitorUsage monitorInfo(std::uint64_t object) {
        Packet reply = ok(proto::ObjectReference::MonitorInfo, Writer().writeObjectId(object).take());
        Reader r(reply.data);
        MonitorUsage m;
        // The owner is 0 when no thread holds the monitor.
        m.owner = r.readObjectId();
        m.entryCount = r.readInt();
        m.waiters.resize(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (std::uint64_t& w : m.waiters) w = r.readObjectId();
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return m;
    }
    // uses is how many times the debuggee has sent this id. It keeps a count for each id and drops
    // the id once the count is used up, so an object received three times needs uses = 3 or three
    // calls. The leading 1 is the number of objects in this request.
    void disposeObject(std::uint64_t object, std::int32_t uses = 1) {
        ok(proto::VirtualMachine::DisposeObjects, Writer().writeInt(1).writeObjectId(object).writeInt(uses).take());
    }
    std::uint64_t createString(const std::string& text) {
        return Reader(ok(proto::VirtualMachine::CreateString, Writer().writeString(text).take()).data).readObjectId();
    }

    // ---- Methods' variables ----
    std::vector<VariableInfo> variableTable(std::uint64_t classId, std::uint64_t methodId) {
        // Unlike variableTableReply() this goes through ok(), so a method without variable
        // information is a test failure.
        Packet reply =
            ok(proto::Method::VariableTable, Writer().writeReferenceTypeId(classId).writeMethodId(methodId).take());
        Reader r(reply.data);
        r.readInt();  // argument slots
        std::vector<VariableInfo> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (VariableInfo& v : out) {
            v.start = static_cast<std::uint64_t>(r.readLong());
            v.name = r.readString();
            v.signature = r.readString();
            v.length = r.readInt();
            v.slot = r.readInt();
        }
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return out;
    }
    // The slot of a named local; a failure when the method has none such.
    std::int32_t slotOf(std::uint64_t classId, std::uint64_t methodId, const std::string& name) {
        // A name declared in several scopes has several entries; the slot of the first is
        // returned, whatever code index the thread is at.
        for (const VariableInfo& v : variableTable(classId, methodId)) {
            if (v.name == name) return v.slot;
        }
        ADD_FAILURE() << "no local " << name;
        // Not 0, which is a real slot: that of "this" or of the first argument.
        return -1;
    }

    // ---- A debuggee run to its breakpoints ----
    // From the VM start event of a debuggee started with suspend=y: runs
    // until the class is prepared; its thread stays suspended.
    Event runToPrepared(const std::string& className) {
        std::optional<Event> start = nextOf(proto::EventKind::VM_START);
        if (!start) return {};
        // Set while the start event still holds the VM suspended. Were the VM resumed first, the
        // class could be prepared before the request reached the agent, and the wait below would
        // time out.
        std::int32_t prepare = request(proto::EventKind::CLASS_PREPARE, proto::SuspendPolicy::EVENT_THREAD,
                                       {Modifier::classMatch(className)});
        resumeAll();
        std::optional<Event> prepared = nextOf(proto::EventKind::CLASS_PREPARE);
        if (!prepared) return {};
        // This request has no count, so it would fire again for another class that matches
        // className and put an unexpected packet before the caller's next event.
        clear(proto::EventKind::CLASS_PREPARE, prepare);
        return *prepared;
    }
    // The location of a marked line in whichever method of the class holds it.
    Location markedLocation(std::uint64_t classId, const std::string& file, const std::string& marker) {
        std::int32_t line = fixtureLine(file, marker);
        for (const MethodInfo& m : methods(classId)) {
            // call() because methods without bytecode, abstract or native ones, answer with an
            // error; they are passed over and not counted as failures.
            Packet reply =
                call(proto::Method::LineTable, Writer().writeReferenceTypeId(classId).writeMethodId(m.id).take());
            if (reply.errorCode != 0) continue;
            Reader r(reply.data);
            // The table's start and end index, read only to get past them.
            r.readLong();
            r.readLong();
            std::int32_t n = r.readInt();
            // r.ok() ends the loop when the reply is shorter than its count says.
            for (std::int32_t i = 0; i < n && r.ok(); ++i) {
                std::uint64_t index = static_cast<std::uint64_t>(r.readLong());
                // The index was read just before, since each entry is index then line. Both have
                // to be read even when the line doesn't match, or the next entry would start in
                // the wrong place.
                if (r.readInt() == line) {
                    return Location{static_cast<std::uint8_t>(proto::TypeTag::CLASS), classId, m.id, index};
                }
            }
        }
        ADD_FAILURE() << "no code at the line marked @" << marker;
        return {};
    }
    // A breakpoint at a marked line that suspends its thread.
    std::int32_t breakAt(std::uint64_t classId, const std::string& file, const std::string& marker) {
        // Needs no method name, unlike runTo(), so it also serves lines in constructors or lambda
        // bodies. It only sets the request: the caller resumes the thread and takes the event.
        return request(proto::EventKind::BREAKPOINT, proto::SuspendPolicy::EVENT_THREAD,
                       {Modifier::locationOnly(markedLocation(classId, file, marker))});
    }

    // ---- Frames ----
    std::vector<FrameInfo> frames(std::uint64_t thread, std::int32_t start = 0, std::int32_t length = -1) {
        // The defaults ask for the whole stack: start 0 is the innermost frame and length -1 means
        // all that remain. The thread must be suspended, and the frame ids hold only until it is
        // resumed, so fetch them again after every step or breakpoint.
        Packet reply = ok(proto::ThreadReference::Frames,
                          Writer().writeObjectId(thread).writeInt(start).writeInt(length).take());
        Reader r(reply.data);
        std::vector<FrameInfo> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (FrameInfo& f : out) {
            f.id = r.readFrameId();
            f.location = r.readLocation();
        }
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return out;
    }

    // The values of locals of a frame, each read with the tag given.
    std::vector<Value> frameValues(std::uint64_t thread, std::uint64_t frame, const std::vector<SlotTag>& slots) {
        Writer w;
        w.writeObjectId(thread).writeFrameId(frame).writeInt(static_cast<std::int32_t>(slots.size()));
        // The tag says how to read the slot and must fit the local's type there, since a slot can
        // hold different locals over the length of a method. An int in slot 1 is asked for as slot
        // 1 with the tag for int.
        for (const SlotTag& s : slots) w.writeInt(s.slot).writeByte(s.tag);
        return valueList(ok(proto::StackFrame::GetValues, w.take()));
    }
    // The id in the value is 0 for a frame of a static method, which has no "this".
    Value thisObject(std::uint64_t thread, std::uint64_t frame) {
        return Reader(ok(proto::StackFrame::ThisObject, Writer().writeObjectId(thread).writeFrameId(frame).take()).data)
            .readValue();
    }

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
        Writer w;
        // The command set alone picks the layout. InvokeInstance sends object, thread, class; the
        // ClassType commands send class, then thread, and leave object out.
        if (c.set == proto::ObjectReference::InvokeInstance.set) {
            w.writeObjectId(object).writeObjectId(thread).writeReferenceTypeId(classId);
        } else {
            w.writeReferenceTypeId(classId).writeObjectId(thread);
        }
        w.writeMethodId(methodId).writeInt(static_cast<std::int32_t>(args.size()));
        // Arguments carry their tags, unlike the values in setStaticValues().
        for (const Value& v : args) w.writeValue(v);
        w.writeInt(options);
        return w.take();
    }
    static InvokeResult invokeResult(const Packet& reply) {
        InvokeResult result;
        result.error = reply.errorCode;
        // A refusal carries no body to parse, so value and exception keep their defaults.
        if (reply.errorCode != 0) return result;
        Reader r(reply.data);
        result.value = r.readValue();
        // The tag of the exception object, skipped because only the id is kept. When that id isn't
        // 0 the method ended by throwing, and value holds no result.
        r.readByte();
        result.exception = r.readObjectId();
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return result;
    }
    // The reply comes only after the method has returned in the debuggee, so timeout must cover
    // its whole running time. The thread must have been suspended by an event, such as the stop
    // from runTo(), and its frame ids should be fetched again afterwards.
    InvokeResult invoke(const proto::Command& c, std::uint64_t object, std::uint64_t thread, std::uint64_t classId,
                        std::uint64_t methodId, const std::vector<Value>& args = {}, std::int32_t options = 0,
                        dremwire::Millis timeout = dremwire::defaultTimeout) {
        return invokeResult(call(c, invokeBody(c, object, thread, classId, methodId, args, options), timeout));
    }
    InvokeResult invokeStatic(std::uint64_t classId, std::uint64_t thread, std::uint64_t methodId,
                              const std::vector<Value>& args = {}, std::int32_t options = 0) {
        // The 0 stands in the place of the object, which invokeBody() doesn't write for this
        // command set.
        return invoke(proto::ClassType::InvokeMethod, 0, thread, classId, methodId, args, options);
    }
    InvokeResult invokeInstance(std::uint64_t object, std::uint64_t thread, std::uint64_t classId,
                                std::uint64_t methodId, const std::vector<Value>& args = {}, std::int32_t options = 0) {
        // classId and methodId name where the method is declared, which can be a superclass of the
        // object's own type.
        return invoke(proto::ObjectReference::InvokeInstance, object, thread, classId, methodId, args, options);
    }
    // methodId must be that of a constructor, found under the name "<init>"; the new object comes
    // back in value.
    InvokeResult newInstance(std::uint64_t classId, std::uint64_t thread, std::uint64_t methodId,
                             const std::vector<Value>& args = {}, std::int32_t options = 0) {
        return invoke(proto::ClassType::NewInstance, 0, thread, classId, methodId, args, options);
    }

    // For what has no typed call here. Events taken straight from it are lost to next() and
    // nextOf().
    dremwire::Connection& wire() { return wire_; }

private:
    static std::vector<Value> valueList(const Packet& reply) {
        Reader r(reply.data);
        std::vector<Value> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        // Each value has its own tag in these replies, unlike the primitive elements in
        // arrayValues().
        for (Value& v : out) v = r.readValue();
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return out;
    }

    static std::vector<std::uint64_t> idList(const Packet& reply) {
        Reader r(reply.data);
        std::vector<std::uint64_t> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (std::uint64_t& id : out) id = r.readObjectId();
        return out;
    }
    // Serves lists of reference types and of objects alike, because the protocol gives both kinds
    // of id the same form.
    static std::vector<TaggedId> taggedList(const Packet& reply) {
        Reader r(reply.data);
        std::vector<TaggedId> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (TaggedId& t : out) {
            t.tag = r.readByte();
            t.id = r.readObjectId();
        }
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return out;
    }
    static std::vector<GenericMemberInfo> genericMembers(const Packet& reply) {
        Reader r(reply.data);
        std::vector<GenericMemberInfo> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (GenericMemberInfo& m : out) {
            // Methods pass through here as well, so this relies on method ids being as wide on the
            // wire as field ids.
            m.id = r.readFieldId();
            m.name = r.readString();
            m.signature = r.readString();
            m.generic = r.readString();
            m.modifiers = r.readInt();
        }
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();
        return out;
    }

    // Borrowed, and shared with whatever else uses the connection, such as the WireTest fixture.
    // SetUp() there already takes the VM start event when resumesAtStart() is true, so runTo() and
    // runToPrepared(), which wait for that event, need a fixture that returns false.
    dremwire::Connection& wire_;
};

}  // namespace drem_test
