// zeph.net.dns.ResolverConfigurationImpl natives: the search list from the
// registry value SearchList and the adapters' DNS suffixes, the name servers
// of the adapters that are up, and the wait for an address change.
#include <atomic>
#include <deque>
#include <fstream>

#include "entry_points.h"
#include "net2_support.h"

extern "C" {
// The result goes into the static fields os_searchlist and os_nameservers as comma-separated
// strings; failures show only as a pending exception.
JNIEXPORT void JNICALL Java_zeph_net_dns_ResolverConfigurationImpl_loadDNSconfig0(JNIEnv*, jclass);
// Returns 0 when an address change completed the wait and -1 when no wait could start or it ended
// in failure.
JNIEXPORT jint JNICALL Java_zeph_net_dns_ResolverConfigurationImpl_notifyAddrChange0(JNIEnv*,
                                                                                    jclass);
}

namespace nettest {
namespace {

using winapi::ipHelper;

constexpr const char* kTcpipKey = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
constexpr const char* kResolver = "zeph/net/dns/ResolverConfigurationImpl";

class DnsBase : public NetTest {
protected:
    void SetUp() override {
        declareInterfaceAndConfigClasses(vm);
        cls = vm.findClass(kResolver);
        // Both fields start as "before", so a test can tell a field the native never wrote from
        // one it set to an empty string.
        vm.setStaticField(kResolver, "os_searchlist", jnienv::L(vm.newString("before")));
        vm.setStaticField(kResolver, "os_nameservers", jnienv::L(vm.newString("before")));
    }
    void load() { Java_zeph_net_dns_ResolverConfigurationImpl_loadDNSconfig0(env, cls); }
    std::string searchList() {
        return vm.utf8(static_cast<jstring>(vm.staticField(kResolver, "os_searchlist").l));
    }
    std::string nameServers() {
        return vm.utf8(static_cast<jstring>(vm.staticField(kResolver, "os_nameservers").l));
    }
    // SearchList set for the test, or removed with nullptr.
    void setSearchList(const char* value) {
        // The old value object is destroyed before anything new is written. Plain assignment would
        // construct the new object first and destroy the old one afterwards, when its cleanup
        // could touch the value just set.
        searchListValue.reset();
        if (value == nullptr) {
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTcpipKey, 0, KEY_WRITE, &key) == ERROR_SUCCESS) {
                RegDeleteValueA(key, "SearchList");
                RegCloseKey(key);
            }
            return;
        }
        searchListValue = std::make_unique<RegistryValue>(HKEY_LOCAL_MACHINE, kTcpipKey,
                                                          "SearchList", REG_SZ, regString(value));
        // A failed ASSERT returns from this helper only; the calling test continues, though it is
        // marked as failed.
        ASSERT_TRUE(searchListValue->ok());
    }

    jclass cls = nullptr;
    std::unique_ptr<RegistryValue> searchListValue;
};

// --- Fixture adapter lists -------------------------------------------------

struct FixtureServer {
    const char* address;
    // Copied into sin6_scope_id for IPv6 addresses and ignored for IPv4 ones.
    ULONG scope;
};
struct FixtureAdapter {
    IF_OPER_STATUS oper;
    std::wstring suffix;
    std::vector<FixtureServer> servers;
};

// Both the input and the record of fixtureAdapters: a test fills adapters and results, and the
// fixture notes the arguments of each call and owns the records it hands out.
struct AdapterScript {
    std::vector<FixtureAdapter> adapters;
    std::vector<ULONG> results;  // per call; past the end: NO_ERROR
    ULONG askFor = 20000;        // the size an overflow asks for
    std::vector<ULONG> sizesSeen;
    ULONG family = 0, flags = 0;
    // Storage the fixture list points into.
    std::deque<IP_ADAPTER_ADDRESSES> nodes;
    // Deques, because the records hold raw pointers to one another and emplace_back on a deque
    // leaves references to existing elements valid. A growing vector would move them and break the
    // links.
    std::deque<IP_ADAPTER_DNS_SERVER_ADDRESS> serverNodes;
    std::deque<SOCKADDR_INET> addresses;
    // Short strings keep their characters inside the string object, so these objects must not move
    // either while DnsSuffix points into them.
    std::deque<std::wstring> suffixes;
};
// The replaced entry is a plain function pointer with no context argument, so the callback reaches
// its fixture through this pointer.
AdapterScript* script = nullptr;

