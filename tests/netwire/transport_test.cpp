// The transport through its operation table, with the debugger played by
// the wire client library in the same process.  Loopback only.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dremTransport.h"
#include "dremwire/connection.h"
#include "handshake.h"
#include "library.h"

namespace {

using dremwire::Millis;
using Clock = std::chrono::steady_clock;

// Uses the steady clock, which setting the system time does not move. The cast rounds down, so
// 399.9 ms counts as 399 and a lower bound is not met through rounding.
long long millisSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The agent's allocator stand-in: counts what is live and can refuse.
std::atomic<long> liveBlocks{0};
// The largest jint, so no request is refused unless a test lowers it. ReadRejectsBadLengths does
// that, and TearDown puts it back.
std::atomic<jint> allocLimit{0x7fffffff};

// A size of 0 or less still gets one byte, so that null can only mean a refusal. Just the
// successful allocations are counted.
void* JNICALL testAlloc(jint size) {
    if (size > allocLimit.load()) return nullptr;
    void* p = std::malloc(size > 0 ? static_cast<std::size_t>(size) : 1);
    if (p) ++liveBlocks;
    return p;
}

// Null is allowed and not counted, which the tests rely on: they pass on the data of a packet
// without checking whether it had any.
void JNICALL testFree(void* p) {
    if (p) --liveBlocks;
    std::free(p);
}

dremTransportCallback callbacks{testAlloc, testFree};

// One environment per interface version for the whole program, as the agent
// keeps one for the whole process.
dremTransportEnv* environment(jint version) {
    static auto* envs = new std::map<jint, dremTransportEnv*>;  // alive until the very end
    // A reference to the map's slot, so OnLoad stores the environment straight into it and later
    // calls find it there. After a failure the slot is still null, the caller gets null, and the
    // next call tries again.
    auto& env = (*envs)[version];
    if (!env) {
        EXPECT_EQ(dremTransport_OnLoad(nullptr, &callbacks, version, &env), JNI_OK);
    }
    return env;
}

// The text belongs to the caller and goes back through the same callbacks, or TearDown would count
// it as lost. It has to be asked for on the thread that saw the failure, since errors are kept per
// thread.
std::string lastError(dremTransportEnv* env) {
    char* text = nullptr;
    if (env->GetLastError(&text) != DREMTRANSPORT_ERROR_NONE || !text) return "<none>";
    std::string s = text;
    callbacks.free(text);
    return s;
}

std::uint16_t portOf(const std::string& address) {
    return static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// The environment is shared by the whole program, so a test has to begin without a connection, a
// listener or an allow list from the one before. SetUp and TearDown see to that between them.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        env = environment(DREMTRANSPORT_VERSION_1_1);
        ASSERT_NE(env, nullptr);
        // A null configuration drops an allow list that an earlier test may have left, which would
        // otherwise decide who can connect here.
        ASSERT_EQ(env->SetConfiguration(nullptr), DREMTRANSPORT_ERROR_NONE);
        baseline = liveBlocks.load();
    }

    void TearDown() override {
        // The results are ignored, since many tests have closed and stopped already. Both calls
        // come before the count is compared.
        env->Close();
        env->StopListening();
        allocLimit = 0x7fffffff;
        EXPECT_EQ(liveBlocks.load(), baseline) << "memory handed out through the callbacks was not all returned";
    }

    // Starts listening and returns the actual address.
    std::string listen(const char* address = "0") {
        // The transport allocates the actual address through the callbacks; it is copied and given
        // back at once, so callers have nothing to free.
        char* actual = nullptr;
        dremTransportError rc = env->StartListening(address, &actual);
        EXPECT_EQ(rc, DREMTRANSPORT_ERROR_NONE) << lastError(env);
        if (!actual) return {};
        std::string s = actual;
        callbacks.free(actual);
        return s;
    }

    // Accept blocks, so it runs on a thread of its own while the test plays the peer. The error
    // text is fetched on that thread, as another one would not see it. acceptError may be read
    // only after get() on the future, which orders the write before the read.
    std::future<dremTransportError> acceptAsync(jlong acceptTimeout, jlong handshakeTimeout = 0) {
        return std::async(std::launch::async, [=, this] {
            dremTransportError rc = env->Accept(acceptTimeout, handshakeTimeout);
            if (rc != DREMTRANSPORT_ERROR_NONE) acceptError = lastError(env);
            return rc;
        });
    }

    // A connected transport and debugger.
    void connectPair(dremwire::Connection& debugger) {
        // Connecting includes the handshake, which takes an Accept on the other side, so the
        // accept is started first and on another thread. Listening stops at the end because
        // StartListening is refused while a listener exists, and many tests call this in a loop.
        std::uint16_t port = portOf(listen());
        auto accepted = acceptAsync(10000);
        ASSERT_TRUE(debugger.connect("127.0.0.1", port).ok());
        ASSERT_EQ(accepted.get(), DREMTRANSPORT_ERROR_NONE) << acceptError;
        ASSERT_EQ(env->StopListening(), DREMTRANSPORT_ERROR_NONE);
    }

    // Ends an accept still under way when a test leaves early, so that its
    // future does not wait forever.  Declared after the future.
    struct StopsListening {
        dremTransportEnv* env;
        ~StopsListening() { env->StopListening(); }
    };

    dremTransportEnv* env = nullptr;
    long baseline = 0;
    std::string acceptError;
};

TEST(TransportLoad, NegotiatesTheTwoVersionsOnly) {
    struct Case {
        jint version;
        jint expected;
    };
    const Case cases[] = {
        {DREMTRANSPORT_VERSION_1_1, JNI_OK},
        {DREMTRANSPORT_VERSION_1_0, JNI_OK},
        {0x00010002, JNI_EVERSION},
        {0x00020000, JNI_EVERSION},
        {0, JNI_EVERSION},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.version);
        // Accepted versions go through environment(), so that the program keeps to one environment
        // per version. For the others the pointer must also stay null.
        if (c.expected == JNI_OK) {
            EXPECT_NE(environment(c.version), nullptr);
        } else {
            dremTransportEnv* env = nullptr;
            EXPECT_EQ(dremTransport_OnLoad(nullptr, &callbacks, c.version, &env), c.expected);
            EXPECT_EQ(env, nullptr);
        }
    }
    dremTransportEnv* env = nullptr;
    EXPECT_EQ(dremTransport_OnLoad(nullptr, nullptr, DREMTRANSPORT_VERSION_1_1, &env), JNI_ERR);
}

TEST(TransportLoad, TheEntryIsFoundByNameInTheLibraryFile) {
    std::string error;
    void* entry = netwiretest::findExport(netwiretest::transportLibraryPath(), "dremTransport_OnLoad", error);
    ASSERT_NE(entry, nullptr) << netwiretest::transportLibraryPath() << ": " << error;
    auto onLoad = reinterpret_cast<dremTransport_OnLoad_t>(entry);
    dremTransportEnv* env = nullptr;
    // A version that is refused is enough to show that the address found is callable and is the
    // right function, and no further environment comes of it.
    EXPECT_EQ(onLoad(nullptr, &callbacks, 0x00030000, &env), JNI_EVERSION);
}

TEST(TransportLoad, SetConfigurationOnlyInVersion1_1) {
    dremTransportConfiguration config{"127.0.0.1", nullptr};
    dremTransportEnv* old = environment(DREMTRANSPORT_VERSION_1_0);
    // The environment made for the older version has the operation in its table but must refuse
    // it, with a text that names the version it needs.
    EXPECT_NE(old->SetConfiguration(&config), DREMTRANSPORT_ERROR_NONE);
    EXPECT_NE(lastError(old).find("1.1"), std::string::npos);
    dremTransportEnv* current = environment(DREMTRANSPORT_VERSION_1_1);
    EXPECT_EQ(current->SetConfiguration(&config), DREMTRANSPORT_ERROR_NONE);
    EXPECT_EQ(current->SetConfiguration(nullptr), DREMTRANSPORT_ERROR_NONE);
}

TEST_F(TransportTest, CapabilitiesOfferEveryTimeout) {
    dremTransportCapabilities caps{};
    ASSERT_EQ(env->GetCapabilities(&caps), DREMTRANSPORT_ERROR_NONE);
    EXPECT_TRUE(caps.can_timeout_attach);
    EXPECT_TRUE(caps.can_timeout_accept);
    EXPECT_TRUE(caps.can_timeout_handshake);
}

