// Malformed input and identifiers of every kind for the type command sets:
// each command cut short at every byte, and each identifier it takes given
// as none, unknown, disposed and of the wrong kind, gets its error, changes
// nothing, and leaves no memory block, object identifier or JNI reference
// behind (the LeakProbe figures).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "debuggee.h"
#include "dremwire/codec.h"
#include "malformed.h"

namespace {

using namespace drem_test;
using dremwire::Packet;
using dremwire::Reader;
using dremwire::Value;
using dremwire::Writer;
namespace proto = dremproto;

constexpr uint16_t code(proto::Error e) { return proto::errorValue(e); }
constexpr uint16_t kInvalidClass = code(proto::Error::INVALID_CLASS);
constexpr uint16_t kInvalidFieldId = code(proto::Error::INVALID_FIELDID);
constexpr uint16_t kInvalidMethodId = code(proto::Error::INVALID_METHODID);
constexpr uint16_t kInvalidModule = code(proto::Error::INVALID_MODULE);
constexpr uint16_t kInvalidClassLoader = code(proto::Error::INVALID_CLASS_LOADER);
constexpr uint16_t kTypeMismatch = code(proto::Error::TYPE_MISMATCH);
constexpr uint16_t kAbsentInformation = code(proto::Error::ABSENT_INFORMATION);
constexpr uint16_t kOutOfMemory = code(proto::Error::OUT_OF_MEMORY);

constexpr uint64_t kUnknown = 424242;

struct Case {
    std::string what;
    proto::Command command;
    Bytes data;
    uint16_t error;
    bool madeObject = false;  // the reply's tag and identifier name a new object, given back after
};

// The identifiers the cases are made of, taken once per debuggee.
struct Ids {
    uint64_t kinds = 0;       // FieldKinds
    uint64_t sub = 0;         // FieldKinds$Sub, of which one instance is held
    uint64_t constants = 0;   // FieldKinds$Constants
    uint64_t ints = 0;        // [I
    uint64_t strings = 0;     // [Ljava/lang/String;
    uint64_t disposedClass = 0;
    uint64_t own = 0;         // FieldKinds.own, an instance field
    uint64_t shared = 0;      // FieldKinds.shared, static int
    uint64_t label = 0;       // FieldKinds.label, static String
    uint64_t counts = 0;      // FieldKinds.counts, static int[]
    uint64_t limit = 0;       // FieldKinds$Constants.LIMIT
    uint64_t elsewhere = 0;   // FieldKinds$Other.elsewhere
    uint64_t twice = 0;       // FieldKinds.twice(I)I
    uint64_t text = 0;        // a string
    uint64_t disposed = 0;    // a string given back
    uint64_t thread = 0;
    uint64_t loader = 0;      // FieldKinds's loader
    uint64_t module = 0;      // java.base
};

class MalformedTypes : public Malformed {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_TEST_LIBRARY, "transport=netwire,server=y,suspend=y,address=0", "TypesProbe",
                             {DREM_TEST_LIBRARY}, {}, 0};
    }

    void SetUp() override {
        Malformed::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        ids_.kinds = classOf("LFieldKinds;");
        ids_.sub = classOf("LFieldKinds$Sub;");
        ids_.constants = classOf("LFieldKinds$Constants;");
        ids_.ints = classOf("[I");
        ids_.strings = classOf("[Ljava/lang/String;");
        ids_.disposedClass = classOf("Ljava/lang/Runnable;");
        dispose(ids_.disposedClass);
        ids_.own = memberOf(proto::ReferenceType::Fields, ids_.kinds, "own");
        ids_.shared = memberOf(proto::ReferenceType::Fields, ids_.kinds, "shared");
        ids_.label = memberOf(proto::ReferenceType::Fields, ids_.kinds, "label");
        ids_.counts = memberOf(proto::ReferenceType::Fields, ids_.kinds, "counts");
        ids_.limit = memberOf(proto::ReferenceType::Fields, ids_.constants, "LIMIT");
        ids_.elsewhere = memberOf(proto::ReferenceType::Fields, classOf("LFieldKinds$Other;"), "elsewhere");
        ids_.twice = memberOf(proto::ReferenceType::Methods, ids_.kinds, "twice");
        ids_.text = Reader(command(1, 11, Writer().writeString("held").take()).data).readObjectId();
        ids_.disposed = Reader(command(1, 11, Writer().writeString("given back").take()).data).readObjectId();
        dispose(ids_.disposed);
        Packet threads = command(1, 4);
        Reader t(threads.data);
        ASSERT_GE(t.readInt(), 1);
        ids_.thread = t.readObjectId();
        ids_.loader = Reader(command(2, 2, Writer().writeReferenceTypeId(ids_.kinds).take()).data).readObjectId();
        ids_.module =
            Reader(command(2, 19, Writer().writeReferenceTypeId(classOf("Ljava/lang/String;")).take()).data).readObjectId();
        ASSERT_NE(ids_.loader, 0u);
        ASSERT_NE(ids_.module, 0u);
        // The label holds the string the debugger made, so that a refused
        // store shows in its value.
        ASSERT_EQ(setLabel(ids_.text), kNone);
    }

    uint64_t classOf(const std::string& signature) {
        Packet reply = command(1, 2, Writer().writeString(signature).take());
        Reader r(reply.data);
        EXPECT_EQ(r.readInt(), 1) << signature;
        r.readByte();
        return r.readReferenceTypeId();
    }

    // A field or method of the class by name (the entries have one layout).
    uint64_t memberOf(const proto::Command& list, uint64_t classId, const std::string& name) {
        Packet reply = command(list.set, list.number, Writer().writeReferenceTypeId(classId).take());
        Reader r(reply.data);
        for (int32_t n = r.readInt(); n > 0 && r.ok(); --n) {
            uint64_t id = r.readFieldId();
            std::string found = r.readString();
            r.readString();
            r.readInt();
            if (found == name) return id;
        }
        ADD_FAILURE() << "no member " << name;
        return 0;
    }

    void dispose(uint64_t id) {
        EXPECT_EQ(command(1, 14, Writer().writeInt(1).writeObjectId(id).writeInt(1).take()).errorCode, kNone);
    }

    uint16_t setLabel(uint64_t value) {
        return command(3, 2, Writer().writeReferenceTypeId(ids_.kinds).writeInt(1).writeFieldId(ids_.label)
                                 .writeObjectId(value).take())
            .errorCode;
    }

    Value staticValue(uint64_t field) {
        Packet reply = command(2, 6, Writer().writeReferenceTypeId(ids_.kinds).writeInt(1).writeFieldId(field).take());
        Reader r(reply.data);
        EXPECT_EQ(r.readInt(), 1);
        return r.readValue();
    }

    std::vector<Case> cases() const;

    void run(const Case& c) {
        SCOPED_TRACE(c.what);
        Packet reply = command(c.command.set, c.command.number, c.data);
        EXPECT_EQ(reply.errorCode, c.error)
            << proto::errorName(static_cast<proto::Error>(reply.errorCode)) << " for " << c.command.setName << "."
            << c.command.name;
        if (c.error != kNone) {
            EXPECT_TRUE(reply.data.empty());
        } else if (c.madeObject) {
            Reader r(reply.data);
            r.readByte();
            dispose(r.readObjectId());
        }
    }

    Ids ids_;
};

