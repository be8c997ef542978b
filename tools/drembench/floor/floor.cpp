// drembench's floor: the least a JVM TI agent can do for the events that
// the benchmark measures, with raw callbacks and one socket to the
// debugger, so that the agent's figures have something to be set against.
//
//   -agentpath:libdremfloor.so=mode=<mode>,port=<port>,class=<signature>[,method=<name>][,match=<pattern>]
//                              [,invoke=<name>][,line=<number>]
//
// The agent connects to 127.0.0.1:<port> at VM start and, once the class
// of that signature is prepared, does what its mode asks.  Each mode is one
// row of kModes: its name, the capabilities and events it needs, and what
// it does when the class is prepared; a new mode is a row and its callbacks.
//   breakpoint    a breakpoint at the first location of <method>; each hit
//                 sends an event packet of a breakpoint's size and waits for
//                 the debugger's ThreadReference Resume, answers it and goes
//                 on.
//   breakpointall the same breakpoint under a suspend-all policy: each hit
//                 suspends every other thread (SuspendThreadList), sends the
//                 event packet, waits for the debugger's VirtualMachine
//                 Resume, resumes the threads it suspended
//                 (ResumeThreadList), answers and goes on.
//   classonly     method entry events from then on; each entry into a method
//                 of the prepared class (or a subclass) sends an event packet
//                 of a method entry's size and goes on.  Whether a method
//                 qualifies is decided once per method and cached.
//   classmatch    the same for the classes whose dotted name matches
//                 <pattern> ("*.Name" a suffix, "pkg.*" a prefix, or a whole
//                 name), the pattern turned into signature form once.
//   linestep      a breakpoint at the second line of <method> (a loop's body
//                 when <method> is a loop); the hit sends a breakpoint's event
//                 packet and waits for the resume, then the thread is
//                 single-stepped line by line, into calls: each location on
//                 a new line, in another method or at another frame depth
//                 sends an event packet of a step's size and waits for the
//                 debugger's resume command, answers it and goes on.  The
//                 debugger hanging up ends the stepping.
//   minstep       the same breakpoint, then every bytecode stepped (into
//                 calls) sends a step's event packet and waits for the resume.
//   quietline     a breakpoint at the first location of source line <line>
//                 of <method> whose callback does nothing at all: what each
//                 hit of a breakpoint that the debugger never hears of costs
//                 at the least, beside a debug agent's conditional breakpoint
//                 whose condition is false.
//   idle          nothing but the capabilities the debug agent takes at load
//                 time (those the VM can give), and no port or class: what an
//                 agent that is loaded and never used costs at the least.
//   invoke        the same breakpoint; the hit sends its event packet and the
//                 thread, stopped in the callback, serves commands: each
//                 ClassType InvokeMethod calls the static int method <invoke>
//                 of the class through JNI on that thread and sends a reply of
//                 an int result's size; any other command is answered and ends
//                 it.
//   breakpointsets  a breakpoint at every line of the class's methods,
//                 the first and last hundred timed and printed.
//   threadlists   a thread of its own serves the debugger: VirtualMachine
//                 Suspend suspends every other platform thread with one
//                 SuspendThreadList and every virtual thread with
//                 SuspendAllVirtualThreads, VirtualMachine Resume resumes them
//                 the same way; anything else is answered with nothing.
//   scale         no port: at VM start an agent thread listens on a free port
//                 of 127.0.0.1, prints "dremfloor: listening on <port>", and
//                 serves one debugger's commands of set 200, each the JVM TI
//                 and JNI work of one command of the agent's in the scale
//                 section, answered with a reply of the agent's size (below).
#include <jni.h>
#include <jvmti.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The one connection, closed when the library is unloaded.
class Socket {
public:
    Socket() = default;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { reset(); }

