// The type command sets against a real JVM: a debugger stops the Types
// fixture in stop(), reads its classes, loaders, modules and static fields
// of every type, changes the static ones, and the fixture prints what it
// then sees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"

namespace {

using namespace drem_test;
using proto::EventKind;
using proto::SuspendPolicy;

// Error codes as raw 16-bit numbers, the form in which Packet.errorCode and the result of
// setStaticValues are compared below.
constexpr uint16_t kInvalidClass = proto::errorValue(proto::Error::INVALID_CLASS);
constexpr uint16_t kInvalidFieldId = proto::errorValue(proto::Error::INVALID_FIELDID);
constexpr uint16_t kTypeMismatch = proto::errorValue(proto::Error::TYPE_MISMATCH);
constexpr uint16_t kAbsentInformation = proto::errorValue(proto::Error::ABSENT_INFORMATION);
constexpr uint16_t kOutOfMemory = proto::errorValue(proto::Error::OUT_OF_MEMORY);

constexpr uint8_t kClassTag = static_cast<uint8_t>(proto::TypeTag::CLASS);
constexpr uint8_t kInterfaceTag = static_cast<uint8_t>(proto::TypeTag::INTERFACE);
constexpr uint8_t kArrayTag = static_cast<uint8_t>(proto::TypeTag::ARRAY);

// The bits are 1 verified, 2 prepared and 4 initialized, so 7 and 3 differ in the last alone. That
// bit tells Types, which is running, from Lazy, whose static initializer must not have run.
constexpr int32_t kStatusInitialized = 7;  // verified, prepared, initialized
constexpr int32_t kStatusLinked = 3;       // verified, prepared
// The top four bits of the 32-bit modifiers, above the 16 bits that class file access flags use.
// Modifiers arrive as signed integers, so they are cast to unsigned before the mask is applied.
constexpr uint32_t kSyntheticBits = 0xF0000000u;

// Reads a whole file into memory. A file that cannot be opened is recorded as a failure but does
// not stop the test: the result is then empty, so callers assert on its size before they index or
// send it.
std::vector<uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> classFile(const std::string& name) { return fileBytes(std::string(DREM_FIXTURES) + "/" + name + ".class"); }

// The UTF-8 entries of constant pool bytes as the class file format lays
// them out; false when the bytes do not hold exactly count - 1 slots.
bool poolStrings(const std::vector<uint8_t>& pool, int32_t count, std::set<std::string>& strings) {
    // Offset of the next unread byte. Each turn of the loop reads one tag, works out how many
    // bytes follow it and steps over them, so one wrong size would misread every later entry.
    size_t at = 0;
    // Two bytes, high byte first, as class files store them: 0x01 0x02 gives 258. It checks no
    // bounds itself, so p + 1 must be inside the pool before it is called.
    auto u2 = [&](size_t p) { return static_cast<size_t>(pool[p] << 8 | pool[p + 1]); };
    // Slot 0 is never stored in a class file, so the slots run from 1 to count - 1. A count of 0
    // or 1 reads nothing and is accepted for an empty pool alone.
    for (int32_t slot = 1; slot < count; ++slot) {
        if (at >= pool.size()) return false;
        uint8_t tag = pool[at++];
        size_t size = 0;
        switch (tag) {
            // A UTF-8 entry is a two-byte length and that many bytes. For "side" the bytes after
            // the tag are 0 4 s i d e: size becomes 6, and the text runs from at + 2 to at + 6.
            // The length itself is checked first, then the text, because both are read here.
            case 1:
                if (at + 2 > pool.size()) return false;
                size = 2 + u2(at);
                if (at + size > pool.size()) return false;
                strings.insert(std::string(pool.begin() + static_cast<long>(at) + 2, pool.begin() + static_cast<long>(at + size)));
                break;
            // The sizes here and below count the bytes after the tag. These entries hold one
            // two-byte value, mostly an index of another slot, and are skipped unread.
            case 7: case 8: case 16: case 19: case 20: size = 2; break;
            case 15: size = 3; break;
            case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18: size = 4; break;
            // A long or a double takes two slots though it is stored once, hence the extra step:
            // one in slot 2 is followed by slot 4. Without it the loop would look for an entry
            // that does not exist and run past the end.
            case 5: case 6: size = 8; ++slot; break;
            default: return false;
        }
        // For the entries skipped unread this may step past the end of the pool. Nothing is read
        // there: the next turn sees at >= pool.size(), and after the last slot the comparison
        // below fails.
        at += size;
    }
    // Equality also refuses bytes left over after the last slot, so a count that is too small is
    // noticed as well as one that is too large.
    return at == pool.size();
}

// Each test starts with the fixture's main thread held at a breakpoint in stop() and with types_,
// thread_ and modifiers_ filled in. The helpers make a short-lived Debugger on the same wire_ the
// test's own Debugger uses, so they can be called between its commands. A test ends by letting the
// thread go and checking the exit status.
class Types : public WireTest {
protected:
    // No class path code has to require typesmod: --add-modules makes it a root module, so it is
    // resolved from the module path and can be looked up by LoadersModulesAndInstances. With
    // suspend=y the program waits until SetUp has placed its first request.
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{DREM_LIBRARY,
                             "transport=netwire,server=y,suspend=y,address=0",
                             "Types",
                             {},
                             {std::string("--module-path=") + DREM_MODULES, "--add-modules=typesmod"},
                             0};
    }
    // SetUp waits for VM_START and resumes the program itself, after its class-prepare request is
    // in place. Were the program running before that, Types could be prepared unnoticed and the
    // breakpoint in stop() would come too late.
    bool resumesAtStart() const override { return false; }

