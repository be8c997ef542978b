// Starting a launcher build under test and collecting what it did.
#pragma once

#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

// The folder of the test program, where every build lives.
std::wstring binDir();
std::wstring exePath(const std::wstring& baseName);

struct RunRequest {
    std::wstring exe;            // base name, without .exe
    std::wstring commandLine;    // the whole command line, program name included
    // Variables to set; a missing value removes the variable.  The debug,
    // record and status variables are removed unless set here.
    std::vector<std::pair<std::wstring, std::optional<std::wstring>>> environment;
    bool recordToFile = true;    // else the record comes on standard output
};

struct RunResult {
    DWORD status = 0;
    std::string out;             // with CR LF turned into LF
    std::string err;
    std::optional<std::string> recordText;  // absent when no record was written
};

// Fails the calling test (and returns an empty result) when the program
// cannot be started or does not end within a minute.
RunResult runLauncher(const RunRequest& request);

std::string narrow(const std::wstring& s);
