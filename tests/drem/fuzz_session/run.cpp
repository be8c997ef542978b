// One run of the fuzzer: a debuggee, its sessions one after the other, and
// the verdict.  The talking helpers and the event bookkeeping live here too.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "debuggee.h"
#include "fuzzer.h"

namespace sessionfuzz {
namespace {

// An eighty-first line pushes the oldest one out of recent_, so a finding's trace holds the last
// 80 notes at most, while the trace file keeps each one.
constexpr std::size_t kRecent = 80;
// Every command but an invocation is answered within this.
constexpr Millis kAnswerTime{15000};

#if defined(DREM_FUZZ_SANITIZED)
constexpr int kSlow = 4;  // a sanitizer build answers this many times slower
#else
constexpr int kSlow = 1;
#endif

// What the debuggee's output must never hold: the agent's fatal exit, the
// virtual machine's crash report and JNI checks, sanitizer reports, failed
// agent assertions.
constexpr const char* kTrouble[] = {
    "DREM exit error", "FATAL ERROR", "A fatal error has been detected", "WARNING in native method",
    "ASSERT FAILED",   "AddressSanitizer", "ThreadSanitizer",   "runtime error:",
    "Internal Error",  "SIGSEGV",
};

// INVALID_MODULE is accepted up front, whatever errorName says of it. For other codes the test is
// whether errorName falls back to unknownErrorName.
bool knownError(std::uint16_t code) {
    if (code == proto::errorValue(proto::Error::INVALID_MODULE)) return true;
    return proto::errorName(static_cast<proto::Error>(code)) != proto::unknownErrorName;
}

}  // namespace

// The two generators start from different seeds derived from the same option, so draws from one do
// not shift the sequence of the other, and a seed still fixes both.
Fuzzer::Fuzzer(const Options& options, drem_test::Debuggee& debuggee)
    : options_(options), debuggee_(debuggee), rng_(options.seed), condRng_(options.seed ^ 0x636f6e64u) {
    result_.seed = options.seed;
    // If the file cannot be opened, trace_ stays null and note() goes on filling recent_ alone.
    if (!options_.traceFile.empty()) trace_.reset(std::fopen(options_.traceFile.c_str(), "w"));
    for (const char* name : {"SessionTarget$Fodder", "SessionTarget$Box", "SessionTarget$Pure", "SessionTarget$Calculator",
                             "SessionTarget$Thrower", "SessionTarget$Loadee", "SessionTarget$Library", "SessionTarget"}) {
        std::ifstream in(options_.classDir + "/" + name + ".class", std::ios::binary);
        Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A class file that is missing or empty gives no bytes and gets no entry, so a lookup in
        // classBytes_ must allow for an absent name.
        if (!bytes.empty()) classBytes_[name] = std::move(bytes);
    }
}

Fuzzer::~Fuzzer() = default;

void Fuzzer::note(const std::string& line) {
    std::string text = "s" + std::to_string(session_) + " " + line;
    recent_.push_back(text);
    if (recent_.size() > kRecent) recent_.pop_front();
    if (trace_) {
        std::fprintf(trace_.get(), "%s\n", text.c_str());
        // Flushing after each line leaves the trace complete up to the last note even if the
        // fuzzer itself is killed or hangs.
        std::fflush(trace_.get());
    }
}

std::string Fuzzer::describe(const proto::Command& c) const {
    return std::string(c.setName) + "." + std::string(c.name);
}

// ---- Talking ----

Packet Fuzzer::call(const proto::Command& c, const Bytes& data, Millis timeout) {
    // Sends one command that has to be answered and returns its reply, whose error code may still
    // be nonzero: only a code unknown to the protocol is a finding here. Lost means the connection
    // failed, Found that the agent misbehaved on a live one.
    std::int32_t id = wire_.send(c.set, c.number, data);
    ++result_.commands;
    if (id == 0) throw Lost{"sending " + describe(c) + ": " + wire_.failure()};
    bool open = wire_.pump(timeout * kSlow, id);
    Packet reply;
    // The reply is looked for before the pump's result is judged, because it may have arrived just
    // before the agent closed the connection.
    if (wire_.takeReply(id, reply)) {
        drainEvents();
        checkReply(reply, describe(c));
        return reply;
    }
    if (!open) throw Lost{"waiting for " + describe(c) + ": " + wire_.failure()};
    throw Found{"no reply to " + describe(c) + " within " + std::to_string(timeout.count() * kSlow) + " ms"};
}

std::optional<Packet> Fuzzer::fireRaw(std::uint8_t set, std::uint8_t command, const Bytes& data,
                                      const std::string& what, Millis wait) {
    // Sends a command that may be malformed and notes its outcome. A wait of zero means it must be
    // answered within kAnswerTime, 15000 ms or 60000 ms in a sanitizer build, and silence is a
    // finding. Any other wait allows silence, and the caller then gets nullopt.
    std::int32_t id = wire_.send(set, command, data);
    ++result_.commands;
    if (id == 0) throw Lost{"sending " + what + ": " + wire_.failure()};
    bool mustAnswer = wait.count() == 0;
    bool open = wire_.pump((mustAnswer ? kAnswerTime : wait) * kSlow, id);
    Packet reply;
    if (wire_.takeReply(id, reply)) {
        note(what + " -> " + std::string(proto::errorName(static_cast<proto::Error>(reply.errorCode))));
        checkReply(reply, what);
        // A request identifier is an int from 2 up, and nothing more.
        if (set == proto::EventRequest::Set.set && command == proto::EventRequest::Set.number && reply.errorCode == 0) {
            std::int32_t request = Reader(reply.data).readInt();
            // Both conditions count: a reply of eight bytes is a finding even if its first four
            // hold a valid identifier, and so is a four-byte reply that holds 1.
            if (reply.data.size() != 4 || request < 2) {
                std::string bytes;
                for (std::uint8_t b : reply.data) bytes += " " + std::to_string(b);
                throw Found{what + " was answered with " + std::to_string(reply.data.size()) + " bytes:" + bytes};
            }
        }
        drainEvents();
        return reply;
    }
    if (!open) throw Lost{"waiting for " + what + ": " + wire_.failure()};
    note(what + " -> (no reply)");
    if (mustAnswer) {
        throw Found{"no reply to " + what + " within " + std::to_string(kAnswerTime.count() * kSlow) +
                    " ms: the agent's command loop is stuck"};
    }
    // The identifier has to be given up, not forgotten: a reply that comes after all is then
    // sorted into the late replies, where otherwise it would fill a slot nobody collects.
    wire_.abandon(id);
    drainEvents();
    return std::nullopt;
}

std::optional<Packet> Fuzzer::fire(const proto::Command& c, const Bytes& data, const std::string& what, Millis wait) {
    return fireRaw(c.set, c.number, data, describe(c) + " " + what, wait);
}

void Fuzzer::checkReply(const Packet& reply, const std::string& what) {
    if (!knownError(reply.errorCode)) {
        throw Found{what + " was answered with error code " + std::to_string(reply.errorCode) +
                    ", which the protocol does not have"};
    }
}

void Fuzzer::drainEvents() {
    // Each packet is moved out and popped before it is judged, so one that makes takeEvent throw
    // is not met again by the next drain.
    while (!wire_.events().empty()) {
        Packet p = std::move(wire_.events().front());
        wire_.events().pop_front();
        takeEvent(p);
    }
    while (!wire_.lateReplies().empty()) {
        Packet p = std::move(wire_.lateReplies().front());
        wire_.lateReplies().pop_front();
        note("late reply " + std::to_string(p.id) + " -> " +
             std::string(proto::errorName(static_cast<proto::Error>(p.errorCode))));
        checkReply(p, "a late reply");
    }
    // A failure on a connection still open at both ends comes from the stream itself, such as a
    // bad packet length or a reply to no command, so it is a finding. A closed connection is left
    // to the callers, which throw Lost.
    if (!wire_.failure().empty() && wire_.isOpen() && !wire_.peerClosed()) throw Found{wire_.failure()};
}

void Fuzzer::takeEvent(const Packet& packet) {
    // Composite is the one command accepted from the agent; whatever else arrives without the
    // reply flag is a finding.
    if (packet.commandSet != proto::Event::Composite.set || packet.command != proto::Event::Composite.number) {
        throw Found{"the agent sent command " + std::to_string(packet.commandSet) + "/" +
                    std::to_string(packet.command) + " to the debugger"};
    }
    std::string error;
    std::optional<dremwire::Composite> c = dremwire::decodeComposite(packet, {}, &error);
    if (!c) throw Found{"an event packet that does not parse: " + error};
    for (const dremwire::Event& e : c->events) {
        ++result_.events;
        // The debuggee is told to finish only after the final session, so a death event seen in a
        // session is always too early.
        if (e.kind == proto::EventKind::VM_DEATH) throw Found{"the virtual machine died before its verdict"};
        if (e.kind == proto::EventKind::VM_START) continue;
        // Identifier 0 marks an event that no request asked for. Others missing from
        // sessionRequests_ are only set aside here, and checkRequests() decides later; emplace
        // keeps the first kind seen for an identifier.
        if (e.requestId != 0 && sessionRequests_.count(e.requestId) == 0) {
            unknownRequests_.emplace(e.requestId, std::string(proto::eventKindName(e.kind)));
        }
        if (c->policy != proto::SuspendPolicy::NONE && e.thread != 0) {
            // A later stop of the same thread replaces the earlier one, so the map holds the
            // latest place where each thread was stopped.
            stopped_[e.thread] = Stopped{e.kind, e.requestId, e.location};
        }
        // A thread first heard of through an event joins the pool without a name and with the role
        // gone.
        if (e.thread != 0 && std::none_of(threads_.begin(), threads_.end(),
                                          [&](const ThreadInfo& t) { return t.id == e.thread; })) {
            threads_.push_back(ThreadInfo{e.thread, "", Role::gone});
        }
        // The bound of 400 keeps a class-loading debuggee from growing the pool without end.
        if (e.kind == proto::EventKind::CLASS_PREPARE && e.typeId != 0 && classes_.size() < 400) {
            classes_.push_back(ClassInfo{e.typeId, e.refTypeTag, e.signature, false, false});
        }
    }
    // Counted per packet and not per event: a composite of three events that suspends all threads
    // adds one.
    if (c->policy == proto::SuspendPolicy::ALL) ++allStops_;
}

// Events of requests that no Set of this session answered.  They are
// looked at once every reply of the action is in, since an event may
// overtake the reply to the Set that made its request.
void Fuzzer::checkRequests() {
    for (const auto& [id, kind] : unknownRequests_) {
        // The Set's reply came in after the event, so the request is this session's own after all.
        if (sessionRequests_.count(id) != 0) continue;
        std::string what = "a " + kind + " event of request " + std::to_string(id) + ", which no Set of this session made";
        // A session that ended with a step pending hands its step to the
        // next: a fault already reported, let through while it stands.
        if (options_.avoidKnownFaults) {
            note("known: " + what);
            continue;
        }
        throw Found{what};
    }
    unknownRequests_.clear();
}

void Fuzzer::waitEvents(Millis timeout) {
    // The timeout is not multiplied by kSlow here. Running it out is no error, since a quiet agent
    // is fine; only a broken connection throws.
    if (!wire_.pump(timeout)) throw Lost{"waiting for events: " + wire_.failure()};
    drainEvents();
}

// ---- The run ----

void Fuzzer::connect() {
    std::string error;
    // Port 0 is how waitForPort() reports that nothing listens, so it is caught before a
    // connection is tried.
    if (port_ == 0 || !wire_.connect(port_, Millis(10000) * kSlow, error)) {
        throw Found{"no session: " + (port_ == 0 ? std::string("the agent does not listen") : error)};
    }
    // Request identifiers and stops belong to one session. Left in place, they would let an old
    // request's event pass as known in the new one. The thread and class pools are not touched
    // here.
    sessionRequests_.clear();
    unknownRequests_.clear();
    stopped_.clear();
    allStops_ = 0;
    requests_.clear();
}

void Fuzzer::checkNothingHeld() {
    // A session's end resumes whatever it suspended: the next one finds
    // every thread running.
    Packet reply = call(proto::VirtualMachine::GetAllThreads, {});
    for (std::uint64_t t : idList(reply)) {
        Packet count = call(proto::ThreadReference::SuspendCount, Writer().writeObjectId(t).take());
        std::int32_t n = Reader(count.data).readInt();
        Packet status = call(proto::ThreadReference::Status, Writer().writeObjectId(t).take());
        Reader r(status.data);
        // The first integer is the thread's run state, which does not matter here; the second
        // holds the suspend flag in its lowest bit.
        r.readInt();
        std::int32_t suspended = r.readInt();
        // A thread may end between the listing and the queries, so an error in either reply skips
        // it. Otherwise one sign is enough: a count of 0 with a suspend status of 1 is still
        // reported.
        if (count.errorCode == 0 && status.errorCode == 0 && (n != 0 || (suspended & 1) != 0)) {
            Packet name = call(proto::ThreadReference::Name, Writer().writeObjectId(t).take());
            throw Found{"thread " + Reader(name.data).readString() + " is still suspended (count " +
                        std::to_string(n) + ", status " + std::to_string(suspended) +
                        ") when the next session starts"};
        }
    }
}

// Ends the session in the way named by how, then waits until the agent listens again. Must run
// while the connection is up, since the steps are cleared over it first. On return port_ holds the
// port for the next connect().
void Fuzzer::endSession(const std::string& how) {
    ++result_.endings[how];
    note("end: " + how);
    if (options_.avoidKnownFaults) {
        // Steps that outlive their session are a fault already reported.
        for (const Request& r : requests_) {
            if (!r.step) continue;
            fire(proto::EventRequest::Clear,
                 Writer().writeByte(static_cast<std::uint8_t>(r.kind)).writeInt(r.id).take(), "(step before the end)");
        }
    }
    if (how == "dispose") {
        fire(proto::VirtualMachine::Dispose, {}, "");
    } else if (how == "fin") {
        // Closing here clears the descriptor, so the wait for the agent's own close further down
        // is skipped; the reset and cut-packet endings do the same.
        wire_.closeNow();
    } else if (how == "rst") {
        wire_.resetNow();
    } else if (how == "half-close") {
        // Only the sending side is shut. The agent sees the end of the stream, while its last
        // packets can still be read below.
        wire_.shutdownWrite();
    } else if (how == "mid-packet") {
        // A header that promises more than ever comes.
        Bytes cut = Writer().writeInt(64).writeInt(wire_.nextId()).writeByte(0).writeByte(1).writeByte(1).take();
        // The header is 11 bytes long and announces 64. With at most 19 filler bytes the packet
        // stops at 30, so the agent is left in the middle of a read.
        cut.resize(cut.size() + rng_.below(20), 0x5a);
        wire_.sendRaw(cut);
        if (rng_.chance(50)) {
            wire_.resetNow();
        } else {
            wire_.closeNow();
        }
    } else if (how == "reply-flag") {
        // A packet flagged as a reply ends the session on the agent's side.
        wire_.send(1, 1, {}, 0x80);
    } else if (how == "dispose-busy") {
        // Commands queued behind Dispose are never answered.
        wire_.send(proto::VirtualMachine::Dispose.set, proto::VirtualMachine::Dispose.number, {});
        for (int i = 0; i < 3; ++i) wire_.send(proto::VirtualMachine::GetAllThreads.set,
                                                 proto::VirtualMachine::GetAllThreads.number, {});
    }
    if (wire_.isOpen()) {
        // What arrives until the agent closes is read and judged as ever.
        bool closed = wire_.waitPeerClosed(Millis(15000) * kSlow);
        // A finding raised by leftover packets is noted and dropped, so it cannot hide the two
        // checks that follow: that the agent closed, and that it listens again.
        try {
            drainEvents();
        } catch (const Found& f) {
            // Events queued before the end may still be in the stream.
            note("after the end: " + f.what);
        }
        if (!closed) throw Found{"the agent kept the connection open after the session ended (" + how + ")"};
        wire_.closeNow();
    }
    // The port is asked for anew each time instead of reusing the old number, because the next
    // session must use whatever the agent now listens on.
    port_ = debuggee_.waitForPort();
    if (port_ == 0) throw Found{"the agent does not listen again after the session ended (" + how + ")"};
}

void Fuzzer::finalSession() {
    session_ = options_.sessions + 1;
    connect();
    note("final session");
    // Resume until no thread is suspended any more, however often an
    // earlier session suspended it.
    for (int round = 0; round < 100; ++round) {
        // A round resumes each suspended thread once and then the whole machine, taking up to two
        // off a count. A thread at 5 goes to 3, 1 and 0, and the fourth round finds nothing and
        // stops. The limit of 100 rounds keeps a count that never falls from looping forever.
        bool any = false;
        for (std::uint64_t t : idList(call(proto::VirtualMachine::GetAllThreads, {}))) {
            Packet count = call(proto::ThreadReference::SuspendCount, Writer().writeObjectId(t).take());
            if (count.errorCode == 0 && Reader(count.data).readInt() > 0) {
                any = true;
                call(proto::ThreadReference::Resume, Writer().writeObjectId(t).take());
            }
        }
        if (!any) break;
        call(proto::VirtualMachine::Resume, {});
    }
    call(proto::VirtualMachine::Dispose, {});
    // Waiting for the agent to close first lets it finish the Dispose before the socket goes away.
    // The result is not judged here; a debuggee left hanging shows up as a missing verdict.
    wire_.waitPeerClosed(Millis(15000) * kSlow);
    wire_.closeNow();
}

// Where every thread of a debuggee that hangs is: the virtual machine's
// own thread dump, and with DREM_SESSION_FUZZ_GDB=1 every native stack.
std::string Fuzzer::stacks() {
    std::string text;
    pid_t pid = debuggee_.pid();
    // The output's length before the signal marks where the dump starts, so earlier output is not
    // copied into the report.
    std::size_t before = debuggee_.out().size();
    // On SIGQUIT a Java virtual machine prints its threads and runs on. The line awaited below
    // comes near the end of that dump; after five seconds whatever has arrived is used.
    kill(pid, SIGQUIT);
    std::string ignored;
    debuggee_.waitForLine("^JNI global refs", ignored, std::chrono::milliseconds(5000));
    text += "  the virtual machine's thread dump:\n" + debuggee_.out().substr(before);
    const char* gdb = std::getenv("DREM_SESSION_FUZZ_GDB");
    if (gdb != nullptr && std::string(gdb) == "1") {
        std::string command = "gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 2>&1";
        if (std::FILE* p = popen(command.c_str(), "r")) {
            char buffer[4096];
            text += "  native stacks:\n";
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) text.append(buffer, n);
            pclose(p);
        }
    }
    // With a trace file set, the stacks go to a file beside it and the report carries only its
    // path.
    if (!options_.traceFile.empty()) {
        std::ofstream out(options_.traceFile + ".stacks");
        out << text;
        return "  stacks: " + options_.traceFile + ".stacks\n";
    }
    return text;
}

