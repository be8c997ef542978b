#include "dremclient/session.h"

#include <utility>

namespace dremclient {
namespace proto = dremproto;
using dremwire::Reader;
using dremwire::Writer;

namespace {

Status fromWire(const Status& s, const std::string& what, dremwire::Millis timeout) {
    switch (s.outcome) {
        case Outcome::ok: return {};
        case Outcome::timeout:
            return {Outcome::timeout, what + ": no answer within " + std::to_string(timeout.count()) + " ms"};
        case Outcome::closed: return {Outcome::closed, what + ": the connection was closed by the target"};
        default: return {s.outcome, what + ": " + s.message, s.code};
    }
}

std::vector<std::uint64_t> readIds(Reader& r) {
    std::size_t n = readCount(r, static_cast<std::size_t>(r.sizes().objectId));
    std::vector<std::uint64_t> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.readObjectId());
    return out;
}

std::vector<TaggedId> readTaggedIds(Reader& r) {
    std::size_t n = readCount(r, 1 + static_cast<std::size_t>(r.sizes().objectId));
    std::vector<TaggedId> out;
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        TaggedId t;
        t.tag = r.readByte();
        t.id = r.readObjectId();
        out.push_back(t);
    }
    return out;
}

// Values answered for a request of n of them: the count must be n.
std::vector<Value> readValues(Reader& r, std::size_t expected) {
    std::size_t n = readCount(r, 1);
    if (r.ok() && n != expected) r.fail("a count does not match the data");
    std::vector<Value> out;
    for (std::size_t i = 0; i < n && r.ok(); ++i) out.push_back(r.readValue());
    return out;
}

std::vector<ClassInfo> readClasses(Reader& r, bool withSignature, const std::string& signature = {}) {
    // tag, identifier, (string length,) status
    std::size_t minItem = 1 + static_cast<std::size_t>(r.sizes().referenceTypeId) + (withSignature ? 4 : 0) + 4;
    std::size_t n = readCount(r, minItem);
    std::vector<ClassInfo> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        ClassInfo c;
        c.typeTag = r.readByte();
        c.id = r.readReferenceTypeId();
        c.signature = withSignature ? r.readString() : signature;
        c.status = r.readInt();
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<Member> readMembers(Reader& r, bool fieldIds, bool withGeneric) {
    std::size_t n = readCount(r, 8 + 4 + 4 + 4);
    std::vector<Member> out;
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        Member m;
        m.id = fieldIds ? r.readFieldId() : r.readMethodId();
        m.name = r.readString();
        m.signature = r.readString();
        if (withGeneric) m.generic = r.readString();
        m.modifiers = r.readInt();
        out.push_back(std::move(m));
    }
    return out;
}

VariableTable readVariableTable(Reader& r, bool withGenerics) {
    VariableTable t;
    t.argumentSlots = r.readInt();
    std::size_t n = readCount(r, 8 + 4 + 4 + (withGenerics ? 4 : 0) + 4 + 4);
    for (std::size_t i = 0; i < n && r.ok(); ++i) {
        VariableInfo v;
        v.start = static_cast<std::uint64_t>(r.readLong());
        v.name = r.readString();
        v.signature = r.readString();
        if (withGenerics) v.generic = r.readString();
        v.length = r.readInt();
        v.slot = r.readInt();
        t.variables.push_back(std::move(v));
    }
    return t;
}

InvokeResult readInvokeResult(Reader& r) {
    InvokeResult out;
    out.value = r.readValue();
    out.exception = r.readValue();
    return out;
}

Writer& writeFieldValues(Writer& w, const std::vector<std::pair<std::uint64_t, Value>>& values) {
    w.writeInt(static_cast<std::int32_t>(values.size()));
    for (const auto& [field, value] : values) w.writeFieldId(field).writeUntaggedValue(value);
    return w;
}

Writer& writeIds(Writer& w, const std::vector<std::uint64_t>& fields) {
    w.writeInt(static_cast<std::int32_t>(fields.size()));
    for (std::uint64_t f : fields) w.writeFieldId(f);
    return w;
}

}  // namespace

std::size_t readCount(Reader& r, std::size_t minItemSize) {
    std::int32_t n = r.readInt();
    if (!r.ok()) return 0;
    if (n < 0 || (minItemSize != 0 && static_cast<std::size_t>(n) > r.remaining() / minItemSize)) {
        r.fail("a count does not match the data");
        return 0;
    }
    return static_cast<std::size_t>(n);
}

