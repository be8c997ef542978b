// What the fuzzer learns at the start of each session: identifiers of every
// kind, each sorted by what it names so that a seed picks the same things
// whatever numbers the agent hands out.
#include <algorithm>

#include "fuzzer.h"

namespace sessionfuzz {
namespace {

// The fixture's classes: the fuzzer may write into and redefine the fodder
// ones with changed bytes, and may invoke the methods of the pure ones.
struct FixtureClass {
    const char* signature;
    bool fodder;
};
constexpr FixtureClass kFixture[] = {
    {"LSessionTarget;", false},           {"LSessionTarget$Calculator;", false},
    {"LSessionTarget$Thrower;", false},   {"LSessionTarget$Oops;", false},
    {"LSessionTarget$Runner;", false},    {"LSessionTarget$Baton;", false},
    {"LSessionTarget$Fields;", false},    {"LSessionTarget$Spawner;", false},
    {"LSessionTarget$Loader;", false},    {"LSessionTarget$Library;", false},
    {"LSessionTarget$Loadee;", false},    {"LSessionTarget$Answer;", false},
    {"LSessionTarget$Victim;", false},    {"LSessionTarget$OwnLoader;", false},
    {"LSessionTarget$Pure;", false},      {"LSessionTarget$Shape;", false},
    {"LSessionTarget$Fodder;", true},     {"LSessionTarget$Box;", true},
};

// Classes of the runtime that every program uses, for inspection, watches
// and a few pure calls; never written into.
constexpr const char* kRuntime[] = {
    "Ljava/lang/Object;",     "Ljava/lang/String;",       "Ljava/lang/Thread;",  "Ljava/lang/Integer;",
    "Ljava/lang/Math;",       "Ljava/util/HashMap;",      "Ljava/lang/Class;",   "Ljava/lang/Runnable;",
    "Ljava/lang/Throwable;",  "Ljava/lang/StringBuilder;", "Ljava/io/File;",     "Ljava/lang/ThreadGroup;",
    "Ljava/lang/ClassLoader;", "Ljava/lang/IllegalStateException;",
    "[I",                     "[Ljava/lang/String;",      "[J",                  "[Z",
    "[[D",                    "[Ljava/lang/Object;",      "[B",                  "[C",
};

// Methods of the runtime's classes that read and change nothing.
constexpr const char* kPureRuntime[] = {
    "Ljava/lang/Object;.toString()Ljava/lang/String;", "Ljava/lang/Object;.hashCode()I",
    "Ljava/lang/Object;.getClass()Ljava/lang/Class;",  "Ljava/lang/String;.length()I",
    "Ljava/lang/String;.valueOf(I)Ljava/lang/String;", "Ljava/lang/Integer;.valueOf(I)Ljava/lang/Integer;",
    "Ljava/lang/Math;.max(II)I",                       "Ljava/lang/Thread;.currentThread()Ljava/lang/Thread;",
    "Ljava/lang/String;.isEmpty()Z",
};

bool pureRuntime(const std::string& classSig, const MethodInfo& m) {
    std::string key = classSig + "." + m.name + m.signature;
    return std::any_of(std::begin(kPureRuntime), std::end(kPureRuntime), [&](const char* k) { return key == k; });
}

// Bytes of each JVM instruction by opcode; 0 where the length depends on
// the operands (tableswitch, lookupswitch, wide) or the opcode is unused.
constexpr std::uint8_t kOpcodeLength[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x00
    2, 3, 2, 3, 3, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1,  // 0x10
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x20
    1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1,  // 0x30
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x40
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x50
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x60
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x70
    1, 1, 1, 1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // 0x80
    1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 3, 3,  // 0x90
    3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 0, 0, 1, 1, 1, 1,  // 0xa0
    1, 1, 3, 3, 3, 3, 3, 3, 3, 5, 5, 3, 2, 3, 1, 1,  // 0xb0
    3, 3, 1, 1, 0, 4, 3, 3, 5, 5, 0, 0, 0, 0, 0, 0,  // 0xc0
};

// Where each instruction of the bytecodes starts.
std::vector<std::uint64_t> instructionStarts(const Bytes& code) {
    std::vector<std::uint64_t> starts;
    std::size_t at = 0;
    auto u4 = [&](std::size_t p) -> std::int64_t {
        if (p + 4 > code.size()) return -1;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(code[p]) << 24 | code[p + 1] << 16 |
                                         code[p + 2] << 8 | code[p + 3]);
    };
    while (at < code.size()) {
        starts.push_back(at);
        std::uint8_t op = code[at];
        std::size_t length = kOpcodeLength[op];
        if (op == 0xaa || op == 0xab) {  // tableswitch, lookupswitch: padded to 4, then their tables
            std::size_t p = (at + 4) & ~std::size_t{3};
            if (op == 0xaa) {
                if (p + 12 > code.size()) break;
                std::int64_t low = u4(p + 4), high = u4(p + 8);
                length = p - at + 12 + 4 * static_cast<std::size_t>(std::max<std::int64_t>(0, high - low + 1));
            } else {
                if (p + 8 > code.size()) break;
                std::int64_t pairs = u4(p + 4);
                if (pairs < 0) break;
                length = p - at + 8 + 8 * static_cast<std::size_t>(pairs);
            }
        } else if (op == 0xc4) {  // wide
            length = at + 1 < code.size() && code[at + 1] == 0x84 ? 6 : 4;
        }
        if (length == 0) break;
        at += length;
    }
    return starts;
}

}  // namespace

