// java.net.NetworkInterface natives: against fixture tables put in the IP
// helper entries (address order, duplicate-address states, flags, failing
// calls), and against Wine's real tables inside the private network
// namespace that net2_netns.sh sets up (veth interfaces with chosen names,
// hardware addresses, MTUs, addresses and states).
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>

#include "entry_points.h"
#include "net2_support.h"

extern "C" {
// getAll and the lookups below return null on failure with a SocketException pending. A lookup
// that just finds nothing also returns null, but with no exception, so callers need both checks.
JNIEXPORT jobjectArray JNICALL Java_java_net_NetworkInterface_getAll(JNIEnv*, jclass);
JNIEXPORT jobject JNICALL Java_java_net_NetworkInterface_getByIndex0(JNIEnv*, jclass, jint);
JNIEXPORT jobject JNICALL Java_java_net_NetworkInterface_getByName0(JNIEnv*, jclass, jstring);
JNIEXPORT jobject JNICALL Java_java_net_NetworkInterface_getByInetAddress0(JNIEnv*, jclass,
                                                                            jobject);
// Answers whether the address is on some interface, so false can mean "on none" or, with an
// exception pending, that a table could not be read.
JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_boundInetAddress0(JNIEnv*, jclass,
                                                                             jobject);
// Returns -1 on failure. These property natives are called below with a null name, since the index
// alone selects the interface.
JNIEXPORT jint JNICALL Java_java_net_NetworkInterface_getMTU0(JNIEnv*, jclass, jstring, jint);
// An interface without a hardware address gives null and no exception.
JNIEXPORT jbyteArray JNICALL Java_java_net_NetworkInterface_getMacAddr0(JNIEnv*, jclass,
                                                                         jbyteArray, jstring, jint);
JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_isUp0(JNIEnv*, jclass, jstring, jint);
JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_isLoopback0(JNIEnv*, jclass, jstring,
                                                                       jint);
JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_isP2P0(JNIEnv*, jclass, jstring, jint);
JNIEXPORT jboolean JNICALL Java_java_net_NetworkInterface_supportsMulticast0(JNIEnv*, jclass,
                                                                              jstring, jint);
}

namespace nettest {
namespace {

using winapi::ipHelper;

// One interface's view as Java sees it.
struct Address {
    std::string address;
    int maskLength;
    // The text "null" where the binding has no broadcast address, as for IPv6 and anycast
    // addresses.
    std::string broadcast;
    bool operator==(const Address&) const = default;
};

// Lets a failed comparison print readable addresses instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Address& a) {
    return os << a.address << "/" << a.maskLength << " bcast " << a.broadcast;
}

class NetIfBase : public NetTest {
protected:
    void SetUp() override {
        declareInterfaceAndConfigClasses(vm);
        niClass = vm.findClass("java/net/NetworkInterface");
    }

    // Flattens an interface's bindings into comparable values and checks on the way that addrs and
    // bindings describe the same addresses.
    std::vector<Address> bindings(jobject netif) {
        std::vector<Address> out;
        auto addrs = vm.elements(vm.get<jobjectArray>(netif, "addrs"));
        auto binds = vm.elements(vm.get<jobjectArray>(netif, "bindings"));
        EXPECT_EQ(addrs.size(), binds.size());
        // The size check above does not stop the test, so the loop is bounded by both lengths.
        for (size_t i = 0; i < binds.size() && i < addrs.size(); ++i) {
            jobject a = vm.get<jobject>(binds[i], "address");
            // Identity, not equality: the binding must refer to the very object stored in addrs.
            EXPECT_TRUE(env->IsSameObject(a, addrs[i])) << "addrs and bindings in the same order";
            out.push_back({addressText(vm, a), vm.get<jshort>(binds[i], "maskLength"),
                           addressText(vm, vm.get<jobject>(binds[i], "broadcast"))});
        }
        return out;
    }

    jstring str(const char* s) { return vm.newString(s); }

    struct OwnerCase {
        jobject address;
        jint index;  // 0: on no interface
    };
    // getByInetAddress0 finds the interface with the address, and
    // boundInetAddress0 agrees.
    void expectOwners(std::initializer_list<OwnerCase> cases) {
        // Both natives are asked about each address, so a rule applied in one search but not in
        // the other shows up here.
        for (const OwnerCase& c : cases) {
            SCOPED_TRACE(addressText(vm, c.address));
            jobject netif =
                Java_java_net_NetworkInterface_getByInetAddress0(env, niClass, c.address);
            EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);
            // 0 can stand for "no interface" because looking up index 0 finds none.
            EXPECT_EQ(netif == nullptr ? 0 : vm.get<jint>(netif, "index"), c.index);
            EXPECT_EQ(Java_java_net_NetworkInterface_boundInetAddress0(env, niClass, c.address),
                      c.index != 0 ? JNI_TRUE : JNI_FALSE);
        }
    }