    bool connect(std::uint16_t port) {
        reset();
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) return false;
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool send(const std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            ssize_t sent = ::send(fd_, data, n, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            data += sent;
            n -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    bool receive(std::uint8_t* data, std::size_t n) {
        while (n > 0) {
            ssize_t got = ::recv(fd_, data, n, 0);
            if (got <= 0) return false;
            data += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void adopt(int fd) {
        reset();
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Options {
    std::string mode;
    std::uint16_t port = 0;
    std::string classSignature;
    std::string method;
    std::string invoke;
    int line = 0;
};

Options options;
Socket debugger;
std::mutex sendLock;  // one packet at a time on the socket
std::uint32_t nextId = 1;

void put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v >> 32));
    put32(p + 4, static_cast<std::uint32_t>(v));
}

// A composite event packet of one event with a thread and a location: the
// size and layout of a breakpoint's, a single step's or a method entry's.
constexpr std::size_t kEventPacket = 11 + 1 + 4 + 1 + 4 + 8 + 1 + 8 + 8 + 8;

constexpr std::uint8_t kSingleStep = 1;
constexpr std::uint8_t kBreakpoint = 2;
constexpr std::uint8_t kMethodEntry = 40;

constexpr std::uint8_t kSuspendNone = 0;
constexpr std::uint8_t kSuspendEventThread = 1;
constexpr std::uint8_t kSuspendAll = 2;

void writeEvent(std::uint8_t* p, std::uint8_t policy, std::uint8_t kind, jthread thread, jmethodID method,
                jlocation location) {
    std::memset(p, 0, kEventPacket);
    put32(p, kEventPacket);
    put32(p + 4, nextId++);
    p[9] = 64;
    p[10] = 100;
    p[11] = policy;
    put32(p + 12, 1);
    p[16] = kind;
    put32(p + 17, 1);  // request identifier
    put64(p + 21, reinterpret_cast<std::uintptr_t>(thread));
    p[29] = 1;
    put64(p + 30, 1);
    put64(p + 38, reinterpret_cast<std::uintptr_t>(method));
    put64(p + 46, static_cast<std::uint64_t>(location));
}

// Answers the command whose header is there with an empty reply.
bool replyTo(const std::uint8_t* command) {
    std::uint8_t reply[11] = {0, 0, 0, 11, command[4], command[5], command[6], command[7], 0x80, 0, 0};
    return debugger.send(reply, sizeof reply);
}

// ---- breakpoint ----

// Sends the event and serves the debugger's ThreadReference Resume that
// follows it (a header and a thread identifier); false once the debugger
// has hung up.  Called under sendLock.
bool eventAndResume(std::uint8_t kind, jthread thread, jmethodID method, jlocation location) {
    std::uint8_t event[kEventPacket];
    writeEvent(event, kSuspendEventThread, kind, thread, method, location);
    std::uint8_t resume[11 + 8];
    return debugger.send(event, sizeof event) && debugger.receive(resume, sizeof resume) && replyTo(resume);
}

void JNICALL onBreakpoint(jvmtiEnv*, JNIEnv*, jthread thread, jmethodID method, jlocation location) {
    std::lock_guard<std::mutex> lock(sendLock);
    eventAndResume(kBreakpoint, thread, method, location);
}

// The method of that name in the class, or null.
jmethodID methodNamed(jvmtiEnv* jvmti, jclass klass, const std::string& wanted) {
    jint count = 0;
    jmethodID* methods = nullptr;
    if (jvmti->GetClassMethods(klass, &count, &methods) != JVMTI_ERROR_NONE) return nullptr;
    jmethodID found = nullptr;
    for (jint i = 0; i < count && found == nullptr; ++i) {
        char* name = nullptr;
        if (jvmti->GetMethodName(methods[i], &name, nullptr, nullptr) != JVMTI_ERROR_NONE) continue;
        if (wanted == name) found = methods[i];
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
    return found;
}

bool setBreakpoint(jvmtiEnv* jvmti, JNIEnv*, jclass klass) {
    jmethodID method = methodNamed(jvmti, klass, options.method);
    jlocation start = 0, end = 0;
    return method != nullptr && jvmti->GetMethodLocation(method, &start, &end) == JVMTI_ERROR_NONE &&
           jvmti->SetBreakpoint(method, start) == JVMTI_ERROR_NONE &&
           jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr) == JVMTI_ERROR_NONE;
}

// ---- breakpointall ----

// The live threads as global references, fetched again only after a thread
// started or ended: a debug agent knows its threads from those events and
// does not ask the VM for them on every hit.  Used under sendLock.
std::vector<jthread> threads;
std::atomic<bool> threadsChanged{true};

void JNICALL onThreadStartOrEnd(jvmtiEnv*, JNIEnv*, jthread) { threadsChanged.store(true); }

bool refreshThreads(jvmtiEnv* jvmti, JNIEnv* env) {
    if (!threadsChanged.exchange(false)) return true;
    for (jthread t : threads) env->DeleteGlobalRef(t);
    threads.clear();
    jint count = 0;
    jthread* all = nullptr;
    if (jvmti->GetAllThreads(&count, &all) != JVMTI_ERROR_NONE) return false;
    for (jint i = 0; i < count; ++i) {
        threads.push_back(static_cast<jthread>(env->NewGlobalRef(all[i])));
        env->DeleteLocalRef(all[i]);
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(all));
    return true;
}

void JNICALL onBreakpointAll(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method, jlocation location) {
    std::lock_guard<std::mutex> lock(sendLock);
    if (!refreshThreads(jvmti, env)) return;
    std::vector<jthread> others;
    others.reserve(threads.size());
    for (jthread t : threads) {
        if (!env->IsSameObject(t, thread)) others.push_back(t);
    }
    std::vector<jvmtiError> results(others.size());
    const jint n = static_cast<jint>(others.size());
    if (jvmti->SuspendThreadList(n, others.data(), results.data()) != JVMTI_ERROR_NONE) return;
    std::uint8_t event[kEventPacket];
    writeEvent(event, kSuspendAll, kBreakpoint, thread, method, location);
    // VirtualMachine Resume: a header alone.
    std::uint8_t resume[11];
    bool answered = debugger.send(event, sizeof event) && debugger.receive(resume, sizeof resume);
    // Only the threads this hit suspended are resumed (one that ended in
    // between answers an error, as one already suspended did).
    std::size_t suspended = 0;
    for (std::size_t i = 0; i < others.size(); ++i) {
        if (results[i] == JVMTI_ERROR_NONE) others[suspended++] = others[i];
    }
    jvmti->ResumeThreadList(static_cast<jint>(suspended), others.data(), results.data());
    if (answered) replyTo(resume);
}

bool setBreakpointAll(jvmtiEnv* jvmti, JNIEnv* env, jclass klass) {
    return setBreakpoint(jvmti, env, klass) &&
           jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_START, nullptr) == JVMTI_ERROR_NONE &&
           jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_THREAD_END, nullptr) == JVMTI_ERROR_NONE;
}

// ---- classonly and classmatch ----

// Whether a method's entries are reported, decided once per method: a
// direct-mapped table of method identifiers, the decision in the low bit
// (the identifiers are aligned pointers, so that bit is free).  Threads
// that race on a slot store a decision that is right for its method, or
// evict one that is decided again.
constexpr std::size_t kDecisions = 4096;
std::atomic<std::uintptr_t> decisions[kDecisions];

jclass onlyClass = nullptr;  // classonly: the prepared class, a global reference

// classmatch: the pattern in signature form, decided at load.
enum class Match { whole, prefix, suffix };
Match matchKind = Match::whole;
std::string matchText;

void patternToSignature(std::string_view pattern) {
    std::string name;
    if (pattern.starts_with('*')) {
        matchKind = Match::suffix;
        name = std::string(pattern.substr(1)) + ";";
    } else if (pattern.ends_with('*')) {
        matchKind = Match::prefix;
        name = "L" + std::string(pattern.substr(0, pattern.size() - 1));
    } else {
        matchKind = Match::whole;
        name = "L" + std::string(pattern) + ";";
    }
    std::replace(name.begin(), name.end(), '.', '/');
    matchText = name;
}

bool inOnlyClass(jvmtiEnv*, JNIEnv* env, jclass declaring) { return env->IsAssignableFrom(declaring, onlyClass); }

bool matchesPattern(jvmtiEnv* jvmti, JNIEnv*, jclass declaring) {
    char* signature = nullptr;
    if (jvmti->GetClassSignature(declaring, &signature, nullptr) != JVMTI_ERROR_NONE) return false;
    std::string_view s = signature;
    bool matches = matchKind == Match::whole    ? s == matchText
                   : matchKind == Match::prefix ? s.starts_with(matchText)
                                                : s.ends_with(matchText);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
    return matches;
}

template <bool (*qualifies)(jvmtiEnv*, JNIEnv*, jclass)>
void JNICALL onMethodEntry(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method) {
    const auto key = reinterpret_cast<std::uintptr_t>(method);
    std::atomic<std::uintptr_t>& slot = decisions[(key >> 3) % kDecisions];
    std::uintptr_t known = slot.load(std::memory_order_relaxed);
    bool matches = false;
    if ((key & 1) == 0 && (known & ~std::uintptr_t{1}) == key) {
        matches = (known & 1) != 0;
    } else {
        jclass declaring = nullptr;
        if (jvmti->GetMethodDeclaringClass(method, &declaring) != JVMTI_ERROR_NONE) return;
        matches = qualifies(jvmti, env, declaring);
        env->DeleteLocalRef(declaring);
        if ((key & 1) == 0) slot.store(key | (matches ? 1 : 0), std::memory_order_relaxed);
    }
    if (!matches) return;
    std::uint8_t event[kEventPacket];
    std::lock_guard<std::mutex> lock(sendLock);
    writeEvent(event, kSuspendNone, kMethodEntry, thread, method, 0);
    debugger.send(event, sizeof event);
}

bool enableMethodEntries(jvmtiEnv* jvmti, JNIEnv*, jclass) {
    return jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_METHOD_ENTRY, nullptr) == JVMTI_ERROR_NONE;
}