Status finishReading(const CommandId& id, const Reader& reader) {
    if (!reader.ok()) return {Outcome::malformed, qualifiedName(id) + ": malformed reply: " + reader.error()};
    if (!reader.atEnd())
        return {Outcome::malformed, qualifiedName(id) + ": malformed reply: " + std::to_string(reader.remaining()) +
                                        " bytes after the expected end"};
    return {};
}

std::vector<std::uint8_t> encodeInvocation(const Invocation& call, const dremwire::IdSizes& sizes) {
    Writer w(sizes);
    if (call.command.set == proto::ObjectReference::InvokeInstance.set) {
        w.writeObjectId(call.object).writeObjectId(call.thread).writeReferenceTypeId(call.type);
    } else {
        w.writeReferenceTypeId(call.type).writeObjectId(call.thread);
    }
    w.writeMethodId(call.method).writeInt(static_cast<std::int32_t>(call.arguments.size()));
    for (const Value& v : call.arguments) w.writeValue(v);
    w.writeInt(call.options);
    return w.take();
}

Expected<InvokeResult> decodeInvokeReply(std::span<const std::uint8_t> body, const dremwire::IdSizes& sizes) {
    Reader r(body, sizes);
    InvokeResult out = readInvokeResult(r);
    if (Status s = finishReading(proto::ClassType::InvokeMethod, r); !s) return s;
    return out;
}

Expected<VariableTable> decodeVariableTable(std::span<const std::uint8_t> body, bool withGenerics,
                                            const dremwire::IdSizes& sizes) {
    Reader r(body, sizes);
    VariableTable t = readVariableTable(r, withGenerics);
    if (Status s =
            finishReading(withGenerics ? proto::Method::VariableTableWithGenerics : proto::Method::VariableTable, r);
        !s)
        return s;
    return t;
}

Session::Session(dremwire::Millis timeout) : wire_(&own_), timeout_(timeout) {}

Session::Session(dremwire::Connection& wire, dremwire::Millis timeout) : wire_(&wire), timeout_(timeout) {}

Status Session::open(const std::string& host, std::uint16_t port) {
    std::string where = (host.empty() ? std::string("127.0.0.1") : host) + ":" + std::to_string(port);
    Status s = wire_->connect(host, port, timeout_);
    // The wire kit already names the address of a failed connect.
    if (s.outcome == Outcome::failed && s.message.starts_with("connect to ")) return s;
    return fromWire(s, "connecting to " + where, timeout_);
}

Expected<dremwire::Packet> Session::call(const CommandId& id, std::span<const std::uint8_t> data) {
    return call(id, data, timeout_);
}

Expected<dremwire::Packet> Session::call(const CommandId& id, std::span<const std::uint8_t> data,
                                         dremwire::Millis timeout) {
    dremwire::Packet reply;
    if (Status s = fromWire(wire_->command(id.set, id.number, data, reply, timeout), qualifiedName(id), timeout); !s) {
        // After a deadline or a broken stream the connection's state is unknown.
        wire_->close();
        return s;
    }
    if (reply.errorCode != error::none)
        return Status{Outcome::errorReply, qualifiedName(id) + ": the target answered " + explainError(reply.errorCode),
                      reply.errorCode};
    return reply;
}

template <typename Decode>
auto Session::ask(const CommandId& id, const Writer& body, Decode decode)
    -> Expected<decltype(decode(std::declval<Reader&>()))> {
    auto reply = call(id, body.data());
    if (!reply) return reply.status();
    Reader r(reply->data, sizes_);
    auto value = decode(r);
    if (Status s = finishReading(id, r); !s) return s;
    return value;
}

Status Session::done(const CommandId& id, const Writer& body) {
    auto reply = call(id, body.data());
    return reply ? Status::success() : reply.status();
}

// ---- VirtualMachine ----

Expected<VersionInfo> Session::version() {
    return ask(proto::VirtualMachine::Version, writer(), [](Reader& r) {
        VersionInfo v;
        v.description = r.readString();
        v.major = r.readInt();
        v.minor = r.readInt();
        v.vmVersion = r.readString();
        v.vmName = r.readString();
        return v;
    });
}