    jclass niClass = nullptr;
};

// --- Fixture tables --------------------------------------------------------

struct FixtureInterface {
    NET_IFINDEX index;
    // Must not be 0: fixtureIfEntry takes a zero LUID to mean that the row is to be found by
    // index.
    ULONG64 luid;
    const wchar_t* name;
    const wchar_t* description;
    ULONG type;
    NET_IF_ACCESS_TYPE access;
    IF_OPER_STATUS oper;
    NET_IF_ADMIN_STATUS admin;
    ULONG mtu;
    // Must fit the row's PhysicalAddress array, since rowOf copies it without checking the length.
    std::vector<UCHAR> mac;
};

const std::vector<FixtureInterface>& fixtureInterfaces() {
    // The three interfaces differ where the natives must tell them apart: the loopback has no
    // hardware address, the ethernet one has, and ppp_9 is administratively up but operationally
    // down. That last one shows that isUp0 cannot rely on the administrative state alone.
    static const std::vector<FixtureInterface> list = {
        {1, 0x1000, L"loopback_1", L"lo", IF_TYPE_SOFTWARE_LOOPBACK, NET_IF_ACCESS_LOOPBACK,
         IfOperStatusUp, NET_IF_ADMIN_STATUS_UP, 65536, {}},
        {7, 0x7000, L"ethernet_7", L"fixture ethernet", IF_TYPE_ETHERNET_CSMACD,
         NET_IF_ACCESS_BROADCAST, IfOperStatusUp, NET_IF_ADMIN_STATUS_UP, 1500,
         {0x02, 0, 0, 0, 0, 0x07}},
        {9, 0x9000, L"ppp_9", L"fixture point-to-point", IF_TYPE_PPP,
         NET_IF_ACCESS_POINT_TO_POINT, IfOperStatusDown, NET_IF_ADMIN_STATUS_UP, 1492, {}},
    };
    return list;
}

MIB_IF_ROW2 rowOf(const FixtureInterface& f) {
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = f.index;
    row.InterfaceLuid.Value = f.luid;
    // wcsncpy adds no terminator when it cuts a string at the limit. The row starts zeroed and
    // Description has one element more than the limit, so the text stays terminated.
    wcsncpy(row.Description, f.description, IF_MAX_STRING_SIZE);
    row.Type = f.type;
    row.AccessType = f.access;
    row.OperStatus = f.oper;
    row.AdminStatus = f.admin;
    row.Mtu = f.mtu;
    row.PhysicalAddressLength = static_cast<ULONG>(f.mac.size());
    std::memcpy(row.PhysicalAddress, f.mac.data(), f.mac.size());
    return row;
}

// The table callbacks take no context argument, so the fixture in use is reached through this
// pointer.
FixtureTables* activeTables = nullptr;

DWORD WINAPI fixtureIfTable(PMIB_IF_TABLE2* table) {
    // MIB_IF_TABLE2 declares just one row, so the size is the offset of Table plus the rows really
    // needed, here three.
    std::vector<BYTE> block(offsetof(MIB_IF_TABLE2, Table) +
                            sizeof(MIB_IF_ROW2) * fixtureInterfaces().size());
    auto* t = reinterpret_cast<MIB_IF_TABLE2*>(block.data());
    t->NumEntries = static_cast<ULONG>(fixtureInterfaces().size());
    for (size_t i = 0; i < fixtureInterfaces().size(); ++i) {
        t->Table[i] = rowOf(fixtureInterfaces()[i]);
    }
    *table = static_cast<PMIB_IF_TABLE2>(activeTables->hand(block.data(), block.size()));
    return NO_ERROR;
}

DWORD WINAPI fixtureIfEntry(PMIB_IF_ROW2 row) {
    for (const FixtureInterface& f : fixtureInterfaces()) {
        // A LUID that is set wins over the index, as in the real call. A caller searching by index
        // must therefore pass a row whose LUID is zero.
        if (row->InterfaceLuid.Value != 0 ? row->InterfaceLuid.Value == f.luid
                                          : row->InterfaceIndex == f.index) {
            *row = rowOf(f);
            return NO_ERROR;
        }
    }
    // The code for an interface that does not exist; getByIndex0 turns it into a null result
    // without an exception.
    return ERROR_FILE_NOT_FOUND;
}

