// The typed client of the debug protocol: one call per command, each
// request encoded and each reply decoded here and nowhere else, every reply
// checked for an error code, a short or over-long body, and a deadline.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dremclient/protocol.h"
#include "dremclient/records.h"
#include "dremwire/codec.h"
#include "dremwire/connection.h"
#include "dremwire/events.h"
#include "dremwire/status.h"

namespace dremclient {

using dremwire::Expected;
using dremwire::Outcome;
using dremwire::Status;

// One invocation: the class (and for ObjectReference InvokeInstance the
// object) the method is called on, in a thread, with the option bits.
struct Invocation {
    CommandId command = dremproto::ClassType::InvokeMethod;
    std::uint64_t object = 0;
    std::uint64_t thread = 0;
    std::uint64_t type = 0;
    std::uint64_t method = 0;
    std::vector<Value> arguments;
    std::int32_t options = 0;
};

// For callers that send a command themselves and read its reply.
std::vector<std::uint8_t> encodeInvocation(const Invocation& call, const dremwire::IdSizes& sizes = {});
Expected<InvokeResult> decodeInvokeReply(std::span<const std::uint8_t> body, const dremwire::IdSizes& sizes = {});
Expected<VariableTable> decodeVariableTable(std::span<const std::uint8_t> body, bool withGenerics,
                                            const dremwire::IdSizes& sizes = {});

class Session {
public:
    // With a connection of its own, opened by open().
    explicit Session(dremwire::Millis timeout = dremwire::defaultTimeout);
    // Over a connection the caller has made and keeps.
    explicit Session(dremwire::Connection& wire, dremwire::Millis timeout = dremwire::defaultTimeout);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    Status open(const std::string& host, std::uint16_t port);
    void close() { wire_->close(); }
    bool isOpen() const { return wire_->isOpen(); }
    dremwire::Connection& connection() { return *wire_; }
    const dremwire::IdSizes& sizes() const { return sizes_; }
    dremwire::Millis timeout() const { return timeout_; }
    dremwire::Writer writer() const { return dremwire::Writer(sizes_); }

    // Sends the command and checks the reply's error code; the body is the
    // caller's.  After a deadline or a broken stream the connection is closed.
    Expected<dremwire::Packet> call(const CommandId& id, std::span<const std::uint8_t> data = {});
    Expected<dremwire::Packet> call(const CommandId& id, std::span<const std::uint8_t> data, dremwire::Millis timeout);

    // ---- VirtualMachine ----
    Expected<VersionInfo> version();
    // The sizes are used for every command after.
    Expected<dremwire::IdSizes> idSizes();
    Expected<std::vector<ClassInfo>> classesBySignature(const std::string& signature);
    Expected<std::vector<ClassInfo>> allClasses();
    Expected<std::vector<std::uint64_t>> allThreads();
    Expected<std::vector<std::uint64_t>> topLevelThreadGroups();
    // The connection is closed after it, whatever the answer.
    Status dispose();
    Status suspendAll();
    Status resumeAll();
    Status exit(std::int32_t code);
    Expected<std::uint64_t> createString(const std::string& text);
    Expected<ClassPathInfo> classPaths();
    Status disposeObject(std::uint64_t object, std::int32_t uses);
    Status holdEvents();
    Status releaseEvents();
    Status setDefaultStratum(const std::string& stratum);
    Expected<std::vector<std::uint64_t>> allModules();
    // Each class with the bytes of its new class file, replaced together.
    Status redefineClasses(const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& classes);

    // ---- ReferenceType ----
    Expected<std::string> signature(std::uint64_t type);
    // The signature and the generic signature ("" when none).
    Expected<std::pair<std::string, std::string>> signatureWithGeneric(std::uint64_t type);
    Expected<std::uint64_t> classLoader(std::uint64_t type);
    Expected<std::int32_t> modifiers(std::uint64_t type);
    Expected<std::vector<Member>> fields(std::uint64_t type);
    Expected<std::vector<Member>> methods(std::uint64_t type);
    Expected<std::vector<Member>> fieldsWithGeneric(std::uint64_t type);
    Expected<std::vector<Member>> methodsWithGeneric(std::uint64_t type);
    Expected<std::vector<Value>> staticValues(std::uint64_t type, const std::vector<std::uint64_t>& fields);
    Expected<std::string> sourceFile(std::uint64_t type);
    Expected<std::vector<TaggedId>> nestedTypes(std::uint64_t type);
    Expected<std::int32_t> classStatus(std::uint64_t type);
    Expected<std::vector<std::uint64_t>> interfaces(std::uint64_t type);
    Expected<std::uint64_t> classObject(std::uint64_t type);
    Expected<std::vector<TaggedId>> instances(std::uint64_t type, std::int32_t maximum);
    // Major, then minor version.
    Expected<std::pair<std::int32_t, std::int32_t>> classVersion(std::uint64_t type);
    Expected<std::uint64_t> moduleOf(std::uint64_t type);
    // The entry count and the bytes of the class file's constant pool, from index 1 on.
    Expected<std::pair<std::int32_t, std::vector<std::uint8_t>>> constantPool(std::uint64_t type);

