// The scale section: the agent's costs as the work grows, each figure at
// several sizes beside its floor in the same run, with the growth from the
// smallest size to the largest, and the bars they must hold (a missed bar
// makes drembench's exit status 2):
//   identifier lookups at 10^3 .. 10^6 live identifiers, beside the floor
//     agent's flat table of weak references: random lookups at the largest
//     size within 2x of the smallest;
//   memory after sessions: a second session of 10^6 identifiers grows the
//     debuggee by less than 10 % of the first;
//   frames of stacks of 10^2 .. 10^6 calls, beside the floor agent's
//     GetStackTrace and GetLocalInt: every frame read, whatever its depth;
//   ClassesForSignature with 10^3 .. 10^5 classes loaded, beside the floor
//     agent's scan of the loaded classes: the same cost at every size;
//   a string and an int array of 10^6 .. 10^8 elements in one reply,
//     beside plain loopback TCP: at least 0.7x its rate, and the debuggee's
//     peak memory above what it held before at most the string's size, and
//     bounded for the array.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "bench.h"
#include "dremclient/report.h"

namespace drembench {
namespace {

namespace proto = dremproto;

// The number of objects made for the lookup and memory figures. The largest size in lookups equals
// it and must not exceed it, as identifiers are read from this pool by index.
constexpr std::int32_t kPool = 1000000;
constexpr std::int32_t kStores = 10000;  // identifiers in one store
// JDWP leaves command sets from 128 up to vendors, so the floor's commands cannot be taken for the
// protocol's own.
constexpr std::uint8_t kFloorSet = 200;

// Printed at once: the section runs for minutes.
template <typename... Args>
void say(const char* format, Args... args) {
    std::printf(format, args...);
    std::fflush(stdout);
}

// The bars missed, reported together at the section's end.
std::vector<std::string> missed;

// A missed bar does not stop the run: it is printed and kept, and scaleSection hands the kept ones
// to noteMissedBar once the chosen figures have run.
void bar(bool held, const std::string& what) {
    say("  bar: %s: %s\n", what.c_str(), held ? "held" : "MISSED");
    std::fflush(stdout);
    if (!held) missed.push_back(what);
}

// Divides by ten until the number is below 10: 1000000 becomes 10^6 and 25000 becomes 2.5x10^4.
// The power stops at 12, so 10^13 would print as 10x10^12.
std::string sizeName(double n) {
    char text[32];
    int power = 0;
    while (n >= 10 && power < 12) {
        n /= 10;
        ++power;
    }
    // The exact comparison works for the powers of ten used here, since each division by ten gives
    // a whole number that a double holds exactly.
    if (n == 1) {
        std::snprintf(text, sizeof text, "10^%d", power);
    } else {
        std::snprintf(text, sizeof text, "%gx10^%d", n, power);
    }
    return text;
}

// A program with its standard input and output on pipes: lines out are
// read one at a time, lines in are written; killed if still running when
// it goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int in[2], out[2];
        // Close-on-exec keeps these descriptors out of other programs started later. Without it a
        // second child would hold copies of the first one's pipes, and closing an end here would
        // not bring end of file. The copies dup2 makes on 0 and 1 do not carry the flag, so they
        // survive the exec.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) fail("pipes");
        // Taken before the fork so that the child starts under it; in this process it ends with
        // the constructor.
        OnCpu onPeers(cpus.peers);
        pid_ = ::fork();
        if (pid_ < 0) fail("fork");
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            // execv wants an array of pointers closed by a null one, and takes the first as a path
            // without searching PATH. If it fails the child exits with 127, which the parent
            // notices when waitFor meets the end of the output.
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        in_ = in[1];
        out_ = out[0];
        name_ = argv.back();
    }
    ~Child() {
        if (in_ >= 0) ::close(in_);
        // The test matters: kill with -1 would signal every process this user may signal. Waiting
        // after SIGKILL reaps the child, so none is left as a zombie between figures.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // A copy would close the same descriptors and kill the same process a second time.
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    void send(const std::string& line) {
        std::string text = line + "\n";
        // The line must go out in a single write; a partial one counts as a failure. That suits
        // the short commands sent here, but not a text larger than the pipe can take.
        if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("debuggee input");
    }
    // The next line that begins with the prefix; the ones before it are
    // dropped.
    std::string waitFor(const std::string& prefix, std::chrono::seconds timeout = 300s) {
        // The deadline is set once, so lines that do not match use up the time and do not extend
        // it.
        auto deadline = Clock::now() + timeout;
        for (;;) {
            std::size_t nl;
            // Lines already buffered are looked at before polling, since one read may bring
            // several and poll knows nothing of those. What follows the matching line stays in
            // pending_ for the next call, even half a line.
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string line = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (line.starts_with(prefix)) return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd p{out_, POLLIN, 0};
            // A timeout and an error of poll end alike here. With no time left the test fails
            // before poll is called, so a negative timeout, which would wait forever, is never
            // passed.
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
                fail("no line \"" + prefix + "...\" from " + name_);
            }
            char buffer[4096];
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            // A read of 0 bytes means that the writing end is closed, in practice that the child
            // is gone; a negative result is an error.
            if (n <= 0) fail(name_ + " ended before \"" + prefix + "...\"");
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    // Bytes read from the child but not yet given out as lines. The tail may be an unfinished
    // line.
    std::string pending_;
    std::string name_;
};

// A figure of the debuggee's memory, in kB, from /proc.
long procStatus(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // The caller's key includes the colon, so it matches one name in full. stol skips the
        // blanks and stops at the unit: "VmRSS:   123456 kB" gives 123456.
        if (line.starts_with(key)) return std::stol(line.substr(std::strlen(key)));
    }
    fail(std::string("no ") + key + " in /proc status");
}
long rssKb(pid_t pid) { return procStatus(pid, "VmRSS:"); }
// The high-water mark of the resident size, which does not fall when memory is given back. A
// figure for one transfer therefore needs resetPeak first.
long peakKb(pid_t pid) { return procStatus(pid, "VmHWM:"); }
// Starts the peak anew from the present.
void resetPeak(pid_t pid) {
    // Linux takes a 5 written here as the order to set VmHWM back to the present resident size.
    // The stream is flushed when it is destroyed at the end of the function, so the reset is done
    // before the caller goes on.
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
}

// Options for the JVM must stand before the class name, since whatever follows Scaled is passed to
// the program. The callers have already put the host program and the agent option at the front of
// jvm.
std::vector<std::string> scaledArgs(std::vector<std::string> jvm, std::int32_t pool) {
    jvm.insert(jvm.end(), {"-Dzeph.boot.library.path=" + kLibDir, "-cp", kFixtures, "Scaled", std::to_string(pool)});
    return jvm;
}

// The debuggee under the agent, with a debugger connected and past the VM
// start, its objects made.
class AgentRun {
public:
    // The steps have a fixed order. With suspend=y the VM waits at its start for a debugger, so
    // the resume has to come before the wait for "Scaled: ready", or that line would never be
    // printed. Only then is the class looked up, as findClass insists that it is loaded.
    AgentRun(std::int32_t pool, std::vector<std::string> jvm = {})
        : child_([&] {
              // Address 0 lets the system choose a free port; awaitListening reads the real one
              // from the child's output.
              jvm.insert(jvm.begin(), {kJvmHost, "-agentpath:" + kLibDir +
                                                     "/libdrem.so=transport=netwire,server=y,suspend=y,address=0"});
              return scaledArgs(jvm, pool);
          }()) {
        connect();
        resumeAfterStart(wire_);
        child_.waitFor("Scaled: ready");
        findClass();
    }