std::vector<std::uint64_t> Fuzzer::idList(const Packet& reply) {
    std::vector<std::uint64_t> out;
    if (reply.errorCode != 0) return out;
    Reader r(reply.data);
    std::int32_t n = r.readInt();
    for (std::int32_t i = 0; i < n && r.ok(); ++i) out.push_back(r.readObjectId());
    return out;
}

void Fuzzer::collectThreads() {
    std::vector<std::uint64_t> ids = idList(call(proto::VirtualMachine::GetAllThreads, {}));
    // The heap has the agent's own threads too, which no list shows.
    std::uint64_t threadClass = 0;
    for (const ClassInfo& c : classes_) {
        if (c.signature == "Ljava/lang/Thread;") threadClass = c.id;
    }
    std::vector<std::uint64_t> listed = ids;
    if (threadClass != 0) {
        Packet reply = call(proto::ReferenceType::Instances, Writer().writeReferenceTypeId(threadClass).writeInt(0).take());
        Reader r(reply.data);
        std::int32_t n = reply.errorCode == 0 ? r.readInt() : 0;
        for (std::int32_t i = 0; i < n && r.ok(); ++i) {
            r.readByte();
            std::uint64_t id = r.readObjectId();
            if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
        }
    }
    for (std::uint64_t id : ids) {
        Packet name = call(proto::ThreadReference::Name, Writer().writeObjectId(id).take());
        ThreadInfo t{id, "", Role::system};
        if (name.errorCode == proto::errorValue(proto::Error::INVALID_THREAD)) {
            t.role = Role::agent;
        } else if (name.errorCode == 0) {
            t.name = Reader(name.data).readString();
            bool isListed = std::find(listed.begin(), listed.end(), id) != listed.end();
            if (t.name.rfind("DREM", 0) == 0) {
                if (isListed) throw Found{"VirtualMachine AllThreads lists the agent's thread " + t.name};
                t.role = Role::agent;
            } else if (t.name.rfind("victim", 0) == 0) {
                t.role = Role::victim;
            } else if (t.name.rfind("fodder", 0) == 0) {
                t.role = Role::fodder;
            } else if (t.name == "main") {
                t.role = Role::main;
            } else if (!isListed) {
                t.role = Role::gone;  // not started, or ended
            }
        } else {
            continue;
        }
        threads_.push_back(t);
    }
    std::stable_sort(threads_.begin(), threads_.end(), [](const ThreadInfo& a, const ThreadInfo& b) {
        return a.role != b.role ? a.role < b.role : a.name < b.name;
    });
}