    // Runs the fixture to its stop, where its main thread stays suspended.
    void SetUp() override {
        // A fatal failure or a skip in the base class returns from its SetUp alone, so it has to
        // be looked for here before the wire is used.
        WireTest::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        Debugger d(wire_);
        ASSERT_TRUE(d.nextOf(EventKind::VM_START));
        int32_t prepare =
            d.request(EventKind::CLASS_PREPARE, SuspendPolicy::EVENT_THREAD, {Modifier::classMatch("Types")});
        ASSERT_NE(prepare, 0);
        // Lets the program go from its start. The thread that prepares Types is then stopped by
        // the event's own policy, before any code of Types has run, which leaves time to set the
        // breakpoint.
        d.resumeAll();
        std::optional<Event> prepared = d.nextOf(EventKind::CLASS_PREPARE);
        ASSERT_TRUE(prepared);
        types_ = prepared->typeId;
        d.clear(EventKind::CLASS_PREPARE, prepare);
        Location at = d.lineLocation(types_, d.methodId(types_, "stop", "()V"), fixtureLine("Types.java", "stop"));
        // The breakpoint needs the class and method identifiers, which exist once Types is
        // prepared, and must be in place before the resume below, or stop() could run past it.
        ASSERT_NE(d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)}), 0);
        d.resume(prepared->thread);
        std::optional<Event> stopped = d.nextOf(EventKind::BREAKPOINT);
        ASSERT_TRUE(stopped);
        // The thread stays suspended once, by this event, until runToTheEnd or the test itself
        // resumes it. The other threads keep running, since the policy is EVENT_THREAD.
        thread_ = stopped->thread;
        std::vector<std::string> g;
        ASSERT_TRUE(debuggee_->waitForLine("^modifiers Shape ([0-9]+) SubSquare ([0-9]+) Types ([0-9]+)$", g));
        // The fixture printed these before it reached stop(), so they can be awaited while its
        // main thread is held. The keys are written so that "L" + key + ";" is the class's
        // signature.
        modifiers_ = {{"Types$Shape", std::stoi(g[1])}, {"Types$SubSquare", std::stoi(g[2])}, {"Types", std::stoi(g[3])}};
    }

    // The one loaded class of that signature.
    uint64_t type(const std::string& signature) {
        // A class that is not found is recorded as a failure and 0 is returned; the test goes on
        // with that identifier.
        uint64_t id = Debugger(wire_).classBySignature(signature);
        EXPECT_NE(id, 0u) << signature;
        return id;
    }

    // Looks the name up in Types itself; fields of its nested classes are asked for with d.fieldId
    // and the class that declares them.
    uint64_t staticField(const std::string& name) { return Debugger(wire_).fieldId(types_, name); }

    Value staticValue(const std::string& name) {
        std::vector<Value> values = Debugger(wire_).staticValues(types_, {staticField(name)});
        // A reply without exactly one value becomes an empty Value, so the caller's comparison
        // judges it and nothing is indexed out of range.
        return values.size() == 1 ? values[0] : Value{};
    }

    uint64_t createString(const std::string& text) {
        return Reader(Debugger(wire_).ok(proto::VirtualMachine::CreateString, Writer().writeString(text).take()).data)
            .readObjectId();
    }

    // The fixture's printed value of one of its fields.
    std::string printed(const std::string& name) {
        // The name goes into the pattern as it is, so it must hold no regular expression
        // characters. The fixture prints its values after it has left stop(), so the tests call
        // this after runToTheEnd.
        std::string value;
        EXPECT_TRUE(debuggee_->waitForLine("^value " + name + "=(.*)$", value)) << name << "\n" << debuggee_->err();
        return value;
    }

    // The resume undoes the single suspension left by the breakpoint, so a test that has resumed
    // thread_ already must not rely on this. Closing the input then lets the fixture finish, and a
    // nonzero exit status fails the test. No command can follow, but the output can still be read.
    void runToTheEnd() {
        Debugger(wire_).resume(thread_);
        debuggee_->closeInput();
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    // Set by SetUp and constant afterwards; 0 means that SetUp did not get that far.
    uint64_t types_ = 0;
    uint64_t thread_ = 0;
    std::map<std::string, int32_t> modifiers_;
};

// Shorthand for the many expected and sent references below. The identifier 0 stands for null.
Value object(uint8_t tag, uint64_t id) { return Value::ofObject(tag, id); }

