// Library load: Winsock start-up and the IP stack availability flags.
#include "net_util.h"

#include <cstdlib>

#include "handles.h"

NetFlags netFlags;

namespace {

// Wrapped because atexit takes a function returning void and WSACleanup returns an int.
void cleanupWinsock() { WSACleanup(); }

// Tests a family by opening a socket, which is closed again on return. Winsock must already be
// started, or the answer is always false.
bool canCreateStreamSocket(int family) {
    UniqueSocket s(socket(family, SOCK_STREAM, 0));
    return s.valid();
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    // No JNIEnv exists yet at this point, so null is passed.
    return guarded(nullptr, JNI_ERR, [&]() -> jint {
        JNIEnv* env = nullptr;
        if (vm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) != JNI_OK) {
            return JNI_EVERSION;
        }
        // Balances this load's WSAStartup; runs when the library unloads.
        std::atexit(cleanupWinsock);
        WSADATA wsaData;
        if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0) {
            return JNI_ERR;
        }

        // Start from the defaults. If a JNI step below fails, the library still loads, with these
        // defaults in place.
        netFlags = NetFlags{};
        LocalRef<jclass> booleanClass(env, env->FindClass("java/lang/Boolean"));
        if (!booleanClass) {
            return kJniVersion;
        }
        jmethodID getBoolean =
            env->GetStaticMethodID(booleanClass.get(), "getBoolean", "(Ljava/lang/String;)Z");
        if (getBoolean == nullptr) {
            return kJniVersion;
        }
        LocalRef<jstring> property(env, env->NewStringUTF("java.net.preferIPv4Stack"));
        if (!property) {
            return kJniVersion;
        }
        // Boolean.getBoolean reads the system property of that name and gives false when it is not
        // set.
        jboolean preferIPv4 =
            env->CallStaticBooleanMethod(booleanClass.get(), getBoolean, property.get());

        netFlags.ipv4Available = canCreateStreamSocket(AF_INET) ? 1 : 0;
        // Preferring IPv4 turns IPv6 off without probing it, and isReachable0 of the IPv6
        // implementation then answers false.
        netFlags.ipv6Available = !preferIPv4 && canCreateStreamSocket(AF_INET6) ? 1 : 0;
        netFlags.reuseportAvailable = 0;
        return kJniVersion;
    });
}

JNIEXPORT jboolean JNICALL Java_java_net_InetAddress_isIPv4Available(JNIEnv* env, jclass) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        return netFlags.ipv4Available ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT jboolean JNICALL Java_java_net_InetAddress_isIPv6Supported(JNIEnv* env, jclass) {
    return guarded(env, JNI_FALSE, [&]() -> jboolean {
        return netFlags.ipv6Available ? JNI_TRUE : JNI_FALSE;
    });
}

JNIEXPORT int JNICALL ipv4_available() {
    // These exported functions take no JNIEnv, so there is none to pass on; they return the flags
    // set at load.
    return guarded(nullptr, 0, [&]() -> int {
        return netFlags.ipv4Available;
    });
}
JNIEXPORT int JNICALL ipv6_available() {
    return guarded(nullptr, 0, [&]() -> int {
        return netFlags.ipv6Available;
    });
}
JNIEXPORT int JNICALL reuseport_available() {
    return guarded(nullptr, 0, [&]() -> int {
        return netFlags.reuseportAvailable;
    });
}

}  // extern "C"