DWORD WINAPI fixtureLuidToName(const NET_LUID* luid, PWSTR name, SIZE_T length) {
    for (const FixtureInterface& f : fixtureInterfaces()) {
        if (luid->Value == f.luid) {
            // length counts characters including the terminator: "ppp_9" needs 6.
            if (wcslen(f.name) + 1 > length) {
                return ERROR_NOT_ENOUGH_MEMORY;
            }
            wcscpy(name, f.name);
            return NO_ERROR;
        }
    }
    return ERROR_INVALID_PARAMETER;
}

DWORD WINAPI fixtureNameToLuid(const WCHAR* name, NET_LUID* luid) {
    for (const FixtureInterface& f : fixtureInterfaces()) {
        if (wcscmp(name, f.name) == 0) {
            luid->Value = f.luid;
            return NO_ERROR;
        }
    }
    // getByName0 treats this code as an unknown name, not as a failure, so it returns null with no
    // exception.
    return ERROR_INVALID_NAME;
}

NET_LUID luidOf(ULONG64 value) {
    NET_LUID l{};
    l.Value = value;
    return l;
}

class NetIfFixture : public NetIfBase {
protected:
    // Each replacement takes effect as its member is constructed. The body then sets activeTables
    // and refills the shared address rows, so rows changed by an earlier test do not carry over.
    NetIfFixture()
        : ifTable(ipHelper.GetIfTable2, &fixtureIfTable),
          ifEntry(ipHelper.GetIfEntry2, &fixtureIfEntry),
          luidToName(ipHelper.ConvertInterfaceLuidToNameW, &fixtureLuidToName),
          nameToLuid(ipHelper.ConvertInterfaceNameToLuidW, &fixtureNameToLuid),
          unicast(ipHelper.GetUnicastIpAddressTable, &fixtureUnicastTable),
          anycast(ipHelper.GetAnycastIpAddressTable, &fixtureAnycastTable) {
        activeTables = &tables;
        NET_LUID eth = luidOf(0x7000);
        // The ethernet interface has one IPv4 address in each duplicate-address state; only the
        // preferred and deprecated ones should be listed. Of the two IPv6 addresses, just the
        // link-local one has a scope, equal to the interface index.
        fixtureUnicast = {
            unicastRow(luidOf(0x1000), 1, "127.0.0.1", 8),
            unicastRow(eth, 7, "10.0.0.1", 8, IpDadStatePreferred),
            unicastRow(eth, 7, "10.0.0.2", 8, IpDadStateDeprecated),
            unicastRow(eth, 7, "10.0.0.3", 8, IpDadStateTentative),
            unicastRow(eth, 7, "10.0.0.4", 8, IpDadStateDuplicate),
            unicastRow(eth, 7, "10.0.0.5", 8, IpDadStateInvalid),
            unicastRow(eth, 7, "fe80::7", 64, IpDadStatePreferred, 7),
            unicastRow(eth, 7, "2001:db8::7", 64, IpDadStatePreferred),
        };
        // Given the same interface as most unicast rows, so that the order of the two kinds within
        // one list can be checked.
        fixtureAnycast = {anycastRow(eth, 7, "10.0.0.9")};
    }
    void TearDown() override {
        // Checked after every test of this fixture, so a table left unfreed on an ordinary path is
        // caught as well as one on a failure path.
        EXPECT_EQ(tables.outstanding(), 0) << "every table fetched is freed";
        NetIfBase::TearDown();
    }

    // Declared before the replacements and therefore destroyed after them.
    FixtureTables tables;
    ReplaceEntry<decltype(::GetIfTable2)> ifTable;
    ReplaceEntry<decltype(::GetIfEntry2)> ifEntry;
    ReplaceEntry<decltype(::ConvertInterfaceLuidToNameW)> luidToName;
    ReplaceEntry<decltype(::ConvertInterfaceNameToLuidW)> nameToLuid;
    ReplaceEntry<decltype(::GetUnicastIpAddressTable)> unicast;
    ReplaceEntry<decltype(::GetAnycastIpAddressTable)> anycast;
};

TEST_F(NetIfFixture, GetAllBuildsEveryInterfaceInTableOrder) {
    jobjectArray all = Java_java_net_NetworkInterface_getAll(env, niClass);
    ASSERT_NE(all, nullptr) << takeException(vm);
    auto list = vm.elements(all);
    ASSERT_EQ(list.size(), 3u);
    const char* names[] = {"loopback_1", "ethernet_7", "ppp_9"};
    const char* displayNames[] = {"lo", "fixture ethernet", "fixture point-to-point"};
    const int indexes[] = {1, 7, 9};
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(vm.get<std::string>(list[i], "name"), names[i]);
        EXPECT_EQ(vm.get<std::string>(list[i], "displayName"), displayNames[i]);
        EXPECT_EQ(vm.get<jint>(list[i], "index"), indexes[i]);
        // The childs array must exist and be empty, not null.
        EXPECT_EQ(vm.arrayLength(vm.get<jobjectArray>(list[i], "childs")), 0);
        EXPECT_EQ(vm.className(list[i]), "java/net/NetworkInterface");
    }
    EXPECT_EQ(bindings(list[0]), (std::vector<Address>{{"127.0.0.1", 8, "127.255.255.255"}}));
    // An interface without address rows gets empty arrays and is still listed.
    EXPECT_TRUE(bindings(list[2]).empty());
    EXPECT_EQ(lastTableFamily, AF_UNSPEC) << "both families while IPv6 is available";
}