// Writes the identifier of one kind or another in place of a command's
// first argument.
using Build = std::function<Bytes(uint64_t id)>;

std::vector<Case> MalformedTypes::cases() const {
    const Ids& k = ids_;
    std::vector<Case> out;
    auto add = [&](const std::string& what, const proto::Command& c, Bytes data, uint16_t error, bool made = false) {
        out.push_back({what, c, std::move(data), error, made});
    };
    // Every command whole, and cut short at every byte.
    auto whole = [&](const std::string& what, const proto::Command& c, Bytes data, uint16_t error, bool made = false) {
        for (size_t n = 0; n < data.size(); ++n) {
            add(what + " cut to " + std::to_string(n) + " bytes", c, Bytes(data.begin(), data.begin() + static_cast<long>(n)),
                kInternal);
        }
        add(what, c, std::move(data), error, made);
    };
    // A reference type argument given as none, unknown, given back and an object of another kind.
    auto typeIds = [&](const std::string& what, const proto::Command& c, const Build& build, uint16_t none) {
        add(what + " of no class", c, build(0), none);
        add(what + " of an unknown class", c, build(kUnknown), kInvalidObject);
        add(what + " of a class given back", c, build(k.disposedClass), kInvalidObject);
        add(what + " of a string", c, build(k.text), kInvalidClass);
        add(what + " of a thread", c, build(k.thread), kInvalidClass);
    };
    auto refType = [](uint64_t id) { return Writer().writeReferenceTypeId(id).take(); };

    // ReferenceType: the commands that take only the type, for a class and an array type.
    struct Plain {
        proto::Command command;
        uint16_t ofClass;
        uint16_t ofArray;
    };
    const Plain plain[] = {
        {proto::ReferenceType::Signature, kNone, kNone},
        {proto::ReferenceType::GetClassLoader, kNone, kNone},
        {proto::ReferenceType::Modifiers, kNone, kNone},
        {proto::ReferenceType::Fields, kNone, kNone},
        {proto::ReferenceType::Methods, kNone, kNone},
        {proto::ReferenceType::SourceFile, kNone, kAbsentInformation},
        {proto::ReferenceType::NestedTypes, kNone, kNone},
        {proto::ReferenceType::GetClassStatus, kNone, kNone},
        {proto::ReferenceType::Interfaces, kNone, kNone},
        {proto::ReferenceType::ClassObject, kNone, kNone},
        {proto::ReferenceType::SourceDebugExtension, kAbsentInformation, kAbsentInformation},
        {proto::ReferenceType::SignatureWithGeneric, kNone, kNone},
        {proto::ReferenceType::FieldsWithGeneric, kNone, kNone},
        {proto::ReferenceType::MethodsWithGeneric, kNone, kNone},
        {proto::ReferenceType::GetClassVersion, kNone, kAbsentInformation},
        {proto::ReferenceType::GetConstantPool, kNone, kAbsentInformation},
        {proto::ReferenceType::GetModule, kNone, kNone},
    };
    for (const Plain& p : plain) {
        std::string name(p.command.name);
        whole(name, p.command, refType(k.kinds), p.ofClass);
        add(name + " of an interface", p.command, refType(k.constants), p.ofClass);
        add(name + " of an array type", p.command, refType(k.ints), p.ofArray);
        typeIds(name, p.command, refType, kInvalidClass);
    }

    // ReferenceType GetValues: static fields only, of the class or its supertypes.
    auto values = [](uint64_t type, std::vector<uint64_t> fields) {
        Writer w;
        w.writeReferenceTypeId(type).writeInt(static_cast<int32_t>(fields.size()));
        for (uint64_t f : fields) w.writeFieldId(f);
        return w.take();
    };
    const auto& getValues = proto::ReferenceType::GetValues;
    whole("GetValues", getValues, values(k.kinds, {k.shared, k.label}), kNone);
    typeIds("GetValues", getValues, [&](uint64_t id) { return values(id, {k.shared}); }, kInvalidClass);
    add("GetValues of no fields", getValues, values(k.kinds, {}), kNone);
    add("GetValues of an inherited static field", getValues, values(k.sub, {k.shared, k.limit}), kNone);
    add("GetValues of an instance field", getValues, values(k.kinds, {k.own}), kInvalidFieldId);
    add("GetValues of another class's field", getValues, values(k.kinds, {k.elsewhere}), kInvalidFieldId);
    add("GetValues of a subclass's interface field", getValues, values(k.kinds, {k.limit}), kInvalidFieldId);
    add("GetValues of an array type", getValues, values(k.ints, {k.shared}), kInvalidFieldId);
    add("GetValues of no field", getValues, values(k.kinds, {0}), kInvalidFieldId);
    add("GetValues of an unknown field", getValues, values(k.kinds, {kUnknown}), kInvalidFieldId);
    add("GetValues of a method as a field", getValues, values(k.kinds, {k.twice}), kInvalidFieldId);
    add("GetValues with a bad second field", getValues, values(k.kinds, {k.shared, k.own}), kInvalidFieldId);
    add("GetValues of a negative count", getValues, Writer().writeReferenceTypeId(k.kinds).writeInt(-1).take(),
        kIllegalArgument);
    add("GetValues of more fields than sent", getValues,
        Writer().writeReferenceTypeId(k.kinds).writeInt(2).writeFieldId(k.shared).take(), kInternal);
    add("GetValues of a huge count", getValues, Writer().writeReferenceTypeId(k.kinds).writeInt(INT32_MAX).take(),
        kInternal);

    // ReferenceType Instances.
    const auto& instances = proto::ReferenceType::Instances;
    whole("Instances", instances, Writer().writeReferenceTypeId(k.sub).writeInt(0).take(), kNone);
    typeIds("Instances", instances, [](uint64_t id) { return Writer().writeReferenceTypeId(id).writeInt(0).take(); },
            kInvalidClass);
    add("Instances at most one", instances, Writer().writeReferenceTypeId(k.sub).writeInt(1).take(), kNone);
    add("Instances of a negative maximum", instances, Writer().writeReferenceTypeId(k.sub).writeInt(-1).take(),
        kIllegalArgument);

    // ClassType Superclass and SetValues.
    const auto& superclass = proto::ClassType::Superclass;
    whole("Superclass", superclass, refType(k.sub), kNone);
    add("Superclass of an interface", superclass, refType(k.constants), kNone);
    add("Superclass of an array type", superclass, refType(k.ints), kNone);
    typeIds("Superclass", superclass, refType, kInvalidClass);

    struct Entry {
        uint64_t field;
        Value value;
    };
    auto set = [](uint64_t type, std::vector<Entry> entries) {
        Writer w;
        w.writeReferenceTypeId(type).writeInt(static_cast<int32_t>(entries.size()));
        for (const Entry& e : entries) w.writeFieldId(e.field).writeUntaggedValue(e.value);
        return w.take();
    };
    auto obj = [](uint64_t id) { return Value::ofObject(proto::tag::object, id); };
    const auto& setValues = proto::ClassType::SetValues;
    // The values stored are those the fields hold already.
    whole("SetValues", setValues, set(k.kinds, {{k.shared, Value::ofInt(8)}, {k.label, obj(k.text)}}), kNone);
    typeIds("SetValues", setValues, [&](uint64_t id) { return set(id, {{k.shared, Value::ofInt(8)}}); },
            kInvalidClass);
    add("SetValues of no entries", setValues, set(k.kinds, {}), kNone);
    add("SetValues of an inherited field", setValues, set(k.sub, {{k.shared, Value::ofInt(8)}}), kNone);
    add("SetValues of an instance field", setValues, set(k.kinds, {{k.own, Value::ofInt(1)}}), kInvalidFieldId);
    add("SetValues of another class's field", setValues, set(k.kinds, {{k.elsewhere, Value::ofInt(1)}}),
        kInvalidFieldId);
    add("SetValues of an array type", setValues, set(k.ints, {{k.shared, Value::ofInt(8)}}), kInvalidFieldId);
    add("SetValues of no field", setValues, set(k.kinds, {{0, Value::ofInt(1)}}), kInvalidFieldId);
    add("SetValues of an unknown field", setValues, set(k.kinds, {{kUnknown, Value::ofInt(1)}}), kInvalidFieldId);
    add("SetValues of a thread as a string", setValues, set(k.kinds, {{k.label, obj(k.thread)}}), kTypeMismatch);
    add("SetValues of a loader as a string", setValues, set(k.kinds, {{k.label, obj(k.loader)}}), kTypeMismatch);
    add("SetValues of a class as a string", setValues, set(k.kinds, {{k.label, obj(k.kinds)}}), kTypeMismatch);
    add("SetValues of a string as an array", setValues, set(k.kinds, {{k.counts, obj(k.text)}}), kTypeMismatch);
    add("SetValues of an unknown object", setValues, set(k.kinds, {{k.label, obj(kUnknown)}}), kInvalidObject);
    add("SetValues of an object given back", setValues, set(k.kinds, {{k.label, obj(k.disposed)}}), kInvalidObject);
    add("SetValues after a stored entry", setValues,
        set(k.kinds, {{k.shared, Value::ofInt(8)}, {k.label, obj(k.thread)}}), kTypeMismatch);
    add("SetValues of a negative count", setValues, Writer().writeReferenceTypeId(k.kinds).writeInt(-1).take(),
        kIllegalArgument);
    add("SetValues of more entries than sent", setValues,
        Writer().writeReferenceTypeId(k.kinds).writeInt(3).writeFieldId(k.shared).take(), kInternal);
    add("SetValues of a huge count", setValues, Writer().writeReferenceTypeId(k.kinds).writeInt(INT32_MAX).take(),
        kInternal);
    add("SetValues of a value cut short", setValues,
        Writer().writeReferenceTypeId(k.kinds).writeInt(1).writeFieldId(k.shared).writeShort(0).take(), kInternal);

    // The invoke commands, as far as their reader decides: the invocations
    // themselves are the invoker's.
    auto invoke = [](uint64_t type, uint64_t thread, uint64_t method) {
        return Writer().writeReferenceTypeId(type).writeObjectId(thread).writeMethodId(method).writeInt(1)
            .writeValue(Value::ofInt(3)).writeInt(0).take();
    };
    for (const proto::Command& c : {proto::ClassType::InvokeMethod, proto::ClassType::NewInstance,
                                    proto::InterfaceType::InvokeMethod}) {
        std::string name = std::string(c.setName) + " " + std::string(c.name);
        Bytes full = invoke(k.kinds, k.thread, k.twice);
        for (size_t n = 0; n < full.size(); ++n) {
            add(name + " cut to " + std::to_string(n) + " bytes", c, Bytes(full.begin(), full.begin() + static_cast<long>(n)),
                kInternal);
        }
        add(name + " of an unknown class", c, invoke(kUnknown, k.thread, k.twice), kInvalidObject);
        add(name + " of a class given back", c, invoke(k.disposedClass, k.thread, k.twice), kInvalidObject);
        add(name + " of a string as its class", c, invoke(k.text, k.thread, k.twice), kInvalidClass);
        add(name + " in an unknown thread", c, invoke(k.kinds, kUnknown, k.twice), kInvalidObject);
        add(name + " in a string as its thread", c, invoke(k.kinds, k.text, k.twice), kInvalidThread);
        add(name + " of no method", c, invoke(k.kinds, k.thread, 0), kInvalidMethodId);
        add(name + " of an unknown method", c, invoke(k.kinds, k.thread, kUnknown), kInvalidMethodId);
        add(name + " of a field as a method", c, invoke(k.kinds, k.thread, k.shared), kInvalidMethodId);
    }

    // ArrayType NewInstance.
    const auto& newArray = proto::ArrayType::NewInstance;
    auto array = [](uint64_t type, int32_t length) { return Writer().writeReferenceTypeId(type).writeInt(length).take(); };
    whole("NewInstance", newArray, array(k.ints, 2), kNone, true);
    typeIds("NewInstance", newArray, [&](uint64_t id) { return array(id, 2); }, kInvalidClass);
    add("NewInstance of an object array", newArray, array(k.strings, 1), kNone, true);
    add("NewInstance of no elements", newArray, array(k.strings, 0), kNone, true);
    add("NewInstance of a class", newArray, array(k.kinds, 1), kInvalidClass);
    add("NewInstance of a negative length", newArray, array(k.ints, -1), kOutOfMemory);
    add("NewInstance of the most negative length", newArray, array(k.strings, INT32_MIN), kOutOfMemory);

    // ClassLoaderReference, ClassObjectReference, ModuleReference.
    auto object = [](uint64_t id) { return Writer().writeObjectId(id).take(); };
    struct ObjectCommand {
        proto::Command command;
        uint64_t valid;
        uint16_t none;  // for no object
        uint16_t unknown;
        uint16_t wrongKind;
    };
    const ObjectCommand objects[] = {
        // No loader is the bootstrap loader, whose list grows with every
        // class the virtual machine makes for itself: the type tests read it.
        {proto::ClassLoaderReference::VisibleClasses, k.loader, kNone, kInvalidObject, kInvalidClassLoader},
        {proto::ClassObjectReference::ReflectedType, k.kinds, kInvalidObject, kInvalidObject, kInvalidObject},
        {proto::ModuleReference::Name, k.module, kInvalidModule, kInvalidModule, kInvalidModule},
        {proto::ModuleReference::ClassLoader, k.module, kInvalidModule, kInvalidModule, kInvalidModule},
    };
    for (const ObjectCommand& c : objects) {
        std::string name = std::string(c.command.setName) + " " + std::string(c.command.name);
        whole(name, c.command, object(c.valid), kNone);
        if (c.command.set != proto::ClassLoaderReference::VisibleClasses.set) {
            add(name + " of none", c.command, object(0), c.none);
        }
        add(name + " of an unknown object", c.command, object(kUnknown), c.unknown);
        add(name + " of an object given back", c.command, object(k.disposed), c.unknown);
        add(name + " of a string", c.command, object(k.text), c.wrongKind);
        add(name + " of a thread", c.command, object(k.thread), c.wrongKind);
    }
    add("ReflectedType of an array type", proto::ClassObjectReference::ReflectedType, object(k.ints), kNone);
    add("ModuleReference Name of a class", proto::ModuleReference::Name, object(k.kinds), kInvalidModule);
    add("AllModules", proto::VirtualMachine::AllModules, {}, kNone);
    return out;
}