ULONG WINAPI fixtureAdapters(ULONG family, ULONG flags, PVOID, PIP_ADAPTER_ADDRESSES buffer,
                             PULONG size) {
    AdapterScript& s = *script;
    s.family = family;
    s.flags = flags;
    s.sizesSeen.push_back(*size);
    // The call number is the count of recorded sizes less one, so clearing sizesSeen also restarts
    // the script at results[0].
    size_t call = s.sizesSeen.size() - 1;
    ULONG rc = call < s.results.size() ? s.results[call] : NO_ERROR;
    // Only an overflow writes a size back; the other failures leave the caller's size as it was.
    if (rc == ERROR_BUFFER_OVERFLOW) {
        *size = s.askFor;
        return rc;
    }
    if (rc != NO_ERROR) {
        return rc;
    }
    // An empty adapter list is reported as ERROR_NO_DATA, not as success with an empty chain.
    if (s.adapters.empty()) {
        return ERROR_NO_DATA;
    }
    IP_ADAPTER_ADDRESSES* previous = nullptr;
    // nodes keeps the records of earlier calls, so this call's first record is at nodes.size() -
    // adapters.size(): with 3 adapters, the second call starts at 6 - 3 = 3. It is copied to the
    // caller after the loop because its Next link is set only when the second adapter is built.
    for (const FixtureAdapter& a : s.adapters) {
        IP_ADAPTER_ADDRESSES& node = s.nodes.emplace_back();
        node = IP_ADAPTER_ADDRESSES{};
        node.Length = sizeof node;
        node.OperStatus = a.oper;
        node.DnsSuffix = s.suffixes.emplace_back(a.suffix).data();
        IP_ADAPTER_DNS_SERVER_ADDRESS* last = nullptr;
        for (const FixtureServer& server : a.servers) {
            SOCKADDR_INET& sa = s.addresses.emplace_back();
            sa = SOCKADDR_INET{};
            INT length = sizeof(sockaddr_in);
            // IPv4 is tried first. inet_pton returns 0 for text such as "fe80::1", which then goes
            // through the IPv6 branch.
            if (inet_pton(AF_INET, server.address, &sa.Ipv4.sin_addr) == 1) {
                sa.si_family = AF_INET;
            } else {
                // The check also does the conversion: this call is what fills sin6_addr.
                EXPECT_EQ(inet_pton(AF_INET6, server.address, &sa.Ipv6.sin6_addr), 1);
                sa.si_family = AF_INET6;
                sa.Ipv6.sin6_scope_id = server.scope;
                length = sizeof(sockaddr_in6);
            }
            // The first server hangs from the adapter's FirstDnsServerAddress and later ones from
            // the Next of the server before, which keeps the order given in the test.
            IP_ADAPTER_DNS_SERVER_ADDRESS& entry = s.serverNodes.emplace_back();
            entry = IP_ADAPTER_DNS_SERVER_ADDRESS{};
            entry.Address.lpSockaddr = reinterpret_cast<LPSOCKADDR>(&sa);
            entry.Address.iSockaddrLength = length;
            (last == nullptr ? node.FirstDnsServerAddress : last->Next) = &entry;
            last = &entry;
        }
        if (previous != nullptr) {
            previous->Next = &node;
        }
        previous = &node;
    }
    // The first record goes into the caller's buffer, as the system puts it.
    *buffer = s.nodes[s.nodes.size() - s.adapters.size()];
    return NO_ERROR;
}

class DnsFixture : public DnsBase {
protected:
    // s is declared before adapters, so it is built first and destroyed last; the storage outlives
    // the replacement that hands out pointers into it.
    DnsFixture() : adapters(ipHelper.GetAdaptersAddresses, &fixtureAdapters) { script = &s; }
    AdapterScript s;
    ReplaceEntry<decltype(::GetAdaptersAddresses)> adapters;
};

