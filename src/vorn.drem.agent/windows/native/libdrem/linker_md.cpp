// Libraries and processes on Windows.
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "drem_md.h"
#include "zephvm.h"

namespace {

constexpr size_t kMaxCandidate = MAX_PATH + 2;
constexpr size_t kMaxPathList = 620;

// Any existing entry passes, a directory included, since only the failure value is tested.
bool fileExists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

// GetLastError is read before anything else because later calls may overwrite it. A missing module
// gets a fixed text, code 0 falls back to errno, and other codes get the system's message, or the
// bare number if there is none.
void describeLoadFailure(char* err, size_t errLen) {
    DWORD code = GetLastError();
    if (errLen == 0) return;
    if (code == ERROR_MOD_NOT_FOUND) {
        std::snprintf(err, errLen, "%s", "Can't find dependent libraries");
        return;
    }
    if (code == 0) {
        std::snprintf(err, errLen, "%s", std::strerror(errno));
        return;
    }
    // No arguments are passed for the placeholders in system messages, so IGNORE_INSERTS is needed
    // to leave them as they are.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, err,
                             static_cast<DWORD>(errLen), nullptr);
    if (n == 0) {
        std::snprintf(err, errLen, "error %lu", static_cast<unsigned long>(code));
        return;
    }
    while (n > 0 && (err[n - 1] == '\n' || err[n - 1] == '\r' || err[n - 1] == '.')) err[--n] = '\0';
}

}  // namespace

char md_pathSeparator() { return ';'; }

// The name is built in a local buffer first, so holder stays unchanged when the result is false.
bool md_buildPlainLibraryName(char* holder, size_t holderLen, const char* name) {
    char candidate[kMaxCandidate];
    int n = std::snprintf(candidate, sizeof candidate, "%s.dll", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof candidate || static_cast<size_t>(n) >= holderLen) return false;
    std::memcpy(holder, candidate, static_cast<size_t>(n) + 1);
    return true;
}

// True with an empty holder means that no listed directory has the DLL; false means that the list
// or a candidate did not fit. The search stops at the first oversized candidate, even if a later
// directory would have matched.
bool md_buildLibraryName(char* holder, size_t holderLen, const char* paths, const char* name) {
    holder[0] = '\0';
    size_t pathsLen = std::strlen(paths);
    char list[kMaxPathList];
    // This test also meets the precondition of md_utf8ToPlatform, which aborts the process unless
    // the output size exceeds the input length.
    if (pathsLen >= sizeof list) return false;
    md_utf8ToPlatform(paths, static_cast<int>(pathsLen), list, static_cast<int>(sizeof list));
    char* context = nullptr;
    // strtok_s cuts the copy in place and skips empty entries, so ";;" does not produce a
    // candidate in the root directory.
    for (char* dir = strtok_s(list, ";", &context); dir != nullptr; dir = strtok_s(nullptr, ";", &context)) {
        char candidate[kMaxCandidate];
        int n = std::snprintf(candidate, sizeof candidate, "%s\\%s.dll", dir, name);
        if (n < 0 || static_cast<size_t>(n) >= sizeof candidate || static_cast<size_t>(n) >= holderLen) {
            return false;
        }
        if (fileExists(candidate)) {
            std::memcpy(holder, candidate, static_cast<size_t>(n) + 1);
            return true;
        }
    }
    return true;
}

void* md_loadLibrary(const char* fileName, char* err, size_t errLen) {
    HMODULE handle = LoadLibraryA(fileName);
    if (handle == nullptr) describeLoadFailure(err, errLen);
    return reinterpret_cast<void*>(handle);
}

void* md_loadRunningProgram(char* err, size_t errLen) {
    // A null name selects the program file of the process. The call takes no reference on the
    // module, unlike LoadLibraryA.
    HMODULE handle = GetModuleHandleA(nullptr);
    if (handle == nullptr) describeLoadFailure(err, errLen);
    return reinterpret_cast<void*>(handle);
}

void md_unloadLibrary(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

void* md_findLibraryEntry(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

bool md_isStaticallyLinked() { return vmIsStaticallyLinked() == JNI_TRUE; }

namespace {

// One argument as CommandLineToArgvW and the C runtime split it again:
// quoted when it holds a blank or a quote or is empty, with the backslashes
// before a quote doubled.
void appendArgument(std::string& line, const char* arg) {
    if (*arg != '\0' && std::strpbrk(arg, " \t\"") == nullptr) {
        line += arg;
        return;
    }
    line += '"';
    size_t backslashes = 0;
    for (const char* p = arg;; ++p) {
        if (*p == '\\') {
            ++backslashes;
            continue;
        }
        if (*p == '\0' || *p == '"') line.append(*p == '\0' ? backslashes * 2 : backslashes * 2 + 1, '\\');
        else line.append(backslashes, '\\');
        backslashes = 0;
        if (*p == '\0') break;
        line += *p;
    }
    line += '"';
}

// The program part of the command line.  A command that names an existing
// program as a whole is quoted: unquoted, a path with blanks lets
// CreateProcess try each blank-separated prefix as a program first
// (C:\Program.exe for C:\Program Files\...).  Anything else is already a
// command line of its writer's making.
void appendCommand(std::string& line, const char* command) {
    bool blank = std::strpbrk(command, " \t") != nullptr;
    if (command[0] != '"' && blank) {
        std::string program(command);
        DWORD attributes = GetFileAttributesA(program.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) attributes = GetFileAttributesA((program + ".exe").c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            line += '"';
            line += command;
            line += '"';
            return;
        }
    }
    line += command;
}

}  // namespace

bool md_launch(const char* command, const char* name, const char* address) {
    std::string line;
    try {
        appendCommand(line, command);
        line += ' ';
        appendArgument(line, name);
        line += ' ';
        appendArgument(line, address);
    } catch (const std::bad_alloc&) {
        return false;
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si,
                             &pi);
    if (!ok) return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}