Expected<dremwire::IdSizes> Session::idSizes() {
    auto got = ask(proto::VirtualMachine::IDSizes, writer(), [](Reader& r) { return dremwire::readIdSizes(r); });
    if (!got) return got;
    for (int size : {got->fieldId, got->methodId, got->objectId, got->referenceTypeId, got->frameId}) {
        if (size < 1 || size > 8)
            return Status{Outcome::malformed, qualifiedName(proto::VirtualMachine::IDSizes) +
                                                  ": unsupported identifier size " + std::to_string(size)};
    }
    sizes_ = *got;
    return got;
}

Expected<std::vector<ClassInfo>> Session::classesBySignature(const std::string& signature) {
    return ask(proto::VirtualMachine::ClassesForSignature, writer().writeString(signature),
               [&signature](Reader& r) { return readClasses(r, false, signature); });
}

Expected<std::vector<ClassInfo>> Session::allClasses() {
    return ask(proto::VirtualMachine::AllClasses, writer(), [](Reader& r) { return readClasses(r, true); });
}

Expected<std::vector<std::uint64_t>> Session::allThreads() {
    return ask(proto::VirtualMachine::GetAllThreads, writer(), readIds);
}

Expected<std::vector<std::uint64_t>> Session::topLevelThreadGroups() {
    return ask(proto::VirtualMachine::TopLevelThreadGroups, writer(), readIds);
}

Status Session::dispose() {
    Status s = done(proto::VirtualMachine::Dispose, writer());
    wire_->close();
    return s;
}

Status Session::suspendAll() { return done(proto::VirtualMachine::Suspend, writer()); }
Status Session::resumeAll() { return done(proto::VirtualMachine::Resume, writer()); }
Status Session::exit(std::int32_t code) { return done(proto::VirtualMachine::DoExit, writer().writeInt(code)); }

Expected<std::uint64_t> Session::createString(const std::string& text) {
    return ask(proto::VirtualMachine::CreateString, writer().writeString(text),
               [](Reader& r) { return r.readObjectId(); });
}

Expected<ClassPathInfo> Session::classPaths() {
    return ask(proto::VirtualMachine::ClassPaths, writer(), [](Reader& r) {
        ClassPathInfo out;
        out.baseDirectory = r.readString();
        for (auto* list : {&out.classPath, &out.bootClassPath}) {
            std::size_t n = readCount(r, 4);
            for (std::size_t i = 0; i < n && r.ok(); ++i) list->push_back(r.readString());
        }
        return out;
    });
}

Status Session::disposeObject(std::uint64_t object, std::int32_t uses) {
    return done(proto::VirtualMachine::DisposeObjects, writer().writeInt(1).writeObjectId(object).writeInt(uses));
}

Status Session::holdEvents() { return done(proto::VirtualMachine::HoldEvents, writer()); }
Status Session::releaseEvents() { return done(proto::VirtualMachine::ReleaseEvents, writer()); }

Status Session::setDefaultStratum(const std::string& stratum) {
    return done(proto::VirtualMachine::SetDefaultStratum, writer().writeString(stratum));
}

Expected<std::vector<std::uint64_t>> Session::allModules() {
    return ask(proto::VirtualMachine::AllModules, writer(), readIds);
}

Status Session::redefineClasses(const std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>>& classes) {
    Writer w = writer();
    w.writeInt(static_cast<std::int32_t>(classes.size()));
    for (const auto& [type, bytes] : classes) {
        w.writeReferenceTypeId(type).writeInt(static_cast<std::int32_t>(bytes.size()));
        w.writeBytes(bytes);
    }
    return done(proto::VirtualMachine::RedefineClasses, w);
}

// ---- ReferenceType ----

Expected<std::string> Session::signature(std::uint64_t type) {
    return ask(proto::ReferenceType::Signature, writer().writeReferenceTypeId(type),
               [](Reader& r) { return r.readString(); });
}

Expected<std::pair<std::string, std::string>> Session::signatureWithGeneric(std::uint64_t type) {
    return ask(proto::ReferenceType::SignatureWithGeneric, writer().writeReferenceTypeId(type), [](Reader& r) {
        std::string signature = r.readString();
        return std::pair{signature, r.readString()};
    });
}

