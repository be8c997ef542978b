// The wire client library: every wire type's exact bytes, the read latch,
// packets, and the reply/event sorting of a connection.

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "dremwire/codec.h"
#include "dremwire/connection.h"

namespace {

using namespace dremwire;
using Bytes = std::vector<std::uint8_t>;

// Each row goes through the same three steps: write, compare the exact bytes, read back. The byte
// comparison matters because a writer and reader that shared the same wrong byte order would still
// agree with each other.
TEST(DremwireCodec, WritesEveryFixedWidthTypeBigEndian) {
    struct Case {
        const char* name;
        std::function<void(Writer&)> write;
        Bytes expected;
        std::function<bool(Reader&)> readsBack;
    };
    // The string length counts bytes, not characters: "h\xc3\xa9" is two characters but has length
    // 3. A location is one type byte and three 8-byte numbers, 25 bytes in all, when no IdSizes
    // are given.
    const Case cases[] = {
        {"byte", [](Writer& w) { w.writeByte(0xfe); }, {0xfe}, [](Reader& r) { return r.readByte() == 0xfe; }},
        {"boolean true", [](Writer& w) { w.writeBoolean(true); }, {1}, [](Reader& r) { return r.readBoolean(); }},
        {"boolean false", [](Writer& w) { w.writeBoolean(false); }, {0}, [](Reader& r) { return !r.readBoolean(); }},
        {"char", [](Writer& w) { w.writeChar(0x20ac); }, {0x20, 0xac}, [](Reader& r) { return r.readChar() == 0x20ac; }},
        {"short", [](Writer& w) { w.writeShort(-2); }, {0xff, 0xfe}, [](Reader& r) { return r.readShort() == -2; }},
        {"int", [](Writer& w) { w.writeInt(0x01020304); }, {1, 2, 3, 4},
         [](Reader& r) { return r.readInt() == 0x01020304; }},
        {"negative int", [](Writer& w) { w.writeInt(-1); }, {0xff, 0xff, 0xff, 0xff},
         [](Reader& r) { return r.readInt() == -1; }},
        {"long", [](Writer& w) { w.writeLong(0x0102030405060708); }, {1, 2, 3, 4, 5, 6, 7, 8},
         [](Reader& r) { return r.readLong() == 0x0102030405060708; }},
        {"float", [](Writer& w) { w.writeFloat(1.5f); }, {0x3f, 0xc0, 0, 0},
         [](Reader& r) { return r.readFloat() == 1.5f; }},
        {"double", [](Writer& w) { w.writeDouble(-2.0); }, {0xc0, 0, 0, 0, 0, 0, 0, 0},
         [](Reader& r) { return r.readDouble() == -2.0; }},
        {"object id", [](Writer& w) { w.writeObjectId(0x1122334455667788); },
         {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
         [](Reader& r) { return r.readObjectId() == 0x1122334455667788; }},
        {"string", [](Writer& w) { w.writeString("h\xc3\xa9"); }, {0, 0, 0, 3, 'h', 0xc3, 0xa9},
         [](Reader& r) { return r.readString() == "h\xc3\xa9"; }},
        {"empty string", [](Writer& w) { w.writeString(""); }, {0, 0, 0, 0},
         [](Reader& r) { return r.readString().empty(); }},
        {"location", [](Writer& w) { w.writeLocation({1, 0x10, 0x20, 0x30}); },
         {1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0x30},
         [](Reader& r) { return r.readLocation() == Location{1, 0x10, 0x20, 0x30}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w;
        c.write(w);
        EXPECT_EQ(w.data(), c.expected);
        Reader r(w.data());
        EXPECT_TRUE(c.readsBack(r));
        EXPECT_TRUE(r.ok()) << r.error();
        // Being at the end proves that the read took exactly as many bytes as the write produced.
        EXPECT_TRUE(r.atEnd());
    }
}

// The writer produces only 0 and 1, but a peer may send other values. 0x80 is included so that a
// check of the lowest bit alone would fail.
TEST(DremwireCodec, BooleanReadsAnyNonZeroAsTrue) {
    Bytes bytes = {0x02, 0x80, 0x00};
    Reader r(bytes);
    EXPECT_TRUE(r.readBoolean());
    EXPECT_TRUE(r.readBoolean());
    EXPECT_FALSE(r.readBoolean());
}

// Gives the identifiers widths that mostly differ, so that using the wrong one shifts all later
// bytes. The location shows which widths it borrows: 1 type byte, 3 for the reference type, 4 for
// the method and a fixed 8 for the index, 16 bytes together.
TEST(DremwireCodec, IdentifiersTakeTheWidthsOfIdSizes) {
    IdSizes sizes{2, 4, 8, 3, 1};  // field, method, object, reference type, frame
    Writer w(sizes);
    w.writeFieldId(0xaabb).writeMethodId(0x01020304).writeObjectId(5).writeReferenceTypeId(0x0a0b0c).writeFrameId(9);
    w.writeLocation({7, 0x0a0b0c, 0x01020304, 2});
    Bytes expected = {0xaa, 0xbb, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 5, 0x0a, 0x0b, 0x0c, 9,
                      7, 0x0a, 0x0b, 0x0c, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(w.data(), expected);
    Reader r(w.data(), sizes);
    EXPECT_EQ(r.readFieldId(), 0xaabbu);
    EXPECT_EQ(r.readMethodId(), 0x01020304u);
    EXPECT_EQ(r.readObjectId(), 5u);
    EXPECT_EQ(r.readReferenceTypeId(), 0x0a0b0cu);
    EXPECT_EQ(r.readFrameId(), 9u);
    EXPECT_EQ(r.readLocation(), (Location{7, 0x0a0b0c, 0x01020304, 2}));
    EXPECT_TRUE(r.ok() && r.atEnd());
}

// The reply is five ints in the order field, method, object, reference type, frame. The 4 and the
// 2 stand in the second and fourth places, so a mix-up of those with their neighbours is noticed.
TEST(DremwireCodec, ReadsIdSizesReply) {
    Writer w;
    w.writeInt(8).writeInt(4).writeInt(8).writeInt(2).writeInt(8);
    Reader r(w.data());
    EXPECT_EQ(readIdSizes(r), (IdSizes{8, 4, 8, 2, 8}));
}

// Runs every value both with its tag in front and without it. The object width is 4 while the
// other widths are 8, so the rows built with ofObject also prove that all these tags use the
// object width.
TEST(DremwireCodec, TaggedAndUntaggedValuesOfEveryTag) {
    struct Case {
        Value value;
        Bytes untagged;
    };
    IdSizes sizes{8, 8, 4, 8, 8};
    // Some rows sit at edges: -300 is 0xfed4 in two's complement, -0.0f differs from 0.0f only in
    // its sign bit, and none() has no bytes at all, so its tagged form is the tag alone.
    const Case cases[] = {
        {Value::ofByte(-1), {0xff}},
        {Value::ofBoolean(true), {1}},
        {Value::ofChar(0x41), {0, 0x41}},
        {Value::ofShort(-300), {0xfe, 0xd4}},
        {Value::ofInt(7), {0, 0, 0, 7}},
        {Value::ofLong(-2), {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}},
        {Value::ofFloat(-0.0f), {0x80, 0, 0, 0}},
        {Value::ofDouble(1.0), {0x3f, 0xf0, 0, 0, 0, 0, 0, 0}},
        {Value::none(), {}},
        {Value::ofObject(tag::object, 0x01020304), {1, 2, 3, 4}},
        {Value::ofObject(tag::array, 1), {0, 0, 0, 1}},
        {Value::ofObject(tag::string, 2), {0, 0, 0, 2}},
        {Value::ofObject(tag::thread, 3), {0, 0, 0, 3}},
        {Value::ofObject(tag::threadGroup, 4), {0, 0, 0, 4}},
        {Value::ofObject(tag::classLoader, 5), {0, 0, 0, 5}},
        {Value::ofObject(tag::classObject, 0), {0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.value.tag)));
        Writer tagged(sizes);
        tagged.writeValue(c.value);
        // The tagged form is the tag byte followed by exactly the untagged bytes, so one expected
        // list serves both checks.
        Bytes expected = {c.value.tag};
        expected.insert(expected.end(), c.untagged.begin(), c.untagged.end());
        EXPECT_EQ(tagged.data(), expected);
        Reader r(tagged.data(), sizes);
        EXPECT_EQ(r.readValue(), c.value);
        EXPECT_TRUE(r.ok() && r.atEnd()) << r.error();

        Writer untagged(sizes);
        untagged.writeUntaggedValue(c.value);
        EXPECT_EQ(untagged.data(), c.untagged);
        Reader u(untagged.data(), sizes);
        // Untagged bytes do not say what they are: four bytes could be an int, a float or an
        // object id here. The reader therefore has to be told the tag from outside.
        EXPECT_EQ(u.readUntaggedValue(c.value.tag), c.value);
        EXPECT_TRUE(u.ok() && u.atEnd());
    }
    EXPECT_EQ(Value::ofFloat(2.5f).asFloat(), 2.5f);
    EXPECT_EQ(Value::ofShort(-300).asShort(), -300);
}

// A caller may decode a whole structure and look at ok() once at the end. That works only if the
// first error stays and later reads neither replace it nor return leftover bytes.
TEST(DremwireCodec, MalformedInputLatchesTheFirstError) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<void(Reader&)> read;
        const char* error;
    };
    // The bytes fffffffe are -2 as a signed length. 7fffffff claims 2147483647 bytes with one
    // left, which must end in an error, not a huge read. The location has its type byte and first
    // 8-byte id, 9 bytes, so it fails at the second id.
    const Case cases[] = {
        {"short int", {0, 1, 2}, [](Reader& r) { r.readInt(); }, "need 4 bytes at offset 0, 3 left"},
        {"negative string length", {0xff, 0xff, 0xff, 0xfe}, [](Reader& r) { r.readString(); },
         "negative string length -2"},
        {"string longer than the data", {0x7f, 0xff, 0xff, 0xff, 'a'}, [](Reader& r) { r.readString(); },
         "need 2147483647 bytes"},
        {"unknown tag", {'X', 0, 0}, [](Reader& r) { r.readValue(); }, "unknown value tag 'X'"},
        {"location cut short", {1, 0, 0, 0, 0, 0, 0, 0, 1}, [](Reader& r) { r.readLocation(); }, "need 8 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reader r(c.bytes);
        c.read(r);
        EXPECT_FALSE(r.ok());
        // Searches for a part of the text, so a row may give just the piece that matters to it.
        EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        // A copy, taken before the next read, so that the comparison below would notice a changed
        // message.
        std::string first = r.error();
        EXPECT_EQ(r.readByte(), 0);  // later reads yield nothing
        EXPECT_EQ(r.error(), first);
    }
}

// The length field counts the 11-byte header too, so one data byte gives 12. In a reply the two
// bytes after the flags hold the error code, 0x1234 here, where a command has its set and its
// command number.
TEST(DremwireCodec, PacketsEncodeAndDecode) {
    Packet command;
    command.id = 0x01020304;
    command.commandSet = 1;
    command.command = 7;
    command.data = {0xaa};
    Bytes wire = encodePacket(command);
    EXPECT_EQ(wire, (Bytes{0, 0, 0, 12, 1, 2, 3, 4, 0, 1, 7, 0xaa}));

    Packet reply;
    reply.id = -1;
    reply.flags = replyFlag;
    reply.errorCode = 0x1234;
    Bytes replyWire = encodePacket(reply);
    EXPECT_EQ(replyWire, (Bytes{0, 0, 0, 11, 0xff, 0xff, 0xff, 0xff, 0x80, 0x12, 0x34}));

    // Both packets lie in one buffer, as a stream may deliver them. The first decode must stop at
    // its own end and report through used where the second one starts.
    Bytes both = wire;
    both.insert(both.end(), replyWire.begin(), replyWire.end());
    Packet got;
    std::size_t used = 0;
    ASSERT_EQ(decodePacket(both, got, used), Decode::packet);
    EXPECT_EQ(used, 12u);
    EXPECT_FALSE(got.isReply());
    EXPECT_EQ(got.id, command.id);
    EXPECT_EQ(got.command, 7);
    EXPECT_EQ(got.data, command.data);
    ASSERT_EQ(decodePacket(std::span(both).subspan(used), got, used), Decode::packet);
    EXPECT_TRUE(got.isReply());
    EXPECT_EQ(got.errorCode, 0x1234);

    // Every proper prefix, from 0 to 11 bytes, has to ask for more, including those too short to
    // hold the length field.
    for (std::size_t cut = 0; cut < wire.size(); ++cut)
        EXPECT_EQ(decodePacket(std::span(wire).first(cut), got, used), Decode::needMore) << cut;
    // A length of 10 is less than the header itself. More input could never complete such a
    // packet, so it is a bad length and not a request to wait.
    Bytes tooShort = {0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(decodePacket(tooShort, got, used), Decode::badLength);
}

TEST(DremwireConnection, SortsRepliesFromEventsAndHonoursDeadlines) {
    Listener target;  // plays the agent
    ASSERT_TRUE(target.listen().ok());
    Connection debugger;
    // Connecting runs on a second thread because this one waits in accept for the same connection.
    // The get() below finishes that thread's use of debugger before the test goes on with it.
    auto connecting = std::async(std::launch::async, [&] { return debugger.connectRaw("", target.port()); });
    Connection agent;
    ASSERT_TRUE(target.accept(agent, Millis(10000), false).ok());
    ASSERT_TRUE(connecting.get().ok());

    Packet none;
    // Nothing has been sent yet, so the read must time out. The exchange that follows shows that a
    // timeout leaves the connection usable.
    dremwire::Status s = debugger.readPacket(none, Millis(50));
    EXPECT_EQ(s.outcome, Outcome::timeout);

    std::int32_t id = 0;
    ASSERT_TRUE(debugger.sendCommand(1, 7, {}, id).ok());
    Packet command;
    ASSERT_TRUE(agent.readPacket(command, Millis(10000)).ok());
    EXPECT_EQ(command.id, id);
    EXPECT_EQ(command.commandSet, 1);

    Packet event;
    event.id = 99;
    event.commandSet = 64;
    event.command = 100;
    Packet reply;
    reply.id = id;
    reply.flags = replyFlag;
    reply.data = {0, 0, 0, 8};
    // The event goes out before the reply on purpose. waitReply meets it first and has to keep it
    // for nextEvent, neither returning it as the reply nor dropping it.
    ASSERT_TRUE(agent.send(event).ok());
    ASSERT_TRUE(agent.send(reply).ok());

    Packet got;
    ASSERT_TRUE(debugger.waitReply(id, got, Millis(10000)).ok());
    EXPECT_EQ(got.data, reply.data);
    ASSERT_TRUE(debugger.nextEvent(got, Millis(10000)).ok());
    EXPECT_EQ(got.id, 99);
    // The single event has been taken, so a second request must time out and not return it again.
    EXPECT_EQ(debugger.nextEvent(got, Millis(50)).outcome, Outcome::timeout);

    // A closed peer has an outcome of its own, which lets a caller tell it from mere silence.
    agent.close();
    EXPECT_EQ(debugger.readPacket(got, Millis(10000)).outcome, Outcome::closed);
}

}  // namespace