TEST_F(DnsFixture, SearchListThenUpAdaptersSuffixesAndServers) {
    setSearchList("alpha,beta");
    s.adapters = {
        {IfOperStatusUp, L"gamma", {{"10.0.0.1", 0}, {"10.0.0.2", 0}}},
        {IfOperStatusDown, L"delta", {{"10.9.9.9", 0}}},
        {IfOperStatusUp, L"", {{"10.0.0.3", 0}}},
    };
    // The down adapter gives neither its suffix nor its server. The third adapter has no suffix,
    // so it adds no separator to the search list, but its server still counts.
    load();
    EXPECT_EQ(searchList(), "alpha,beta,gamma");
    EXPECT_EQ(nameServers(), "10.0.0.1,10.0.0.2,10.0.0.3");
    EXPECT_EQ(s.family, static_cast<ULONG>(AF_UNSPEC));
    EXPECT_EQ(s.flags, 0x27u);
    // One call with the initial size is enough when the fixture reports no overflow.
    EXPECT_EQ(s.sizesSeen, std::vector<ULONG>{15360});
}

TEST_F(DnsFixture, ScopedIPv6ServersAreLeftOut) {
    setSearchList(nullptr);
    // The scope ID decides, not the link-local prefix: fe80::1 with scope 5 is dropped, while
    // fe80::2 with scope 0 stays.
    s.adapters = {{IfOperStatusUp, L"example.org",
                   {{"fe80::1", 5}, {"2001:db8::53", 0}, {"10.0.0.1", 0}, {"fe80::2", 0}}}};
    load();
    EXPECT_EQ(searchList(), "example.org");
    EXPECT_EQ(nameServers(), "2001:db8::53,10.0.0.1,fe80::2");
}

TEST_F(DnsFixture, EntriesThatDoNotFitAreSkipped) {
    // The buffer holds 1024 bytes with the terminator; after "alpha" and a
    // separator, a suffix of 1017 characters still fits, one of 1018 not.
    struct Case {
        const char* name;
        std::vector<std::wstring> suffixes;
        std::string expected;
    } cases[] = {
        {"exact fit", {std::wstring(1017, L'x')}, "alpha," + std::string(1017, 'x')},
        {"one byte too long, later short one kept",
         {std::wstring(1018, L'x'), L"short"},
         "alpha,short"},
        {"after a fill, only what still fits",
         {std::wstring(1000, L'y'), L"0123456789abcdefg", L"z"},
         "alpha," + std::string(1000, 'y') + ",z"},
    };
    // The sizes add up as follows: 5 + 1 + 1017 characters and the terminator make exactly 1024.
    // In the last case 5 + 1 + 1000 = 1006 are used; a separator and 17 more characters need 1024
    // plus the terminator, one too many, while ",z" brings the length to just 1008.
    setSearchList("alpha");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.adapters.clear();
        for (const std::wstring& suffix : c.suffixes) {
            s.adapters.push_back({IfOperStatusUp, suffix, {}});
        }
        load();
        EXPECT_EQ(searchList(), c.expected);
        // No adapter here has servers, and the field must become empty rather than keep "before".
        EXPECT_EQ(nameServers(), "");
    }
}

TEST_F(DnsFixture, RegistryValueEdgeCases) {
    s.adapters = {{IfOperStatusUp, L"gamma", {}}};
    setSearchList("");
    load();
    EXPECT_EQ(searchList(), "gamma") << "an empty value adds nothing";
    setSearchList(std::string(1100, 'r').c_str());
    load();
    EXPECT_EQ(searchList(), "gamma") << "a value over 1024 characters is not read";
    setSearchList(nullptr);
    load();
    EXPECT_EQ(searchList(), "gamma");
}

// Names outside ASCII, from the registry and from the adapters, reach Java
// as the system holds them, also beyond the Basic Multilingual Plane.
TEST_F(DnsFixture, NamesOutsideAscii) {
    setSearchList("caf\u00e9.example,\u4f8b\u3048.jp");
    s.adapters = {{IfOperStatusUp, L"b\u00fccher.example", {{"10.0.0.1", 0}}},
                  {IfOperStatusUp, L"\U0001F600.example", {}}};
    load();
    EXPECT_EQ(searchList(),
              "caf\u00e9.example,\u4f8b\u3048.jp,b\u00fccher.example,\U0001F600.example");
    EXPECT_EQ(nameServers(), "10.0.0.1");
}

