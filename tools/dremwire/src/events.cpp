/*
 * Builds the body of an event request and decodes the composite packets that report events. The
 * Modifier factories set a kind and just the fields it uses, and encodeEventRequest picks the same
 * fields by that kind. In the other direction decodeComposite checks the packet and calls
 * readEvent once per event with one shared Reader. Events carry no length of their own, so each
 * layout must be read in exact order and width, and the IdSizes must be those of the peer; one
 * wrong field shifts all that follows.
 */
#include "dremwire/events.h"

#include <utility>

namespace dremwire {

Modifier Modifier::countOf(std::int32_t n) {
    Modifier m;
    m.kind = ModifierKind::Count;
    m.count = n;
    return m;
}

Modifier Modifier::conditional(std::int32_t expressionId) {
    Modifier m;
    m.kind = ModifierKind::Conditional;
    // The expression id travels in count, as both kinds send a single int and share a case in
    // encodeEventRequest.
    m.count = expressionId;
    return m;
}

Modifier Modifier::threadOnly(std::uint64_t thread) {
    Modifier m;
    m.kind = ModifierKind::ThreadOnly;
    m.id = thread;
    return m;
}

Modifier Modifier::classOnly(std::uint64_t classId) {
    Modifier m;
    m.kind = ModifierKind::ClassOnly;
    // The same field holds an object id for threadOnly and a reference type id here. The two
    // widths may differ, so the encoder has to keep these kinds in separate cases.
    m.id = classId;
    return m;
}

Modifier Modifier::classMatch(std::string pattern) {
    Modifier m;
    m.kind = ModifierKind::ClassMatch;
    m.pattern = std::move(pattern);
    return m;
}

Modifier Modifier::classExclude(std::string pattern) {
    Modifier m;
    m.kind = ModifierKind::ClassExclude;
    m.pattern = std::move(pattern);
    return m;
}

Modifier Modifier::locationOnly(const Location& location) {
    Modifier m;
    m.kind = ModifierKind::LocationOnly;
    m.location = location;
    return m;
}

Modifier Modifier::exceptionOnly(std::uint64_t exceptionClass, bool caught, bool uncaught) {
    Modifier m;
    m.kind = ModifierKind::ExceptionOnly;
    m.exceptionClass = exceptionClass;
    m.caught = caught;
    m.uncaught = uncaught;
    return m;
}

Modifier Modifier::fieldOnly(std::uint64_t declaringClass, std::uint64_t field) {
    Modifier m;
    m.kind = ModifierKind::FieldOnly;
    // The declaring class borrows exceptionClass, which the encoder writes as a reference type id
    // for both kinds.
    m.exceptionClass = declaringClass;
    m.field = field;
    return m;
}

Modifier Modifier::step(std::uint64_t thread, dremproto::StepSize size, dremproto::StepDepth depth) {
    Modifier m;
    m.kind = ModifierKind::Step;
    // A step keeps its thread in thread, whereas threadOnly uses id. The encoder reads the field
    // that belongs to the kind, so the two cannot be swapped.
    m.thread = thread;
    m.size = static_cast<std::int32_t>(size);
    m.depth = static_cast<std::int32_t>(depth);
    return m;
}

Modifier Modifier::instanceOnly(std::uint64_t object) {
    Modifier m;
    m.kind = ModifierKind::InstanceOnly;
    m.id = object;
    return m;
}

Modifier Modifier::sourceNameMatch(std::string pattern) {
    Modifier m;
    m.kind = ModifierKind::SourceNameMatch;
    m.pattern = std::move(pattern);
    return m;
}

// This kind has no operand; its kind byte is all that is sent.
Modifier Modifier::platformThreadsOnly() {
    Modifier m;
    m.kind = ModifierKind::PlatformThreadsOnly;
    return m;
}

// Writes the kind, the policy, the number of modifiers and then each modifier as a kind byte with
// its operands. A request with one Count modifier takes 1 + 1 + 4 + 1 + 4 = 11 bytes. Modifiers
// keep the order of the vector.
std::vector<std::uint8_t> encodeEventRequest(EventKind kind, SuspendPolicy policy,
                                             const std::vector<Modifier>& modifiers, const IdSizes& sizes) {
    Writer w(sizes);
    w.writeByte(static_cast<std::uint8_t>(kind));
    w.writeByte(static_cast<std::uint8_t>(policy));
    w.writeInt(static_cast<std::int32_t>(modifiers.size()));
    for (const Modifier& m : modifiers) {
        w.writeByte(static_cast<std::uint8_t>(m.kind));
        // A new kind needs a case here. Without one only its kind byte would go out, and the
        // receiver would take the next bytes for its operands.
        switch (m.kind) {
            case ModifierKind::Count:
            case ModifierKind::Conditional: w.writeInt(m.count); break;
            case ModifierKind::ThreadOnly:
            case ModifierKind::InstanceOnly: w.writeObjectId(m.id); break;
            case ModifierKind::ClassOnly: w.writeReferenceTypeId(m.id); break;
            case ModifierKind::ClassMatch:
            case ModifierKind::ClassExclude:
            case ModifierKind::SourceNameMatch: w.writeString(m.pattern); break;
            case ModifierKind::LocationOnly: w.writeLocation(m.location); break;
            case ModifierKind::ExceptionOnly:
                // The order of these chained calls is the wire order.
                w.writeReferenceTypeId(m.exceptionClass).writeBoolean(m.caught).writeBoolean(m.uncaught);
                break;
            case ModifierKind::FieldOnly: w.writeReferenceTypeId(m.exceptionClass).writeFieldId(m.field); break;
            case ModifierKind::Step: w.writeObjectId(m.thread).writeInt(m.size).writeInt(m.depth); break;
            case ModifierKind::PlatformThreadsOnly: break;
        }
    }
    return w.take();
}

namespace {

// The id has the object id width whatever the tag says, unlike readValue, where the tag decides
// the width.
void readTaggedObject(Reader& r, Event& e) {
    e.objectTag = r.readByte();
    e.object = r.readObjectId();
}

// The kind and request id come first in every event, and the kind then selects the rest of the
// layout. On failure e may be partly filled, so the caller drops it.
bool readEvent(Reader& r, Event& e, std::string& error) {
    e.kind = static_cast<EventKind>(r.readByte());
    e.requestId = r.readInt();
    switch (e.kind) {
        case EventKind::VM_START:
        case EventKind::THREAD_START:
        case EventKind::THREAD_DEATH: e.thread = r.readObjectId(); break;
        case EventKind::VM_DEATH: break;
        case EventKind::SINGLE_STEP:
        case EventKind::BREAKPOINT:
        case EventKind::METHOD_ENTRY:
        case EventKind::METHOD_EXIT:
            e.thread = r.readObjectId();
            e.location = r.readLocation();
            break;
        case EventKind::METHOD_EXIT_WITH_RETURN_VALUE:
            e.thread = r.readObjectId();
            e.location = r.readLocation();
            // The returned value brings its own tag, which decides how many bytes follow; a tag
            // without payload takes just the one byte.
            e.value = r.readValue();
            break;
        case EventKind::MONITOR_CONTENDED_ENTER:
        case EventKind::MONITOR_CONTENDED_ENTERED:
            e.thread = r.readObjectId();
            // In the monitor events the object stands before the location, while exception and
            // field events have the location first.
            readTaggedObject(r, e);
            e.location = r.readLocation();
            break;
        case EventKind::MONITOR_WAIT:
            e.thread = r.readObjectId();
            readTaggedObject(r, e);
            e.location = r.readLocation();
            e.timeout = r.readLong();
            break;
        case EventKind::MONITOR_WAITED:
            e.thread = r.readObjectId();
            readTaggedObject(r, e);
            e.location = r.readLocation();
            e.timedOut = r.readBoolean();
            break;
        case EventKind::EXCEPTION:
            e.thread = r.readObjectId();
            e.location = r.readLocation();
            readTaggedObject(r, e);
            e.catchLocation = r.readLocation();
            break;
        case EventKind::CLASS_PREPARE:
            e.thread = r.readObjectId();
            e.refTypeTag = r.readByte();
            e.typeId = r.readReferenceTypeId();
            e.signature = r.readString();
            e.status = r.readInt();
            break;
        // This event names no thread, only the signature.
        case EventKind::CLASS_UNLOAD: e.signature = r.readString(); break;
        case EventKind::FIELD_ACCESS:
        case EventKind::FIELD_MODIFICATION:
            e.thread = r.readObjectId();
            e.location = r.readLocation();
            e.refTypeTag = r.readByte();
            e.typeId = r.readReferenceTypeId();
            e.field = r.readFieldId();
            readTaggedObject(r, e);
            // Both field events share one layout, except that a modification ends with a tagged
            // value.
            if (e.kind == EventKind::FIELD_MODIFICATION) e.value = r.readValue();
            break;
        // An unknown kind cannot be skipped, since nothing in the packet tells how long the event
        // is, so decoding stops here.
        default: error = "event kind " + std::to_string(static_cast<int>(e.kind)) + " has no packet layout"; return false;
    }
    // One test is enough for all reads above, because the Reader keeps its first error and returns
    // zeros after it.
    if (!r.ok()) error = r.error();
    return r.ok();
}

}  // namespace

// Gives either all events of the packet or none. The reason for a failure goes to error, which may
// be null.
std::optional<Composite> decodeComposite(const Packet& packet, const IdSizes& sizes, std::string* error) {
    std::string why;
    auto fail = [&](std::string text) -> std::optional<Composite> {
        if (error != nullptr) *error = std::move(text);
        return std::nullopt;
    };
    // A reply has to be ruled out first, because decodePacket does not fill in commandSet and
    // command for it.
    if (packet.isReply() || packet.commandSet != dremproto::Event::Composite.set ||
        packet.command != dremproto::Event::Composite.number) {
        return fail("not an Event Composite command");
    }
    Reader r(packet.data, sizes);
    Composite c;
    c.policy = static_cast<SuspendPolicy>(r.readByte());
    std::int32_t count = r.readInt();
    if (!r.ok()) return fail(r.error());
    if (count < 0) return fail("negative event count " + std::to_string(count));
    // The count is not used to reserve memory. Each event takes at least 5 bytes, a kind and a
    // request id, so a count that is too large soon runs out of data and fails.
    for (std::int32_t i = 0; i < count; ++i) {
        Event e;
        if (!readEvent(r, e, why)) return fail("event " + std::to_string(i) + ": " + why);
        c.events.push_back(std::move(e));
    }
    // Leftover bytes mean that the layouts or id sizes did not match the packet, so the events
    // read so far cannot be relied on and are dropped.
    if (!r.atEnd()) return fail(std::to_string(r.remaining()) + " bytes after the last event");
    return c;
}

}  // namespace dremwire