Expected<std::uint64_t> Session::classLoader(std::uint64_t type) {
    return ask(proto::ReferenceType::GetClassLoader, writer().writeReferenceTypeId(type),
               [](Reader& r) { return r.readObjectId(); });
}

Expected<std::int32_t> Session::modifiers(std::uint64_t type) {
    return ask(proto::ReferenceType::Modifiers, writer().writeReferenceTypeId(type),
               [](Reader& r) { return r.readInt(); });
}

Expected<std::vector<Member>> Session::fields(std::uint64_t type) {
    return ask(proto::ReferenceType::Fields, writer().writeReferenceTypeId(type),
               [](Reader& r) { return readMembers(r, true, false); });
}

Expected<std::vector<Member>> Session::methods(std::uint64_t type) {
    return ask(proto::ReferenceType::Methods, writer().writeReferenceTypeId(type),
               [](Reader& r) { return readMembers(r, false, false); });
}

Expected<std::vector<Member>> Session::fieldsWithGeneric(std::uint64_t type) {
    return ask(proto::ReferenceType::FieldsWithGeneric, writer().writeReferenceTypeId(type),
               [](Reader& r) { return readMembers(r, true, true); });
}

Expected<std::vector<Member>> Session::methodsWithGeneric(std::uint64_t type) {
    return ask(proto::ReferenceType::MethodsWithGeneric, writer().writeReferenceTypeId(type),
               [](Reader& r) { return readMembers(r, false, true); });
}

Expected<std::vector<Value>> Session::staticValues(std::uint64_t type, const std::vector<std::uint64_t>& fields) {
    Writer w = writer();
    w.writeReferenceTypeId(type);
    return ask(proto::ReferenceType::GetValues, writeIds(w, fields),
               [n = fields.size()](Reader& r) { return readValues(r, n); });
}

Expected<std::string> Session::sourceFile(std::uint64_t type) {
    return ask(proto::ReferenceType::SourceFile, writer().writeReferenceTypeId(type),
               [](Reader& r) { return r.readString(); });
}

Expected<std::vector<TaggedId>> Session::nestedTypes(std::uint64_t type) {
    return ask(proto::ReferenceType::NestedTypes, writer().writeReferenceTypeId(type), readTaggedIds);
}

Expected<std::int32_t> Session::classStatus(std::uint64_t type) {
    return ask(proto::ReferenceType::GetClassStatus, writer().writeReferenceTypeId(type),
               [](Reader& r) { return r.readInt(); });
}

Expected<std::vector<std::uint64_t>> Session::interfaces(std::uint64_t type) {
    return ask(proto::ReferenceType::Interfaces, writer().writeReferenceTypeId(type), readIds);
}

Expected<std::uint64_t> Session::classObject(std::uint64_t type) {
    return ask(proto::ReferenceType::ClassObject, writer().writeReferenceTypeId(type),
               [](Reader& r) { return r.readObjectId(); });
}

Expected<std::vector<TaggedId>> Session::instances(std::uint64_t type, std::int32_t maximum) {
    return ask(proto::ReferenceType::Instances, writer().writeReferenceTypeId(type).writeInt(maximum), readTaggedIds);
}

Expected<std::pair<std::int32_t, std::int32_t>> Session::classVersion(std::uint64_t type) {
    return ask(proto::ReferenceType::GetClassVersion, writer().writeReferenceTypeId(type), [](Reader& r) {
        std::int32_t major = r.readInt();
        return std::pair{major, r.readInt()};
    });
}

Expected<std::uint64_t> Session::moduleOf(std::uint64_t type) {
    return ask(proto::ReferenceType::GetModule, writer().writeReferenceTypeId(type),
               [](Reader& r) { return r.readObjectId(); });
}

Expected<std::pair<std::int32_t, std::vector<std::uint8_t>>> Session::constantPool(std::uint64_t type) {
    return ask(proto::ReferenceType::GetConstantPool, writer().writeReferenceTypeId(type), [](Reader& r) {
        std::int32_t count = r.readInt();
        return std::pair{count, r.readBytes(readCount(r, 1))};
    });
}

// ---- ClassType, ArrayType ----

Expected<std::uint64_t> Session::superclass(std::uint64_t type) {
    return ask(proto::ClassType::Superclass, writer().writeReferenceTypeId(type),
               [](Reader& r) { return r.readReferenceTypeId(); });
}

