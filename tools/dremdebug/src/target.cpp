/*
 * Offers the debuggee's commands as typed calls: a method writes the ids into a body, sends it
 * over session_ and reads the reply in exactly the order the protocol lays it out. Signatures,
 * members, line tables and variable tables are kept in maps after the first request, and callers
 * get pointers into those maps for all but the signatures. Method invocation does not use the
 * common path, because events can arrive and time can run out while the method runs. It shares
 * abandoned_ and returned_ with lateReturns to keep track of calls that outlive their wait.
 */
#include "dremdebug/target.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace dremdebug {
namespace proto = dremproto;
using dremclient::badCount;
using dremclient::readCount;
namespace {

using dremwire::Reader;

}  // namespace

// Changes the type label without converting the number, so the caller must have brought the bits
// into the new type's form beforehand.
Value retag(const Value& value, std::uint8_t typeTag) {
    Value v = value;
    if (tag::isObject(typeTag)) {
        // A primitive must not turn into a reference to whatever object has that number: an int 5
        // becomes id 0, not the object with id 5.
        if (!tag::isObject(v.tag)) v.bits = 0;
        v.tag = typeTag;
    } else {
        v.tag = typeTag;
    }
    return v;
}

// The common path for commands with one plain reply; a non-empty Error means reply must not be
// read.
Error Target::call(const proto::Command& command, const dremwire::Writer& body, dremwire::Packet& reply) {
    return session_.call(command, body.data(), reply);
}

// ---- Virtual machine ----

Error Target::classesBySignature(const std::string& signature, std::vector<ClassRef>& out) {
    dremwire::Packet reply;
    if (Error e = call(proto::VirtualMachine::ClassesForSignature, writer().writeString(signature), reply)) return e;
    Reader r(reply.data, sizes());
    std::size_t n = 0;
    // The sum is the size of one entry as the loop below reads it: type tag, 8-byte id and 4-byte
    // status, 13 bytes. It must change together with the loop.
    if (!readCount(r, 1 + 8 + 4, n)) return badCount(proto::VirtualMachine::ClassesForSignature);
    // Cleared only once the count has been accepted. A reply that breaks off later leaves a
    // partial list, so out is meaningful only when no error is returned.
    out.clear();
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        ClassRef c;
        c.typeTag = r.readByte();
        c.id = r.readReferenceTypeId();
        c.status = r.readInt();
        // The reply does not repeat the signature, so it is filled in from the request. Several
        // entries can share it, since each class loader may define its own class of that name.
        c.signature = signature;
        out.push_back(c);
    }
    return dremclient::finishReading(proto::VirtualMachine::ClassesForSignature, r);
}

Error Target::allClasses(std::vector<ClassRef>& out) {
    std::vector<dremclient::ClassInfo> all;
    if (Error e = session_.allClasses(all)) return e;
    out.clear();
    for (auto& c : all) {
        // Fills the cache that signature reads, which saves a round trip per class later. The copy
        // must be made before the next line moves the string away.
        signatures_[c.id] = c.signature;
        out.push_back({c.typeTag, c.id, std::move(c.signature), c.status});
    }
    return {};
}

Error Target::allThreads(std::vector<std::uint64_t>& out) { return session_.allThreads(out); }

Error Target::suspendAll() {
    dremwire::Packet reply;
    return call(proto::VirtualMachine::Suspend, writer(), reply);
}

Error Target::resumeAll() {
    dremwire::Packet reply;
    return call(proto::VirtualMachine::Resume, writer(), reply);
}

Error Target::exit(std::int32_t code) {
    dremwire::Packet reply;
    return call(proto::VirtualMachine::DoExit, writer().writeInt(code), reply);
}

Error Target::createString(const std::string& text, std::uint64_t& out) {
    dremwire::Packet reply;
    if (Error e = call(proto::VirtualMachine::CreateString, writer().writeString(text), reply)) return e;
    Reader r(reply.data, sizes());
    out = r.readObjectId();
    return dremclient::finishReading(proto::VirtualMachine::CreateString, r);
}

// ---- Types ----

