// Malformed input from a debugger: every packet gets the error reply it
// earns, or ends only its session, and the agent keeps serving.  The agent
// is its test build, whose bookkeeping the LeakProbe fixture reports, so
// that each case also shows that no memory block, object identifier or JNI
// reference stays behind.  This program is the "asan-group": it passes in a
// VORN_SANITIZE build as it is.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "debuggee.h"
#include "malformed.h"
#include "dremwire/codec.h"
#include "dremwire/connection.h"
#include "malformed.h"

namespace {

using namespace std::chrono_literals;
using namespace drem_test;
using dremwire::Packet;
using dremwire::Writer;

// One command and the error code its reply must carry. The data is only what follows the packet
// header, and `what` names the case in a failure, since the cases run in loops and would otherwise
// look alike.
struct Case {
    std::string what;
    uint8_t set;
    uint8_t cmd;
    Bytes data;
    uint16_t error;
};

// Commands whose arguments are cut short at every byte: each answers
// INTERNAL.  The identifiers are unknown ones, so that a whole command
// would change nothing either.
std::vector<Case> cutShort() {
    // A complete command, kept apart from Case because it is never sent whole: the loops below
    // turn it into one Case per proper prefix.
    struct Full {
        const char* name;
        uint8_t set;
        uint8_t cmd;
        Bytes data;
    };
    // RedefineClasses names class 0 on purpose. An unknown class such as 424242 is rejected with
    // kInvalidObject before its missing bytes are noticed, as the last case of allCases() shows,
    // so the longer cuts would not answer kInternal. With 0 the agent reads on and meets the end
    // of the data.
    const Full commands[] = {
        {"ClassesForSignature", 1, 2, Writer().writeString("Ljava/lang/String;").take()},
        {"CreateString", 1, 11, Writer().writeString("h\xC3\xA9").take()},
        {"DisposeObjects", 1, 14,
         Writer().writeInt(2).writeObjectId(999991).writeInt(1).writeObjectId(999992).writeInt(2).take()},
        {"RedefineClasses", 1, 18, Writer().writeInt(1).writeReferenceTypeId(0).writeInt(4).writeInt(0xCAFEBABE).take()},
        {"SetDefaultStratum", 1, 19, Writer().writeString("Java").take()},
        {"ThreadReference Name", 11, 1, Writer().writeObjectId(999994).take()},
        {"ThreadReference Suspend", 11, 2, Writer().writeObjectId(999994).take()},
        {"ThreadReference Resume", 11, 3, Writer().writeObjectId(999994).take()},
        {"ThreadReference SuspendCount", 11, 12, Writer().writeObjectId(999994).take()},
        {"ThreadGroupReference Name", 12, 1, Writer().writeObjectId(999995).take()},
        {"InstanceCounts", 1, 21, Writer().writeInt(2).writeReferenceTypeId(424242).writeReferenceTypeId(434343).take()},
    };
    std::vector<Case> cases;
    for (const Full& c : commands) {
        // The bound excludes the full size, so the uncut command is left out, while n = 0 sends no
        // data at all. CreateString, for example, has a 4-byte length and the 3 bytes of its text,
        // which makes seven cases, cut to 0 up to 6 bytes.
        for (size_t n = 0; n < c.data.size(); ++n) {
            cases.push_back({std::string(c.name) + " cut to " + std::to_string(n) + " bytes", c.set, c.cmd,
                             Bytes(c.data.begin(), c.data.begin() + static_cast<long>(n)), kInternal});
        }
    }
    return cases;
}

// Joins the handwritten cases with those of cutShort(). Two tests run this list, one waiting for
// each reply and one sending everything first, so a case added here must leave no identifier in
// the table and must not end the session.
std::vector<Case> allCases() {
    // The expected codes follow a pattern. Identifier 0 gets the error of its kind, an unknown one
    // kInvalidObject, though InstanceCounts and DisposeObjects accept unknown ones. A negative
    // string length or class count is kIllegalArgument (0xfffffffe is -2), but one that is merely
    // larger than the data is kInternal. A class to redefine with zero or negative bytes is
    // kInvalidClassFormat instead.
    std::vector<Case> cases = {
        {"set 7", 7, 1, {}, kNotImplemented},
        {"set 19", 19, 1, {}, kNotImplemented},
        {"set 200", 200, 1, {}, kNotImplemented},
        {"set 255", 255, 255, {}, kNotImplemented},
        {"set 0", 0, 1, {}, kNotImplemented},
        {"VirtualMachine 23", 1, 23, {}, kNotImplemented},
        {"VirtualMachine 0", 1, 0, {}, kNotImplemented},
        {"ObjectReference <unused>", 9, 4, {}, kNotImplemented},
        {"suspend of an unknown thread", 11, 2, Writer().writeObjectId(999998).take(), kInvalidObject},
        {"suspend of no thread", 11, 2, Writer().writeObjectId(0).take(), kInvalidThread},
        {"resume of an unknown thread", 11, 3, Writer().writeObjectId(999998).take(), kInvalidObject},
        {"resume of no thread", 11, 3, Writer().writeObjectId(0).take(), kInvalidThread},
        {"suspend count of an unknown thread", 11, 12, Writer().writeObjectId(999998).take(), kInvalidObject},
        {"suspend count of no thread", 11, 12, Writer().writeObjectId(0).take(), kInvalidThread},
        {"thread name of no thread", 11, 1, Writer().writeObjectId(0).take(), kInvalidThread},
        {"thread name of an unknown thread", 11, 1, Writer().writeObjectId(999996).take(), kInvalidObject},
        {"group name of no group", 12, 1, Writer().writeObjectId(0).take(), kInvalidThreadGroup},
        {"group name of an unknown group", 12, 1, Writer().writeObjectId(999997).take(), kInvalidObject},
        {"string cut short", 1, 2, {0, 0, 0, 10, 'L', 'a', ';'}, kInternal},
        {"negative string length", 1, 2, {0xff, 0xff, 0xff, 0xfe}, kIllegalArgument},
        {"most negative string length", 1, 11, be32(0x80000000u), kIllegalArgument},
        {"negative stratum length", 1, 19, be32(0xffffffffu), kIllegalArgument},
        {"huge string length", 1, 11, be32(0x7fffffffu), kInternal},
        {"huge signature length", 1, 2, be32(0x7fffffffu), kInternal},
        {"huge stratum length", 1, 19, be32(0x7ffffff0u), kInternal},
        {"string length one past the data", 1, 11, {0, 0, 0, 3, 'a', 'b'}, kInternal},
        {"class count beyond the data", 1, 21, Writer().writeInt(1000000).take(), kInternal},
        {"huge class count", 1, 21, be32(0x7fffffffu), kInternal},
        {"negative class count", 1, 21, be32(0xffffffffu), kIllegalArgument},
        {"class identifier cut short", 1, 21, Writer().writeInt(1).writeInt(0).take(), kInternal},
        {"unknown class", 1, 21, Writer().writeInt(1).writeReferenceTypeId(123456789).take(), kNone},
        // Whole commands among the broken ones, so that their paths are counted too.
        {"signature of no loaded class", 1, 2, Writer().writeString("Lno/Such/Class;").take(), kNone},
        {"stratum", 1, 19, Writer().writeString("Java").take(), kNone},
        {"empty stratum", 1, 19, Writer().writeString("").take(), kNone},
        {"unknown identifiers disposed", 1, 14, Writer().writeInt(1).writeObjectId(999993).writeInt(4).take(), kNone},
        {"dispose count beyond the data", 1, 14, Writer().writeInt(3).writeObjectId(5).writeInt(1).take(), kInternal},
        {"huge dispose count", 1, 14, be32(0x7fffffffu), kInternal},
        {"redefine count beyond the data", 1, 18,
         Writer().writeInt(5).writeReferenceTypeId(0).writeInt(1).writeByte(0).take(), kInternal},
        {"huge redefine count", 1, 18, be32(0x7fffffffu), kInternal},
        {"redefine count that overflows a size", 1, 18,
         Writer().writeInt(0x0AAAAAAB).writeReferenceTypeId(0).writeInt(1).writeByte(0).take(), kInternal},
        {"redefine with no bytes", 1, 18, Writer().writeInt(1).writeReferenceTypeId(0).writeInt(0).take(),
         kInvalidClassFormat},
        {"redefine with negative bytes", 1, 18, Writer().writeInt(1).writeReferenceTypeId(0).writeInt(-5).take(),
         kInvalidClassFormat},
        {"redefine bytes beyond the data", 1, 18,
         Writer().writeInt(1).writeReferenceTypeId(0).writeInt(0x7fffffff).writeByte(1).take(), kInternal},
        {"redefine of an unknown class", 1, 18,
         Writer().writeInt(1).writeReferenceTypeId(424242).writeInt(4).take(), kInvalidObject},
    };
    // The returned vector lives until the loop ends and its elements are not const, so their
    // strings and bytes can be moved instead of copied.
    for (Case& c : cutShort()) cases.push_back(std::move(c));
    return cases;
}

// Sends the whole list one command at a time, four rounds in all, and compares the agent's figures
// after the last round with those taken after the first.
TEST_F(Malformed, EachCommandGetsItsErrorAndNothingStaysBehind) {
    const std::vector<Case> cases = allCases();
    auto runAll = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            Packet reply = command(c.set, c.cmd, c.data);
            EXPECT_EQ(reply.errorCode, c.error);
            // An error reply consists of the header alone, so data next to an error code is a
            // failure too. Successful commands may or may not return data, which is not checked
            // here.
            if (c.error != kNone) {
                EXPECT_TRUE(reply.data.empty());
            }
        }
    };
    // A first round lets lazily made state settle; later rounds must leave
    // the agent exactly as they found it.
    runAll();
    Figures baseline = settled();
    // A negative block count means that nothing is counted, and then the comparison at the end
    // would hold without showing anything.
    EXPECT_GE(baseline.blocks, 0) << "the test build counts no blocks";
    // No case may leave an entry in the reference table: the strings sent to CreateString are all
    // broken, and the only well-formed signature matches no loaded class.
    EXPECT_EQ(baseline.nodes, 0);
    // Repeating the list makes a small leak grow: one block lost per round would put the count
    // three above the baseline.
    for (int round = 0; round < 3; ++round) runAll();
    expectBackTo(baseline);
    // Still serving.
    EXPECT_EQ(command(1, 7).errorCode, kNone);
    exitWith(0);
}