TEST_F(NetIfFixture, AddressesAnycastFirstThenUnicastEachLastToFirst) {
    jobject netif = Java_java_net_NetworkInterface_getByIndex0(env, niClass, 7);
    ASSERT_NE(netif, nullptr) << takeException(vm);
    // Tentative, duplicate and invalid rows are not listed.
    std::vector<Address> expected = {
        {"10.0.0.9", 0, "null"},
        {"2001:db8::7", 64, "null"},
        {"fe80::7%7", 64, "null"},
        {"10.0.0.2", 8, "10.255.255.255"},
        {"10.0.0.1", 8, "10.255.255.255"},
    };
    EXPECT_EQ(bindings(netif), expected);

    auto addrs = vm.elements(vm.get<jobjectArray>(netif, "addrs"));
    // Has to stop the test on a mismatch, because the fixed positions used below would otherwise
    // be out of range or hold other addresses.
    ASSERT_EQ(addrs.size(), expected.size());
    jobject scoped = vm.get<jobject>(addrs[2], "holder6");
    EXPECT_TRUE(vm.get<jboolean>(scoped, "scope_id_set"));
    EXPECT_TRUE(env->IsSameObject(vm.get<jobject>(scoped, "scope_ifname"), netif))
        << "a scoped address names the interface being built";
    // With scope 0 the address is marked unscoped and names no interface, unlike the link-local
    // one before it.
    jobject global = vm.get<jobject>(addrs[1], "holder6");
    EXPECT_FALSE(vm.get<jboolean>(global, "scope_id_set"));
    EXPECT_EQ(vm.get<jobject>(global, "scope_ifname"), nullptr);
    // java.net.InetAddress uses 1 for IPv4 in its family field.
    EXPECT_EQ(vm.get<jint>(vm.get<jobject>(addrs[4], "holder"), "family"), 1);
}