    // ---- ClassType, ArrayType ----
    Expected<std::uint64_t> superclass(std::uint64_t type);
    // Each value is written untagged, in the width of its own tag.
    Status setStaticValues(std::uint64_t type, const std::vector<std::pair<std::uint64_t, Value>>& values);
    Expected<TaggedId> newArray(std::uint64_t arrayType, std::int32_t length);

    // ---- Invocations (ClassType, InterfaceType, ObjectReference) ----
    // Waits up to the timeout; events that come meanwhile are kept for nextEvent.
    Expected<InvokeResult> invoke(const Invocation& call, dremwire::Millis timeout);

    // ---- Method ----
    Expected<LineTable> lineTable(std::uint64_t type, std::uint64_t method);
    Expected<VariableTable> variableTable(std::uint64_t type, std::uint64_t method, bool withGenerics = false);
    Expected<std::vector<std::uint8_t>> bytecodes(std::uint64_t type, std::uint64_t method);
    Expected<bool> isObsolete(std::uint64_t type, std::uint64_t method);

    // ---- ObjectReference, StringReference, ArrayReference ----
    Expected<TaggedId> referenceType(std::uint64_t object);
    Expected<std::vector<Value>> objectValues(std::uint64_t object, const std::vector<std::uint64_t>& fields);
    Status setObjectValues(std::uint64_t object, const std::vector<std::pair<std::uint64_t, Value>>& values);
    Expected<MonitorUsage> monitorInfo(std::uint64_t object);
    // An object the debugger alone holds is kept from the collector until enabled again.
    Status disableCollection(std::uint64_t object);
    Status enableCollection(std::uint64_t object);
    Expected<std::string> stringValue(std::uint64_t string);
    Expected<std::int32_t> arrayLength(std::uint64_t array);
    // Values of a region (length -1: to the end), each with the array's
    // component tag or, for objects, its own.
    Expected<std::vector<Value>> arrayValues(std::uint64_t array, std::int32_t first, std::int32_t length);
    Status setArrayValues(std::uint64_t array, std::int32_t first, const std::vector<Value>& values);

    // ---- ClassLoaderReference, ClassObjectReference, ModuleReference ----
    Expected<std::vector<TaggedId>> visibleClasses(std::uint64_t loader);
    Expected<TaggedId> reflectedType(std::uint64_t classObject);
    Expected<std::string> moduleName(std::uint64_t module);
    Expected<std::uint64_t> moduleClassLoader(std::uint64_t module);

    // ---- ThreadReference, ThreadGroupReference ----
    Expected<std::string> threadName(std::uint64_t thread);
    Status suspend(std::uint64_t thread);
    Status resume(std::uint64_t thread);
    Expected<ThreadState> threadStatus(std::uint64_t thread);
    Expected<std::vector<FrameInfo>> frames(std::uint64_t thread, std::int32_t start, std::int32_t length);
    Expected<std::int32_t> frameCount(std::uint64_t thread);
    Expected<std::int32_t> suspendCount(std::uint64_t thread);
    Expected<std::string> threadGroupName(std::uint64_t group);
    Expected<std::uint64_t> threadGroup(std::uint64_t thread);
    // The group's threads, then its child groups.
    Expected<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> threadGroupChildren(
        std::uint64_t group);
    Expected<std::vector<TaggedId>> ownedMonitors(std::uint64_t thread);
    // The monitor the thread waits to enter or waits on in Object.wait; id 0 when none.
    Expected<TaggedId> currentContendedMonitor(std::uint64_t thread);
    Status interrupt(std::uint64_t thread);
    // The thread's top frame returns the value (void for a void method) when it runs on.
    Status forceEarlyReturn(std::uint64_t thread, const Value& value);

    // ---- StackFrame ----
    Expected<std::vector<Value>> frameValues(std::uint64_t thread, std::uint64_t frame,
                                             const std::vector<SlotTag>& slots);
    // The value is written tagged: its tag must be the variable's.
    Status setFrameValue(std::uint64_t thread, std::uint64_t frame, std::int32_t slot, const Value& value);
    Expected<Value> thisObject(std::uint64_t thread, std::uint64_t frame);
    // Pops the frame and every frame above it; the thread then stands at
    // the call that made the frame.
    Status popFrames(std::uint64_t thread, std::uint64_t frame);

    // ---- EventRequest ----
    Expected<std::int32_t> setRequest(dremproto::EventKind kind, dremproto::SuspendPolicy policy,
                                      const std::vector<dremwire::Modifier>& modifiers);
    Status clearRequest(dremproto::EventKind kind, std::int32_t id);
    Status clearAllBreakpoints();

private:
    template <typename Decode>
    auto ask(const CommandId& id, const dremwire::Writer& body, Decode decode)
        -> Expected<decltype(decode(std::declval<dremwire::Reader&>()))>;
    Status done(const CommandId& id, const dremwire::Writer& body);

    dremwire::Connection own_;
    dremwire::Connection* wire_;
    dremwire::IdSizes sizes_;
    dremwire::Millis timeout_;
};

// Checks that a reply body was read whole and exactly.
Status finishReading(const CommandId& id, const dremwire::Reader& reader);

// A count field: a negative count, or one that cannot fit in what is left
// of the body (items of at least minItemSize bytes), latches a failure in
// the reader and gives 0, instead of an allocation.
std::size_t readCount(dremwire::Reader& r, std::size_t minItemSize);

}  // namespace dremclient
