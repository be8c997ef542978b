// drem_launched: what the agent's launch= option starts in the tests.  It
// appends to the file named by WINHOST_LAUNCH_RECORD, in UTF-8, the path of
// the program that actually ran and each argument it was given as Windows
// splits a command line, then a line "end".
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const wchar_t* wide) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t record[MAX_PATH * 4];
    if (GetEnvironmentVariableW(L"WINHOST_LAUNCH_RECORD", record, MAX_PATH * 4) == 0) return 2;
    FILE* out = _wfopen(record, L"ab");
    if (out == nullptr) return 3;
    wchar_t self[MAX_PATH * 4];
    GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
    std::fprintf(out, "program %s\n", utf8(self).c_str());
    for (int i = 1; i < argc; ++i) std::fprintf(out, "arg %s\n", utf8(argv[i]).c_str());
    std::fprintf(out, "end\n");
    std::fclose(out);
    return 0;
}
