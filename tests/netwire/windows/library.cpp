/*
 * Finds netwire.dll in the running program's own folder and resolves its exports by name,
 * reporting a failure as a null result with text in `error`.
 */
#include "library.h"

#include <windows.h>

namespace netwiretest {

// Beside the test program, where the build puts every DLL.
std::string transportLibraryPath() {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s(path, n);
    // The +1 keeps the separator: C:\bin\t.exe gives C:\bin\netwire.dll.
    return s.substr(0, s.find_last_of("\\/") + 1) + "netwire.dll";
}

void* findExport(const std::string& library, const char* name, std::string& error) {
    HMODULE module = LoadLibraryA(library.c_str());
    if (!module) {
        error = "LoadLibraryA failed with error " + std::to_string(GetLastError());
        return nullptr;
    }
    FARPROC symbol = GetProcAddress(module, name);
    if (!symbol) error = "GetProcAddress failed with error " + std::to_string(GetLastError());
    return reinterpret_cast<void*>(symbol);
}

}  // namespace netwiretest