// Values are checked from both sides: read over the wire before and after a change, and at the end
// as the fixture prints them, which shows that the Java code sees what was stored. The steps build
// on each other, since later ones expect what the earlier ones left in the fields.
TEST_F(Types, StaticValuesOfEveryTypeAreReadAndSet) {
    Debugger d(wire_);
    // One static field: its value when the fixture stops, the value written to it, and how Java
    // prints the written one.
    struct Primitive {
        const char* name;
        Value now;
        Value set;
        const char* printed;
    };
    // Values are picked to show a wrong width, sign or byte order: the long 0x0102030405060708 has
    // eight different bytes, INT64_MIN needs the full 64 bits, and 1e300 does not fit a float. The
    // fractions 1.5, 0.25 and -2.25 are exact in binary, so plain equality holds.
    const Primitive primitives[] = {
        {"b", Value::ofByte(-2), Value::ofByte(7), "7"},
        {"c", Value::ofChar('q'), Value::ofChar('Z'), "Z"},
        {"s", Value::ofShort(-300), Value::ofShort(12345), "12345"},
        {"i", Value::ofInt(123456), Value::ofInt(-1), "-1"},
        {"j", Value::ofLong(0x0102030405060708LL), Value::ofLong(INT64_MIN), "-9223372036854775808"},
        {"f", Value::ofFloat(1.5f), Value::ofFloat(0.25f), "0.25"},
        {"d", Value::ofDouble(-2.25), Value::ofDouble(1e300), "1.0E300"},
        {"z", Value::ofBoolean(true), Value::ofBoolean(false), "false"},
    };
    for (const Primitive& p : primitives) EXPECT_EQ(staticValue(p.name), p.now) << p.name;

    // Objects come with the tag of what they are, the same object with the
    // same identifier.
    EXPECT_EQ(staticValue("text").tag, proto::tag::string);
    // A null reference is sent with the plain object tag, as there is no object whose kind could
    // be told.
    EXPECT_EQ(staticValue("object"), object(proto::tag::object, 0));
    // The field holds the thread stopped in stop(), so its identifier must be the one the
    // breakpoint event carried.
    EXPECT_EQ(staticValue("thread"), object(proto::tag::thread, thread_));
    EXPECT_EQ(staticValue("group").tag, proto::tag::threadGroup);
    EXPECT_EQ(staticValue("type"), object(proto::tag::classObject, d.classObject(types_)));
    EXPECT_EQ(staticValue("loader").tag, proto::tag::classLoader);
    EXPECT_EQ(staticValue("shape").tag, proto::tag::object);
    for (const char* array : {"bytes", "chars", "shorts", "ints", "longs", "floats", "doubles", "booleans",
                              "strings", "grid", "items"}) {
        Value v = staticValue(array);
        EXPECT_EQ(v.tag, proto::tag::array) << array;
        EXPECT_NE(v.asObject(), 0u) << array;
    }
    // All at once, in the order asked.
    std::vector<Value> both = d.staticValues(types_, {staticField("i"), staticField("b"), staticField("i")});
    // Index 3 is "i" and 0 is "b". Asking for "i" twice shows that a reply has one value per entry
    // asked, with repeats kept.
    EXPECT_EQ(both, (std::vector<Value>{primitives[3].now, primitives[0].now, primitives[3].now}));

    // Everything is gathered into one command: 8 primitives, 2 strings and 10 arrays make 20
    // entries. Values of 1, 2, 4 and 8 bytes thus follow one another, and a wrong width for one
    // would spoil the entries after it.
    std::vector<std::pair<uint64_t, Value>> changes;
    for (const Primitive& p : primitives) changes.emplace_back(staticField(p.name), p.set);
    uint64_t changed = createString("changed");
    uint64_t another = createString("an object");
    changes.emplace_back(staticField("text"), object(proto::tag::string, changed));
    changes.emplace_back(staticField("object"), object(proto::tag::string, another));
    // A new array of each type, of two elements, in the field of its type.
    struct ArrayField {
        const char* name;
        const char* signature;
        const char* printed;
    };
    const ArrayField arrays[] = {
        {"bytes", "[B", "[0, 0]"},        {"chars", "[C", "[0, 0]"},       {"shorts", "[S", "[0, 0]"},
        {"ints", "[I", "[0, 0]"},         {"longs", "[J", "[0, 0]"},       {"floats", "[F", "[0.0, 0.0]"},
        {"doubles", "[D", "[0.0, 0.0]"},  {"booleans", "[Z", "[false, false]"},
        {"strings", "[Ljava/lang/String;", "[null, null]"}, {"grid", "[[I", "[null, null]"},
    };
    for (const ArrayField& a : arrays) {
        TaggedId made = d.newArray(type(a.signature), 2);
        EXPECT_EQ(made.tag, proto::tag::array) << a.name;
        changes.emplace_back(staticField(a.name), object(proto::tag::array, made.id));
    }
    ASSERT_EQ(d.setStaticValues(types_, changes), kNone);
    for (const Primitive& p : primitives) EXPECT_EQ(staticValue(p.name), p.set) << p.name;
    EXPECT_EQ(staticValue("text"), object(proto::tag::string, changed));

    // A value of the wrong type is refused and the field keeps its own.
    Value shape = staticValue("shape");
    // These are the new arrays stored above, while the shape is still the fixture's own object.
    // All three serve as wrong values below, and the shape is also put back after the null.
    Value ints = staticValue("ints");
    Value strings = staticValue("strings");
    struct Wrong {
        const char* field;
        Value value;
    };
    // Each pair is a reference that is valid in itself but does not fit the field's declared type.
    // Some carry another tag than the field's objects do; the arrays share one tag, so telling
    // int[] from String[] or int[][] takes the class of the object.
    const Wrong wrong[] = {
        {"shape", object(proto::tag::string, changed)},
        {"shape", object(proto::tag::thread, thread_)},
        {"ints", strings},
        {"strings", ints},
        {"grid", ints},
        {"text", shape},
        {"group", object(proto::tag::thread, thread_)},
    };
    for (const Wrong& w : wrong) {
        Value before = staticValue(w.field);
        EXPECT_EQ(d.setStaticValues(types_, {{staticField(w.field), w.value}}), kTypeMismatch) << w.field;
        // The refusal alone would not show that nothing was stored, so the field is compared with
        // what it held just before.
        EXPECT_EQ(staticValue(w.field), before) << w.field;
    }
    // Null fits every reference type; an interface-typed field takes what implements it.
    EXPECT_EQ(d.setStaticValues(types_, {{staticField("shape"), object(proto::tag::object, 0)}}), kNone);
    // Puts the original back, so that the fixture prints "Square 4.0" at the end and not null.
    EXPECT_EQ(d.setStaticValues(types_, {{staticField("shape"), shape}}), kNone);
    EXPECT_EQ(staticValue("shape"), shape);

    // Entries are stored one by one: the one before a failing entry stays.
    uint64_t squareClass = type("LTypes$Square;");
    uint64_t side = d.fieldId(squareClass, "side");
    // "i" was -1 and becomes 77 by the first entry. The second names an instance field, so the
    // command as a whole reports an error although one change was made.
    EXPECT_EQ(d.setStaticValues(types_, {{staticField("i"), Value::ofInt(77)}, {side, Value::ofInt(1)}}),
              kInvalidFieldId);
    EXPECT_EQ(staticValue("i"), Value::ofInt(77));

    runToTheEnd();
    // "i" is 77 and not the -1 from the table, because of the half-done command above. The other
    // primitives, the text and the object keep the values set in the one large command.
    std::map<std::string, std::string> expected = {
        {"b", "7"}, {"c", "Z"}, {"s", "12345"}, {"i", "77"}, {"j", "-9223372036854775808"}, {"f", "0.25"},
        {"d", "1.0E300"}, {"z", "false"}, {"text", "changed"}, {"object", "an object"}, {"shape", "Square 4.0"},
    };
    for (const ArrayField& a : arrays) expected[a.name] = a.printed;
    // The fixture prints its fields in the order of its list.
    for (const char* name : {"b", "c", "s", "i", "j", "f", "d", "z", "text", "object", "bytes", "chars", "shorts",
                             "ints", "longs", "floats", "doubles", "booleans", "strings", "grid", "shape"}) {
        EXPECT_EQ(printed(name), expected[name]) << name;
    }
}