Error Target::signature(std::uint64_t type, std::string& out) {
    // A known type is answered from the cache, which allClasses also fills, without asking the
    // debuggee.
    if (auto it = signatures_.find(type); it != signatures_.end()) {
        out = it->second;
        return {};
    }
    dremwire::Packet reply;
    if (Error e = call(proto::ReferenceType::Signature, writer().writeReferenceTypeId(type), reply)) return e;
    Reader r(reply.data, sizes());
    out = r.readString();
    if (Error e = dremclient::finishReading(proto::ReferenceType::Signature, r)) return e;
    // Stored only after the whole reply was read without error; otherwise a damaged answer would
    // be repeated by every later call.
    signatures_[type] = out;
    return {};
}

// Does the work for both fields and methods, whose replies have the same layout; the caller
// supplies the command and the matching cache. The pointer in out leads into that cache and stays
// valid while other types are added, because a map does not move its entries.
Error Target::members(const proto::Command& command, std::uint64_t type,
                      std::map<std::uint64_t, std::vector<Member>>& cache, const std::vector<Member>*& out) {
    if (auto it = cache.find(type); it != cache.end()) {
        out = &it->second;
        return {};
    }
    dremwire::Packet reply;
    if (Error e = call(command, writer().writeReferenceTypeId(type), reply)) return e;
    Reader r(reply.data, sizes());
    std::size_t n = 0;
    // One entry takes at least 20 bytes: the id, the length of each of the two strings, and the
    // modifiers.
    if (!readCount(r, 8 + 4 + 4 + 4, n)) return badCount(command);
    std::vector<Member> list;
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        Member m;
        // Only the command number is compared, not its set. That is enough for the two
        // ReferenceType commands passed in, but would need care with a command from another set.
        m.id = command.number == proto::ReferenceType::Fields.number ? r.readFieldId() : r.readMethodId();
        m.name = r.readString();
        m.signature = r.readString();
        m.modifiers = r.readInt();
        list.push_back(std::move(m));
    }
    if (Error e = dremclient::finishReading(command, r)) return e;
    out = &(cache[type] = std::move(list));
    return {};
}

Error Target::fields(std::uint64_t type, const std::vector<Member>*& out) {
    return members(proto::ReferenceType::Fields, type, fields_, out);
}

Error Target::methods(std::uint64_t type, const std::vector<Member>*& out) {
    return members(proto::ReferenceType::Methods, type, methods_, out);
}

// Asks the debuggee each time, unlike signature.
Error Target::sourceFile(std::uint64_t type, std::string& out) {
    dremwire::Packet reply;
    if (Error e = call(proto::ReferenceType::SourceFile, writer().writeReferenceTypeId(type), reply)) return e;
    Reader r(reply.data, sizes());
    out = r.readString();
    return dremclient::finishReading(proto::ReferenceType::SourceFile, r);
}

Error Target::superclass(std::uint64_t type, std::uint64_t& out) {
    dremwire::Packet reply;
    if (Error e = call(proto::ClassType::Superclass, writer().writeReferenceTypeId(type), reply)) return e;
    Reader r(reply.data, sizes());
    out = r.readReferenceTypeId();
    return dremclient::finishReading(proto::ClassType::Superclass, r);
}

namespace {

// Reads the answer to a request for several values. The values come back without field or slot
// ids, so their position is the only link to the request, and a count other than the expected one
// has to be an error.
Error readTaggedValues(const proto::Command& command, Reader& r, std::size_t expected, std::vector<Value>& out) {
    std::size_t n = 0;
    if (!readCount(r, 1, n) || n != expected) return badCount(command);
    out.clear();
    for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.readValue());
    return dremclient::finishReading(command, r);
}

}  // namespace

// On success out[i] is the value of fields[i].
Error Target::staticValues(std::uint64_t type, const std::vector<std::uint64_t>& fields, std::vector<Value>& out) {
    dremwire::Writer w = writer();
    w.writeReferenceTypeId(type).writeInt(static_cast<std::int32_t>(fields.size()));
    for (std::uint64_t f : fields) w.writeFieldId(f);
    dremwire::Packet reply;
    if (Error e = call(proto::ReferenceType::GetValues, w, reply)) return e;
    Reader r(reply.data, sizes());
    return readTaggedValues(proto::ReferenceType::GetValues, r, fields.size(), out);
}