// Writes the whole list before reading a single reply, so commands queue up at the agent. The
// replies must then come back in sending order, broken commands included.
TEST_F(Malformed, CommandsAreAnsweredInTheirOrder) {
    Figures baseline = settled();
    std::vector<int32_t> ids;
    const std::vector<Case> cases = allCases();
    for (const Case& c : cases) {
        int32_t id = 0;
        // The identifier given to the command comes back through `id` and is kept, as it is what
        // ties a reply to its command further down.
        ASSERT_TRUE(wire_.sendCommand(c.set, c.cmd, c.data, id).ok());
        ids.push_back(id);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        Packet reply;
        // Takes the next packet, whatever its identifier, so that a swapped pair of replies shows
        // as a mismatch. A failed read has to stop the test, because the later replies could no
        // longer be matched to their cases.
        ASSERT_TRUE(wire_.readPacket(reply).ok());
        EXPECT_EQ(reply.id, ids[i]);
        EXPECT_EQ(reply.errorCode, cases[i].error);
    }
    expectBackTo(baseline);
    exitWith(0);
}

TEST_F(Malformed, ReplyFlagEndsTheSessionAfterQueuedCommands) {
    Figures baseline = settled();
    for (uint8_t flags : {0x80, 0x01}) {
        SCOPED_TRACE(static_cast<int>(flags));
        // Apart from its flags this is an ordinary command, the same 1/7 that succeeds just before
        // it, so the flags alone can be the reason for ending the session.
        Packet bad;
        bad.id = 77;
        bad.flags = flags;
        bad.commandSet = 1;
        bad.command = 7;
        std::int32_t id = 0;
        // The good command goes out first and its reply is awaited only after the bad packet is
        // sent. The agent must therefore answer what was queued before it drops the connection.
        ASSERT_TRUE(wire_.sendCommand(1, 7, {}, id).ok());
        ASSERT_TRUE(wire_.send(bad).ok());
        Packet reply;
        ASSERT_TRUE(wire_.waitReply(id, reply).ok());
        EXPECT_EQ(reply.errorCode, kNone);
        // A fatal failure inside a helper returns only from that helper; the macro makes it end
        // the test as well.
        ASSERT_NO_FATAL_FAILURE(reconnect());
    }
    // The message prints the flags as a signed byte widened to 32 bits: 0x80 is -128 and appears
    // as 0xffffff80, whereas 0x01 stays 0x1. Both sessions write to the same error output, so both
    // lines can be looked for after the loop.
    EXPECT_NE(debuggee_->err().find("ERROR: Received dremPacket with flags != 0x0 (actual=0xffffff80) when a "
                                    "dremCmdPacket was expected.\n"),
              std::string::npos)
        << debuggee_->err();
    EXPECT_NE(debuggee_->err().find("(actual=0x1) when a dremCmdPacket was expected.\n"), std::string::npos)
        << debuggee_->err();
    expectBackTo(baseline);
    exitWith(0);
}

