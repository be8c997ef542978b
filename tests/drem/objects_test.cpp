// Objects, strings and arrays as a debugger sees them at the Inspect
// fixture's breakpoint: fields and elements of every type read and
// changed, references refused where their type does not fit, monitors of
// objects, collection held off and let go, referrers, and strings that need
// care on the wire.  The fixture prints what it ends up with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debuggee.h"
#include "debugger.h"

namespace {

using namespace drem_test;
using proto::EventKind;

// Replies carry their error code as a plain 16-bit number, so the expected enumerator is turned
// into one before the two are compared.
constexpr std::uint16_t err(proto::Error e) { return proto::errorValue(e); }

// Common ground of the tests below. SetUp leaves one thread suspended at the breakpoint and notes
// its identifiers; the test then reads or changes objects through d_, calls finish() to let the
// program run out, and last compares what the program printed. That printed text is a second
// witness, independent of what the debugger reads back.
class AtLocals : public WireTest {
protected:
    DebuggeeSetup setup() const override {
        return DebuggeeSetup{
            DREM_LIBRARY, "transport=netwire,server=y,suspend=y,address=0" + extraOptions(), "Inspect", {}, {}, 0};
    }
    bool resumesAtStart() const override { return false; }
    // Appended as it is to the option string, so an override has to begin with a comma, as
    // ",mutf8=y" does.
    virtual std::string extraOptions() const { return ""; }

    // Runs to the breakpoint in `locals`, where the fixture's instance is
    // `this` of the top frame.
    void SetUp() override {
        WireTest::SetUp();
        // A fatal assertion or a skip in the base SetUp leaves only that function. Without this
        // check the code below would go on with a connection that may not be there.
        if (HasFatalFailure() || IsSkipped()) return;
        d_ = std::make_unique<Debugger>(wire_);
        Event prepared = d_->runToPrepared("Inspect");
        classId_ = prepared.typeId;
        // The breakpoint is set while the preparing thread is still held. Were the thread resumed
        // first, it could run through `locals` before the breakpoint exists.
        d_->breakAt(classId_, "Inspect.java", "locals");
        d_->resume(prepared.thread);
        std::optional<Event> hit = d_->nextOf(EventKind::BREAKPOINT);
        ASSERT_TRUE(hit);
        thread_ = hit->thread;
        // One frame from depth 0 is the top frame. Its `this` is the object that valueOf and
        // objectOf read; identifier 0 would be null and make every later lookup pointless, hence
        // the assertion after it.
        self_ = d_->thisObject(thread_, d_->frames(thread_, 0, 1)[0].id).asObject();
        ASSERT_NE(self_, 0u);
    }

    // Looks the name up in the Inspect class, not in a given object. It therefore also yields
    // identifiers of static fields, and identifiers that a test may deliberately send along with
    // an object of another type.
    std::uint64_t field(const std::string& name) { return d_->fieldId(classId_, name); }
    Value valueOf(const std::string& name) { return d_->fieldValue(self_, field(name)); }
    std::uint64_t objectOf(const std::string& name) { return valueOf(name).asObject(); }

    void expectLine(const std::string& pattern) {
        std::string line;
        // A missing line is reported with both output streams but does not end the test, so
        // finish() still goes on to check the exit status.
        EXPECT_TRUE(debuggee_->waitForLine(pattern, line)) << "no line " << pattern << "\n"
                                                           << debuggee_->out() << debuggee_->err();
    }
    // Call this once, after the last command that needs the suspended thread and before looking
    // for the fixture's final lines: the output is complete only when the program has printed
    // "done" and ended.
    void finish() {
        d_->resume(thread_);
        expectLine("^done$");
        EXPECT_EQ(debuggee_->wait(), 0) << debuggee_->err();
    }

