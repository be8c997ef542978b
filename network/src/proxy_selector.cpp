// The natives of zeph.net.spi.DefaultProxySelector: the proxies that the
// current user's settings give for a protocol and host, through WinHTTP.
#include "net_util.h"

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "entry_points.h"
#include "handles.h"
#include "proxy_lists.h"
#include "zephrt.h"

namespace {

using winapi::winhttp;

// Turns the current user's proxy settings into an array of java.net.Proxy, or null when no proxy
// applies. init has to succeed first: it opens the WinHTTP session and fills the class, method and
// field handles that getSystemProxies reads from the shared proxyCache. A lookup starts from the
// fixed proxy and bypass lists, replaces both when automatic configuration gives a result, checks
// the host against the bypass list, and only then parses the proxy list and builds the Java
// objects. A failed lookup also ends in null, in some cases with a Java exception pending.
struct ProxyCache {
    std::atomic<HINTERNET> session{nullptr};
    jclass proxy_class = nullptr;
    jmethodID proxy_ctrID = nullptr;
    jfieldID pr_no_proxyID = nullptr;
    jclass ptype_class = nullptr;
    jfieldID ptype_httpID = nullptr;
    jfieldID ptype_socksID = nullptr;
    jclass isaddr_class = nullptr;
    jmethodID isaddr_createUnresolvedID = nullptr;
    jcache::DoneFlag done;
};
ProxyCache proxyCache;

using namespace jcache;
// The leading number ties each member to the findClass row that has the same number, so a new row
// must carry the number of its own class.
constexpr Lookup proxyGroup[] = {
    findClass(0, "java/net/Proxy", &proxyCache.proxy_class),
    method(0, "<init>", "(Ljava/net/Proxy$Type;Ljava/net/SocketAddress;)V", &proxyCache.proxy_ctrID),
    staticField(0, "NO_PROXY", "Ljava/net/Proxy;", &proxyCache.pr_no_proxyID),
    findClass(1, "java/net/Proxy$Type", &proxyCache.ptype_class),
    staticField(1, "HTTP", "Ljava/net/Proxy$Type;", &proxyCache.ptype_httpID),
    staticField(1, "SOCKS", "Ljava/net/Proxy$Type;", &proxyCache.ptype_socksID),
    findClass(2, "java/net/InetSocketAddress", &proxyCache.isaddr_class),
    staticMethod(2, "createUnresolved", "(Ljava/lang/String;I)Ljava/net/InetSocketAddress;",
                 &proxyCache.isaddr_createUnresolvedID),
};

struct ProtocolDefault {
    std::wstring_view protocol;
    int port;
};
constexpr ProtocolDefault kDefaultPorts[] = {
    {L"http", 80},
    {L"https", 443},
    {L"ftp", 80},
    {L"socks", 1080},
};

// The comparison is exact and case-sensitive, so "HTTP" gives 0 just as an unknown protocol does.
int defaultPort(std::wstring_view protocol) {
    for (const ProtocolDefault& d : kDefaultPorts) {
        if (d.protocol == protocol) {
            return d.port;
        }
    }
    return 0;
}

// The strings WinHTTP hands out, released with GlobalFree.
struct WinHttpStrings {
    // Both structs start zeroed, so the destructor finds null, and skips, every string that
    // WinHTTP did not fill in.
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user{};
    WINHTTP_PROXY_INFO automatic{};
    WinHttpStrings() = default;
    // A copy would hold the same pointers and free them a second time.
    WinHttpStrings(const WinHttpStrings&) = delete;
    WinHttpStrings& operator=(const WinHttpStrings&) = delete;
    ~WinHttpStrings() {
        for (LPWSTR s : {user.lpszProxy, user.lpszProxyBypass, user.lpszAutoConfigUrl,
                         automatic.lpszProxy, automatic.lpszProxyBypass}) {
            if (s != nullptr) {
                GlobalFree(s);
            }
        }
    }
};

// Keeps the order of the list and gives every Proxy the same type. A failure at any entry gives up
// the whole array, so a caller gets a complete one or null.
jobjectArray newProxyArray(JNIEnv* env, const std::vector<proxies::ProxyEntry>& entries,
                           jobject type, std::wstring_view protocol) {
    LocalRef<jobjectArray> array(
        env, env->NewObjectArray(static_cast<jsize>(entries.size()), proxyCache.proxy_class,
                                 nullptr));
    if (!array) {
        return nullptr;
    }
    jsize index = 0;
    for (const proxies::ProxyEntry& entry : entries) {
        // Port 0 in an entry selects the protocol's default: for ftp it becomes 80, while an entry
        // with 8080 keeps 8080.
        int port = entry.port != 0 ? entry.port : defaultPort(protocol);
        // wchar_t is 16 bits wide on Windows, like jchar, so the size already counts UTF-16 units
        // and no conversion is needed. The references made in this loop are scoped to one pass, so
        // a long list does not pile them up.
        LocalRef<jstring> host(env, env->NewString(reinterpret_cast<const jchar*>(entry.host.data()),
                                                   static_cast<jsize>(entry.host.size())));
        if (!host) {
            return nullptr;
        }
        // An unresolved address keeps the host as a name; no DNS query is made here.
        LocalRef<jobject> address(
            env, env->CallStaticObjectMethod(proxyCache.isaddr_class,
                                             proxyCache.isaddr_createUnresolvedID, host.get(),
                                             static_cast<jint>(port)));
        if (!address || env->ExceptionCheck()) {
            return nullptr;
        }
        LocalRef<jobject> proxy(env, env->NewObject(proxyCache.proxy_class, proxyCache.proxy_ctrID,
                                                    type, address.get()));
        if (!proxy || env->ExceptionCheck()) {
            return nullptr;
        }
        env->SetObjectArrayElement(array.get(), index++, proxy.get());
        if (env->ExceptionCheck()) {
            return nullptr;
        }
    }
    return array.release();
}

}  // namespace