Status Session::setStaticValues(std::uint64_t type, const std::vector<std::pair<std::uint64_t, Value>>& values) {
    Writer w = writer();
    w.writeReferenceTypeId(type);
    return done(proto::ClassType::SetValues, writeFieldValues(w, values));
}

Expected<TaggedId> Session::newArray(std::uint64_t arrayType, std::int32_t length) {
    return ask(proto::ArrayType::NewInstance, writer().writeReferenceTypeId(arrayType).writeInt(length), [](Reader& r) {
        TaggedId t;
        t.tag = r.readByte();
        t.id = r.readObjectId();
        return t;
    });
}

Expected<InvokeResult> Session::invoke(const Invocation& c, dremwire::Millis timeout) {
    auto reply = call(c.command, encodeInvocation(c, sizes_), timeout);
    if (!reply) return reply.status();
    Reader r(reply->data, sizes_);
    InvokeResult out = readInvokeResult(r);
    if (Status s = finishReading(c.command, r); !s) return s;
    return out;
}

// ---- Method ----

Expected<LineTable> Session::lineTable(std::uint64_t type, std::uint64_t method) {
    return ask(proto::Method::LineTable, writer().writeReferenceTypeId(type).writeMethodId(method), [](Reader& r) {
        LineTable t;
        t.start = r.readLong();
        t.end = r.readLong();
        std::size_t n = readCount(r, 8 + 4);
        for (std::size_t i = 0; i < n && r.ok(); ++i) {
            LineEntry e;
            e.index = static_cast<std::uint64_t>(r.readLong());
            e.line = r.readInt();
            t.lines.push_back(e);
        }
        return t;
    });
}

Expected<VariableTable> Session::variableTable(std::uint64_t type, std::uint64_t method, bool withGenerics) {
    return ask(withGenerics ? proto::Method::VariableTableWithGenerics : proto::Method::VariableTable,
               writer().writeReferenceTypeId(type).writeMethodId(method),
               [withGenerics](Reader& r) { return readVariableTable(r, withGenerics); });
}

Expected<std::vector<std::uint8_t>> Session::bytecodes(std::uint64_t type, std::uint64_t method) {
    return ask(proto::Method::Bytecodes, writer().writeReferenceTypeId(type).writeMethodId(method),
               [](Reader& r) { return r.readBytes(readCount(r, 1)); });
}

Expected<bool> Session::isObsolete(std::uint64_t type, std::uint64_t method) {
    return ask(proto::Method::IsObsolete, writer().writeReferenceTypeId(type).writeMethodId(method),
               [](Reader& r) { return r.readBoolean(); });
}

// ---- ObjectReference, StringReference, ArrayReference ----

Expected<TaggedId> Session::referenceType(std::uint64_t object) {
    return ask(proto::ObjectReference::ReferenceType, writer().writeObjectId(object), [](Reader& r) {
        TaggedId t;
        t.tag = r.readByte();
        t.id = r.readReferenceTypeId();
        return t;
    });
}

Expected<std::vector<Value>> Session::objectValues(std::uint64_t object, const std::vector<std::uint64_t>& fields) {
    Writer w = writer();
    w.writeObjectId(object);
    return ask(proto::ObjectReference::GetValues, writeIds(w, fields),
               [n = fields.size()](Reader& r) { return readValues(r, n); });
}

Status Session::setObjectValues(std::uint64_t object, const std::vector<std::pair<std::uint64_t, Value>>& values) {
    Writer w = writer();
    w.writeObjectId(object);
    return done(proto::ObjectReference::SetValues, writeFieldValues(w, values));
}

Status Session::disableCollection(std::uint64_t object) {
    return done(proto::ObjectReference::DisableCollection, writer().writeObjectId(object));
}

Status Session::enableCollection(std::uint64_t object) {
    return done(proto::ObjectReference::EnableCollection, writer().writeObjectId(object));
}

Expected<MonitorUsage> Session::monitorInfo(std::uint64_t object) {
    return ask(proto::ObjectReference::MonitorInfo, writer().writeObjectId(object), [](Reader& r) {
        MonitorUsage m;
        m.owner = r.readObjectId();
        m.entryCount = r.readInt();
        m.waiters = readIds(r);
        return m;
    });
}

