#include "commandline.h"

#include <cstring>

namespace launcher::platform {

namespace {

bool needsQuotes(const char* a) { return *a == '\0' || std::strpbrk(a, " \t\"") != nullptr; }

// Backslashes count only before a quote: those are doubled, and the quote
// itself is escaped.  The closing quote makes trailing backslashes count too.
void appendQuoted(std::string& out, const char* a) {
    if (!needsQuotes(a)) {
        out += a;
        return;
    }
    out += '"';
    size_t backslashes = 0;
    for (; *a != '\0'; ++a) {
        if (*a == '\\') {
            ++backslashes;
            continue;
        }
        if (*a == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += *a;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
}

}  // namespace

std::string quoteCommandLine(int argc, char** argv) {
    std::string line;
    if (argc <= 0) return line;
    // The program name takes no escapes: its quotes only group, so quotes
    // inside it cannot be kept.
    std::string name;
    for (const char* p = argv[0]; *p != '\0'; ++p) {
        if (*p != '"') name += *p;
    }
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
        line = '"' + name + '"';
    } else {
        line = name;
    }
    for (int i = 1; i < argc; ++i) {
        line += ' ';
        appendQuoted(line, argv[i]);
    }
    return line;
}

}  // namespace launcher::platform
