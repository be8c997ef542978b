// zeph.net.spi.DefaultProxySelector natives against the user's proxy
// settings written into the test's Wine prefix, where WinHTTP reads them.
// Automatic detection and configuration scripts are answered by a replaced
// WinHttpGetProxyForUrl entry: nothing is ever looked up on a network.
#include <cstring>

#include "entry_points.h"
#include "net2_support.h"

extern "C" {
// getSystemProxies relies on init having run, so the fixture calls it before every test.
JNIEXPORT jboolean JNICALL Java_zeph_net_spi_DefaultProxySelector_init(JNIEnv*, jclass);
JNIEXPORT jobjectArray JNICALL Java_zeph_net_spi_DefaultProxySelector_getSystemProxies(JNIEnv*,
                                                                                      jobject,
                                                                                      jstring,
                                                                                      jstring);
}

namespace nettest {
namespace {

using winapi::winhttp;

// The key is relative to HKEY_CURRENT_USER, where the fixture writes the value.
constexpr const char* kConnections =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// The flags of the connection settings record.
constexpr DWORD kDirect = 1, kProxy = 2, kScript = 4, kAutoDetect = 8;

// DefaultConnectionSettings as Internet Explorer stores it: a header, then
// the proxy list, the bypass list and the configuration script URL, each
// with its length.
std::vector<BYTE> connectionSettings(DWORD flags, const std::string& proxy,
                                     const std::string& bypass, const std::string& script) {
    // With flags 3, the proxy "http=p:1", the bypass "<local>" and no script, the record is 12
    // bytes of header, then 4 + 8, 4 + 7 and 4 + 0 bytes of text, then 32 zero bytes: 71 in all.
    std::vector<BYTE> blob;
    // Appends the low byte first, so 0x46 becomes 46 00 00 00 whatever the byte order of the host.
    auto put32 = [&](DWORD v) {
        for (int i = 0; i < 4; ++i) {
            blob.push_back(static_cast<BYTE>(v >> (8 * i)));
        }
    };
    // The text is stored without a terminator, and an empty one is just a zero length.
    auto putText = [&](const std::string& s) {
        put32(static_cast<DWORD>(s.size()));
        blob.insert(blob.end(), s.begin(), s.end());
    };
    put32(0x46);  // version
    put32(1);     // change counter
    put32(flags);
    putText(proxy);
    putText(bypass);
    putText(script);
    for (int i = 0; i < 8; ++i) {
        put32(0);
    }
    return blob;
}

// Records the last lookup and scripts its answer. A null proxy with succeed set means a direct
// connection, which differs from a failed lookup: the first gives no proxy, the second falls back
// to the static list.
struct ForUrlCall {
    int count = 0;
    std::wstring url;
    WINHTTP_AUTOPROXY_OPTIONS options{};
    std::wstring scriptUrl;
    bool succeed = true;
    const wchar_t* proxy = nullptr;
    const wchar_t* bypass = nullptr;
};
ForUrlCall forUrl;

// WinHTTP hands its result strings to the caller, who frees them with GlobalFree. The fixture must
// therefore return GlobalAlloc memory and not its literals. For L"auto:9000" that is (9 + 1) * 2 =
// 20 bytes with the terminator.
LPWSTR globalCopy(const wchar_t* s) {
    if (s == nullptr) {
        return nullptr;
    }
    size_t bytes = (wcslen(s) + 1) * sizeof(wchar_t);
    auto* copy = static_cast<LPWSTR>(GlobalAlloc(GMEM_FIXED, bytes));
    std::memcpy(copy, s, bytes);
    return copy;
}

BOOL WINAPI fixtureProxyForUrl(HINTERNET, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* options,
                               WINHTTP_PROXY_INFO* info) {
    ++forUrl.count;
    forUrl.url = url;
    forUrl.options = *options;
    // The structure copied above holds only a pointer to the caller's script URL, so the text is
    // copied separately to be compared after the call has returned.
    forUrl.scriptUrl = options->lpszAutoConfigUrl != nullptr ? options->lpszAutoConfigUrl : L"";
    // On failure info is left untouched, and the error code is set as the real function would do
    // it.
    if (!forUrl.succeed) {
        SetLastError(ERROR_WINHTTP_AUTODETECTION_FAILED);
        return FALSE;
    }
    info->dwAccessType =
        forUrl.proxy != nullptr ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
    info->lpszProxy = globalCopy(forUrl.proxy);
    info->lpszProxyBypass = globalCopy(forUrl.bypass);
    return TRUE;
}

class Proxies : public NetTest {
protected:
    // The entry is replaced in the constructor, before SetUp calls init, so no test can reach the
    // real lookup.
    Proxies() : noNetwork(winhttp.WinHttpGetProxyForUrl, &fixtureProxyForUrl) {}
    void SetUp() override {
        declareInterfaceAndConfigClasses(vm);
        forUrl = ForUrlCall{};
        ASSERT_TRUE(Java_zeph_net_spi_DefaultProxySelector_init(
            env, vm.findClass("zeph/net/spi/DefaultProxySelector")));
    }

