/*
 * Gives the natives under test a controlled Java and Windows surroundings: declared classes,
 * temporary registry values and made-up address tables. The classes are declared in the Vm first,
 * and then the init natives run on them. For the tables, a test fills the fixture vectors, and the
 * table functions copy them into heap blocks recorded in one shared set. The replaced FreeMibTable
 * looks each pointer up in that set, which shows how many blocks are still unfreed. A
 * FixtureTables object has to be alive while such tables are freed, since it installs that
 * replacement.
 */
#include "net2_support.h"

#include <cstdlib>
#include <cstring>
#include <set>

#include "entry_points.h"

extern "C" {
JNIEXPORT void JNICALL Java_java_net_NetworkInterface_init(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_zeph_net_dns_ResolverConfigurationImpl_init0(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_initFirst(JNIEnv*,
                                                                                      jclass,
                                                                                      jclass);
}

namespace nettest {

using jnienv::L;
using jnienv::V;
using jnienv::Vm;

void declareInterfaceAndConfigClasses(Vm& vm) {
    // This class is declared together with all the others below, so finding it means the work was
    // done by an earlier call.
    if (vm.isDeclared("java/net/InterfaceAddress")) {
        return;
    }
    vm.declareClass("java/net/NetworkInterface")
        .field("name", "Ljava/lang/String;")
        .field("displayName", "Ljava/lang/String;")
        .field("index", "I")
        .field("addrs", "[Ljava/net/InetAddress;")
        .field("bindings", "[Ljava/net/InterfaceAddress;")
        .field("childs", "[Ljava/net/NetworkInterface;")
        .constructor("()V");
    vm.declareClass("java/net/InterfaceAddress")
        .field("address", "Ljava/net/InetAddress;")
        .field("broadcast", "Ljava/net/Inet4Address;")
        .field("maskLength", "S")
        .constructor("()V");

    vm.declareClass("zeph/net/dns/ResolverConfigurationImpl")
        .staticField("os_searchlist", "Ljava/lang/String;")
        .staticField("os_nameservers", "Ljava/lang/String;");

    // Declared ahead of InetSocketAddress, which names it as its superclass.
    vm.declareClass("java/net/SocketAddress");
    vm.declareClass("java/net/InetSocketAddress", "java/net/SocketAddress")
        .field("hostname", "Ljava/lang/String;")
        .field("port", "I")
        .staticMethod("createUnresolved", "(Ljava/lang/String;I)Ljava/net/InetSocketAddress;",
                      [](JNIEnv* env, jobject, const jvalue* args) {
                          Vm& v = Vm::of(env);
                          // Ports 0 to 65535 are accepted. 65536 or -1 leaves an exception pending
                          // and returns null, which lets a test drive a native through a failing
                          // Java call.
                          if (args[1].i < 0 || args[1].i > 0xFFFF) {
                              v.throwNew("java/lang/IllegalArgumentException", "port out of range");
                              return L(nullptr);
                          }
                          jobject isa = v.newObject("java/net/InetSocketAddress");
                          v.set<jobject>(isa, "hostname", args[0].l);
                          v.set<jint>(isa, "port", args[1].i);
                          return L(isa);
                      });
    vm.declareClass("java/net/Proxy$Type").field("name", "Ljava/lang/String;")
        .staticField("HTTP", "Ljava/net/Proxy$Type;")
        .staticField("SOCKS", "Ljava/net/Proxy$Type;");
    vm.declareClass("java/net/Proxy")
        .field("type", "Ljava/net/Proxy$Type;")
        .field("sa", "Ljava/net/SocketAddress;")
        .staticField("NO_PROXY", "Ljava/net/Proxy;")
        .constructor("(Ljava/net/Proxy$Type;Ljava/net/SocketAddress;)V",
                     [](JNIEnv* env, jobject self, const jvalue* args) {
                         Vm& v = Vm::of(env);
                         v.set<jobject>(self, "type", args[0].l);
                         v.set<jobject>(self, "sa", args[1].l);
                         return V();
                     });
    // Makes the two constants of the Type class. Each field has the same text as the object's
    // name, so a test can tell the types apart by reading it.
    for (const char* name : {"HTTP", "SOCKS"}) {
        jobject type = vm.newObject("java/net/Proxy$Type");
        vm.set(type, "name", name);
        // The reference from newObject is local and ends with its frame. The global one stays
        // valid for tests that run later in the same Vm.
        vm.setStaticField("java/net/Proxy$Type", name, L(vm.env()->NewGlobalRef(type)));
    }
    vm.declareClass("zeph/net/spi/DefaultProxySelector");

    vm.declareClass("zeph/net/www/protocol/http/ntlm/NTLMAuthSequence")
        .field("ctxHandle", "J")
        .field("crdHandle", "J");
    vm.declareClass("zeph/net/www/protocol/http/ntlm/NTLMAuthSequence$Status")
        .field("sequenceComplete", "Z");
    vm.declareClass("zeph/net/www/protocol/http/ntlm/NTLMAuthentication");

    // The init natives run last because they are handed classes that have to be declared by then.
    JNIEnv* env = vm.env();
    Java_java_net_NetworkInterface_init(env, vm.findClass("java/net/NetworkInterface"));
    Java_zeph_net_dns_ResolverConfigurationImpl_init0(
        env, vm.findClass("zeph/net/dns/ResolverConfigurationImpl"));
    Java_zeph_net_www_protocol_http_ntlm_NTLMAuthSequence_initFirst(
        env, vm.findClass("zeph/net/www/protocol/http/ntlm/NTLMAuthSequence"),
        vm.findClass("zeph/net/www/protocol/http/ntlm/NTLMAuthSequence$Status"));
}

bool inNet2Namespace() {
    return GetEnvironmentVariableA("VORN_NET2_NETNS", nullptr, 0) != 0;
}

namespace {

// Widens each byte by itself, which is right for ASCII only: a multi-byte UTF-8 character would
// become several wrong ones. Key and value names must therefore be ASCII.
std::wstring wide(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

}  // namespace

// Through the wide forms, so that the bytes are stored as given: a string
// value as UTF-16, whatever the ANSI code page.
RegistryValue::RegistryValue(HKEY root, std::string key, std::string name, DWORD type,
                             const std::vector<BYTE>& data)
    : root_(root), key_(std::move(key)), name_(std::move(name)) {
    HKEY k = nullptr;
    // Opens the key or creates it if absent. On failure ok_ stays false, which a test can check
    // through ok().
    if (RegCreateKeyExW(root_, wide(key_).c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    DWORD size = 0;
    // The first query has no buffer and yields only the type and size, and the second fetches the
    // bytes. If the value does not exist, had_ stays false and the destructor deletes the value
    // instead of restoring it.
    if (RegQueryValueExW(k, wide(name_).c_str(), nullptr, &oldType_, nullptr, &size) == ERROR_SUCCESS) {
        old_.resize(size);
        had_ = RegQueryValueExW(k, wide(name_).c_str(), nullptr, &oldType_, old_.data(), &size) ==
               ERROR_SUCCESS;
    }
    // The size is in bytes, and for a string it includes the terminator that regString adds.
    ok_ = RegSetValueExW(k, wide(name_).c_str(), 0, type, data.data(),
                         static_cast<DWORD>(data.size())) == ERROR_SUCCESS;
    RegCloseKey(k);
}

RegistryValue::~RegistryValue() {
    HKEY k = nullptr;
    if (RegOpenKeyExW(root_, wide(key_).c_str(), 0, KEY_WRITE, &k) != ERROR_SUCCESS) {
        return;
    }
    // The old type goes back with the old bytes: a REG_DWORD overwritten by a REG_SZ becomes a
    // REG_DWORD again.
    if (had_) {
        RegSetValueExW(k, wide(name_).c_str(), 0, oldType_, old_.data(),
                       static_cast<DWORD>(old_.size()));
    } else {
        RegDeleteValueW(k, wide(name_).c_str());
    }
    RegCloseKey(k);
}

std::vector<BYTE> regString(const std::string& text) {
    std::vector<BYTE> data;
    // Each UTF-16 unit is stored low byte first, as Windows keeps it. "A" gives 41 00, and with
    // the two closing zero bytes the result is 41 00 00 00.
    for (char16_t unit : jnienv::utf8ToUtf16(text)) {
        data.push_back(static_cast<BYTE>(unit & 0xFF));
        data.push_back(static_cast<BYTE>(unit >> 8));
    }
    data.push_back(0);
    data.push_back(0);
    return data;
}

namespace {

// Holds the fixture blocks not yet freed. hand() and tableOf() add to it, and countingFreeMibTable
// and the FixtureTables destructor take away.
std::set<void*>& handedOut() {
    static std::set<void*> blocks;
    return blocks;
}

using FreeMibTableFn = decltype(::FreeMibTable);
// The function that was in the entry before the replacement. It may be null, so it is checked
// before the call.
FreeMibTableFn* realFreeMibTable = nullptr;

VOID WINAPI countingFreeMibTable(PVOID memory) {
    // erase returns 1 for a block made here, which came from calloc and must go back through
    // std::free. Other pointers belong to the system's allocator and are passed on to its
    // function.
    if (handedOut().erase(memory) != 0) {
        std::free(memory);
    } else if (realFreeMibTable != nullptr) {
        realFreeMibTable(memory);
    }
}

}  // namespace

FixtureTables::FixtureTables() {
    // Saved before the entry is replaced, because countingFreeMibTable forwards to it. Keep only
    // one FixtureTables alive at a time: a second would save countingFreeMibTable itself as the
    // function to forward to.
    realFreeMibTable = winapi::ipHelper.FreeMibTable.get();
    winapi::ipHelper.FreeMibTable.set(&countingFreeMibTable);
}

FixtureTables::~FixtureTables() {
    winapi::ipHelper.FreeMibTable.set(realFreeMibTable);
    // Frees what the code under test left behind, so the next test starts counting from zero. A
    // test that checks for leaks has to call outstanding() before this object ends.
    for (void* p : handedOut()) {
        std::free(p);
    }
    handedOut().clear();
}

void* FixtureTables::hand(const void* data, size_t size) {
    void* block = std::calloc(1, size);
    std::memcpy(block, data, size);
    handedOut().insert(block);
    return block;
}

// Includes the tables made by the fixture table functions, not just the blocks from hand(), since
// both are recorded in the same set.
int FixtureTables::outstanding() const { return static_cast<int>(handedOut().size()); }

namespace {

SOCKADDR_INET socketAddress(const char* text, ULONG scope) {
    SOCKADDR_INET sa{};
    // IPv4 is tried first, and text that is not a dotted quad falls through to IPv6. The scope is
    // used for IPv6 only.
    if (inet_pton(AF_INET, text, &sa.Ipv4.sin_addr) == 1) {
        sa.si_family = AF_INET;
    } else {
        // Text that is neither form is reported as a test failure, but a row is still built with
        // the family AF_INET6.
        EXPECT_EQ(inet_pton(AF_INET6, text, &sa.Ipv6.sin6_addr), 1) << text;
        sa.si_family = AF_INET6;
        sa.Ipv6.sin6_scope_id = scope;
    }
    return sa;
}

template <typename Table, typename Row>
void* tableOf(const std::vector<Row>& rows) {
    // The system's tables end in an array declared with one element, so the size is the array's
    // offset plus the real rows: three rows take offset + 3 * sizeof(Row). An empty list still
    // reserves one row, while NumEntries says 0.
    size_t size = offsetof(Table, Table) + sizeof(Row) * (rows.empty() ? 1 : rows.size());
    auto* table = static_cast<Table*>(std::calloc(1, size));
    table->NumEntries = static_cast<ULONG>(rows.size());
    if (!rows.empty()) {
        std::memcpy(table->Table, rows.data(), sizeof(Row) * rows.size());
    }
    // Without this entry the replaced FreeMibTable would take the block for one of the system's.
    handedOut().insert(table);
    return table;
}

}  // namespace

MIB_UNICASTIPADDRESS_ROW unicastRow(NET_LUID luid, NET_IFINDEX index, const char* address,
                                    UINT8 prefix, NL_DAD_STATE dad, ULONG scope) {
    // Starts zeroed, so the fields not set below read as 0.
    MIB_UNICASTIPADDRESS_ROW row{};
    row.Address = socketAddress(address, scope);
    row.InterfaceLuid = luid;
    row.InterfaceIndex = index;
    row.OnLinkPrefixLength = prefix;
    row.DadState = dad;
    return row;
}

MIB_ANYCASTIPADDRESS_ROW anycastRow(NET_LUID luid, NET_IFINDEX index, const char* address) {
    MIB_ANYCASTIPADDRESS_ROW row{};
    // An anycast row takes no scope from the caller, so its IPv6 addresses have scope 0.
    row.Address = socketAddress(address, 0);
    row.InterfaceLuid = luid;
    row.InterfaceIndex = index;
    return row;
}

// Read anew at each table call, so a change shows in the next table but not in those already
// handed out. The rows stay until a test replaces them.
std::vector<MIB_UNICASTIPADDRESS_ROW> fixtureUnicast;
std::vector<MIB_ANYCASTIPADDRESS_ROW> fixtureAnycast;
ADDRESS_FAMILY lastTableFamily = 0;

DWORD WINAPI fixtureUnicastTable(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table) {
    // The family is recorded, not applied: a call for AF_INET still gets the IPv6 rows. Tests
    // check the request through lastTableFamily.
    lastTableFamily = family;
    *table = static_cast<PMIB_UNICASTIPADDRESS_TABLE>(
        tableOf<MIB_UNICASTIPADDRESS_TABLE>(fixtureUnicast));
    return NO_ERROR;
}

DWORD WINAPI fixtureAnycastTable(ADDRESS_FAMILY family, PMIB_ANYCASTIPADDRESS_TABLE* table) {
    lastTableFamily = family;
    *table = static_cast<PMIB_ANYCASTIPADDRESS_TABLE>(
        tableOf<MIB_ANYCASTIPADDRESS_TABLE>(fixtureAnycast));
    return NO_ERROR;
}

std::string systemText(DWORD code) {
    char* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address through the buffer
    // argument, hence the cast of &text. IGNORE_INSERTS leaves marks such as %1 as they are, since
    // no arguments are given.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // Copied before LocalFree releases the system's buffer.
    std::string result = n != 0 ? std::string(text, n) : "";
    if (text != nullptr) {
        LocalFree(text);
    }
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) {
        result.pop_back();
    }
    return result.empty() ? "error " + std::to_string(code) : result;
}

std::string addressText(Vm& vm, jobject inetAddress) {
    if (inetAddress == nullptr) {
        return "null";
    }
    char text[INET6_ADDRSTRLEN] = {};
    // The class decides where the address is kept: 16 bytes in holder6 for IPv6, one int in holder
    // for IPv4.
    if (vm.isInstanceOf(inetAddress, "java/net/Inet6Address")) {
        jobject holder6 = vm.get<jobject>(inetAddress, "holder6");
        auto bytes = vm.elements<jbyte>(vm.get<jbyteArray>(holder6, "ipaddress"));
        inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
        std::string result = text;
        int scope = vm.get<jint>(holder6, "scope_id");
        // A scope of 3 gives "fe80::1%3". Scope 0 means none and adds nothing.
        if (scope != 0) {
            result += "%" + std::to_string(scope);
        }
        return result;
    }
    jobject holder = vm.get<jobject>(inetAddress, "holder");
    uint32_t address = htonl(static_cast<uint32_t>(vm.get<jint>(holder, "address")));
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

}  // namespace nettest