// A malformed exit neither ends the process nor the session: the debugger
// gets the error and goes on on the same connection.
TEST_F(Malformed, DoExitWithoutItsCodeAnswersTheErrorAndKeepsTheSession) {
    Figures baseline = settled();
    // The exit code takes four bytes, so 0 to 3 bytes are all too short, even though the bytes
    // present are zeros that could pass for the start of a valid code.
    for (size_t n = 0; n < 4; ++n) {
        SCOPED_TRACE(n);
        Packet reply = command(1, 10, Bytes(n, 0));
        EXPECT_EQ(reply.errorCode, kInternal);
        EXPECT_TRUE(reply.data.empty());
        // Sent without reconnecting: a proper answer of 20 bytes shows that the process is alive
        // and that the agent still finds packet boundaries on this connection.
        Packet sizes = command(1, 7);
        EXPECT_EQ(sizes.errorCode, kNone);
        EXPECT_EQ(sizes.data.size(), 20u);
    }
    expectBackTo(baseline);
    exitWith(4);
}

TEST_F(Malformed, BrokenPacketsEndOnlyTheSession) {
    // Bytes written to the connection as they are, header included, because the packet functions
    // would fill in a correct length.
    struct Raw {
        const char* what;
        Bytes bytes;
        bool thenClose;  // the length promises more than ever comes
    };
    // The length counts the 11 header bytes too: 4 for itself, 4 for the identifier, then flags,
    // set and command. Anything below 11 is therefore impossible and must end the session at once.
    // "length beyond the data" announces 20 bytes but supplies 13, so the agent is left waiting
    // for 7 more.
    const Raw cases[] = {
        {"length below 11", {0, 0, 0, 5, 0, 0, 0, 1, 0, 1, 1}, false},
        {"length 0", {0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1}, false},
        {"length 10", {0, 0, 0, 10, 0, 0, 0, 1, 0, 1, 1}, false},
        {"negative length", {0x80, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1}, false},
        {"length beyond the data", {0, 0, 0, 20, 0, 0, 0, 1, 0, 1, 1, 1, 2}, true},
        {"huge length beyond the data", {0x7f, 0xff, 0xff, 0xf0, 0, 0, 0, 1, 0, 1, 2, 0, 0}, true},
        {"header cut short", {0, 0, 0, 11, 0, 0}, true},
        {"length field cut short", {0, 0}, true},
    };
    Figures baseline = settled();
    for (const Raw& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(wire_.sendRaw(c.bytes).ok());
        // With too few bytes sent, the agent cannot tell a broken packet from a slow one. Closing
        // this end is what finishes its read; in the other cases the agent has to hang up by
        // itself.
        if (c.thenClose) wire_.close();
        ASSERT_NO_FATAL_FAILURE(reconnect());
        EXPECT_EQ(command(1, 7).errorCode, kNone);
    }
    expectBackTo(baseline);
    exitWith(6);
}

