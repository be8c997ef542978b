// drembench's floor: the least a JVM TI agent can do for the events that
// the benchmark measures, with raw callbacks and one socket to the
// debugger, so that the agent's figures have something to be set against.
//
//   -agentpath:libdremfloor.so=mode=<mode>,port=<port>,class=<signature>[,method=<name>][,match=<prefix>]
//
// The agent connects to 127.0.0.1:<port> at VM start and, once the class
// of that signature is prepared, does what its mode asks.  Each mode is one
// row of kModes: its name, the capabilities and events it needs, and what
// it does when the class is prepared; a new mode (single steps, method
// invocations) is a row and its callbacks.
//   breakpoint   a breakpoint at the first location of <method>; each hit
//                sends an event packet of a breakpoint's size and waits for
//                the debugger's resume command, answers it and goes on.
//   methodentry  method entry events from then on; each entry into a class
//                whose signature begins with <match> sends an event packet
//                of a method entry's size and goes on.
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

void put64(std::uint8_t* p, std::uint64_t v) {
    put32(p, static_cast<std::uint32_t>(v >> 32));
    put32(p + 4, static_cast<std::uint32_t>(v));
}

// A composite event packet of one event with a thread and a location: the
// size and layout of a breakpoint's or a method entry's.
constexpr std::size_t kEventPacket = 11 + 1 + 4 + 1 + 4 + 8 + 1 + 8 + 8 + 8;

void writeEvent(std::uint8_t* p, std::uint8_t kind, jthread thread, jmethodID method, jlocation location) {
    std::memset(p, 0, kEventPacket);
    put32(p, kEventPacket);
    put32(p + 4, nextId++);
    p[9] = 64;
    p[10] = 100;
    p[11] = kind == 2 ? 1 : 0;  // suspend policy: event thread for breakpoints, none for entries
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

void JNICALL onBreakpoint(jvmtiEnv*, JNIEnv*, jthread thread, jmethodID method, jlocation location) {
    std::lock_guard<std::mutex> lock(sendLock);
    std::uint8_t event[kEventPacket];
    writeEvent(event, 2, thread, method, location);
    // The debugger's ThreadReference Resume: a header and a thread identifier.
    std::uint8_t resume[11 + 8];
    if (!debugger.send(event, sizeof event) || !debugger.receive(resume, sizeof resume)) return;
    std::uint8_t reply[11] = {0, 0, 0, 11, resume[4], resume[5], resume[6], resume[7], 0x80, 0, 0};
    debugger.send(reply, sizeof reply);
}

bool setBreakpoint(jvmtiEnv* jvmti, JNIEnv*, jclass klass) {
    jint count = 0;
    jmethodID* methods = nullptr;
    if (jvmti->GetClassMethods(klass, &count, &methods) != JVMTI_ERROR_NONE) return false;
    bool set = false;
    for (jint i = 0; i < count && !set; ++i) {
        char* name = nullptr;
        if (jvmti->GetMethodName(methods[i], &name, nullptr, nullptr) != JVMTI_ERROR_NONE) continue;
        if (options.method == name) {
            jlocation start = 0, end = 0;
            set = jvmti->GetMethodLocation(methods[i], &start, &end) == JVMTI_ERROR_NONE &&
                  jvmti->SetBreakpoint(methods[i], start) == JVMTI_ERROR_NONE;
        }
        jvmti->Deallocate(reinterpret_cast<unsigned char*>(name));
    }
    jvmti->Deallocate(reinterpret_cast<unsigned char*>(methods));
    return set && jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_BREAKPOINT, nullptr) == JVMTI_ERROR_NONE;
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
    writeEvent(event, 40, thread, method, 0);
    debugger.send(event, sizeof event);
}

bool enableMethodEntries(jvmtiEnv* jvmti, JNIEnv*, jclass) {
    return jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_METHOD_ENTRY, nullptr) == JVMTI_ERROR_NONE;
}

// ---- The modes ----

struct Mode {
    const char* name;
    void (*capabilities)(jvmtiCapabilities& caps);
    void (*callbacks)(jvmtiEventCallbacks& callbacks);
    bool (*prepared)(jvmtiEnv* jvmti, JNIEnv* env, jclass klass);
};

constexpr Mode kModes[] = {
    {"breakpoint", [](jvmtiCapabilities& c) { c.can_generate_breakpoint_events = 1; },
     [](jvmtiEventCallbacks& c) { c.Breakpoint = onBreakpoint; }, setBreakpoint},
    {"methodentry", [](jvmtiCapabilities& c) { c.can_generate_method_entry_events = 1; },
     [](jvmtiEventCallbacks& c) { c.MethodEntry = onMethodEntry; }, enableMethodEntries},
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
        } else {
            return false;
        }
    }
    for (const Mode& m : kModes) {
        if (options.mode == m.name) mode = &m;
    }
    return mode != nullptr && options.port != 0 && !options.classSignature.empty();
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
    jvmtiEventCallbacks callbacks{};
    callbacks.VMInit = onVMInit;
    callbacks.ClassPrepare = onClassPrepare;
    mode->callbacks(callbacks);
    if (jvmti->AddCapabilities(&caps) != JVMTI_ERROR_NONE ||
        jvmti->SetEventCallbacks(&callbacks, static_cast<jint>(sizeof callbacks)) != JVMTI_ERROR_NONE ||
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_VM_INIT, nullptr) != JVMTI_ERROR_NONE ||
        jvmti->SetEventNotificationMode(JVMTI_ENABLE, JVMTI_EVENT_CLASS_PREPARE, nullptr) != JVMTI_ERROR_NONE) {
        return JNI_ERR;
    }
    return JNI_OK;
}