// The value travels without its tag, so it must already have the field's own type; retag can set
// it. With a type of another width the bytes would not line up with what the debuggee expects.
Error Target::setStaticValue(std::uint64_t type, std::uint64_t field, const Value& value) {
    dremwire::Writer w = writer();
    w.writeReferenceTypeId(type).writeInt(1).writeFieldId(field).writeUntaggedValue(value);
    dremwire::Packet reply;
    return call(proto::ClassType::SetValues, w, reply);
}

// Sends an invocation and waits for its reply with a loop of its own, so that events arriving in
// the meantime are handled rather than held back. head already contains the ids that the
// particular command starts with; the argument count, the tagged arguments and the options are
// appended here in that order. thread is used only to remember whose call was given up.
Error Target::invoke(const proto::Command& command, std::uint64_t thread, const dremwire::Writer& head,
                     const std::vector<Value>& arguments, InvokeResult& out) {
    dremwire::Writer w = head;
    w.writeInt(static_cast<std::int32_t>(arguments.size()));
    for (const Value& v : arguments) w.writeValue(v);
    // Only the chosen thread runs: the others stay where the user sees them.
    w.writeInt(proto::invokeOptions::singleThreaded);
    const std::string what = dremclient::qualifiedName(command);
    dremwire::Connection& c = session_.connection();
    std::int32_t id = 0;
    if (dremwire::Status s = c.sendCommand(command.set, command.number, w.data(), id); !s.ok()) {
        // A failed send may have left part of a packet on the stream, so the connection is closed
        // rather than used again.
        c.close();
        return {Failure::transport, 0, what + ": " + s.message};
    }
    using Clock = std::chrono::steady_clock;
    // One deadline for the whole call: events that keep coming do not extend it.
    const auto end = Clock::now() + session_.timeout();
    dremwire::Packet reply;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) {
            // The method is still running and its reply will come some day. Keeping the packet id
            // with the thread lets that reply be recognised later instead of being a stranger.
            abandoned_[id] = thread;
            return {Failure::timeout, 0,
                    what + ": the method has not returned within " + std::to_string(session_.timeout().count()) +
                        " ms; it runs on in its thread and its result will be dropped"};
        }
        dremwire::Packet p;
        // Waits in slices of at most 50 ms, so a timeout of 120 ms is spent as about 50, 50 and
        // 20. A slice that runs out is no failure; the loop goes back to check the deadline.
        dremwire::Status s = c.readPacket(p, std::min(left, std::chrono::milliseconds(50)));
        if (s.outcome == dremwire::Outcome::timeout) continue;
        if (!s.ok()) {
            c.close();
            bool closed = s.outcome == dremwire::Outcome::closed;
            return {closed ? Failure::closed : Failure::transport, 0,
                    what + ": " + (closed ? std::string("the connection was closed by the target") : s.message)};
        }
        if (p.isReply()) {
            // Replies are matched by id, because the answer to an earlier, abandoned call can
            // arrive before ours.
            if (p.id != id) {
                // Another reply can only be the late one of a call given up on.
                if (auto it = abandoned_.find(p.id); it != abandoned_.end()) {
                    returned_.push_back(it->second);
                    abandoned_.erase(it);
                }
                continue;
            }
            reply = std::move(p);
            break;
        }
        // Passed on at once, since the invoked method may itself cause events before it returns.
        if (invokeEvents_) invokeEvents_(p);
    }
    // A refused invocation has no result to read; the code is kept so that describe can explain
    // it.
    if (reply.errorCode != 0)
        return {Failure::errorReply, reply.errorCode,
                what + ": the target answered " + dremclient::describeError(reply.errorCode)};
    Reader r(reply.data, sizes());
    out.value = r.readValue();
    // A method that ends by throwing is still a successful command: no Error is returned, and the
    // caller has to look at out.exception to learn of it.
    out.exception = r.readValue();
    return dremclient::finishReading(command, r);
}