    void settings(DWORD flags, const std::string& proxy, const std::string& bypass = "",
                  const std::string& script = "") {
        // The old value is destroyed before the new one is written. With the assignment alone,
        // make_unique would write the new value first and the old object's destructor would run
        // after it, on the same registry value.
        value.reset();
        value = std::make_unique<RegistryValue>(HKEY_CURRENT_USER, kConnections,
                                                "DefaultConnectionSettings", REG_BINARY,
                                                connectionSettings(flags, proxy, bypass, script));
        // A failure here leaves only this helper. The test body goes on, with the failure
        // recorded.
        ASSERT_TRUE(value->ok());
    }

    // "TYPE host:port" for each proxy, joined by ", "; "null" for null.
    std::string proxies(const char* protocol, const char* host) {
        jobjectArray result = Java_zeph_net_spi_DefaultProxySelector_getSystemProxies(
            env, nullptr, vm.newString(protocol), vm.newString(host));
        EXPECT_FALSE(vm.exceptionPending()) << takeException(vm);
        // A null array is kept apart from an empty one, which would give an empty text.
        if (result == nullptr) {
            return "null";
        }
        std::string text;
        for (jobject proxy : vm.elements(result)) {
            jobject sa = vm.get<jobject>(proxy, "sa");
            text += (text.empty() ? "" : ", ") +
                    vm.get<std::string>(vm.get<jobject>(proxy, "type"), "name") + " " +
                    vm.get<std::string>(sa, "hostname") + ":" +
                    std::to_string(vm.get<jint>(sa, "port"));
        }
        return text;
    }

