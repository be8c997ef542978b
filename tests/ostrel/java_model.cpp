/*
 * Builds the Java world of the tests inside a fake VM. The constructor declares the exception,
 * collection, key and receiver classes, and gives the key store class callbacks that turn their
 * arguments into StoreEvents. Those callbacks and the key factories run later, when native code
 * calls them through JNI, so they take what they need from captured values or from the
 * environment. Events gather in one list in call order until a test clears it. The model must stay
 * in place while the VM can still call it, because the callbacks hold its address.
 */
#include "java_model.h"

namespace ostrel_test {

namespace {

using jnienv::L;
using jnienv::V;

struct ExceptionClass {
    const char* name;
    const char* superclass;
};

// A superclass that is itself in this table stands above its subclasses, so the constructor's loop
// has declared it by the time they name it.
constexpr ExceptionClass kExceptions[] = {
    {"java/security/GeneralSecurityException", "java/lang/Exception"},
    {"java/security/KeyStoreException", "java/security/GeneralSecurityException"},
    {"java/security/KeyException", "java/security/GeneralSecurityException"},
    {"java/security/InvalidKeyException", "java/security/KeyException"},
    {"java/security/SignatureException", "java/security/GeneralSecurityException"},
    {"java/security/ProviderException", "java/lang/RuntimeException"},
    {"java/security/cert/CertificateException", "java/security/GeneralSecurityException"},
    {"java/security/cert/CertificateParsingException", "java/security/cert/CertificateException"},
};

// The key classes' static factories and the key pair constructor keep their
// arguments in fields of the same names.
void declareKeyClass(jnienv::Vm& vm, const std::string& name) {
    vm.declareClass(name)
        .field("algorithm", "Ljava/lang/String;")
        .field("first", "J")
        .field("second", "J")
        .field("keyLength", "I");
}

// Reads the arguments in the order of the signature (String, long, long, int). A jvalue carries no
// type tag, so a changed signature needs the same change here.
void fillKey(jnienv::Vm& vm, jobject key, const jvalue* args) {
    vm.setField(key, "algorithm", L(args[0].l));
    vm.setField(key, "first", jnienv::J(args[1].j));
    vm.setField(key, "second", jnienv::J(args[2].j));
    vm.setField(key, "keyLength", jnienv::I(args[3].i));
}

jnienv::Body keyFactory(std::string className) {
    // The class name is captured by value because the body runs long after keyFactory has
    // returned.
    return [className](JNIEnv* env, jobject, const jvalue* args) {
        jnienv::Vm& vm = jnienv::Vm::of(env);
        jobject key = vm.newObject(className);
        fillKey(vm, key, args);
        return L(key);
    };
}

std::vector<std::uint8_t> bytesOf(jnienv::Vm& vm, jobject array) {
    std::vector<std::uint8_t> out;
    for (jbyte b : vm.elements<jbyte>(static_cast<jarray>(array))) {
        // jbyte is signed; the cast keeps the bit pattern, so -126 becomes 0x82 and compares equal
        // to native bytes.
        out.push_back(static_cast<std::uint8_t>(b));
    }
    return out;
}

StoreEvent event(StoreEvent::Kind kind, jobject list) {
    StoreEvent e;
    e.kind = kind;
    e.list = list;
    return e;
}

}  // namespace

JavaModel::JavaModel(jnienv::Vm& vm) : vm_(vm) {
    for (const auto& e : kExceptions) {
        vm.declareException(e.name, e.superclass);
    }
    vm.declareInterface("java/util/Collection");
    vm.declareClass("java/util/ArrayList").implements("java/util/Collection").constructor("()V");

    auto record = [this](JNIEnv* env, StoreEvent event) {
        // The event is stored before the exception is raised, so a callback that throws still
        // leaves its own event behind.
        events_.push_back(std::move(event));
        if (!throwFrom_.empty()) {
            jnienv::Vm::of(env).throwNew(throwFrom_, "thrown by the callback");
        }
        return V();
    };
    vm.declareClass(kCKeyStore)
        .method("generateCertificate", "([BLjava/util/Collection;)V",
                [this, record](JNIEnv* env, jobject, const jvalue* args) {
                    // The global reference keeps the collection usable after the callback has
                    // returned, when tests compare lists to tell chains apart.
                    StoreEvent e = event(StoreEvent::certificate, env->NewGlobalRef(args[1].l));
                    e.encoded = bytesOf(vm_, args[0].l);
                    return record(env, std::move(e));
                })
        .method("generateCertificateChain", "(Ljava/lang/String;Ljava/util/Collection;)V",
                [this, record](JNIEnv* env, jobject, const jvalue* args) {
                    StoreEvent e = event(StoreEvent::chain, env->NewGlobalRef(args[1].l));
                    e.alias = vm_.utf8(static_cast<jstring>(args[0].l));
                    return record(env, std::move(e));
                })
        .method("generateKeyAndCertificateChain", "(ZLjava/lang/String;JJILjava/util/Collection;)V",
                [this, record](JNIEnv* env, jobject, const jvalue* args) {
                    StoreEvent e = event(StoreEvent::keyAndChain, env->NewGlobalRef(args[5].l));
                    // The leading boolean shifts the other arguments by one compared with the key
                    // factories: the string is args[1] and the handles are args[2] and args[3].
                    e.isRsa = args[0].z == JNI_TRUE;
                    e.alias = vm_.utf8(static_cast<jstring>(args[1].l));
                    e.first = args[2].j;
                    e.second = args[3].j;
                    e.keyLength = args[4].i;
                    return record(env, std::move(e));
                });

    declareKeyClass(vm, kCPrivateKey);
    vm.declareClass(kCPrivateKey)
        .staticMethod("of", "(Ljava/lang/String;JJI)Lzeph/security/mscapi/CPrivateKey;", keyFactory(kCPrivateKey));
    declareKeyClass(vm, kCPublicKey);
    vm.declareClass(kCPublicKey)
        .staticMethod("of", "(Ljava/lang/String;JJI)Lzeph/security/mscapi/CPublicKey;", keyFactory(kCPublicKey));
    declareKeyClass(vm, kCKeyPair);
    // A constructor fills the object it is given, while the factories create one and return it.
    vm.declareClass(kCKeyPair).constructor("(Ljava/lang/String;JJI)V", [](JNIEnv* env, jobject self, const jvalue* args) {
        fillKey(jnienv::Vm::of(env), self, args);
        return V();
    });

    // These classes are declared by name alone, without fields or methods.
    for (const char* receiver : {kCSignature, kCRSACipher, kCKey, kPRNG, "zeph/security/mscapi/CSignature$RSA",
                                 "zeph/security/mscapi/CKeyPairGenerator$RSA",
                                 "zeph/security/mscapi/CPublicKey$CRSAPublicKey"}) {
        vm.declareClass(receiver);
    }
}

jobject JavaModel::newKeyStore() {
    return vm_.newObject(kCKeyStore);
}

KeyObject JavaModel::keyObject(jobject key) {
    // The class name is read from the object itself, so a test can tell a private key from a
    // public one although both have the same fields.
    return {vm_.className(key), vm_.get<std::string>(key, "algorithm"), vm_.get<jlong>(key, "first"),
            vm_.get<jlong>(key, "second"), vm_.get<jint>(key, "keyLength")};
}

}  // namespace ostrel_test
