/*
 * Registers imitation Java classes on a Vm, so native code can look up fields, constructors and
 * exceptions by name. InetAddress and SocketException are declared before the classes that name
 * them as parents. Names given in Omit are skipped, leaving the class present but the member
 * absent. System properties sit in one process-wide map: setSystemProperty writes it and the
 * getBoolean lambda reads it at call time, so a value may change after the classes are declared.
 */
#include "java_classes.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace nettest {

namespace {

using jnienv::L;
using jnienv::V;
using jnienv::Vm;

// Built on first use. Entries outlive a single test and are shared by every Vm, so a property
// keeps its value until it is set again.
std::map<std::string, std::string>& properties() {
    static std::map<std::string, std::string> p;
    return p;
}

// Takes a copy because it lowercases in place. The unsigned char parameter matters: tolower is
// undefined for negative char values. "TRUE" passes; "1" and "true " do not.
bool isTrue(std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
    return v == "true";
}

void declareFields(jnienv::Class& cls, std::initializer_list<std::pair<const char*, const char*>> fields,
                   const std::string& omit) {
    // An omit name that matches no entry leaves the whole list declared.
    for (const auto& [name, sig] : fields) {
        if (omit != name) {
            cls.field(name, sig);
        }
    }
}

}  // namespace

void setSystemProperty(const std::string& name, const std::string& value) {
    properties()[name] = value;
}

void declareJavaClasses(Vm& vm, const Omit& omit) {
    vm.declareClass("java/lang/Boolean")
        .staticMethod("getBoolean", "(Ljava/lang/String;)Z",
                      [](JNIEnv* env, jobject, const jvalue* args) {
                          std::string name = Vm::of(env).utf8(static_cast<jstring>(args[0].l));
                          auto it = properties().find(name);
                          return jnienv::Z(it != properties().end() && isTrue(it->second));
                      });
    vm.declareClass("vorn/internal/util/Exceptions")
        .staticField("enhancedNonSocketExceptionText", "Z", jnienv::Z(false));
    vm.declareClass("java/net/NetworkInterface");

    declareFields(vm.declareClass("java/net/InetAddress$InetAddressHolder"),
                  {{"address", "I"},
                   {"family", "I"},
                   {"hostName", "Ljava/lang/String;"},
                   {"originalHostName", "Ljava/lang/String;"}},
                  omit.holderField);
    vm.declareClass("java/net/InetAddress")
        .field("holder", "Ljava/net/InetAddress$InetAddressHolder;");

    // As in the class library: the constructors make the holders.
    auto& inet4 = vm.declareClass("java/net/Inet4Address", "java/net/InetAddress");
    if (!omit.inet4Constructor) {
        inet4.constructor("()V", [](JNIEnv* env, jobject self, const jvalue*) {
            Vm& v = Vm::of(env);
            jobject holder = v.newObject("java/net/InetAddress$InetAddressHolder");
            // The Java class's own family numbers, 1 for IPv4 and 2 for IPv6, not the Winsock
            // ones, where AF_INET is 2.
            v.set<jint>(holder, "family", 1);
            v.set<jobject>(self, "holder", holder);
            return V();
        });
    }

    declareFields(vm.declareClass("java/net/Inet6Address$Inet6AddressHolder"),
                  {{"ipaddress", "[B"},
                   {"scope_id", "I"},
                   {"scope_id_set", "Z"},
                   {"scope_ifname", "Ljava/net/NetworkInterface;"}},
                  omit.holder6Field);
    vm.declareClass("java/net/Inet6Address", "java/net/InetAddress")
        .field("holder6", "Ljava/net/Inet6Address$Inet6AddressHolder;")
        .constructor("()V", [](JNIEnv* env, jobject self, const jvalue*) {
            Vm& v = Vm::of(env);
            jobject holder = v.newObject("java/net/InetAddress$InetAddressHolder");
            v.set<jint>(holder, "family", 2);
            v.set<jobject>(self, "holder", holder);
            jobject holder6 = v.newObject("java/net/Inet6Address$Inet6AddressHolder");
            // Sixteen zero bytes, the length of an IPv6 address, so a new object has an array here
            // rather than null.
            v.set<jobject>(holder6, "ipaddress", v.newArray<jbyte>(std::vector<jbyte>(16)));
            v.set<jobject>(self, "holder6", holder6);
            return V();
        });

    vm.declareException("java/net/SocketException", "java/io/IOException");
    vm.declareException("java/net/BindException", "java/net/SocketException");
    vm.declareException("java/net/ConnectException", "java/net/SocketException");
    vm.declareException("java/net/NoRouteToHostException", "java/net/SocketException");
    // Derives from IOException directly, so it does not count as a SocketException.
    vm.declareException("java/net/UnknownHostException", "java/io/IOException");
}

}  // namespace nettest
