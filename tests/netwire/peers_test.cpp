// Address and allow-list rules without sockets, so that IPv6 cases run
// wherever the tests do.

#include <gtest/gtest.h>

#include "allowlist.h"
#include "endpoint.h"

namespace {

// A text that does not parse counts as a non-fatal failure and the default address is still
// returned, so one bad row in a table is reported under its trace and the rows after it still run.
netwire::md::Address address(const char* text) {
    netwire::md::Address a;
    EXPECT_TRUE(netwire::md::parseNumeric(text, a)) << text;
    return a;
}

TEST(Endpoint, SplitsHostAndPort) {
    struct Case {
        const char* text;
        const char* host;
        int port;
    };
    // A bare number is a port with an empty host, and a missing port counts as 0. The brackets
    // around an IPv6 host are taken off, while the zone after the percent sign stays part of the
    // host.
    const Case cases[] = {
        {nullptr, "", 0},          {"", "", 0},
        {"0", "", 0},              {"8000", "", 8000},
        {":8000", "", 8000},       {"localhost:", "localhost", 0},
        {"*:65535", "*", 65535},   {"10.1.2.3:7", "10.1.2.3", 7},
        {"[::1]:9", "::1", 9},     {"[fe80::1%2]:", "fe80::1%2", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        netwire::Endpoint e;
        std::string error;
        ASSERT_TRUE(netwire::parseEndpoint(c.text, e, error)) << error;
        EXPECT_EQ(e.host, c.host);
        EXPECT_EQ(e.port, c.port);
    }
}

TEST(Endpoint, RefusesWhatIsNotHostAndPort) {
    // 65536 is one past the largest port. "::1:80" is refused because, without brackets, the last
    // colon could belong to the address. Empty brackets are an error although an empty host before
    // a colon is not.
    const char* cases[] = {"65536", "-1", "12a", "host:port", "::1", "::1:80", "[::1]", "[::1]80", "[]:1",
                           "123456", " 80"};
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        netwire::Endpoint e;
        std::string error;
        EXPECT_FALSE(netwire::parseEndpoint(text, e, error));
        EXPECT_NE(error.find(text), std::string::npos) << error;
    }
}

TEST(AllowList, MatchesAddressesAndPrefixes) {
    struct Case {
        const char* allow;
        const char* peer;
        bool allowed;
    };
    const Case cases[] = {
        {"*", "203.0.113.9", true},
        {"*", "2001:db8::1", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"10.1.0.0/16", "10.1.255.255", true},
        {"10.1.0.0/16", "10.2.0.0", false},
        {"10.1.2.3/16", "10.1.9.9", true},  // host bits of the entry do not matter
        {"192.168.4.0/23", "192.168.5.200", true},
        {"192.168.4.0/23", "192.168.6.1", false},
        {"1.2.3.4/31", "1.2.3.5", true},
        {"1.2.3.4/31", "1.2.3.6", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"0.0.0.0/0", "::1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"fe80::/10", "febf::1", true},
        {"fe80::/10", "fec0::1", false},
        {"[2001:db8::]/32", "2001:db8:ffff::1", true},
        {"2001:db8::/32", "2001:db9::1", false},
        // A dual-stack listener sees IPv4 peers as mapped IPv6 addresses.
        {"127.0.0.1", "::ffff:127.0.0.1", true},
        {"10.0.0.0/8", "::ffff:10.9.8.7", true},
        {"::ffff:10.0.0.0/104", "10.200.0.1", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"10.0.0.1+10.0.0.2+::1", "10.0.0.2", true},
        {"10.0.0.1+10.0.0.2+::1", "10.0.0.3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.allow) + " / " + c.peer);
        netwire::AllowList list;
        std::string error;
        ASSERT_TRUE(list.parse(c.allow, error)) << error;
        EXPECT_EQ(list.allows(address(c.peer)), c.allowed);
    }
}

TEST(AllowList, AFailedParseKeepsThePreviousList) {
    netwire::AllowList list;
    std::string error;
    ASSERT_TRUE(list.parse("10.0.0.0/8", error));
    // The first entry is good and the trailing plus adds an empty one. The two checks after it
    // tell a kept list from one that was emptied and from one that lets everybody in.
    EXPECT_FALSE(list.parse("10.0.0.0/8+", error));
    EXPECT_NE(error.find("empty entry"), std::string::npos) << error;
    EXPECT_TRUE(list.allows(address("10.3.3.3")));
    EXPECT_FALSE(list.allows(address("127.0.0.1")));
}

}  // namespace