void Fuzzer::collectGroups(std::uint64_t group, int depth) {
    groups_.push_back(group);
    if (depth > 4) return;
    Packet reply = call(proto::ThreadGroupReference::Children, Writer().writeObjectId(group).take());
    if (reply.errorCode != 0) return;
    Reader r(reply.data);
    std::int32_t threads = r.readInt();
    for (std::int32_t i = 0; i < threads && r.ok(); ++i) r.readObjectId();
    std::int32_t children = r.readInt();
    std::vector<std::uint64_t> kids;
    for (std::int32_t i = 0; i < children && r.ok(); ++i) kids.push_back(r.readObjectId());
    for (std::uint64_t kid : kids) collectGroups(kid, depth + 1);
}

void Fuzzer::collectClass(const std::string& signature, bool fixture, bool fodder, bool members) {
    Packet reply = call(proto::VirtualMachine::ClassesForSignature, Writer().writeString(signature).take());
    if (reply.errorCode != 0) return;
    Reader r(reply.data);
    std::int32_t n = r.readInt();
    for (std::int32_t i = 0; i < n && r.ok(); ++i) {
        ClassInfo c;
        c.tag = r.readByte();
        c.id = r.readReferenceTypeId();
        r.readInt();
        c.signature = signature;
        c.fixture = fixture;
        c.fodder = fodder;
        if (std::any_of(classes_.begin(), classes_.end(), [&](const ClassInfo& k) { return k.id == c.id; })) continue;
        classes_.push_back(c);
        if (members) collectMembers(classes_.back());
        // Loadee is defined again and again by loaders of its own: one is enough.
        if (signature == "LSessionTarget$Loadee;") break;
    }
}

void Fuzzer::collectMembers(ClassInfo& c) {
    Packet methods = call(proto::ReferenceType::Methods, Writer().writeReferenceTypeId(c.id).take());
    if (methods.errorCode == 0) {
        Reader r(methods.data);
        std::int32_t n = r.readInt();
        for (std::int32_t i = 0; i < n && r.ok(); ++i) {
            MethodInfo m;
            m.classId = c.id;
            m.className = c.signature;
            m.id = r.readMethodId();
            m.name = r.readString();
            m.signature = r.readString();
            m.modifiers = r.readInt();
            m.fodder = c.fodder;
            bool abstractOrNative = (m.modifiers & (0x0400 | 0x0100)) != 0;
            if (c.signature == "LSessionTarget$Pure;" || c.signature == "LSessionTarget$Shape;") {
                m.invocable = m.name != "<clinit>";
            } else {
                m.invocable = pureRuntime(c.signature, m);
            }
            if (abstractOrNative) m.end = -1;
            methods_.push_back(m);
        }
    }
    Packet fields = call(proto::ReferenceType::Fields, Writer().writeReferenceTypeId(c.id).take());
    if (fields.errorCode == 0) {
        Reader r(fields.data);
        std::int32_t n = r.readInt();
        for (std::int32_t i = 0; i < n && r.ok(); ++i) {
            FieldInfo f;
            f.classId = c.id;
            f.id = r.readFieldId();
            f.name = r.readString();
            f.signature = r.readString();
            f.modifiers = r.readInt();
            f.fodder = c.fodder;
            fields_.push_back(f);
        }
    }
}

void Fuzzer::addObject(const Value& v, const std::string& type, bool fodder) {
    if (!proto::tag::isObject(v.tag) || v.bits == 0) return;
    if (std::any_of(objects_.begin(), objects_.end(), [&](const ObjectInfo& o) { return o.id == v.bits; })) return;
    objects_.push_back(ObjectInfo{v.bits, v.tag, type, fodder});
}

void Fuzzer::collectStatics(const ClassInfo& c) {
    for (const FieldInfo& f : fields_) {
        if (f.classId != c.id || !f.isStatic() || (f.signature[0] != 'L' && f.signature[0] != '[')) continue;
        Packet reply = call(proto::ReferenceType::GetValues,
                            Writer().writeReferenceTypeId(c.id).writeInt(1).writeFieldId(f.id).take());
        if (reply.errorCode != 0) continue;
        Reader r(reply.data);
        r.readInt();
        Value v = r.readValue();
        if (c.signature == "LSessionTarget$Pure;" && f.name == "bomb") throwable_ = v.bits;
        addObject(v, f.signature, c.fodder);
        // The elements of the fodder's arrays are fodder too.
        if (c.fodder && v.tag == '[' && f.signature.size() > 1 && (f.signature[1] == 'L')) {
            Packet elements = call(proto::ArrayReference::GetValues, Writer().writeObjectId(v.bits).writeInt(0).writeInt(-1).take());
            if (elements.errorCode != 0) continue;
            Reader e(elements.data);
            e.readByte();
            std::int32_t n = e.readInt();
            for (std::int32_t i = 0; i < n && e.ok(); ++i) {
                Value element = e.readValue();
                addObject(element, f.signature.substr(1), f.signature == "[LSessionTarget$Box;");
            }
        }
    }
}