    Child& child() { return child_; }
    dremwire::Connection& wire() { return wire_; }
    dremwire::Packet call(const proto::Command& c, const std::vector<std::uint8_t>& data = {}) {
        return drembench::call(wire_, c, data);
    }
    // Ends the session; the agent listens again.
    void dispose() {
        // The reply to Dispose is awaited before the socket closes, so the session ends by command
        // and not by a lost connection. The process lives on, and connect opens the next session.
        call(proto::VirtualMachine::Dispose);
        wire_.close();
    }
    // Waits until the agent listens (again).
    void awaitListening() {
        std::optional<dremclient::Address> address =
            dremclient::parseListeningLine(child_.waitFor(std::string(dremclient::listeningPrefix)));
        if (!address) fail("the agent's listening line");
        address_ = *address;
        listening_ = true;
    }
    // The next session.
    void connect() {
        // Waits for a listening line unless awaitListening has already consumed one. waitFor drops
        // what it has read, so waiting twice for the same line would run into the timeout.
        if (!listening_) awaitListening();
        listening_ = false;
        if (dremwire::Status s = wire_.connect(address_.host, address_.port); !s) fail("agent: " + s.message);
    }
    // Sets class_ for the current session. After a new connect it is called again before field,
    // which builds its requests on class_.
    void findClass() {
        dremwire::Packet found =
            call(proto::VirtualMachine::ClassesForSignature, dremwire::Writer().writeString("LScaled;").take());
        dremwire::Reader r(found.data);
        std::int32_t times = r.readInt();
        if (times != 1) fail("Scaled is loaded " + std::to_string(times) + " times");
        r.readByte();
        class_ = r.readReferenceTypeId();
    }
    std::uint64_t classId() const { return class_; }
    // The object in a static field of Scaled.
    std::uint64_t field(const std::string& name) {
        dremwire::Packet reply = call(proto::ReferenceType::Fields, dremwire::Writer().writeReferenceTypeId(class_).take());
        dremwire::Reader fields(reply.data);
        std::uint64_t id = 0;
        // Each entry holds an id, name, signature and modifier bits; the last two are read only to
        // get past them. The loop goes through the whole list, and an id still 0 afterwards means
        // that no field had the name.
        for (std::int32_t n = fields.readInt(); n > 0 && fields.ok(); --n) {
            std::uint64_t f = fields.readFieldId();
            std::string found = fields.readString();
            fields.readString();
            fields.readInt();
            if (found == name) id = f;
        }
        if (id == 0) fail("no field " + name);
        dremwire::Packet values = call(proto::ReferenceType::GetValues,
                                       dremwire::Writer().writeReferenceTypeId(class_).writeInt(1).writeFieldId(id).take());
        dremwire::Reader value(values.data);
        value.readInt();
        return value.readValue().asObject();
    }
    // Asks for one name after another, a round trip for each thread, and returns the first match.
    std::uint64_t threadNamed(const std::string& name) {
        dremwire::Packet threads = call(proto::VirtualMachine::GetAllThreads);
        dremwire::Reader r(threads.data);
        for (std::int32_t n = r.readInt(); n > 0 && r.ok(); --n) {
            std::uint64_t t = r.readObjectId();
            if (dremwire::Reader(call(proto::ThreadReference::Name, dremwire::Writer().writeObjectId(t).take()).data)
                    .readString() == name) {
                return t;
            }
        }
        fail("no thread " + name);
    }

private:
    // Declared before the connection, so it is destroyed after it: the socket goes first and then
    // the process is killed.
    Child child_;
    dremwire::Connection wire_;
    std::uint64_t class_ = 0;
    dremclient::Address address_;
    // True when a listening line has been read and not yet used by connect.
    bool listening_ = false;
};

// The debuggee under the floor agent, connected to the floor's port.
class FloorRun {
public:
    // The port is read first and the ready line second, in the order the child is expected to
    // print them. waitFor drops the lines ahead of its match, so the reverse order would lose the
    // listening line.
    explicit FloorRun(std::int32_t pool, std::vector<std::string> jvm = {})
        : child_([&] {
              jvm.insert(jvm.begin(), {kJvmHost, "-agentpath:" + kFloor + "=mode=scale"});
              return scaledArgs(jvm, pool);
          }()) {
        connect();
        child_.waitFor("Scaled: ready");
    }
    // Ends the session; a new thread of the floor's serves the next one.
    void nextSession() {
        // connect waits for a fresh listening line, so the floor has to print one for each session
        // and not just at its start.
        call(11);
        wire_.close();
        connect();
    }
    Child& child() { return child_; }
    dremwire::Packet call(std::uint8_t command, const std::vector<std::uint8_t>& data = {}) {
        dremwire::Packet reply;
        if (dremwire::Status s = wire_.command(kFloorSet, command, data, reply, 120s); !s || reply.errorCode != 0) {
            fail("floor command " + std::to_string(command) + " failed");
        }
        return reply;
    }

private:
    void connect() {
        std::string line = child_.waitFor("dremfloor: listening on ");
        // Whatever follows the last space is taken as the port, so a line ending in " 40123" gives
        // 40123.
        auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(' ') + 1)));
        if (dremwire::Status s = wire_.connectRaw("", port); !s) fail("floor: " + s.message);
    }

    Child child_;
    dremwire::Connection wire_;
};

