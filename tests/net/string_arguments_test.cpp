// The natives that read a Java string's characters, given a null string and
// given a string whose characters the virtual machine cannot hand out: the
// first is the caller's mistake (NullPointerException), only the second is
// out of memory.
#include <functional>

#include "net2_support.h"

extern "C" {
// These prototypes are written by hand, and under extern "C" a linker matches names alone. A
// parameter list that drifts from the native's definition would still link and then be called
// wrongly, so both have to change together.
JNIEXPORT jobject JNICALL Java_java_net_NetworkInterface_getByName0(JNIEnv*, jclass, jstring);
JNIEXPORT jboolean JNICALL Java_zeph_net_spi_DefaultProxySelector_init(JNIEnv*, jclass);
JNIEXPORT jobjectArray JNICALL Java_zeph_net_spi_DefaultProxySelector_getSystemProxies(JNIEnv*,
                                                                                      jobject,
                                                                                      jstring,
                                                                                      jstring);
JNIEXPORT jboolean JNICALL
Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSiteAvailable(JNIEnv*, jclass);
JNIEXPORT jboolean JNICALL Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSite0(
    JNIEnv*, jclass, jstring);
}

namespace nettest {
namespace {

class StringArguments : public NetTest {
protected:
    // ASSERT is used because a fatal failure here keeps the test body from running against natives
    // whose init did not succeed. The class declarations come first, since findClass is asked for
    // one of them straight afterwards.
    void SetUp() override {
        declareInterfaceAndConfigClasses(vm);
        ASSERT_TRUE(Java_zeph_net_spi_DefaultProxySelector_init(
            env, vm.findClass("zeph/net/spi/DefaultProxySelector")));
        ASSERT_TRUE(Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSiteAvailable(
            env, nullptr));
    }

    struct Case {
        const char* name;
        // Calls the native with `missing` in place of one string argument;
        // true when its result is the failure value.
        std::function<bool(JNIEnv*, jstring missing)> call;
        const char* nullMessage;
    };

    // Needs SetUp to have run. The lambdas capture by value because they are called after this
    // function has returned, when its locals are gone. For getSystemProxies the other argument
    // stays a valid string, so the expected message shows which of the two was found null.
    std::vector<Case> cases() {
        jclass niClass = vm.findClass("java/net/NetworkInterface");
        jstring http = vm.newString("http");
        jstring host = vm.newString("example.com");
        return {
            {"getByName0 name",
             [=](JNIEnv* e, jstring s) {
                 return Java_java_net_NetworkInterface_getByName0(e, niClass, s) == nullptr;
             },
             "name argument is null"},
            {"getSystemProxies host",
             [=](JNIEnv* e, jstring s) {
                 return Java_zeph_net_spi_DefaultProxySelector_getSystemProxies(e, nullptr, http,
                                                                                s) == nullptr;
             },
             "host argument is null"},
            {"getSystemProxies protocol",
             [=](JNIEnv* e, jstring s) {
                 return Java_zeph_net_spi_DefaultProxySelector_getSystemProxies(e, nullptr, s,
                                                                                host) == nullptr;
             },
             "protocol argument is null"},
            {"isTrustedSite0 url",
             [=](JNIEnv* e, jstring s) {
                 return Java_zeph_net_www_protocol_http_ntlm_NTLMAuthentication_isTrustedSite0(
                            e, nullptr, s) == JNI_FALSE;
             },
             "url argument is null"},
        };
    }
};

TEST_F(StringArguments, NullIsANullPointerError) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.call(env, nullptr));
        // Class and message are compared as one string, for example
        // "java/lang/NullPointerException: host argument is null".
        EXPECT_EQ(takeException(vm), std::string("java/lang/NullPointerException: ") + c.nullMessage);
    }
}

TEST_F(StringArguments, CharactersTheVmCannotGiveAreOutOfMemory) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        jstring text = vm.newString("fixture-text");
        // Placed after cases() and newString have made their strings, so only the native under
        // test meets the failing GetStringChars. It is local to the loop body, so each row sets up
        // its own replacement.
        ReplaceJniFunctions jni(env);
        jni.table().GetStringChars = getStringCharsUnavailable;
        EXPECT_TRUE(c.call(env, text));
        EXPECT_EQ(vm.pendingExceptionClass(), "java/lang/OutOfMemoryError");
        EXPECT_EQ(vm.pendingExceptionMessage(), "");
        // The two checks above only look at the exception. It has to be cleared here, or the next
        // row would start with it still pending.
        vm.clearException();
    }
}

}  // namespace
}  // namespace nettest