bool entriesOfClass(jvmtiEnv* jvmti, JNIEnv* env, jclass klass) {
    onlyClass = static_cast<jclass>(env->NewGlobalRef(klass));
    return onlyClass != nullptr && enableMethodEntries(jvmti, env, klass);
}

// ---- linestep, minstep and invoke ----

// A method's line table, by location.
std::vector<jvmtiLineNumberEntry> linesOf(jvmtiEnv* jvmti, jmethodID method) {
    jint count = 0;
    jvmtiLineNumberEntry* table = nullptr;
    std::vector<jvmtiLineNumberEntry> lines;
    if (jvmti->GetLineNumberTable(method, &count, &table) != JVMTI_ERROR_NONE) return lines;
    lines.assign(table, table + count);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(table));
    std::sort(lines.begin(), lines.end(), [](const jvmtiLineNumberEntry& a, const jvmtiLineNumberEntry& b) {
        return a.start_location < b.start_location;
    });
    return lines;
}

// The breakpoint at the second line of <method>: in a loop, the first line
// runs once and the second is the body.
bool setLoopBreakpoint(jvmtiEnv* jvmti, JNIEnv*, jclass klass) {
    jmethodID method = methodNamed(jvmti, klass, options.method);
    if (method == nullptr) return false;
    std::vector<jvmtiLineNumberEntry> lines = linesOf(jvmti, method);
    return lines.size() >= 2 && jvmti->SetBreakpoint(method, lines[1].start_location) == JVMTI_ERROR_NONE &&
           jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr) == JVMTI_ERROR_NONE;
}

// The line step in progress on the one stepping thread: the frame depth and
// line it started from, and the line table of the method it is in.
struct Step {
    jint depth = 0;
    jint line = -1;
    jmethodID method = nullptr;
    std::vector<jvmtiLineNumberEntry> lines;
};
Step step;

jint lineAt(const Step& s, jlocation location) {
    auto after = std::upper_bound(s.lines.begin(), s.lines.end(), location,
                                  [](jlocation l, const jvmtiLineNumberEntry& e) { return l < e.start_location; });
    return after == s.lines.begin() ? -1 : (after - 1)->line_number;
}

// Where the next line step starts from: the thread's frame depth and line.
bool startStep(jvmtiEnv* jvmti, jthread thread, jmethodID method, jlocation location) {
    if (jvmti->GetFrameCount(thread, &step.depth) != JVMTI_ERROR_NONE) return false;
    if (method != step.method) {
        step.method = method;
        step.lines = linesOf(jvmti, method);
    }
    step.line = lineAt(step, location);
    return true;
}

// The loop's breakpoint of the stepping modes: its event, then single steps
// on that thread.
void JNICALL onStepBreakpoint(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID method, jlocation location) {
    jvmti->ClearBreakpoint(method, location);
    std::lock_guard<std::mutex> lock(sendLock);
    if (!eventAndResume(kBreakpoint, thread, method, location) || !startStep(jvmti, thread, method, location)) return;
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SINGLE_STEP, thread);
}

void JNICALL onLineStep(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID method, jlocation location) {
    jint depth = 0;
    if (jvmti->GetFrameCount(thread, &depth) != JVMTI_ERROR_NONE) return;
    if (depth == step.depth && method == step.method && lineAt(step, location) == step.line) return;
    std::lock_guard<std::mutex> lock(sendLock);
    if (!eventAndResume(kSingleStep, thread, method, location) || !startStep(jvmti, thread, method, location)) {
        jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_SINGLE_STEP, thread);
    }
}

