// What the fuzzer sends: one command of any set with arguments made from
// what it knows and mutated, or a short scene of several (stop at a
// breakpoint and invoke there, walk steps, change a suspended fodder
// thread's frames, watch fields of the runtime's classes).
#include <algorithm>
#include <cstring>

#include "fuzzer.h"

namespace sessionfuzz {
namespace {

using proto::EventKind;
using proto::SuspendPolicy;
using dremwire::Modifier;

// The parameter type signatures of a method signature.
std::vector<std::string> parameters(const std::string& signature) {
    std::vector<std::string> out;
    std::size_t at = 1;
    while (at < signature.size() && signature[at] != ')') {
        std::size_t start = at;
        while (at < signature.size() && signature[at] == '[') ++at;
        if (at < signature.size() && signature[at] == 'L') {
            at = signature.find(';', at);
            if (at == std::string::npos) break;
        }
        ++at;
        out.push_back(signature.substr(start, at - start));
    }
    return out;
}

std::string returnType(const std::string& signature) {
    std::size_t close = signature.find(')');
    return close == std::string::npos ? "V" : signature.substr(close + 1);
}

bool isInterface(const ClassInfo& c) { return c.tag == static_cast<std::uint8_t>(proto::TypeTag::INTERFACE); }

constexpr std::uint8_t kTags[] = {'B', 'C', 'D', 'F', 'I', 'J', 'S', 'Z', 'V', 'L', '[', 's', 't', 'g', 'l', 'c'};

}  // namespace

// ---- Choosing ----

// Identifiers that never named anything in this session.
std::uint64_t Fuzzer::badId() {
    switch (rng_.below(4)) {
        case 0: return (std::uint64_t{1} << 40) + rng_.below(1000);
        case 1: return ~std::uint64_t{0} - rng_.below(3);
        case 2: return 1000000 + rng_.below(100000);
        default: return rng_.bits() | (std::uint64_t{1} << 62);
    }
}

// An identifier given back with DisposeObjects: no longer valid, or still
// valid when it had been handed out more than once.  Never where a command
// changes the program.
std::uint64_t Fuzzer::staleId() { return stale_.empty() ? badId() : rng_.pick(stale_); }

std::uint64_t Fuzzer::anyThread() {
    switch (rng_.weighted({75, 8, 4, 6, 3, 4})) {
        case 0: if (!threads_.empty()) return rng_.pick(threads_).id; [[fallthrough]];
        case 1: return harmlessObject();
        case 2: return 0;
        case 3: return badId();
        case 4: return staleId();
        default: return anyGroup();
    }
}

bool Fuzzer::isFodderThread(std::uint64_t id) const {
    return std::any_of(threads_.begin(), threads_.end(),
                       [&](const ThreadInfo& t) { return t.id == id && t.role == Role::fodder; });
}

std::uint64_t Fuzzer::harmfulThread() {
    std::vector<std::uint64_t> fodder, agent;
    for (const ThreadInfo& t : threads_) {
        if (t.role == Role::fodder) fodder.push_back(t.id);
        if (t.role == Role::agent) agent.push_back(t.id);
    }
    switch (rng_.weighted({60, 10, 10, 4, 12, 4})) {
        case 0: if (!fodder.empty()) return rng_.pick(fodder); [[fallthrough]];
        case 1: if (!agent.empty()) return rng_.pick(agent); [[fallthrough]];
        case 2: return harmlessObject();
        case 3: return 0;
        case 4: return badId();
        default: return groups_.empty() ? badId() : rng_.pick(groups_);
    }
}

// Where a command that changes a thread must be refused: the agent's own
// threads, objects that are no thread, identifiers that are none.
std::uint64_t Fuzzer::refusedThread() {
    std::vector<std::uint64_t> agent;
    for (const ThreadInfo& t : threads_) {
        if (t.role == Role::agent) agent.push_back(t.id);
    }
    switch (rng_.weighted({30, 25, 10, 25, 10})) {
        case 0: if (!agent.empty()) return rng_.pick(agent); [[fallthrough]];
        case 1: return harmlessObject();
        case 2: return 0;
        case 3: return badId();
        default: return groups_.empty() ? badId() : rng_.pick(groups_);
    }
}

std::uint64_t Fuzzer::anyGroup() {
    switch (rng_.weighted({75, 5, 10, 10})) {
        case 0: if (!groups_.empty()) return rng_.pick(groups_); [[fallthrough]];
        case 1: return 0;
        case 2: return threads_.empty() ? badId() : rng_.pick(threads_).id;
        default: return badId();
    }
}

ClassInfo* Fuzzer::pickClass() { return classes_.empty() ? nullptr : &classes_[rng_.below(classes_.size())]; }

std::uint64_t Fuzzer::anyClass() {
    switch (rng_.weighted({80, 4, 8, 8})) {
        case 0: if (!classes_.empty()) return pickClass()->id; [[fallthrough]];
        case 1: return 0;
        case 2: return harmlessObject();
        default: return badId();
    }
}

MethodInfo* Fuzzer::pickMethod(bool withCode) {
    if (methods_.empty()) return nullptr;
    for (int tries = 0; tries < 20; ++tries) {
        MethodInfo& m = methods_[rng_.below(methods_.size())];
        if (!withCode) return &m;
        if ((m.modifiers & (0x0400 | 0x0100)) != 0) continue;
        // Most breakpoints and locations go where the fixture runs.
        if (tries < 10 && m.className.rfind("LSessionTarget", 0) != 0 && !rng_.chance(15)) continue;
        detail(m);
        if (!m.starts.empty()) return &m;
    }
    return nullptr;
}

MethodInfo* Fuzzer::pickInvocable() {
    std::vector<MethodInfo*> pool;
    for (MethodInfo& m : methods_) {
        if (m.invocable) pool.push_back(&m);
    }
    return pool.empty() ? nullptr : rng_.pick(pool);
}

FieldInfo* Fuzzer::pickField() { return fields_.empty() ? nullptr : &fields_[rng_.below(fields_.size())]; }

std::uint64_t Fuzzer::anyObject() {
    switch (rng_.weighted({65, 8, 8, 4, 5, 6, 4})) {
        case 0: if (!objects_.empty()) return rng_.pick(objects_).id; [[fallthrough]];
        case 1: return threads_.empty() ? 0 : rng_.pick(threads_).id;
        case 2: return classes_.empty() ? 0 : pickClass()->id;
        case 3: return groups_.empty() ? 0 : rng_.pick(groups_);
        case 4: return 0;
        case 5: return badId();
        default: return staleId();
    }
}

std::uint64_t Fuzzer::harmlessObject() {
    std::vector<std::uint64_t> pool;
    for (const ObjectInfo& o : objects_) {
        if (o.tag == 's' || o.tag == '[' || (o.tag == 'L' && !o.fodder)) pool.push_back(o.id);
    }
    return pool.empty() ? badId() : rng_.pick(pool);
}

std::uint64_t Fuzzer::fodderObject(const std::string& typePrefix) {
    std::vector<std::uint64_t> pool;
    for (const ObjectInfo& o : objects_) {
        if (o.fodder && o.type.rfind(typePrefix, 0) == 0) pool.push_back(o.id);
    }
    return pool.empty() ? badId() : rng_.pick(pool);
}

std::uint64_t Fuzzer::stringId() {
    std::vector<std::uint64_t> pool;
    for (const ObjectInfo& o : objects_) {
        if (o.tag == 's') pool.push_back(o.id);
    }
    return pool.empty() ? anyObject() : rng_.pick(pool);
}

std::uint64_t Fuzzer::stoppedThread() {
    if (stopped_.empty()) return 0;
    auto it = stopped_.begin();
    std::advance(it, static_cast<long>(rng_.below(stopped_.size())));
    return it->first;
}

Location Fuzzer::anyLocation(bool forBreakpoint) {
    MethodInfo* m = pickMethod(true);
    if (m == nullptr) return Location{1, anyClass(), badId(), 0};
    Location l{static_cast<std::uint8_t>(rng_.pick<int>({1, 1, 1, 2, 3, 0, 7})), m->classId, m->id, 0};
    bool exact = !forBreakpoint || options_.avoidKnownFaults || rng_.chance(85);
    if (exact) {
        if (!m->lines.empty() && rng_.chance(60)) {
            l.index = rng_.pick(m->lines).index;
        } else {
            l.index = rng_.pick(m->starts);
        }
    } else {
        switch (rng_.below(4)) {
            case 0: l.index = rng_.pick(m->starts) + 1; break;  // inside an instruction, as likely as not
            case 1: l.index = static_cast<std::uint64_t>(m->end + 1 + static_cast<std::int64_t>(rng_.below(3))); break;
            case 2: l.index = static_cast<std::uint64_t>(rng_.edgeLong()); break;
            default: l.index = rng_.below(static_cast<std::uint64_t>(std::max<std::int64_t>(1, m->end + 1))); break;
        }
    }
    if (!forBreakpoint || !options_.avoidKnownFaults) {
        if (rng_.chance(5)) l.classId = anyClass();
        if (rng_.chance(5)) l.methodId = rng_.chance(50) ? badId() : pickMethod()->id;
    }
    return l;
}

std::uint64_t Fuzzer::anyFrame(std::uint64_t thread) {
    std::vector<std::uint64_t> own;
    for (const FrameInfo& f : frames_) {
        if (f.thread == thread) own.push_back(f.id);
    }
    switch (rng_.weighted({80, 8, 6, 6})) {
        case 0: if (!own.empty()) return rng_.pick(own); [[fallthrough]];
        case 1: return (rng_.below(4) << 16) | rng_.below(12);
        case 2: return own.empty() ? 0 : (rng_.pick(own) & ~std::uint64_t{0xffff}) | 0xfff0;
        default: return badId();
    }
}

std::string Fuzzer::pattern() {
    static const std::vector<std::string> patterns = {
        "*", "SessionTarget*", "SessionTarget$Pure", "*Fodder", "*Object", "*.String", "*$*", "", "**",
        "SessionTarget$Calculator", "*Target", "SessionTarget.*", "*a", "*Impl", "*Factory"};
    if (rng_.chance(85)) return rng_.pick(patterns);
    return text();
}

std::string Fuzzer::text() {
    switch (rng_.below(6)) {
        case 0: return "";
        case 1: return "plain";
        case 2: return "\xc3\xa9t\xc3\xa9 \xf0\x9f\x90\x9b";           // two- and four-byte forms
        case 3: return std::string("nul\0inside", 10) + "\xc0\x80";   // a zero both ways
        case 4: return "\xff\xfe\x80 bad\xed\xa0\x80";                // no UTF-8 at all, a lone surrogate
        default: return std::string(static_cast<std::size_t>(rng_.between(100, 20000)), 'x');
    }
}

Value Fuzzer::valueFor(const std::string& signature) {
    char t = signature.empty() ? 'V' : signature[0];
    switch (t) {
        case 'Z': return Value::ofBoolean(rng_.chance(50));
        case 'B': return Value::ofByte(static_cast<std::int8_t>(rng_.edgeInt()));
        case 'C': return Value::ofChar(static_cast<std::uint16_t>(rng_.edgeInt()));
        case 'S': return Value::ofShort(static_cast<std::int16_t>(rng_.edgeInt()));
        case 'I': return Value::ofInt(rng_.chance(70) ? static_cast<std::int32_t>(rng_.below(10)) : rng_.edgeInt());
        case 'J': return Value::ofLong(rng_.chance(70) ? static_cast<std::int64_t>(rng_.below(10)) : rng_.edgeLong());
        case 'F': return Value::ofFloat(rng_.pick<float>({0.0f, 1.5f, -0.0f, 1e30f, __builtin_nanf("")}));
        case 'D': return Value::ofDouble(rng_.pick<double>({0.0, 2.5, -1e300, __builtin_inf(), __builtin_nan("")}));
        case 'V': return Value::none();
        default: break;
    }
    // An object that fits the type mostly, else anything.
    if (rng_.chance(12)) return Value::ofObject('L', 0);
    if (rng_.chance(70)) {
        std::vector<const ObjectInfo*> fit;
        for (const ObjectInfo& o : objects_) {
            if (o.type == signature || signature == "Ljava/lang/Object;") fit.push_back(&o);
        }
        if (!fit.empty()) {
            const ObjectInfo* o = rng_.pick(fit);
            return Value::ofObject(o->tag, o->id);
        }
    }
    std::uint64_t id = anyObject();
    return Value::ofObject(rng_.pick<std::uint8_t>({'L', 'L', 's', '[', 't', 'c'}), id);
}

Value Fuzzer::anyValue() {
    std::uint8_t t = rng_.chance(95) ? kTags[rng_.below(sizeof kTags)] : static_cast<std::uint8_t>(rng_.bits());
    Value v = valueFor(std::string(1, static_cast<char>(t == 's' || t == 't' || t == 'g' || t == 'l' || t == 'c' ? 'L' : t)));
    v.tag = t;
    if (proto::tag::primitiveWidth(t) < 0 && !proto::tag::isObject(t)) v.bits = rng_.bits();
    return v;
}

// A value as the trace shows it: its tag, and what the object is when known.
std::string Fuzzer::valueText(const Value& v) const {
    std::string text(1, static_cast<char>(v.tag));
    if (!proto::tag::isObject(v.tag)) return text + "=" + std::to_string(static_cast<std::int64_t>(v.bits));
    if (v.bits == 0) return text + " null";
    for (const ObjectInfo& o : objects_) {
        if (o.id == v.bits) return text + " " + (o.type.empty() ? "?" : o.type);
    }
    for (const ThreadInfo& t : threads_) {
        if (t.id == v.bits) return text + " thread " + t.name;
    }
    for (const ClassInfo& c : classes_) {
        if (c.id == v.bits) return text + " class " + c.signature;
    }
    return text + " #" + std::to_string(v.bits);
}

// ---- Mutation of a command's body, for commands that change nothing ----

void Fuzzer::mutate(Bytes& data) {
    switch (rng_.below(4)) {
        case 0:
            if (!data.empty()) data.resize(rng_.below(data.size()));
            break;
        case 1:
            for (std::uint64_t i = rng_.between(1, 16); i > 0; --i) data.push_back(static_cast<std::uint8_t>(rng_.bits()));
            break;
        case 2:
            if (!data.empty()) data[rng_.below(data.size())] ^= static_cast<std::uint8_t>(1u << rng_.below(8));
            break;
        default:
            // A count or length near the front made huge or negative.
            if (data.size() >= 12) {
                std::size_t at = 8 * rng_.below(data.size() / 8 - 1) + (rng_.chance(50) ? 0 : 4);
                std::uint32_t v = rng_.pick<std::uint32_t>({0x7fffffffu, 0x80000000u, 0xffffffffu, 0x10000u});
                for (int b = 0; b < 4 && at + b < data.size(); ++b) data[at + b] = static_cast<std::uint8_t>(v >> (24 - 8 * b));
            }
            break;
    }
}

Bytes Fuzzer::encodeModifiers(const std::vector<Modifier>& modifiers) {
    Bytes body = dremwire::encodeEventRequest(EventKind::BREAKPOINT, SuspendPolicy::NONE, modifiers);
    return Bytes(body.begin() + 6, body.end());
}

// ---- Commands ----

void Fuzzer::act() {
    switch (rng_.weighted({40, 12, 4, 10, 8, 6, 5, 3, 5, 2, 2, 3})) {
        case 0: randomCommand(); break;
        case 1: eventRequest(); break;
        case 2: clearRequest(); break;
        case 3: resumeSome(); break;
        case 4: suspendAndWork(); break;
        case 5: breakAndInvoke(); break;
        case 6: stepWalk(); break;
        case 7: watchBurst(); break;
        case 8: invoke(stoppedThread()); break;
        case 9: redefine(); break;
        case 10: disposeObjects(); break;
        default: waitEvents(Millis(rng_.between(10, 200))); break;
    }
    checkRequests();
    // Victims get on with their work now and then.
    if ((stopped_.size() > 4 || allStops_ > 2) && rng_.chance(40)) resumeSome();
}

void Fuzzer::fuzzSession(int) {
    for (int i = 0; i < options_.commands; ++i) {
        act();
        // Sessions also end in the middle of things.
        if (rng_.chance(1)) break;
    }
}

void Fuzzer::randomCommand() {
    switch (rng_.below(15)) {
        case 0: vmCommand(); break;
        case 1: referenceTypeCommand(); break;
        case 2: classTypeCommand(); break;
        case 3: methodCommand(); break;
        case 4: objectCommand(); break;
        case 5:
        case 6: threadCommand(); break;
        case 7: groupCommand(); break;
        case 8: arrayCommand(); break;
        case 9:
        case 10: frameCommand(); break;
        default: miscCommand(); break;
    }
}

void Fuzzer::vmCommand() {
    using namespace proto::VirtualMachine;
    switch (rng_.below(20)) {
        case 0: fire(Version, {}, ""); break;
        case 1: {
            std::string sig = rng_.chance(70) && !classes_.empty() ? pickClass()->signature : text();
            Bytes b = Writer().writeString(sig).take();
            if (rng_.chance(10)) mutate(b);
            fire(ClassesForSignature, b, sig.substr(0, 40));
            break;
        }
        case 2: if (rng_.chance(20)) fire(rng_.chance(50) ? AllClasses : AllClassesWithGeneric, {}, ""); break;
        case 3: fire(GetAllThreads, {}, ""); break;
        case 4: fire(TopLevelThreadGroups, {}, ""); break;
        case 5: fire(IDSizes, {}, ""); break;
        case 6: fire(Suspend, {}, ""); break;
        case 7:
            fire(Resume, {}, "");
            stopped_.clear();
            allStops_ = 0;
            break;
        case 8: {
            Bytes b = Writer().writeString(text()).take();
            if (rng_.chance(15)) mutate(b);
            std::optional<Packet> r = fire(CreateString, b, "");
            if (r && r->errorCode == 0) objects_.push_back(ObjectInfo{Reader(r->data).readObjectId(), 's', "Ljava/lang/String;", false});
            break;
        }
        case 9: fire(rng_.chance(50) ? Capabilities : CapabilitiesNew, {}, ""); break;
        case 10: fire(ClassPaths, {}, ""); break;
        case 11: disposeObjects(); break;
        case 12:
            fire(HoldEvents, {}, "");
            break;
        case 13: fire(ReleaseEvents, {}, ""); break;
        case 14: redefine(); break;
        case 15: fire(SetDefaultStratum, Writer().writeString(rng_.chance(50) ? "" : pattern()).take(), ""); break;
        case 16: {
            std::int32_t n = static_cast<std::int32_t>(rng_.below(5));
            Writer w;
            w.writeInt(rng_.chance(90) ? n : rng_.edgeInt());
            for (std::int32_t i = 0; i < n; ++i) w.writeReferenceTypeId(anyClass());
            fire(InstanceCounts, w.take(), std::to_string(n) + " classes");
            break;
        }
        case 17: fire(AllModules, {}, ""); break;
        case 18: fireRaw(1, static_cast<std::uint8_t>(rng_.pick<int>({0, 23, 24, 100, 255})), {}, "VirtualMachine.(none)"); break;
        default: fire(ReleaseEvents, {}, ""); break;
    }
}

void Fuzzer::referenceTypeCommand() {
    std::uint8_t command = static_cast<std::uint8_t>(rng_.chance(95) ? rng_.between(1, 19) : rng_.pick<int>({0, 20, 255}));
    ClassInfo* c = pickClass();
    std::uint64_t id = rng_.chance(85) && c != nullptr ? c->id : anyClass();
    Writer w;
    w.writeReferenceTypeId(id);
    if (command == proto::ReferenceType::GetValues.number) {
        std::vector<std::uint64_t> ids;
        for (const FieldInfo& f : fields_) {
            if (f.classId == id && f.isStatic()) ids.push_back(f.id);
        }
        std::int32_t n = static_cast<std::int32_t>(rng_.below(4));
        w.writeInt(n);
        for (std::int32_t i = 0; i < n; ++i) {
            FieldInfo* any = pickField();
            w.writeFieldId(!ids.empty() && rng_.chance(80) ? rng_.pick(ids) : any != nullptr && rng_.chance(80) ? any->id : badId());
        }
    } else if (command == proto::ReferenceType::Instances.number) {
        w.writeInt(rng_.chance(80) ? static_cast<std::int32_t>(rng_.below(5)) : rng_.edgeInt());
    }
    Bytes b = w.take();
    if (rng_.chance(10)) mutate(b);
    fireRaw(2, command, b, "ReferenceType." + std::to_string(command) + " " + (c ? c->signature : ""));
}

void Fuzzer::classTypeCommand() {
    switch (rng_.below(5)) {
        case 0: {
            Bytes b = Writer().writeReferenceTypeId(anyClass()).take();
            if (rng_.chance(10)) mutate(b);
            fire(proto::ClassType::Superclass, b, "");
            break;
        }
        case 1:
        case 2: {
            // Static fields of the fodder only: stores change the program.
            std::vector<const FieldInfo*> pool;
            for (const FieldInfo& f : fields_) {
                if (f.fodder) pool.push_back(&f);
            }
            std::vector<std::uint64_t> fodderClasses;
            for (const ClassInfo& k : classes_) {
                if (k.fodder) fodderClasses.push_back(k.id);
            }
            std::uint64_t target = rng_.chance(75) && !fodderClasses.empty() ? rng_.pick(fodderClasses) : anyClass();
            std::int32_t n = static_cast<std::int32_t>(rng_.between(0, 3));
            Writer w;
            w.writeReferenceTypeId(target).writeInt(n);
            std::string what;
            for (std::int32_t i = 0; i < n; ++i) {
                const FieldInfo* f = pool.empty() || rng_.chance(8) ? nullptr : rng_.pick(pool);
                w.writeFieldId(f != nullptr ? f->id : badId());
                Value v = valueFor(f != nullptr && rng_.chance(85) ? f->signature : std::string(1, static_cast<char>(kTags[rng_.below(10)])));
                w.writeUntaggedValue(v);
                what += (f ? f->name + " " + f->signature : "?") + " = " + valueText(v) + "; ";
            }
            fire(proto::ClassType::SetValues, w.take(), what);
            break;
        }
        default: invoke(rng_.chance(60) ? stoppedThread() : anyThread()); break;
    }
}

void Fuzzer::methodCommand() {
    std::uint8_t command = static_cast<std::uint8_t>(rng_.chance(95) ? rng_.between(1, 5) : rng_.pick<int>({0, 6, 200}));
    MethodInfo* m = pickMethod();
    if (m == nullptr) return;
    std::uint64_t classId = rng_.chance(85) ? m->classId : anyClass();
    std::uint64_t methodId = rng_.chance(90) ? m->id : rng_.chance(50) ? badId() : pickMethod()->id;
    Bytes b = Writer().writeReferenceTypeId(classId).writeMethodId(methodId).take();
    if (rng_.chance(10)) mutate(b);
    fireRaw(6, command, b, "Method." + std::to_string(command) + " " + m->name);
}

void Fuzzer::objectCommand() {
    using namespace proto::ObjectReference;
    std::uint64_t object = anyObject();
    switch (rng_.below(11)) {
        case 0: fire(ReferenceType, Writer().writeObjectId(object).take(), ""); break;
        case 1: {
            std::int32_t n = static_cast<std::int32_t>(rng_.below(4));
            Writer w;
            w.writeObjectId(object).writeInt(n);
            for (std::int32_t i = 0; i < n; ++i) {
                FieldInfo* f = pickField();
                w.writeFieldId(f != nullptr && rng_.chance(90) ? f->id : badId());
            }
            Bytes b = w.take();
            if (rng_.chance(10)) mutate(b);
            fire(GetValues, b, "");
            break;
        }
        case 2: {
            // Into fodder boxes only; fields of the box or nonsense.
            std::uint64_t box = rng_.chance(85) ? fodderObject("LSessionTarget$Box;") : rng_.chance(50) ? 0 : badId();
            std::vector<const FieldInfo*> pool;
            for (const FieldInfo& f : fields_) {
                if (f.fodder) pool.push_back(&f);
            }
            std::int32_t n = static_cast<std::int32_t>(rng_.between(0, 3));
            Writer w;
            w.writeObjectId(box).writeInt(n);
            std::string what;
            for (std::int32_t i = 0; i < n; ++i) {
                const FieldInfo* f = pool.empty() || rng_.chance(8) ? nullptr : rng_.pick(pool);
                w.writeFieldId(f != nullptr ? f->id : badId());
                Value v = valueFor(f != nullptr && rng_.chance(85) ? f->signature : "I");
                w.writeUntaggedValue(v);
                what += (f ? f->name + " " + f->signature : "?") + " = " + valueText(v) + "; ";
            }
            fire(SetValues, w.take(), what);
            break;
        }
        case 3: fire(MonitorInfo, Writer().writeObjectId(object).take(), ""); break;
        case 4: invoke(rng_.chance(60) ? stoppedThread() : anyThread()); break;
        case 5: fire(DisableCollection, Writer().writeObjectId(object).take(), ""); break;
        case 6: fire(EnableCollection, Writer().writeObjectId(object).take(), ""); break;
        case 7: fire(IsCollected, Writer().writeObjectId(object).take(), ""); break;
        case 8: {
            std::int32_t max = rng_.chance(80) ? static_cast<std::int32_t>(rng_.below(4)) : rng_.edgeInt();
            fire(ReferringObjects, Writer().writeObjectId(object).writeInt(max).take(), "");
            break;
        }
        case 9: fire(Unused, Writer().writeObjectId(object).take(), ""); break;
        default: fire(proto::StringReference::Value, Writer().writeObjectId(rng_.chance(60) ? stringId() : object).take(), ""); break;
    }
}

void Fuzzer::threadCommand() {
    using namespace proto::ThreadReference;
    std::uint64_t thread = rng_.chance(30) && !stopped_.empty() ? stoppedThread() : anyThread();
    std::uint8_t command = static_cast<std::uint8_t>(rng_.chance(96) ? rng_.between(1, 15) : rng_.pick<int>({0, 16, 99}));
    Writer w;
    switch (command) {
        case 10: {  // Stop: what is no thread to stop (fodder is stopped where it runs its own code)
            thread = refusedThread();
            std::uint64_t throwable = rng_.chance(60) ? throwable_ : rng_.chance(50) ? harmlessObject() : anyObject();
            fire(Stop, w.writeObjectId(thread).writeObjectId(throwable).take(), "");
            return;
        }
        case 11:
            fire(Interrupt, w.writeObjectId(harmfulThread()).take(), "");
            return;
        case 14: {
            Value v = anyValue();
            fire(ForceEarlyReturn, w.writeObjectId(refusedThread()).writeValue(v).take(), valueText(v));
            return;
        }
        case 6: {
            std::int32_t start = rng_.chance(80) ? static_cast<std::int32_t>(rng_.below(3)) : rng_.edgeInt();
            std::int32_t length = rng_.chance(80) ? rng_.pick<std::int32_t>({-1, 1, 2, 0}) : rng_.edgeInt();
            w.writeObjectId(thread).writeInt(start).writeInt(length);
            break;
        }
        default: w.writeObjectId(thread); break;
    }
    Bytes b = w.take();
    if (rng_.chance(8)) mutate(b);
    std::optional<Packet> reply = fireRaw(11, command, b, "ThreadReference." + std::to_string(command));
    if (command == Resume.number && reply && reply->errorCode == 0) stopped_.erase(thread);
}

void Fuzzer::groupCommand() {
    std::uint8_t command = static_cast<std::uint8_t>(rng_.chance(95) ? rng_.between(1, 3) : rng_.pick<int>({0, 4}));
    Bytes b = Writer().writeObjectId(anyGroup()).take();
    if (rng_.chance(10)) mutate(b);
    fireRaw(12, command, b, "ThreadGroupReference." + std::to_string(command));
}

void Fuzzer::arrayCommand() {
    switch (rng_.below(5)) {
        case 0: {
            std::vector<std::uint64_t> arrays;
            for (const ClassInfo& c : classes_) {
                if (c.tag == static_cast<std::uint8_t>(proto::TypeTag::ARRAY)) arrays.push_back(c.id);
            }
            std::uint64_t type = !arrays.empty() && rng_.chance(80) ? rng_.pick(arrays) : anyClass();
            std::int32_t length = rng_.chance(80) ? static_cast<std::int32_t>(rng_.below(8))
                                                  : rng_.pick<std::int32_t>({-1, INT32_MIN, INT32_MAX, 1 << 28, 100000});
            std::optional<Packet> r = fire(proto::ArrayType::NewInstance, Writer().writeReferenceTypeId(type).writeInt(length).take(), "");
            if (r && r->errorCode == 0) {
                Reader rd(r->data);
                std::uint8_t tag = rd.readByte();
                std::uint64_t id = rd.readObjectId();
                std::string sig;
                for (const ClassInfo& c : classes_) {
                    if (c.id == type) sig = c.signature;
                }
                objects_.push_back(ObjectInfo{id, tag, sig, true});
            }
            break;
        }
        case 1: fire(proto::ArrayReference::Length, Writer().writeObjectId(anyObject()).take(), ""); break;
        case 2: {
            std::int32_t first = rng_.chance(80) ? static_cast<std::int32_t>(rng_.below(4)) : rng_.edgeInt();
            std::int32_t length = rng_.chance(80) ? rng_.pick<std::int32_t>({-1, 0, 1, 2}) : rng_.edgeInt();
            std::uint64_t array = rng_.chance(70) ? fodderObject("[") : anyObject();
            Bytes b = Writer().writeObjectId(array).writeInt(first).writeInt(length).take();
            if (rng_.chance(10)) mutate(b);
            fire(proto::ArrayReference::GetValues, b, "");
            break;
        }
        case 3:
        case 4: {
            // Into the fodder's arrays and the fuzzer's own only.
            std::vector<const ObjectInfo*> pool;
            for (const ObjectInfo& o : objects_) {
                if (o.fodder && o.type.rfind("[", 0) == 0) pool.push_back(&o);
            }
            const ObjectInfo* array = pool.empty() || rng_.chance(8) ? nullptr : rng_.pick(pool);
            std::uint64_t id = array != nullptr ? array->id : rng_.chance(50) ? 0 : badId();
            std::string component = array != nullptr && rng_.chance(90) ? array->type.substr(1) : "I";
            std::int32_t first = rng_.chance(85) ? static_cast<std::int32_t>(rng_.below(3)) : rng_.edgeInt();
            std::int32_t count = static_cast<std::int32_t>(rng_.below(4));
            Writer w;
            w.writeObjectId(id).writeInt(first).writeInt(rng_.chance(92) ? count : rng_.edgeInt());
            std::string what = (array != nullptr ? array->type : "?") + " from " + std::to_string(first) + ":";
            for (std::int32_t i = 0; i < count; ++i) {
                Value v = valueFor(component);
                w.writeUntaggedValue(v);
                what += " " + valueText(v);
            }
            fire(proto::ArrayReference::SetValues, w.take(), what);
            break;
        }
    }
}

void Fuzzer::frameCommand() {
    std::uint64_t thread = !stopped_.empty() && rng_.chance(60) ? stoppedThread() : anyThread();
    switch (rng_.below(5)) {
        case 0: frames(thread); break;
        case 1: {
            std::uint64_t frame = anyFrame(thread);
            std::int32_t n = static_cast<std::int32_t>(rng_.below(4));
            Writer w;
            w.writeObjectId(thread).writeFrameId(frame).writeInt(rng_.chance(95) ? n : rng_.edgeInt());
            for (std::int32_t i = 0; i < n; ++i) {
                w.writeInt(rng_.chance(85) ? static_cast<std::int32_t>(rng_.below(6)) : rng_.edgeInt());
                w.writeByte(kTags[rng_.below(sizeof kTags)]);
            }
            Bytes b = w.take();
            if (rng_.chance(8)) mutate(b);
            fire(proto::StackFrame::GetValues, b, "");
            break;
        }
        case 2: fire(proto::StackFrame::ThisObject, Writer().writeObjectId(thread).writeFrameId(anyFrame(thread)).take(), ""); break;
        case 3: fireRaw(16, static_cast<std::uint8_t>(rng_.pick<int>({0, 5, 255})), Writer().writeObjectId(thread).take(),
                        "StackFrame.(none)");
            break;
        default: suspendAndWork(); break;
    }
}

void Fuzzer::miscCommand() {
    switch (rng_.below(6)) {
        case 0: {
            std::uint64_t loader = !loaders_.empty() && rng_.chance(70) ? rng_.pick(loaders_) : anyObject();
            fire(proto::ClassLoaderReference::VisibleClasses, Writer().writeObjectId(loader).take(), "");
            break;
        }
        case 1: {
            std::uint64_t object = anyObject();
            for (const ObjectInfo& o : objects_) {
                if (o.tag == 'c' && rng_.chance(40)) object = o.id;
            }
            fire(proto::ClassObjectReference::ReflectedType, Writer().writeObjectId(object).take(), "");
            break;
        }
        case 2: {
            std::uint64_t module = !modules_.empty() && rng_.chance(70) ? rng_.pick(modules_) : anyObject();
            fire(rng_.chance(50) ? proto::ModuleReference::Name : proto::ModuleReference::ClassLoader,
                 Writer().writeObjectId(module).take(), "");
            break;
        }
        case 3: {
            // Sets that do not exist, or have no such command.
            std::uint8_t set = static_cast<std::uint8_t>(rng_.pick<int>({0, 7, 8, 19, 20, 64, 100, 255}));
            Bytes b;
            for (std::uint64_t i = rng_.below(20); i > 0; --i) b.push_back(static_cast<std::uint8_t>(rng_.bits()));
            fireRaw(set, static_cast<std::uint8_t>(rng_.below(256)), b, "set " + std::to_string(set));
            break;
        }
        case 4: {
            std::uint8_t set = static_cast<std::uint8_t>(rng_.pick<int>({5, 4, 17, 18, 14}));
            fireRaw(set, static_cast<std::uint8_t>(rng_.pick<int>({0, 2, 3, 200})), Writer().writeObjectId(anyObject()).take(),
                    "set " + std::to_string(set) + " (no such command)");
            break;
        }
        default: fire(proto::StringReference::Value, Writer().writeObjectId(stringId()).take(), ""); break;
    }
}

// ---- Event requests ----

std::vector<Modifier> Fuzzer::modifiersFor(EventKind kind, bool& flood) {
    std::vector<Modifier> out;
    bool fieldKind = kind == EventKind::FIELD_ACCESS || kind == EventKind::FIELD_MODIFICATION;
    auto fieldOnly = [&]() {
        FieldInfo* f = pickField();
        if (f == nullptr) return Modifier::fieldOnly(anyClass(), badId());
        if (options_.avoidKnownFaults || rng_.chance(85)) return Modifier::fieldOnly(f->classId, f->id);
        FieldInfo* other = pickField();
        return Modifier::fieldOnly(rng_.chance(50) ? anyClass() : other->classId, rng_.chance(80) ? f->id : badId());
    };
    if (kind == EventKind::BREAKPOINT && rng_.chance(92)) out.push_back(Modifier::locationOnly(anyLocation(true)));
    if (fieldKind && rng_.chance(92)) out.push_back(fieldOnly());
    if (kind == EventKind::SINGLE_STEP && rng_.chance(92)) {
        Modifier m = Modifier::step(stoppedThread() != 0 && rng_.chance(60) ? stoppedThread() : anyThread(),
                                    static_cast<proto::StepSize>(rng_.chance(95) ? rng_.below(2) : rng_.edgeInt()),
                                    static_cast<proto::StepDepth>(rng_.chance(95) ? rng_.below(3) : rng_.edgeInt()));
        out.push_back(m);
    }
    // Events that come by the thousand get a count or a class filter most of the time.
    flood = kind == EventKind::METHOD_ENTRY || kind == EventKind::METHOD_EXIT ||
            kind == EventKind::METHOD_EXIT_WITH_RETURN_VALUE || kind == EventKind::SINGLE_STEP || fieldKind ||
            kind == EventKind::EXCEPTION || kind == EventKind::MONITOR_CONTENDED_ENTER ||
            kind == EventKind::MONITOR_WAIT || kind == EventKind::MONITOR_WAITED || kind == EventKind::THREAD_START ||
            kind == EventKind::THREAD_DEATH || kind == EventKind::CLASS_PREPARE || kind == EventKind::BREAKPOINT;
    if (flood && rng_.chance(85)) {
        if (rng_.chance(60)) {
            out.push_back(Modifier::countOf(static_cast<std::int32_t>(rng_.between(1, 6))));
        } else {
            out.push_back(Modifier::classMatch(rng_.pick<std::string>({"SessionTarget*", "SessionTarget$Pure", "*Fodder"})));
        }
    }
    for (std::uint64_t extra = rng_.below(3); extra > 0; --extra) {
        switch (rng_.below(16)) {
            case 0: out.push_back(Modifier::countOf(rng_.chance(80) ? static_cast<std::int32_t>(rng_.between(1, 4)) : rng_.edgeInt())); break;
            case 1: {
                const Location* at = nullptr;
                for (const Modifier& m : out) {
                    if (m.kind == proto::ModifierKind::LocationOnly) at = &m.location;
                }
                std::int32_t edge = rng_.edgeInt();
                out.push_back(Modifier::conditional(conditionFor(edge, at)));
                break;
            }
            case 2:
                if (!(fieldKind && options_.avoidKnownFaults)) out.push_back(Modifier::threadOnly(anyThread()));
                break;
            case 3: out.push_back(Modifier::classOnly(anyClass())); break;
            case 4: out.push_back(Modifier::classMatch(pattern())); break;
            case 5: out.push_back(Modifier::classExclude(pattern())); break;
            case 6: out.push_back(Modifier::locationOnly(anyLocation(kind == EventKind::BREAKPOINT))); break;
            case 7: {
                std::uint64_t c = 0;
                for (const ClassInfo& k : classes_) {
                    if ((k.signature == "LSessionTarget$Oops;" || k.signature == "Ljava/lang/Throwable;" ||
                         k.signature == "Ljava/lang/IllegalStateException;") && rng_.chance(40)) {
                        c = k.id;
                    }
                }
                out.push_back(Modifier::exceptionOnly(rng_.chance(85) ? c : anyClass(), rng_.chance(70), rng_.chance(50)));
                break;
            }
            case 8:
                if (!(fieldKind && options_.avoidKnownFaults)) out.push_back(fieldOnly());
                break;
            case 9: out.push_back(Modifier::step(anyThread(), proto::StepSize::LINE, proto::StepDepth::OVER)); break;
            case 10: out.push_back(Modifier::instanceOnly(rng_.chance(20) ? 0 : anyObject())); break;
            case 11: out.push_back(Modifier::sourceNameMatch(pattern())); break;
            case 12: out.push_back(Modifier::platformThreadsOnly()); break;
            case 13: {
                Modifier bad;
                bad.kind = static_cast<proto::ModifierKind>(rng_.pick<int>({0, 14, 99, 255}));
                out.push_back(bad);
                break;
            }
            default: out.push_back(Modifier::countOf(static_cast<std::int32_t>(rng_.between(1, 3)))); break;
        }
    }
    return out;
}

void Fuzzer::eventRequest() {
    static const std::vector<EventKind> kinds = {
        EventKind::BREAKPOINT, EventKind::SINGLE_STEP, EventKind::EXCEPTION, EventKind::FIELD_ACCESS,
        EventKind::FIELD_MODIFICATION, EventKind::METHOD_ENTRY, EventKind::METHOD_EXIT,
        EventKind::METHOD_EXIT_WITH_RETURN_VALUE, EventKind::CLASS_PREPARE, EventKind::CLASS_UNLOAD,
        EventKind::THREAD_START, EventKind::THREAD_DEATH, EventKind::MONITOR_CONTENDED_ENTER,
        EventKind::MONITOR_CONTENDED_ENTERED, EventKind::MONITOR_WAIT, EventKind::MONITOR_WAITED,
        EventKind::EXCEPTION_CATCH, EventKind::FRAME_POP, EventKind::CLASS_LOAD, EventKind::USER_DEFINED,
        EventKind::VM_START, EventKind::VM_DEATH, static_cast<EventKind>(0), static_cast<EventKind>(11),
        static_cast<EventKind>(255)};
    static const std::vector<unsigned> weights = {20, 8, 8, 6, 6, 5, 5, 4, 5, 3, 4, 4, 2, 2, 2, 2, 1, 1, 1, 1, 1, 2, 1, 1, 1};
    EventKind kind = kinds[rng_.weighted(weights)];
    std::uint8_t policy = static_cast<std::uint8_t>(rng_.chance(96) ? rng_.weighted({40, 35, 21}) : rng_.pick<int>({3, 255}));
    bool flood = false;
    std::vector<Modifier> modifiers = modifiersFor(kind, flood);
    addCondition(kind, modifiers);
    Bytes body = dremwire::encodeEventRequest(kind, static_cast<SuspendPolicy>(policy), modifiers);
    if (rng_.chance(4)) {
        // A modifier count that does not match what follows.
        std::int32_t n = rng_.pick<std::int32_t>({-1, INT32_MIN, 1000, static_cast<std::int32_t>(modifiers.size()) + 1});
        Writer w;
        w.writeInt(n);
        std::copy(w.data().begin(), w.data().end(), body.begin() + 2);
    }
    std::string what = std::string(proto::eventKindName(kind)) + " policy " + std::to_string(policy) + " with " +
                       std::to_string(modifiers.size()) + " modifiers:";
    for (const Modifier& m : modifiers) what += " " + std::to_string(static_cast<int>(m.kind));
    std::optional<Packet> reply = fire(proto::EventRequest::Set, body, what);
    if (reply && reply->errorCode == 0) {
        std::int32_t id = Reader(reply->data).readInt();
        note("  request " + std::to_string(id));
        sessionRequests_.insert(id);
        bool step = std::any_of(modifiers.begin(), modifiers.end(),
                                [](const Modifier& m) { return m.kind == proto::ModifierKind::Step; });
        requests_.push_back(Request{kind, id, step || kind == EventKind::SINGLE_STEP});
    }
}

void Fuzzer::clearRequest() {
    if (rng_.chance(15)) {
        fire(proto::EventRequest::ClearAllBreakpoints, {}, "");
        requests_.erase(std::remove_if(requests_.begin(), requests_.end(),
                                       [](const Request& r) { return r.kind == EventKind::BREAKPOINT; }),
                        requests_.end());
        return;
    }
    if (!requests_.empty() && rng_.chance(85)) {
        std::size_t at = rng_.below(requests_.size());
        Request r = requests_[at];
        EventKind kind = rng_.chance(95) ? r.kind : static_cast<EventKind>(rng_.pick<int>({0, 5, 42, 200}));
        fire(proto::EventRequest::Clear, Writer().writeByte(static_cast<std::uint8_t>(kind)).writeInt(r.id).take(),
             std::string(proto::eventKindName(kind)) + " " + std::to_string(r.id));
        if (kind == r.kind) requests_.erase(requests_.begin() + static_cast<long>(at));
        return;
    }
    fire(proto::EventRequest::Clear,
         Writer().writeByte(static_cast<std::uint8_t>(rng_.below(100))).writeInt(rng_.edgeInt()).take(), "random");
}

// ---- Scenes ----

void Fuzzer::resumeSome() {
    if (stopped_.empty() || allStops_ > 0 || rng_.chance(40)) {
        fire(proto::VirtualMachine::Resume, {}, "");
        stopped_.clear();
        allStops_ = 0;
        return;
    }
    std::uint64_t t = stoppedThread();
    fire(proto::ThreadReference::Resume, Writer().writeObjectId(t).take(), "");
    stopped_.erase(t);
}

// Every frame of the thread, remembered with its location.
void Fuzzer::frames(std::uint64_t thread) {
    std::optional<Packet> reply =
        fire(proto::ThreadReference::Frames, Writer().writeObjectId(thread).writeInt(0).writeInt(-1).take(), "");
    if (!reply || reply->errorCode != 0) return;
    frames_.erase(std::remove_if(frames_.begin(), frames_.end(), [&](const FrameInfo& f) { return f.thread == thread; }),
                  frames_.end());
    Reader r(reply->data);
    std::int32_t n = r.readInt();
    for (std::int32_t i = 0; i < n && r.ok(); ++i) {
        FrameInfo f;
        f.thread = thread;
        f.id = r.readFrameId();
        f.location = r.readLocation();
        frames_.push_back(f);
    }
}

// A live variable of a frame, when its method has a table.
const VariableInfo* Fuzzer::liveVariable(const FrameInfo& f, MethodInfo*& method) {
    method = nullptr;
    for (MethodInfo& k : methods_) {
        if (k.id == f.location.methodId) method = &k;
    }
    if (method == nullptr) return nullptr;
    detail(*method);
    std::vector<const VariableInfo*> alive;
    for (const VariableInfo& v : method->variables) {
        if (v.start <= f.location.index && f.location.index < v.start + static_cast<std::uint64_t>(v.length)) {
            alive.push_back(&v);
        }
    }
    return alive.empty() ? nullptr : rng_.pick(alive);
}

bool Fuzzer::inFodderCode(const FrameInfo& f) const {
    return std::any_of(methods_.begin(), methods_.end(),
                       [&](const MethodInfo& m) { return m.id == f.location.methodId && m.fodder; });
}

// Inspection of a suspended thread's frames, any thread's.
void Fuzzer::inspectFrames(std::uint64_t thread, const std::vector<FrameInfo>& own) {
    const FrameInfo* f = own.empty() ? nullptr : &own[rng_.below(own.size())];
    std::uint64_t frame = f != nullptr && rng_.chance(90) ? f->id : anyFrame(thread);
    MethodInfo* m = nullptr;
    const VariableInfo* live = f != nullptr ? liveVariable(*f, m) : nullptr;
    switch (rng_.below(4)) {
        case 0:
        case 1: {
            Writer w;
            w.writeObjectId(thread).writeFrameId(frame).writeInt(1);
            w.writeInt(live != nullptr && rng_.chance(85) ? live->slot : static_cast<std::int32_t>(rng_.below(8)));
            w.writeByte(live != nullptr && rng_.chance(85) ? static_cast<std::uint8_t>(live->signature[0])
                                                           : kTags[rng_.below(sizeof kTags)]);
            fire(proto::StackFrame::GetValues, w.take(), live != nullptr ? live->name : "");
            break;
        }
        case 2: fire(proto::StackFrame::ThisObject, Writer().writeObjectId(thread).writeFrameId(frame).take(), ""); break;
        default:
            fire(rng_.chance(50) ? proto::ThreadReference::OwnedMonitorsWithStackDepth
                                 : proto::ThreadReference::CurrentContendedMonitor,
                 Writer().writeObjectId(thread).take(), "");
            break;
    }
}

// What changes a suspended fodder thread, in the fodder's own code only:
// the runtime's frames below and above it hold what the virtual machine
// trusts (a method handle's bound receiver is a local of a runtime frame,
// of type Object), which a store, a forced return, a popped frame or an
// exception thrown into the middle of them would break, however well typed.
// A forced return, a pop or a stop only where the thread stopped at a
// breakpoint or step, between two instructions: suspended anywhere, the top
// frame may be in the middle of one that the virtual machine carries out
// (a call site it links), and the virtual machine applies a forced return
// to the method it calls for that.
void Fuzzer::changeFodder(std::uint64_t thread, const std::vector<FrameInfo>& own) {
    std::vector<const FrameInfo*> fodder;
    for (const FrameInfo& f : own) {
        if (inFodderCode(f)) fodder.push_back(&f);
    }
    auto stop = stopped_.find(thread);
    bool betweenInstructions = stop != stopped_.end() && (stop->second.kind == EventKind::BREAKPOINT ||
                                                          stop->second.kind == EventKind::SINGLE_STEP);
    bool topIsFodder = betweenInstructions && !own.empty() && inFodderCode(own[0]) &&
                       own[0].location == stop->second.location;
    switch (rng_.below(5)) {
        case 0:
        case 1: {
            if (fodder.empty()) break;
            const FrameInfo* f = rng_.pick(fodder);
            MethodInfo* m = nullptr;
            const VariableInfo* live = liveVariable(*f, m);
            Writer w;
            // A frame identifier that is wrong now and then, but never that of another frame.
            w.writeObjectId(thread).writeFrameId(rng_.chance(92) ? f->id : f->id ^ (std::uint64_t{1} << 40)).writeInt(1);
            w.writeInt(live != nullptr && rng_.chance(85) ? live->slot : static_cast<std::int32_t>(rng_.below(8)));
            Value v = live != nullptr && rng_.chance(80) ? valueFor(live->signature) : anyValue();
            if (live != nullptr && v.tag == 'L' && live->signature == "Ljava/lang/String;") v.tag = 's';
            w.writeValue(v);
            fire(proto::StackFrame::SetValues, w.take(),
                 "in " + (m != nullptr ? m->className + "." + m->name : std::string("?")) + " " +
                     (live != nullptr ? live->name + " " + live->signature : "?") + " = " + valueText(v));
            break;
        }
        case 2: {
            if (!topIsFodder) break;
            MethodInfo* top = nullptr;
            for (MethodInfo& k : methods_) {
                if (k.id == own[0].location.methodId) top = &k;
            }
            Value v = top != nullptr && rng_.chance(70) ? valueFor(returnType(top->signature)) : anyValue();
            fire(proto::ThreadReference::ForceEarlyReturn, Writer().writeObjectId(thread).writeValue(v).take(),
                 "in " + (top != nullptr ? top->className + "." + top->name + top->signature : std::string("?")) + " " +
                     valueText(v));
            break;
        }
        case 3: {
            // Frames from the top down to one of the fodder's, every one of them the fodder's.
            if (!topIsFodder) break;
            std::size_t deepest = 0;
            while (deepest < own.size() && inFodderCode(own[deepest])) ++deepest;
            if (deepest == 0) break;
            const FrameInfo& f = own[rng_.below(deepest)];
            fire(proto::StackFrame::PopFrames, Writer().writeObjectId(thread).writeFrameId(f.id).take(), "");
            frames(thread);
            break;
        }
        default:
            if (topIsFodder && rng_.chance(50)) {
                fire(proto::ThreadReference::Stop, Writer().writeObjectId(thread).writeObjectId(throwable_).take(), "");
            } else {
                fire(proto::ThreadReference::Interrupt, Writer().writeObjectId(thread).take(), "");
            }
            break;
    }
}

void Fuzzer::suspendAndWork() {
    std::vector<std::uint64_t> fodder, victims;
    for (const ThreadInfo& t : threads_) {
        if (t.role == Role::fodder) fodder.push_back(t.id);
        if (t.role == Role::victim) victims.push_back(t.id);
    }
    std::uint64_t thread = 0;
    if (!fodder.empty() && rng_.chance(55)) {
        thread = rng_.pick(fodder);
    } else if (!victims.empty() && rng_.chance(60)) {
        thread = rng_.pick(victims);
    } else {
        thread = stoppedThread() != 0 ? stoppedThread() : anyThread();
    }
    bool harmful = isFodderThread(thread);
    bool suspended = rng_.chance(85);
    if (suspended) fire(proto::ThreadReference::Suspend, Writer().writeObjectId(thread).take(), "");
    frames(thread);
    for (std::uint64_t op = rng_.between(1, 5); op > 0; --op) {
        std::vector<FrameInfo> own;
        for (const FrameInfo& f : frames_) {
            if (f.thread == thread) own.push_back(f);
        }
        if (harmful && rng_.chance(45)) {
            changeFodder(thread, own);
        } else {
            inspectFrames(thread, own);
        }
    }
    if (suspended && rng_.chance(85)) {
        fire(proto::ThreadReference::Resume, Writer().writeObjectId(thread).take(), "");
        stopped_.erase(thread);
    }
}

void Fuzzer::invoke(std::uint64_t thread) {
    if (thread == 0 && rng_.chance(80)) thread = anyThread();
    if (options_.avoidKnownFaults) {
        // An invoke at a method exit that a step shares ends the agent: a
        // fault already reported.
        auto at = stopped_.find(thread);
        if (at != stopped_.end() && (at->second.kind == EventKind::METHOD_EXIT ||
                                     at->second.kind == EventKind::METHOD_EXIT_WITH_RETURN_VALUE)) {
            return;
        }
    }
    MethodInfo* m = pickInvocable();
    if (m == nullptr) return;
    bool isStatic = (m->modifiers & 0x0008) != 0;
    bool isConstructor = m->name == "<init>";
    const ClassInfo* owner = nullptr;
    for (const ClassInfo& c : classes_) {
        if (c.id == m->classId) owner = &c;
    }
    proto::Command command = isConstructor ? proto::ClassType::NewInstance
                             : isStatic     ? (owner != nullptr && isInterface(*owner) ? proto::InterfaceType::InvokeMethod
                                                                                       : proto::ClassType::InvokeMethod)
                                            : proto::ObjectReference::InvokeInstance;
    if (rng_.chance(8)) {
        command = rng_.pick<proto::Command>({proto::ClassType::NewInstance, proto::ClassType::InvokeMethod,
                                            proto::InterfaceType::InvokeMethod, proto::ObjectReference::InvokeInstance});
    }
    std::uint64_t classId = rng_.chance(88) ? m->classId : anyClass();
    std::uint64_t instance = 0;
    if (command.set == proto::ObjectReference::InvokeInstance.set) {
        std::vector<std::uint64_t> fit;
        for (const ObjectInfo& o : objects_) {
            bool pure = o.type == "LSessionTarget$Pure;";
            if ((m->className == "LSessionTarget$Pure;" || m->className == "LSessionTarget$Shape;") ? pure
                : m->className == "Ljava/lang/String;"                                           ? o.tag == 's'
                                                                                                  : true) {
                fit.push_back(o.id);
            }
        }
        instance = !fit.empty() && rng_.chance(85) ? rng_.pick(fit) : anyObject();
    }
    std::vector<std::string> params = parameters(m->signature);
    std::vector<Value> args;
    for (const std::string& p : params) args.push_back(valueFor(p));
    if (rng_.chance(6) && !args.empty()) args.pop_back();
    if (rng_.chance(6)) args.push_back(anyValue());
    if (rng_.chance(6) && !args.empty()) args[rng_.below(args.size())] = anyValue();
    for (std::size_t i = 0; i < args.size() && i < params.size(); ++i) {
        if (args[i].tag == 'L' && params[i] == "Ljava/lang/String;") args[i].tag = 's';
    }
    std::int32_t options = rng_.chance(90) ? static_cast<std::int32_t>(rng_.below(4)) : rng_.edgeInt();
    Writer w;
    if (command.set == proto::ObjectReference::InvokeInstance.set) {
        w.writeObjectId(instance).writeObjectId(thread).writeReferenceTypeId(classId);
    } else {
        w.writeReferenceTypeId(classId).writeObjectId(thread);
    }
    w.writeMethodId(m->id).writeInt(static_cast<std::int32_t>(args.size()));
    for (const Value& v : args) w.writeValue(v);
    w.writeInt(options);
    std::optional<Packet> reply = fire(command, w.take(), m->className + "." + m->name + m->signature + " options " +
                                                              std::to_string(options), Millis(800));
    (void)reply;
}

void Fuzzer::breakAndInvoke() {
    Location at = anyLocation(true);
    std::uint8_t policy = static_cast<std::uint8_t>(rng_.chance(75) ? SuspendPolicy::EVENT_THREAD : SuspendPolicy::ALL);
    std::vector<Modifier> modifiers = {Modifier::locationOnly(at), Modifier::countOf(1)};
    std::optional<Packet> reply = fire(proto::EventRequest::Set,
                                       dremwire::encodeEventRequest(EventKind::BREAKPOINT, static_cast<SuspendPolicy>(policy), modifiers),
                                       "breakpoint to invoke at");
    if (!reply || reply->errorCode != 0) return;
    std::int32_t request = Reader(reply->data).readInt();
    note("  request " + std::to_string(request));
    sessionRequests_.insert(request);
    requests_.push_back(Request{EventKind::BREAKPOINT, request, false});
    std::uint64_t thread = 0;
    for (int i = 0; i < 10 && thread == 0; ++i) {
        waitEvents(Millis(50));
        for (const auto& [t, s] : stopped_) {
            if (s.request == request) thread = t;
        }
    }
    if (thread == 0) return;
    for (std::uint64_t n = rng_.between(1, 3); n > 0; --n) invoke(thread);
    if (isFodderThread(thread)) {
        // Stopped in the fodder's own code: where its frames may be changed.
        frames(thread);
        for (std::uint64_t n = rng_.between(1, 3); n > 0; --n) {
            std::vector<FrameInfo> own;
            for (const FrameInfo& f : frames_) {
                if (f.thread == thread) own.push_back(f);
            }
            changeFodder(thread, own);
        }
    } else if (rng_.chance(30)) {
        frames(thread);
    }
    if (rng_.chance(80)) resumeSome();
}

void Fuzzer::stepWalk() {
    std::uint64_t thread = stoppedThread();
    if (thread == 0) {
        std::vector<std::uint64_t> pool;
        for (const ThreadInfo& t : threads_) {
            if (t.role == Role::victim || t.role == Role::fodder) pool.push_back(t.id);
        }
        if (pool.empty()) return;
        thread = rng_.pick(pool);
        fire(proto::ThreadReference::Suspend, Writer().writeObjectId(thread).take(), "to step");
    }
    std::vector<Modifier> modifiers = {Modifier::step(thread, static_cast<proto::StepSize>(rng_.below(2)),
                                                      static_cast<proto::StepDepth>(rng_.below(3)))};
    if (rng_.chance(40)) modifiers.push_back(Modifier::classExclude(rng_.pick<std::string>({"*Object", "*Factory", "*Impl"})));
    if (rng_.chance(20)) modifiers.push_back(Modifier::countOf(static_cast<std::int32_t>(rng_.between(1, 3))));
    if (rng_.chance(10)) modifiers.push_back(Modifier::threadOnly(anyThread()));
    std::uint8_t policy = static_cast<std::uint8_t>(rng_.weighted({15, 70, 15}));
    std::optional<Packet> reply = fire(proto::EventRequest::Set,
                                       dremwire::encodeEventRequest(EventKind::SINGLE_STEP, static_cast<SuspendPolicy>(policy), modifiers),
                                       "step");
    if (!reply || reply->errorCode != 0) {
        resumeSome();
        return;
    }
    std::int32_t request = Reader(reply->data).readInt();
    note("  request " + std::to_string(request));
    sessionRequests_.insert(request);
    requests_.push_back(Request{EventKind::SINGLE_STEP, request, true});
    for (std::uint64_t n = rng_.between(1, 6); n > 0; --n) {
        if (policy == static_cast<std::uint8_t>(SuspendPolicy::ALL)) {
            fire(proto::VirtualMachine::Resume, {}, "");
            stopped_.clear();
            allStops_ = 0;
        } else {
            fire(proto::ThreadReference::Resume, Writer().writeObjectId(thread).take(), "");
            stopped_.erase(thread);
        }
        waitEvents(Millis(100));
        if (stopped_.count(thread) != 0) {
            if (rng_.chance(30)) frames(thread);
            if (rng_.chance(15)) invoke(thread);
        }
    }
    if (rng_.chance(70)) {
        fire(proto::EventRequest::Clear,
             Writer().writeByte(static_cast<std::uint8_t>(EventKind::SINGLE_STEP)).writeInt(request).take(), "step");
        requests_.erase(std::remove_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.id == request; }),
                        requests_.end());
    }
}