TEST_F(TransportTest, ListensWhereTheAddressSaysAndReturnsHostAndPort) {
    struct Case {
        const char* address;
        const char* expectedHost;  // the actual address up to the port
        const char* connectTo = "127.0.0.1";
    };
    // The port asked for is 0 or left out, so the system picks one and the result must name it.
    // "*" is expected back as "*", and the two cases for it that end in :0 connect once over IPv4
    // and once over ::1, so one listener has to serve both families.
    const Case cases[] = {
        {"0", "127.0.0.1:"},            // no host: loopback only
        {"", "127.0.0.1:"},
        {":0", "127.0.0.1:"},
        {"127.0.0.1:0", "127.0.0.1:"},
        {"*:0", "*:"},                  // every interface
        {"*:", "*:"},
        {"[::1]:0", "[::1]:", "::1"},
        {"*:0", "*:", "::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::string actual = listen(c.address);
        ASSERT_EQ(actual.rfind(c.expectedHost, 0), 0u) << actual;
        std::uint16_t port = portOf(actual);
        EXPECT_NE(port, 0);
        auto accepted = acceptAsync(10000);
        dremwire::Connection debugger;
        dremwire::Status connected = debugger.connect(c.connectTo, port);
        EXPECT_TRUE(connected.ok()) << connected.message;
        EXPECT_EQ(accepted.get(), DREMTRANSPORT_ERROR_NONE) << acceptError;
        EXPECT_TRUE(env->IsOpen());
        // Both are needed before the next case: a second StartListening while one is active would
        // be refused.
        env->Close();
        env->StopListening();
        EXPECT_FALSE(env->IsOpen());
    }
}

TEST_F(TransportTest, ListensOnAChosenPort) {
    // Lets the system pick a free port first and then asks for that same number, which avoids a
    // fixed port that something else on the machine may hold.
    std::uint16_t port = portOf(listen());
    env->StopListening();
    std::string actual = listen(std::to_string(port).c_str());
    EXPECT_EQ(actual, "127.0.0.1:" + std::to_string(port));
}

TEST_F(TransportTest, RefusesMalformedAddressesWithATextNamingThem) {
    // Among them are a port above 65535, a port that is no number, an IPv6 address without
    // brackets, brackets that are not closed or are empty, and a colon too many. The text must
    // quote the address as given, and Attach must refuse the same list.
    const char* cases[] = {"abc", "70000", "127.0.0.1:x", "::1:5000", "[::1", "[]:0", "1:2:3"};
    for (const char* address : cases) {
        SCOPED_TRACE(address);
        char* actual = nullptr;
        EXPECT_EQ(env->StartListening(address, &actual), DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT);
        EXPECT_EQ(actual, nullptr);
        EXPECT_NE(lastError(env).find(address), std::string::npos);
        EXPECT_EQ(env->Attach(address, 0, 0), DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT);
    }
}

TEST_F(TransportTest, OperationsOutOfOrderAreIllegalState) {
    EXPECT_EQ(env->Accept(100, 0), DREMTRANSPORT_ERROR_ILLEGAL_STATE);
    EXPECT_NE(lastError(env).find("not listening"), std::string::npos);
    dremPacket packet{};
    EXPECT_EQ(env->ReadPacket(&packet), DREMTRANSPORT_ERROR_ILLEGAL_STATE);
    // 11 is the length of a bare header and so a valid packet. The refusal can then only come from
    // the missing connection, not from the packet.
    packet.type.cmd.len = 11;
    EXPECT_EQ(env->WritePacket(&packet), DREMTRANSPORT_ERROR_ILLEGAL_STATE);
    listen();
    char* second = nullptr;
    EXPECT_EQ(env->StartListening("0", &second), DREMTRANSPORT_ERROR_ILLEGAL_STATE);
    // Asked while listening, so that the negative timeout is what gets refused and not the missing
    // listener.
    EXPECT_EQ(env->Accept(-1, 0), DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT);
}

TEST_F(TransportTest, AcceptTimesOutWhenNobodyComes) {
    listen();
    EXPECT_EQ(env->Accept(200, 0), DREMTRANSPORT_ERROR_TIMEOUT);
    // The text must name the limit that ran out, the 200 ms passed above, so that whoever reads
    // the agent's message can tell which timeout it was.
    EXPECT_NE(lastError(env).find("no debugger connected within 200 ms"), std::string::npos);
    EXPECT_FALSE(env->IsOpen());
}

// Peers that connect but do not speak the handshake are dropped, and the
// listener keeps waiting for the real debugger.
TEST_F(TransportTest, AcceptRefusesAWrongHandshakeAndKeepsWaiting) {
    struct Case {
        const char* name;
        std::string bytes;  // what the stranger sends before it waits
        bool closeAfter;
    };
    // The first three are as long as the handshake or send enough to be judged at once. The silent
    // one can only be ended by the handshake timeout, and two close by themselves, one of them in
    // the middle of the text.
    const Case cases[] = {
        {"other protocol", "XXXX-Handshake", false},
        {"one byte off", "DREM-Handshakf", false},
        {"lower case", "drem-handshake", false},
        {"cut short", "DREM-Hand", true},
        {"silent", "", false},  // ended by the handshake timeout
        {"closes at once", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = portOf(listen());
        // The 500 ms bound a single peer's handshake, the 20 s the whole accept. The first must
        // run out well before the second for the accept to outlive a silent stranger.
        auto accepted = acceptAsync(20000, 500);
        dremwire::Connection stranger;
        // connectRaw opens the connection without the handshake, so the stranger alone decides
        // what is sent.
        ASSERT_TRUE(stranger.connectRaw("127.0.0.1", port).ok());
        if (!c.bytes.empty()) {
            ASSERT_TRUE(stranger.sendRaw({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}).ok());
        }
        if (c.closeAfter) {
            stranger.close();
        } else {
            dremwire::Status closed = stranger.waitClosed(Millis(10000));
            EXPECT_TRUE(closed.ok()) << "the stranger was not disconnected: " << closed.message;
        }
        // Waiting for 0 ms just asks for the state: a timeout here means that Accept is still
        // running, which is what the test wants.
        EXPECT_EQ(accepted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "accept gave up after a stranger";
        dremwire::Connection debugger;
        EXPECT_TRUE(debugger.connect("127.0.0.1", port).ok());
        EXPECT_EQ(accepted.get(), DREMTRANSPORT_ERROR_NONE) << acceptError;
        env->Close();
        env->StopListening();
    }
}

TEST_F(TransportTest, AcceptTimeoutNamesTheLastRefusal) {
    std::uint16_t port = portOf(listen());
    // The stranger is refused at once, yet the accept goes on until its 1500 ms are over. The
    // reason for the refusal has to be remembered until then to appear in the timeout's text.
    auto accepted = acceptAsync(1500);
    dremwire::Connection stranger;
    ASSERT_TRUE(stranger.connectRaw("127.0.0.1", port).ok());
    std::string wrong = "XXXX-Handshake";
    ASSERT_TRUE(stranger.sendRaw({reinterpret_cast<const std::uint8_t*>(wrong.data()), wrong.size()}).ok());
    EXPECT_EQ(accepted.get(), DREMTRANSPORT_ERROR_TIMEOUT);
    EXPECT_NE(acceptError.find("last refused"), std::string::npos) << acceptError;
    EXPECT_NE(acceptError.find("XXXX-Handshake"), std::string::npos) << acceptError;
}

// Strangers that connect first and never finish their handshake do not keep
// the debugger behind them waiting; with a handshake limit far beyond the
// test's waits, the debugger is in while they are all still held.
TEST_F(TransportTest, StrangersInTheirHandshakeDoNotKeepADebuggerOut) {
    struct Case {
        const char* name;
        int strangers;
        std::string bytes;  // each stranger's, before it falls silent
        jlong handshakeTimeout;
    };
    // Four more than the number of peers the transport keeps in their handshake at one time, so
    // this case has to go over that limit.
    const int beyondKept = static_cast<int>(netwire::greetingPeersMax) + 4;
    const Case cases[] = {
        {"a silent peer, the agent's timeouts", 1, "", 0},
        {"a silent peer, a long limit", 1, "", 120000},
        {"a peer stopped mid-handshake", 1, "DREM-Hand", 120000},
        {"several silent peers", 5, "", 120000},
        {"more strangers than are kept in their handshake", beyondKept, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = portOf(listen());
        // The accept has no time limit of its own, so a test that leaves early would wait for its
        // future for good. The guard on the next line stops the listener first, as it is destroyed
        // before the future.
        auto accepted = acceptAsync(0, c.handshakeTimeout);
        StopsListening stop{env};
        std::vector<dremwire::Connection> strangers(static_cast<std::size_t>(c.strangers));
        for (auto& stranger : strangers) {
            ASSERT_TRUE(stranger.connectRaw("127.0.0.1", port).ok());
            if (!c.bytes.empty()) {
                ASSERT_TRUE(
                    stranger.sendRaw({reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()}).ok());
            }
        }
        dremwire::Connection debugger;
        // The 30 s lie between the handshake limits in use. Strangers held to the default limit
        // may time out within them, those with 120000 ms cannot, so in those cases the debugger
        // has to get in while they are still there.
        dremwire::Status connected = debugger.connect("127.0.0.1", port, Millis(30000));
        ASSERT_TRUE(connected.ok()) << connected.message;
        ASSERT_EQ(accepted.get(), DREMTRANSPORT_ERROR_NONE) << acceptError;
        env->StopListening();
        // The connection is the debugger's, not a stranger's.
        dremwire::Packet hello;
        // An id that only the debugger sends. Reading it through the transport shows whose
        // connection the accept returned.
        hello.id = 77;
        hello.commandSet = 1;
        hello.command = 1;
        ASSERT_TRUE(debugger.send(hello).ok());
        dremPacket packet{};
        ASSERT_EQ(env->ReadPacket(&packet), DREMTRANSPORT_ERROR_NONE) << lastError(env);
        EXPECT_EQ(packet.type.cmd.id, 77);
        for (auto& stranger : strangers) {
            // Checked before the Close below, so that the strangers must have been dropped by the
            // accept itself.
            EXPECT_TRUE(stranger.waitClosed(Millis(10000)).ok()) << "a stranger was kept after the accept";
        }
        env->Close();
    }
}

// An allowed peer that stays silent is dropped after the handshake limit
// (the default one when the agent passes 0), and the accept goes on
// waiting for the next peer.
TEST_F(TransportTest, ASilentPeerIsDroppedAfterTheHandshakeLimit) {
    struct Case {
        jlong handshakeTimeout;
        long long limitMs;
    };
    const Case cases[] = {
        {400, 400},
        {0, netwire::defaultHandshakeLimitMs},
    };
    // Names the peer's address in the allow list, so that being dropped here can only come from
    // its silence and not from who it is.
    dremTransportConfiguration config{"127.0.0.1", nullptr};
    ASSERT_EQ(env->SetConfiguration(&config), DREMTRANSPORT_ERROR_NONE) << lastError(env);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.handshakeTimeout);
        std::uint16_t port = portOf(listen());
        auto accepted = acceptAsync(0, c.handshakeTimeout);
        StopsListening stop{env};
        dremwire::Connection stranger;
        ASSERT_TRUE(stranger.connectRaw("127.0.0.1", port).ok());
        auto connected = Clock::now();
        // The limit plus 30 s is there just to end a test in which the peer is never dropped. The
        // value under test is the lower bound on held.
        dremwire::Status closed = stranger.waitClosed(Millis(c.limitMs + 30000));
        long long held = millisSince(connected);
        ASSERT_TRUE(closed.ok()) << "the silent peer was kept: " << closed.message;
        EXPECT_GE(held, c.limitMs) << "dropped before its limit";
        ASSERT_EQ(accepted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "accept gave up after the silent peer";
        dremwire::Connection debugger;
        ASSERT_TRUE(debugger.connect("127.0.0.1", port).ok());
        EXPECT_EQ(accepted.get(), DREMTRANSPORT_ERROR_NONE) << acceptError;
        env->Close();
        env->StopListening();
    }
}

TEST_F(TransportTest, AllowListDecidesWhoIsAccepted) {
    struct Case {
        const char* allow;
        bool accepted;  // for a peer at 127.0.0.1
        const char* listenOn = "0";
    };
    const Case cases[] = {
        {"*", true},
        {"127.0.0.1", true},
        {"127.0.0.0/8", true},
        {"127.0.0.2/31", false},
        {"192.168.7.1+127.0.0.1", true},
        {"10.0.0.0/8+192.168.0.0/16", false},
        {"::ffff:127.0.0.1", true},
        {"::1", false},
        {"localhost", true},
        {"0.0.0.0/0", true},
        // A listener on every interface may see the peer as ::ffff:127.0.0.1.
        {"127.0.0.1", true, "*:0"},
        {"10.0.0.0/8", false, "*:0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.allow) + " on " + c.listenOn);
        dremTransportConfiguration config{c.allow, nullptr};
        ASSERT_EQ(env->SetConfiguration(&config), DREMTRANSPORT_ERROR_NONE) << lastError(env);
        std::uint16_t port = portOf(listen(c.listenOn));
        // A refused peer does not end the accept, so those cases sit out the full timeout and get
        // a short one. The accepted ones end as soon as the debugger is in, and the 10 s are only
        // a bound.
        auto accepted = acceptAsync(c.accepted ? 10000 : 1000);
        dremwire::Connection debugger;
        if (c.accepted) {
            EXPECT_TRUE(debugger.connect("127.0.0.1", port).ok());
            EXPECT_EQ(accepted.get(), DREMTRANSPORT_ERROR_NONE) << acceptError;
        } else {
            // The raw connect succeeds even for a peer that is not allowed, because the system
            // completes connections to a listening socket before the transport sees them. The
            // refusal shows in the handshake.
            ASSERT_TRUE(debugger.connectRaw("127.0.0.1", port).ok());
            // Refused before a byte of the handshake is exchanged.
            EXPECT_FALSE(debugger.handshake(Millis(5000)).ok());
            EXPECT_EQ(accepted.get(), DREMTRANSPORT_ERROR_TIMEOUT);
            EXPECT_NE(acceptError.find("not in the allow list"), std::string::npos) << acceptError;
        }
        env->Close();
        env->StopListening();
    }
}

TEST_F(TransportTest, UnparsableAllowListFailsWithAClearText) {
    // Empty entries at the start, middle or end are errors, as are prefixes above 32 bits for IPv4
    // and 128 for IPv6, a port, and a prefix on "*". The empty text is an error as well, unlike a
    // null configuration, which lifts the restriction.
    const char* cases[] = {"", "+", "127.0.0.1+", "+127.0.0.1", "127.0.0.1++::1", "1.2.3.4/33", "::1/129",
                           "1.2.3.4/x", "1.2.3.4/", "not a host", "1.2.3.4:80", "*/8"};
    for (const char* allow : cases) {
        SCOPED_TRACE(allow);
        dremTransportConfiguration config{allow, nullptr};
        EXPECT_EQ(env->SetConfiguration(&config), DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT);
        std::string text = lastError(env);
        EXPECT_TRUE(text.find("allow") != std::string::npos) << text;
    }
}

TEST_F(TransportTest, AttachReachesAListeningDebugger) {
    // The same four ways to name the local machine that an agent may be given; a port with no host
    // in front must reach loopback.
    const char* forms[] = {"%u", ":%u", "127.0.0.1:%u", "localhost:%u"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        dremwire::Listener debugger;
        ASSERT_TRUE(debugger.listen().ok());
        char address[64];
        std::snprintf(address, sizeof address, form, unsigned{debugger.port()});
        std::string attachError;
        // Attach waits for the debugger's half of the handshake, which the accept below supplies,
        // so the two need separate threads. The error text is read on the thread that ran Attach,
        // for the same reason as in acceptAsync.
        auto attached = std::async(std::launch::async, [&] {
            dremTransportError rc = env->Attach(address, 10000, 10000);
            if (rc != DREMTRANSPORT_ERROR_NONE) attachError = lastError(env);
            return rc;
        });
        // Declared after the future and so destroyed before it. If the test leaves early, the
        // connection closes first, and an Attach still waiting on it can end.
        dremwire::Connection connection;
        EXPECT_TRUE(debugger.accept(connection, Millis(10000)).ok());
        EXPECT_EQ(attached.get(), DREMTRANSPORT_ERROR_NONE) << attachError;
        EXPECT_TRUE(env->IsOpen());
        env->Close();
    }
}

TEST_F(TransportTest, AttachFailsOnAWrongOrMissingHandshake) {
    struct Case {
        const char* name;
        std::string answer;  // what the debugger sends instead of the handshake
        jlong handshakeTimeout;
        dremTransportError expected;
        const char* text;
    };
    // The wrong answer has the same 14 characters as the real handshake except for the last, so it
    // is refused by comparing and not for being short. The text must show what came instead.
    const Case cases[] = {
        {"wrong", "DREM-Handshak!", 5000, DREMTRANSPORT_ERROR_IO_ERROR, "DREM-Handshak!"},
        {"silent", "", 300, DREMTRANSPORT_ERROR_TIMEOUT, "within 300 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dremwire::Listener debugger;
        ASSERT_TRUE(debugger.listen().ok());
        std::string address = std::to_string(debugger.port());
        std::string attachError;
        auto attached = std::async(std::launch::async, [&] {
            dremTransportError rc = env->Attach(address.c_str(), 5000, c.handshakeTimeout);
            attachError = lastError(env);
            return rc;
        });
        dremwire::Connection connection;
        // The false leaves the handshake out: the connection is taken, and what is sent on it, or
        // that nothing is, is up to the case.
        ASSERT_TRUE(debugger.accept(connection, Millis(10000), false).ok());
        if (!c.answer.empty()) {
            EXPECT_TRUE(
                connection.sendRaw({reinterpret_cast<const std::uint8_t*>(c.answer.data()), c.answer.size()}));
        }
        EXPECT_EQ(attached.get(), c.expected);
        EXPECT_NE(attachError.find(c.text), std::string::npos) << attachError;
        EXPECT_FALSE(env->IsOpen());
    }
}

// The debugger attached to accepts the connection and never answers: the
// attach timeout bounds the handshake too, and without one the default
// handshake limit does.
TEST_F(TransportTest, AttachToAPeerThatNeverAnswersEndsInTime) {
    struct Case {
        jlong attachTimeout;
        jlong handshakeTimeout;
        long long boundMs;
        const char* text;
    };
    // The shorter limit wins: 800 ms for the attach end a handshake that was allowed 20000. An
    // attach timeout of 1000 also comes before the default handshake limit, which applies when
    // both are 0.
    const Case cases[] = {
        {1000, 0, 1000, "within the attach timeout of 1000 ms"},
        {800, 20000, 800, "within the attach timeout of 800 ms"},
        {0, 0, netwire::defaultHandshakeLimitMs, "within 5000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        dremwire::Listener debugger;
        ASSERT_TRUE(debugger.listen().ok());
        std::string address = std::to_string(debugger.port());
        std::string attachError;
        // Taken before Attach can have begun, so took is never shorter than the time Attach itself
        // ran, and the lower bound further down holds whenever Attach kept to its limit.
        auto start = Clock::now();
        auto attached = std::async(std::launch::async, [&] {
            dremTransportError rc = env->Attach(address.c_str(), c.attachTimeout, c.handshakeTimeout);
            attachError = lastError(env);
            return rc;
        });
        dremwire::Connection silent;
        bool reached = debugger.accept(silent, Millis(10000), false).ok();
        if (!reached) debugger.close();  // resets the attach's connection
        ASSERT_TRUE(reached);
        // The outcome is stored, and the peer closed, before anything is asserted. An assertion
        // that failed first would leave the function with Attach still waiting, and the future's
        // destructor would block on it.
        bool ended = attached.wait_for(std::chrono::milliseconds(c.boundMs + 30000)) == std::future_status::ready;
        long long took = millisSince(start);
        silent.close();  // lets an attach that still waits end
        ASSERT_TRUE(ended) << "attach still waits for the handshake";
        EXPECT_EQ(attached.get(), DREMTRANSPORT_ERROR_TIMEOUT);
        EXPECT_NE(attachError.find(c.text), std::string::npos) << attachError;
        EXPECT_GE(took, c.boundMs);
        EXPECT_FALSE(env->IsOpen());
    }
}

TEST_F(TransportTest, AttachToAClosedPortFails) {
    dremwire::Listener gone;
    ASSERT_TRUE(gone.listen().ok());
    // Takes the number from a listener that existed a moment ago and closes it, which gives a port
    // that most likely nobody listens on.
    std::string address = "127.0.0.1:" + std::to_string(gone.port());
    gone.close();
    EXPECT_NE(env->Attach(address.c_str(), 2000, 0), DREMTRANSPORT_ERROR_NONE);
    EXPECT_NE(lastError(env).find(address), std::string::npos);
    // Port 0 asks for a free port when listening, but there is nothing to connect to at 0, so
    // Attach must refuse it as an argument and not try.
    EXPECT_EQ(env->Attach("127.0.0.1:0", 0, 0), DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_FALSE(env->IsOpen());
}

// Bytes go up by 7 and repeat after 256; the second term adds 1 for every 8 KiB, so v[0] is 0 and
// v[8192] is 1. Blocks of a large packet that were lost, doubled or exchanged therefore show in
// the comparison.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + (i >> 13));
    return v;
}

TEST_F(TransportTest, ReadsPacketsFromTheSmallestToSeveralMegabytes) {
    dremwire::Connection debugger;
    connectPair(debugger);
    const std::size_t sizes[] = {0, 1, 300, 65536, 6 * 1024 * 1024 + 5};
    std::int32_t id = 100;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        dremwire::Packet sent;
        sent.id = ++id;
        sent.commandSet = 1;
        sent.command = static_cast<std::uint8_t>(size % 250);
        sent.data = pattern(size);
        // Sent from another thread, because several megabytes do not fit in the socket buffers:
        // the send blocks until ReadPacket, on this thread, takes data off.
        auto sending = std::async(std::launch::async, [&] { return debugger.send(sent); });
        dremPacket packet{};
        ASSERT_EQ(env->ReadPacket(&packet), DREMTRANSPORT_ERROR_NONE) << lastError(env);
        EXPECT_TRUE(sending.get().ok());
        // The length on the wire counts the 11 header bytes too, so 300 bytes of data arrive with
        // a length of 311.
        EXPECT_EQ(packet.type.cmd.len, static_cast<jint>(11 + size));
        EXPECT_EQ(packet.type.cmd.id, sent.id);
        EXPECT_EQ(packet.type.cmd.flags, 0);
        EXPECT_EQ(packet.type.cmd.cmdSet, 1);
        EXPECT_EQ(static_cast<std::uint8_t>(packet.type.cmd.cmd), sent.command);
        if (size == 0) {
            // A packet without data must give a null pointer, not an empty block. The free below
            // accepts both.
            EXPECT_EQ(packet.type.cmd.data, nullptr);
        } else {
            ASSERT_NE(packet.type.cmd.data, nullptr);
            EXPECT_EQ(std::memcmp(packet.type.cmd.data, sent.data.data(), size), 0);
        }
        callbacks.free(packet.type.cmd.data);
    }
}

// Packets that arrive together are split at their lengths, whatever
// their sizes.
TEST_F(TransportTest, ReadsBackToBackPacketsApart) {
    dremwire::Connection debugger;
    connectPair(debugger);
    // Small packets stand next to ones larger than 64 KiB, so that the end of one and the start of
    // the next can arrive in the same receive, and a packet can stretch over several.
    const std::size_t sizes[] = {0, 3, 200 * 1024, 1, 0, 70 * 1024, 5};
    std::vector<std::uint8_t> stream;
    std::int32_t id = 0;
    for (std::size_t size : sizes) {
        dremwire::Packet p;
        p.id = ++id;
        p.commandSet = 2;
        p.command = 3;
        p.data = pattern(size + static_cast<std::size_t>(id));
        p.data.resize(size);
        auto wire = dremwire::encodePacket(p);
        stream.insert(stream.end(), wire.begin(), wire.end());
    }
    auto sending = std::async(std::launch::async, [&] { return debugger.sendRaw(stream); });
    // Starts over, since the reading side counts along with the ids given out above to show that
    // no packet was skipped or read twice.
    id = 0;
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        dremPacket packet{};
        ASSERT_EQ(env->ReadPacket(&packet), DREMTRANSPORT_ERROR_NONE) << lastError(env);
        EXPECT_EQ(packet.type.cmd.id, ++id);
        EXPECT_EQ(packet.type.cmd.len, static_cast<jint>(11 + size));
        std::vector<std::uint8_t> expected = pattern(size + static_cast<std::size_t>(id));
        expected.resize(size);
        // memcmp must not be given the null pointer that an empty packet has.
        if (size) {
            EXPECT_EQ(std::memcmp(packet.type.cmd.data, expected.data(), size), 0);
        }
        callbacks.free(packet.type.cmd.data);
    }
    EXPECT_TRUE(sending.get().ok());
}

TEST_F(TransportTest, ReadsReplyPacketsWithTheirErrorCode) {
    dremwire::Connection debugger;
    connectPair(debugger);
    dremwire::Packet reply;
    // A negative id and an error code above 0x7fff: both only come back right if the bytes are put
    // together without losing or spreading a sign. The casts below compare them as unsigned.
    reply.id = -7;
    reply.flags = dremwire::replyFlag;
    reply.errorCode = 0xabcd;
    reply.data = {1, 2, 3};
    ASSERT_TRUE(debugger.send(reply).ok());
    dremPacket packet{};
    ASSERT_EQ(env->ReadPacket(&packet), DREMTRANSPORT_ERROR_NONE);
    EXPECT_EQ(packet.type.reply.len, 14);
    EXPECT_EQ(packet.type.reply.id, -7);
    EXPECT_EQ(static_cast<std::uint8_t>(packet.type.reply.flags), 0x80);
    EXPECT_EQ(static_cast<std::uint16_t>(packet.type.reply.errorCode), 0xabcd);
    EXPECT_EQ(packet.type.reply.data[2], 3);
    callbacks.free(packet.type.reply.data);
}

TEST_F(TransportTest, WritesWholePacketsOfEverySize) {
    dremwire::Connection debugger;
    connectPair(debugger);
    const std::size_t sizes[] = {0, 17, 5 * 1024 * 1024};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::vector<std::uint8_t> data = pattern(size);
        dremPacket packet{};
        packet.type.reply.len = static_cast<jint>(11 + size);
        // Four different bytes, so that an id written in the wrong byte order cannot read back the
        // same.
        packet.type.reply.id = 0x01020304;
        packet.type.reply.flags = static_cast<jbyte>(DREMTRANSPORT_FLAGS_REPLY);
        packet.type.reply.errorCode = 41;
        packet.type.reply.data = size ? reinterpret_cast<jbyte*>(data.data()) : nullptr;
        // The largest packet is bigger than the socket buffers, so the write can finish only while
        // the debugger reads. data and packet are declared before the future and stay alive until
        // it is done.
        auto writing = std::async(std::launch::async, [&] { return env->WritePacket(&packet); });
        dremwire::Packet got;
        ASSERT_TRUE(debugger.readPacket(got, Millis(20000)).ok());
        EXPECT_EQ(writing.get(), DREMTRANSPORT_ERROR_NONE);
        EXPECT_TRUE(got.isReply());
        EXPECT_EQ(got.id, 0x01020304);
        EXPECT_EQ(got.errorCode, 41);
        EXPECT_EQ(got.data, data);
    }
    dremPacket event{};
    std::uint8_t body[] = {9, 8, 7};
    // 11 header bytes and the 3 of body. The flags stay 0, which makes this a command and not a
    // reply; the agent sends its events in that form.
    event.type.cmd.len = 14;
    event.type.cmd.id = 5;
    event.type.cmd.cmdSet = 64;
    event.type.cmd.cmd = 100;
    event.type.cmd.data = reinterpret_cast<jbyte*>(body);
    ASSERT_EQ(env->WritePacket(&event), DREMTRANSPORT_ERROR_NONE);
    dremwire::Packet got;
    ASSERT_TRUE(debugger.nextEvent(got, Millis(5000)).ok());
    EXPECT_EQ(got.commandSet, 64);
    EXPECT_EQ(got.command, 100);
    EXPECT_EQ(got.data, std::vector<std::uint8_t>(body, body + 3));
}

// A source of pieces of the sizes given, over one block of data; a size of
// 0 or less is the source's failure.
struct SizedPieces {
    // Must stay the first member: next gets a pointer to this field alone and casts it back to the
    // whole object.
    dremPacketPieces pieces{next};
    const std::uint8_t* data = nullptr;
    std::vector<jint> sizes;
    std::size_t at = 0;
    std::size_t offset = 0;

    static jint JNICALL next(dremPacketPieces* p, const jbyte** piece) {
        auto* self = reinterpret_cast<SizedPieces*>(p);
        // 0 tells the transport that the source has no more pieces. A negative size from the list
        // is passed on as it is, for a failure, and does not move the offset.
        if (self->at == self->sizes.size()) return 0;
        jint size = self->sizes[self->at++];
        *piece = reinterpret_cast<const jbyte*>(self->data + self->offset);
        if (size > 0) self->offset += static_cast<std::size_t>(size);
        return size;
    }
};

// A packet whose data comes in pieces of any size arrives whole, with the
// flag that said so left off the wire.
TEST_F(TransportTest, WritesPacketsWhoseDataComesInPieces) {
    dremTransportCapabilities caps{};
    ASSERT_EQ(env->GetCapabilities(&caps), DREMTRANSPORT_ERROR_NONE);
    EXPECT_TRUE(caps.can_write_pieces);
    dremwire::Connection debugger;
    connectPair(debugger);
    // With the 11-byte header in front, a first piece of 65536 - 11 fills 64 KiB to the last byte,
    // and the next one is 64 KiB by itself. A mistake by one in deciding what still fits would
    // show here.
    const std::vector<jint> cases[] = {
        {1},
        {3, 5000, 1, 70000, 2},          // small ones gathered, a large one sent as it is
        {65536 - 11, 65536, 1, 300000},  // at the edges of the outbox
    };
    for (const std::vector<jint>& sizes : cases) {
        std::size_t total = 0;
        for (jint n : sizes) total += static_cast<std::size_t>(n);
        SCOPED_TRACE(total);
        std::vector<std::uint8_t> data = pattern(total);
        SizedPieces source;
        source.data = data.data();
        source.sizes = sizes;
        dremPacket packet{};
        packet.type.reply.len = static_cast<jint>(11 + total);
        packet.type.reply.id = 99;
        // With the pieces flag the data pointer is not data but the source, which the transport
        // calls for one piece after another. The length still has to state the full total up
        // front, since it goes out first.
        packet.type.reply.flags = static_cast<jbyte>(DREMTRANSPORT_FLAGS_REPLY | DREMTRANSPORT_FLAGS_PIECES);
        packet.type.reply.data = reinterpret_cast<jbyte*>(&source.pieces);
        auto writing = std::async(std::launch::async, [&] { return env->WritePacket(&packet); });
        dremwire::Packet got;
        ASSERT_TRUE(debugger.readPacket(got, Millis(20000)).ok());
        EXPECT_EQ(writing.get(), DREMTRANSPORT_ERROR_NONE);
        EXPECT_TRUE(got.isReply());
        EXPECT_EQ(got.flags, 0x80);
        EXPECT_EQ(got.id, 99);
        EXPECT_EQ(got.data, data);
    }
}

// A source that fails, ends early or gives too much leaves part of a packet
// on the wire: the write fails and the connection is closed, so that the
// peer reads no more of it.
TEST_F(TransportTest, PiecesThatDoNotAddUpCloseTheConnection) {
    // The packet announces 500 bytes of data. The sources give 100 and then fail, 300 in all, or
    // 1100, so none of them meets the announced length.
    const struct {
        const char* what;
        std::vector<jint> sizes;
    } cases[] = {
        {"a failure", {100, -1}},
        {"too few", {100, 200}},
        {"too many", {100, 1000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dremwire::Connection debugger;
        connectPair(debugger);
        std::vector<std::uint8_t> data = pattern(2000);
        SizedPieces source;
        source.data = data.data();
        source.sizes = c.sizes;
        dremPacket packet{};
        packet.type.reply.len = 11 + 500;
        packet.type.reply.flags = static_cast<jbyte>(DREMTRANSPORT_FLAGS_REPLY | DREMTRANSPORT_FLAGS_PIECES);
        packet.type.reply.data = reinterpret_cast<jbyte*>(&source.pieces);
        EXPECT_EQ(env->WritePacket(&packet), DREMTRANSPORT_ERROR_IO_ERROR);
        // The announced length may already have gone out and cannot be taken back. Were the
        // connection kept, the peer would read the next packet as the rest of this one.
        EXPECT_FALSE(env->IsOpen());
        dremwire::Packet got;
        EXPECT_FALSE(debugger.readPacket(got, Millis(5000)).ok());
    }
}

// The event helper and the command loop write at the same time.
TEST_F(TransportTest, ConcurrentWritersNeverInterleavePackets) {
    dremwire::Connection debugger;
    connectPair(debugger);
    constexpr int perWriter = 100;
    // With the header, the first size stays below the 64 KiB the transport buffers and the second
    // is well above, so the two writers meet in different ways of sending.
    const std::size_t sizes[] = {40 * 1024, 300 * 1024};  // one buffered, one sent in parts
    std::vector<std::future<int>> writers;
    for (int w = 0; w < 2; ++w) {
        writers.push_back(std::async(std::launch::async, [&, w] {
            // Each writer fills its packets with a byte of its own, 0xa0 or 0xa1. A single byte of
            // the other in a received packet would show that the two were mixed.
            std::vector<std::uint8_t> data(sizes[w], static_cast<std::uint8_t>(0xa0 + w));
            int failures = 0;
            for (int i = 0; i < perWriter; ++i) {
                dremPacket packet{};
                packet.type.cmd.len = static_cast<jint>(11 + data.size());
                // The writer is in the thousands and the packet's number in the rest: 1042 is
                // number 42 of writer 1. This works as long as perWriter stays at 1000 or below.
                packet.type.cmd.id = w * 1000 + i;
                packet.type.cmd.cmdSet = 64;
                packet.type.cmd.cmd = 100;
                packet.type.cmd.data = reinterpret_cast<jbyte*>(data.data());
                if (env->WritePacket(&packet) != DREMTRANSPORT_ERROR_NONE) ++failures;
            }
            return failures;
        }));
    }
    int next[2] = {0, 0};
    for (int n = 0; n < 2 * perWriter; ++n) {
        dremwire::Packet got;
        ASSERT_TRUE(debugger.readPacket(got, Millis(20000)).ok());
        int w = got.id / 1000;
        ASSERT_TRUE(w == 0 || w == 1) << got.id;
        // Packets of one writer must arrive in the order they were written. How the two writers
        // alternate is left open.
        EXPECT_EQ(got.id % 1000, next[w]++);
        ASSERT_EQ(got.data.size(), sizes[w]);
        EXPECT_EQ(std::count(got.data.begin(), got.data.end(), 0xa0 + w), static_cast<long>(sizes[w]));
    }
    for (auto& f : writers) EXPECT_EQ(f.get(), 0);
}

// The agent's side of pipelined commands, as its command loop does it.

// The next command; its id, or -1 when the read failed.  The data, if any,
// goes to data.
jint nextCommand(dremTransportEnv* env, std::vector<std::uint8_t>* data = nullptr) {
    // A failed read gives -1, which no command here uses as an id. Otherwise the packet's data is
    // copied out and given back before returning, so callers have nothing to free.
    dremPacket packet{};
    if (env->ReadPacket(&packet) != DREMTRANSPORT_ERROR_NONE) return -1;
    if (data) {
        auto* bytes = reinterpret_cast<std::uint8_t*>(packet.type.cmd.data);
        data->assign(bytes, bytes + (packet.type.cmd.len - 11));
    }
    callbacks.free(packet.type.cmd.data);
    return packet.type.cmd.id;
}

// The reply to command id, with size bytes of the pattern.
dremTransportError answer(dremTransportEnv* env, jint id, std::size_t size) {
    // This buffer is gone when the function returns. A reply that the transport holds back must
    // therefore be in its own memory by the time WritePacket is done.
    std::vector<std::uint8_t> body = pattern(size);
    dremPacket reply{};
    reply.type.reply.len = static_cast<jint>(11 + size);
    reply.type.reply.id = id;
    reply.type.reply.flags = static_cast<jbyte>(DREMTRANSPORT_FLAGS_REPLY);
    reply.type.reply.data = size ? reinterpret_cast<jbyte*>(body.data()) : nullptr;
    return env->WritePacket(&reply);
}

dremTransportError writeEvent(dremTransportEnv* env, jint id) {
    // Five bytes of body, which with the 11 of the header make the length of 16 below. The content
    // plays no part in the tests.
    std::uint8_t body[] = {0, 0, 0, 0, 0};
    dremPacket event{};
    event.type.cmd.len = 16;
    event.type.cmd.id = id;
    event.type.cmd.cmdSet = 64;
    event.type.cmd.cmd = 100;
    event.type.cmd.data = reinterpret_cast<jbyte*>(body);
    return env->WritePacket(&event);
}

// Commands first, first + 1, ... on the wire, each with dataSize bytes.
std::vector<std::uint8_t> commandStream(std::int32_t first, int count, std::size_t dataSize = 0) {
    // The packets are joined into one block, so that a single send makes them arrive together. For
    // example, first 1 and count 2 without data give ids 1 and 2 in 22 bytes.
    std::vector<std::uint8_t> stream;
    for (std::int32_t id = first; id < first + count; ++id) {
        dremwire::Packet p;
        p.id = id;
        p.commandSet = 1;
        p.command = 7;
        p.data = pattern(dataSize);
        std::vector<std::uint8_t> bytes = dremwire::encodePacket(p);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
    return stream;
}

// Ends the connection when a test leaves early, so that a loop blocked in a
// read ends and its future can be waited for.  Declared after the future.
struct ClosesConnection {
    dremTransportEnv* env;
    ~ClosesConnection() { env->Close(); }
};

// Commands sent back to back arrive together and their replies leave
// together; whatever their sizes around the 64 KiB the transport buffers,
// each reply arrives whole and in order.
TEST_F(TransportTest, PipelinedCommandsAreAnsweredWholeAndInOrder) {
    dremwire::Connection debugger;
    connectPair(debugger);
    // 65536 - 11 gives a reply that fills 64 KiB exactly, header included, and 65536 - 10 one that
    // is a byte too long. Small replies stand on both sides of the big ones, where a wrong order
    // would show.
    const std::size_t sizes[] = {0, 20, 1000, 65536 - 11, 65536 - 10, 300 * 1024, 20, 0, 31, 64 * 1024};
    auto sizeOf = [&](std::int32_t id) { return sizes[static_cast<std::size_t>(id) % std::size(sizes)]; };
    constexpr int kCommands = 600;
    // Returns how many commands were answered, so a failure reports the place where the loop
    // stopped and not just that it did.
    auto loop = std::async(std::launch::async, [&] {
        for (int i = 0; i < kCommands; ++i) {
            jint id = nextCommand(env);
            if (id < 0 || answer(env, id, sizeOf(id)) != DREMTRANSPORT_ERROR_NONE) return i;
        }
        return kCommands;
    });
    ClosesConnection closes{env};
    // 600 commands of 11 bytes are 6600 bytes, little enough to be sent in one go before the first
    // reply is read.
    ASSERT_TRUE(debugger.sendRaw(commandStream(0, kCommands)).ok());
    for (std::int32_t id = 0; id < kCommands; ++id) {
        dremwire::Packet got;
        ASSERT_TRUE(debugger.readPacket(got, Millis(20000)).ok()) << "no reply " << id;
        ASSERT_TRUE(got.isReply());
        ASSERT_EQ(got.id, id);
        ASSERT_EQ(got.data, pattern(sizeOf(id))) << "reply " << id;
    }
    EXPECT_EQ(loop.get(), kCommands);
}

// The loop's reply to the first of two commands that came together is held
// while it runs the second; what another thread writes meanwhile (an event,
// the reply of a command answered elsewhere) goes out at once, behind it.
// The loop waits for the debugger to have both before it goes on.
TEST_F(TransportTest, WhatOtherThreadsWriteLeavesAtOnceBehindAHeldReply) {
    struct Case {
        const char* what;
        bool event;
    };
    for (const Case& c : {Case{"an event", true}, Case{"a reply from another thread", false}}) {
        SCOPED_TRACE(c.what);
        dremwire::Connection debugger;
        connectPair(debugger);
        ASSERT_TRUE(debugger.sendRaw(commandStream(1, 2)).ok());
        // The loop waits on this before it reads again. Otherwise that next read could be what
        // sends the held reply, and the test would not show that the other thread's write did.
        std::promise<void> debuggerHasBoth;
        auto loop = std::async(std::launch::async, [&] {
            jint first = nextCommand(env);
            if (answer(env, first, 5) != DREMTRANSPORT_ERROR_NONE) return false;
            // The other thread is joined at once, so its packet has been handed over while the
            // loop's reply to the first command may still be held.
            std::thread other([&] { c.event ? writeEvent(env, 77) : answer(env, 77, 3); });
            other.join();
            // Bounded, because the test may leave early without setting the promise. The loop then
            // ends after 20 s at the latest, and its future can be waited for.
            if (debuggerHasBoth.get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
                return false;
            jint second = nextCommand(env);
            return second == 2 && answer(env, second, 5) == DREMTRANSPORT_ERROR_NONE;
        });
        ClosesConnection closes{env};
        dremwire::Packet got;
        ASSERT_TRUE(debugger.readPacket(got, Millis(10000)).ok()) << "the held reply never left";
        EXPECT_TRUE(got.isReply());
        // The reply must come first although it was held and the other packet was not: the later
        // write has to take the earlier bytes along in front of it.
        EXPECT_EQ(got.id, 1);
        ASSERT_TRUE(debugger.readPacket(got, Millis(10000)).ok()) << "the other thread's packet never left";
        EXPECT_EQ(got.isReply(), !c.event);
        EXPECT_EQ(got.id, 77);
        debuggerHasBoth.set_value();
        ASSERT_TRUE(debugger.readPacket(got, Millis(10000)).ok());
        EXPECT_EQ(got.id, 2);
        EXPECT_TRUE(loop.get());
    }
}

// A command that the loop hands to another thread (as the agent does an
// invocation): the reply held before it leaves when the loop blocks for
// more input, not only when that thread answers.
TEST_F(TransportTest, HeldRepliesLeaveBeforeTheReaderBlocks) {
    dremwire::Connection debugger;
    connectPair(debugger);
    ASSERT_TRUE(debugger.sendRaw(commandStream(1, 2)).ok());
    std::promise<void> debuggerHasFirst;
    // Shared, so that the helper thread inside the loop can wait on it without owning the
    // promise's only future.
    std::shared_future<void> hasFirst = debuggerHasFirst.get_future();
    auto loop = std::async(std::launch::async, [&] {
        jint first = nextCommand(env);
        if (answer(env, first, 5) != DREMTRANSPORT_ERROR_NONE) return false;
        jint second = nextCommand(env);
        // Answers the second command only once the debugger has the first reply. A transport that
        // kept that reply until something else was written would have both sides waiting for each
        // other.
        auto elsewhere = std::async(std::launch::async, [&, second] {
            if (hasFirst.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
                return DREMTRANSPORT_ERROR_TIMEOUT;
            return answer(env, second, 7);
        });
        // The third command has not been sent yet, so this read blocks, and it is here that the
        // held reply has to leave.
        jint third = nextCommand(env);
        return elsewhere.get() == DREMTRANSPORT_ERROR_NONE && second == 2 && third == 3 &&
               answer(env, third, 0) == DREMTRANSPORT_ERROR_NONE;
    });
    ClosesConnection closes{env};
    dremwire::Packet got;
    // The result is kept and the promise set before the assertion, so that the helper thread does
    // not wait out its 20 s when the reply did not come.
    bool first = debugger.readPacket(got, Millis(10000)).ok();
    debuggerHasFirst.set_value();
    ASSERT_TRUE(first) << "the held reply waited for a reply from elsewhere";
    EXPECT_EQ(got.id, 1);
    ASSERT_TRUE(debugger.readPacket(got, Millis(10000)).ok());
    EXPECT_EQ(got.id, 2);
    // Sent only after both replies have been read, which proves that neither of them needed more
    // input to get out.
    ASSERT_TRUE(debugger.sendRaw(commandStream(3, 1)).ok());
    ASSERT_TRUE(debugger.readPacket(got, Millis(10000)).ok());
    EXPECT_EQ(got.id, 3);
    EXPECT_TRUE(loop.get());
}

// Commands whole and one cut short, in one send: the whole ones are
// answered without waiting for the rest of the cut one, which arrives
// intact once the rest comes.
TEST_F(TransportTest, ACommandCutAcrossReceivesHoldsNoReplyBeforeIt) {
    struct Case {
        int whole;        // commands before the cut one
        std::size_t cut;  // bytes of the cut one (19 in all) sent with them
    };
    // The cuts fall inside the length field, right behind it, inside the header, right behind
    // that, and in the data: each is a point where the transport knows a different amount about
    // the command that is still to come.
    const Case cases[] = {{1, 1}, {1, 4}, {1, 10}, {1, 11}, {1, 15}, {3, 2}, {3, 11}, {3, 18}};
    constexpr std::size_t kData = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.whole) + " whole, " + std::to_string(c.cut) + " bytes");
        dremwire::Connection debugger;
        connectPair(debugger);
        auto loop = std::async(std::launch::async, [&] {
            std::vector<std::uint8_t> data;
            for (int i = 0; i <= c.whole; ++i) {
                jint id = nextCommand(env, &data);
                if (id != i || data != pattern(kData) || answer(env, id, 4) != DREMTRANSPORT_ERROR_NONE) return i;
            }
            return c.whole + 1;
        });
        ClosesConnection closes{env};
        std::vector<std::uint8_t> stream = commandStream(0, c.whole + 1, kData);
        // Everything but the last command, plus cut bytes of it. For {3, 2} that is 4 * 19 - 19 +
        // 2 = 59 bytes, three whole commands and two bytes.
        std::size_t split = stream.size() - (11 + kData) + c.cut;
        ASSERT_TRUE(debugger.sendRaw(std::span(stream).first(split)).ok());
        dremwire::Packet got;
        for (int id = 0; id < c.whole; ++id) {
            ASSERT_TRUE(debugger.readPacket(got, Millis(10000)).ok()) << "reply " << id << " waited for the rest";
            EXPECT_EQ(got.id, id);
        }
        // The rest is sent only now that the replies to the whole commands are in, so they cannot
        // have depended on it.
        ASSERT_TRUE(debugger.sendRaw(std::span(stream).subspan(split)).ok());
        ASSERT_TRUE(debugger.readPacket(got, Millis(10000)).ok());
        EXPECT_EQ(got.id, c.whole);
        EXPECT_EQ(loop.get(), c.whole + 1);
    }
}

// The agent closes after Dispose or an exit without reading the commands
// sent behind it: the replies held back still go out, then the end.
TEST_F(TransportTest, CloseSendsTheRepliesHeldBackFirst) {
    dremwire::Connection debugger;
    connectPair(debugger);
    ASSERT_TRUE(debugger.sendRaw(commandStream(1, 3)).ok());
    // Two of the three commands are read and answered. The third is left, so the loop never blocks
    // for input, which would have been another occasion for the replies to leave.
    for (jint id = 1; id <= 2; ++id) {
        ASSERT_EQ(nextCommand(env), id);
        ASSERT_EQ(answer(env, id, 100), DREMTRANSPORT_ERROR_NONE);
    }
    env->Close();
    for (std::int32_t id = 1; id <= 2; ++id) {
        dremwire::Packet got;
        ASSERT_TRUE(debugger.readPacket(got, Millis(10000)).ok()) << "reply " << id << " was lost at the close";
        EXPECT_EQ(got.id, id);
        EXPECT_EQ(got.data, pattern(100));
    }
    EXPECT_TRUE(debugger.waitClosed(Millis(10000)).ok());
}

TEST_F(TransportTest, RefusesToWriteMalformedPackets) {
    dremwire::Connection debugger;
    connectPair(debugger);
    dremPacket packet{};
    // One less than the header alone. The refusals here must come before anything is sent, and so
    // the connection has to be open still at the end.
    packet.type.cmd.len = 10;
    EXPECT_EQ(env->WritePacket(&packet), DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT);
    packet.type.cmd.len = 20;  // and no data
    EXPECT_EQ(env->WritePacket(&packet), DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(env->WritePacket(nullptr), DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_TRUE(env->IsOpen());
}

// A bare command header: the length in big-endian order, then id 1, no flags, command set 1 and
// command 1. A length of 20 becomes 00 00 00 14. The length is not checked, which lets the tests
// announce more or less than they send.
std::vector<std::uint8_t> header(std::uint32_t length) {
    return {static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
            static_cast<std::uint8_t>(length >> 8),  static_cast<std::uint8_t>(length),
            0, 0, 0, 1, 0, 1, 1};
}

TEST_F(TransportTest, ReadRejectsBadLengths) {
    struct Case {
        std::uint32_t length;
        dremTransportError expected;
        const char* text;
    };
    // The field is read as signed, so 0xffffffff turns up as -1 in the text. Lengths below 11
    // cannot hold their own header. The last one is valid in form and fails only when memory for
    // it is asked for.
    const Case cases[] = {
        {0, DREMTRANSPORT_ERROR_IO_ERROR, "bad packet length 0"},
        {10, DREMTRANSPORT_ERROR_IO_ERROR, "bad packet length 10"},
        {0xffffffffu, DREMTRANSPORT_ERROR_IO_ERROR, "bad packet length -1"},
        {0x80000000u, DREMTRANSPORT_ERROR_IO_ERROR, "bad packet length"},
        {0x7fffff00u, DREMTRANSPORT_ERROR_OUT_OF_MEMORY, "cannot allocate"},
    };
    // Makes testAlloc refuse anything above 64 MiB, so the huge length meets a failed allocation
    // on every machine without claiming close to 2 GiB.
    allocLimit = 64 * 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        dremwire::Connection debugger;
        connectPair(debugger);
        ASSERT_TRUE(debugger.sendRaw(header(c.length)).ok());
        dremPacket packet{};
        EXPECT_EQ(env->ReadPacket(&packet), c.expected);
        EXPECT_NE(lastError(env).find(c.text), std::string::npos) << lastError(env);
        env->Close();
    }
}

TEST_F(TransportTest, PeerClosingMidPacketIsAnErrorThatSaysWhere) {
    struct Case {
        std::size_t bytesSent;  // of a 20-byte packet
        const char* text;
    };
    const Case cases[] = {
        {2, "after 2 of the 11 header bytes"},
        {7, "after 7 of the 11 header bytes"},
        {11, "after 0 of 9 data bytes"},
        {15, "after 4 of 9 data bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytesSent);
        dremwire::Connection debugger;
        connectPair(debugger);
        // Builds the full packet of 11 header and 9 data bytes and then cuts it: 15 bytes sent are
        // the header and 4 of the 9. The text must count the part that was being read, header or
        // data, not the whole.
        std::vector<std::uint8_t> bytes = header(20);
        bytes.resize(20, 0x55);
        bytes.resize(c.bytesSent);
        ASSERT_TRUE(debugger.sendRaw(bytes).ok());
        debugger.close();
        dremPacket packet{};
        EXPECT_EQ(env->ReadPacket(&packet), DREMTRANSPORT_ERROR_IO_ERROR);
        EXPECT_NE(lastError(env).find(c.text), std::string::npos) << lastError(env);
        env->Close();
    }
}

TEST_F(TransportTest, PeerClosingBetweenPacketsEndsTheConnection) {
    dremwire::Connection debugger;
    connectPair(debugger);
    // Closed where a packet would begin, so no data is missing. The read still fails, but with a
    // text of its own that differs from the one for a packet cut short.
    debugger.close();
    dremPacket packet{};
    EXPECT_EQ(env->ReadPacket(&packet), DREMTRANSPORT_ERROR_IO_ERROR);
    EXPECT_NE(lastError(env).find("closed the connection"), std::string::npos);
    // The agent takes a read failure on a closed transport as the end of the stream.
    EXPECT_FALSE(env->IsOpen());
}

TEST_F(TransportTest, WritingToAGonePeerFailsInTheEnd) {
    dremwire::Connection debugger;
    connectPair(debugger);
    debugger.close();
    std::vector<std::uint8_t> data(64 * 1024);
    dremPacket packet{};
    packet.type.cmd.len = static_cast<jint>(11 + data.size());
    packet.type.cmd.data = reinterpret_cast<jbyte*>(data.data());
    dremTransportError rc = DREMTRANSPORT_ERROR_NONE;
    // The first writes may succeed, because the system takes data before it learns that the peer
    // is gone. The loop allows up to 200 packets of 64 KiB for the error to come back.
    for (int i = 0; i < 200 && rc == DREMTRANSPORT_ERROR_NONE; ++i) rc = env->WritePacket(&packet);
    EXPECT_EQ(rc, DREMTRANSPORT_ERROR_IO_ERROR);
    EXPECT_NE(lastError(env).find("write packet"), std::string::npos);
}

TEST_F(TransportTest, CloseWakesABlockedReader) {
    dremwire::Connection debugger;
    connectPair(debugger);
    auto reading = std::async(std::launch::async, [&] {
        dremPacket packet{};
        return env->ReadPacket(&packet);
    });
    // Gives the reader time to block first. Should it be slower than that, it finds the transport
    // closed and fails too, so the test does not name the error it expects.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    env->Close();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_NE(reading.get(), DREMTRANSPORT_ERROR_NONE);
    EXPECT_FALSE(env->IsOpen());
}

// Close while a reader waits and two writers write, or are blocked on a
// debugger that reads nothing: every one of them ends, and the connection
// goes once the last of them has let go.  Rounds, since the order in which
// they let go differs.
TEST_F(TransportTest, CloseEndsEveryReaderAndWriterOfTheConnection) {
    // With a debugger that reads, the writers are caught between or within packets; with one that
    // does not, they come to a standstill when the socket buffers are full. Close has to end both
    // kinds.
    for (bool debuggerReads : {true, false}) {
        for (int round = 0; round < 10; ++round) {
            SCOPED_TRACE(std::string(debuggerReads ? "debugger reads" : "debugger reads nothing") + ", round " +
                         std::to_string(round));
            dremwire::Connection debugger;
            connectPair(debugger);
            std::atomic<int> written[2] = {0, 0};
            auto reading = std::async(std::launch::async, [&] {
                dremPacket packet{};
                // The debugger sends nothing, so this read can only end through the Close.
                dremTransportError rc = env->ReadPacket(&packet);
                if (rc == DREMTRANSPORT_ERROR_NONE) callbacks.free(packet.type.cmd.data);
                return rc;
            });
            std::vector<std::future<dremTransportError>> writers;
            for (int w = 0; w < 2; ++w) {
                writers.push_back(std::async(std::launch::async, [&, w] {
                    std::vector<std::uint8_t> data(16 * 1024, 0x5a);
                    dremPacket packet{};
                    packet.type.cmd.len = static_cast<jint>(11 + data.size());
                    packet.type.cmd.cmdSet = 64;
                    packet.type.cmd.cmd = 100;
                    packet.type.cmd.data = reinterpret_cast<jbyte*>(data.data());
                    // Writes until it is refused, so the future becomes ready only if Close
                    // reaches the writers.
                    for (;;) {
                        dremTransportError rc = env->WritePacket(&packet);
                        if (rc != DREMTRANSPORT_ERROR_NONE) return rc;
                        ++written[w];
                    }
                }));
            }
            // Writing under way before the close; without a reading debugger one
            // writer ends up blocked in its send, the other waiting for it.
            if (debuggerReads) {
                dremwire::Packet got;
                for (int i = 0; i < 4; ++i) ASSERT_TRUE(debugger.readPacket(got, Millis(10000)).ok());
            }
            // Waits until two packets in all have been written, by whichever writer, so that the
            // Close meets writers at work and not threads yet to start. The deadline ends the wait
            // if they do not get that far.
            auto until = Clock::now() + std::chrono::seconds(10);
            while (written[0] + written[1] < 2 && Clock::now() < until) std::this_thread::yield();
            env->Close();
            EXPECT_FALSE(env->IsOpen());
            for (auto& w : writers) {
                ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a writer still writes";
                EXPECT_NE(w.get(), DREMTRANSPORT_ERROR_NONE);
            }
            ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready);
            EXPECT_NE(reading.get(), DREMTRANSPORT_ERROR_NONE);
            // The debugger must see the end of the connection after the reader and both writers
            // have returned. Had one of them kept hold of it, the socket would still be open here.
            EXPECT_TRUE(debugger.waitClosed(Millis(10000)).ok()) << "the connection outlived its users";
        }
    }
}

TEST_F(TransportTest, TheLastErrorBelongsToTheThreadThatFailed) {
    // Leaves an error on this thread to compare with. The two checks of the text around the other
    // thread's failure both look for this one.
    EXPECT_EQ(env->Accept(10, 0), DREMTRANSPORT_ERROR_ILLEGAL_STATE);
    long before = liveBlocks.load();
    char* text = nullptr;
    ASSERT_EQ(env->GetLastError(&text), DREMTRANSPORT_ERROR_NONE);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(liveBlocks.load(), before + 1) << "the text must come from the agent's allocator";
    EXPECT_NE(std::string(text).find("accept"), std::string::npos);
    callbacks.free(text);

    std::thread other([&] {
        // Starts out as something other than null, so that the check below proves that the call
        // set it to null when there was no error to tell.
        char* none = reinterpret_cast<char*>(1);
        EXPECT_EQ(env->GetLastError(&none), DREMTRANSPORT_ERROR_MSG_NOT_AVAILABLE);
        EXPECT_EQ(none, nullptr);
        char* actual = nullptr;
        // A failure on the other thread, which has to be kept apart from the one that this thread
        // still holds.
        EXPECT_EQ(env->StartListening("bad port", &actual), DREMTRANSPORT_ERROR_ILLEGAL_ARGUMENT);
    });
    other.join();
    EXPECT_NE(lastError(env).find("accept"), std::string::npos) << "another thread's failure replaced ours";
}

TEST_F(TransportTest, ANewDebuggerCanConnectAfterTheFirstIsGone) {
    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE(session);
        dremwire::Connection debugger;
        connectPair(debugger);
        dremwire::Packet hello;
        // The number of the session serves as the id, so a packet left over from an earlier
        // connection would be recognised.
        hello.id = session;
        hello.commandSet = 1;
        hello.command = 1;
        ASSERT_TRUE(debugger.send(hello).ok());
        dremPacket packet{};
        ASSERT_EQ(env->ReadPacket(&packet), DREMTRANSPORT_ERROR_NONE);
        EXPECT_EQ(packet.type.cmd.id, session);
        env->Close();
    }
}

// The agent calls off a waiting accept from another thread when the virtual
// machine dies: nobody may be connecting, or a stranger may be in the middle
// of its handshake.  Either way the accept ends at once, and listening can
// start again afterwards.
TEST_F(TransportTest, StopListeningEndsAWaitingAccept) {
    struct Case {
        const char* name;
        bool stranger;  // a peer connected that never sends its handshake
    };
    for (const Case& c : {Case{"nobody connected", false}, Case{"silent stranger", true}}) {
        SCOPED_TRACE(c.name);
        std::uint16_t port = portOf(listen());
        auto accepted = acceptAsync(0, 0);  // no timeouts: only the stop ends it
        dremwire::Connection stranger;
        if (c.stranger) {
            ASSERT_TRUE(stranger.connectRaw("127.0.0.1", port).ok());
        }
        // Gives the accept time to be really waiting, and in the second case to have taken up the
        // stranger, before it is called off. The poll after it makes sure that it has not ended by
        // itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ASSERT_EQ(accepted.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        EXPECT_EQ(env->StopListening(), DREMTRANSPORT_ERROR_NONE);
        ASSERT_EQ(accepted.wait_for(std::chrono::seconds(5)), std::future_status::ready)
            << "accept still waits after StopListening";
        // A stopped accept reports a wrong state and not a timeout, so the agent can tell being
        // called off from nobody having come.
        EXPECT_EQ(accepted.get(), DREMTRANSPORT_ERROR_ILLEGAL_STATE);
        EXPECT_NE(acceptError.find("listening was stopped"), std::string::npos) << acceptError;
        EXPECT_FALSE(env->IsOpen());
        if (c.stranger) {
            EXPECT_TRUE(stranger.waitClosed(Millis(5000)).ok()) << "the stranger was kept";
        }
        // The port must be closed once StopListening is through: a raw connect needs no handshake
        // and would succeed if the socket were still listening.
        dremwire::Connection refused;
        EXPECT_FALSE(refused.connectRaw("127.0.0.1", port).ok()) << "the port still listens";
    }
    dremwire::Connection debugger;
    // The stop must not spoil the environment: the same one has to listen, accept and connect
    // again.
    connectPair(debugger);
    EXPECT_TRUE(env->IsOpen());
}

}  // namespace