void JNICALL onMinStep(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID method, jlocation location) {
    std::lock_guard<std::mutex> lock(sendLock);
    if (!eventAndResume(kSingleStep, thread, method, location)) {
        jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_SINGLE_STEP, thread);
    }
}

void stepCapabilities(jvmtiCapabilities& c) {
    c.can_generate_breakpoint_events = 1;
    c.can_get_line_numbers = 1;
    c.can_generate_single_step_events = 1;
}

void JNICALL onInvokeBreakpoint(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method, jlocation location) {
    jvmti->ClearBreakpoint(method, location);
    jclass klass = nullptr;
    if (jvmti->GetMethodDeclaringClass(method, &klass) != JVMTI_ERROR_NONE) return;
    jmethodID invoked = env->GetStaticMethodID(klass, options.invoke.c_str(), "()I");
    if (invoked == nullptr) env->ExceptionClear();
    std::lock_guard<std::mutex> lock(sendLock);
    std::uint8_t event[kEventPacket];
    writeEvent(event, kSuspendEventThread, kBreakpoint, thread, method, location);
    bool serving = invoked != nullptr && debugger.send(event, sizeof event);
    while (serving) {
        // An InvokeMethod's body is a class, a thread, a method, no
        // arguments and the options: 32 bytes.
        std::uint8_t command[64];
        std::uint32_t length = 0;
        serving = debugger.receive(command, 11) && (length = get32(command)) >= 11 && length <= sizeof command &&
                  debugger.receive(command + 11, length - 11);
        if (!serving) break;
        // The reply of an int result: the tagged int and a tagged null
        // exception.
        std::uint8_t reply[11 + 5 + 9] = {};
        std::size_t size = 11;
        if (command[9] == 3 && command[10] == 3) {
            jint value = env->CallStaticIntMethod(klass, invoked);
            if (env->ExceptionCheck()) env->ExceptionClear();
            reply[11] = 'I';
            put32(reply + 12, static_cast<std::uint32_t>(value));
            reply[16] = 'L';
            size = sizeof reply;
        } else {
            serving = false;
        }
        put32(reply, static_cast<std::uint32_t>(size));
        std::memcpy(reply + 4, command + 4, 4);  // the id
        reply[8] = 0x80;
        serving = debugger.send(reply, size) && serving;
    }
    env->DeleteLocalRef(klass);
}

// ---- quietline ----

void JNICALL onQuietBreakpoint(jvmtiEnv*, JNIEnv*, jthread, jmethodID, jlocation) {}

bool setLineBreakpoint(jvmtiEnv* jvmti, JNIEnv*, jclass klass) {
    jmethodID method = methodNamed(jvmti, klass, options.method);
    if (method == nullptr) return false;
    for (const jvmtiLineNumberEntry& e : linesOf(jvmti, method)) {
        if (e.line_number != options.line) continue;
        return jvmti->SetBreakpoint(method, e.start_location) == JVMTI_ERROR_NONE &&
               jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr) == JVMTI_ERROR_NONE;
    }
    return false;
}

// ---- threadlists ----

// Serves the debugger on a thread of its own: each VirtualMachine Suspend
// suspends every other live platform thread with one SuspendThreadList (and
// every virtual thread with SuspendAllVirtualThreads), each VirtualMachine
// Resume resumes them with ResumeThreadList (and ResumeAllVirtualThreads):
// the virtual machine's own cost of the debug agent's suspend and resume of
// all.  Any other command is answered with nothing.
struct Held {
    jthread* threads = nullptr;
    jint count = 0;
};

void JNICALL serveThreadLists(jvmtiEnv* jvmti, JNIEnv* env, void*) {
    Held held;
    jthread self = nullptr;
    jvmti->GetCurrentThread(&self);
    for (;;) {
        std::uint8_t command[11 + 64];
        std::uint32_t length = 0;
        if (!debugger.receive(command, 11) || (length = get32(command)) < 11 || length > sizeof command ||
            !debugger.receive(command + 11, length - 11)) {
            return;
        }
        bool isSuspend = command[9] == 1 && command[10] == 8;
        bool isResume = command[9] == 1 && command[10] == 9;
        if (isSuspend && held.threads == nullptr) {
            jthread* all = nullptr;
            jint count = 0;
            if (jvmti->GetAllThreads(&count, &all) == JVMTI_ERROR_NONE) {
                jint kept = 0;
                for (jint i = 0; i < count; ++i) {
                    if (!env->IsSameObject(all[i], self)) all[kept++] = all[i];  // the serving thread stays out
                }
                std::vector<jvmtiError> results(static_cast<std::size_t>(kept));
                jvmti->SuspendAllVirtualThreads(0, nullptr);
                jvmti->SuspendThreadList(kept, all, results.data());
                held = Held{all, kept};
            }
        } else if (isResume && held.threads != nullptr) {
            std::vector<jvmtiError> results(static_cast<std::size_t>(held.count));
            jvmti->ResumeThreadList(held.count, held.threads, results.data());
            jvmti->ResumeAllVirtualThreads(0, nullptr);
            for (jint i = 0; i < held.count; ++i) env->DeleteLocalRef(held.threads[i]);
            jvmti->Deallocate(reinterpret_cast<unsigned char*>(held.threads));
            held = Held{};
        }
        std::uint8_t reply[11] = {0, 0, 0, 11, command[4], command[5], command[6], command[7], 0x80, 0, 0};
        if (!debugger.send(reply, sizeof reply)) return;
    }
}

bool startServing(jvmtiEnv* jvmti, JNIEnv* env, jclass) {
    jclass threadClass = env->FindClass("java/lang/Thread");
    jmethodID init = threadClass == nullptr ? nullptr : env->GetMethodID(threadClass, "<init>", "()V");
    jobject thread = init == nullptr ? nullptr : env->NewObject(threadClass, init);
    if (thread == nullptr) return false;
    return jvmti->RunAgentThread(static_cast<jthread>(thread), serveThreadLists, nullptr, JVMTI_THREAD_MAX_PRIORITY) ==
           JVMTI_ERROR_NONE;
}