// A field identifier is good just for static fields that the given class has. Each refusal is
// checked for reading and for writing, and "i" must come through with its first value, on the wire
// and in the fixture's output.
TEST_F(Types, StaticFieldsOfOtherClassesOrOfObjectsAreRefused) {
    Debugger d(wire_);
    uint64_t squareClass = type("LTypes$Square;");
    uint64_t side = d.fieldId(squareClass, "side");           // an instance field
    uint64_t x = d.fieldId(type("LTypes$Lazy;"), "x");        // another class's static field
    uint64_t i = staticField("i");
    for (uint64_t field : {side, x}) {
        Packet values = d.call(proto::ReferenceType::GetValues,
                               Writer().writeReferenceTypeId(types_).writeInt(1).writeFieldId(field).take());
        EXPECT_EQ(values.errorCode, kInvalidFieldId);
        EXPECT_EQ(d.setStaticValues(types_, {{field, Value::ofInt(5)}}), kInvalidFieldId);
    }
    // A static field through a class that does not extend its own.
    EXPECT_EQ(d.setStaticValues(squareClass, {{i, Value::ofInt(5)}}), kInvalidFieldId);
    EXPECT_EQ(staticValue("i"), Value::ofInt(123456));
    // Arrays have no fields.
    Packet values = d.call(proto::ReferenceType::GetValues,
                           Writer().writeReferenceTypeId(type("[I")).writeInt(1).writeFieldId(i).take());
    EXPECT_EQ(values.errorCode, kInvalidFieldId);
    runToTheEnd();
    EXPECT_EQ(printed("i"), "123456");
    // The process has ended, so its output is complete. Asking for Lazy's field through Types must
    // be refused without running Lazy's static initializer, which would have printed this text.
    EXPECT_EQ(debuggee_->out().find("lazy initialized"), std::string::npos) << "reading a field initialized its class";
}

