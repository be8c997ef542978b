// A transport library whose answers a test chooses through DREM_FAKE_TRANSPORT:
//   nothing     every version refused
//   v10         only version 1.0; listening fails with a text
//   enomem, eexist, seven   that answer to every version
#include <dremTransport.h>

#include <cstdlib>
#include <cstring>

namespace {

// Answers the agent's load call from an environment variable read at each call, so one library can
// play several transports. The mode that succeeds hands out a static environment whose function
// table refuses to attach or listen and supplies an error text on request. The callbacks are
// stored before anything else in the load function because that text is allocated through them.
dremTransportCallback* callbacks = nullptr;

// The text comes from the loader's own allocator, with one byte more for the terminator: 19
// characters take 20 bytes.
char* copyText(const char* text) {
    auto* copy = static_cast<char*>(callbacks->alloc(static_cast<jint>(std::strlen(text) + 1)));
    std::strcpy(copy, text);
    return copy;
}

dremTransportError JNICALL failListening(dremTransportEnv*, const char*, char**) {
    return DREMTRANSPORT_ERROR_IO_ERROR;
}
dremTransportError JNICALL failAttach(dremTransportEnv*, const char*, jlong, jlong) {
    return DREMTRANSPORT_ERROR_IO_ERROR;
}
dremTransportError JNICALL lastError(dremTransportEnv*, char** error) {
    *error = copyText("fake listen failure");
    return DREMTRANSPORT_ERROR_NONE;
}
jboolean JNICALL isOpen(dremTransportEnv*) { return JNI_FALSE; }
dremTransportError JNICALL nothing(dremTransportEnv*) { return DREMTRANSPORT_ERROR_NONE; }

dremTransportNativeInterface_ makeInterface() {
    // Zeroed first, so a table entry not assigned below stays null.
    dremTransportNativeInterface_ f{};
    f.Attach = failAttach;
    f.StartListening = failListening;
    f.StopListening = nothing;
    f.IsOpen = isOpen;
    f.Close = nothing;
    f.GetLastError = lastError;
    return f;
}

dremTransportNativeInterface_ functions = makeInterface();
dremTransportEnv environment{&functions};

}  // namespace

extern "C" JNIEXPORT jint JNICALL dremTransport_OnLoad(JavaVM*, dremTransportCallback* cb, jint version,
                                                       dremTransportEnv** env) {
    callbacks = cb;
    const char* mode = std::getenv("DREM_FAKE_TRANSPORT");
    if (mode == nullptr) mode = "nothing";
    if (std::strcmp(mode, "enomem") == 0) return JNI_ENOMEM;
    if (std::strcmp(mode, "eexist") == 0) return JNI_EEXIST;
    if (std::strcmp(mode, "seven") == 0) return 7;
    // Another version in this mode, like an unknown mode, falls through to JNI_EVERSION and leaves
    // env untouched.
    if (std::strcmp(mode, "v10") == 0 && version == DREMTRANSPORT_VERSION_1_0) {
        *env = &environment;
        return JNI_OK;
    }
    return JNI_EVERSION;
}
