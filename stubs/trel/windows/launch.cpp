// The stand-in launch: instead of starting a virtual machine it writes what
// it was given, so that tests can read it back.
//
// Record format: one "name=value" line per argument of TREL_Launch, in
// argument order:
//   argc, argv, optionCount, options, appClassCount, appClasses,
//   fullVersion, dotVersion, programName, launcherName,
//   flagA, flagB, windowed, policy
// then three trace lines:
//   calls       every TREL_ operation called before the launch, in order,
//               separated by spaces; allocations are named #1, #2, ... in
//               the order TREL_MemAlloc returned them
//   argvBlock   the allocation that argv is (#n, or "?" when it is not one)
//   argvShared  1 when argv[0..argc) are the very texts of the standard
//               argument records, in order, and argc is their count; else 0
// Numbers are decimal.  A text is written in double quotes with '\' and '"'
// escaped by a backslash and every byte outside 0x20..0x7e as \xHH; a null
// pointer is written null.  argv is written as [e0 e1 ... eargc]: its argc
// entries and the one after them, which must be null; options and
// appClasses as [...] with their count of entries, or null.
//
// The record goes to the file that VORN_TREL_RECORD names (replacing it), or
// to standard output when that is unset or empty.  The result is the decimal
// integer in VORN_TREL_STATUS, or 0 when that is unset or not a number.
#include "state.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string text(const char* s) {
    if (s == nullptr) return "null";
    std::string out = "\"";
    for (; *s != '\0'; ++s) {
        auto c = static_cast<unsigned char>(*s);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c > 0x7e) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string list(const char* const* v, int count) {
    if (v == nullptr) return "null";
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ' ';
        out += text(v[i]);
    }
    return out + "]";
}

bool sharesRecords(int argc, char** argv) {
    const auto& records = trel::state().records;
    if (argv == nullptr || argc < 0 || static_cast<size_t>(argc) != records.size()) return false;
    for (int i = 0; i < argc; ++i) {
        if (argv[i] != records[i].arg) return false;
    }
    return true;
}

int statusFromEnvironment() {
    const char* value = std::getenv("VORN_TREL_STATUS");
    if (value == nullptr || *value == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(value, &end, 10);
    if (errno != 0 || *end != '\0' || n < INT32_MIN || n > INT32_MAX) return 0;
    return static_cast<int>(n);
}

}  // namespace

extern "C" int TREL_Launch(int argc, char** argv, int optionCount, const char** options,
                           int appClassCount, const char** appClasses, const char* fullVersion,
                           const char* dotVersion, const char* programName,
                           const char* launcherName, unsigned char flagA, unsigned char flagB,
                           unsigned char windowed, int policy) {
    std::string r;
    auto line = [&r](const char* name, const std::string& value) {
        r += name;
        r += '=';
        r += value;
        r += '\n';
    };
    line("argc", std::to_string(argc));
    line("argv", list(argv, argc < 0 ? 1 : argc + 1));
    line("optionCount", std::to_string(optionCount));
    line("options", list(options, optionCount));
    line("appClassCount", std::to_string(appClassCount));
    line("appClasses", list(appClasses, appClassCount));
    line("fullVersion", text(fullVersion));
    line("dotVersion", text(dotVersion));
    line("programName", text(programName));
    line("launcherName", text(launcherName));
    line("flagA", std::to_string(flagA));
    line("flagB", std::to_string(flagB));
    line("windowed", std::to_string(windowed));
    line("policy", std::to_string(policy));
    std::string calls;
    for (const std::string& c : trel::state().calls) {
        if (!calls.empty()) calls += ' ';
        calls += c;
    }
    line("calls", calls);
    line("argvBlock", trel::allocationName(argv));
    line("argvShared", sharesRecords(argc, argv) ? "1" : "0");

    const char* path = std::getenv("VORN_TREL_RECORD");
    if (path != nullptr && *path != '\0') {
        std::FILE* f = std::fopen(path, "wb");
        bool written = f != nullptr;
        if (written) {
            written = std::fwrite(r.data(), 1, r.size(), f) == r.size();
            written = std::fclose(f) == 0 && written;
        }
        if (!written) {
            std::fprintf(stderr, "trel: cannot write the launch record to %s\n", path);
            return 1;
        }
    } else {
        std::fputs(r.c_str(), stdout);
        std::fflush(stdout);
    }
    return statusFromEnvironment();
}