// Reports the threads whose abandoned calls have returned since the last time. Some were already
// noticed by a later invoke and wait in returned_; the others are looked for here.
std::vector<std::uint64_t> Target::lateReturns() {
    for (auto it = abandoned_.begin(); it != abandoned_.end();) {
        dremwire::Packet reply;
        // With a wait of 0 ms this only polls, so the call does not hold up the user. An entry
        // without a reply yet stays for the next time.
        if (session_.connection().waitReply(it->first, reply, std::chrono::milliseconds(0)).ok()) {
            returned_.push_back(it->second);
            // Erasing invalidates the iterator, so the loop continues from the one that erase
            // returns.
            it = abandoned_.erase(it);
        } else {
            ++it;
        }
    }
    // Hands the list over and leaves an empty one behind, so a return is reported only once.
    return std::exchange(returned_, {});
}

Error Target::invokeStatic(std::uint64_t type, bool isInterface, std::uint64_t thread, std::uint64_t method,
                           const std::vector<Value>& arguments, InvokeResult& out) {
    dremwire::Writer w = writer();
    w.writeReferenceTypeId(type).writeObjectId(thread).writeMethodId(method);
    // The protocol has separate commands for static methods of classes and of interfaces, though
    // both take the same body.
    return invoke(isInterface ? proto::InterfaceType::InvokeMethod : proto::ClassType::InvokeMethod, thread, w,
                  arguments, out);
}

// ---- Methods ----

Error Target::lineTable(std::uint64_t type, std::uint64_t method, const LineTable*& out) {
    // The key needs both ids, because a method is looked up within its type.
    auto key = std::make_pair(type, method);
    if (auto it = lineTables_.find(key); it != lineTables_.end()) {
        out = &it->second;
        return {};
    }
    dremwire::Packet reply;
    if (Error e = call(proto::Method::LineTable, writer().writeReferenceTypeId(type).writeMethodId(method), reply))
        return e;
    Reader r(reply.data, sizes());
    LineTable t;
    t.start = r.readLong();
    t.end = r.readLong();
    std::size_t n = 0;
    // One entry is an 8-byte code index and a 4-byte line number.
    if (!readCount(r, 12, n)) return badCount(proto::Method::LineTable);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        LineEntry e;
        e.index = r.readLong();
        e.line = r.readInt();
        t.lines.push_back(e);
    }
    if (Error e = dremclient::finishReading(proto::Method::LineTable, r)) return e;
    // Reached only with a complete table, so a failed reply is asked for again next time. The
    // pointer handed out refers to the cached entry, not to the local t.
    out = &(lineTables_[key] = std::move(t));
    return {};
}

Error Target::variableTable(std::uint64_t type, std::uint64_t method, const VariableTable*& out) {
    auto key = std::make_pair(type, method);
    if (auto it = variableTables_.find(key); it != variableTables_.end()) {
        out = &it->second;
        return {};
    }
    dremwire::Packet reply;
    if (Error e = call(proto::Method::VariableTable, writer().writeReferenceTypeId(type).writeMethodId(method), reply))
        return e;
    Reader r(reply.data, sizes());
    VariableTable t;
    t.argumentSlots = r.readInt();
    std::size_t n = 0;
    // An entry takes at least 24 bytes: the code index, two string lengths, the variable's length
    // and its slot.
    if (!readCount(r, 8 + 4 + 4 + 4 + 4, n)) return badCount(proto::Method::VariableTable);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        LocalVariable v;
        // Together with length this gives the stretch of code where the variable is live: index 4
        // and length 10 cover the code indexes 4 to 13. The same slot can therefore appear in
        // several entries.
        v.codeIndex = r.readLong();
        v.name = r.readString();
        v.signature = r.readString();
        v.length = r.readInt();
        v.slot = r.readInt();
        t.variables.push_back(std::move(v));
    }
    if (Error e = dremclient::finishReading(proto::Method::VariableTable, r)) return e;
    out = &(variableTables_[key] = std::move(t));
    return {};
}

// ---- Objects, strings, arrays ----

Error Target::objectType(std::uint64_t object, std::uint64_t& type) {
    dremwire::Packet reply;
    if (Error e = call(proto::ObjectReference::ReferenceType, writer().writeObjectId(object), reply)) return e;
    Reader r(reply.data, sizes());
    // The type tag comes before the id; it is not needed but must be read to reach the id.
    r.readByte();
    type = r.readReferenceTypeId();
    return dremclient::finishReading(proto::ObjectReference::ReferenceType, r);
}

