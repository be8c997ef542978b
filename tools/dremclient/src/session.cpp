#include "dremclient/session.h"

#include <utility>

namespace dremclient {
namespace {

Error fromStatus(const dremwire::Status& s, const std::string& what, dremwire::Millis timeout) {
    Failure kind = Failure::transport;
    std::string text;
    switch (s.outcome) {
        case dremwire::Outcome::ok: return {};
        case dremwire::Outcome::timeout:
            kind = Failure::timeout;
            text = "no answer within " + std::to_string(timeout.count()) + " ms";
            break;
        case dremwire::Outcome::closed:
            kind = Failure::closed;
            text = "the connection was closed by the target";
            break;
        default: text = s.message; break;
    }
    return {kind, 0, what + ": " + text};
}

}  // namespace

// Readers for a count field: a negative count, or one that cannot fit in
// what is left of the body, is a malformed reply, not an allocation.
bool readCount(dremwire::Reader& r, std::size_t minItemSize, std::size_t& count) {
    std::int32_t n = r.readInt();
    if (!r.ok() || n < 0) return false;
    if (minItemSize != 0 && static_cast<std::size_t>(n) > r.remaining() / minItemSize) return false;
    count = static_cast<std::size_t>(n);
    return true;
}

Error badCount(const CommandId& id) {
    return {Failure::malformed, 0, qualifiedName(id) + ": malformed reply: a count does not match the data"};
}

Error finishReading(const CommandId& id, const dremwire::Reader& reader) {
    if (!reader.ok()) return {Failure::malformed, 0, qualifiedName(id) + ": malformed reply: " + reader.error()};
    if (!reader.atEnd())
        return {Failure::malformed, 0,
                qualifiedName(id) + ": malformed reply: " + std::to_string(reader.remaining()) +
                    " bytes after the expected end"};
    return {};
}

Error Session::open(const std::string& host, std::uint16_t port) {
    std::string where = (host.empty() ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
    dremwire::Status s = connection_.connect(host, port, timeout_);
    // The wire kit already names the address of a failed connect.
    if (s.outcome == dremwire::Outcome::failed && s.message.starts_with("connect to "))
        return {Failure::transport, 0, s.message};
    return fromStatus(s, "connecting to " + where, timeout_);
}

Error Session::call(const CommandId& id, std::span<const std::uint8_t> data, dremwire::Packet& reply) {
    if (Error e =
            fromStatus(connection_.command(id.set, id.number, data, reply, timeout_), qualifiedName(id), timeout_)) {
        // After a deadline or a broken stream the connection's state is unknown.
        connection_.close();
        return e;
    }
    if (reply.errorCode != error::none)
        return {Failure::errorReply, reply.errorCode,
                qualifiedName(id) + ": the target answered " + describeError(reply.errorCode)};
    return {};
}

Error Session::version(VersionInfo& out) {
    dremwire::Packet reply;
    if (Error e = call(cmd::version, {}, reply)) return e;
    dremwire::Reader r(reply.data, sizes_);
    out.description = r.readString();
    out.major = r.readInt();
    out.minor = r.readInt();
    out.vmVersion = r.readString();
    out.vmName = r.readString();
    return finishReading(cmd::version, r);
}

Error Session::idSizes(dremwire::IdSizes& out) {
    dremwire::Packet reply;
    if (Error e = call(cmd::idSizes, {}, reply)) return e;
    dremwire::Reader r(reply.data, sizes_);
    dremwire::IdSizes got = dremwire::readIdSizes(r);
    if (Error e = finishReading(cmd::idSizes, r)) return e;
    for (int size : {got.fieldId, got.methodId, got.objectId, got.referenceTypeId, got.frameId}) {
        if (size < 1 || size > 8)
            return {Failure::malformed, 0,
                    qualifiedName(cmd::idSizes) + ": unsupported identifier size " + std::to_string(size)};
    }
    out = sizes_ = got;
    return {};
}

Error Session::idList(const CommandId& id, std::vector<std::uint64_t>& out) {
    dremwire::Packet reply;
    if (Error e = call(id, {}, reply)) return e;
    dremwire::Reader r(reply.data, sizes_);
    std::size_t n = 0;
    if (!readCount(r, static_cast<std::size_t>(sizes_.objectId), n)) return badCount(id);
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(r.readObjectId());
    return finishReading(id, r);
}

Error Session::allThreads(std::vector<std::uint64_t>& out) { return idList(cmd::allThreads, out); }

Error Session::topLevelThreadGroups(std::vector<std::uint64_t>& out) { return idList(cmd::topLevelThreadGroups, out); }

Error Session::allClasses(std::vector<ClassInfo>& out) {
    dremwire::Packet reply;
    if (Error e = call(cmd::allClasses, {}, reply)) return e;
    dremwire::Reader r(reply.data, sizes_);
    // tag, identifier, string length, status
    std::size_t minItem = 1 + static_cast<std::size_t>(sizes_.referenceTypeId) + 4 + 4;
    std::size_t n = 0;
    if (!readCount(r, minItem, n)) return badCount(cmd::allClasses);
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        ClassInfo c;
        c.typeTag = r.readByte();
        c.id = r.readReferenceTypeId();
        c.signature = r.readString();
        c.status = r.readInt();
        out.push_back(std::move(c));
    }
    return finishReading(cmd::allClasses, r);
}

Error Session::classPaths(ClassPathInfo& out) {
    dremwire::Packet reply;
    if (Error e = call(cmd::classPaths, {}, reply)) return e;
    dremwire::Reader r(reply.data, sizes_);
    out.baseDirectory = r.readString();
    for (auto* list : {&out.classPath, &out.bootClassPath}) {
        std::size_t n = 0;
        if (!readCount(r, 4, n)) return badCount(cmd::classPaths);
        list->clear();
        for (std::size_t i = 0; i < n && r.ok(); ++i) list->push_back(r.readString());
    }
    return finishReading(cmd::classPaths, r);
}

Error Session::nameOf(const CommandId& id, std::uint64_t object, std::string& out) {
    dremwire::Writer w(sizes_);
    w.writeObjectId(object);
    dremwire::Packet reply;
    if (Error e = call(id, w.data(), reply)) return e;
    dremwire::Reader r(reply.data, sizes_);
    out = r.readString();
    return finishReading(id, r);
}

Error Session::threadName(std::uint64_t thread, std::string& out) { return nameOf(cmd::threadName, thread, out); }

Error Session::threadGroupName(std::uint64_t group, std::string& out) {
    return nameOf(cmd::threadGroupName, group, out);
}

Error Session::dispose() {
    dremwire::Packet reply;
    Error e = call(cmd::dispose, {}, reply);
    connection_.close();
    return e;
}

}  // namespace dremclient
