// The private list of a forward lookup, over resolver records made here:
// repeated addresses (the scope not compared) and the result orders.
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "lookup_list.h"
#include "net_env.h"

namespace nettest {
namespace {

using namespace resolve;

// A chain of resolver records.
class Records {
public:
    Records& v4(const char* text) {
        auto& sa = storage_.emplace_back();
        sa.sa4.sin_family = AF_INET;
        inet_pton(AF_INET, text, &sa.sa4.sin_addr);
        return add(AF_INET, sa, sizeof(sockaddr_in));
    }
    Records& v6(const char* text, ULONG scope = 0) {
        auto& sa = storage_.emplace_back();
        sa.sa6.sin6_family = AF_INET6;
        inet_pton(AF_INET6, text, &sa.sa6.sin6_addr);
        sa.sa6.sin6_scope_id = scope;
        return add(AF_INET6, sa, sizeof(sockaddr_in6));
    }
    Records& other() {
        auto& sa = storage_.emplace_back();
        return add(AF_UNIX, sa, sizeof(sockaddr));
    }
    const addrinfo* head() {
        for (size_t i = 0; i + 1 < records_.size(); ++i) {
            records_[i].ai_next = &records_[i + 1];
        }
        return records_.empty() ? nullptr : &records_.front();
    }

private:
    Records& add(int family, SOCKETADDRESS& sa, size_t len) {
        addrinfo& r = records_.emplace_back();
        r.ai_family = family;
        r.ai_addr = &sa.sa;
        r.ai_addrlen = len;
        return *this;
    }
    std::deque<SOCKETADDRESS> storage_;
    std::deque<addrinfo> records_;
};

std::string text(const Resolved& e) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(e.family, e.bytes, buf, sizeof buf);
    return e.scope != 0 ? std::string(buf) + "%" + std::to_string(e.scope) : buf;
}

TEST(LookupList, RepeatedAddressesAreLeftOut) {
    Records r;
    // Each address comes once per socket type, as getaddrinfo gives it.
    r.v4("10.0.0.1").v4("10.0.0.1").v6("fe80::1", 3).other().v4("10.0.0.2").v6("fe80::1", 4)
        .v4("10.0.0.1").v6("fe80::2", 3).v6("::ffff:10.0.0.2");
    ResolvedList list;
    ASSERT_TRUE(collect(r.head(), list));
    std::vector<std::string> kept;
    for (const Resolved& e : list.entries) {
        kept.push_back(text(e));
    }
    // The first record's scope stays; a mapped address is not the IPv4 one.
    EXPECT_EQ(kept, (std::vector<std::string>{"10.0.0.1", "fe80::1%3", "10.0.0.2", "fe80::2%3",
                                              "::ffff:10.0.0.2"}));
    EXPECT_EQ(list.count4, 2);
    EXPECT_EQ(list.count6, 3);

    ResolvedList empty;
    EXPECT_TRUE(collect(nullptr, empty));
    EXPECT_TRUE(empty.entries.empty());
}

TEST(LookupList, ResultOrders) {
    Records r;
    r.v4("10.0.0.1").v6("2001:db8::1").v4("10.0.0.2").v6("2001:db8::2");
    ResolvedList list;
    ASSERT_TRUE(collect(r.head(), list));
    struct Case {
        int characteristics;
        std::vector<jsize> order;  // the result index of each kept entry
    } cases[] = {
        {1 | 2 | 8, {2, 0, 3, 1}},
        {1 | 2 | 4, {0, 2, 1, 3}},
        {1 | 2, {0, 1, 2, 3}},
        {1 | 2 | 4 | 8, {2, 0, 3, 1}},  // 8 wins
        {0, {0, 1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characteristics);
        EXPECT_EQ(resultOrder(list, c.characteristics), c.order);
    }
}

}  // namespace
}  // namespace nettest