void Fuzzer::collectObjects() {
    for (const ClassInfo& c : std::vector<ClassInfo>(classes_)) {
        if (c.fixture) collectStatics(c);
        // Class objects, loaders and modules of a few classes.
        if (c.fixture || rng_.chance(30)) {
            Packet object = call(proto::ReferenceType::ClassObject, Writer().writeReferenceTypeId(c.id).take());
            if (object.errorCode == 0) addObject(Value::ofObject('c', Reader(object.data).readObjectId()), "Ljava/lang/Class;", false);
            Packet loader = call(proto::ReferenceType::GetClassLoader, Writer().writeReferenceTypeId(c.id).take());
            std::uint64_t l = loader.errorCode == 0 ? Reader(loader.data).readObjectId() : 0;
            if (l != 0 && std::find(loaders_.begin(), loaders_.end(), l) == loaders_.end()) loaders_.push_back(l);
            Packet module = call(proto::ReferenceType::GetModule, Writer().writeReferenceTypeId(c.id).take());
            std::uint64_t m = module.errorCode == 0 ? Reader(module.data).readObjectId() : 0;
            if (m != 0 && std::find(modules_.begin(), modules_.end(), m) == modules_.end()) modules_.push_back(m);
        }
    }
    // Instances the heap holds: the victims' own objects, loaders of Loadee.
    for (const char* signature : {"LSessionTarget$Calculator;", "LSessionTarget$Baton;", "LSessionTarget$OwnLoader;",
                                  "LSessionTarget$Pure;", "LSessionTarget$Box;"}) {
        for (const ClassInfo& c : std::vector<ClassInfo>(classes_)) {
            if (c.signature != signature) continue;
            Packet reply = call(proto::ReferenceType::Instances, Writer().writeReferenceTypeId(c.id).writeInt(3).take());
            if (reply.errorCode != 0) continue;
            Reader r(reply.data);
            std::int32_t n = r.readInt();
            for (std::int32_t i = 0; i < n && r.ok(); ++i) {
                std::uint8_t tag = r.readByte();
                std::uint64_t id = r.readObjectId();
                addObject(Value::ofObject(tag, id), signature, c.fodder);
                if (tag == 'l') loaders_.push_back(id);
            }
        }
    }
    // Objects of the fuzzer's own: strings and arrays no one else holds.
    for (int i = 0; i < 3; ++i) {
        Packet s = call(proto::VirtualMachine::CreateString, Writer().writeString(text()).take());
        if (s.errorCode == 0) addObject(Value::ofObject('s', Reader(s.data).readObjectId()), "Ljava/lang/String;", false);
    }
    for (const ClassInfo& c : std::vector<ClassInfo>(classes_)) {
        if (c.tag != static_cast<std::uint8_t>(proto::TypeTag::ARRAY)) continue;
        Packet a = call(proto::ArrayType::NewInstance, Writer().writeReferenceTypeId(c.id).writeInt(rng_.between(0, 6)).take());
        if (a.errorCode != 0) continue;
        Reader r(a.data);
        std::uint8_t tag = r.readByte();
        addObject(Value::ofObject(tag, r.readObjectId()), c.signature, true);
    }
    Packet modules = call(proto::VirtualMachine::AllModules, {});
    std::vector<std::uint64_t> all = idList(modules);
    for (int i = 0; i < 4 && !all.empty(); ++i) modules_.push_back(rng_.pick(all));
    for (const ThreadInfo& t : threads_) addObject(Value::ofObject('t', t.id), "Ljava/lang/Thread;", false);
}