extern "C" {

JNIEXPORT jboolean JNICALL Java_zeph_net_spi_DefaultProxySelector_init(JNIEnv* env, jclass) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        // A session from an earlier call is kept, so calling again after fillOnce failed does not
        // open another. The release store below pairs with this acquire load and with the one in
        // getSystemProxies.
        if (proxyCache.session.load(std::memory_order_acquire) == nullptr) {
            auto* open = winhttp.WinHttpOpen.get();
            HINTERNET session = open != nullptr
                                    ? open(L"Only used internal", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                           WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                                    : nullptr;
            if (session == nullptr) {
                return JNI_FALSE;
            }
            proxyCache.session.store(session, std::memory_order_release);
        }
        return fillOnce(env, proxyCache.done, proxyGroup) ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT jobjectArray JNICALL Java_zeph_net_spi_DefaultProxySelector_getSystemProxies(
    JNIEnv* env, jobject, jstring jprotocol, jstring jhost) {
    return guarded(env, nullptr, [&]() -> jobjectArray {
        std::wstring protocol;
        std::wstring host;
        if (!javaChars(env, jhost, "host argument is null", host) ||
            !javaChars(env, jprotocol, "protocol argument is null", protocol)) {
            return nullptr;
        }

        // Declared ahead of the WinHTTP calls so that each later return frees the strings.
        // proxyList and bypassList only point into it, so it must outlive their last use.
        WinHttpStrings strings;
        auto* userConfig = winhttp.WinHttpGetIEProxyConfigForCurrentUser.get();
        if (userConfig == nullptr || !userConfig(&strings.user)) {
            return nullptr;
        }

        // dwFlags stays 0 when the settings ask for neither detection nor a script, and the
        // automatic lookup is then skipped.
        WINHTTP_AUTOPROXY_OPTIONS options{};
        if (strings.user.fAutoDetect) {
            options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            options.fAutoLogonIfChallenged = TRUE;
        }
        if (strings.user.lpszAutoConfigUrl != nullptr) {
            // Or-ed in, because detection and a script URL can both be set.
            options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            options.lpszAutoConfigUrl = strings.user.lpszAutoConfigUrl;
        }

        // These fixed lists stay in force when the automatic lookup fails.
        const wchar_t* proxyList = strings.user.lpszProxy;
        const wchar_t* bypassList = strings.user.lpszProxyBypass;
        if (options.dwFlags != 0) {
            wchar_t url[1024] = {};
            // The buffer holds 1023 characters and a terminator. With "https" the scheme and
            // separator take 8, which leaves 1015 for the host.
            const int length =
                std::swprintf(url, std::size(url), L"%ls://%ls", protocol.c_str(), host.c_str());
            // A cut URL names another host: asking for it is a failed lookup.
            const bool whole = length >= 0 && static_cast<std::size_t>(length) < std::size(url);
            auto* forUrl = winhttp.WinHttpGetProxyForUrl.get();
            if (whole && forUrl != nullptr &&
                forUrl(proxyCache.session.load(std::memory_order_acquire), url, &options,
                       &strings.automatic)) {
                // Both lists are replaced even by null. When the answer is a direct connection,
                // lpszProxy is null and the result is null too, not the fixed proxy.
                proxyList = strings.automatic.lpszProxy;
                bypassList = strings.automatic.lpszProxyBypass;
            }
        }

        if (proxyList == nullptr) {
            return nullptr;
        }
        if (bypassList != nullptr && proxies::bypassed(bypassList, host)) {
            return nullptr;
        }
        // Only the exact name "socks" selects SOCKS; http, https, ftp and any other protocol get
        // an HTTP proxy.
        jfieldID typeField = protocol == L"socks" ? proxyCache.ptype_socksID : proxyCache.ptype_httpID;
        LocalRef<jobject> type(env, env->GetStaticObjectField(proxyCache.ptype_class, typeField));
        if (!type) {
            return nullptr;
        }
        std::vector<proxies::ProxyEntry> entries = proxies::parseProxyList(proxyList, protocol);
        // A list that yields no entry for this protocol gives null, so the caller does not receive
        // an array of length zero.
        if (entries.empty()) {
            return nullptr;
        }
        return newProxyArray(env, entries, type.get(), protocol);
    });
}

}  // extern "C"