TEST_F(DnsFixture, BufferGrowsAtMostThreeTimes) {
    setSearchList(nullptr);
    s.adapters = {{IfOperStatusUp, L"gamma", {{"10.0.0.1", 0}}}};
    // The first three calls overflow and the fourth, past the end of results, succeeds. Each
    // overflow asks for 20000, so the retries pass 20000 + 15360 = 35360; the margin is added to
    // the size asked for, not to the previous buffer.
    s.results = {ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW};
    load();
    EXPECT_EQ(searchList(), "gamma");
    EXPECT_EQ(s.sizesSeen, (std::vector<ULONG>{15360, 35360, 35360, 35360}))
        << "the size asked for plus 15360";

    s.sizesSeen.clear();
    s.results = {ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW, ERROR_BUFFER_OVERFLOW,
                 ERROR_BUFFER_OVERFLOW};
    // The successful load above overwrote both fields, so the marker is set again before the
    // failing one.
    vm.setStaticField(kResolver, "os_searchlist", jnienv::L(vm.newString("before")));
    vm.setStaticField(kResolver, "os_nameservers", jnienv::L(vm.newString("before")));
    load();
    // The initial call and three retries; the fourth overflow is reported instead of being
    // retried.
    EXPECT_EQ(s.sizesSeen.size(), 4u);
    EXPECT_EQ(takeException(vm),
              "java/net/SocketException: IP Helper Library GetAdaptersAddresses function failed: " +
                  systemText(ERROR_BUFFER_OVERFLOW));
    EXPECT_EQ(searchList(), "before") << "fields keep their values after a failure";
    EXPECT_EQ(nameServers(), "before");

}

TEST_F(DnsFixture, FailureCodes) {
    setSearchList("alpha");
    struct Case {
        ULONG code;
        std::string exception;  // "" for none
    } cases[] = {
        {ERROR_NOT_ENOUGH_MEMORY,
         "java/lang/OutOfMemoryError: IP Helper Library GetAdaptersAddresses function failed: "
         "not enough memory"},
        {ERROR_INVALID_PARAMETER,
         "java/lang/InternalError: IP Helper Library GetAdaptersAddresses function failed: "
         "invalid parameter"},
        {ERROR_NOT_SUPPORTED,
         "java/net/SocketException: IP Helper Library GetAdaptersAddresses function failed: " +
             systemText(ERROR_NOT_SUPPORTED)},
        {ERROR_NO_DATA, ""},
    };
    // ERROR_NO_DATA has to come last. It counts as success with no adapters and overwrites the
    // fields, and the failing cases before it expect to find "before" still there.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        s.sizesSeen.clear();
        s.results = {c.code};
        load();
        // Taking the exception also matters for the next round, whose load must start with none
        // pending.
        EXPECT_EQ(takeException(vm), c.exception);
        if (c.exception.empty()) {
            EXPECT_EQ(searchList(), "alpha");
            EXPECT_EQ(nameServers(), "");
        } else {
            EXPECT_EQ(searchList(), "before");
        }
    }
}

// --- Wine's adapters in the test's namespace --------------------------------

class DnsNamespace : public DnsBase {
protected:
    void SetUp() override {
        NET2_REQUIRE_NAMESPACE();
        DnsBase::SetUp();
    }
};

// Repeated entries are not merged: three up adapters with one suffix and two servers each give
// "gamma" three times and six servers.
TEST_F(DnsNamespace, ResolverFileServersForEveryUpAdapter) {
    setSearchList("alpha,beta");
    load();
    ASSERT_FALSE(vm.exceptionPending()) << takeException(vm);
    // Wine gives every adapter the servers and search domain of the
    // resolver file; lo, vorn0 and vorn1 are up, vorn2 and vorn3 down.
    EXPECT_EQ(searchList(), "alpha,beta,gamma,gamma,gamma");
    EXPECT_EQ(nameServers(),
              "10.0.0.1,10.0.0.2,10.0.0.1,10.0.0.2,10.0.0.1,10.0.0.2");
}

// --- Address changes --------------------------------------------------------

jint notify(JNIEnv* env) {
    return Java_zeph_net_dns_ResolverConfigurationImpl_notifyAddrChange0(env, nullptr);
}

DWORD WINAPI notSupported(PHANDLE, LPOVERLAPPED) { return ERROR_NOT_SUPPORTED; }

HANDLE signalled = nullptr;
LONG completionStatus = 0;
// Poses as a wait that has already finished: the handle is signalled, and the status is stored in
// Internal, where GetOverlappedResult looks for it. ERROR_IO_PENDING is what makes the native go
// on to wait.
DWORD WINAPI completesAtOnce(PHANDLE handle, LPOVERLAPPED overlapped) {
    *handle = signalled;
    overlapped->Internal = static_cast<ULONG_PTR>(completionStatus);
    overlapped->InternalHigh = 0;
    return ERROR_IO_PENDING;
}