// Compares what the agent tells of classes, an interface, an array and nested types with what
// their Java source and class file say.
TEST_F(Types, ClassesDescribeThemselves) {
    Debugger d(wire_);
    uint64_t shapeClass = type("LTypes$Shape;");
    uint64_t squareClass = type("LTypes$Square;");
    uint64_t subSquare = type("LTypes$SubSquare;");
    uint64_t boxClass = type("LTypes$Box;");
    uint64_t ints = type("[I");
    uint64_t objectClass = type("Ljava/lang/Object;");
    uint64_t comparable = type("Ljava/lang/Comparable;");

    EXPECT_EQ(d.signature(boxClass), "LTypes$Box;");
    // In "<T::Ljava/lang/Comparable..." the two colons are an empty class bound followed by an
    // interface bound. The last part is the superclass.
    EXPECT_EQ(d.signatureWithGeneric(boxClass),
              std::make_pair(std::string("LTypes$Box;"),
                             std::string("<T::Ljava/lang/Comparable<TT;>;>Ljava/lang/Object;")));
    // A class that is not generic answers with an empty string, not with an error.
    EXPECT_EQ(d.signatureWithGeneric(types_), std::make_pair(std::string("LTypes;"), std::string()));
    // The class's access flags as the virtual machine keeps them, which is
    // what Class.getModifiers tells with ACC_SUPER (0x20) added.
    for (const auto& [signature, modifiers] : modifiers_) {
        EXPECT_EQ(d.classModifiers(type("L" + signature + ";")) & ~0x20, modifiers) << signature;
    }
    // 0x0600 is 0x0200 for an interface plus 0x0400 for abstract; an interface has both.
    EXPECT_EQ(d.classModifiers(shapeClass) & 0x0600, 0x0600) << "an abstract interface";

    // Declared members only, with their generic signatures where they have one.
    std::map<std::string, GenericMemberInfo> fields;
    for (const GenericMemberInfo& f : d.fieldsWithGeneric(boxClass)) fields[f.name] = f;
    ASSERT_EQ(fields.size(), 2u);
    // The plain signature is the erased type: T is bounded by Comparable, so the field is a
    // Comparable to the virtual machine, and "TT;" survives in the generic signature alone.
    EXPECT_EQ(fields["value"].signature, "Ljava/lang/Comparable;");
    EXPECT_EQ(fields["value"].generic, "TT;");
    EXPECT_EQ(fields["names"].generic, "Ljava/util/List<Ljava/lang/String;>;");
    std::map<std::string, GenericMemberInfo> methods;
    // Keyed by name, so overloads would replace one another; the names looked up below must each
    // belong to a single method.
    for (const GenericMemberInfo& m : d.methodsWithGeneric(boxClass)) methods[m.name] = m;
    EXPECT_EQ(methods["map"].signature, "(Ljava/util/function/Function;)Ljava/lang/Object;");
    EXPECT_EQ(methods["map"].generic, "<R:Ljava/lang/Object;>(Ljava/util/function/Function<TT;TR;>;)TR;");
    EXPECT_EQ(methods["<init>"].generic, "(TT;)V");
    for (const GenericMemberInfo& m : d.methodsWithGeneric(shapeClass)) {
        if (m.name == "describe") {
            EXPECT_EQ(m.modifiers, 0x0001) << "a default method is public, not abstract";
        } else if (m.name == "area") {
            // A method without a body in an interface is public and abstract, 0x0001 + 0x0400.
            EXPECT_EQ(m.modifiers, 0x0401);
        }
    }
    // Inner is not static, so the Java compiler gives it a hidden reference to its enclosing
    // instance. That is the one field it has, and it has no generic signature.
    std::vector<GenericMemberInfo> inner = d.fieldsWithGeneric(type("LTypes$Inner;"));
    ASSERT_EQ(inner.size(), 1u);
    EXPECT_EQ(inner[0].name, "this$0");
    EXPECT_EQ(inner[0].generic, "");
    EXPECT_EQ(static_cast<uint32_t>(inner[0].modifiers) & kSyntheticBits, kSyntheticBits) << "a synthetic field";
    for (const FieldInfo& f : d.fields(types_)) EXPECT_EQ(static_cast<uint32_t>(f.modifiers) & kSyntheticBits, 0u) << f.name;

    EXPECT_EQ(d.sourceFile(subSquare), "Types.java");
    EXPECT_EQ(d.call(proto::ReferenceType::SourceFile, Writer().writeReferenceTypeId(ints).take()).errorCode,
              kAbsentInformation);
    EXPECT_EQ(d.call(proto::ReferenceType::SourceDebugExtension, Writer().writeReferenceTypeId(types_).take()).errorCode,
              kAbsentInformation);
    Value mapped = staticValue("mapped");
    ASSERT_EQ(mapped.tag, proto::tag::classObject);
    Packet smap = d.ok(proto::ReferenceType::SourceDebugExtension, Writer().writeReferenceTypeId(mapped.asObject()).take());
    EXPECT_EQ(Reader(smap.data).readString(),
              "SMAP\nTypesMapped.java\nJava\n*S Java\n*F\n1 TypesMapped.java\n*L\n1#1:1\n*E\n");

    EXPECT_EQ(d.classStatus(types_), kStatusInitialized);
    EXPECT_EQ(d.classStatus(type("LTypes$Lazy;")), kStatusLinked);

    // Directly declared interfaces, in their order.
    EXPECT_EQ(d.interfaces(squareClass), (std::vector<uint64_t>{shapeClass, comparable}));
    // SubSquare has its interfaces through Square. Inherited ones are not listed, so the answer is
    // empty.
    EXPECT_TRUE(d.interfaces(subSquare).empty());
    EXPECT_EQ(d.superclass(subSquare), squareClass);
    EXPECT_EQ(d.superclass(squareClass), objectClass);
    EXPECT_EQ(d.superclass(objectClass), 0u);
    // The class file of an interface names Object as its superclass, but the protocol answers 0
    // for it, as it does for Object itself. An array class does have Object.
    EXPECT_EQ(d.superclass(shapeClass), 0u);
    EXPECT_EQ(d.superclass(ints), objectClass);

    // A class object is its own reference type.
    for (auto [classId, tag] : {std::pair{types_, kClassTag}, {shapeClass, kInterfaceTag}, {ints, kArrayTag}}) {
        EXPECT_EQ(d.classObject(classId), classId);
        EXPECT_EQ(d.reflectedType(classId), (TaggedId{tag, classId}));
    }

    // Version and constant pool as the class file has them.
    std::vector<uint8_t> file = classFile("Types$Square");
    ASSERT_GE(file.size(), 10u);
    // The file starts with a four-byte magic number, then the minor version at 4 and the major at
    // 6, each high byte first. The expected pair has the major first, hence the crossed order.
    EXPECT_EQ(d.classVersion(squareClass), std::make_pair(file[6] << 8 | file[7], file[4] << 8 | file[5]));
    Packet pool = d.ok(proto::ReferenceType::GetConstantPool, Writer().writeReferenceTypeId(squareClass).take());
    Reader r(pool.data);
    int32_t count = r.readInt();
    // The length is a signed number from the wire. A negative one would become an enormous size
    // when cast, so it is cut to 0, and the check below then judges the reply.
    std::vector<uint8_t> bytes = r.readBytes(static_cast<size_t>(std::max(0, r.readInt())));
    EXPECT_TRUE(r.ok() && r.atEnd());
    // Both counts are one more than the highest slot, since slot 0 is counted but not stored;
    // poolStrings expects the number in that form.
    EXPECT_EQ(count, file[8] << 8 | file[9]);
    std::set<std::string> strings;
    EXPECT_TRUE(poolStrings(bytes, count, strings));
    for (const char* s : {"Types$Square", "area", "compareTo", "side", "Types$Shape"}) EXPECT_EQ(strings.count(s), 1u) << s;
    EXPECT_EQ(d.call(proto::ReferenceType::GetClassVersion, Writer().writeReferenceTypeId(ints).take()).errorCode,
              kAbsentInformation);

    // The types nested in Types: named member and local classes, not the
    // anonymous one nor those nested a level deeper.
    std::set<std::string> nested;
    for (const TaggedId& t : d.nestedTypes(types_)) {
        std::string signature = d.signature(t.id);
        nested.insert(signature);
        EXPECT_EQ(t.tag, signature == "LTypes$Shape;" ? kInterfaceTag : kClassTag) << signature;
    }
    EXPECT_EQ(nested, (std::set<std::string>{"LTypes$Shape;", "LTypes$Square;", "LTypes$SubSquare;", "LTypes$Box;",
                                             "LTypes$Nested;", "LTypes$Inner;", "LTypes$Item;", "LTypes$Lazy;",
                                             "LTypes$Isolating;", "LTypes$1Local;"}));
    runToTheEnd();
}