void Fuzzer::watchBurst() {
    EventKind kind = rng_.chance(50) ? EventKind::FIELD_ACCESS : EventKind::FIELD_MODIFICATION;
    std::vector<const FieldInfo*> pool;
    for (const FieldInfo& f : fields_) pool.push_back(&f);
    if (pool.empty()) return;
    const FieldInfo* f = rng_.pick(pool);
    std::vector<Modifier> modifiers = {Modifier::fieldOnly(f->classId, f->id)};
    if (rng_.chance(60)) modifiers.push_back(Modifier::countOf(static_cast<std::int32_t>(rng_.between(1, 20))));
    if (rng_.chance(15)) modifiers.push_back(Modifier::instanceOnly(anyObject()));
    if (rng_.chance(15)) modifiers.push_back(Modifier::classOnly(anyClass()));
    if (rng_.chance(15) && !options_.avoidKnownFaults) modifiers.push_back(Modifier::threadOnly(anyThread()));
    std::uint8_t policy = static_cast<std::uint8_t>(rng_.weighted({50, 35, 15}));
    std::optional<Packet> reply = fire(proto::EventRequest::Set,
                                       dremwire::encodeEventRequest(kind, static_cast<SuspendPolicy>(policy), modifiers),
                                       std::string(proto::eventKindName(kind)) + " of " + f->name);
    if (!reply || reply->errorCode != 0) return;
    std::int32_t request = Reader(reply->data).readInt();
    note("  request " + std::to_string(request));
    sessionRequests_.insert(request);
    requests_.push_back(Request{kind, request, false});
    waitEvents(Millis(rng_.between(20, 200)));
    if (rng_.chance(60)) resumeSome();
    if (rng_.chance(75)) {
        fire(proto::EventRequest::Clear, Writer().writeByte(static_cast<std::uint8_t>(kind)).writeInt(request).take(), "watch");
        requests_.erase(std::remove_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.id == request; }),
                        requests_.end());
    }
}

