// Event requests and the composite event packets that answer them, as a
// debugger builds and reads them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dremwire/codec.h"

namespace dremwire {

using dremproto::EventKind;
using dremproto::ModifierKind;
using dremproto::SuspendPolicy;

// One modifier of an EventRequest Set, in the order the debugger gives them.
struct Modifier {
    ModifierKind kind = ModifierKind::Count;
    std::int32_t count = 0;         // Count; Conditional: expression id
    std::uint64_t id = 0;           // ThreadOnly thread, ClassOnly class, InstanceOnly object
    std::string pattern;            // ClassMatch, ClassExclude, SourceNameMatch
    Location location;              // LocationOnly
    std::uint64_t exceptionClass = 0;  // ExceptionOnly (0: any), FieldOnly declaring class
    bool caught = false;            // ExceptionOnly
    bool uncaught = false;          // ExceptionOnly
    std::uint64_t field = 0;        // FieldOnly
    std::uint64_t thread = 0;       // Step
    std::int32_t size = 0;          // Step
    std::int32_t depth = 0;         // Step

    static Modifier countOf(std::int32_t n);
    static Modifier conditional(std::int32_t expressionId);
    static Modifier threadOnly(std::uint64_t thread);
    static Modifier classOnly(std::uint64_t classId);
    static Modifier classMatch(std::string pattern);
    static Modifier classExclude(std::string pattern);
    static Modifier locationOnly(const Location& location);
    static Modifier exceptionOnly(std::uint64_t exceptionClass, bool caught, bool uncaught);
    static Modifier fieldOnly(std::uint64_t declaringClass, std::uint64_t field);
    static Modifier step(std::uint64_t thread, dremproto::StepSize size, dremproto::StepDepth depth);
    static Modifier instanceOnly(std::uint64_t object);
    static Modifier sourceNameMatch(std::string pattern);
    static Modifier platformThreadsOnly();
};

// The body of an EventRequest Set command.
std::vector<std::uint8_t> encodeEventRequest(EventKind kind, SuspendPolicy policy,
                                             const std::vector<Modifier>& modifiers, const IdSizes& sizes = {});

// One event of a composite packet; which fields mean something depends on
// the kind, as the packet layout of each kind has them.
struct Event {
    EventKind kind = EventKind::VM_START;
    std::int32_t requestId = 0;
    std::uint64_t thread = 0;
    Location location;            // where the thread is; for monitor waits the method's location
    std::uint8_t objectTag = 0;   // exception, monitor, field owner (0: static field)
    std::uint64_t object = 0;
    Location catchLocation;       // Exception: all zero when uncaught
    std::uint8_t refTypeTag = 0;  // ClassPrepare, field events
    std::uint64_t typeId = 0;
    std::string signature;        // ClassPrepare, ClassUnload
    std::int32_t status = 0;      // ClassPrepare
    std::uint64_t field = 0;      // field events
    Value value;                  // FieldModification new value, MethodExitWithReturnValue
    std::int64_t timeout = 0;     // MonitorWait
    bool timedOut = false;        // MonitorWaited
};

struct Composite {
    SuspendPolicy policy = SuspendPolicy::NONE;
    std::vector<Event> events;
};

// nullopt for a packet that is no Event Composite command or does not
// parse to its end; error then says why.
std::optional<Composite> decodeComposite(const Packet& packet, const IdSizes& sizes = {},
                                         std::string* error = nullptr);

}  // namespace dremwire