void Fuzzer::collect() {
    threads_.clear();
    groups_.clear();
    classes_.clear();
    methods_.clear();
    fields_.clear();
    objects_.clear();
    loaders_.clear();
    modules_.clear();
    frames_.clear();
    stale_.clear();
    throwable_ = 0;
    // Conditions belong to the session that defined them.
    staleConditions_.insert(staleConditions_.end(), conditions_.begin(), conditions_.end());
    conditions_.clear();

    Packet sizes = call(proto::VirtualMachine::IDSizes, {});
    Reader r(sizes.data);
    for (int i = 0; i < 5; ++i) {
        if (r.readInt() != 8) throw Found{"IDSizes answers a size other than 8"};
    }
    for (const FixtureClass& c : kFixture) collectClass(c.signature, true, c.fodder, true);
    for (const char* signature : kRuntime) collectClass(signature, false, false, true);
    // A few classes of every kind beyond those.
    Packet all = call(proto::VirtualMachine::AllClasses, {});
    if (all.errorCode == 0) {
        Reader a(all.data);
        std::int32_t n = a.readInt();
        std::vector<ClassInfo> every;
        for (std::int32_t i = 0; i < n && a.ok(); ++i) {
            ClassInfo c;
            c.tag = a.readByte();
            c.id = a.readReferenceTypeId();
            c.signature = a.readString();
            a.readInt();
            every.push_back(c);
        }
        std::sort(every.begin(), every.end(), [](const ClassInfo& x, const ClassInfo& y) { return x.signature < y.signature; });
        for (int i = 0; i < 24 && !every.empty(); ++i) {
            const ClassInfo& c = rng_.pick(every);
            if (std::none_of(classes_.begin(), classes_.end(), [&](const ClassInfo& k) { return k.id == c.id; })) {
                classes_.push_back(c);
            }
        }
    }
    for (const ClassInfo& c : classes_) {
        if (c.signature == "LSessionTarget$Pure;") pureClass_ = c.id;
        if (c.signature == "LSessionTarget$Shape;") shapeClass_ = c.id;
    }
    collectThreads();
    for (std::uint64_t g : idList(call(proto::VirtualMachine::TopLevelThreadGroups, {}))) collectGroups(g, 0);
    collectObjects();
    note("collected " + std::to_string(threads_.size()) + " threads, " + std::to_string(classes_.size()) +
         " classes, " + std::to_string(methods_.size()) + " methods, " + std::to_string(fields_.size()) + " fields, " +
         std::to_string(objects_.size()) + " objects");
}

void Fuzzer::detail(MethodInfo& m) {
    if (m.detailed) return;
    m.detailed = true;
    Bytes body = Writer().writeReferenceTypeId(m.classId).writeMethodId(m.id).take();
    Packet lines = call(proto::Method::LineTable, body);
    if (lines.errorCode == 0) {
        Reader r(lines.data);
        r.readLong();
        m.end = r.readLong();
        std::int32_t n = r.readInt();
        for (std::int32_t i = 0; i < n && r.ok(); ++i) {
            LineInfo l;
            l.index = static_cast<std::uint64_t>(r.readLong());
            l.line = r.readInt();
            m.lines.push_back(l);
        }
    }
    Packet variables = call(proto::Method::VariableTable, body);
    if (variables.errorCode == 0) {
        Reader r(variables.data);
        r.readInt();
        std::int32_t n = r.readInt();
        for (std::int32_t i = 0; i < n && r.ok(); ++i) {
            VariableInfo v;
            v.start = static_cast<std::uint64_t>(r.readLong());
            v.name = r.readString();
            v.signature = r.readString();
            v.length = r.readInt();
            v.slot = r.readInt();
            m.variables.push_back(v);
        }
    }
    Packet code = call(proto::Method::Bytecodes, body);
    if (code.errorCode == 0) {
        Reader r(code.data);
        std::int32_t n = r.readInt();
        Bytes bytes = r.readBytes(static_cast<std::size_t>(std::max(0, n)));
        m.starts = instructionStarts(bytes);
    }
}

}  // namespace sessionfuzz