TEST_F(Types, LoadersModulesAndInstances) {
    Debugger d(wire_);
    uint64_t stringClass = type("Ljava/lang/String;");
    uint64_t appLoader = d.classLoaderOf(types_);
    EXPECT_NE(appLoader, 0u);
    EXPECT_EQ(d.classLoaderOf(stringClass), 0u) << "the bootstrap loader";

    // Two classes of one name, one of them the fixture's own loader's.
    Value loader = staticValue("loader");
    Value loaded = staticValue("loaded");
    ASSERT_EQ(loader.tag, proto::tag::classLoader);
    ASSERT_EQ(loaded.tag, proto::tag::classObject);
    EXPECT_EQ(d.classLoaderOf(loaded.asObject()), loader.asObject());
    Packet both = d.ok(proto::VirtualMachine::ClassesForSignature, Writer().writeString("LTypesLoaded;").take());
    // Two loaders have each defined a class of this name, so the signature alone does not tell
    // which is meant; the loader below does.
    EXPECT_EQ(Reader(both.data).readInt(), 2);
    std::set<std::string> visible;
    for (const TaggedId& t : d.visibleClasses(loader.asObject())) {
        std::string signature = d.signature(t.id);
        visible.insert(signature);
        if (signature == "LTypesLoaded;") {
            EXPECT_EQ(t.id, loaded.asObject());
        }
    }
    EXPECT_EQ(visible.count("LTypesLoaded;"), 1u);
    EXPECT_EQ(visible.count("LTypesMapped;"), 1u);
    EXPECT_EQ(visible.count("Ljava/lang/Object;"), 1u) << "found through its parent";
    // The loader was never asked for Types. What counts as visible is what was looked up through
    // the loader, not everything its parent could find.
    EXPECT_EQ(visible.count("LTypes;"), 0u);
    // No loader is the bootstrap loader.
    std::set<uint64_t> bootstrap;
    for (const TaggedId& t : d.visibleClasses(0)) bootstrap.insert(t.id);
    EXPECT_EQ(bootstrap.count(stringClass), 1u);
    EXPECT_EQ(bootstrap.count(types_), 0u);

    // Modules: the fixture's unnamed one, the named module on the module
    // path, and java.base of the bootstrap loader.
    uint64_t unnamed = d.moduleOf(types_);
    EXPECT_EQ(d.moduleName(unnamed), "");
    // An unnamed module belongs to one loader, so the loader tells it from other unnamed modules,
    // whose names are empty too.
    EXPECT_EQ(d.moduleClassLoader(unnamed), appLoader);
    Value moduleType = staticValue("moduleType");
    ASSERT_EQ(moduleType.tag, proto::tag::classObject);
    uint64_t named = d.moduleOf(moduleType.asObject());
    EXPECT_EQ(d.moduleName(named), "typesmod");
    EXPECT_EQ(d.moduleClassLoader(named), appLoader);
    uint64_t base = d.moduleOf(stringClass);
    EXPECT_EQ(d.moduleName(base), "java.base");
    EXPECT_EQ(d.moduleClassLoader(base), 0u);
    // An array class is in the module of its element type.
    EXPECT_EQ(d.moduleOf(type("[Ljava/lang/String;")), base);
    std::vector<uint64_t> modules = d.allModules();
    EXPECT_EQ(std::count(modules.begin(), modules.end(), named), 1);
    EXPECT_EQ(std::count(modules.begin(), modules.end(), base), 1);

    // Instances, all or at most some.
    uint64_t item = type("LTypes$Item;");
    // A limit of 0 asks for all. There are 5 items, so a limit of 2 cuts the list to 2 and one of
    // 9 still gives 5; a negative limit is an error.
    std::vector<TaggedId> all = d.instances(item, 0);
    EXPECT_EQ(all.size(), 5u);
    for (const TaggedId& t : all) EXPECT_EQ(t.tag, proto::tag::object);
    std::set<uint64_t> distinct;
    for (const TaggedId& t : all) distinct.insert(t.id);
    EXPECT_EQ(distinct.size(), 5u);
    EXPECT_EQ(d.instances(item, 2).size(), 2u);
    EXPECT_EQ(d.instances(item, 9).size(), 5u);
    EXPECT_EQ(d.call(proto::ReferenceType::Instances, Writer().writeReferenceTypeId(item).writeInt(-1).take()).errorCode,
              kIllegalArgument);
    Packet counts = d.ok(proto::VirtualMachine::InstanceCounts,
                         Writer().writeInt(2).writeReferenceTypeId(item).writeReferenceTypeId(type("LTypes$Nested;")).take());
    // The reply is the number of counts, then one 64-bit count per class in the order asked: 2,
    // then 5 for Item and 0 for Nested.
    Reader c(counts.data);
    EXPECT_EQ(c.readInt(), 2);
    EXPECT_EQ(c.readLong(), 5);
    EXPECT_EQ(c.readLong(), 0) << "the one Nested made was not kept";

    // New arrays.
    TaggedId ints = d.newArray(type("[I"), 3);
    EXPECT_EQ(ints.tag, proto::tag::array);
    EXPECT_NE(ints.id, 0u);
    // A negative length is answered as lack of memory, unlike the negative limit of Instances
    // above, which is an illegal argument.
    EXPECT_EQ(d.call(proto::ArrayType::NewInstance, Writer().writeReferenceTypeId(type("[I")).writeInt(-1).take())
                  .errorCode,
              kOutOfMemory);
    EXPECT_EQ(d.call(proto::ArrayType::NewInstance, Writer().writeReferenceTypeId(types_).writeInt(1).take()).errorCode,
              kInvalidClass)
        << "no array type";
    runToTheEnd();
}