// ---- breakpointsets ----

// Sets a breakpoint at every line of the class's methods, one JVM TI call
// each, and prints "breakpoint sets <n> <first> <last>": the mean time of
// the first and of the last hundred calls, in nanoseconds.  The VM's own
// cost of a Set as breakpoints grow in number.
bool setEveryLine(jvmtiEnv* jvmti, JNIEnv*, jclass klass) {
    jint count = 0;
    jmethodID* methods = nullptr;
    if (jvmti->GetClassMethods(klass, &count, &methods) != JVMTI_ERROR_NONE) return false;
    std::vector<double> took;
    for (jint m = 0; m < count; ++m) {
        jint lines = 0;
        jvmtiLineNumberEntry* table = nullptr;
        if (jvmti->GetLineNumberTable(methods[m], &lines, &table) != JVMTI_ERROR_NONE) continue;
        for (jint i = 0; i < lines; ++i) {
            auto start = std::chrono::steady_clock::now();
            jvmti->SetBreakpoint(methods[m], table[i].start_location);
            took.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
        }
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(table));
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
    if (took.size() < 200) return false;
    double first = 0, last = 0;
    for (std::size_t i = 0; i < 100; ++i) {
        first += took[i] / 100;
        last += took[took.size() - 100 + i] / 100;
    }
    std::printf("breakpoint sets %zu %.0f %.0f\n", took.size(), first, last);
    std::fflush(stdout);
    return true;
}

// ---- idle ----

// The debug agent's set, as it asks for it at load time; Agent_OnLoad
// leaves out what the VM cannot give.
void idleCapabilities(jvmtiCapabilities& c) {
    c.can_tag_objects = 1;
    c.can_get_source_file_name = 1;
    c.can_get_line_numbers = 1;
    c.can_get_source_debug_extension = 1;
    c.can_access_local_variables = 1;
    c.can_maintain_original_method_order = 1;
    c.can_generate_single_step_events = 1;
    c.can_generate_exception_events = 1;
    c.can_generate_frame_pop_events = 1;
    c.can_generate_breakpoint_events = 1;
    c.can_suspend = 1;
    c.can_generate_method_entry_events = 1;
    c.can_generate_method_exit_events = 1;
    c.can_generate_monitor_events = 1;
    c.can_generate_garbage_collection_events = 1;
    c.can_support_virtual_threads = 1;
    c.can_generate_field_modification_events = 1;
    c.can_generate_field_access_events = 1;
    c.can_get_bytecodes = 1;
    c.can_get_synthetic_attribute = 1;
    c.can_get_owned_monitor_info = 1;
    c.can_get_current_contended_monitor = 1;
    c.can_get_monitor_info = 1;
    c.can_pop_frame = 1;
    c.can_redefine_classes = 1;
    c.can_signal_thread = 1;
    c.can_redefine_any_class = 1;
    c.can_force_early_return = 1;
    c.can_get_owned_monitor_stack_depth_info = 1;
    c.can_get_constant_pool = 1;
}

// ---- scale ----

// The commands of the scale mode (set 200), each what the agent does for
// the command named, with the same JVM TI and JNI calls:
//   1 table <int n>: weak references to the first n objects of Scaled.pool,
//     the floor's table of identifiers (identifier i + 1 is object i), each
//     object tagged with its identifier, as the agent's are.
//   2 store, as ArrayReference SetValues into Scaled.sink: <array> <int
//     first> <int count> count identifiers; each is looked up in the table
//     and stored, 0 as null.
//   3 classes <string signature>, as VirtualMachine ClassesForSignature by
//     a scan of the loaded classes: every class's status and signature.
//   4 frames, as ThreadReference Frames of the whole stack of the thread
//     "diver": the trace, the declaring class of each run of frames of one
//     method, 33 bytes a frame.
//   5 deepest: the depth of the last frame of the method "dive", an int.
//   6 local <int depth> <int slot>, as StackFrame GetValues of one int.
//   7 suspend, 8 resume the thread "diver".
//   9 tag <int n>, as handing out identifiers for the first n objects of
//     Scaled.pool: a weak reference and a tag each; 10 untag, as disposing
//     of them: each tag cleared and weak reference deleted.
//   11 next, as the end of a session: a new thread listens for the next
//     debugger (and prints its port), this one ends.
namespace scale {

constexpr std::uint8_t kSet = 200;
jvmtiEnv* ti = nullptr;
std::vector<jweak> table;
jthread diver = nullptr;

struct Request {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    std::uint32_t u32() {
        if (at + 4 > size) return 0;
        std::uint32_t v = get32(data + at);
        at += 4;
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t high = u32();
        return high << 32 | u32();
    }
};

void add32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    put32(b, v);
    out.insert(out.end(), b, b + 4);
}
void add64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    add32(out, static_cast<std::uint32_t>(v >> 32));
    add32(out, static_cast<std::uint32_t>(v));
}

jclass scaledClass(JNIEnv* env) {
    static jclass scaled = nullptr;
    if (scaled == nullptr) {
        jclass found = env->FindClass("Scaled");
        if (found == nullptr) {
            env->ExceptionClear();
            return nullptr;
        }
        scaled = static_cast<jclass>(env->NewGlobalRef(found));
        env->DeleteLocalRef(found);
    }
    return scaled;
}

jobject staticField(JNIEnv* env, const char* name) {
    jclass scaled = scaledClass(env);
    if (scaled == nullptr) return nullptr;
    jfieldID field = env->GetStaticFieldID(scaled, name, "[Ljava/lang/Object;");
    return field == nullptr ? nullptr : env->GetStaticObjectField(scaled, field);
}

