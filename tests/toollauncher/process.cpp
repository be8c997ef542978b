/*
 * Starts a launcher build as a child process and gathers its exit status, both output streams and
 * the launch record into a RunResult. runLauncher copies the request, builds the environment block
 * from it, starts the child and drains both pipes before waiting for the exit. The record comes
 * back through a temporary file named to the child in VORN_TREL_RECORD, or as standard output
 * itself. The record file is read after the child has ended, then deleted.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// Closes its handle once, so copying is forbidden. Null and INVALID_HANDLE_VALUE both count as
// empty, because CreateFileW reports failure with the latter.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE v) : h(v) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset(HANDLE v = nullptr) {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = v;
    }
};

std::wstring upper(std::wstring s) {
    std::transform(s.begin(), s.end(), s.begin(), [](wchar_t c) { return towupper(c); });
    return s;
}

// The environment block for the child: ours, less our control variables,
// plus the request's.
std::wstring environmentBlock(const RunRequest& request) {
    // Upper-case keys make names case-insensitive, as Windows treats them, and the map's order
    // gives the sorted block that CreateProcessW expects.
    std::map<std::wstring, std::wstring> vars;  // upper-case name -> "Name=value"
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // The search skips the first character because Windows keeps entries such as "=C:=C:\dir",
        // whose name begins with an equals sign.
        size_t eq = entry.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        vars[upper(entry.substr(0, eq))] = entry;
    }
    FreeEnvironmentStringsW(block);
    // Erased before the request is applied, so that a request can still set them; the names are
    // already in the upper case of the keys.
    for (const wchar_t* name : {L"_JAVA_LAUNCHER_DEBUG", L"VORN_TREL_RECORD", L"VORN_TREL_STATUS"}) {
        vars.erase(name);
    }
    for (const auto& [name, value] : request.environment) {
        if (value) {
            vars[upper(name)] = name + L"=" + *value;
        } else {
            vars.erase(upper(name));
        }
    }
    std::wstring out;
    for (const auto& [key, entry] : vars) {
        out += entry;
        out += L'\0';
    }
    // An empty string, here the second null in a row, ends the block.
    out += L'\0';
    return out;
}

// Returns once the last write handle of the pipe is closed, which makes ReadFile fail.
std::string readAll(HANDLE pipe) {
    std::string data;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) data.append(buffer, n);
    return data;
}

// Drops a CR just before an LF and keeps a lone one: "a\r\nb\rc" becomes "a\nb\rc".
std::string withoutCarriageReturns(std::string s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        out += s[i];
    }
    return out;
}

// The process id keeps test programs running side by side apart, the counter the runs within one.
std::wstring recordPath() {
    static std::atomic<int> counter{0};
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + L"toollauncher-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(++counter) + L".rec";
}

}  // namespace

std::string narrow(const std::wstring& s) {
    // The count includes the terminating null: "ab" gives 3 and a string of 2. A failed conversion
    // gives 0 and an empty string.
    int n = WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, s.c_str(), -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring binDir() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/"));
}

std::wstring exePath(const std::wstring& baseName) { return binDir() + L"\\" + baseName + L".exe"; }

RunResult runLauncher(const RunRequest& request) {
    RunResult result;
    RunRequest req = request;
    std::wstring record;
    if (req.recordToFile) {
        record = recordPath();
        DeleteFileW(record.c_str());
        // Put first, so an entry of the request with the same name is applied later and wins.
        req.environment.insert(req.environment.begin(), {L"VORN_TREL_RECORD", record});
    }
    std::wstring env = environmentBlock(req);

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return result;
    }
    Handle outR(outRead), outW(outWrite), errR(errRead), errW(errWrite);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    // NUL ends at once, so a child that reads its input does not hang.
    Handle input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr));

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input.h;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    std::wstring app = exePath(req.exe);
    std::wstring cmd = req.commandLine;
    if (!CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        env.data(), nullptr, &si, &pi)) {
        ADD_FAILURE() << "cannot start " << narrow(app) << ": error " << GetLastError();
        return result;
    }
    Handle process(pi.hProcess), thread(pi.hThread);
    // The parent's write ends must go before the reading starts, or readAll would wait for an end
    // that cannot come.
    outW.reset();
    errW.reset();

    std::string err;
    // Both streams are read at once; read in turn, a child that filled the other pipe would block
    // for good.
    std::thread errReader([&] { err = readAll(errRead); });
    std::string out = readAll(outRead);
    errReader.join();
    if (WaitForSingleObject(pi.hProcess, 60000) != WAIT_OBJECT_0) {
        TerminateProcess(pi.hProcess, 99);
        ADD_FAILURE() << narrow(app) << " did not end";
        return result;
    }
    GetExitCodeProcess(pi.hProcess, &result.status);
    result.out = withoutCarriageReturns(out);
    result.err = withoutCarriageReturns(err);
    if (req.recordToFile) {
        // A file that is not there leaves recordText absent, which differs from an empty record.
        if (FILE* f = _wfopen(record.c_str(), L"rb")) {
            std::string text;
            char buffer[4096];
            size_t n;
            while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
            fclose(f);
            result.recordText = text;
        }
        DeleteFileW(record.c_str());
    } else {
        result.recordText = result.out;
    }
    return result;
}
