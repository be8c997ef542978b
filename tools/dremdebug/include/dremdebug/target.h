// The debuggee as the debugger's logic sees it: one typed call per command
// the debugger needs, over a dremclient Session, with what never changes
// during a session (signatures, members, line and variable tables) cached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dremclient/session.h"
#include "dremwire/codec.h"
#include "dremwire/events.h"

namespace dremdebug {

using dremclient::Error;
using dremclient::Failure;
using dremwire::Location;
using dremwire::Value;
namespace tag = dremproto::tag;

struct ClassRef {
    std::uint8_t typeTag = 0;
    std::uint64_t id = 0;
    std::string signature;
    std::int32_t status = 0;
};

struct Member {
    std::uint64_t id = 0;
    std::string name;
    std::string signature;
    std::int32_t modifiers = 0;
    bool isStatic() const { return (modifiers & 0x0008) != 0; }
};

struct LineEntry {
    std::int64_t index = 0;
    std::int32_t line = 0;
};

struct LineTable {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<LineEntry> lines;
};

struct LocalVariable {
    std::int64_t codeIndex = 0;
    std::string name;
    std::string signature;
    std::int32_t length = 0;
    std::int32_t slot = 0;
    bool liveAt(std::int64_t index) const { return index >= codeIndex && index < codeIndex + length; }
};

struct VariableTable {
    std::int32_t argumentSlots = 0;
    std::vector<LocalVariable> variables;
};

struct Frame {
    std::uint64_t id = 0;
    Location location;
};

struct InvokeResult {
    Value value;
    Value exception;  // an object value, id 0 when the call returned normally
};

class Target {
public:
    explicit Target(dremclient::Session& session) : session_(session) {}

    dremclient::Session& session() { return session_; }
    const dremwire::IdSizes& sizes() const { return session_.sizes(); }

    // Events that arrive while an invoked method runs go to the sink: the
    // method runs in a thread that any of them may suspend, so they cannot
    // wait until the call is over.
    void onInvokeEvent(std::function<void(const dremwire::Packet&)> sink) { invokeEvents_ = std::move(sink); }

    // ---- Virtual machine ----
    Error classesBySignature(const std::string& signature, std::vector<ClassRef>& out);
    Error allClasses(std::vector<ClassRef>& out);
    Error allThreads(std::vector<std::uint64_t>& out);
    Error suspendAll();
    Error resumeAll();
    Error exit(std::int32_t code);
    Error createString(const std::string& text, std::uint64_t& out);

    // ---- Types ----
    Error signature(std::uint64_t type, std::string& out);
    Error fields(std::uint64_t type, const std::vector<Member>*& out);
    Error methods(std::uint64_t type, const std::vector<Member>*& out);
    Error sourceFile(std::uint64_t type, std::string& out);
    Error superclass(std::uint64_t type, std::uint64_t& out);
    Error staticValues(std::uint64_t type, const std::vector<std::uint64_t>& fields, std::vector<Value>& out);
    // Values are written untagged in the width of each field's type.
    Error setStaticValue(std::uint64_t type, std::uint64_t field, const Value& value);
    Error invokeStatic(std::uint64_t type, bool isInterface, std::uint64_t thread, std::uint64_t method,
                       const std::vector<Value>& arguments, InvokeResult& out);

    // A method that has not returned by the session's deadline runs on; the
    // call answers Failure::timeout with the connection still open.  When it
    // returns, its thread is suspended again and is listed here once.
    std::vector<std::uint64_t> lateReturns();

    // ---- Methods ----
    Error lineTable(std::uint64_t type, std::uint64_t method, const LineTable*& out);
    Error variableTable(std::uint64_t type, std::uint64_t method, const VariableTable*& out);

    // ---- Objects, strings, arrays ----
    Error objectType(std::uint64_t object, std::uint64_t& type);
    Error objectValues(std::uint64_t object, const std::vector<std::uint64_t>& fields, std::vector<Value>& out);
    Error setObjectValue(std::uint64_t object, std::uint64_t field, const Value& value);
    Error invokeInstance(std::uint64_t object, std::uint64_t thread, std::uint64_t type, std::uint64_t method,
                         const std::vector<Value>& arguments, InvokeResult& out);
    Error stringValue(std::uint64_t string, std::string& out);
    Error arrayLength(std::uint64_t array, std::int32_t& out);
    Error arrayValues(std::uint64_t array, std::int32_t first, std::int32_t length, std::vector<Value>& out);
    Error setArrayValue(std::uint64_t array, std::int32_t index, const Value& value);

    // ---- Threads and frames ----
    Error threadName(std::uint64_t thread, std::string& out);
    Error threadStatus(std::uint64_t thread, std::int32_t& status, std::int32_t& suspendStatus);
    Error suspend(std::uint64_t thread);
    Error resume(std::uint64_t thread);
    Error frames(std::uint64_t thread, std::int32_t start, std::int32_t length, std::vector<Frame>& out);
    Error frameValues(std::uint64_t thread, std::uint64_t frame,
                      const std::vector<std::pair<std::int32_t, std::uint8_t>>& slots, std::vector<Value>& out);
    Error setFrameValue(std::uint64_t thread, std::uint64_t frame, std::int32_t slot, const Value& value);
    Error thisObject(std::uint64_t thread, std::uint64_t frame, Value& out);

    // ---- Event requests ----
    Error setRequest(dremproto::EventKind kind, dremproto::SuspendPolicy policy,
                     const std::vector<dremwire::Modifier>& modifiers, std::int32_t& id);
    Error clearRequest(dremproto::EventKind kind, std::int32_t id);

private:
    Error call(const dremproto::Command& command, const dremwire::Writer& body, dremwire::Packet& reply);
    dremwire::Writer writer() const { return dremwire::Writer(sizes()); }
    Error members(const dremproto::Command& command, std::uint64_t type,
                  std::map<std::uint64_t, std::vector<Member>>& cache, const std::vector<Member>*& out);
    Error invoke(const dremproto::Command& command, std::uint64_t thread, const dremwire::Writer& head,
                 const std::vector<Value>& arguments, InvokeResult& out);

    dremclient::Session& session_;
    std::function<void(const dremwire::Packet&)> invokeEvents_;
    std::map<std::int32_t, std::uint64_t> abandoned_;  // command id -> thread
    std::vector<std::uint64_t> returned_;
    std::map<std::uint64_t, std::string> signatures_;
    std::map<std::uint64_t, std::vector<Member>> fields_;
    std::map<std::uint64_t, std::vector<Member>> methods_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, LineTable> lineTables_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, VariableTable> variableTables_;
};

// The width-correct untagged form of a value for a field or element whose
// signature begins with typeTag: the tag is rewritten, the bits kept.
Value retag(const Value& value, std::uint8_t typeTag);

}  // namespace dremdebug