    // Held by pointer because it can be built only in SetUp, after the base class has set up the
    // connection it is given.
    std::unique_ptr<Debugger> d_;
    std::uint64_t classId_ = 0;
    std::uint64_t thread_ = 0;
    std::uint64_t self_ = 0;
};

// ---- Fields ----

class Fields : public AtLocals {};

struct FieldCase {
    const char* name;
    Value initial;
};

TEST_F(Fields, EveryTypeReadAndChanged) {
    EXPECT_EQ(d_->referenceType(self_), std::make_pair(std::uint8_t{1}, classId_));
    const FieldCase primitives[] = {
        {"zf", Value::ofBoolean(true)}, {"bf", Value::ofByte(-8)},      {"cf", Value::ofChar('c')},
        {"sf", Value::ofShort(-1600)},  {"intf", Value::ofInt(320000)}, {"jf", Value::ofLong(6400000000LL)},
        {"ff", Value::ofFloat(1.5f)},   {"df", Value::ofDouble(-2.25)},
    };
    std::vector<std::uint64_t> ids;
    for (const FieldCase& c : primitives) ids.push_back(field(c.name));
    // The order here fixes the indexes used below: the eight primitives take 0 to 7, then lf is 8,
    // of 9, af 10, nf 11, stra 12 and mainThread 13. A name put in between shifts the checks that
    // follow.
    for (const char* name : {"lf", "of", "af", "nf", "stra", "mainThread"}) ids.push_back(field(name));
    std::vector<Value> values = d_->fieldValues(self_, ids);
    // Has to be fatal, since the lines below index the vector without looking at its size.
    ASSERT_EQ(values.size(), ids.size());
    for (std::size_t i = 0; i < std::size(primitives); ++i)
        EXPECT_EQ(values[i], primitives[i].initial) << primitives[i].name;
    // References come with the tag of what they are.
    EXPECT_EQ(values[8].tag, 's');
    EXPECT_EQ(d_->stringValue(values[8].asObject()), "field");
    EXPECT_EQ(values[9].tag, '[');
    EXPECT_EQ(values[10].tag, '[');
    // The two fields start with different arrays, so storing af's array in `of` further down is a
    // change that can be seen.
    EXPECT_NE(values[9].asObject(), values[10].asObject());
    EXPECT_EQ(values[11].tag, 'L');
    EXPECT_EQ(values[12].tag, '[');
    EXPECT_EQ(values[13].tag, 't');
    std::pair<std::uint8_t, std::uint64_t> arrayType = d_->referenceType(values[10].asObject());
    EXPECT_EQ(arrayType.first, static_cast<std::uint8_t>(proto::TypeTag::ARRAY));

    // The second element of boxes, an Integer of value 2. Storing it in nf gives the closing 2 of
    // the printed line.
    std::uint64_t two = d_->arrayValues(objectOf("boxes"), 1, 1)[0].asObject();
    std::uint64_t text = d_->createString("changed");
    const std::pair<const char*, Value> changes[] = {
        {"zf", Value::ofBoolean(false)},    {"bf", Value::ofByte(100)},
        {"cf", Value::ofChar(0x263A)},      {"sf", Value::ofShort(1234)},
        {"intf", Value::ofInt(-5)},         {"jf", Value::ofLong(1LL << 50)},
        {"ff", Value::ofFloat(-0.5f)},      {"df", Value::ofDouble(1e10)},
        {"lf", Value::ofObject('s', text)}, {"of", values[10]},  // the int[] of af
        {"nf", Value::ofObject('L', two)},
    };
    Writer w;
    w.writeObjectId(self_).writeInt(static_cast<std::int32_t>(std::size(changes)));
    // Each entry is a field identifier followed by the bare value. No tag is sent, so the receiver
    // has to take the width from the field's type; a value of another width would shift every
    // entry after it.
    for (const auto& [name, value] : changes) w.writeFieldId(field(name)).writeUntaggedValue(value);
    d_->ok(proto::ObjectReference::SetValues, w.take());
    // Compares the bits and leaves the tag out, because the tag was no part of what was stored.
    for (const auto& [name, value] : changes) EXPECT_EQ(valueOf(name).bits, value.bits) << name;
    finish();
    // The program's own view of the new values: 9786 is the char 0x263A, 1125899906842624 is 1
    // shifted left by 50, and "changed" is the string made by the debugger.
    EXPECT_NE(debuggee_->out().find("fields false 100 9786 1234 -5 1125899906842624 -0.5 1.0E10 changed true 2\n"),
              std::string::npos)
        << debuggee_->out();
}

// A reference of a type the field cannot hold is refused and stores
// nothing; entries before it stay stored.  Static fields are no business
// of an object's, and arrays have no fields.
TEST_F(Fields, WrongTypesAndKindsAreRefused) {
    std::uint64_t text = d_->createString("text");
    struct Case {
        const char* what;
        const char* field;
        Value value;
    };
    // Each value is a live object, either made here or taken from the fixture, so its type is the
    // one thing that can be refused. The array cases show that the component type and the number
    // of dimensions count, not just being an array.
    const Case mismatches[] = {
        {"a String into a Number", "nf", Value::ofObject('s', text)},
        {"an Inspect into a String", "lf", Value::ofObject('L', self_)},
        {"an int[] into a Number", "nf", valueOf("af")},
        {"a String[] into an int[]", "af", valueOf("stra")},
        {"an Integer[] into a String[]", "stra", valueOf("boxes")},
        {"an int[][] into an int[]", "af", valueOf("nested")},
        {"a thread into a RuntimeException", "stopWith", valueOf("mainThread")},
    };
    for (const Case& c : mismatches) {
        SCOPED_TRACE(c.what);
        Packet reply = d_->call(
            proto::ObjectReference::SetValues,
            Writer().writeObjectId(self_).writeInt(1).writeFieldId(field(c.field)).writeUntaggedValue(c.value).take());
        EXPECT_EQ(reply.errorCode, err(proto::Error::TYPE_MISMATCH));
    }
    // What any type may take: null, and a subtype of the declared type.
    d_->ok(proto::ObjectReference::SetValues, Writer()
                                                  .writeObjectId(self_)
                                                  .writeInt(2)
                                                  .writeFieldId(field("nf"))
                                                  .writeObjectId(d_->arrayValues(objectOf("boxes"), 2, 1)[0].asObject())
                                                  .writeFieldId(field("of"))
                                                  .writeObjectId(0)
                                                  .take());
    // Three entries with the bad one in the middle: 7 into intf fits, an Inspect into the String
    // lf does not, and 8 into sf comes after the failure. The printed line below shows intf as 7
    // and sf still as -1600, so the store stopped at the second entry.
    Packet partly = d_->call(proto::ObjectReference::SetValues, Writer()
                                                                    .writeObjectId(self_)
                                                                    .writeInt(3)
                                                                    .writeFieldId(field("intf"))
                                                                    .writeInt(7)
                                                                    .writeFieldId(field("lf"))
                                                                    .writeObjectId(self_)
                                                                    .writeFieldId(field("sf"))
                                                                    .writeShort(8)
                                                                    .take());
    EXPECT_EQ(partly.errorCode, err(proto::Error::TYPE_MISMATCH));

    // A real field identifier of the object's own class; it is refused because the field is
    // static, not because it is unknown.
    std::uint64_t counter = field("counter");
    EXPECT_EQ(d_->call(proto::ObjectReference::GetValues,
                       Writer().writeObjectId(self_).writeInt(1).writeFieldId(counter).take())
                  .errorCode,
              err(proto::Error::INVALID_FIELDID));
    EXPECT_EQ(d_->call(proto::ObjectReference::SetValues,
                       Writer().writeObjectId(self_).writeInt(1).writeFieldId(counter).writeInt(1).take())
                  .errorCode,
              err(proto::Error::INVALID_FIELDID));
    // Here the identifier of intf is good for an Inspect, but the object it is sent with is an
    // int[].
    std::uint64_t ints = objectOf("ia");
    EXPECT_EQ(d_->call(proto::ObjectReference::GetValues,
                       Writer().writeObjectId(ints).writeInt(1).writeFieldId(field("intf")).take())
                  .errorCode,
              err(proto::Error::INVALID_FIELDID));
    EXPECT_EQ(d_->call(proto::ObjectReference::SetValues,
                       Writer().writeObjectId(ints).writeInt(1).writeFieldId(field("intf")).writeInt(1).take())
                  .errorCode,
              err(proto::Error::INVALID_FIELDID));
    finish();
    // Tells the accepted stores from the refused ones: 7 comes from the store that failed halfway,
    // 3 is the Integer from boxes put into nf, and "field" shows that lf kept its string. The char
    // 'c' is printed as 99.
    EXPECT_NE(debuggee_->out().find("fields true -8 99 -1600 7 6400000000 1.5 -2.25 field false 3\n"),
              std::string::npos)
        << debuggee_->out();
}

// ---- Monitors, collection and referrers ----

class Objects : public AtLocals {};

TEST_F(Objects, CollectionHeldOffAndLetGo) {
    // Both strings are made by the debugger and stored in no field, so nothing in this test but
    // the pin below keeps either of them alive.
    std::uint64_t loose = d_->createString("loose");
    std::uint64_t held = d_->createString("held");
    EXPECT_EQ(d_->call(proto::ObjectReference::DisableCollection, Writer().writeObjectId(held).take()).errorCode, 0);
    auto collected = [&](std::uint64_t id) {
        Packet reply = d_->ok(proto::ObjectReference::IsCollected, Writer().writeObjectId(id).take());
        return reply.data == std::vector<std::uint8_t>{1};
    };
    // Has the program collect garbage and waits until it says so. The thread at the breakpoint
    // stays suspended meanwhile, so the answer must come from another thread of the fixture.
    auto collect = [&] {
        ASSERT_TRUE(debuggee_->send("gc"));
        expectLine("^gc done$");
    };
    // Both are still there before the first collection, which ties the later change to the
    // collection and not to the creation of the strings.
    EXPECT_FALSE(collected(loose));
    EXPECT_FALSE(collected(held));
    collect();
    EXPECT_TRUE(collected(loose));
    EXPECT_FALSE(collected(held));
    EXPECT_EQ(d_->stringValue(held), "held");
    // The identifier of a collected object stays known, as IsCollected could still answer for it
    // above, but using it as an object is an error, and it can no longer be pinned.
    EXPECT_EQ(d_->call(proto::StringReference::Value, Writer().writeObjectId(loose).take()).errorCode,
              err(proto::Error::INVALID_OBJECT));
    EXPECT_EQ(d_->call(proto::ObjectReference::DisableCollection, Writer().writeObjectId(loose).take()).errorCode,
              err(proto::Error::INVALID_OBJECT));

    // One EnableCollection undoes the one DisableCollection; the string then goes with the next
    // collection.
    d_->ok(proto::ObjectReference::EnableCollection, Writer().writeObjectId(held).take());
    collect();
    EXPECT_TRUE(collected(held));

    // Identifier 0 is no object; pinning it does nothing, nor does letting
    // go of an identifier never handed out.
    EXPECT_EQ(d_->call(proto::ObjectReference::IsCollected, Writer().writeObjectId(0).take()).errorCode,
              err(proto::Error::INVALID_OBJECT));
    EXPECT_EQ(d_->call(proto::ObjectReference::DisableCollection, Writer().writeObjectId(0).take()).errorCode, 0);
    EXPECT_EQ(d_->call(proto::ObjectReference::EnableCollection, Writer().writeObjectId(987654).take()).errorCode, 0);
    finish();
}

TEST_F(Objects, ReferringObjects) {
    std::uint64_t lock = objectOf("lock");
    auto referrers = [&](std::int32_t maximum) {
        Packet reply =
            d_->ok(proto::ObjectReference::ReferringObjects, Writer().writeObjectId(lock).writeInt(maximum).take());
        Reader r(reply.data);
        // A negative count is taken as 0, because cast straight to size_t a count of -1 would ask
        // for an enormous vector. The atEnd check below then catches a count that does not fit the
        // data.
        std::vector<Value> out(static_cast<std::size_t>(std::max(0, r.readInt())));
        for (Value& v : out) v = r.readValue();
        EXPECT_TRUE(r.ok() && r.atEnd());
        return out;
    };
    // A maximum of 0 means no limit, while a negative one is refused, as the last check shows.
    std::vector<Value> all = referrers(0);
    // The instance refers to the object through its field `lock` and so must be in the list. Other
    // referrers may be there too, so the test searches for it and does not compare the whole list.
    EXPECT_NE(std::find(all.begin(), all.end(), Value::ofObject('L', self_)), all.end());
    EXPECT_EQ(referrers(1).size(), 1u);
    EXPECT_EQ(
        d_->call(proto::ObjectReference::ReferringObjects, Writer().writeObjectId(lock).writeInt(-1).take()).errorCode,
        err(proto::Error::ILLEGAL_ARGUMENT));
    finish();
}

// ---- Strings ----

struct StringCase {
    const char* field;
    // A std::string and not a char pointer, because the first case holds a zero byte: it is built
    // with an explicit length of 3.
    std::string standard;
    // The same text in modified UTF-8, where a NUL takes the two bytes C0 80 and a character
    // beyond U+FFFF is written as two surrogates of three bytes each. The smile thus grows from
    // four bytes to six, while the accented text is the same in both forms.
    std::string modified;
};

// The literal with C0 80 is split before the "b" because b is a hexadecimal digit and would
// otherwise become part of the escape.
const StringCase kStrings[] = {
    {"nul", std::string("a\0b", 3),
     "a\xC0\x80"
     "b"},
    {"smile", "\xF0\x9F\x98\x80!", "\xED\xA0\xBD\xED\xB8\x80!"},
    {"accents", "h\xC3\xA9", "h\xC3\xA9"},
};

class Strings : public AtLocals {};

TEST_F(Strings, ValuesInStandardUtf8) {
    for (const StringCase& c : kStrings) EXPECT_EQ(d_->stringValue(objectOf(c.field)), c.standard) << c.field;
    finish();
}

// The encoding is chosen by an option given at launch, so it takes a fixture class of its own and
// cannot be switched within a test.
class ModifiedUtf8Strings : public AtLocals {
protected:
    std::string extraOptions() const override { return ",mutf8=y"; }
};

TEST_F(ModifiedUtf8Strings, ValuesAsTheVirtualMachineHasThem) {
    for (const StringCase& c : kStrings) EXPECT_EQ(d_->stringValue(objectOf(c.field)), c.modified) << c.field;
    finish();
}

// ---- Arrays ----

class Arrays : public AtLocals {};

TEST_F(Arrays, EveryElementTypeRead) {
    struct Case {
        const char* field;
        std::uint8_t tag;
        std::vector<Value> values;
    };
    const Case cases[] = {
        {"za", 'Z', {Value::ofBoolean(true), Value::ofBoolean(false), Value::ofBoolean(true)}},
        {"ba", 'B', {Value::ofByte(1), Value::ofByte(-2), Value::ofByte(3)}},
        {"ca", 'C', {Value::ofChar('x'), Value::ofChar('y'), Value::ofChar(0xE9)}},
        {"sa", 'S', {Value::ofShort(-300), Value::ofShort(300), Value::ofShort(0)}},
        {"ia", 'I', {Value::ofInt(10), Value::ofInt(20), Value::ofInt(30), Value::ofInt(40), Value::ofInt(50)}},
        {"ja", 'J', {Value::ofLong(-1), Value::ofLong(1LL << 40), Value::ofLong(0)}},
        {"fa", 'F', {Value::ofFloat(0.5f), Value::ofFloat(-0.25f), Value::ofFloat(3)}},
        {"da", 'D', {Value::ofDouble(1e100), Value::ofDouble(-0.125), Value::ofDouble(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        std::uint64_t array = objectOf(c.field);
        EXPECT_EQ(d_->arrayLength(array), static_cast<std::int32_t>(c.values.size()));
        // Length -1 asks for everything from the first index to the end of the array.
        Packet reply =
            d_->ok(proto::ArrayReference::GetValues, Writer().writeObjectId(array).writeInt(0).writeInt(-1).take());
        Reader r(reply.data);
        EXPECT_EQ(r.readByte(), c.tag);
        ASSERT_EQ(r.readInt(), static_cast<std::int32_t>(c.values.size()));
        // Primitive elements follow the tag and the count without tags of their own. Five ints
        // must leave exactly 5 * 4 = 20 bytes, three longs 3 * 8 = 24.
        EXPECT_EQ(r.remaining(), c.values.size() * static_cast<std::size_t>(proto::tag::primitiveWidth(c.tag)));
        for (const Value& v : c.values) EXPECT_EQ(r.readUntaggedValue(c.tag), v);
    }
    // Elements of object arrays carry their own tags; the component tag
    // is the signature's.
    auto componentTag = [&](std::uint64_t array) {
        Packet reply =
            d_->ok(proto::ArrayReference::GetValues, Writer().writeObjectId(array).writeInt(0).writeInt(1).take());
        return Reader(reply.data).readByte();
    };
    std::vector<Value> strings = d_->arrayValues(objectOf("stra"));
    ASSERT_EQ(strings.size(), 3u);
    // The array's own tag is 'L' although its strings come tagged 's', so a reader must not apply
    // the first byte to the elements of an object array.
    EXPECT_EQ(componentTag(objectOf("stra")), 'L');
    EXPECT_EQ(strings[0].tag, 's');
    EXPECT_EQ(d_->stringValue(strings[0].asObject()), "one");
    // A null has no object to take a more exact tag from and comes as 'L' with identifier 0, even
    // in a String array.
    EXPECT_EQ(strings[1], Value::ofObject('L', 0));
    std::vector<Value> objects = d_->arrayValues(objectOf("objs"));
    ASSERT_EQ(objects.size(), 4u);
    EXPECT_EQ(objects[0].tag, 's');
    EXPECT_EQ(objects[1].tag, '[');
    // The element is the very thread that hit the breakpoint, and it comes under the identifier
    // the event gave: one object keeps one identifier.
    EXPECT_EQ(objects[2], Value::ofObject('t', thread_));
    EXPECT_EQ(objects[3], Value::ofObject('L', 0));
    EXPECT_EQ(componentTag(objectOf("nested")), '[');
    for (const Value& v : d_->arrayValues(objectOf("nested"))) EXPECT_EQ(v.tag, '[');
    EXPECT_EQ(d_->arrayValues(d_->arrayValues(objectOf("nested"), 1, 1)[0].asObject()),
              (std::vector<Value>{Value::ofInt(2), Value::ofInt(3)}));

    // A million ints in one reply.
    std::vector<Value> big = d_->arrayValues(objectOf("big"));
    ASSERT_EQ(big.size(), 1000000u);
    for (std::size_t i : {0u, 1u, 4999u, 500000u, 999999u})
        EXPECT_EQ(big[i], Value::ofInt(static_cast<std::int32_t>(i)));
    finish();
}

TEST_F(Arrays, RegionsAndTheirBounds) {
    std::uint64_t ints = objectOf("ia");
    std::uint64_t empty = objectOf("empty");
    EXPECT_EQ(d_->arrayValues(ints, 1, -1),
              (std::vector<Value>{Value::ofInt(20), Value::ofInt(30), Value::ofInt(40), Value::ofInt(50)}));
    EXPECT_EQ(d_->arrayValues(ints, 4, 1), std::vector<Value>{Value::ofInt(50)});
    // An empty region is fine as long as its first index lies inside the array; index 5 with
    // length 0 is refused below.
    EXPECT_EQ(d_->arrayValues(ints, 2, 0), std::vector<Value>{});
    EXPECT_EQ(d_->arrayLength(empty), 0);
    struct Case {
        std::uint64_t array;
        std::int32_t first;
        std::int32_t length;
        proto::Error error;
    };
    // The index is judged before the length, so 5 with -1 is a bad index. An index equal to the
    // array's length is already outside, which leaves an empty array no valid region at all. From
    // index 2, length 4 would end at 6 of 5. With 1 and INT32_MAX the sum does not fit 32 bits, so
    // a check that simply added them could wrap to a negative end and let it pass.
    const Case cases[] = {
        {ints, 5, 0, proto::Error::INVALID_INDEX},          {ints, 5, -1, proto::Error::INVALID_INDEX},
        {ints, -1, 1, proto::Error::INVALID_INDEX},         {ints, INT32_MIN, -1, proto::Error::INVALID_INDEX},
        {ints, 2, 4, proto::Error::INVALID_LENGTH},         {ints, 0, -2, proto::Error::INVALID_LENGTH},
        {ints, 1, INT32_MAX, proto::Error::INVALID_LENGTH}, {empty, 0, 0, proto::Error::INVALID_INDEX},
        {empty, 0, -1, proto::Error::INVALID_INDEX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + ", " + std::to_string(c.length));
        Packet get = d_->call(proto::ArrayReference::GetValues,
                              Writer().writeObjectId(c.array).writeInt(c.first).writeInt(c.length).take());
        EXPECT_EQ(get.errorCode, err(c.error));
        EXPECT_TRUE(get.data.empty());
        // Negative lengths are left out because -1 means the rest of the array only when reading.
        // The store after the loop shows that writing refuses it as a bad length.
        if (c.length >= 0) {
            // The packet holds no elements, yet the error is that of the region: the bounds are
            // checked before any element is read.
            Packet set = d_->call(proto::ArrayReference::SetValues,
                                  Writer().writeObjectId(c.array).writeInt(c.first).writeInt(c.length).take());
            EXPECT_EQ(set.errorCode, err(c.error));
        }
    }
    EXPECT_EQ(d_->call(proto::ArrayReference::SetValues, Writer().writeObjectId(ints).writeInt(0).writeInt(-1).take())
                  .errorCode,
              err(proto::Error::INVALID_LENGTH));
    finish();
    EXPECT_NE(debuggee_->out().find("[10, 20, 30, 40, 50]"), std::string::npos) << debuggee_->out();
}

TEST_F(Arrays, EveryElementTypeChanged) {
    // Stores a run of elements from `first` on. Values go out untagged, so each has to be of the
    // array's component type.
    auto set = [&](const char* name, std::int32_t first, const std::vector<Value>& values) {
        Writer w;
        w.writeObjectId(objectOf(name)).writeInt(first).writeInt(static_cast<std::int32_t>(values.size()));
        for (const Value& v : values) w.writeUntaggedValue(v);
        d_->ok(proto::ArrayReference::SetValues, w.take());
    };
    set("za", 1, {Value::ofBoolean(true)});
    set("ba", 0, {Value::ofByte(-128)});
    set("ca", 2, {Value::ofChar('z')});
    set("sa", 2, {Value::ofShort(7)});
    set("ia", 0, {Value::ofInt(1), Value::ofInt(2)});
    set("ia", 4, {Value::ofInt(-1)});
    set("ja", 2, {Value::ofLong(123)});
    set("fa", 0, {Value::ofFloat(2.5f)});
    set("da", 2, {Value::ofDouble(0.5)});
    set("stra", 1, {Value::ofObject('s', d_->createString("two"))});
    set("boxes", 0, {d_->arrayValues(objectOf("boxes"), 2, 1)[0]});
    set("objs", 0, {valueOf("lf")});
    // The two stores into ia touched indexes 0, 1 and 4; 30 and 40 in between must be as they
    // were.
    EXPECT_EQ(d_->arrayValues(objectOf("ia")), (std::vector<Value>{Value::ofInt(1), Value::ofInt(2), Value::ofInt(30),
                                                                   Value::ofInt(40), Value::ofInt(-1)}));
    finish();
    // Every array keeps at least one old element beside the new ones, so a store at the wrong
    // index would show. 1099511627776 is the untouched 1 shifted left by 40.
    EXPECT_NE(debuggee_->out().find("arrays [true, true, true][-128, -2, 3][x, y, z][-300, 300, 7][1, 2, 30, 40, -1]"
                                    "[-1, 1099511627776, 123][2.5, -0.25, 3.0][1.0E100, -0.125, 0.5][one, two, three]"
                                    "[3, 2, 3]true\n"),
              std::string::npos)
        << debuggee_->out();
}

// An element of the wrong type, or one whose identifier is no longer good,
// ends the store there: the elements before it stay stored.
TEST_F(Arrays, StoresEndAtTheFirstBadElement) {
    std::uint64_t boxes = objectOf("boxes");
    // An Integer that boxes can hold. It goes to index 0 ahead of the string, so the printed [3,
    // 2, 3] proves that the good element was kept.
    std::uint64_t three = d_->arrayValues(boxes, 2, 1)[0].asObject();
    std::uint64_t text = d_->createString("not an Integer");
    Packet mismatch =
        d_->call(proto::ArrayReference::SetValues,
                 Writer().writeObjectId(boxes).writeInt(0).writeInt(2).writeObjectId(three).writeObjectId(text).take());
    EXPECT_EQ(mismatch.errorCode, err(proto::Error::TYPE_MISMATCH));

    std::uint64_t strings = objectOf("stra");
    std::uint64_t gone = d_->createString("gone");
    // Gives the identifier up, so that the store below meets one that was good once and is not any
    // more.
    d_->disposeObject(gone);
    Packet stale = d_->call(proto::ArrayReference::SetValues, Writer()
                                                                  .writeObjectId(strings)
                                                                  .writeInt(0)
                                                                  .writeInt(2)
                                                                  .writeObjectId(d_->createString("first"))
                                                                  .writeObjectId(gone)
                                                                  .take());
    EXPECT_EQ(stale.errorCode, err(proto::Error::INVALID_OBJECT));
    // A short packet stores the values it holds in full.
    Packet cut =
        d_->call(proto::ArrayReference::SetValues,
                 Writer().writeObjectId(objectOf("ia")).writeInt(0).writeInt(3).writeInt(-10).writeInt(-20).take());
    // The packet announces three ints and carries two. The error is reported, yet -10 and -20 are
    // in the array and the third element is still 30.
    EXPECT_EQ(cut.errorCode, err(proto::Error::INTERNAL));
    finish();
    // All three failed stores seen from the program: each array begins with the elements sent
    // before the failure and is unchanged from there on.
    EXPECT_NE(
        debuggee_->out().find("[-10, -20, 30, 40, 50][-1, 1099511627776, 0][0.5, -0.25, 3.0][1.0E100, -0.125, 0.0]"
                              "[first, null, three][3, 2, 3]false\n"),
        std::string::npos)
        << debuggee_->out();
}

}  // namespace
