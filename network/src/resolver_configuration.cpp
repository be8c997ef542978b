// The natives of zeph.net.dns.ResolverConfigurationImpl: the domain search
// list and the name servers of the adapters that are up, and a wait for the
// next change of the address table.
#include "net_util.h"

#include <cstdlib>
#include <cwchar>
#include <memory>

#include "entry_points.h"
#include "mib_tables.h"
#include "zephrt.h"

namespace {

using winapi::ipHelper;

// Each list holds at most this many characters with its terminator; the
// registry value is read when it has at most this many.
constexpr size_t kListSize = 1024;
constexpr ULONG kAdapterBufferStep = 15360;
// Counts the calls after the first, so GetAdaptersAddresses runs at most four times.
constexpr int kAdapterRetries = 3;
// These flags drop data that is not read here and keep the reply small. DNS servers must not be
// skipped, because appendAdapter walks them.
constexpr ULONG kAdapterFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST |
                                GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_FRIENDLY_NAME;
constexpr const char* kAdapterFailure = "IP Helper Library GetAdaptersAddresses function failed";

struct ResolverCache {
    jfieldID searchlistID = nullptr;
    jfieldID nameserversID = nullptr;
    jcache::DoneFlag done;
};
ResolverCache resolverCache;

using namespace jcache;
constexpr Lookup resolverGroup[] = {
    givenClass(0, nullptr),
    staticField(0, "os_searchlist", "Ljava/lang/String;", &resolverCache.searchlistID),
    staticField(0, "os_nameservers", "Ljava/lang/String;", &resolverCache.nameserversID),
};

// A comma-separated list in a fixed buffer of wide characters, so that
// names outside ASCII reach Java as the system holds them.  An entry that
// would not fit whole is left out; a later, shorter one may still fit.
class ListBuffer {
public:
    void append(const wchar_t* entry) {
        size_t length = std::wcslen(entry);
        if (length == 0) {
            return;
        }
        size_t separator = used_ > 0 ? 1 : 0;
        if (used_ + separator + length + 1 > kListSize) {
            return;
        }
        if (separator != 0) {
            text_[used_++] = L',';
        }
        std::wmemcpy(text_ + used_, entry, length);
        used_ += length;
        text_[used_] = L'\0';
    }
    // Null with an exception pending when the string cannot be made.
    jstring newString(JNIEnv* env) const {
        return env->NewString(reinterpret_cast<const jchar*>(text_), static_cast<jsize>(used_));
    }

private:
    wchar_t text_[kListSize] = {};
    size_t used_ = 0;
};

void appendRegistrySearchList(ListBuffer& searchList) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                      0, KEY_READ, &key) != ERROR_SUCCESS) {
        return;
    }
    // One character more than the value may have, so that a value stored
    // without its terminator still ends inside the buffer.
    wchar_t value[kListSize + 1] = {};
    DWORD size = kListSize * sizeof(wchar_t);
    DWORD type = 0;
    if (RegQueryValueExW(key, L"SearchList", nullptr, &type, reinterpret_cast<BYTE*>(value),
                         &size) == ERROR_SUCCESS) {
        searchList.append(value);
    }
    RegCloseKey(key);
}

// The block comes from malloc and realloc, so it must go back through free, not delete.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AdapterBuffer = std::unique_ptr<IP_ADAPTER_ADDRESSES, FreeDeleter>;

