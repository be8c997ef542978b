// The address class cache: each group fills once, and a group with a
// missing member leaves the virtual machine's error pending and fills on a
// later call.
#include <functional>

#include "java_classes.h"
#include "net_env.h"

extern "C" {
JNIEXPORT void JNICALL Java_java_net_InetAddress_init(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_java_net_Inet4Address_init(JNIEnv*, jclass);
JNIEXPORT void JNICALL Java_java_net_Inet6Address_init(JNIEnv*, jclass);
}

namespace nettest {
namespace {

class Cache : public NetTest {
protected:
    // Tests point the shared inetCache at machines of their own, so the cache is put back before
    // the base class tears down its machine.
    void TearDown() override {
        restoreInetCache();
        NetTest::TearDown();
    }
};

struct GroupCase {
    const char* name;
    void(JNICALL* init)(JNIEnv*, jclass);
    // A reference into inetCache rather than a copy, so the checks after each init call read the
    // flag as that call left it.
    jcache::DoneFlag& done;
    Omit omit;
    const char* error;        // the pending error while the member is missing
    std::function<void(jnienv::Vm&)> addMissing;
    // Global references the group holds once filled: 2 for InetAddress (ia_class and iac_class), 1
    // each for the other two groups.
    size_t keptClasses;
    std::function<bool()> filled;
};

TEST_F(Cache, MissingMemberLeavesErrorPendingAndGroupIsRetried) {
    InetAddressCache& c = inetCache;
    GroupCase cases[] = {
        {"InetAddress", Java_java_net_InetAddress_init, c.inetDone, Omit{.holderField = "originalHostName"},
         "java/lang/NoSuchFieldError",
         [](jnienv::Vm& v) {
             v.declareClass("java/net/InetAddress$InetAddressHolder")
                 .field("originalHostName", "Ljava/lang/String;");
         },
         2,
         [&] {
             return c.ia_class && c.iac_class && c.ia_holderID && c.iac_addressID && c.iac_familyID &&
                    c.iac_hostNameID && c.iac_origHostNameID;
         }},
        {"Inet4Address", Java_java_net_Inet4Address_init, c.inet4Done, Omit{.inet4Constructor = true},
         "java/lang/NoSuchMethodError",
         [](jnienv::Vm& v) { v.declareClass("java/net/Inet4Address").constructor("()V"); }, 1,
         [&] { return c.ia4_class && c.ia4_ctrID; }},
        {"Inet6Address", Java_java_net_Inet6Address_init, c.inet6Done, Omit{.holder6Field = "scope_ifname"},
         "java/lang/NoSuchFieldError",
         [](jnienv::Vm& v) {
             v.declareClass("java/net/Inet6Address$Inet6AddressHolder")
                 .field("scope_ifname", "Ljava/net/NetworkInterface;");
         },
         1,  // the holder class is needed only during the lookups
         [&] {
             return c.ia6_class && c.ia6_holder6ID && c.ia6_ipaddressID && c.ia6_scopeidID &&
                    c.ia6_scopeidsetID && c.ia6_scopeifnameID && c.ia6_ctrID;
         }},
    };
    for (GroupCase& g : cases) {
        SCOPED_TRACE(g.name);
        // IDs and class references belong to one machine, and each case builds a new one, so
        // nothing cached may carry over from the case before.
        resetInetCache();
        jnienv::Vm partial;
        partial.setFailureHandler(jnienv::gtestFailureHandler());
        declareJavaClasses(partial, g.omit);
        JNIEnv* penv = partial.env();

        g.init(penv, nullptr);
        EXPECT_EQ(partial.pendingExceptionClass(), g.error);
        // JNI lookups may not run with an exception pending, so the error has to go before the
        // retry.
        partial.clearException();
        EXPECT_FALSE(g.done.load());
        EXPECT_EQ(partial.globalRefCount(), 0u) << "a failed group keeps no class";

        // Declaring the class again adds the member to those already there, since filled() also
        // needs the members that were declared the first time.
        g.addMissing(partial);
        g.init(penv, nullptr);
        EXPECT_FALSE(partial.exceptionPending()) << takeException(partial);
        EXPECT_TRUE(g.done.load());
        EXPECT_TRUE(g.filled());
        EXPECT_EQ(partial.globalRefCount(), g.keptClasses);

        // The third call must find the done flag set and return early. A second fill would take
        // new global references and raise the count above keptClasses.
        g.init(penv, nullptr);  // filled once
        EXPECT_EQ(partial.globalRefCount(), g.keptClasses);
        EXPECT_EQ(partial.localRefCount(), 0u);
        // partial is destroyed at the end of this round, so the cache must drop its references and
        // IDs first.
        resetInetCache();
    }
}

TEST_F(Cache, InitInetAddressIdsStopsAtTheFirstFailingGroup) {
    resetInetCache();
    jnienv::Vm partial;
    partial.setFailureHandler(jnienv::gtestFailureHandler());
    // Only the middle group can fail here, which separates the groups that ran before it from
    // those after it.
    declareJavaClasses(partial, Omit{.inet4Constructor = true});
    initInetAddressIDs(partial.env());
    EXPECT_EQ(partial.pendingExceptionClass(), "java/lang/NoSuchMethodError");
    partial.clearException();
    EXPECT_TRUE(inetCache.inetDone.load());
    EXPECT_FALSE(inetCache.inet4Done.load());
    EXPECT_FALSE(inetCache.inet6Done.load()) << "the Inet6Address group runs after Inet4Address";
    EXPECT_FALSE(inetCache.allDone.load());

    partial.declareClass("java/net/Inet4Address").constructor("()V");
    // The second run skips the InetAddress group, already done, and fills the other two. The
    // machine then holds 2 + 1 + 1 = 4 global references; a repeated first group would give more.
    initInetAddressIDs(partial.env());
    EXPECT_FALSE(partial.exceptionPending()) << takeException(partial);
    EXPECT_TRUE(inetCache.allDone.load());
    EXPECT_EQ(partial.globalRefCount(), 4u);
    resetInetCache();
}

TEST_F(Cache, MissingClassLeavesNoClassDefFoundError) {
    resetInetCache();
    jnienv::Vm empty;
    empty.setFailureHandler(jnienv::gtestFailureHandler());
    // No class is declared in this machine, so the very first class lookup fails, before any
    // member is looked up or any reference kept.
    initInetAddressIDs(empty.env());
    EXPECT_EQ(empty.pendingExceptionClass(), "java/lang/NoClassDefFoundError");
    empty.clearException();
    EXPECT_FALSE(inetCache.inetDone.load());
    EXPECT_EQ(empty.globalRefCount(), 0u);
    resetInetCache();
}

}  // namespace
}  // namespace nettest