// The table grows as the agent's does: the identifiers it has already
// made stay, new ones are added.
void makeTable(JNIEnv* env, std::uint32_t n) {
    auto pool = static_cast<jobjectArray>(staticField(env, "pool"));
    for (auto i = static_cast<std::uint32_t>(table.size()); i < n && pool != nullptr; ++i) {
        jobject o = env->GetObjectArrayElement(pool, static_cast<jsize>(i));
        table.push_back(env->NewWeakGlobalRef(o));
        ti->SetTag(o, i + 1);
        env->DeleteLocalRef(o);
    }
    env->DeleteLocalRef(pool);
}

void store(JNIEnv* env, Request& r) {
    r.u64();
    auto first = static_cast<jsize>(r.u32());
    auto count = static_cast<jsize>(r.u32());
    auto sink = static_cast<jobjectArray>(staticField(env, "sink"));
    for (jsize i = 0; i < count && sink != nullptr; ++i) {
        std::uint64_t id = r.u64();
        jobject o = id == 0 || id > table.size() ? nullptr : env->NewLocalRef(table[id - 1]);
        env->SetObjectArrayElement(sink, first + i, o);
        if (o != nullptr) env->DeleteLocalRef(o);
    }
    env->DeleteLocalRef(sink);
}

void classesBySignature(JNIEnv* env, Request& r, std::vector<std::uint8_t>& out) {
    std::uint32_t length = r.u32();
    std::string wanted(reinterpret_cast<const char*>(r.data + r.at), std::min<std::size_t>(length, r.size - r.at));
    jint count = 0;
    jclass* classes = nullptr;
    std::vector<jclass> matches;
    if (ti->GetLoadedClasses(&count, &classes) == JVMTI_ERROR_NONE) {
        for (jint i = 0; i < count; ++i) {
            jint status = 0;
            char* signature = nullptr;
            if (ti->GetClassStatus(classes[i], &status) == JVMTI_ERROR_NONE &&
                (status & (JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_ARRAY | JVMTI_CLASS_STATUS_PRIMITIVE)) != 0 &&
                ti->GetClassSignature(classes[i], &signature, nullptr) == JVMTI_ERROR_NONE && wanted == signature) {
                matches.push_back(classes[i]);
            } else {
                env->DeleteLocalRef(classes[i]);
            }
            ti->Deallocate(reinterpret_cast<unsigned char*>(signature));
        }
        ti->Deallocate(reinterpret_cast<unsigned char*>(classes));
    }
    add32(out, static_cast<std::uint32_t>(matches.size()));
    for (jclass c : matches) {
        jint status = 0;
        ti->GetClassStatus(c, &status);
        out.push_back(1);
        add64(out, reinterpret_cast<std::uintptr_t>(c));
        add32(out, static_cast<std::uint32_t>(status & 0xF));
        env->DeleteLocalRef(c);
    }
}

std::vector<jweak> tagged;

void tag(JNIEnv* env, std::uint32_t n) {
    auto pool = static_cast<jobjectArray>(staticField(env, "pool"));
    for (std::uint32_t i = 0; i < n && pool != nullptr; ++i) {
        jobject o = env->GetObjectArrayElement(pool, static_cast<jsize>(i));
        tagged.push_back(env->NewWeakGlobalRef(o));
        ti->SetTag(o, i + 1);
        env->DeleteLocalRef(o);
    }
    env->DeleteLocalRef(pool);
}

void untag(JNIEnv* env) {
    for (jweak w : tagged) {
        ti->SetTag(w, 0);
        env->DeleteWeakGlobalRef(w);
    }
    tagged.clear();
}

void startServing(JNIEnv* env);

jthread diverThread(JNIEnv* env) {
    if (diver != nullptr) return diver;
    jint count = 0;
    jthread* threads = nullptr;
    if (ti->GetAllThreads(&count, &threads) != JVMTI_ERROR_NONE) return nullptr;
    for (jint i = 0; i < count; ++i) {
        jvmtiThreadInfo info{};
        if (diver == nullptr && ti->GetThreadInfo(threads[i], &info) == JVMTI_ERROR_NONE &&
            std::string_view(info.name) == "diver") {
            diver = static_cast<jthread>(env->NewGlobalRef(threads[i]));
        }
        ti->Deallocate(reinterpret_cast<unsigned char*>(info.name));
        env->DeleteLocalRef(info.thread_group);
        env->DeleteLocalRef(info.context_class_loader);
        env->DeleteLocalRef(threads[i]);
    }
    ti->Deallocate(reinterpret_cast<unsigned char*>(threads));
    return diver;
}

std::vector<jvmtiFrameInfo> stackOf(jthread thread) {
    jint count = 0;
    std::vector<jvmtiFrameInfo> frames;
    if (ti->GetFrameCount(thread, &count) != JVMTI_ERROR_NONE) return frames;
    frames.resize(static_cast<std::size_t>(count));
    jint filled = 0;
    if (ti->GetStackTrace(thread, 0, count, frames.data(), &filled) != JVMTI_ERROR_NONE) filled = 0;
    frames.resize(static_cast<std::size_t>(filled));
    return frames;
}

void frames(JNIEnv* env, std::vector<std::uint8_t>& out) {
    std::vector<jvmtiFrameInfo> stack = stackOf(diverThread(env));
    add32(out, static_cast<std::uint32_t>(stack.size()));
    jmethodID method = nullptr;
    jclass declaring = nullptr;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (stack[i].method != method) {
            if (declaring != nullptr) env->DeleteLocalRef(declaring);
            method = stack[i].method;
            if (ti->GetMethodDeclaringClass(method, &declaring) != JVMTI_ERROR_NONE) declaring = nullptr;
        }
        add64(out, i);
        out.push_back(1);
        add64(out, reinterpret_cast<std::uintptr_t>(declaring));
        add64(out, reinterpret_cast<std::uintptr_t>(method));
        add64(out, static_cast<std::uint64_t>(stack[i].location));
    }
    if (declaring != nullptr) env->DeleteLocalRef(declaring);
}