TEST_F(NetIfFixture, PrefixLengthsAndBroadcasts) {
    struct Case {
        UINT8 prefix;
        const char* address;
        const char* broadcast;
    } cases[] = {
        {24, "192.168.1.7", "192.168.1.255"},
        {32, "192.168.1.7", "192.168.1.7"},
        {0, "192.168.1.7", "255.255.255.255"},
        {30, "172.16.5.9", "172.16.5.11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.prefix);
        fixtureUnicast = {unicastRow(luidOf(0x7000), 7, c.address, c.prefix)};
        // Without this the anycast row from the constructor would appear as a second binding.
        fixtureAnycast.clear();
        jobject netif = Java_java_net_NetworkInterface_getByIndex0(env, niClass, 7);
        ASSERT_NE(netif, nullptr) << takeException(vm);
        EXPECT_EQ(bindings(netif), (std::vector<Address>{{c.address, c.prefix, c.broadcast}}));
    }
}

TEST_F(NetIfFixture, LookupsByIndexNameAndAddress) {
    // Index 0 and an index in no row take the same path: null and no exception.
    EXPECT_EQ(Java_java_net_NetworkInterface_getByIndex0(env, niClass, 0), nullptr);
    EXPECT_EQ(Java_java_net_NetworkInterface_getByIndex0(env, niClass, 4242), nullptr);
    EXPECT_FALSE(vm.exceptionPending()) << "an unknown index is no error";
    EXPECT_EQ(Java_java_net_NetworkInterface_getByName0(env, niClass, str("nosuch0")), nullptr);
    EXPECT_FALSE(vm.exceptionPending()) << "an unknown name is no error";

    jobject byName = Java_java_net_NetworkInterface_getByName0(env, niClass, str("ppp_9"));
    ASSERT_NE(byName, nullptr) << takeException(vm);
    EXPECT_EQ(vm.get<jint>(byName, "index"), 9);

    // The addresses are written as 32-bit numbers, so 0x0A000002 is 10.0.0.2. The rows that
    // getByIndex0 leaves out because of their state are not found here either.
    expectOwners({
        {newInet4(vm, 0x0A000002), 7},
        {newInet4(vm, 0x0A000009), 7},  // anycast
        {newInet6(vm, ipv6("fe80::7"), 7), 7},
        {newInet6(vm, ipv6("fe80::7"), 0), 0},  // the scope must match
        {newInet4(vm, 0x7F000001), 1},
        {newInet4(vm, 0x0A000003), 0},  // tentative
        {newInet4(vm, 0x0A000004), 0},  // duplicate
        {newInet4(vm, 0x0A0000FE), 0},
    });
}

TEST_F(NetIfFixture, Properties) {
    // An empty mac here matches a zero PhysicalAddressLength in the row, which the native reports
    // as null instead of an empty array.
    struct Case {
        int index;
        jint mtu;
        std::vector<jbyte> mac;  // empty: null
        bool up, loopback, p2p;
    } cases[] = {
        {1, 65536, {}, true, true, false},
        {7, 1500, {2, 0, 0, 0, 0, 7}, true, false, false},
        {9, 1492, {}, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(Java_java_net_NetworkInterface_getMTU0(env, niClass, nullptr, c.index), c.mtu);
        jbyteArray mac = Java_java_net_NetworkInterface_getMacAddr0(env, niClass, nullptr,
                                                                     nullptr, c.index);
        if (c.mac.empty()) {
            EXPECT_EQ(mac, nullptr);
        } else {
            ASSERT_NE(mac, nullptr);
            EXPECT_EQ(vm.elements<jbyte>(mac), c.mac);
        }
        EXPECT_EQ(Java_java_net_NetworkInterface_isUp0(env, niClass, nullptr, c.index), c.up);
        EXPECT_EQ(Java_java_net_NetworkInterface_isLoopback0(env, niClass, nullptr, c.index),
                  c.loopback);
        EXPECT_EQ(Java_java_net_NetworkInterface_isP2P0(env, niClass, nullptr, c.index), c.p2p);
        // Multicast is reported for all three interfaces, including the loopback and the one that
        // is down.
        EXPECT_TRUE(Java_java_net_NetworkInterface_supportsMulticast0(env, niClass, nullptr,
                                                                      c.index));
        EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);
    }
}

TEST_F(NetIfFixture, WithoutIPv6OnlyIPv4IsAskedFor) {
    // The flag is shared by the whole process. It is put back right after the call and before the
    // ASSERT, which could leave the test early with IPv6 still off.
    int saved = netFlags.ipv6Available;
    netFlags.ipv6Available = 0;
    jobject netif = Java_java_net_NetworkInterface_getByIndex0(env, niClass, 7);
    netFlags.ipv6Available = saved;
    ASSERT_NE(netif, nullptr) << takeException(vm);
    EXPECT_EQ(lastTableFamily, AF_INET);
}

// Failing calls: each is reported as SocketException "<function>: <system
// text of the code>", and every table fetched so far is freed.
DWORD failCode = ERROR_NOT_SUPPORTED;
DWORD WINAPI failIfTable(PMIB_IF_TABLE2*) { return failCode; }
DWORD WINAPI failIfEntry(PMIB_IF_ROW2) { return failCode; }
DWORD WINAPI failUnicast(ADDRESS_FAMILY, PMIB_UNICASTIPADDRESS_TABLE*) { return failCode; }
DWORD WINAPI failAnycast(ADDRESS_FAMILY, PMIB_ANYCASTIPADDRESS_TABLE*) { return failCode; }
DWORD WINAPI failNameToLuid(const WCHAR*, NET_LUID*) { return failCode; }
DWORD WINAPI failLuidToName(const NET_LUID*, PWSTR, SIZE_T) { return failCode; }
DWORD WINAPI failMask(ULONG, PULONG) { return failCode; }

// Each round breaks one entry and makes one native call that needs it. The exception must name
// that entry, so a message built with the wrong function name fails even if the type is right.
TEST_F(NetIfFixture, FailingCallsNameTheFunction) {
    using Call = std::function<bool()>;  // true: the failure value came back
    auto getAll = [this] {
        return Java_java_net_NetworkInterface_getAll(env, niClass) == nullptr;
    };
    auto byIndex = [this] {
        return Java_java_net_NetworkInterface_getByIndex0(env, niClass, 7) == nullptr;
    };
    auto byName = [this] {
        return Java_java_net_NetworkInterface_getByName0(env, niClass, str("ethernet_7")) ==
               nullptr;
    };
    auto bound = [this] {
        return !Java_java_net_NetworkInterface_boundInetAddress0(env, niClass,
                                                                 newInet4(vm, 0x0A000001));
    };
    auto mtu = [this] {
        return Java_java_net_NetworkInterface_getMTU0(env, niClass, nullptr, 7) == -1;
    };
    auto mac = [this] {
        return Java_java_net_NetworkInterface_getMacAddr0(env, niClass, nullptr, nullptr, 7) ==
               nullptr;
    };
    auto up = [this] {
        return !Java_java_net_NetworkInterface_isUp0(env, niClass, nullptr, 7);
    };
    // Interface 9 is the point-to-point one. Interface 7 would return false even with a working
    // call and prove nothing.
    auto p2p = [this] {
        return !Java_java_net_NetworkInterface_isP2P0(env, niClass, nullptr, 9);
    };
    struct Case {
        const char* function;
        // Runs after the round's guards are in place, so its change to the entry lasts only until
        // they go out of scope.
        std::function<void()> replace;
        Call call;
    };
    std::vector<Case> cases = {
        {"GetIfTable2", [] { ipHelper.GetIfTable2.set(&failIfTable); }, getAll},
        {"GetUnicastIpAddressTable",
         [] { ipHelper.GetUnicastIpAddressTable.set(&failUnicast); }, getAll},
        {"GetAnycastIpAddressTable",
         [] { ipHelper.GetAnycastIpAddressTable.set(&failAnycast); }, getAll},
        {"GetAnycastIpAddressTable",
         [] { ipHelper.GetAnycastIpAddressTable.set(&failAnycast); }, bound},
        {"GetIfEntry2", [] { ipHelper.GetIfEntry2.set(&failIfEntry); }, byIndex},
        {"GetIfEntry2", [] { ipHelper.GetIfEntry2.set(&failIfEntry); }, mtu},
        {"GetIfEntry2", [] { ipHelper.GetIfEntry2.set(&failIfEntry); }, mac},
        {"GetIfEntry2", [] { ipHelper.GetIfEntry2.set(&failIfEntry); }, up},
        {"GetIfEntry2", [] { ipHelper.GetIfEntry2.set(&failIfEntry); }, p2p},
        {"ConvertInterfaceNameToLuidW",
         [] { ipHelper.ConvertInterfaceNameToLuidW.set(&failNameToLuid); }, byName},
        {"ConvertInterfaceLuidToNameW",
         [] { ipHelper.ConvertInterfaceLuidToNameW.set(&failLuidToName); }, getAll},
        {"ConvertLengthToIpv4Mask", [] { ipHelper.ConvertLengthToIpv4Mask.set(&failMask); },
         byIndex},
    };
    // The mask conversion has no fixture, so the real function is saved before the first round and
    // serves as the working value in each.
    auto* realMask = ipHelper.ConvertLengthToIpv4Mask.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // The guards set all the entries to working functions at the start of each round, so that
        // only the entry changed by replace() fails.
        ReplaceEntry<decltype(::GetIfTable2)> t(ipHelper.GetIfTable2, &fixtureIfTable);
        ReplaceEntry<decltype(::GetIfEntry2)> e(ipHelper.GetIfEntry2, &fixtureIfEntry);
        ReplaceEntry<decltype(::ConvertInterfaceLuidToNameW)> l(
            ipHelper.ConvertInterfaceLuidToNameW, &fixtureLuidToName);
        ReplaceEntry<decltype(::ConvertInterfaceNameToLuidW)> n(
            ipHelper.ConvertInterfaceNameToLuidW, &fixtureNameToLuid);
        ReplaceEntry<decltype(::GetUnicastIpAddressTable)> u(ipHelper.GetUnicastIpAddressTable,
                                                             &fixtureUnicastTable);
        ReplaceEntry<decltype(::GetAnycastIpAddressTable)> a(ipHelper.GetAnycastIpAddressTable,
                                                             &fixtureAnycastTable);
        ReplaceEntry<decltype(::ConvertLengthToIpv4Mask)> m(ipHelper.ConvertLengthToIpv4Mask,
                                                            realMask);
        // Must come after the guards; in the other order they would put the working functions back
        // over the failing one.
        c.replace();
        EXPECT_TRUE(c.call());
        // The exception is taken here, so the next round's native starts with none pending.
        EXPECT_EQ(takeException(vm), std::string("java/net/SocketException: ") + c.function +
                                         ": " + systemText(failCode));
        // A call may have fetched other tables before the one that failed, and those have to be
        // freed on the error path too.
        EXPECT_EQ(tables.outstanding(), 0);
    }
}