// Identifiers live in the reference table while the debugger holds them:
// DisposeObjects gives back the uses it names, a session's end all of them.
class Bookkeeping : public Malformed {};

TEST_F(Bookkeeping, DisposedIdentifiersLeaveTheTable) {
    Figures baseline = settled();
    // Reads the identifier that follows `skip` bytes of a reply. CreateString's reply starts with
    // it; in that of ClassesForSignature a 4-byte count and one more byte come first, hence the 5
    // below.
    auto idOf = [&](const Packet& reply, size_t skip) {
        dremwire::Reader r(reply.data);
        for (size_t i = 0; i < skip; ++i) r.readByte();
        return r.readObjectId();
    };
    uint64_t text = idOf(command(1, 11, Writer().writeString("held").take()), 0);
    Packet found = command(1, 2, Writer().writeString("Ljava/lang/String;").take());
    uint64_t stringClass = idOf(found, 5);
    // The same class again is the same identifier with one use more.
    EXPECT_EQ(idOf(command(1, 2, Writer().writeString("Ljava/lang/String;").take()), 5), stringClass);
    // Three replies have handed out identifiers, but the class came twice and shares one entry,
    // which leaves two: the string with one use and the class with two.
    EXPECT_EQ(probe().nodes, 2);

    // Takes the class from two uses to one, so its entry has to stay. The next command gives back
    // the last use of both entries in one list.
    command(1, 14, Writer().writeInt(1).writeObjectId(stringClass).writeInt(1).take());
    EXPECT_EQ(probe().nodes, 2);
    command(1, 14, Writer().writeInt(2).writeObjectId(stringClass).writeInt(1).writeObjectId(text).writeInt(1).take());
    EXPECT_EQ(probe().nodes, 0);
    expectBackTo(baseline);

    // This identifier is never disposed of, so only the end of the session, requested by command
    // 1/6, can remove its entry.
    command(1, 11, Writer().writeString("dropped with the session").take());
    EXPECT_EQ(probe().nodes, 1);
    EXPECT_EQ(command(1, 6).errorCode, kNone);
    ASSERT_NO_FATAL_FAILURE(reconnect());
    expectBackTo(baseline);
    exitWith(0);
}