TEST_F(MalformedTypes, EachCommandGetsItsErrorAndNothingStaysBehind) {
    const std::vector<Case> all = cases();
    // The probe's first answer loads the classes its own code needs, which
    // the loaders' lists would show.  Two first rounds let lazily made state
    // settle: identifiers of the classes and objects the answers name, and
    // the classes the agent looks up on first use, which the system loader
    // lists once it found them.  Later rounds must leave the agent exactly
    // as they found it.
    settled();
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : all) run(c);
    }
    Figures baseline = settled();
    EXPECT_GE(baseline.blocks, 0) << "the test build counts no blocks";
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : all) run(c);
    }
    expectBackTo(baseline);
    // Nothing refused was stored.
    EXPECT_EQ(staticValue(ids_.label), Value::ofObject(proto::tag::string, ids_.text));
    EXPECT_EQ(staticValue(ids_.shared), Value::ofInt(8));
    EXPECT_EQ(command(1, 7).errorCode, kNone);
    exitWith(0);
}

// A store refused for its type leaves the field as it was, here a string
// the debugger does not know.
TEST_F(MalformedTypes, ARefusedStoreChangesNothing) {
    Value before = staticValue(ids_.counts);
    ASSERT_EQ(before.tag, proto::tag::array);
    Packet refused = command(3, 2, Writer().writeReferenceTypeId(ids_.kinds).writeInt(1).writeFieldId(ids_.counts)
                                       .writeObjectId(ids_.text).take());
    EXPECT_EQ(refused.errorCode, kTypeMismatch);
    EXPECT_EQ(staticValue(ids_.counts), before);
    // Null fits, and then the field holds null.
    EXPECT_EQ(command(3, 2, Writer().writeReferenceTypeId(ids_.kinds).writeInt(1).writeFieldId(ids_.counts)
                                .writeObjectId(0).take()).errorCode,
              kNone);
    EXPECT_EQ(staticValue(ids_.counts), Value::ofObject(proto::tag::object, 0));
    exitWith(0);
}

// A count of entries as large as the packet allows makes no frame of its
// size: each entry is stored in a frame of its own.  Every entry here is
// the field given twice over, so that all of them are stored.
TEST_F(MalformedTypes, AHugeCountOfStaticStoresIsStoredEntryByEntry) {
    constexpr std::int32_t kEntries = 70000;  // beyond what one local frame may hold
    Writer w;
    w.writeReferenceTypeId(ids_.kinds).writeInt(kEntries);
    for (std::int32_t i = 0; i < kEntries; ++i) w.writeFieldId(ids_.counts).writeObjectId(0);
    EXPECT_EQ(command(3, 2, w.take()).errorCode, kNone);
    EXPECT_EQ(staticValue(ids_.counts), Value::ofObject(proto::tag::object, 0));
    exitWith(0);
}

}  // namespace