// --- Wine's own tables in the test's network namespace ---------------------

// Wine 8's GetAnycastIpAddressTable ends the process, so the anycast table
// always comes from a fixture.
class NetIfNamespace : public NetIfBase {
protected:
    NetIfNamespace() : anycast(ipHelper.GetAnycastIpAddressTable, &fixtureAnycastTable) {}
    void SetUp() override {
        NET2_REQUIRE_NAMESPACE();
        NetIfBase::SetUp();
        // The anycast rows are shared with the other fixtures and could still hold an address on
        // an interface that does not exist here.
        fixtureAnycast.clear();
        jobjectArray all = Java_java_net_NetworkInterface_getAll(env, niClass);
        ASSERT_NE(all, nullptr) << takeException(vm);
        for (jobject netif : vm.elements(all)) {
            // Wine puts the Linux name into the description, which becomes displayName, while name
            // holds the Windows name. The tests know only the Linux names, hence this key.
            byLinuxName[vm.get<std::string>(netif, "displayName")] = netif;
        }
    }
    void TearDown() override {
        EXPECT_EQ(tables.outstanding(), 0);
        NetIfBase::TearDown();
    }
    jint indexOf(const char* linuxName) {
        // An unknown name inserts a null entry, and the function then returns 0. The tests check
        // for 0 before they use the index.
        jobject netif = byLinuxName[linuxName];
        return netif == nullptr ? 0 : vm.get<jint>(netif, "index");
    }

