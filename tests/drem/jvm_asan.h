// What a JVM needs to run under the sanitizers of a VORN_SANITIZE build: it
// handles SIGSEGV itself and keeps memory to the end, which ASan would take
// for faults and leaks.  Harmless in other builds.  Tests put it into the
// environment of every JVM they start.
#pragma once

namespace drem_test {

inline constexpr const char* kJvmAsanOptions =
    "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1";

}  // namespace drem_test