// GetAdaptersAddresses with a buffer that grows on demand; the system's
// result code, or ERROR_NOT_ENOUGH_MEMORY with OutOfMemoryError thrown when
// the buffer cannot be had (thrown is then set).
ULONG readAdapters(JNIEnv* env, AdapterBuffer& buffer, bool& thrown) {
    thrown = false;
    ULONG size = kAdapterBufferStep;
    buffer.reset(static_cast<IP_ADAPTER_ADDRESSES*>(std::malloc(size)));
    if (!buffer) {
        RtThrowByName(env, "java/lang/OutOfMemoryError", "Native heap allocation failure");
        thrown = true;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    ULONG rc = callEntry(ipHelper.GetAdaptersAddresses, ULONG{AF_UNSPEC}, kAdapterFlags, nullptr,
                         buffer.get(), &size);
    // On overflow the call has written the size it needs into size. The extra step leaves room for
    // adapters that appear between two calls: a need of 20000 bytes becomes 35360.
    for (int retry = 0; rc == ERROR_BUFFER_OVERFLOW && retry < kAdapterRetries; ++retry) {
        // Near the top of the ULONG range the sum would wrap to a small number, so the size is
        // then left as reported.
        if (size <= 0xFFFFFFFFu - kAdapterBufferStep) {
            size += kAdapterBufferStep;
        }
        void* larger = std::realloc(buffer.get(), size);
        if (larger == nullptr) {
            // A failed realloc leaves the old block allocated and still owned here.
            buffer.reset();
            RtThrowByName(env, "java/lang/OutOfMemoryError", "Native heap allocation failure");
            thrown = true;
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        (void)buffer.release();
        // The old pointer had to be released first: realloc has already disposed of that block,
        // and reset would free it again.
        buffer.reset(static_cast<IP_ADAPTER_ADDRESSES*>(larger));
        rc = callEntry(ipHelper.GetAdaptersAddresses, ULONG{AF_UNSPEC}, kAdapterFlags, nullptr,
                       buffer.get(), &size);
    }
    // An overflow that outlasts the retries is returned as it is and becomes a SocketException in
    // loadDNSconfig0.
    return rc;
}

void appendAdapter(const IP_ADAPTER_ADDRESSES& adapter, ListBuffer& searchList,
                   ListBuffer& nameServers) {
    for (const IP_ADAPTER_DNS_SERVER_ADDRESS* server = adapter.FirstDnsServerAddress;
         server != nullptr; server = server->Next) {
        const SOCKET_ADDRESS& address = server->Address;
        if (address.lpSockaddr == nullptr) {
            continue;
        }
        if (address.lpSockaddr->sa_family == AF_INET6 &&
            reinterpret_cast<const sockaddr_in6*>(address.lpSockaddr)->sin6_scope_id != 0) {
            continue;
        }
        wchar_t text[kListSize] = {};
        DWORD length = kListSize;
        if (WSAAddressToStringW(address.lpSockaddr, static_cast<DWORD>(address.iSockaddrLength),
                                nullptr, text, &length) == 0) {
            nameServers.append(text);
        }
    }
    if (adapter.DnsSuffix != nullptr) {
        searchList.append(adapter.DnsSuffix);
    }
}

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_zeph_net_dns_ResolverConfigurationImpl_init0(JNIEnv* env,
                                                                        jclass cls) {
    return guarded(env, [&] {
        fillOnce(env, resolverCache.done, resolverGroup, cls);
    });
}

JNIEXPORT void JNICALL Java_zeph_net_dns_ResolverConfigurationImpl_loadDNSconfig0(JNIEnv* env,
                                                                                 jclass cls) {
    return guarded(env, [&] {
        ListBuffer searchList;
        ListBuffer nameServers;
        appendRegistrySearchList(searchList);

        AdapterBuffer adapters;
        bool thrown = false;
        ULONG rc = readAdapters(env, adapters, thrown);
        if (thrown) {
            return;
        }
        switch (rc) {
        case NO_ERROR:
            for (const IP_ADAPTER_ADDRESSES* adapter = adapters.get(); adapter != nullptr;
                 adapter = adapter->Next) {
                if (adapter->OperStatus == IfOperStatusUp) {
                    appendAdapter(*adapter, searchList, nameServers);
                }
            }
            break;
        case ERROR_NO_DATA:
            break;
        case ERROR_NOT_ENOUGH_MEMORY:
            RtThrowOutOfMemory(env, "IP Helper Library GetAdaptersAddresses function failed: not "
                                    "enough memory");
            return;
        case ERROR_INVALID_PARAMETER:
            RtThrowInternalError(env, "IP Helper Library GetAdaptersAddresses function failed: "
                                      "invalid parameter");
            return;
        default:
            SetLastError(rc);
            RtThrowByNameWithLastError(env, "java/net/SocketException", kAdapterFailure);
            return;
        }
        adapters.reset();

        jstring searchText = searchList.newString(env);
        if (searchText == nullptr) {
            return;
        }
        env->SetStaticObjectField(cls, resolverCache.searchlistID, searchText);
        env->DeleteLocalRef(searchText);
        jstring serverText = nameServers.newString(env);
        if (serverText == nullptr) {
            return;
        }
        env->SetStaticObjectField(cls, resolverCache.nameserversID, serverText);
        env->DeleteLocalRef(serverText);
    });
}

JNIEXPORT jint JNICALL Java_zeph_net_dns_ResolverConfigurationImpl_notifyAddrChange0(JNIEnv* env,
                                                                                    jclass) {
    return guarded(env, -1, [&]() -> jint {
        OVERLAPPED overlapped{};
        HANDLE handle = nullptr;
        DWORD rc = callEntry(ipHelper.NotifyAddrChange, &handle, &overlapped);
        // ERROR_IO_PENDING is the expected answer, meaning that the request is registered. Any
        // other code leaves nothing to wait for.
        if (rc != ERROR_IO_PENDING) {
            return -1;
        }
        DWORD transferred = 0;
        // TRUE blocks the calling thread until the change arrives. The wait also keeps the
        // OVERLAPPED on this stack frame alive for as long as the system may write to it.
        return GetOverlappedResult(handle, &overlapped, &transferred, TRUE) ? 0 : -1;
    });
}

}  // extern "C"