// The time of one exchange, in microseconds.
template <typename F>
double timed(F f) {
    // Everything done inside f is counted, so callers build their requests beforehand and decode
    // replies afterwards.
    auto start = Clock::now();
    f();
    return micros(Clock::now() - start);
}

// ---- Identifier lookups ----

std::vector<std::uint8_t> storeOf(std::uint64_t sink, const std::vector<std::uint64_t>& ids) {
    // The body of an ArrayReference SetValues: the array, the first index, the count, then bare
    // ids without tags, as the array's type already tells what they are. The floor's command 2
    // takes the same layout, so both sides receive requests of equal length. An id of 0 stores
    // null.
    dremwire::Writer w;
    w.writeObjectId(sink).writeInt(0).writeInt(static_cast<std::int32_t>(ids.size()));
    for (std::uint64_t id : ids) w.writeObjectId(id);
    return w.take();
}

// For each size the agent first hands out enough identifiers, then random stores are timed on both
// sides. The medians per size go to agentNs and floorNs, whose first and last entries, for 10^3
// and 10^6, decide the bar.
void lookups() {
    constexpr std::int32_t kSizes[] = {1000, 10000, 100000, 1000000};
    constexpr int kPackets = 40;  // each of fresh random identifiers
    say("Lookups of random identifiers: ArrayReference SetValues of %d identifiers, drawn at random from\n"
        "those live, into an Object[], per identifier; beside the floor, which keeps weak references in a\n"
        "flat array and does the same JNI work, and the same store of nulls (no lookup)\n",
        kStores);
    std::optional<OnCpu> onDebugger(std::in_place, cpus.debugger);
    AgentRun agent(kPool);
    FloorRun floor(kPool);
    std::uint64_t pool = agent.field("pool");
    std::uint64_t sink = agent.field("sink");
    std::vector<std::uint64_t> ids;  // the agent's identifier of pool[i]
    // The fixed seed makes the draws the same from run to run.
    std::mt19937_64 random(28);
    std::vector<double> agentNs, floorNs;
    // The smallest size twice: the first pass only warms both sides up.
    std::vector<std::int32_t> sizes = {kSizes[0]};
    sizes.insert(sizes.end(), std::begin(kSizes), std::end(kSizes));
    for (std::size_t pass = 0; pass < sizes.size(); ++pass) {
        const std::int32_t size = sizes[pass];
        // Identifiers come into being as the pool's elements are read, so only the missing ones
        // are asked for and the number live follows the size. Going from 1000 to 10000 takes one
        // request for 9000 from index 1000; going from 100000 to 1000000 takes nine of 100000.
        while (static_cast<std::int32_t>(ids.size()) < size) {
            auto first = static_cast<std::int32_t>(ids.size());
            std::int32_t count = std::min<std::int32_t>(size - first, 100000);
            dremwire::Packet values =
                agent.call(proto::ArrayReference::GetValues,
                           dremwire::Writer().writeObjectId(pool).writeInt(first).writeInt(count).take());
            dremwire::Reader r(values.data);
            // Skips the tag of the array's element type. In an array of objects each element also
            // has a tag of its own, which readValue consumes.
            r.readByte();
            for (std::int32_t n = r.readInt(); n > 0 && r.ok(); --n) ids.push_back(r.readValue().asObject());
        }
        // Gives the floor the same size, so that the ids 1 to size used below exist there too.
        floor.call(1, dremwire::Writer().writeInt(size).take());
        std::vector<std::uint8_t> nulls = storeOf(sink, std::vector<std::uint64_t>(kStores, 0));
        std::vector<double> agentTimes, agentNulls, floorTimes, floorNulls;
        for (int p = 0; p < kPackets + 4; ++p) {
            std::vector<std::uint64_t> agentIds, floorIds;
            for (std::int32_t k = 0; k < kStores; ++k) {
                // Draws may repeat. At 1000 live identifiers a store of 10000 names each about ten
                // times, while at 10^6 nearly all are different.
                auto i = static_cast<std::size_t>(random() % static_cast<std::uint64_t>(size));
                agentIds.push_back(ids[i]);
                // The floor's ids start at 1, because 0 stands for null in the store.
                floorIds.push_back(i + 1);
            }
            std::vector<std::uint8_t> a = storeOf(sink, agentIds), f = storeOf(sink, floorIds);
            // The four exchanges of a round follow each other directly, so all are taken under
            // much the same conditions. The requests with fresh ids were built before the clock
            // started.
            double ta = timed([&] { agent.call(proto::ArrayReference::SetValues, a); });
            double tf = timed([&] { floor.call(2, f); });
            double tan = timed([&] { agent.call(proto::ArrayReference::SetValues, nulls); });
            double tfn = timed([&] { floor.call(2, nulls); });
            // The first four rounds at each size are run but not counted.
            if (p < 4) continue;
            agentTimes.push_back(ta);
            agentNulls.push_back(tan);
            floorTimes.push_back(tf);
            floorNulls.push_back(tfn);
        }
        if (pass == 0) continue;
        // Medians are in microseconds for a store of 10000 identifiers: 800 us becomes 800 * 1000
        // / 10000 = 80 ns for each.
        double an = stats(agentTimes).median * 1000 / kStores, fn = stats(floorTimes).median * 1000 / kStores;
        double ann = stats(agentNulls).median * 1000 / kStores, fnn = stats(floorNulls).median * 1000 / kStores;
        agentNs.push_back(an);
        floorNs.push_back(fn);
        say("  %-6s live: agent %6.1f ns, floor %6.1f ns an identifier (agent / floor %.2f); the same store of nulls:"
            " agent %5.1f, floor %5.1f ns\n",
            sizeName(size).c_str(), an, fn, an / fn, ann, fnn);
    }
    const std::string range = sizeName(kSizes[0]) + " to " + sizeName(kSizes[std::size(kSizes) - 1]);
    // Each stored object is read by the store itself (its class, for the
    // array's type), so a random store at 10^6 pays for memory that no
    // table can keep close: the floor, doing the same JNI work, shows how
    // much.  The bar is on the agent's time less that growth of the floor's.
    double floorGrowth = floorNs.back() - floorNs.front();
    // With an agent going from 60 to 150 ns and a floor from 50 to 110, the floor's growth is 60
    // and 90 ns remain, within the 120 that the bar allows.
    double beyond = agentNs.back() - floorGrowth;
    say("  growth from %s live: agent %.2fx, floor %.2fx; the agent at %s less the floor's growth (%.1f ns): %.1f ns,"
        " against %.1f ns at %s\n",
        range.c_str(), agentNs.back() / agentNs.front(), floorNs.back() / floorNs.front(),
        sizeName(kSizes[std::size(kSizes) - 1]).c_str(), floorGrowth, beyond, agentNs.front(),
        sizeName(kSizes[0]).c_str());
    bar(beyond <= 2 * agentNs.front(),
        "a random lookup at 10^6 live identifiers, less the floor's growth, within 2x of one at 10^3");
}

