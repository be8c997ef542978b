// The debuggee as the debugger's parts see it, over the typed client:
// what never changes during a session (signatures, members, superclasses,
// line and variable tables) cached; calls that run the debuggee's code
// with the events they cause; and whether the debuggee has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dremclient/session.h"
#include "dremdebug/records.h"
#include "dremwire/events.h"

namespace dremdebug {

using dremclient::InvokeResult;
using dremclient::SlotTag;

// A field with the class that declares it.
struct FieldOf {
    std::uint64_t owner = 0;
    Member field;
};

class Target {
public:
    explicit Target(dremclient::Session& session) : session_(session) {}

    // Commands whose answers change, asked each time.
    dremclient::Session& client() { return session_; }
    const dremwire::IdSizes& sizes() const { return session_.sizes(); }

    // ---- Types, cached ----
    Expected<std::string> signature(std::uint64_t type);
    // The type's name as Java writes it: "java.util.Map$Entry", "int[]".
    Expected<std::string> className(std::uint64_t type);
    Expected<const std::vector<Member>&> fields(std::uint64_t type);
    Expected<const std::vector<Member>&> methods(std::uint64_t type);
    Expected<const Member&> method(std::uint64_t type, std::uint64_t method);
    // 0 for java.lang.Object; an error reply for an interface or array type.
    Expected<std::uint64_t> superclass(std::uint64_t type);
    // The fields of a class and of its superclasses, the class's own first.
    Expected<const std::vector<FieldOf>&> allFields(std::uint64_t type);
    // The class's source file name ("Shop.java"); an error reply when it has none.
    Expected<std::string> sourceFile(std::uint64_t type);
    Expected<const LineTable&> lineTable(std::uint64_t type, std::uint64_t method);
    Expected<const VariableTable&> variableTable(std::uint64_t type, std::uint64_t method);
    // The signature of each class is kept on the way.
    Expected<std::vector<ClassInfo>> allClasses();
    // The loaded classes of a name as Java writes it.
    Expected<std::vector<ClassInfo>> classesNamed(const std::string& name);
    Expected<std::uint64_t> objectType(std::uint64_t object);
    // What is kept of a class is read anew: it was redefined.
    void forget(std::uint64_t type);

    // ---- Invocations ----
    // Events that arrive while an invoked method runs go to the sink: the
    // method runs in a thread that any of them may suspend, so they cannot
    // wait until the call is over.
    void onInvokeEvent(std::function<void(const dremwire::Packet&)> sink) { invokeEvents_ = std::move(sink); }
    Expected<InvokeResult> invokeStatic(std::uint64_t type, std::uint64_t thread, std::uint64_t method,
                                        const std::vector<Value>& arguments);
    Expected<InvokeResult> invokeInstance(std::uint64_t object, std::uint64_t thread, std::uint64_t type,
                                          std::uint64_t method, const std::vector<Value>& arguments);
    // A new object of the class made by the constructor; its value is the object.
    Expected<InvokeResult> newInstance(std::uint64_t type, std::uint64_t thread, std::uint64_t constructor,
                                       const std::vector<Value>& arguments);
    // A method that has not returned by the session's deadline runs on; the
    // call answers Outcome::timeout with the connection still open.  When it
    // returns, its thread is suspended again and is listed here once.
    std::vector<std::uint64_t> lateReturns();
    // The call given up on that the thread still runs ("Values.slow()"); "" when none.
    std::string pendingCall(std::uint64_t thread) const;
    // Asked while a call runs: when it says so, the call is given up on as
    // at its deadline (the user pressed Ctrl-C, an editor cancelled it).
    void setInterrupt(std::function<bool()> interrupt) { interrupt_ = std::move(interrupt); }
    // A call of the debugger's own (a preview, a view of a collection) is
    // given up on after its own limit, shorter than the session's.
    Expected<InvokeResult> invokeInstance(std::uint64_t object, std::uint64_t thread, std::uint64_t type,
                                          std::uint64_t method, const std::vector<Value>& arguments,
                                          std::chrono::milliseconds limit);

    // ---- Events ----
    // The next event packet: first those set aside when an invocation
    // began, then the connection's.
    Expected<dremwire::Packet> nextEvent(std::chrono::milliseconds timeout);
    // Whether nextEvent has a packet at once; else the socket to wait on.
    bool hasEvents() { return !setAside_.empty() || session_.connection().hasEvent(); }
    std::intptr_t eventHandle() { return session_.connection().handle(); }

    // ---- The end ----
    bool ended() const { return ended_; }
    const std::string& endMessage() const { return endMessage_; }
    void end(std::string why);

private:
    Expected<InvokeResult> invoke(const dremclient::Invocation& call);
    Expected<InvokeResult> invoke(const dremclient::Invocation& call, std::chrono::milliseconds limit);
    // "Values.slow()", for messages.
    std::string callText(const dremclient::Invocation& call);
    // What came before a call is handled after it, as it came.
    void setAsideEvents();

    dremclient::Session& session_;
    std::function<void(const dremwire::Packet&)> invokeEvents_;
    struct Abandoned {
        std::uint64_t thread = 0;
        std::string what;
    };
    std::map<std::int32_t, Abandoned> abandoned_;  // by command id
    std::function<bool()> interrupt_;
    std::vector<std::uint64_t> returned_;
    std::deque<dremwire::Packet> setAside_;
    bool ended_ = false;
    std::string endMessage_;
    std::map<std::uint64_t, std::string> signatures_;
    std::map<std::uint64_t, std::string> sourceFiles_;
    std::map<std::uint64_t, std::vector<Member>> fields_;
    std::map<std::uint64_t, std::vector<Member>> methods_;
    std::map<std::uint64_t, std::uint64_t> superclasses_;
    std::map<std::uint64_t, std::vector<FieldOf>> allFields_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, LineTable> lineTables_;
    std::map<std::pair<std::uint64_t, std::uint64_t>, VariableTable> variableTables_;
};

// The width-correct untagged form of a value for a field or element whose
// signature begins with typeTag: the tag is rewritten, the bits kept.
Value retag(const Value& value, std::uint8_t typeTag);
// The tag of a value of that signature; void for "".
std::uint8_t tagOfSignature(std::string_view signature);

}  // namespace dremdebug