std::uint32_t deepest(JNIEnv* env) {
    std::vector<jvmtiFrameInfo> stack = stackOf(diverThread(env));
    std::uint32_t found = 0;
    jmethodID dive = nullptr;
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (dive == nullptr) {
            char* name = nullptr;
            if (ti->GetMethodName(stack[i].method, &name, nullptr, nullptr) == JVMTI_ERROR_NONE &&
                std::string_view(name) == "dive") {
                dive = stack[i].method;
            }
            ti->Deallocate(reinterpret_cast<unsigned char*>(name));
        }
        if (stack[i].method == dive) found = static_cast<std::uint32_t>(i);
    }
    return found;
}

// The reply to one command: its data, or false for a command it does not
// know.
bool serve(JNIEnv* env, std::uint8_t command, Request& r, std::vector<std::uint8_t>& out) {
    switch (command) {
        case 1: makeTable(env, r.u32()); return true;
        case 2: store(env, r); return true;
        case 3: classesBySignature(env, r, out); return true;
        case 4: frames(env, out); return true;
        case 5: add32(out, deepest(env)); return true;
        case 6: {
            auto depth = static_cast<jint>(r.u32());
            auto slot = static_cast<jint>(r.u32());
            jint value = 0;
            ti->GetLocalInt(diverThread(env), depth, slot, &value);
            add32(out, 1);
            out.push_back('I');
            add32(out, static_cast<std::uint32_t>(value));
            return true;
        }
        case 7: ti->SuspendThread(diverThread(env)); return true;
        case 8: ti->ResumeThread(diverThread(env)); return true;
        case 9: tag(env, r.u32()); return true;
        case 10: untag(env); return true;
        case 11: return true;
        default: return false;
    }
}

void JNICALL serveDebugger(jvmtiEnv*, JNIEnv* env, void*) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::fprintf(stderr, "dremfloor: cannot listen\n");
        std::_Exit(3);
    }
    std::printf("dremfloor: listening on %u\n", static_cast<unsigned>(ntohs(a.sin_port)));
    std::fflush(stdout);
    int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (peer < 0) return;
    int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Socket& s = debugger;
    s.adopt(peer);
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> out;
    for (;;) {
        std::uint8_t header[11];
        if (!s.receive(header, sizeof header)) return;
        std::uint32_t length = get32(header);
        if (length < 11) return;
        data.resize(length - 11);
        if (!s.receive(data.data(), data.size())) return;
        out.assign(11, 0);
        Request r{data.data(), data.size()};
        env->PushLocalFrame(16);
        bool known = header[9] == kSet && serve(env, header[10], r, out);
        env->PopLocalFrame(nullptr);
        put32(out.data(), static_cast<std::uint32_t>(out.size()));
        std::memcpy(out.data() + 4, header + 4, 4);
        out[8] = 0x80;
        out[10] = known ? 0 : 100;  // NOT_IMPLEMENTED
        if (!s.send(out.data(), out.size())) return;
        if (known && header[10] == 11) {
            s.reset();
            startServing(env);
            return;
        }
    }
}

void startServing(JNIEnv* env) {
    jclass threadClass = env->FindClass("java/lang/Thread");
    jmethodID init = env->GetMethodID(threadClass, "<init>", "(Ljava/lang/String;)V");
    jstring name = env->NewStringUTF("dremfloor");
    jthread thread = env->NewObject(threadClass, init, name);
    if (thread == nullptr ||
        ti->RunAgentThread(thread, serveDebugger, nullptr, JVMTI_THREAD_MAX_PRIORITY) != JVMTI_ERROR_NONE) {
        std::fprintf(stderr, "dremfloor: no thread for the scale mode\n");
        std::_Exit(3);
    }
    env->DeleteLocalRef(thread);
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(threadClass);
}

void JNICALL onVMInit(jvmtiEnv* jvmti, JNIEnv* env, jthread) {
    ti = jvmti;
    startServing(env);
}

}  // namespace scale

// ---- The modes ----

struct Mode {
    const char* name;
    bool connects;  // to the debugger at VM start, and waits for the class
    void (*capabilities)(jvmtiCapabilities& caps);
    void (*callbacks)(jvmtiEventCallbacks& callbacks);
    bool (*prepared)(jvmtiEnv* jvmti, JNIEnv* env, jclass klass);
};

