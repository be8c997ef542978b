// The inspect section: what a debugger asks for at a breakpoint, as round
// trips per second beside the agent's own IDSizes round trip and a plain
// ping-pong — the frames of a stack 200 calls deep, 50 locals of the top
// frame — and a million ints of an array in one reply, as bytes per second
// beside a plain loopback TCP transfer of the same size.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "dremwire/events.h"

namespace drembench {
namespace {

namespace proto = dremproto;

// Warm-up in frameAndLocalTrips runs a tenth of each trip count, so 200 Frames trips and 500
// GetValues trips go untimed. A count below 10 would leave no warm-up at all.
constexpr int kFrameTrips = 2000;
constexpr int kLocalTrips = 5000;
constexpr int kArrayTransfers = 30;
constexpr int kArrayLength = 1000000;

// Takes one composite packet and insists that it holds a single event of the wanted kind. A
// timeout, a packet that does not decode, or a second event in the same packet ends the run
// through fail, so the caller can use the returned event's thread without a check.
dremwire::Event nextEvent(dremwire::Connection& c, proto::EventKind kind) {
    dremwire::Packet packet;
    if (dremwire::Status s = c.nextEvent(packet, 30s); !s) fail("no event: " + s.message);
    std::string why;
    std::optional<dremwire::Composite> composite = dremwire::decodeComposite(packet, {}, &why);
    // The optional is tested first, since the size and the first event exist only when the packet
    // decoded.
    if (!composite || composite->events.size() != 1 || composite->events[0].kind != kind) {
        fail("expected one " + std::string(proto::eventKindName(kind)) + " event " + why);
    }
    return composite->events[0];
}

// Where the debuggee stands at its breakpoint, and what it holds there.
struct Stop {
    std::uint64_t thread = 0;
    std::uint64_t topFrame = 0;
    // Slots of the locals with signature I, in the order of the method's variable table. Their
    // number sets both the GetValues request and the reply size expected for it.
    std::vector<std::int32_t> intSlots;
    std::uint64_t array = 0;
    // The depth the agent reports. The exact size of a whole-stack Frames reply is worked out from
    // it.
    std::int32_t frames = 0;
};

// Sets the breakpoint at the last line of `fifty` and lets Inspected run
// to it.
Stop runToBreakpoint(Attached& a) {
    dremwire::Packet found =
        a.call(proto::VirtualMachine::ClassesForSignature, dremwire::Writer().writeString("LInspected;").take());
    dremwire::Reader cr(found.data);
    // The reply may list several classes, but the code below reads one entry only, so any other
    // count fails here. The byte skipped next is the type tag that precedes the id.
    if (cr.readInt() != 1) fail("Inspected is not loaded once");
    cr.readByte();
    std::uint64_t type = cr.readReferenceTypeId();
    std::uint64_t fifty = a.methodNamed(type, "fifty");

    dremwire::Packet lines =
        a.call(proto::Method::LineTable, dremwire::Writer().writeReferenceTypeId(type).writeMethodId(fifty).take());
    dremwire::Reader lr(lines.data);
    // The two longs are the method's first and last code index, which come before the number of
    // lines and are not needed.
    lr.readLong();
    lr.readLong();
    std::uint64_t last = 0;
    std::int32_t lastLine = -1;
    for (std::int32_t n = lr.readInt(); n > 0 && lr.ok(); --n) {
        std::uint64_t index = static_cast<std::uint64_t>(lr.readLong());
        std::int32_t line = lr.readInt();
        // Picks the highest line number, which need not be the table's last entry. The strict
        // comparison keeps the first entry met for that line: (0, 10), (5, 12), (9, 12) gives
        // index 5.
        if (line > lastLine) {
            lastLine = line;
            last = index;
        }
    }
    dremwire::Location at{static_cast<std::uint8_t>(proto::TypeTag::CLASS), type, fifty, last};
    // With EVENT_THREAD the thread that hits the breakpoint is the one suspended. It stays so
    // through both measuring functions, which keeps its frame id usable until inspectSection
    // resumes it.
    a.call(proto::EventRequest::Set,
           dremwire::encodeEventRequest(proto::EventKind::BREAKPOINT, proto::SuspendPolicy::EVENT_THREAD,
                                        {dremwire::Modifier::locationOnly(at)}));
    // Closing the input is what lets the debuggee go on, so it has to follow the breakpoint
    // request; the other way round it could pass the line before the breakpoint is there.
    a.debuggee().closeInput();
    Stop stop;
    stop.thread = nextEvent(a.wire(), proto::EventKind::BREAKPOINT).thread;

    // Start 0 and length 1 ask for the top frame alone. The full depth comes from FrameCount
    // below.
    dremwire::Packet frames = a.call(proto::ThreadReference::Frames,
                                     dremwire::Writer().writeObjectId(stop.thread).writeInt(0).writeInt(1).take());
    dremwire::Reader fr(frames.data);
    fr.readInt();
    stop.topFrame = fr.readFrameId();
    stop.frames =
        dremwire::Reader(
            a.call(proto::ThreadReference::FrameCount, dremwire::Writer().writeObjectId(stop.thread).take()).data)
            .readInt();

    dremwire::Packet table =
        a.call(proto::Method::VariableTable, dremwire::Writer().writeReferenceTypeId(type).writeMethodId(fifty).take());
    dremwire::Reader vr(table.data);
    // Skips the argument count that opens a VariableTable reply. Each entry then gives a code
    // index, name, signature, length and slot, and has to be read in full to reach the next one.
    vr.readInt();
    std::int32_t dataSlot = -1;
    for (std::int32_t n = vr.readInt(); n > 0 && vr.ok(); --n) {
        vr.readLong();
        std::string name = vr.readString();
        std::string signature = vr.readString();
        vr.readInt();
        std::int32_t slot = vr.readInt();
        if (signature == "I") stop.intSlots.push_back(slot);
        if (name == "data") dataSlot = slot;
    }
    // Checked before the slots are used, because the requests and the printed text speak of 50
    // locals. A dataSlot of -1 means no variable named data was seen.
    if (stop.intSlots.size() != 50 || dataSlot < 0) fail("fifty's variable table is not what Inspected declares");
    dremwire::Packet data = a.call(proto::StackFrame::GetValues, dremwire::Writer()
                                                                     .writeObjectId(stop.thread)
                                                                     .writeFrameId(stop.topFrame)
                                                                     .writeInt(1)
                                                                     .writeInt(dataSlot)
                                                                     .writeByte('[')
                                                                     .take());
    dremwire::Reader dr(data.data);
    // Skips the number of values, 1 here. The value itself is tagged, and its object id is the
    // array that arrayTransfers reads.
    dr.readInt();
    stop.array = dr.readValue().asObject();
    return stop;
}

// Round trips of one command, as the debugger sees them.
std::vector<double> roundTrips(dremwire::Connection& c, const proto::Command& command,
                               const std::vector<std::uint8_t>& data, int n, std::size_t expectedBytes) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        dremwire::Packet reply;
        auto start = Clock::now();
        dremwire::Status s = c.command(command.set, command.number, data, reply, 30s);
        // The clock stops before the reply is checked, so the checks cost the figure nothing.
        times.push_back(micros(Clock::now() - start));
        if (!s || reply.errorCode != 0) {
            fail(std::string(command.name) + ": " +
                 (s ? std::string(proto::errorName(static_cast<proto::Error>(reply.errorCode))) : s.message));
        }
        // An expectedBytes of 0 turns this check off. Otherwise each reply must have the same
        // exact size, so a short answer cannot pass as a fast one.
        if (expectedBytes != 0 && reply.data.size() != expectedBytes) {
            fail(std::string(command.name) + ": a reply of " + std::to_string(reply.data.size()) + " bytes, not " +
                 std::to_string(expectedBytes));
        }
    }
    return times;
}