// Works like staticValues, with the object in place of the type; out follows the order of fields.
Error Target::objectValues(std::uint64_t object, const std::vector<std::uint64_t>& fields, std::vector<Value>& out) {
    dremwire::Writer w = writer();
    w.writeObjectId(object).writeInt(static_cast<std::int32_t>(fields.size()));
    for (std::uint64_t f : fields) w.writeFieldId(f);
    dremwire::Packet reply;
    if (Error e = call(proto::ObjectReference::GetValues, w, reply)) return e;
    Reader r(reply.data, sizes());
    return readTaggedValues(proto::ObjectReference::GetValues, r, fields.size(), out);
}

Error Target::setObjectValue(std::uint64_t object, std::uint64_t field, const Value& value) {
    dremwire::Writer w = writer();
    // The 1 is the number of fields that follow. As in setStaticValue, the value is sent untagged
    // and must match the field's type.
    w.writeObjectId(object).writeInt(1).writeFieldId(field).writeUntaggedValue(value);
    dremwire::Packet reply;
    return call(proto::ObjectReference::SetValues, w, reply);
}

// The thread goes into the body for the debuggee and separately to invoke, which files it under
// abandoned_ if the call times out.
Error Target::invokeInstance(std::uint64_t object, std::uint64_t thread, std::uint64_t type, std::uint64_t method,
                             const std::vector<Value>& arguments, InvokeResult& out) {
    dremwire::Writer w = writer();
    w.writeObjectId(object).writeObjectId(thread).writeReferenceTypeId(type).writeMethodId(method);
    return invoke(proto::ObjectReference::InvokeInstance, thread, w, arguments, out);
}

Error Target::stringValue(std::uint64_t string, std::string& out) {
    dremwire::Packet reply;
    if (Error e = call(proto::StringReference::Value, writer().writeObjectId(string), reply)) return e;
    Reader r(reply.data, sizes());
    out = r.readString();
    return dremclient::finishReading(proto::StringReference::Value, r);
}

Error Target::arrayLength(std::uint64_t array, std::int32_t& out) {
    dremwire::Packet reply;
    if (Error e = call(proto::ArrayReference::Length, writer().writeObjectId(array), reply)) return e;
    Reader r(reply.data, sizes());
    out = r.readInt();
    return dremclient::finishReading(proto::ArrayReference::Length, r);
}

// Reads a stretch of an array; the caller keeps first and length within the bounds that
// arrayLength reports.
Error Target::arrayValues(std::uint64_t array, std::int32_t first, std::int32_t length, std::vector<Value>& out) {
    dremwire::Packet reply;
    if (Error e = call(proto::ArrayReference::GetValues, writer().writeObjectId(array).writeInt(first).writeInt(length),
                       reply))
        return e;
    Reader r(reply.data, sizes());
    std::uint8_t component = r.readByte();
    std::size_t n = 0;
    // The entry size is given as 0 because it depends on the component type. The count must equal
    // the requested length; a negative length turns into a huge number in the cast and cannot
    // match.
    if (!readCount(r, 0, n) || n != static_cast<std::size_t>(length)) return badCount(proto::ArrayReference::GetValues);
    out.clear();
    // Elements of an object array each bring a tag of their own, since their actual kinds may
    // differ. Primitive elements come bare: an int array states its type once in front, and each
    // value is read with that component tag.
    bool objects = tag::isObject(component);
    for (std::size_t i = 0; i < n && r.ok(); ++i)
        out.push_back(objects ? r.readValue() : r.readUntaggedValue(component));
    return dremclient::finishReading(proto::ArrayReference::GetValues, r);
}

Error Target::setArrayValue(std::uint64_t array, std::int32_t index, const Value& value) {
    dremwire::Writer w = writer();
    // The 1 is the number of elements written, starting at index.
    w.writeObjectId(array).writeInt(index).writeInt(1).writeUntaggedValue(value);
    dremwire::Packet reply;
    return call(proto::ArrayReference::SetValues, w, reply);
}

// ---- Threads and frames ----

Error Target::threadName(std::uint64_t thread, std::string& out) { return session_.threadName(thread, out); }

Error Target::threadStatus(std::uint64_t thread, std::int32_t& status, std::int32_t& suspendStatus) {
    dremwire::Packet reply;
    if (Error e = call(proto::ThreadReference::Status, writer().writeObjectId(thread), reply)) return e;
    Reader r(reply.data, sizes());
    status = r.readInt();
    suspendStatus = r.readInt();
    return dremclient::finishReading(proto::ThreadReference::Status, r);
}