// Releasing no uses or a negative number of them releases nothing, also
// the most negative count, whose subtraction would overflow 32 bits.
TEST_F(Bookkeeping, NonPositiveUseCountsReleaseNothing) {
    Figures baseline = settled();
    Packet created = command(1, 11, Writer().writeString("held").take());
    uint64_t text = dremwire::Reader(created.data).readObjectId();
    // The string holds one use. Subtracting INT32_MIN from it would give 2147483649, two more than
    // a 32-bit integer can hold.
    for (int32_t uses : {0, -1, -2, INT32_MIN}) {
        SCOPED_TRACE(uses);
        EXPECT_EQ(command(1, 14, Writer().writeInt(1).writeObjectId(text).writeInt(uses).take()).errorCode, kNone);
        EXPECT_EQ(probe().nodes, 1);
    }
    // A single release must now be enough. Had one of the earlier counts been subtracted, say -1
    // raising the uses to 2, the entry would survive this.
    EXPECT_EQ(command(1, 14, Writer().writeInt(1).writeObjectId(text).writeInt(1).take()).errorCode, kNone);
    EXPECT_EQ(probe().nodes, 0);
    expectBackTo(baseline);
    exitWith(0);
}

// Each entry of the list gets its own count, also a class listed twice.
TEST_F(Bookkeeping, InstanceCountsOfAClassListedTwice) {
    Packet found = command(1, 2, Writer().writeString("Ljava/lang/String;").take());
    dremwire::Reader f(found.data);
    // The reply must list exactly one class, since the reads below take the first entry's
    // identifier right after the count and one byte.
    ASSERT_EQ(f.readInt(), 1);
    f.readByte();
    uint64_t stringClass = f.readReferenceTypeId();
    // The unknown class sits between the two equal ones, so its 0 also shows that the results keep
    // the order of the request.
    Packet counts = command(1, 21, Writer()
                                       .writeInt(3)
                                       .writeReferenceTypeId(stringClass)
                                       .writeReferenceTypeId(424242)
                                       .writeReferenceTypeId(stringClass)
                                       .take());
    ASSERT_EQ(counts.errorCode, kNone);
    dremwire::Reader r(counts.data);
    ASSERT_EQ(r.readInt(), 3);
    int64_t first = r.readLong();
    EXPECT_EQ(r.readLong(), 0);
    EXPECT_GT(first, 0);
    EXPECT_EQ(r.readLong(), first);
    exitWith(0);
}

// The transport sizes its buffer by the length the peer announces and asks
// the agent for it: a size the process cannot have ends that session only,
// where a failed allocation would otherwise end the debuggee.
TEST(MalformedLength, UnaffordableLengthEndsOnlyTheSession) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit leaves the sanitizer no room for its shadow memory";
#endif
    if (!netwireBuilt()) GTEST_SKIP() << "netwire is not built in this tree";
    // The options keep the virtual machine's own reservations small, so that it can start under
    // the address-space limit while a buffer of nearly 2 GiB stays out of reach.
    DebuggeeSetup setup{DREM_LIBRARY,
                      "transport=netwire,server=y,suspend=y,address=0",
                      "Sleeper",
                      {"30"},
                      {"-Xmx64m", "-XX:ReservedCodeCacheSize=32m", "-XX:CompressedClassSpaceSize=32m",
                       "-XX:MaxMetaspaceSize=64m"},
                      1536};
    Debuggee debuggee(setup);
    uint16_t port = debuggee.waitForPort();
    ASSERT_NE(port, 0) << debuggee.err();
    dremwire::Connection wire;
    ASSERT_TRUE(wire.connect("", port)) << debuggee.err();
    // Announces 0x7ffffff0 bytes, or 2147483632. Without the 11 header bytes that leaves
    // 2147483621, the number expected in the error message at the end.
    ASSERT_TRUE(wire.sendRaw(Bytes{0x7f, 0xff, 0xff, 0xf0, 0, 0, 0, 1, 0, 1, 7}).ok());
    EXPECT_TRUE(wire.waitClosed(10s).ok());
    // The port is asked for again, as the agent listens anew after the lost session and need not
    // get the same one.
    port = debuggee.waitForPort();
    ASSERT_NE(port, 0) << debuggee.err();
    dremwire::Connection second;
    ASSERT_TRUE(second.connect("", port)) << debuggee.err();
    Packet reply;
    ASSERT_TRUE(second.command(1, 7, {}, reply).ok());
    EXPECT_EQ(reply.errorCode, kNone);
    // Command 1/10 carries the exit code, so a process status of 3 shows that the debuggee ended
    // on request and not through the failed allocation.
    ASSERT_TRUE(second.command(1, 10, Writer().writeInt(3).take(), reply).ok());
    EXPECT_EQ(debuggee.wait(), 3) << debuggee.err();
    EXPECT_NE(debuggee.err().find("read packet: cannot allocate 2147483621 bytes"), std::string::npos)
        << debuggee.err();
}

