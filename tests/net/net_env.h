// The one virtual machine of the test program.  The library keeps its class
// cache for the life of the process, so every test uses the same Vm, loaded
// once through JNI_OnLoad; tests that need another Vm put the cache back.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <string>
#include <vector>

#include "jnienv/gtest.h"
#include "jnienv/jnienv.h"
#include "entry_points.h"
#include "net_util.h"

namespace nettest {

jnienv::Vm& mainVm();

// JNI_OnLoad on the main Vm with java.net.preferIPv4Stack set as given.
jint loadLibrary(bool preferIPv4);

// Clears the address class cache, so that the next init fills it again.
void resetInetCache();
// Empties the cache and fills it from the main Vm.
void restoreInetCache();

// Local frame, failure handler and release checks around each test.
class NetTest : public ::testing::Test {
protected:
    NetTest();
    ~NetTest() override;
    void TearDown() override;

    jnienv::Vm& vm;
    JNIEnv* env;

private:
    jnienv::Vm::Scope scope_;
};

// Address objects as the class library makes them.
jobject newInet4(jnienv::Vm& vm, uint32_t address);
jobject newInet6(jnienv::Vm& vm, const std::vector<uint8_t>& bytes16, int scope = 0);
std::vector<uint8_t> ipv6(const char* text);

// The pending exception as "class: message", cleared; "" when none.
std::string takeException(jnienv::Vm& vm);

// Puts another function in an entry of the library's IP helper table for
// the life of the object.
template <typename Fn>
class ReplaceEntry {
public:
    ReplaceEntry(winapi::EntryPoint<Fn>& entry, Fn* fn) : entry_(entry), previous_(entry.get()) {
        entry_.set(fn);
    }
    ~ReplaceEntry() { entry_.set(previous_); }
    ReplaceEntry(const ReplaceEntry&) = delete;
    ReplaceEntry& operator=(const ReplaceEntry&) = delete;

private:
    winapi::EntryPoint<Fn>& entry_;
    Fn* previous_;
};

// Puts other functions in the JNI environment's function table for the life
// of the object, so that a test can make JNI calls fail as a virtual
// machine short of memory does.
class ReplaceJniFunctions {
public:
    explicit ReplaceJniFunctions(JNIEnv* env)
        : env_(env), saved_(env->functions), table_(*env->functions) {
        env_->functions = &table_;
    }
    ~ReplaceJniFunctions() { env_->functions = saved_; }
    ReplaceJniFunctions(const ReplaceJniFunctions&) = delete;
    ReplaceJniFunctions& operator=(const ReplaceJniFunctions&) = delete;
    JNINativeInterface_& table() { return table_; }

private:
    JNIEnv* env_;
    const JNINativeInterface_* saved_;
    JNINativeInterface_ table_;
};

// NewByteArray of a virtual machine whose heap is full.
jbyteArray JNICALL newByteArrayOutOfMemory(JNIEnv* env, jsize length);
// GetStringChars of a virtual machine that cannot copy the characters
// (null, and no exception pending).
const jchar* JNICALL getStringCharsUnavailable(JNIEnv* env, jstring str, jboolean* isCopy);

// The number of handles the process has open (from the system's handle
// list: Wine's GetProcessHandleCount always says 0), or -1.
long processHandleCount();

// True when the process sees no network interface but loopback (and the
// test's own "vorn" ones): the test
// runs inside a private network namespace of its own.
bool inPrivateNetworkNamespace();

}  // namespace nettest
