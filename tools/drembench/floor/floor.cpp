// drembench's floor: the least a JVM TI agent can do for the events that
// the benchmark measures, with raw callbacks and one socket to the
// debugger, so that the agent's figures have something to be set against.
//
//   -agentpath:libdremfloor.so=mode=<mode>,port=<port>,class=<signature>[,method=<name>][,match=<prefix>]
//                              [,invoke=<name>]
//
// The agent connects to 127.0.0.1:<port> at VM start and, once the class
// of that signature is prepared, does what its mode asks.  Each mode is one
// row of kModes: its name, the capabilities and events it needs, and what
// it does when the class is prepared; a new mode is a row and its callbacks.
//   breakpoint   a breakpoint at the first location of <method>; each hit
//                sends an event packet of a breakpoint's size and waits for
//                the debugger's resume command, answers it and goes on.
//   methodentry  method entry events from then on; each entry into a class
//                whose signature begins with <match> sends an event packet
//                of a method entry's size and goes on.
//   linestep     a breakpoint at the second line of <method> (a loop's body
//                when <method> is a loop); the hit sends a breakpoint's event
//                packet and waits for the resume, then the thread is
//                single-stepped line by line, calls stepped over: each new
//                line sends an event packet of a step's size and waits for
//                the debugger's resume command, answers it and goes on.  The
//                debugger hanging up ends the stepping.
//   idle         nothing but the capabilities the debug agent takes at load
//                time (those the VM can give), and no port or class: what an
//                agent that is loaded and never used costs at the least.
//   invoke       the same breakpoint; the hit sends its event packet and the
//                thread, stopped in the callback, serves commands: each
//                ClassType InvokeMethod calls the static int method <invoke>
//                of the class through JNI on that thread and sends a reply of
//                an int result's size; any other command is answered and ends
//                it.
#include <jni.h>
#include <jvmti.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

private:
    int fd_ = -1;
};

struct Options {
    std::string mode;
    std::uint16_t port = 0;
    std::string classSignature;
    std::string method;
    std::string match;
    std::string invoke;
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

void writeEvent(std::uint8_t* p, std::uint8_t kind, jthread thread, jmethodID method, jlocation location) {
    std::memset(p, 0, kEventPacket);
    put32(p, kEventPacket);
    put32(p + 4, nextId++);
    p[9] = 64;
    p[10] = 100;
    p[11] = kind == kMethodEntry ? 0 : 1;  // suspend policy: none for entries, the event thread otherwise
    put32(p + 12, 1);
    p[16] = kind;
    put32(p + 17, 1);  // request identifier
    put64(p + 21, reinterpret_cast<std::uintptr_t>(thread));
    p[29] = 1;
    put64(p + 30, 1);
    put64(p + 38, reinterpret_cast<std::uintptr_t>(method));
    put64(p + 46, static_cast<std::uint64_t>(location));
}

// ---- breakpoint ----

// Sends the event and serves the debugger's ThreadReference Resume that
// follows it (a header and a thread identifier); false once the debugger
// has hung up.  Called under sendLock.
bool eventAndResume(std::uint8_t kind, jthread thread, jmethodID method, jlocation location) {
    std::uint8_t event[kEventPacket];
    writeEvent(event, kind, thread, method, location);
    std::uint8_t resume[11 + 8];
    if (!debugger.send(event, sizeof event) || !debugger.receive(resume, sizeof resume)) return false;
    std::uint8_t reply[11] = {0, 0, 0, 11, resume[4], resume[5], resume[6], resume[7], 0x80, 0, 0};
    return debugger.send(reply, sizeof reply);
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

// ---- methodentry ----

void JNICALL onMethodEntry(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method) {
    jclass klass = nullptr;
    if (jvmti->GetMethodDeclaringClass(method, &klass) != JVMTI_ERROR_NONE) return;
    char* signature = nullptr;
    bool matches = jvmti->GetClassSignature(klass, &signature, nullptr) == JVMTI_ERROR_NONE &&
                   std::string_view(signature).starts_with(options.match);
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(signature));
    env->DeleteLocalRef(klass);
    if (!matches) return;
    std::uint8_t event[kEventPacket];
    std::lock_guard<std::mutex> lock(sendLock);
    writeEvent(event, kMethodEntry, thread, method, 0);
    debugger.send(event, sizeof event);
}

bool enableMethodEntries(jvmtiEnv* jvmti, JNIEnv*, jclass) {
    return jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_METHOD_ENTRY, nullptr) == JVMTI_ERROR_NONE;
}