// The rate follows from the median, as exchanges run one after another: 50 us gives 20000 round
// trips/s.
void printRate(const char* what, const Stats& s) {
    std::printf("  %-34s median %8.1f us   p99 %8.1f us   %9.0f round trips/s\n", what, s.median, s.p99,
                1e6 / s.median);
}

void frameAndLocalTrips(dremwire::Connection& agent, const Stop& stop) {
    // The guard spans the start of the server process and is dropped before this side connects and
    // measures.
    std::optional<OnCpu> onPeers(std::in_place, cpus.peers);
    PingPongServer server(PingPongServer::Where::process);
    onPeers.reset();
    dremwire::Connection plain;
    if (dremwire::Status s = plain.connectRaw("", server.port()); !s) fail("ping-pong: " + s.message);

    // Start 0 with length -1 asks for all the frames, so the request need not know the depth.
    std::vector<std::uint8_t> frames = dremwire::Writer().writeObjectId(stop.thread).writeInt(0).writeInt(-1).take();
    dremwire::Writer locals;
    locals.writeObjectId(stop.thread)
        .writeFrameId(stop.topFrame)
        .writeInt(static_cast<std::int32_t>(stop.intSlots.size()));
    for (std::int32_t slot : stop.intSlots) locals.writeInt(slot).writeByte('I');
    std::vector<std::uint8_t> localsData = locals.take();
    // Four bytes of count, then for each frame an 8-byte frame id and a 25-byte location: a tag
    // byte, class id, method id and code index. A stack of 200 frames makes 4 + 200 * 33 = 6604
    // bytes. This holds for 8-byte ids only.
    const std::size_t frameBytes = 4 + static_cast<std::size_t>(stop.frames) * (8 + 25);
    // Four bytes of count, then a tag byte and four bytes for each int: 4 + 50 * 5 = 254 bytes.
    const std::size_t localBytes = 4 + stop.intSlots.size() * 5;

    // Warm-up, then the two in turn with the floors beside them.
    roundTrips(agent, proto::ThreadReference::Frames, frames, kFrameTrips / 10, frameBytes);
    roundTrips(agent, proto::StackFrame::GetValues, localsData, kLocalTrips / 10, localBytes);
    // An IDSizes reply is five ints, 20 bytes. The ping-pong server is held to the same size, so
    // the two floors carry equal payloads.
    std::vector<double> idSizes = roundTrips(agent, proto::VirtualMachine::IDSizes, {}, kLocalTrips, 20);
    std::vector<double> pingPong = roundTrips(plain, proto::VirtualMachine::IDSizes, {}, kLocalTrips, 20);
    std::vector<double> frameTimes = roundTrips(agent, proto::ThreadReference::Frames, frames, kFrameTrips, frameBytes);
    std::vector<double> localTimes =
        roundTrips(agent, proto::StackFrame::GetValues, localsData, kLocalTrips, localBytes);
    plain.close();

    std::printf("Round trips at a breakpoint %d frames deep\n", stop.frames);
    Stats f = stats(frameTimes), l = stats(localTimes), i = stats(idSizes), p = stats(pingPong);
    printRate("Frames of the whole stack:", f);
    printRate("GetValues of 50 int locals:", l);
    printRate("IDSizes against the agent:", i);
    printRate("ping-pong, server process:", p);
    std::printf("  %-34s Frames %.2f, GetValues %.2f (reply %zu and %zu bytes)\n",
                "ratio to the ping-pong median:", f.median / p.median, l.median / p.median, frameBytes, localBytes);
}

