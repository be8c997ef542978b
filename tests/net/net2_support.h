// What the interface, DNS, proxy and NTLM tests share: the Java classes of
// those natives, registry values of the test's Wine prefix, and fixture
// tables handed out through replaced IP helper entries.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <string>
#include <vector>

#include "net_env.h"

namespace nettest {

// Declares the classes once in the main Vm and runs their init natives.
void declareInterfaceAndConfigClasses(jnienv::Vm& vm);

// True when net2_netns.sh runs the program (in its namespace, with its
// interfaces).
bool inNet2Namespace();
// Skips the test (with the reason) unless net2_netns.sh runs the program.
#define NET2_REQUIRE_NAMESPACE()                                                              \
    do {                                                                                      \
        if (!::nettest::inNet2Namespace()) {                                                  \
            GTEST_SKIP() << "runs in the private network namespace of ctest net2_test_netns"; \
        }                                                                                     \
        ASSERT_TRUE(::nettest::inPrivateNetworkNamespace()) << "no private network namespace"; \
    } while (0)

// A registry value set for the life of the object; the old one comes back.
class RegistryValue {
public:
    RegistryValue(HKEY root, std::string key, std::string name, DWORD type,
                  const std::vector<BYTE>& data);
    ~RegistryValue();
    RegistryValue(const RegistryValue&) = delete;
    RegistryValue& operator=(const RegistryValue&) = delete;
    bool ok() const { return ok_; }

private:
    HKEY root_;
    std::string key_;
    std::string name_;
    bool ok_ = false;
    bool had_ = false;
    DWORD oldType_ = 0;
    std::vector<BYTE> old_;
};

// A REG_SZ value's bytes (UTF-16, terminated) for UTF-8 text.
std::vector<BYTE> regString(const std::string& text);

// Tables that the fixture entries hand out.  Freed through the replaced
// FreeMibTable, which counts what it frees.
class FixtureTables {
public:
    FixtureTables();
    ~FixtureTables();
    FixtureTables(const FixtureTables&) = delete;
    FixtureTables& operator=(const FixtureTables&) = delete;

    // Copies into a block of its own, as the system would allocate one.
    void* hand(const void* data, size_t size);
    // Blocks handed out and not yet freed.
    int outstanding() const;
};

MIB_UNICASTIPADDRESS_ROW unicastRow(NET_LUID luid, NET_IFINDEX index, const char* address,
                                    UINT8 prefix, NL_DAD_STATE dad = IpDadStatePreferred,
                                    ULONG scope = 0);
MIB_ANYCASTIPADDRESS_ROW anycastRow(NET_LUID luid, NET_IFINDEX index, const char* address);

// Tables set by a test, returned by the fixture entries.
extern std::vector<MIB_UNICASTIPADDRESS_ROW> fixtureUnicast;
extern std::vector<MIB_ANYCASTIPADDRESS_ROW> fixtureAnycast;
DWORD WINAPI fixtureUnicastTable(ADDRESS_FAMILY family, PMIB_UNICASTIPADDRESS_TABLE* table);
DWORD WINAPI fixtureAnycastTable(ADDRESS_FAMILY family, PMIB_ANYCASTIPADDRESS_TABLE* table);
// The family the last fixture table call was asked for.
extern ADDRESS_FAMILY lastTableFamily;

std::string addressText(jnienv::Vm& vm, jobject inetAddress);

// The system's text for an error code without its line break, or "error <code>".
std::string systemText(DWORD code);

}  // namespace nettest