    FixtureTables tables;
    ReplaceEntry<decltype(::GetAnycastIpAddressTable)> anycast;
    std::map<std::string, jobject> byLinuxName;
};

TEST_F(NetIfNamespace, GetAllListsTheNamespacesInterfacesByIndex) {
    std::vector<std::string> names;
    std::vector<jint> indexes;
    jobjectArray all = Java_java_net_NetworkInterface_getAll(env, niClass);
    ASSERT_NE(all, nullptr);
    for (jobject netif : vm.elements(all)) {
        names.push_back(vm.get<std::string>(netif, "displayName"));
        indexes.push_back(vm.get<jint>(netif, "index"));
        // Passing the Windows name back in covers both conversions: LUID to name while listing,
        // and name to LUID in the lookup.
        jobject again = Java_java_net_NetworkInterface_getByName0(
            env, niClass, vm.get<jstring>(netif, "name"));
        ASSERT_NE(again, nullptr) << takeException(vm);
        EXPECT_EQ(vm.get<jint>(again, "index"), indexes.back()) << "the name finds it again";
    }
    // Created in this order by net2_netns.sh.
    EXPECT_EQ(names, (std::vector<std::string>{"lo", "vorn1", "vorn0", "vorn3", "vorn2"}));
    // The order of the names alone would not show this; the indexes themselves must rise along the
    // list.
    EXPECT_TRUE(std::is_sorted(indexes.begin(), indexes.end()));
}

TEST_F(NetIfNamespace, AddressesOfAVethInterface) {
    jint index = indexOf("vorn0");
    ASSERT_NE(index, 0);
    jobject netif = Java_java_net_NetworkInterface_getByIndex0(env, niClass, index);
    ASSERT_NE(netif, nullptr) << takeException(vm);
    // A scoped address is shown with the interface index after the percent sign, and that index is
    // known only at run time.
    std::string scoped = "fe80::7%" + std::to_string(index);
    // Wine's table holds the IPv4 rows (in the order they were added) before
    // the IPv6 ones, whose order among themselves is the kernel's; the list
    // is that table backwards.
    std::vector<Address> expected = {
        {scoped, 64, "null"},
        {"fd00::7", 64, "null"},
        {"192.168.1.8", 24, "192.168.1.255"},
        {"192.168.1.7", 24, "192.168.1.255"},
    };
    std::vector<Address> got = bindings(netif);
    ASSERT_EQ(got.size(), expected.size());
    // The order of the two IPv6 addresses is not fixed, so they are sorted in descending order to
    // match expected: "fe80" comes before "fd00" because e is greater than d. The size check above
    // ensures that there are two elements to sort.
    std::sort(got.begin(), got.begin() + 2,
              [](const Address& a, const Address& b) { return a.address > b.address; });
    EXPECT_EQ(got, expected);

    // With an anycast address A1 on the interface: A1 first.
    MIB_IF_ROW2 row{};
    // The zeroed row has no LUID, so the lookup goes by index. It supplies the LUID that the
    // anycast row needs to count as belonging to this interface.
    row.InterfaceIndex = static_cast<NET_IFINDEX>(index);
    ASSERT_EQ(ipHelper.GetIfEntry2.get()(&row), static_cast<DWORD>(NO_ERROR));
    fixtureAnycast = {anycastRow(row.InterfaceLuid, row.InterfaceIndex, "192.168.1.200")};
    netif = Java_java_net_NetworkInterface_getByIndex0(env, niClass, index);
    ASSERT_NE(netif, nullptr) << takeException(vm);
    got = bindings(netif);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), (Address{"192.168.1.200", 0, "null"}));
    // The anycast address is added to the unicast ones and replaces none of them.
    EXPECT_EQ(got.size(), expected.size() + 1);
}