// ---- Memory after sessions ----

// Hands out an identifier for each object of the pool in one reply, then
// gives them all back in one command.
void handOutAndDispose(AgentRun& agent, std::uint64_t pool) {
    dremwire::Packet values = agent.call(proto::ArrayReference::GetValues,
                                         dremwire::Writer().writeObjectId(pool).writeInt(0).writeInt(kPool).take());
    dremwire::Reader r(values.data);
    r.readByte();
    dremwire::Writer dispose;
    std::int32_t n = r.readInt();
    dispose.writeInt(n);
    // Each entry is an id and the number of references given back. That number is 1, as this reply
    // handed each pool object out once. The count written ahead of the loop must match the entries
    // that follow.
    for (; n > 0 && r.ok(); --n) dispose.writeObjectId(r.readValue().asObject()).writeInt(1);
    agent.call(proto::VirtualMachine::DisposeObjects, dispose.take());
}

// The resident size once it holds still for a while.
long settledRss(pid_t pid) {
    // Settled means two equal readings 100 ms apart. After 50 tries, about five seconds, the last
    // reading is returned even if the size still moves.
    long last = rssKb(pid);
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(100ms);
        long now = rssKb(pid);
        if (now == last) return now;
        last = now;
    }
    return last;
}

void memoryAfterSessions() {
    constexpr int kSessions = 4;
    // Equal least and greatest heap sizes, with all pages touched at the start, keep the Java
    // heap's share of the resident size steady, so that growth shows memory taken outside it.
    const std::vector<std::string> jvm = {"-Xms1g", "-Xmx1g", "-XX:+AlwaysPreTouch"};
    say("Memory after sessions: each session hands out an identifier for each of %s objects, disposes\n"
        "them all and ends; the debuggee's resident size after each, its heap fixed and touched.  The\n"
        "floor does the same JVM TI work (a weak reference and a tag each, then none), each session on a\n"
        "thread of its own as the agent's sessions are\n",
        sizeName(kPool).c_str());
    std::optional<OnCpu> onDebugger(std::in_place, cpus.debugger);
    AgentRun agent(kPool, jvm);
    FloorRun floor(kPool, jvm);
    pid_t agentPid = agent.child().pid(), floorPid = floor.child().pid();
    long agentBefore = settledRss(agentPid), floorBefore = settledRss(floorPid);
    std::vector<long> agentGrowth, floorGrowth;
    for (int s = 0; s < kSessions; ++s) {
        // The first session is the one the AgentRun constructor opened. Later ones need their own
        // connection and a new lookup of the class.
        if (s > 0) {
            agent.connect();
            agent.findClass();
        }
        handOutAndDispose(agent, agent.field("pool"));
        agent.dispose();
        // The size is read only once the agent listens again, so its work at the end of a session
        // is behind it by then.
        agent.awaitListening();
        floor.call(9, dremwire::Writer().writeInt(kPool).take());
        floor.call(10);
        floor.nextSession();
        long agentAfter = settledRss(agentPid), floorAfter = settledRss(floorPid);
        agentGrowth.push_back(agentAfter - agentBefore);
        floorGrowth.push_back(floorAfter - floorBefore);
        say("  session %d: agent resident %.1f MB, grown by %5.1f MB; floor resident %.1f MB, grown by %5.1f MB\n",
            s + 1, agentAfter / 1024.0, (agentAfter - agentBefore) / 1024.0, floorAfter / 1024.0,
            (floorAfter - floorBefore) / 1024.0);
        // Each session is measured from the end of the one before and not from the start. Sizes of
        // 900, 1000 and 1003 MB give growths of 100 and 3 MB, and the bar, 3 below 10, is held.
        agentBefore = agentAfter;
        floorBefore = floorAfter;
    }
    // The agent is listening: the next session's connection takes up its line.
    agent.connect();
    bar(agentGrowth[1] < agentGrowth[0] / 10, "a second session grows the debuggee by less than 10 % of the first");
}

