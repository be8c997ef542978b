// Host name resolution: the local host name, forward and reverse lookups.
#include <cstring>
#include <new>
#include <vector>

#include "handles.h"
#include "lookup_list.h"
#include "net_util.h"
#include "zephrt.h"

namespace {

using namespace resolve;

// RFC 6761's special-use loopback name.
constexpr char kLoopbackHostName[] = "localhost";

constexpr size_t kReverseHostSize = 1025;

// The host text in the platform code page, released at the end of the scope.
class PlatformChars {
public:
    // The characters may come back null. The destructor then has nothing to release, and lookup()
    // gives up at once.
    PlatformChars(JNIEnv* env, jstring s)
        : env_(env), s_(s), chars_(RtGetStringPlatformChars(env, s, nullptr)) {}
    ~PlatformChars() {
        if (chars_ != nullptr) {
            RtReleaseStringPlatformChars(env_, s_, chars_);
        }
    }
    // A copy would release the same characters twice.
    PlatformChars(const PlatformChars&) = delete;
    PlatformChars& operator=(const PlatformChars&) = delete;
    const char* get() const { return chars_; }

private:
    JNIEnv* env_;
    jstring s_;
    const char* chars_;
};

int hostOrder(const unsigned char* bytes4) {
    return static_cast<int>((static_cast<unsigned>(bytes4[0]) << 24) |
                            (static_cast<unsigned>(bytes4[1]) << 16) |
                            (static_cast<unsigned>(bytes4[2]) << 8) |
                            static_cast<unsigned>(bytes4[3]));
}

// A new address object for the entry, named with the caller's host string.
jobject newAddress(JNIEnv* env, const Resolved& entry, jstring host) {
    if (entry.family == AF_INET) {
        // The LocalRef keeps ownership until release(), so an early return does not leave a stray
        // local reference behind.
        LocalRef<jobject> obj(env, env->NewObject(inetCache.ia4_class, inetCache.ia4_ctrID));
        if (!obj) {
            return nullptr;
        }
        setHolderAddress(env, obj.get(), hostOrder(entry.bytes));
        if (env->ExceptionCheck()) {
            return nullptr;
        }
        setHolderHostNames(env, obj.get(), host);
        return env->ExceptionCheck() ? nullptr : obj.release();
    }
    LocalRef<jobject> obj(env, env->NewObject(inetCache.ia6_class, inetCache.ia6_ctrID));
    if (!obj) {
        return nullptr;
    }
    if (!setInet6Bytes(env, obj.get(), reinterpret_cast<const jbyte*>(entry.bytes))) {
        return nullptr;
    }
    // A zero scope means the record names no zone, so the new object's scope fields are left
    // alone.
    if (entry.scope != 0) {
        setInet6ScopeId(env, obj.get(), static_cast<int>(entry.scope));
    }
    setHolderHostNames(env, obj.get(), host);
    return env->ExceptionCheck() ? nullptr : obj.release();
}

jobjectArray lookup(JNIEnv* env, jstring host, int family, int characteristics) {
    initInetAddressIDs(env);
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    if (host == nullptr) {
        RtThrowNullPointer(env, "host argument is null");
        return nullptr;
    }
    PlatformChars hostname(env, host);
    if (hostname.get() == nullptr) {
        return nullptr;
    }
    // The resolver would read the name only up to a U+0000 in it and answer
    // for another host: such a name is no host at all.
    bool holdsNul = false;
    if (!javaStringHoldsNul(env, host, holdsNul)) {
        return nullptr;
    }
    struct addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_family = family;
    UniqueAddrInfo records;
    int error = holdsNul ? WSAHOST_NOT_FOUND : getaddrinfo(hostname.get(), nullptr, &hints, records.addressof());
    if (error != 0) {
        int enhanced = enhancedExceptionText(env);
        if (enhanced == -1 && env->ExceptionCheck()) {
            return nullptr;
        }
        // Reading the flag may have run Java code; the message must carry the lookup's error.
        SetLastError(static_cast<DWORD>(error));
        RtThrowByNameWithLastError(env, "java/net/UnknownHostException",
                                   enhanced == 1 ? hostname.get() : "");
        return nullptr;
    }
    ResolvedList list;
    std::vector<jsize> order;
    bool collected = collect(records.get(), list);
    if (collected) {
        try {
            order = resultOrder(list, characteristics);
        } catch (const std::bad_alloc&) {
            collected = false;
        }
    }
    if (!collected) {
        RtThrowOutOfMemory(env, "Native heap allocation failed");
        return nullptr;
    }
    LocalRef<jobjectArray> result(
        env, env->NewObjectArray(static_cast<jsize>(list.entries.size()), inetCache.ia_class,
                                 nullptr));
    if (!result) {
        return nullptr;
    }
    for (size_t i = 0; i < list.entries.size(); ++i) {
        LocalRef<jobject> address(env, newAddress(env, list.entries[i], host));
        if (!address) {
            return nullptr;
        }
        env->SetObjectArrayElement(result.get(), order[i], address.get());
        if (env->ExceptionCheck()) {
            return nullptr;
        }
    }
    return result.release();
}

// The length must match the family stored in sa. NI_NAMEREQD makes an address without a name fail,
// where getnameinfo would otherwise return the numeric text; that failure becomes
// UnknownHostException.
jstring reverseLookup(JNIEnv* env, const SOCKETADDRESS& sa, int length) {
    char host[kReverseHostSize];
    if (getnameinfo(&sa.sa, length, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0) {
        // Null only with OutOfMemoryError pending, which must not be replaced.
        return env->NewStringUTF(host);
    }
    RtThrowByName(env, "java/net/UnknownHostException", nullptr);
    return nullptr;
}

jstring reverseLookup4(JNIEnv* env, jbyteArray addrArray) {
    unsigned char bytes[4];
    // Copies the first four bytes; a shorter array raises an exception here. They are already in
    // network order, so they go into sin_addr unchanged.
    env->GetByteArrayRegion(addrArray, 0, 4, reinterpret_cast<jbyte*>(bytes));
    if (env->ExceptionCheck()) {
        return nullptr;
    }
    SOCKETADDRESS sa{};
    sa.sa4.sin_family = AF_INET;
    std::memcpy(&sa.sa4.sin_addr, bytes, 4);
    return reverseLookup(env, sa, sizeof(sockaddr_in));
}

jstring localHostName(JNIEnv* env) {
    char name[256];
    // Failure is not reported to Java: the loopback name stands in for the host name.
    if (gethostname(name, sizeof name) != 0) {
        std::strcpy(name, kLoopbackHostName);
    }
    // gethostname may fill the buffer without a terminator when the name is too long, and the
    // conversion below needs one.
    name[sizeof name - 1] = '\0';
    return RtNewStringPlatform(env, name);
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_java_net_Inet4AddressImpl_getLocalHostName(JNIEnv* env, jobject) {
    return guarded(env, nullptr, [&]() -> jstring {
        return localHostName(env);
    });
}

JNIEXPORT jstring JNICALL Java_java_net_Inet6AddressImpl_getLocalHostName(JNIEnv* env, jobject) {
    return guarded(env, nullptr, [&]() -> jstring {
        return localHostName(env);
    });
}

JNIEXPORT jstring JNICALL Java_java_net_Inet4AddressImpl_getHostByAddr(JNIEnv* env, jobject,
                                                                       jbyteArray addrArray) {
    return guarded(env, nullptr, [&]() -> jstring {
        return reverseLookup4(env, addrArray);
    });
}

JNIEXPORT jstring JNICALL Java_java_net_Inet6AddressImpl_getHostByAddr(JNIEnv* env, jobject,
                                                                       jbyteArray addrArray) {
    return guarded(env, nullptr, [&]() -> jstring {
        // An IPv4 address can reach the IPv6 implementation too, and its length is what tells them
        // apart. Other lengths are read as 16 bytes, so a shorter array raises an exception.
        if (env->GetArrayLength(addrArray) == 4) {
            return reverseLookup4(env, addrArray);
        }
        SOCKETADDRESS sa{};
        sa.sa6.sin6_family = AF_INET6;
        env->GetByteArrayRegion(addrArray, 0, 16, reinterpret_cast<jbyte*>(&sa.sa6.sin6_addr));
        if (env->ExceptionCheck()) {
            return nullptr;
        }
        return reverseLookup(env, sa, sizeof(sockaddr_in6));
    });
}

JNIEXPORT jobjectArray JNICALL Java_java_net_Inet4AddressImpl_lookupAllHostAddr(JNIEnv* env,
                                                                                jobject,
                                                                                jstring host) {
    return guarded(env, nullptr, [&]() -> jobjectArray {
        // Zero characteristics ask for no reordering, so the addresses stay in resolver order.
        return lookup(env, host, AF_INET, 0);
    });
}

JNIEXPORT jobjectArray JNICALL Java_java_net_Inet6AddressImpl_lookupAllHostAddr(
    JNIEnv* env, jobject, jstring host, jint characteristics) {
    return guarded(env, nullptr, [&]() -> jobjectArray {
        bool want4 = characteristics & kCharacteristicIPv4;
        bool want6 = characteristics & kCharacteristicIPv6;
        // Both bits or neither means no family restriction. For example, 5 (IPv4 and IPv4 first)
        // gives AF_INET, while 11 (both families and IPv6 first) gives AF_UNSPEC and leaves the
        // sorting to resultOrder().
        int family = want4 == want6 ? AF_UNSPEC : (want4 ? AF_INET : AF_INET6);
        return lookup(env, host, family, characteristics);
    });
}

}  // extern "C"