TEST_F(Bookkeeping, AllThreadsLeaveOutTheAgentsOwn) {
    // The fixture's main thread waits on its input, so the set holds still.
    std::vector<std::string> g;
    ASSERT_TRUE(debuggee_->send("threads"));
    // The debuggee answers with two numbers, all its threads and those that belong to the agent.
    // The difference is what the debugger may see.
    ASSERT_TRUE(debuggee_->waitForLine("^threads ([0-9]+) ([0-9]+)$", g));
    int all = std::stoi(g[1]);
    int agents = std::stoi(g[2]);
    EXPECT_GE(agents, 1) << "the listener, which reads and runs the commands";
    Packet threads = command(1, 4);
    dremwire::Reader r(threads.data);
    EXPECT_EQ(r.readInt(), all - agents);
    exitWith(0);
}

// Suspensions leave nothing behind once undone or once their session ends:
// thread entries, their references and monitors go back to the baseline.
TEST_F(Bookkeeping, SuspensionsLeaveNothingBehind) {
    Figures baseline = settled();
    // Besides listing the threads, each call gives the debugger one more use of every identifier
    // returned, which a session that goes on has to give back.
    auto idsOfAllThreads = [&] {
        Packet reply = command(1, 4);
        dremwire::Reader r(reply.data);
        std::vector<uint64_t> ids(static_cast<size_t>(r.readInt()));
        for (uint64_t& id : ids) id = r.readObjectId();
        return ids;
    };
    // Each round builds up the same suspensions and ends them differently: undone one by one, by
    // the command that ends the session, and by a connection that simply closes.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint64_t> threads = idsOfAllThreads();
        ASSERT_FALSE(threads.empty());
        // Two suspensions of everything and one of each listed thread add up to three per thread.
        // Round 0 takes back exactly these, one by thread and two for all.
        EXPECT_EQ(command(1, 8).errorCode, kNone);
        EXPECT_EQ(command(1, 8).errorCode, kNone);
        for (uint64_t t : threads) EXPECT_EQ(command(11, 2, Writer().writeObjectId(t).take()).errorCode, kNone);
        if (round == 0) {
            // Undone by the debugger itself.
            for (uint64_t t : threads) EXPECT_EQ(command(11, 3, Writer().writeObjectId(t).take()).errorCode, kNone);
            EXPECT_EQ(command(1, 9).errorCode, kNone);
            EXPECT_EQ(command(1, 9).errorCode, kNone);
            // One use per thread is right because the list was fetched once this round; the
            // resumes alone would leave the identifiers in the table.
            Writer dispose;
            dispose.writeInt(static_cast<int32_t>(threads.size()));
            for (uint64_t t : threads) dispose.writeObjectId(t).writeInt(1);
            EXPECT_EQ(command(1, 14, dispose.take()).errorCode, kNone);
        } else if (round == 1) {
            EXPECT_EQ(command(1, 6).errorCode, kNone);
            ASSERT_NO_FATAL_FAILURE(reconnect());
        } else {
            // No command announces the end here, so the agent must resume the threads and drop the
            // identifiers on finding the connection gone.
            wire_.close();
            ASSERT_NO_FATAL_FAILURE(reconnect());
        }
        expectBackTo(baseline);
    }
    exitWith(0);
}

}  // namespace