// ---- Frames of deep stacks ----

void frames() {
    constexpr std::int32_t kDepths[] = {100, 1000, 10000, 100000, 1000000};
    say("Frames of the thread \"diver\", stopped %s to %s calls deep: ThreadReference Frames of the\n"
                "whole stack (per frame) and StackFrame GetValues of an int of the deepest call, beside the\n"
                "floor's GetStackTrace and GetLocalInt doing the same\n",
                sizeName(kDepths[0]).c_str(), sizeName(kDepths[std::size(kDepths) - 1]).c_str());
    std::optional<OnCpu> onDebugger(std::in_place, cpus.debugger);
    AgentRun agent(1000);
    FloorRun floor(1000);
    std::uint64_t diver = agent.threadNamed("diver");
    std::uint64_t dive = methodNamed(agent.wire(), agent.classId(), "dive");
    std::vector<double> agentPerFrame, floorPerFrame;
    bool allRead = true;
    for (std::int32_t depth : kDepths) {
        agent.child().send("dive " + std::to_string(depth));
        floor.child().send("dive " + std::to_string(depth));
        // Both must report the bottom before they are stopped, or the stack would be caught while
        // still growing.
        agent.child().waitFor("bottom " + std::to_string(depth));
        floor.child().waitFor("bottom " + std::to_string(depth));
        agent.call(proto::ThreadReference::Suspend, dremwire::Writer().writeObjectId(diver).take());
        floor.call(7);
        // Fewer rounds as replies get longer: 50 up to 1000 calls, 10 at 10000 and 3 from 100000
        // on.
        int rounds = depth >= 100000 ? 3 : depth >= 10000 ? 10 : 50;
        std::vector<std::uint8_t> all = dremwire::Writer().writeObjectId(diver).writeInt(0).writeInt(-1).take();
        std::vector<double> agentFrames, floorFrames, agentLocal, floorLocal;
        std::int32_t count = 0;
        std::uint64_t deepestId = 0;
        std::int32_t deepest = -1;
        std::int32_t floorDeepest =
            static_cast<std::int32_t>(dremwire::Reader(floor.call(5).data).readInt());
        for (int r = 0; r < rounds; ++r) {
            dremwire::Packet reply;
            agentFrames.push_back(timed([&] { reply = agent.call(proto::ThreadReference::Frames, all); }));
            floorFrames.push_back(timed([&] { floor.call(4); }));
            // The stack is decoded in the first round only. The thread stays suspended, so the
            // frame id found then serves the later rounds as well.
            if (r == 0) {
                dremwire::Reader fr(reply.data);
                count = fr.readInt();
                for (std::int32_t i = 0; i < count && fr.ok(); ++i) {
                    std::uint64_t id = fr.readFrameId();
                    // Frames are listed from the newest call outwards. Each match replaces the one
                    // before, so the loop ends with the outermost call of dive, the one farthest
                    // down the stack.
                    if (fr.readLocation().methodId == dive) {
                        deepest = i;
                        deepestId = id;
                    }
                }
            }
            dremwire::Packet value;
            std::vector<std::uint8_t> get =
                dremwire::Writer().writeObjectId(diver).writeFrameId(deepestId).writeInt(1).writeInt(0).writeByte('I').take();
            dremwire::Status s;
            agentLocal.push_back(timed([&] {
                // Goes to the wire directly, since an error reply has to come back as a value
                // here: a frame that cannot be read counts as a missed bar and does not end the
                // run.
                s = agent.wire().command(proto::StackFrame::GetValues.set, proto::StackFrame::GetValues.number, get,
                                         value, 120s);
            }));
            dremwire::Packet floorValue;
            floorLocal.push_back(
                timed([&] { floorValue = floor.call(6, dremwire::Writer().writeInt(floorDeepest).writeInt(0).take()); }));
            dremwire::Reader vr(value.data);
            // The tests run in this order so that the reply is decoded only after the exchange
            // succeeded without an error code.
            bool read = s && value.errorCode == 0 && vr.readInt() == 1 && vr.readValue().asInt() == depth;
            dremwire::Reader fv(floorValue.data);
            fv.readInt();
            bool floorRead = fv.readValue().asInt() == depth;
            if (!read || !floorRead) {
                allRead = false;
                say("  the deepest frame at %s calls: agent %s, floor %s\n", sizeName(depth).c_str(),
                            read ? "read" : "NOT read", floorRead ? "read" : "NOT read");
                // Leaves the rounds of this depth but not the figure. The timings were added
                // before the check, so the statistics below have at least one sample.
                break;
            }
        }
        // The diver has to run again, or it could not answer the next dive command.
        agent.call(proto::ThreadReference::Resume, dremwire::Writer().writeObjectId(diver).take());
        floor.call(8);
        Stats af = stats(agentFrames), ff = stats(floorFrames), al = stats(agentLocal), fl = stats(floorLocal);
        // Both sides are divided by the agent's frame count, so the figures per frame assume
        // stacks of the same height in the two debuggees.
        agentPerFrame.push_back(af.median / count);
        floorPerFrame.push_back(ff.median / count);
        say("  %-6s calls (%d frames, the deepest call at depth %d): Frames %8.3f us a frame (floor %8.3f,\n"
                    "         agent / floor %.2f); GetValues at the deepest %9.1f us (floor %9.1f, agent / floor %.2f)\n",
                    sizeName(depth).c_str(), count, deepest, af.median / count, ff.median / count,
                    af.median / ff.median, al.median, fl.median, al.median / fl.median);
    }
    say("  growth of Frames per frame from %s to %s calls: agent %.2fx, floor %.2fx\n",
                sizeName(kDepths[0]).c_str(), sizeName(kDepths[std::size(kDepths) - 1]).c_str(),
                agentPerFrame.back() / agentPerFrame.front(), floorPerFrame.back() / floorPerFrame.front());
    bar(allRead, "the deepest frame read at every depth, beyond 65535 included");
}