TEST_F(NetIfNamespace, LookupsAgainstWinesTables) {
    jint vorn0 = indexOf("vorn0");
    ASSERT_NE(vorn0, 0);
    EXPECT_EQ(Java_java_net_NetworkInterface_getByIndex0(env, niClass, 0), nullptr);
    EXPECT_EQ(Java_java_net_NetworkInterface_getByIndex0(env, niClass, 999), nullptr);
    EXPECT_EQ(Java_java_net_NetworkInterface_getByName0(env, niClass, str("vorn0")), nullptr)
        << "Windows names are not the Linux ones";
    EXPECT_EQ(Java_java_net_NetworkInterface_getByName0(env, niClass, str("nosuch0")), nullptr);
    EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);

    // An address on the down interface vorn2 is still found: the owner search depends on the
    // address row, not on whether the interface is up.
    expectOwners({
        {newInet4(vm, 0xC0A80107), vorn0},  // 192.168.1.7
        {newInet4(vm, 0xC0A80108), vorn0},
        {newInet6(vm, ipv6("fd00::7")), vorn0},
        {newInet6(vm, ipv6("fe80::7"), vorn0), vorn0},
        {newInet4(vm, 0x7F000001), indexOf("lo")},
        {newInet4(vm, 0xC0A80109), 0},  // 192.168.1.9 is on no interface
        {newInet4(vm, 0x0A090001), indexOf("vorn2")},  // on a down interface
    });
}

// vorn2 keeps its MTU and hardware address while it is down; only isUp0 changes.
TEST_F(NetIfNamespace, PropertiesOfTheNamespacesInterfaces) {
    struct Case {
        const char* linuxName;
        jint mtu;
        std::vector<jbyte> mac;  // empty: null
        bool up, loopback;
    } cases[] = {
        {"lo", 65536, {}, true, true},
        {"vorn0", 1400, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, true, false},
        {"vorn1", 9000, {0x02, 0x11, 0x22, 0x33, 0x44, 0x56}, true, false},
        {"vorn2", 1500, {0x02, 0x11, 0x22, 0x33, 0x44, 0x57}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linuxName);
        jint index = indexOf(c.linuxName);
        ASSERT_NE(index, 0);
        EXPECT_EQ(Java_java_net_NetworkInterface_getMTU0(env, niClass, nullptr, index), c.mtu);
        jbyteArray mac =
            Java_java_net_NetworkInterface_getMacAddr0(env, niClass, nullptr, nullptr, index);
        if (c.mac.empty()) {
            EXPECT_EQ(mac, nullptr);
        } else {
            ASSERT_NE(mac, nullptr);
            EXPECT_EQ(vm.elements<jbyte>(mac), c.mac);
        }
        EXPECT_EQ(Java_java_net_NetworkInterface_isUp0(env, niClass, nullptr, index), c.up);
        EXPECT_EQ(Java_java_net_NetworkInterface_isLoopback0(env, niClass, nullptr, index),
                  c.loopback);
        // Wine reports no interface as point-to-point (the fixture test covers it).
        EXPECT_FALSE(Java_java_net_NetworkInterface_isP2P0(env, niClass, nullptr, index));
        EXPECT_TRUE(
            Java_java_net_NetworkInterface_supportsMulticast0(env, niClass, nullptr, index));
    }
    // An unknown index is an error for the property natives, which return -1 with an exception,
    // whereas getByIndex0 answers it with a quiet null.
    EXPECT_EQ(Java_java_net_NetworkInterface_getMTU0(env, niClass, nullptr, 999), -1);
    std::string error = takeException(vm);
    // rfind with position 0 tests whether the text starts with this prefix. The rest, the system's
    // message for the code, is left open.
    EXPECT_EQ(error.rfind("java/net/SocketException: GetIfEntry2", 0), 0u) << error;
}

TEST_F(NetIfNamespace, WithoutIPv6NoIPv6AddressIsListed) {
    int saved = netFlags.ipv6Available;
    // Restored before the first check for the same reason as in the fixture test: a failing ASSERT
    // leaves the function at once.
    netFlags.ipv6Available = 0;
    jobject netif = Java_java_net_NetworkInterface_getByIndex0(env, niClass, indexOf("vorn0"));
    netFlags.ipv6Available = saved;
    ASSERT_NE(netif, nullptr) << takeException(vm);
    // The two IPv4 rows keep their backwards order, so leaving out IPv6 removes rows without
    // rearranging the others.
    EXPECT_EQ(bindings(netif), (std::vector<Address>{{"192.168.1.8", 24, "192.168.1.255"},
                                                     {"192.168.1.7", 24, "192.168.1.255"}}));
}

}  // namespace
}  // namespace nettest