// A class object of a primitive type is a reference type identifier too:
// every command answers for it without harm.
TEST_F(Types, APrimitiveTypeAnswersAsTheVirtualMachineDescribesIt) {
    Debugger d(wire_);
    Value primitive = staticValue("primitive");
    ASSERT_EQ(primitive.tag, proto::tag::classObject);
    uint64_t id = primitive.asObject();
    // Sends a command whose body starts with the primitive's identifier, followed by whatever
    // bytes w holds. Commands that take the identifier alone leave w out.
    auto refType = [&](const proto::Command& c, Writer w = Writer()) {
        Writer full;
        full.writeReferenceTypeId(id);
        for (uint8_t b : w.data()) full.writeByte(b);
        return d.call(c, full.take());
    };
    EXPECT_EQ(d.signature(id), "I");
    EXPECT_EQ(d.classLoaderOf(id), 0u);
    EXPECT_TRUE(d.fields(id).empty());
    EXPECT_TRUE(d.methods(id).empty());
    EXPECT_TRUE(d.interfaces(id).empty());
    EXPECT_TRUE(d.nestedTypes(id).empty());
    EXPECT_TRUE(d.instances(id, 0).empty());
    EXPECT_EQ(d.classObject(id), id);
    EXPECT_EQ(d.reflectedType(id), (TaggedId{kClassTag, id}));
    EXPECT_EQ(d.superclass(id), 0u);
    EXPECT_EQ(d.moduleName(d.moduleOf(id)), "java.base");
    EXPECT_EQ(d.classStatus(id), 0) << "primitive is the one bit set, above those of the status";
    // The field exists and can be read through Types, so the refusal is due to the primitive type.
    // The chained call returns a reference to a temporary Writer, which is moved into the
    // parameter.
    EXPECT_EQ(refType(proto::ReferenceType::GetValues, std::move(Writer().writeInt(1).writeFieldId(staticField("i"))))
                  .errorCode,
              kInvalidClass);
    EXPECT_EQ(d.setStaticValues(id, {{staticField("i"), Value::ofInt(1)}}), kInvalidClass);
    EXPECT_EQ(refType(proto::ReferenceType::SourceFile).errorCode, kAbsentInformation);
    EXPECT_EQ(refType(proto::ArrayType::NewInstance, std::move(Writer().writeInt(1))).errorCode, kInvalidClass);
    // 0x0001 public, 0x0010 final and 0x0400 abstract add up to 0x0411.
    EXPECT_EQ(d.classModifiers(id), 0x0411) << "public final abstract, as Class.getModifiers has it";
    EXPECT_EQ(d.signatureWithGeneric(id), std::make_pair(std::string("I"), std::string()));
    for (const proto::Command& c : {proto::ReferenceType::SourceDebugExtension, proto::ReferenceType::GetClassVersion,
                                    proto::ReferenceType::GetConstantPool}) {
        EXPECT_EQ(refType(c).errorCode, kAbsentInformation) << c.name;
    }
    runToTheEnd();
    // Shows that the refused write through the primitive type did not reach the field.
    EXPECT_EQ(printed("i"), "123456");
}