// ---- ClassesForSignature ----

void classesBySignature() {
    constexpr std::int32_t kSizes[] = {1000, 10000, 100000};
    constexpr int kTrips = 2000;
    say("ClassesForSignature of one class with 10^3 to 10^5 generated classes loaded, beside the\n"
                "agent's own IDSizes round trip and the floor's scan of the loaded classes (GetLoadedClasses,\n"
                "each class's status and signature)\n");
    std::optional<OnCpu> onDebugger(std::in_place, cpus.debugger);
    AgentRun agent(1000);
    FloorRun floor(1000);
    std::vector<std::uint8_t> scaled = dremwire::Writer().writeString("LScaled;").take();
    std::vector<double> agentUs;
    for (std::int32_t size : kSizes) {
        // The fixture answers with the same words once it is done, so the waits below keep the
        // measurements from starting while classes are still being loaded.
        agent.child().send("classes " + std::to_string(size));
        floor.child().send("classes " + std::to_string(size));
        agent.child().waitFor("classes " + std::to_string(size));
        floor.child().waitFor("classes " + std::to_string(size));
        // AllClasses opens with the number of classes. It is read for the printed line and takes
        // no part in the bar.
        std::int32_t loaded = dremwire::Reader(agent.call(proto::VirtualMachine::AllClasses).data).readInt();
        std::vector<double> lookup, idSizes, scan;
        // Runs 2200 rounds, of which the first 200 are warm-up. Lookup and IDSizes alternate, so
        // both see the same conditions.
        for (int i = 0; i < kTrips + kTrips / 10; ++i) {
            dremwire::Packet reply;
            double t = timed([&] { reply = agent.call(proto::VirtualMachine::ClassesForSignature, scaled); });
            double f = timed([&] { agent.call(proto::VirtualMachine::IDSizes); });
            if (dremwire::Reader(reply.data).readInt() != 1) fail("ClassesForSignature did not find Scaled once");
            if (i < kTrips / 10) continue;
            lookup.push_back(t);
            idSizes.push_back(f);
        }
        // The scan's cost grows with the classes loaded, so 20 rounds are taken at 10^5 in place
        // of 100.
        for (int i = 0; i < (size >= 100000 ? 20 : 100); ++i) scan.push_back(timed([&] { floor.call(3, scaled); }));
        double l = stats(lookup).median, f = stats(idSizes).median, s = stats(scan).median;
        agentUs.push_back(l);
        say("  %-6s generated (%d loaded, prepared or arrays): agent %7.1f us (IDSizes %5.1f us), the floor's "
                    "scan %9.1f us\n",
                    sizeName(size).c_str(), loaded, l, f, s);
    }
    // Compares the medians at 10^5 and 10^3 classes: from 40 to 48 us is 1.2, within the bar of
    // 1.25.
    double growth = agentUs.back() / agentUs.front();
    say("  growth from %s to %s: agent %.2fx\n", sizeName(kSizes[0]).c_str(),
                sizeName(kSizes[std::size(kSizes) - 1]).c_str(), growth);
    bar(growth <= 1.25, "ClassesForSignature costs the same with 10^5 classes as with 10^3 (within 1.25x)");
}