Expected<std::string> Session::stringValue(std::uint64_t string) {
    return ask(proto::StringReference::Value, writer().writeObjectId(string), [](Reader& r) { return r.readString(); });
}

Expected<std::int32_t> Session::arrayLength(std::uint64_t array) {
    return ask(proto::ArrayReference::Length, writer().writeObjectId(array), [](Reader& r) { return r.readInt(); });
}

Expected<std::vector<Value>> Session::arrayValues(std::uint64_t array, std::int32_t first, std::int32_t length) {
    return ask(proto::ArrayReference::GetValues, writer().writeObjectId(array).writeInt(first).writeInt(length),
               [length](Reader& r) {
                   std::uint8_t component = r.readByte();
                   std::size_t n = readCount(r, 0);
                   if (r.ok() && length >= 0 && n != static_cast<std::size_t>(length))
                       r.fail("a count does not match the data");
                   // An element takes at least a byte: a count beyond the body is no allocation.
                   if (r.ok() && n > r.remaining()) r.fail("a count does not match the data");
                   std::vector<Value> out;
                   bool objects = dremwire::isObjectTag(component);
                   for (std::size_t i = 0; i < n && r.ok(); ++i)
                       out.push_back(objects ? r.readValue() : r.readUntaggedValue(component));
                   return out;
               });
}

Status Session::setArrayValues(std::uint64_t array, std::int32_t first, const std::vector<Value>& values) {
    Writer w = writer();
    w.writeObjectId(array).writeInt(first).writeInt(static_cast<std::int32_t>(values.size()));
    for (const Value& v : values) w.writeUntaggedValue(v);
    return done(proto::ArrayReference::SetValues, w);
}

// ---- ClassLoaderReference, ClassObjectReference, ModuleReference ----

Expected<std::vector<TaggedId>> Session::visibleClasses(std::uint64_t loader) {
    return ask(proto::ClassLoaderReference::VisibleClasses, writer().writeObjectId(loader), readTaggedIds);
}

Expected<TaggedId> Session::reflectedType(std::uint64_t classObject) {
    return ask(proto::ClassObjectReference::ReflectedType, writer().writeObjectId(classObject), [](Reader& r) {
        TaggedId t;
        t.tag = r.readByte();
        t.id = r.readReferenceTypeId();
        return t;
    });
}

Expected<std::string> Session::moduleName(std::uint64_t module) {
    return ask(proto::ModuleReference::Name, writer().writeObjectId(module), [](Reader& r) { return r.readString(); });
}

Expected<std::uint64_t> Session::moduleClassLoader(std::uint64_t module) {
    return ask(proto::ModuleReference::ClassLoader, writer().writeObjectId(module),
               [](Reader& r) { return r.readObjectId(); });
}

// ---- ThreadReference, ThreadGroupReference ----

Expected<std::string> Session::threadName(std::uint64_t thread) {
    return ask(proto::ThreadReference::Name, writer().writeObjectId(thread), [](Reader& r) { return r.readString(); });
}

Status Session::suspend(std::uint64_t thread) {
    return done(proto::ThreadReference::Suspend, writer().writeObjectId(thread));
}

Status Session::resume(std::uint64_t thread) {
    return done(proto::ThreadReference::Resume, writer().writeObjectId(thread));
}

Expected<ThreadState> Session::threadStatus(std::uint64_t thread) {
    return ask(proto::ThreadReference::Status, writer().writeObjectId(thread), [](Reader& r) {
        ThreadState s;
        s.status = r.readInt();
        s.suspendStatus = r.readInt();
        return s;
    });
}

Expected<std::vector<FrameInfo>> Session::frames(std::uint64_t thread, std::int32_t start, std::int32_t length) {
    return ask(
        proto::ThreadReference::Frames, writer().writeObjectId(thread).writeInt(start).writeInt(length), [](Reader& r) {
            const dremwire::IdSizes& s = r.sizes();
            std::size_t n = readCount(r, static_cast<std::size_t>(s.frameId + 1 + s.referenceTypeId + s.methodId + 8));
            std::vector<FrameInfo> out;
            for (std::size_t i = 0; i < n && r.ok(); ++i) {
                FrameInfo f;
                f.id = r.readFrameId();
                f.location = r.readLocation();
                out.push_back(f);
            }
            return out;
        });
}

