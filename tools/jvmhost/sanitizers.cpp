// What a sanitizer build of a program that hosts a JVM needs: the JVM's own
// use of SIGSEGV and the memory it keeps to the end would read as faults and
// leaks, and its internal races as ours.  Every program that starts a JVM
// carries these defaults (the environment's options still come on top).

extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1";
}

// A report ends the process with a status of its own, so no test can pass
// over one.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:allow_user_segv_handler=1:report_signal_unsafe=0:"
           "exitcode=66:halt_on_error=1";
}

// The thread sanitizer sees the memory operations of the JVM and its
// libraries through the functions it intercepts, but not their own
// synchronisation, which is built from instructions it does not see: what
// those libraries do among themselves is not ours to judge.  Only their
// intercepted calls are left out, so every access of our own code still
// counts, whichever thread it runs on.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
    return "called_from_lib:libjvm.so\n"
           "called_from_lib:libjava.so\n"
           "called_from_lib:libjimage.so\n"
           "called_from_lib:libjsvml.so\n"
           "called_from_lib:libnet.so\n"
           "called_from_lib:libnio.so\n"
           "called_from_lib:libsimdsort.so\n"
           "called_from_lib:libverify.so\n"
           "called_from_lib:libzip.so\n"
           // The C library frees an ended thread's TLS block, which the JVM's
           // threads used with the JVM's own synchronisation; threads that
           // start and end by the thousand make the sanitizer see it.
           "race:_dl_deallocate_tls\n";
}