// ---- Large values ----

struct Transfer {
    const char* what;
    const char* make;        // the fixture's command
    const char* field;       // where the value is
    const proto::Command* command;
    std::size_t perElement;  // bytes on the wire
    std::size_t header;      // bytes before the elements
    // Chooses the memory bar: true allows 32 MB at any size, false allows as much as the payload
    // itself.
    bool boundedPeak;        // peak memory bounded, or within the payload
};

void largeValues() {
    constexpr std::int64_t kSizes[] = {1000000, 10000000, 100000000};
    // The header is 4 bytes of length for a string, and a tag byte with a 4-byte count for an
    // array. At 10^6 elements the payloads are 1000004 and 4000005 bytes; the string's figure
    // relies on ASCII text taking one byte a character.
    const Transfer kTransfers[] = {
        {"StringReference Value of an ASCII string", "text", "text", &proto::StringReference::Value, 1, 4, false},
        {"ArrayReference GetValues of an int array", "ints", "ints", &proto::ArrayReference::GetValues, 4, 5, true},
    };
    say("Large values in one reply, beside plain loopback TCP of a reply of the same size written from one\n"
                "block; rates as medians of alternating transfers, and the debuggee's peak resident size above\n"
                "what it held before each transfer\n");
    std::optional<OnCpu> onDebugger(std::in_place, cpus.debugger);
    AgentRun agent(1000, {"-Xmx3g"});
    pid_t pid = agent.child().pid();
    for (const Transfer& t : kTransfers) {
        say(" %s\n", t.what);
        std::vector<double> ratios;
        bool peaksHeld = true;
        for (std::int64_t size : kSizes) {
            agent.child().send(std::string(t.make) + " " + std::to_string(size));
            agent.child().waitFor(std::string(t.make) + " " + std::to_string(size));
            std::uint64_t value = agent.field(t.field);
            std::size_t payload = t.header + static_cast<std::size_t>(size) * t.perElement;
            BulkServer plainServer(dremwire::headerSize + payload);
            dremwire::Connection plain;
            if (dremwire::Status s = plain.connectRaw("", plainServer.port()); !s) fail("bulk: " + s.message);
            dremwire::Writer request;
            request.writeObjectId(value);
            // An array request also names a first index and a length, where -1 means up to the
            // end. The string request is the object id alone, and the element size tells the two
            // apart.
            if (t.perElement == 4) request.writeInt(0).writeInt(-1);
            std::vector<std::uint8_t> data = request.take();
            int rounds = size >= 100000000 ? 5 : 9;
            std::vector<double> agentTimes, plainTimes;
            double peakMb = 0;
            for (int r = 0; r < rounds + 1; ++r) {
                // The present size is read and the peak reset just before the call, so the
                // difference taken after it belongs to this one transfer. The peak is read outside
                // the timed part.
                long held = rssKb(pid);
                resetPeak(pid);
                dremwire::Packet reply;
                double ta = timed([&] { reply = agent.call(*t.command, data); });
                double extra = (peakKb(pid) - held) / 1024.0;
                if (reply.data.size() != payload) fail(std::string(t.what) + ": a reply of the wrong size");
                reply.data = {};
                double tp = timed([&] {
                    dremwire::Packet p;
                    if (dremwire::Status s = plain.command(1, 7, data, p, 120s); !s) fail("bulk: " + s.message);
                });
                if (r == 0) continue;  // warm-up
                agentTimes.push_back(ta);
                plainTimes.push_back(tp);
                // Keeps the highest peak of the counted rounds, not a median, so a single transfer
                // above the limit is enough to miss the bar.
                peakMb = std::max(peakMb, extra);
            }
            plain.close();
            double a = stats(agentTimes).median, p = stats(plainTimes).median;
            double payloadMb = static_cast<double>(payload) / (1 << 20);
            // Both sides move the same number of bytes, so the inverse ratio of the times is the
            // ratio of the rates: 150 ms plain against 200 ms from the agent gives 0.75.
            ratios.push_back(p / a);
            bool peakHeld = t.boundedPeak ? peakMb <= 32 : peakMb <= payloadMb;
            peaksHeld = peaksHeld && peakHeld;
            say("  %-6s elements, %8.1f MB: agent %8.1f MB/s, plain %8.1f MB/s, agent / plain %.2f; peak "
                        "above before %7.1f MB (%.2fx the payload)\n",
                        sizeName(static_cast<double>(size)).c_str(), payloadMb, payloadMb / (a / 1e6),
                        payloadMb / (p / 1e6), p / a, peakMb, peakMb / payloadMb);
            agent.child().send(std::string(t.make) + " 0");
            agent.child().waitFor(std::string(t.make) + " 0");
        }
        say("  agent / plain from %s to %s elements: %.2f to %.2f\n", sizeName(kSizes[0]).c_str(),
                    sizeName(static_cast<double>(kSizes[std::size(kSizes) - 1])).c_str(), ratios.front(),
                    ratios.back());
        // The lowest ratio decides, so one slow size misses the bar even if the others are fast.
        bar(*std::min_element(ratios.begin(), ratios.end()) >= 0.7,
            std::string(t.what) + " at 0.7x plain TCP or more at every size");
        bar(peaksHeld, std::string(t.what) + (t.boundedPeak ? ": peak memory above before at most 32 MB"
                                                           : ": peak memory above before at most the payload"));
    }
}

}  // namespace

// Names are checked before anything runs, so a mistyped one fails at once and not after minutes of
// measuring. The figures run in the table's order whatever the order asked for, and a name given
// twice runs once.
void scaleSection(const Options& o) {
    const struct {
        const char* name;
        void (*run)();
    } kFigures[] = {
        {"lookups", lookups}, {"memory", memoryAfterSessions}, {"frames", frames},
        {"classes", classesBySignature}, {"values", largeValues},
    };
    for (const std::string& f : o.scaleFigures) {
        if (std::none_of(std::begin(kFigures), std::end(kFigures), [&](const auto& k) { return f == k.name; })) {
            fail("no scale figure " + f);
        }
    }
    missed.clear();
    for (const auto& f : kFigures) {
        // An empty list of names selects all the figures.
        if (o.scaleFigures.empty() ||
            std::find(o.scaleFigures.begin(), o.scaleFigures.end(), f.name) != o.scaleFigures.end()) {
            f.run();
        }
    }
    for (const std::string& m : missed) noteMissedBar("scale: " + m);
}

}  // namespace drembench