Expected<std::uint64_t> Session::threadGroup(std::uint64_t thread) {
    return ask(proto::ThreadReference::ThreadGroup, writer().writeObjectId(thread),
               [](Reader& r) { return r.readObjectId(); });
}

Expected<std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>>> Session::threadGroupChildren(
    std::uint64_t group) {
    return ask(proto::ThreadGroupReference::Children, writer().writeObjectId(group), [](Reader& r) {
        std::vector<std::uint64_t> threads = readIds(r);
        std::vector<std::uint64_t> groups = readIds(r);
        return std::pair{std::move(threads), std::move(groups)};
    });
}

Expected<std::vector<TaggedId>> Session::ownedMonitors(std::uint64_t thread) {
    return ask(proto::ThreadReference::OwnedMonitors, writer().writeObjectId(thread), readTaggedIds);
}

Expected<TaggedId> Session::currentContendedMonitor(std::uint64_t thread) {
    return ask(proto::ThreadReference::CurrentContendedMonitor, writer().writeObjectId(thread), [](Reader& r) {
        TaggedId t;
        t.tag = r.readByte();
        t.id = r.readObjectId();
        return t;
    });
}

Status Session::interrupt(std::uint64_t thread) {
    return done(proto::ThreadReference::Interrupt, writer().writeObjectId(thread));
}

Status Session::forceEarlyReturn(std::uint64_t thread, const Value& value) {
    return done(proto::ThreadReference::ForceEarlyReturn, writer().writeObjectId(thread).writeValue(value));
}

Expected<std::int32_t> Session::frameCount(std::uint64_t thread) {
    return ask(proto::ThreadReference::FrameCount, writer().writeObjectId(thread),
               [](Reader& r) { return r.readInt(); });
}

Expected<std::int32_t> Session::suspendCount(std::uint64_t thread) {
    return ask(proto::ThreadReference::SuspendCount, writer().writeObjectId(thread),
               [](Reader& r) { return r.readInt(); });
}

Expected<std::string> Session::threadGroupName(std::uint64_t group) {
    return ask(proto::ThreadGroupReference::Name, writer().writeObjectId(group),
               [](Reader& r) { return r.readString(); });
}

// ---- StackFrame ----

Expected<std::vector<Value>> Session::frameValues(std::uint64_t thread, std::uint64_t frame,
                                                  const std::vector<SlotTag>& slots) {
    Writer w = writer();
    w.writeObjectId(thread).writeFrameId(frame).writeInt(static_cast<std::int32_t>(slots.size()));
    for (const SlotTag& s : slots) w.writeInt(s.slot).writeByte(s.tag);
    return ask(proto::StackFrame::GetValues, w, [n = slots.size()](Reader& r) { return readValues(r, n); });
}

Status Session::setFrameValue(std::uint64_t thread, std::uint64_t frame, std::int32_t slot, const Value& value) {
    return done(proto::StackFrame::SetValues,
                writer().writeObjectId(thread).writeFrameId(frame).writeInt(1).writeInt(slot).writeValue(value));
}

Expected<Value> Session::thisObject(std::uint64_t thread, std::uint64_t frame) {
    return ask(proto::StackFrame::ThisObject, writer().writeObjectId(thread).writeFrameId(frame),
               [](Reader& r) { return r.readValue(); });
}

Status Session::popFrames(std::uint64_t thread, std::uint64_t frame) {
    return done(proto::StackFrame::PopFrames, writer().writeObjectId(thread).writeFrameId(frame));
}

// ---- EventRequest ----

Expected<std::int32_t> Session::setRequest(proto::EventKind kind, proto::SuspendPolicy policy,
                                           const std::vector<dremwire::Modifier>& modifiers) {
    auto reply = call(proto::EventRequest::Set, dremwire::encodeEventRequest(kind, policy, modifiers, sizes_));
    if (!reply) return reply.status();
    Reader r(reply->data, sizes_);
    std::int32_t id = r.readInt();
    if (Status s = finishReading(proto::EventRequest::Set, r); !s) return s;
    return id;
}

Status Session::clearRequest(proto::EventKind kind, std::int32_t id) {
    return done(proto::EventRequest::Clear, writer().writeByte(static_cast<std::uint8_t>(kind)).writeInt(id));
}

Status Session::clearAllBreakpoints() { return done(proto::EventRequest::ClearAllBreakpoints, writer()); }

}  // namespace dremclient