Result Fuzzer::run() {
    auto recentText = [this] {
        std::string text;
        for (const std::string& line : recent_) text += "    " + line + "\n";
        return text;
    };
    std::string how;
    try {
        port_ = debuggee_.waitForPort();
        connect();
        // The VM start event, which left every thread suspended.
        for (int i = 0; i < 100 && wire_.events().empty(); ++i) {
            // Up to 100 waits of 100 ms, about ten seconds in all, ending as soon as an event is
            // queued.
            if (!wire_.pump(Millis(100))) throw Lost{"waiting for the VM start event: " + wire_.failure()};
        }
        drainEvents();
        // The debuggee's main program cannot print its ready line until this resume lets its
        // threads go.
        call(proto::VirtualMachine::Resume, {});
        std::string ready;
        if (!debuggee_.waitForLine("^ready$", ready, std::chrono::milliseconds(60000) * kSlow)) {
            throw Found{"the debuggee never got ready"};
        }
        for (session_ = 1; session_ <= options_.sessions; ++session_) {
            // The first session runs on the connection opened above for the start event, so only
            // later ones connect and check for threads left suspended.
            if (session_ > 1) connect();
            ++result_.sessions;
            if (session_ > 1) checkNothingHeld();
            collect();
            fuzzSession(session_);
            static const std::vector<std::string> endings = {"dispose", "fin",        "rst",        "half-close",
                                                             "mid-packet", "reply-flag", "dispose-busy"};
            // The ending is drawn from the seeded generator, so a seed also decides how its
            // sessions end. Adding to or reordering the list changes what kept seeds do.
            how = rng_.pick(endings);
            endSession(how);
        }
        finalSession();
        if (!debuggee_.send("finish")) throw Found{"the debuggee's input is closed"};
        std::vector<std::string> verdict;
        if (!debuggee_.waitForLine("^verdict .*$", verdict, std::chrono::milliseconds(120000) * kSlow)) {
            throw Found{"no verdict"};
        }
        // The whole line must match, so a verdict with fewer victims than nine is a finding even
        // if it says ok.
        if (verdict[0] != "verdict ok victims=9") throw Found{"the debuggee's " + verdict[0]};
        int status = debuggee_.wait();
        if (status != 0) throw Found{"the debuggee ended with status " + std::to_string(status)};
    } catch (const Found& f) {
        result_.finding = f.what;
    } catch (const Lost& l) {
        result_.finding = "the session was lost: " + l.why;
    }
    std::string died;
    if (!result_.finding.empty()) {
        // What the debuggee printed up to now, and whether it is still there.
        std::string ignored;
        debuggee_.waitForLine("^ never printed $", ignored, std::chrono::milliseconds(1000));
        siginfo_t info{};
        // WNOWAIT leaves the exit status in place for a later wait on the same child. With WNOHANG
        // the call also returns 0 for a child still running, and then si_pid stays 0, which is why
        // info is zeroed and the pid compared.
        if (waitid(P_PID, static_cast<id_t>(debuggee_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == debuggee_.pid()) {
            died = info.si_code == CLD_EXITED ? "the debuggee ended with status " + std::to_string(info.si_status)
                                              : "the debuggee was killed by signal " + std::to_string(info.si_status);
        }
    }
    // The output is searched after good runs too, so a sanitizer report alone turns a run with a
    // correct verdict into a finding.
    std::string all = debuggee_.out() + debuggee_.err();
    for (const char* trouble : kTrouble) {
        // The first match in the order of kTrouble wins, not the earliest in the output. The
        // excerpt starts at the beginning of its line and takes up to 300 characters, which may
        // run into the lines after it.
        std::size_t at = all.find(trouble);
        if (at != std::string::npos) {
            std::size_t from = all.rfind('\n', at);
            std::string line = "the debuggee printed: " + all.substr(from == std::string::npos ? 0 : from + 1, 300);
            result_.finding = result_.finding.empty() ? line : result_.finding + "; " + line;
            break;
        }
    }
    if (!died.empty()) result_.finding += "; " + died;
    if (!result_.finding.empty()) {
        result_.trace = recentText();
        // The name is built from the prefix, the debuggee's pid and ".log", and has to agree with
        // the error file path given to the virtual machine. Without such a file the stream fails
        // and the loop is skipped.
        std::ifstream crash(options_.crashFile.empty() ? "" : options_.crashFile + std::to_string(debuggee_.pid()) + ".log");
        for (std::string line; crash && std::getline(crash, line) && result_.trace.size() < 40000;) {
            result_.trace += "  | " + line + "\n";
        }
        // Stacks need a living process and help only with hangs, which are recognised by words in
        // the finding: "the debuggee never got ready" matches "never". Rewording a message thrown
        // above can therefore change whether its report has stacks.
        if (died.empty() && (result_.finding.find("stuck") != std::string::npos ||
                             result_.finding.find("verdict") != std::string::npos ||
                             result_.finding.find("never") != std::string::npos ||
                             result_.finding.find("still suspended") != std::string::npos)) {
            result_.trace += stacks();
        }
        std::string err = debuggee_.err();
        // The end of the error output is kept, being closest to the failure.
        if (err.size() > 4000) err = "..." + err.substr(err.size() - 4000);
        result_.trace += "  the debuggee's standard error:\n" + err;
    }
    return result_;
}

}  // namespace sessionfuzz
