// Stand-in for the virtual machine library's in-house exports.
#define ZEPHVM_BUILD
#include "zephvm.h"

#include <windows.h>

jlong JNICALL VmCurrentTimeMillis(JNIEnv*, jclass) {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER t;
    t.LowPart = ft.dwLowDateTime;
    t.HighPart = ft.dwHighDateTime;
    // 100 ns ticks since 1601 to milliseconds since 1970.
    return static_cast<jlong>((t.QuadPart - 116444736000000000ULL) / 10000ULL);
}

jboolean vmIsStaticallyLinked(void) {
    // A test may ask for the statically linked answer.
    char value[8];
    DWORD n = GetEnvironmentVariableA("ZEPHVM_STATIC", value, sizeof value);
    return (n > 0 && n < sizeof value && value[0] == '1') ? JNI_TRUE : JNI_FALSE;
}