void Fuzzer::redefine() {
    std::vector<const ClassInfo*> fixture;
    for (const ClassInfo& c : classes_) {
        if (c.fixture && c.signature.size() > 2) {
            std::string name = c.signature.substr(1, c.signature.size() - 2);
            if (classBytes_.count(name) != 0) fixture.push_back(&c);
        }
    }
    auto bytesOf = [&](const ClassInfo* c) { return classBytes_[c->signature.substr(1, c->signature.size() - 2)]; };
    Writer w;
    std::string what;
    switch (rng_.below(8)) {
        case 0:
        case 1: {
            // The very bytes the class has: nothing changes but the agent's bookkeeping.
            if (fixture.empty()) return;
            const ClassInfo* c = rng_.pick(fixture);
            Bytes b = bytesOf(c);
            w.writeInt(1).writeReferenceTypeId(c->id).writeInt(static_cast<std::int32_t>(b.size())).writeBytes(b);
            what = "the same bytes of " + c->signature;
            break;
        }
        case 2: {
            // Near-valid bytes of a fodder class: what is wrong is refused.
            std::vector<const ClassInfo*> fodder;
            for (const ClassInfo* c : fixture) {
                if (c->fodder) fodder.push_back(c);
            }
            if (fodder.empty()) return;
            const ClassInfo* c = rng_.pick(fodder);
            Bytes b = bytesOf(c);
            switch (rng_.below(5)) {
                case 0: b[rng_.below(8)] ^= 0x10; what = "a changed header"; break;
                case 1: b.resize(rng_.below(b.size())); what = "cut short"; break;
                case 2: b.push_back(0); b.push_back(0xca); what = "with bytes after the end"; break;
                case 3: b[6] = 0; b[7] = 99; what = "version 99"; break;
                default: b[rng_.between(10, static_cast<std::int64_t>(b.size()) - 1)] ^= static_cast<std::uint8_t>(rng_.bits()); what = "a byte changed"; break;
            }
            w.writeInt(1).writeReferenceTypeId(c->id).writeInt(static_cast<std::int32_t>(b.size())).writeBytes(b);
            what += " of " + c->signature;
            break;
        }
        case 3: {
            // Bytes of another class.
            if (fixture.size() < 2) return;
            const ClassInfo* c = rng_.pick(fixture);
            const ClassInfo* other = rng_.pick(fixture);
            Bytes b = bytesOf(other);
            w.writeInt(1).writeReferenceTypeId(c->id).writeInt(static_cast<std::int32_t>(b.size())).writeBytes(b);
            what = other->signature + " for " + c->signature;
            break;
        }
        case 4: {
            Bytes b;
            for (std::uint64_t n = rng_.between(1, 300); n > 0; --n) b.push_back(static_cast<std::uint8_t>(rng_.bits()));
            if (rng_.chance(50) && b.size() >= 4) b[0] = 0xca, b[1] = 0xfe, b[2] = 0xba, b[3] = 0xbe;
            w.writeInt(1).writeReferenceTypeId(anyClass()).writeInt(static_cast<std::int32_t>(b.size())).writeBytes(b);
            what = "garbage";
            break;
        }
        case 5: {
            std::int32_t count = rng_.pick<std::int32_t>({0, -1, INT32_MIN, 2, 1000});
            w.writeInt(count).writeReferenceTypeId(anyClass()).writeInt(rng_.pick<std::int32_t>({0, -1, 4, INT32_MAX}));
            w.writeBytes(Bytes{0xca, 0xfe, 0xba, 0xbe});
            what = "count " + std::to_string(count);
            break;
        }
        default: {
            // One good class and one bad in a single command.
            if (fixture.empty()) return;
            const ClassInfo* c = rng_.pick(fixture);
            Bytes b = bytesOf(c);
            w.writeInt(2).writeReferenceTypeId(c->id).writeInt(static_cast<std::int32_t>(b.size())).writeBytes(b);
            w.writeReferenceTypeId(anyClass()).writeInt(3).writeBytes(Bytes{1, 2, 3});
            what = "the same bytes of " + c->signature + " and garbage";
            break;
        }
    }
    fire(proto::VirtualMachine::RedefineClasses, w.take(), what);
}

void Fuzzer::disposeObjects() {
    std::int32_t n = static_cast<std::int32_t>(rng_.between(1, 4));
    Writer w;
    w.writeInt(rng_.chance(92) ? n : rng_.pick<std::int32_t>({n + 1, -1, INT32_MAX}));
    std::string what;
    for (std::int32_t i = 0; i < n; ++i) {
        std::uint64_t id = anyObject();
        // More uses than an identifier has ends the process by design:
        // never more than one.
        std::int32_t uses = rng_.chance(85) ? 1 : rng_.pick<std::int32_t>({0, -1, INT32_MIN});
        w.writeObjectId(id).writeInt(uses);
        if (uses == 1) stale_.push_back(id);
        what += std::to_string(uses) + " ";
    }
    fire(proto::VirtualMachine::DisposeObjects, w.take(), what);
}

}  // namespace sessionfuzz