class AddrChange : public NetTest {};

TEST_F(AddrChange, ResultOfTheWait) {
    // Manual reset and initially signalled, so the event stays signalled after the first wait and
    // serves both calls in the second block.
    signalled = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    {
        // The block limits the replacement's lifetime, so it is gone before the next block
        // installs its own.
        ReplaceEntry<decltype(::NotifyAddrChange)> r(ipHelper.NotifyAddrChange, &notSupported);
        EXPECT_EQ(notify(env), -1) << "no pending wait";
    }
    {
        ReplaceEntry<decltype(::NotifyAddrChange)> r(ipHelper.NotifyAddrChange, &completesAtOnce);
        completionStatus = 0;
        EXPECT_EQ(notify(env), 0) << "the change completed the wait";
        completionStatus = static_cast<LONG>(0xC0000001);  // STATUS_UNSUCCESSFUL
        EXPECT_EQ(notify(env), -1) << "the wait ended in failure";
    }
    CloseHandle(signalled);
}

// Wine maps drive Z: to the Unix root by default, so "/tmp/x" becomes "Z:\tmp\x".
std::string winePath(const std::string& unixPath) {
    std::string path = "Z:" + unixPath;
    for (char& ch : path) {
        if (ch == '/') {
            ch = '\\';
        }
    }
    return path;
}

class AddrChangeNamespace : public NetTest {
protected:
    void SetUp() override { NET2_REQUIRE_NAMESPACE(); }
};

// The native returns 0 or -1, so -2 means it has not returned yet. Atomic because the waiting
// thread writes it while the test thread reads it.
std::atomic<jint> waitResult{-2};
DWORD WINAPI waitForChange(LPVOID env) {
    waitResult = notify(static_cast<JNIEnv*>(env));
    return 0;
}

TEST_F(AddrChangeNamespace, AddressAddedInTheNamespace) {
    char dir[MAX_PATH] = {};
    ASSERT_NE(GetEnvironmentVariableA("VORN_NET2_SIGNALS", dir, sizeof dir), 0u);
    std::string signals = winePath(dir);
    // The native uses no JNI; it may wait on a thread of its own.
    HANDLE waiter = CreateThread(nullptr, 0, &waitForChange, env, 0, nullptr);
    ASSERT_NE(waiter, nullptr);
    // Gives the thread time to register its wait; a change made before that would go unnoticed.
    Sleep(500);
    // The temporary stream is closed at the end of the statement, so the signal file is complete
    // before polling begins.
    std::ofstream(signals + "\\add-address").put('1');
    bool added = false;
    // Polls for up to about 10 seconds, 100 rounds of 100 ms, until the script confirms the
    // address with a file of its own.
    for (int i = 0; i < 100 && !added; ++i) {
        added = GetFileAttributesA((signals + "\\address-added").c_str()) !=
                INVALID_FILE_ATTRIBUTES;
        Sleep(100);
    }
    ASSERT_TRUE(added) << "net2_netns.sh added no address";
    DWORD waited = WaitForSingleObject(waiter, 5000);
    // Both outcomes pass: a finished wait must have returned 0, and an unfinished one must match
    // the known Wine behaviour.
    if (waited == WAIT_OBJECT_0) {
        EXPECT_EQ(waitResult.load(), 0);
    } else {
        // What Wine 8 does: NotifyAddrChange answers ERROR_IO_PENDING with
        // no handle that ever completes, so the wait lasts until the process
        // ends.  The thread is left blocked; it holds nothing.
        HANDLE handle = nullptr;
        OVERLAPPED overlapped{};
        DWORD rc = ipHelper.NotifyAddrChange.get()(&handle, &overlapped);
        std::cout << "[ wine     ] no completion 5 s after the address was added; "
                     "NotifyAddrChange gives "
                  << rc << " with handle " << handle << "\n";
        EXPECT_EQ(rc, static_cast<DWORD>(ERROR_IO_PENDING));
        EXPECT_EQ(waitResult.load(), -2) << "still waiting";
        RecordProperty("wine_notify_addr_change", "never completes");
    }
    // Closing the handle does not end the thread; it only gives up this reference to it.
    CloseHandle(waiter);
}

}  // namespace
}  // namespace nettest
