// winload: loads a DLL and looks up exports, printing what it found, so that
// scripts can check a Windows build under Wine without a JVM.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: winload <dll> [export...]\n");
        return 2;
    }
    HMODULE module = LoadLibraryA(argv[1]);
    if (module == nullptr) {
        std::printf("%s: not loaded (error %lu)\n", argv[1], GetLastError());
        return 1;
    }
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        bool found = GetProcAddress(module, argv[i]) != nullptr;
        std::printf("%s: %s %s\n", argv[1], argv[i], found ? "found" : "MISSING");
        if (!found) status = 1;
    }
    std::printf("%s: loaded\n", argv[1]);
    FreeLibrary(module);
    return status;
}