void arrayTransfers(dremwire::Connection& agent, const Stop& stop) {
    // A primitive array's values come as one tag byte, a 4-byte count and the bare elements: 5 +
    // 4000000 bytes for the million ints.
    const std::size_t valueBytes = 5 + static_cast<std::size_t>(kArrayLength) * 4;
    std::optional<OnCpu> onPeers(std::in_place, cpus.peers);
    // The server's block includes room for a packet header, because the plain side reads it
    // through the same Connection code as an agent's reply.
    BulkServer server(dremwire::headerSize + valueBytes);
    onPeers.reset();
    dremwire::Connection plain;
    if (dremwire::Status s = plain.connectRaw("", server.port()); !s) fail("bulk: " + s.message);

    std::vector<std::uint8_t> request =
        dremwire::Writer().writeObjectId(stop.array).writeInt(0).writeInt(kArrayLength).take();
    roundTrips(agent, proto::ArrayReference::GetValues, request, 3, valueBytes);
    // IDSizes serves here only to make the server send its block; the size expected back is that
    // of the array reply.
    roundTrips(plain, proto::VirtualMachine::IDSizes, {}, 3, valueBytes);
    std::vector<double> agentTimes, plainTimes;
    for (int i = 0; i < kArrayTransfers; ++i) {
        // One transfer from each side in turn, so a slow spell of the machine falls on both series
        // and not on one.
        agentTimes.push_back(roundTrips(agent, proto::ArrayReference::GetValues, request, 1, valueBytes)[0]);
        plainTimes.push_back(roundTrips(plain, proto::VirtualMachine::IDSizes, {}, 1, valueBytes)[0]);
    }
    plain.close();
    Stats a = stats(agentTimes), p = stats(plainTimes);
    // Bytes per microsecond are the same number as millions of bytes per second: 4000005 bytes in
    // 2000 us print as 2000.0 MB/s.
    auto mbPerSecond = [&](double us) { return static_cast<double>(valueBytes) / us; };
    std::printf("ArrayReference GetValues of %d ints, %zu bytes in one reply, %d transfers alternating\n", kArrayLength,
                valueBytes, kArrayTransfers);
    std::printf("  %-34s median %8.2f ms   p99 %8.2f ms   %8.1f MB/s\n", "from the agent:", a.median / 1000,
                a.p99 / 1000, mbPerSecond(a.median));
    std::printf("  %-34s median %8.2f ms   p99 %8.2f ms   %8.1f MB/s\n", "plain TCP, server process:", p.median / 1000,
                p.p99 / 1000, mbPerSecond(p.median));
    // A ratio of times, so above 1 the agent is the slower side.
    std::printf("  %-34s %.2f\n", "ratio agent / plain (time):", a.median / p.median);
}

}  // namespace

// Both measurements share one stop: runToBreakpoint leaves the thread suspended, and the frame id
// and array id in stop are used until the Resume at the end.
void inspectSection(const Options&) {
    std::optional<OnCpu> onDebugger(std::in_place, cpus.debugger);
    Attached a({"Inspected"}, "Inspected: ready");
    Stop stop = runToBreakpoint(a);
    frameAndLocalTrips(a.wire(), stop);
    arrayTransfers(a.wire(), stop);
    a.call(proto::ThreadReference::Resume, dremwire::Writer().writeObjectId(stop.thread).take());
}

}  // namespace drembench
