/*
 * Keeps the shared virtual machine and the native class cache in step for the tests. The first
 * NetTest to be constructed creates the Vm, declares its Java classes, runs JNI_OnLoad and fills
 * the cache; later ones reuse all of it and add a scope of their own. The rest builds address
 * objects, fakes failing JNI calls, turns exceptions into text and asks the system about handles
 * and network interfaces.
 */
#include "net_env.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "java_classes.h"

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);

namespace nettest {

jnienv::Vm& mainVm() {
    static jnienv::Vm* vm = [] {
        auto* v = new jnienv::Vm;  // lives until the process ends, like the library's cache
        declareJavaClasses(*v);
        return v;
    }();
    return *vm;
}

jint loadLibrary(bool preferIPv4) {
    setSystemProperty("java.net.preferIPv4Stack", preferIPv4 ? "true" : "false");
    return JNI_OnLoad(mainVm().javaVm(), nullptr);
}

// Sets the references to null without releasing them. The done flags go with them, as a flag left
// true would vouch for IDs that are no longer there.
void resetInetCache() {
    InetAddressCache& c = inetCache;
    c.ia_class = c.iac_class = c.ia4_class = c.ia6_class = nullptr;
    c.ia_holderID = c.iac_addressID = c.iac_familyID = c.iac_hostNameID = nullptr;
    c.iac_origHostNameID = c.ia6_holder6ID = c.ia6_ipaddressID = c.ia6_scopeidID = nullptr;
    c.ia6_scopeidsetID = c.ia6_scopeifnameID = nullptr;
    c.ia4_ctrID = c.ia6_ctrID = nullptr;
    c.inetDone = false;
    c.inet4Done = false;
    c.inet6Done = false;
    c.allDone = false;
    c.enhancedText = -1;
}

void restoreInetCache() {
    resetInetCache();
    initInetAddressIDs(mainVm().env());
}

namespace {

// Loads the library once per process, with IPv6 in use.
void ensureLoaded() {
    static bool loaded = [] {
        loadLibrary(false);
        initInetAddressIDs(mainVm().env());
        return true;
    }();
    (void)loaded;
}

}  // namespace

// The comma expression loads the library before vm is bound. Members are set up in the order
// declared, so scope_ opens last and what the load creates stays outside the test's scope.
NetTest::NetTest() : vm((ensureLoaded(), mainVm())), env(vm.env()), scope_(vm) {
    vm.setFailureHandler(jnienv::gtestFailureHandler());
}

NetTest::~NetTest() = default;

void NetTest::TearDown() {
    // The message is built only on failure, and taking the exception then also clears it, so it
    // does not reach the next test.
    EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);
    vm.checkReleased();
}

jbyteArray JNICALL newByteArrayOutOfMemory(JNIEnv* env, jsize) {
    jnienv::Vm::of(env).throwNew("java/lang/OutOfMemoryError", "Java heap space");
    return nullptr;
}

const jchar* JNICALL getStringCharsUnavailable(JNIEnv*, jstring, jboolean*) { return nullptr; }

jobject newInet4(jnienv::Vm& vm, uint32_t address) {
    jobject obj = vm.newObject("java/net/Inet4Address", "()V", {});
    jobject holder = vm.get<jobject>(obj, "holder");
    vm.set<jint>(holder, "address", static_cast<jint>(address));
    return obj;
}

jobject newInet6(jnienv::Vm& vm, const std::vector<uint8_t>& bytes16, int scope) {
    jobject obj = vm.newObject("java/net/Inet6Address", "()V", {});
    jobject holder6 = vm.get<jobject>(obj, "holder6");
    std::vector<jbyte> b(bytes16.begin(), bytes16.end());
    vm.set<jobject>(holder6, "ipaddress", vm.newArray<jbyte>(b));
    vm.set<jint>(holder6, "scope_id", scope);
    // Scope 0 means none, so the flag is set for positive scopes only.
    vm.set<jboolean>(holder6, "scope_id_set", scope > 0 ? JNI_TRUE : JNI_FALSE);
    return obj;
}

std::vector<uint8_t> ipv6(const char* text) {
    std::vector<uint8_t> bytes(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return bytes;
}

std::string takeException(jnienv::Vm& vm) {
    if (!vm.exceptionPending()) {
        return "";
    }
    std::string text = vm.pendingExceptionClass() + ": " + vm.pendingExceptionMessage();
    vm.clearException();
    return text;
}

long processHandleCount() {
    struct Entry {
        ULONG ownerPid;
        BYTE objectType;
        BYTE flags;
        USHORT value;
        PVOID object;
        ULONG access;
    };
    struct Info {
        ULONG count;
        Entry handles[1];
    };
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) {
        return -1;
    }
    // Starts at 1 MiB and doubles for as long as the system says the list does not fit. The list
    // covers the whole system and can grow between calls, so a single sizing call might fall
    // short.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ULONG needed = 0;
        LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kInfoLengthMismatch) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status != 0) {
            return -1;
        }
        break;
    }
    const Info* info = reinterpret_cast<const Info*>(buffer.data());
    long n = 0;
    for (ULONG i = 0; i < info->count; ++i) {
        n += info->handles[i].ownerPid == GetCurrentProcessId() ? 1 : 0;
    }
    return n;
}

bool inPrivateNetworkNamespace() {
    // Wine shows the Unix root as drive Z:.
    std::ifstream dev("Z:\\proc\\self\\net\\dev");
    if (!dev) {
        return false;
    }
    std::string line;
    int interfaces = 0;
    bool onlyLoopback = true;
    while (std::getline(dev, line)) {
        // The heading lines have no colon and are skipped. A line such as "    lo: 0" gives "lo"
        // once the padding is gone.
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        std::string name = line.substr(0, colon);
        name.erase(0, name.find_first_not_of(' '));
        ++interfaces;
        // rfind from position 0 tests for a prefix: vorn0 passes, eth0 makes the result false.
        onlyLoopback = onlyLoopback && (name == "lo" || name.rfind("vorn", 0) == 0);
    }
    // A list without interfaces proves nothing and counts as not private.
    return interfaces > 0 && onlyLoopback;
}

}  // namespace nettest