// Identifiers of objects the debugger gave back, or that were collected,
// are refused; the others still stand for their objects.
TEST_F(Types, DisposedAndCollectedIdentifiersAreInvalid) {
    Debugger d(wire_);
    Value loader = staticValue("loader");
    Value loaded = staticValue("loaded");
    Value mapped = staticValue("mapped");
    uint64_t nested = type("LTypes$Nested;");
    ASSERT_EQ(d.signature(nested), "LTypes$Nested;");
    // One entry: the identifier and how many references to it are given back. It was handed out by
    // the single lookup above, so giving back 1 makes it invalid. The class itself stays loaded.
    d.ok(proto::VirtualMachine::DisposeObjects, Writer().writeInt(1).writeObjectId(nested).writeInt(1).take());
    auto signatureError = [&](uint64_t id) {
        return d.call(proto::ReferenceType::Signature, Writer().writeReferenceTypeId(id).take()).errorCode;
    };
    EXPECT_EQ(signatureError(nested), kInvalidObject);
    // The class gets a new identifier when it is looked up again, so a stale one kept by a
    // debugger cannot come to mean another object.
    EXPECT_NE(type("LTypes$Nested;"), nested) << "identifiers are not reused";

    // The thread has to run to carry out "drop", so this test resumes it itself and ends without
    // runToTheEnd.
    d.resume(thread_);
    ASSERT_TRUE(debuggee_->send("drop"));
    std::string line;
    // Either answer ends the wait, so objects that are still held show up as a failed comparison
    // at once and not as a timeout.
    ASSERT_TRUE(debuggee_->waitForLine("^(dropped|still held)$", line));
    ASSERT_EQ(line, "dropped");
    // These identifiers were never given back, and still they must not keep their objects alive. A
    // class can be unloaded only together with its loader, so both classes and the loader have to
    // be gone.
    for (uint64_t id : {loaded.asObject(), mapped.asObject()}) {
        EXPECT_EQ(signatureError(id), kInvalidObject);
        EXPECT_EQ(d.call(proto::ClassObjectReference::ReflectedType, Writer().writeObjectId(id).take()).errorCode,
                  kInvalidObject);
    }
    EXPECT_EQ(d.call(proto::ClassLoaderReference::VisibleClasses, Writer().writeObjectId(loader.asObject()).take())
                  .errorCode,
              kInvalidObject);
    EXPECT_EQ(d.signature(types_), "LTypes;");
    debuggee_->closeInput();
    EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
}

// A redefined class loses the breakpoints set in it; its new code runs.
TEST_F(Types, RedefinitionDropsTheClassesBreakpoints) {
    // The version printed by the fixture tells which code ran, 1 for the loaded class and 2 for
    // the replacement; breakpoint events tell whether the agent still stops in it.
    Debugger d(wire_);
    uint64_t redefined = type("LTypesRedefined;");
    uint64_t version = d.methodId(redefined, "version", "()I");
    Location at = d.lineLocation(redefined, version, fixtureLine("TypesRedefined.java", "version"));
    int32_t breakpoint = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    ASSERT_NE(breakpoint, 0);
    d.resume(thread_);
    ASSERT_TRUE(debuggee_->send("version"));
    std::optional<Event> hit = d.nextOf(EventKind::BREAKPOINT);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->requestId, breakpoint);
    // The thread was stopped inside version(), so the line awaited next cannot appear before this
    // resume.
    d.resume(hit->thread);
    std::string line;
    ASSERT_TRUE(debuggee_->waitForLine("^version ([0-9]+)$", line));
    EXPECT_EQ(line, "1");

    // A second build of the same class from another directory. An empty read would make the
    // command pointless, so it ends the test here.
    std::vector<uint8_t> bytes = fileBytes(std::string(DREM_REDEFINED) + "/TypesRedefined.class");
    ASSERT_FALSE(bytes.empty());
    // The body is the number of classes, then for each its identifier, the length of its class
    // file and the bytes.
    d.ok(proto::VirtualMachine::RedefineClasses, Writer()
                                                     .writeInt(1)
                                                     .writeReferenceTypeId(redefined)
                                                     .writeInt(static_cast<int32_t>(bytes.size()))
                                                     .writeBytes(bytes)
                                                     .take());
    // Were the breakpoint still there, the thread would stop before printing.
    ASSERT_TRUE(debuggee_->send("version"));
    ASSERT_TRUE(debuggee_->waitForLine("^version ([0-9]+)$", line)) << debuggee_->err();
    EXPECT_EQ(line, "2");
    d.clear(EventKind::BREAKPOINT, breakpoint);  // gone already, and no error for that

    // The new code takes breakpoints of its own.
    version = d.methodId(redefined, "version", "()I");
    // Method and line are looked up again, since a code position is an index into the bytecode and
    // the replacement has its own source lines and bytecode.
    at = d.lineLocation(redefined, version, fixtureLine("redefined/TypesRedefined.java", "version2"));
    breakpoint = d.request(EventKind::BREAKPOINT, SuspendPolicy::EVENT_THREAD, {Modifier::locationOnly(at)});
    ASSERT_NE(breakpoint, 0);
    ASSERT_TRUE(debuggee_->send("version"));
    hit = d.nextOf(EventKind::BREAKPOINT);
    ASSERT_TRUE(hit);
    // The event must name the position just asked for, in the new code.
    EXPECT_EQ(hit->location, at);
    d.resume(hit->thread);
    ASSERT_TRUE(debuggee_->waitForLine("^version ([0-9]+)$", line)) << debuggee_->err();
    EXPECT_EQ(line, "2");
    debuggee_->closeInput();
    EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
}

}  // namespace
