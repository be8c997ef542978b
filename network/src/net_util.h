// What every part of the network library shares: the socket address buffer,
// the availability flags, the address class cache, the holder accessors and
// the exported NET_ helpers that other native libraries call.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <jni.h>

#include <atomic>
#include <string>

#include "boundary.h"
#include "class_cache.h"

// Java side family codes of InetAddressHolder.family.
constexpr int java_net_InetAddress_IPv4 = 1;
constexpr int java_net_InetAddress_IPv6 = 2;

constexpr jint kJniVersion = JNI_VERSION_1_2;

union SOCKETADDRESS {
    struct sockaddr sa;
    struct sockaddr_in sa4;
    struct sockaddr_in6 sa6;
};
static_assert(sizeof(SOCKETADDRESS) == 28);

// Filled by JNI_OnLoad, read-only afterwards.
struct NetFlags {
    int ipv4Available = 0;
    int ipv6Available = 0;
    int reuseportAvailable = 0;
};
extern NetFlags netFlags;

// The address class cache: global class references, plain member ids.
struct InetAddressCache {
    jclass ia_class = nullptr;
    jclass iac_class = nullptr;
    jfieldID ia_holderID = nullptr;
    jfieldID iac_addressID = nullptr;
    jfieldID iac_familyID = nullptr;
    jfieldID iac_hostNameID = nullptr;
    jfieldID iac_origHostNameID = nullptr;

    jclass ia4_class = nullptr;
    jmethodID ia4_ctrID = nullptr;

    jclass ia6_class = nullptr;
    jfieldID ia6_holder6ID = nullptr;
    jfieldID ia6_ipaddressID = nullptr;
    jfieldID ia6_scopeidID = nullptr;
    jfieldID ia6_scopeidsetID = nullptr;
    jfieldID ia6_scopeifnameID = nullptr;
    jmethodID ia6_ctrID = nullptr;

    jcache::DoneFlag inetDone;
    jcache::DoneFlag inet4Done;
    jcache::DoneFlag inet6Done;
    jcache::DoneFlag allDone;

    // vorn/internal/util/Exceptions.enhancedNonSocketExceptionText: -1 until read.
    std::atomic<int> enhancedText{-1};
};
extern InetAddressCache inetCache;

// Holder accessors.  A null holder raises NullPointerException
// "InetAddress holder is null".
int getHolderAddress(JNIEnv* env, jobject iaObj);
int getHolderFamily(JNIEnv* env, jobject iaObj);
void setHolderAddress(JNIEnv* env, jobject iaObj, int address);
void setHolderFamily(JNIEnv* env, jobject iaObj, int family);
void setHolderHostNames(JNIEnv* env, jobject iaObj, jstring host);
bool getInet6Bytes(JNIEnv* env, jobject ia6Obj, jbyte* dest);
bool setInet6Bytes(JNIEnv* env, jobject ia6Obj, const jbyte* src);
int getInet6ScopeId(JNIEnv* env, jobject ia6Obj);
bool setInet6ScopeId(JNIEnv* env, jobject ia6Obj, int scopeId);
bool setInet6ScopeInterface(JNIEnv* env, jobject ia6Obj, jobject scopeIfname);
bool isIPv4Mapped(const void* bytes16);
// 1 or 0; -1 with an exception pending when the flag cannot be read.
int enhancedExceptionText(JNIEnv* env);

// A Java string's characters, or false with an exception pending: for a null
// string NullPointerException with the given message, else OutOfMemoryError
// (unless another exception already is).
bool javaChars(JNIEnv* env, jstring str, const char* nullMessage, std::wstring& out);

// Whether a Java string (not null) holds U+0000, which no C string can
// carry; false with OutOfMemoryError pending when its characters cannot be
// had.
bool javaStringHoldsNul(JNIEnv* env, jstring str, bool& holdsNul);

extern "C" {
JNIEXPORT void JNICALL initInetAddressIDs(JNIEnv* env);
JNIEXPORT int JNICALL ipv4_available();
JNIEXPORT int JNICALL ipv6_available();
JNIEXPORT int JNICALL reuseport_available();

JNIEXPORT int JNICALL NET_GetPortFromSockaddr(SOCKETADDRESS* sa);
JNIEXPORT jobject JNICALL NET_SockaddrToInetAddress(JNIEnv* env, SOCKETADDRESS* sa, int* port);
JNIEXPORT int JNICALL NET_InetAddressToSockaddr(JNIEnv* env, jobject iaObj, int port,
                                                SOCKETADDRESS* sa, int* len,
                                                jboolean v4MappedAddress);
JNIEXPORT jboolean JNICALL NET_SockaddrEqualsInetAddress(JNIEnv* env, SOCKETADDRESS* sa,
                                                         jobject iaObj);
JNIEXPORT int JNICALL NET_Bind(int s, SOCKETADDRESS* sa, int len);
JNIEXPORT int JNICALL NET_WinBind(int s, SOCKETADDRESS* sa, int len, jboolean exclBind);
JNIEXPORT int JNICALL NET_GetSockOpt(int s, int level, int opt, void* result, int* len);
JNIEXPORT int JNICALL NET_SetSockOpt(int s, int level, int opt, void* value, int len);
JNIEXPORT int JNICALL NET_EnableFastTcpLoopback(int s);
JNIEXPORT int JNICALL NET_EnableFastTcpLoopbackConnect(int s);
JNIEXPORT void JNICALL NET_ThrowNew(JNIEnv* env, int errorNum, const char* msg);
}
