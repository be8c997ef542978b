#include "state.h"

#include <cstdio>
#include <cstdlib>

namespace trel {

State& state() {
    static State s;
    return s;
}

std::string allocationName(const void* p) {
    if (p == nullptr) return "null";
    const auto& all = state().allocations;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == p) return "#" + std::to_string(i + 1);
    }
    return "?";
}

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// The rules of the Windows C run-time: the program name ends at the first
// blank outside quotes and takes no escapes; in later arguments 2n
// backslashes before a quote give n backslashes and a quote that opens or
// closes, 2n+1 give n and a literal quote, "" inside quotes is a literal
// quote, and backslashes elsewhere are plain characters.
std::vector<std::string> splitCommandLine(const char* p) {
    std::vector<std::string> out;
    if (p == nullptr) return out;
    while (isBlank(*p)) ++p;
    if (*p == '\0') return out;

    std::string name;
    bool quoted = false;
    for (; *p != '\0' && (quoted || !isBlank(*p)); ++p) {
        if (*p == '"') {
            quoted = !quoted;
        } else {
            name += *p;
        }
    }
    out.push_back(std::move(name));

    for (;;) {
        while (isBlank(*p)) ++p;
        if (*p == '\0') break;
        std::string arg;
        quoted = false;
        for (;;) {
            size_t backslashes = 0;
            while (*p == '\\') {
                ++backslashes;
                ++p;
            }
            if (*p == '"') {
                arg.append(backslashes / 2, '\\');
                if (backslashes % 2 == 1) {
                    arg += '"';
                    ++p;
                } else if (quoted && p[1] == '"') {
                    arg += '"';
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            arg.append(backslashes, '\\');
            if (*p == '\0' || (!quoted && isBlank(*p))) break;
            arg += *p++;
        }
        out.push_back(std::move(arg));
    }
    return out;
}

}  // namespace trel

using trel::state;

extern "C" {

void TREL_InitArgProcessing(unsigned char flag1, unsigned char flag2) {
    state().flag1 = flag1;
    state().flag2 = flag2;
    state().calls.push_back("InitArgProcessing(" + std::to_string(flag1) + "," +
                            std::to_string(flag2) + ")");
}

void* TREL_MemAlloc(std::int64_t size) {
    void* p = size >= 0 ? std::malloc(size > 0 ? static_cast<size_t>(size) : 1) : nullptr;
    if (p == nullptr) {
        std::fprintf(stderr, "trel: cannot allocate %lld bytes\n", static_cast<long long>(size));
        std::exit(1);
    }
    state().allocations.push_back(p);
    state().calls.push_back("MemAlloc(" + std::to_string(size) + ")=" + trel::allocationName(p));
    return p;
}

void TREL_MemFree(void* p) {
    state().calls.push_back("MemFree(" + trel::allocationName(p) + ")");
    // A freed block's address may come back from a later allocation.
    for (void*& a : state().allocations) {
        if (a == p) a = nullptr;
    }
    std::free(p);
}

void TREL_CmdToArgs(char* commandLine) {
    trel::State& s = state();
    s.calls.push_back("CmdToArgs(" + trel::allocationName(commandLine) + ")");
    s.texts = trel::splitCommandLine(commandLine);
    s.records.clear();
    for (std::string& t : s.texts) s.records.push_back(TREL_StdArg{t.data(), nullptr});
}

int TREL_GetStdArgc() {
    int n = static_cast<int>(state().records.size());
    state().calls.push_back("GetStdArgc()=" + std::to_string(n));
    return n;
}

TREL_StdArg* TREL_GetStdArgs() {
    state().calls.push_back("GetStdArgs()");
    return state().records.data();
}

}  // extern "C"