    ReplaceEntry<decltype(::WinHttpGetProxyForUrl)> noNetwork;
    std::unique_ptr<RegistryValue> value;
};

// Checks the fixture and not the natives: if the record built by connectionSettings were laid out
// wrongly, WinHTTP would not return the list here, and failures in the other tests could be traced
// to that.
TEST_F(Proxies, WinHttpReadsTheWrittenSettings) {
    settings(kDirect | kProxy, "http=p:1", "<local>");
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    ASSERT_TRUE(winhttp.WinHttpGetIEProxyConfigForCurrentUser.get()(&config));
    EXPECT_FALSE(config.fAutoDetect);
    ASSERT_NE(config.lpszProxy, nullptr);
    EXPECT_EQ(std::wstring(config.lpszProxy), L"http=p:1");
    // The strings belong to the caller, and each may be null on its own.
    for (LPWSTR s : {config.lpszProxy, config.lpszProxyBypass, config.lpszAutoConfigUrl}) {
        if (s != nullptr) {
            GlobalFree(s);
        }
    }
}

TEST_F(Proxies, StaticProxyLists) {
    // An entry with a "protocol=" tag serves that protocol only, in matching case, and an untagged
    // one serves any. For https, "http=proxy1:8080;https=proxy2" skips the first entry and gives
    // proxy2 with the default port 443. The defaults are 80 for http and ftp, 443 for https, 1080
    // for socks and 0 for an unknown protocol. A scheme before the host is dropped.
    struct Case {
        const char* list;
        const char* protocol;
        const char* expected;
    } cases[] = {
        {"http=proxy1:8080;https=proxy2", "https", "HTTP proxy2:443"},
        {"http=proxy1:8080;https=proxy2", "http", "HTTP proxy1:8080"},
        {"http=proxy1:8080;https=proxy2", "ftp", "null"},
        {"socks=sockshost", "socks", "SOCKS sockshost:1080"},
        {"socks=sockshost:1081", "socks", "SOCKS sockshost:1081"},
        {"ftp=f", "ftp", "HTTP f:80"},
        {"http://proxy3:3128", "http", "HTTP proxy3:3128"},
        {"http=https://secure:8443", "http", "HTTP secure:8443"},
        {"proxyA proxyB:81;proxyC\tproxyD", "http",
         "HTTP proxyA:80, HTTP proxyB:81, HTTP proxyC:80, HTTP proxyD:80"},
        {"p", "gopher", "HTTP p:0"},
        {"HTTP=upper:1", "http", "null"},
        {"[fd00::1]:3128", "http", "HTTP [fd00::1]:3128"},
        // Ports are read as "%d" reads them; one that no socket can have
        // names no proxy, and the others of the list still count.
        {"p:65535", "http", "HTTP p:65535"},
        {"p:0", "https", "HTTP p:443"},
        {"p:+81 q:8080x r:x", "http", "HTTP p:81, HTTP q:8080, HTTP r:80"},
        {"proxy:99999", "http", "null"},
        {"proxy:65536", "http", "null"},
        {"good:8080 bad:-1", "http", "HTTP good:8080"},
        {"huge:99999999999999999999;after:3", "http", "HTTP after:3"},
        {"http=[fd00::2]:70000;http=last", "http", "HTTP last:80"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " for " + c.protocol);
        settings(kDirect | kProxy, c.list);
        EXPECT_EQ(proxies(c.protocol, "example.com"), c.expected);
    }
    // SetUp cleared the count once, so this covers all the rows.
    EXPECT_EQ(forUrl.count, 0) << "no automatic lookup when detection is off";
}

TEST_F(Proxies, BypassList) {
    struct Case {
        const char* bypass;
        const char* host;
        bool direct;
    } cases[] = {
        {"<local>", "intranethost", true},
        {"<local>", "10.1.2.3", false},
        {"10.", "10.1.2.3", true},
        {"10.", "110.1.2.3", false},
        {"<loc", "intranethost", true},
        {"example;<local>", "example.com", true},
        {"other.org <local>", "www.example.com", false},
        {"intranethost.example", "intranethost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bypass) + " / " + c.host);
        settings(kDirect | kProxy, "proxy:8080", c.bypass);
        EXPECT_EQ(proxies("http", c.host), c.direct ? "null" : "HTTP proxy:8080");
    }
}

TEST_F(Proxies, NoProxyConfigured) {
    settings(kDirect, "");
    EXPECT_EQ(proxies("http", "example.com"), "null");
}

TEST_F(Proxies, AutomaticDetectionAsksWinHttpForTheUrl) {
    // Detection and a static list are both on with different hosts, so the result tells which one
    // was used.
    settings(kDirect | kProxy | kAutoDetect, "static:1");
    forUrl.proxy = L"auto:9000";
    EXPECT_EQ(proxies("https", "example.com"), "HTTP auto:9000");
    EXPECT_EQ(forUrl.count, 1);
    EXPECT_EQ(forUrl.url, L"https://example.com");
    EXPECT_EQ(forUrl.options.dwFlags, static_cast<DWORD>(WINHTTP_AUTOPROXY_AUTO_DETECT));
    EXPECT_EQ(forUrl.options.dwAutoDetectFlags,
              static_cast<DWORD>(WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A));
    EXPECT_TRUE(forUrl.options.fAutoLogonIfChallenged);

    forUrl.succeed = false;
    EXPECT_EQ(proxies("https", "example.com"), "HTTP static:1") << "a failed lookup falls back";

    // The static settings have an empty bypass list, so a null result can come only from the list
    // that the lookup returned.
    forUrl.succeed = true;
    forUrl.proxy = L"auto:9000";
    forUrl.bypass = L"<local>";
    EXPECT_EQ(proxies("http", "intranethost"), "null") << "the bypass list WinHTTP returned";
}

TEST_F(Proxies, UrlTooLongForTheLookupFallsBackToTheStaticList) {
    settings(kDirect | kProxy | kAutoDetect, "static:1");
    forUrl.proxy = L"auto:9000";
    // "http://" and the host fill the 1024-character URL buffer with its terminator.
    const std::string fits(1024 - 1 - 7, 'h');
    EXPECT_EQ(proxies("http", fits.c_str()), "HTTP auto:9000");
    EXPECT_EQ(forUrl.count, 1);
    EXPECT_EQ(forUrl.url, L"http://" + std::wstring(fits.begin(), fits.end()));

    // One character too many, and then far too many, so that both the exact limit and a gross
    // overrun are covered.
    for (const std::string& host : {fits + "h", std::string(5000, 'h')}) {
        SCOPED_TRACE(host.size());
        forUrl.count = 0;
        EXPECT_EQ(proxies("http", host.c_str()), "HTTP static:1");
        EXPECT_EQ(forUrl.count, 0) << "never asked about a cut URL";
    }
}

TEST_F(Proxies, ConfigurationScript) {
    // No static proxy is set, so a null result could also mean a lookup that never happened. The
    // count below rules that out.
    settings(kDirect | kScript, "", "", "http://127.0.0.1/proxy.pac");
    forUrl.proxy = nullptr;  // the script says DIRECT
    EXPECT_EQ(proxies("http", "example.com"), "null");
    EXPECT_EQ(forUrl.count, 1);
    EXPECT_EQ(forUrl.options.dwFlags, static_cast<DWORD>(WINHTTP_AUTOPROXY_CONFIG_URL));
    EXPECT_EQ(forUrl.scriptUrl, L"http://127.0.0.1/proxy.pac");

    forUrl.proxy = L"socks=s:1085;http=h:3128";
    // The list from the script is split by protocol just like a static one, so the socks entry is
    // picked and the http entry is passed over.
    EXPECT_EQ(proxies("socks", "example.com"), "SOCKS s:1085");
}

}  // namespace
}  // namespace nettest
