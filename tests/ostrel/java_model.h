// The Java side that the bridge talks to: the classes and callbacks of the
// zeph.security.mscapi provider, the collections and the exception classes,
// declared once for every test.
#pragma once

#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "jnienv/jnienv.h"

namespace ostrel_test {

inline constexpr const char* kCKeyStore = "zeph/security/mscapi/CKeyStore";
inline constexpr const char* kCPrivateKey = "zeph/security/mscapi/CPrivateKey";
inline constexpr const char* kCPublicKey = "zeph/security/mscapi/CPublicKey";
inline constexpr const char* kCKeyPair = "zeph/security/mscapi/CKeyPair";
inline constexpr const char* kCSignature = "zeph/security/mscapi/CSignature";
inline constexpr const char* kCRSACipher = "zeph/security/mscapi/CRSACipher";
inline constexpr const char* kCKey = "zeph/security/mscapi/CKey";
inline constexpr const char* kPRNG = "zeph/security/mscapi/PRNG";

// One call of a CKeyStore callback, in the order the bridge made them.
struct StoreEvent {
    enum Kind { certificate, chain, keyAndChain } kind = certificate;
    jobject list = nullptr;                     // global reference: which collection
    std::vector<std::uint8_t> encoded;  // certificate
    std::string alias;                  // chain, keyAndChain
    bool isRsa = false;                 // keyAndChain
    jlong first = 0, second = 0;        // keyAndChain: handles
    jint keyLength = 0;                 // keyAndChain
};

// What the Java objects the bridge creates hold.
struct KeyObject {
    std::string className;
    std::string algorithm;
    jlong first = 0, second = 0;
    jint keyLength = 0;
};

class JavaModel {
public:
    explicit JavaModel(jnienv::Vm& vm);

    jobject newKeyStore();
    std::vector<StoreEvent>& events() { return events_; }
    // A callback that throws this exception class instead of returning.
    void throwFromCallbacks(std::string exceptionClass) { throwFrom_ = std::move(exceptionClass); }

    KeyObject keyObject(jobject key);

private:
    jnienv::Vm& vm_;
    std::vector<StoreEvent> events_;
    std::string throwFrom_;
};

}  // namespace ostrel_test
