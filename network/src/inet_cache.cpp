// The address class cache and the static init natives that fill it.
#include "net_util.h"

// Holds the classes and IDs that the lookup code uses to build address objects; an entry may be
// used only after its group below has been filled.
InetAddressCache inetCache;

namespace {

using namespace jcache;

// The leading number ties a field to the class entry with the same number in this group: holder is
// looked up in InetAddress, address in InetAddressHolder. Numbering starts again at 0 in the other
// groups.
constexpr Lookup inetAddressGroup[] = {
    findClass(0, "java/net/InetAddress", &inetCache.ia_class),
    findClass(1, "java/net/InetAddress$InetAddressHolder", &inetCache.iac_class),
    field(0, "holder", "Ljava/net/InetAddress$InetAddressHolder;", &inetCache.ia_holderID),
    field(1, "address", "I", &inetCache.iac_addressID),
    field(1, "family", "I", &inetCache.iac_familyID),
    field(1, "hostName", "Ljava/lang/String;", &inetCache.iac_hostNameID),
    field(1, "originalHostName", "Ljava/lang/String;", &inetCache.iac_origHostNameID),
};

// The no-argument constructor gives an object without an address; newAddress() then sets the
// address and host names.
constexpr Lookup inet4AddressGroup[] = {
    findClass(0, "java/net/Inet4Address", &inetCache.ia4_class),
    method(0, "<init>", "()V", &inetCache.ia4_ctrID),
};

// Class 1 has no cache slot because it is needed only to find the four fields numbered 1.
constexpr Lookup inet6AddressGroup[] = {
    findClass(0, "java/net/Inet6Address", &inetCache.ia6_class),
    findClass(1, "java/net/Inet6Address$Inet6AddressHolder"),
    field(0, "holder6", "Ljava/net/Inet6Address$Inet6AddressHolder;", &inetCache.ia6_holder6ID),
    field(1, "ipaddress", "[B", &inetCache.ia6_ipaddressID),
    field(1, "scope_id", "I", &inetCache.ia6_scopeidID),
    field(1, "scope_id_set", "Z", &inetCache.ia6_scopeidsetID),
    field(1, "scope_ifname", "Ljava/net/NetworkInterface;", &inetCache.ia6_scopeifnameID),
    method(0, "<init>", "()V", &inetCache.ia6_ctrID),
};

}  // namespace

extern "C" {

JNIEXPORT void JNICALL Java_java_net_InetAddress_init(JNIEnv* env, jclass) {
    return guarded(env, [&] {
        fillOnce(env, inetCache.inetDone, inetAddressGroup);
    });
}

JNIEXPORT void JNICALL Java_java_net_Inet4Address_init(JNIEnv* env, jclass) {
    return guarded(env, [&] {
        fillOnce(env, inetCache.inet4Done, inet4AddressGroup);
    });
}

JNIEXPORT void JNICALL Java_java_net_Inet6Address_init(JNIEnv* env, jclass) {
    return guarded(env, [&] {
        fillOnce(env, inetCache.inet6Done, inet6AddressGroup);
    });
}

JNIEXPORT void JNICALL initInetAddressIDs(JNIEnv* env) {
    return guarded(env, [&] {
        // Acquire pairs with the release store below, so a thread that sees the flag set also sees
        // the IDs written before it.
        if (inetCache.allDone.load(std::memory_order_acquire)) {
            return;
        }
        using Init = void(JNICALL*)(JNIEnv*, jclass);
        constexpr Init inits[] = {Java_java_net_InetAddress_init, Java_java_net_Inet4Address_init,
                                  Java_java_net_Inet6Address_init};
        for (Init init : inits) {
            init(env, nullptr);
            // Further lookups must not run with an exception pending. Leaving allDone unset lets a
            // later call try again.
            if (env->ExceptionCheck()) {
                return;
            }
        }
        inetCache.allDone.store(true, std::memory_order_release);
    });
}

}  // extern "C"
