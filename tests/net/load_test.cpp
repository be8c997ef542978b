// Library load: the availability flags, and the exports of net.dll.
#include <cstring>
#include <set>
#include <string>

#include "java_classes.h"
#include "net_env.h"

extern "C" {
// Declared by hand so the tests can call these entry points directly; C linkage keeps the names
// unmangled.
JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* reserved);
JNIEXPORT jboolean JNICALL Java_java_net_InetAddress_isIPv4Available(JNIEnv*, jclass);
JNIEXPORT jboolean JNICALL Java_java_net_InetAddress_isIPv6Supported(JNIEnv*, jclass);
}

namespace nettest {
namespace {

class Load : public NetTest {
protected:
    void TearDown() override {
        // The availability flags outlast a test, and these tests change them. Loading again with
        // IPv4 not preferred puts them back for later tests, and it runs before the base class
        // takes its environment down.
        loadLibrary(false);
        NetTest::TearDown();
    }
};

TEST_F(Load, PreferIPv4StackDecidesIPv6) {
    struct Case {
        bool preferIPv4;
        int ipv6;
    } cases[] = {{false, 1}, {true, 0}};
    // Both loads happen in one process, so the second must bring the IPv6 flag down from 1 to 0,
    // not merely leave it unset.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preferIPv4);
        // 0x10002 is JNI_VERSION_1_2, the version the library reports it needs.
        EXPECT_EQ(loadLibrary(c.preferIPv4), 0x10002);
        EXPECT_EQ(ipv4_available(), 1);
        EXPECT_EQ(ipv6_available(), c.ipv6);
        EXPECT_EQ(reuseport_available(), 0);
        EXPECT_EQ(Java_java_net_InetAddress_isIPv4Available(env, nullptr), JNI_TRUE);
        EXPECT_EQ(Java_java_net_InetAddress_isIPv6Supported(env, nullptr), c.ipv6 ? JNI_TRUE : JNI_FALSE);
    }
}

TEST_F(Load, WithoutThePropertyQueryTheFlagsStayZero) {
    // A normal load first raises the IPv4 flag to 1. The zeros checked below therefore show that
    // the next load resets it, not that it was never set.
    ASSERT_EQ(loadLibrary(false), 0x10002);
    ASSERT_EQ(ipv4_available(), 1);
    jnienv::Vm bare;  // no java/lang/Boolean
    bare.setFailureHandler(jnienv::gtestFailureHandler());
    // The load still succeeds without the Boolean class; just the flags stay at 0.
    EXPECT_EQ(JNI_OnLoad(bare.javaVm(), nullptr), 0x10002);
    EXPECT_EQ(ipv4_available(), 0);
    EXPECT_EQ(ipv6_available(), 0);
    EXPECT_EQ(reuseport_available(), 0);
    bare.clearException();
}

TEST(LoadWithoutEnv, OldVirtualMachineIsRefused) {
    // A virtual machine that offers no 1.2 environment.
    static JNIInvokeInterface_ functions{};
    // The other entries of the table are null, so the load may call nothing but GetEnv on this
    // virtual machine.
    functions.GetEnv = [](JavaVM*, void** env, jint) -> jint {
        *env = nullptr;
        return JNI_EVERSION;
    };
    JavaVM vm{&functions};
    // -3 is the value of JNI_EVERSION, the same code GetEnv returned.
    EXPECT_EQ(JNI_OnLoad(&vm, nullptr), -3);
}

// The names of a DLL's export directory.
std::set<std::string> exportNames(HMODULE module) {
    // A module handle is the address where the image is mapped, so relative addresses from its
    // headers can be added to it without translating through the section table.
    auto* base = reinterpret_cast<const unsigned char*>(module);
    auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    std::set<std::string> names;
    if (dir.Size == 0) {
        return names;
    }
    auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    // Counts names, not functions: an export that has just an ordinal does not appear in the set.
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
    }
    return names;
}

TEST(NetDll, ExportsEveryFunctionUndecorated) {
    HMODULE dll = LoadLibraryA(NET_DLL_PATH);
    // Must stop here on failure, since exportNames reads through the handle.
    ASSERT_NE(dll, nullptr) << GetLastError();
    std::set<std::string> names = exportNames(dll);
    const char* expected[] = {
        "JNI_OnLoad",
        "Java_java_net_InetAddress_init",
        "Java_java_net_Inet4Address_init",
        "Java_java_net_Inet6Address_init",
        "Java_java_net_InetAddress_isIPv4Available",
        "Java_java_net_InetAddress_isIPv6Supported",
        "initInetAddressIDs",
        "ipv4_available",
        "ipv6_available",
        "reuseport_available",
        "NET_GetPortFromSockaddr",
        "NET_SockaddrToInetAddress",
        "NET_InetAddressToSockaddr",
        "NET_SockaddrEqualsInetAddress",
        "NET_Bind",
        "NET_WinBind",
        "NET_GetSockOpt",
        "NET_SetSockOpt",
        "NET_EnableFastTcpLoopback",
        "NET_EnableFastTcpLoopbackConnect",
        "NET_ThrowNew",
        "Java_java_net_Inet4AddressImpl_getLocalHostName",
        "Java_java_net_Inet6AddressImpl_getLocalHostName",
        "Java_java_net_Inet4AddressImpl_getHostByAddr",
        "Java_java_net_Inet6AddressImpl_getHostByAddr",
        "Java_java_net_Inet4AddressImpl_lookupAllHostAddr",
        "Java_java_net_Inet6AddressImpl_lookupAllHostAddr",
        "Java_java_net_Inet4AddressImpl_isReachable0",
        "Java_java_net_Inet6AddressImpl_isReachable0",
    };
    for (const char* name : expected) {
        // Looks in the name table and also asks the loader, so a name has to be both listed and
        // resolvable.
        EXPECT_TRUE(names.count(name)) << name;
        EXPECT_NE(GetProcAddress(dll, name), nullptr) << name;
    }
    // Goes over all exported names, not just the expected ones. A stdcall decoration such as
    // _name@8 fails on both the "@" and the leading underscore; a mangled C++ name fails on its
    // "?".
    for (const std::string& name : names) {
        EXPECT_EQ(name.find_first_of("@?"), std::string::npos) << name;
        EXPECT_NE(name[0], '_') << name;
    }
    // The set holds copies of the names, so unloading the image leaves it valid.
    FreeLibrary(dll);
}

}  // namespace
}  // namespace nettest