// ---- linestep and invoke ----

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
    bool on = false;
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

void JNICALL onStepBreakpoint(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID method, jlocation location) {
    jvmti->ClearBreakpoint(method, location);
    std::lock_guard<std::mutex> lock(sendLock);
    if (!eventAndResume(kBreakpoint, thread, method, location) || !startStep(jvmti, thread, method, location)) return;
    step.on = true;
    jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SINGLE_STEP, thread);
}

void JNICALL onSingleStep(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID method, jlocation location) {
    jint depth = 0;
    if (jvmti->GetFrameCount(thread, &depth) != JVMTI_ERROR_NONE) return;
    if (depth > step.depth) {
        // A call: no single steps until it returns.
        jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_SINGLE_STEP, thread);
        jvmti->NotifyFramePop(thread, 0);
        return;
    }
    if (depth == step.depth && method == step.method && lineAt(step, location) == step.line) return;
    std::lock_guard<std::mutex> lock(sendLock);
    if (!eventAndResume(kSingleStep, thread, method, location) || !startStep(jvmti, thread, method, location)) {
        step.on = false;
        jvmti->SetEventNotificationMode(JVMTI_DISABLE, JVMTI_EVENT_SINGLE_STEP, thread);
    }
}

// Only the frames of calls stepped over are watched.
void JNICALL onFramePop(jvmtiEnv* jvmti, JNIEnv*, jthread thread, jmethodID, jboolean) {
    if (step.on) jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_SINGLE_STEP, thread);
}

void JNICALL onInvokeBreakpoint(jvmtiEnv* jvmti, JNIEnv* env, jthread thread, jmethodID method, jlocation location) {
    jvmti->ClearBreakpoint(method, location);
    jclass klass = nullptr;
    if (jvmti->GetMethodDeclaringClass(method, &klass) != JVMTI_ERROR_NONE) return;
    jmethodID invoked = env->GetStaticMethodID(klass, options.invoke.c_str(), "()I");
    if (invoked == nullptr) env->ExceptionClear();
    std::lock_guard<std::mutex> lock(sendLock);
    std::uint8_t event[kEventPacket];
    writeEvent(event, kBreakpoint, thread, method, location);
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
    {"methodentry", true, [](jvmtiCapabilities& c) { c.can_generate_method_entry_events = 1; },
     [](jvmtiEventCallbacks& c) { c.MethodEntry = onMethodEntry; }, enableMethodEntries},
    {"linestep", true,
     [](jvmtiCapabilities& c) {
         c.can_generate_breakpoint_events = 1;
         c.can_get_line_numbers = 1;
         c.can_generate_single_step_events = 1;
         c.can_generate_frame_pop_events = 1;
     },
     [](jvmtiEventCallbacks& c) {
         c.Breakpoint = onStepBreakpoint;
         c.SingleStep = onSingleStep;
         c.FramePop = onFramePop;
     },
     [](jvmtiEnv* jvmti, JNIEnv* env, jclass klass) {
         return setLoopBreakpoint(jvmti, env, klass) &&
                jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_FRAME_POP, nullptr) == JVMTI_ERROR_NONE;
     }},
    {"invoke", true,
     [](jvmtiCapabilities& c) {
         c.can_generate_breakpoint_events = 1;
         c.can_get_line_numbers = 1;
     },
     [](jvmtiEventCallbacks& c) { c.Breakpoint = onInvokeBreakpoint; }, setLoopBreakpoint},
    {"idle", false, idleCapabilities, [](jvmtiEventCallbacks&) {},
     [](jvmtiEnv*, JNIEnv*, jclass) { return true; }},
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
            options.match = value;
        } else if (key == "invoke") {
            options.invoke = value;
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
    if (!mode->connects) return JNI_OK;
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