constexpr Mode kModes[] = {
    {"breakpoint", true, [](jvmtiCapabilities& c) { c.can_generate_breakpoint_events = 1; },
     [](jvmtiEventCallbacks& c) { c.Breakpoint = onBreakpoint; }, setBreakpoint},
    {"breakpointall", true,
     [](jvmtiCapabilities& c) {
         c.can_generate_breakpoint_events = 1;
         c.can_suspend = 1;
     },
     [](jvmtiEventCallbacks& c) {
         c.Breakpoint = onBreakpointAll;
         c.ThreadStart = onThreadStartOrEnd;
         c.ThreadEnd = onThreadStartOrEnd;
     },
     setBreakpointAll},
    {"classonly", true, [](jvmtiCapabilities& c) { c.can_generate_method_entry_events = 1; },
     [](jvmtiEventCallbacks& c) { c.MethodEntry = onMethodEntry<inOnlyClass>; }, entriesOfClass},
    {"classmatch", true, [](jvmtiCapabilities& c) { c.can_generate_method_entry_events = 1; },
     [](jvmtiEventCallbacks& c) { c.MethodEntry = onMethodEntry<matchesPattern>; }, enableMethodEntries},
    {"linestep", true, stepCapabilities,
     [](jvmtiEventCallbacks& c) {
         c.Breakpoint = onStepBreakpoint;
         c.SingleStep = onLineStep;
     },
     setLoopBreakpoint},
    {"minstep", true, stepCapabilities,
     [](jvmtiEventCallbacks& c) {
         c.Breakpoint = onStepBreakpoint;
         c.SingleStep = onMinStep;
     },
     setLoopBreakpoint},
    {"invoke", true,
     [](jvmtiCapabilities& c) {
         c.can_generate_breakpoint_events = 1;
         c.can_get_line_numbers = 1;
     },
     [](jvmtiEventCallbacks& c) { c.Breakpoint = onInvokeBreakpoint; }, setLoopBreakpoint},
    {"quietline", true,
     [](jvmtiCapabilities& c) {
         c.can_generate_breakpoint_events = 1;
         c.can_get_line_numbers = 1;
     },
     [](jvmtiEventCallbacks& c) { c.Breakpoint = onQuietBreakpoint; }, setLineBreakpoint},
    {"breakpointsets", true, [](jvmtiCapabilities& c) {
         c.can_generate_breakpoint_events = 1;
         c.can_get_line_numbers = 1;
     },
     [](jvmtiEventCallbacks&) {}, setEveryLine},
    {"threadlists", true,
     [](jvmtiCapabilities& c) {
         c.can_suspend = 1;
         c.can_support_virtual_threads = 1;
     },
     [](jvmtiEventCallbacks&) {}, startServing},
    {"idle", false, idleCapabilities, [](jvmtiEventCallbacks&) {}, [](jvmtiEnv*, JNIEnv*, jclass) { return true; }},
    {"scale", false,
     [](jvmtiCapabilities& c) {
         c.can_suspend = 1;
         c.can_access_local_variables = 1;
         c.can_tag_objects = 1;
     },
     [](jvmtiEventCallbacks& c) { c.VMInit = scale::onVMInit; }, [](jvmtiEnv*, JNIEnv*, jclass) { return true; }},
};

const Mode* mode = nullptr;

void JNICALL onVMInit(jvmtiEnv*, JNIEnv*, jthread) {
    if (!debugger.connect(options.port)) {
        std::fprintf(stderr, "dremfloor: cannot connect to port %u\n", static_cast<unsigned>(options.port));
        std::_Exit(3);
    }
}

void JNICALL onClassPrepare(jvmtiEnv* jvmti, JNIEnv* env, jthread, jclass klass) {
    char* signature = nullptr;
    if (jvmti->GetClassSignature(klass, &signature, nullptr) != JVMTI_ERROR_NONE) return;
    bool ours = options.classSignature == signature;
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
    if (!ours) return;
    jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr);
    if (!mode->prepared(jvmti, env, klass)) {
        std::fprintf(stderr, "dremfloor: mode %s cannot start\n", mode->name);
        std::_Exit(3);
    }
}

// name=value pairs separated by commas.
bool parse(const char* text) {
    std::string_view rest = text == nullptr ? "" : text;
    while (!rest.empty()) {
        std::string_view item = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), item.size() + 1));
        std::size_t eq = item.find('=');
        if (eq == std::string_view::npos) return false;
        std::string_view key = item.substr(0, eq);
        std::string value(item.substr(eq + 1));
        if (key == "mode") {
            options.mode = value;
        } else if (key == "port") {
            options.port = static_cast<std::uint16_t>(std::atoi(value.c_str()));
        } else if (key == "class") {
            options.classSignature = value;
        } else if (key == "method") {
            options.method = value;
        } else if (key == "match") {
            patternToSignature(value);
        } else if (key == "invoke") {
            options.invoke = value;
        } else if (key == "line") {
            options.line = std::atoi(value.c_str());
        } else {
            return false;
        }
    }
    for (const Mode& m : kModes) {
        if (options.mode == m.name) mode = &m;
    }
    return mode != nullptr && (!mode->connects || (options.port != 0 && !options.classSignature.empty()));
}

}  // namespace

extern "C" JNIEXPORT jint JNICALL Agent_OnLoad(JavaVM* vm, char* optionText, void*) {
    if (!parse(optionText)) {
        std::fprintf(stderr, "dremfloor: bad options '%s'\n", optionText == nullptr ? "" : optionText);
        return JNI_ERR;
    }
    jvmtiEnv* jvmti = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&jvmti), JVMTI_VERSION_1_2) != JNI_OK) return JNI_ERR;
    jvmtiCapabilities caps{};
    mode->capabilities(caps);
    jvmtiCapabilities potential{};
    if (jvmti->GetPotentialCapabilities(&potential) != JVMTI_ERROR_NONE) return JNI_ERR;
    auto* wanted = reinterpret_cast<unsigned char*>(&caps);
    const auto* possible = reinterpret_cast<const unsigned char*>(&potential);
    for (std::size_t i = 0; i < sizeof caps; ++i) wanted[i] &= possible[i];
    if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE) return JNI_ERR;
    if (!mode->connects) {
        // A mode of its own start-up, if any, begins at VM start.
        jvmtiEventCallbacks callbacks{};
        mode->callbacks(callbacks);
        if (callbacks.VMInit == nullptr) return JNI_OK;
        return jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) == JVMTI_ERROR_NONE &&
                       jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr) == JVMTI_ERROR_NONE
                   ? JNI_OK
                   : JNI_ERR;
    }
    jvmtiEventCallbacks callbacks{};
    callbacks.VMInit = onVMInit;
    callbacks.ClassPrepare = onClassPrepare;
    mode->callbacks(callbacks);
    if (jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) != JVMTI_ERROR_NONE ||
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr) != JVMTI_ERROR_NONE ||
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr) != JVMTI_ERROR_NONE) {
        return JNI_ERR;
    }
    return JNI_OK;
}