Error Target::suspend(std::uint64_t thread) {
    dremwire::Packet reply;
    return call(proto::ThreadReference::Suspend, writer().writeObjectId(thread), reply);
}

Error Target::resume(std::uint64_t thread) {
    dremwire::Packet reply;
    return call(proto::ThreadReference::Resume, writer().writeObjectId(thread), reply);
}

Error Target::frames(std::uint64_t thread, std::int32_t start, std::int32_t length, std::vector<Frame>& out) {
    dremwire::Packet reply;
    if (Error e = call(proto::ThreadReference::Frames, writer().writeObjectId(thread).writeInt(start).writeInt(length),
                       reply))
        return e;
    Reader r(reply.data, sizes());
    std::size_t n = 0;
    // One frame takes 33 bytes: its 8-byte id and a location made of a type tag and three 8-byte
    // numbers. Unlike in arrayValues, the count is not compared with length, so the caller must go
    // by the size of out.
    if (!readCount(r, 8 + 1 + 8 + 8 + 8, n)) return badCount(proto::ThreadReference::Frames);
    out.clear();
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        Frame f;
        f.id = r.readFrameId();
        f.location = r.readLocation();
        out.push_back(f);
    }
    return dremclient::finishReading(proto::ThreadReference::Frames, r);
}

// Each slot is sent with the type tag the caller expects there, which normally comes from the
// variable's signature in variableTable. On success out[i] belongs to slots[i].
Error Target::frameValues(std::uint64_t thread, std::uint64_t frame,
                          const std::vector<std::pair<std::int32_t, std::uint8_t>>& slots, std::vector<Value>& out) {
    dremwire::Writer w = writer();
    w.writeObjectId(thread).writeFrameId(frame).writeInt(static_cast<std::int32_t>(slots.size()));
    for (auto [slot, t] : slots) w.writeInt(slot).writeByte(t);
    dremwire::Packet reply;
    if (Error e = call(proto::StackFrame::GetValues, w, reply)) return e;
    Reader r(reply.data, sizes());
    return readTaggedValues(proto::StackFrame::GetValues, r, slots.size(), out);
}

Error Target::setFrameValue(std::uint64_t thread, std::uint64_t frame, std::int32_t slot, const Value& value) {
    dremwire::Writer w = writer();
    // Here the value keeps its tag, unlike in the field and array setters: a slot number alone
    // does not tell the type.
    w.writeObjectId(thread).writeFrameId(frame).writeInt(1).writeInt(slot).writeValue(value);
    dremwire::Packet reply;
    return call(proto::StackFrame::SetValues, w, reply);
}

Error Target::thisObject(std::uint64_t thread, std::uint64_t frame, Value& out) {
    dremwire::Packet reply;
    if (Error e = call(proto::StackFrame::ThisObject, writer().writeObjectId(thread).writeFrameId(frame), reply))
        return e;
    Reader r(reply.data, sizes());
    out = r.readValue();
    return dremclient::finishReading(proto::StackFrame::ThisObject, r);
}

// ---- Event requests ----

Error Target::setRequest(proto::EventKind kind, proto::SuspendPolicy policy,
                         const std::vector<dremwire::Modifier>& modifiers, std::int32_t& id) {
    dremwire::Packet reply;
    // The body is already encoded as bytes by encodeEventRequest, so it goes straight to the
    // session instead of through call, which takes a Writer.
    if (Error e = session_.call(proto::EventRequest::Set,
                                dremwire::encodeEventRequest(kind, policy, modifiers, sizes()), reply))
        return e;
    Reader r(reply.data, sizes());
    id = r.readInt();
    return dremclient::finishReading(proto::EventRequest::Set, r);
}

// A request is identified by its kind and id together, so the caller must keep the kind it gave to
// setRequest along with the id it got back.
Error Target::clearRequest(proto::EventKind kind, std::int32_t id) {
    dremwire::Packet reply;
    return call(proto::EventRequest::Clear, writer().writeByte(static_cast<std::uint8_t>(kind)).writeInt(id), reply);
}

}  // namespace dremdebug
