/*
 * Prints diagnostics to standard output when an environment variable is present, and formats hex
 * dumps for any stream. The switch is a constant set during static initialization; the trace
 * functions test it before printing, while the dump formatter itself does not.
 */
#include "trace.h"

#include <cstdarg>
#include <cstdlib>

namespace ostrel {

namespace {

// Presence alone counts, so an empty value also turns tracing on where the platform keeps such
// variables.
const bool traceSwitch = std::getenv("CAPI_TRACE") != nullptr;

}  // namespace

bool traceEnabled() {
    return traceSwitch;
}

void trace(long point, const char* format, ...) {
    if (!traceSwitch) {
        return;
    }
    std::printf("MSCAPI (%ld): ", point);
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::printf("\n");
    std::fflush(stdout);
}

void traceDump(const char* title, std::span<const std::uint8_t> bytes) {
    if (traceSwitch) {
        writeHexDump(stdout, title, bytes);
    }
}

void writeHexDump(std::FILE* out, const char* title, std::span<const std::uint8_t> bytes) {
    std::fprintf(out, "==== %s ====\n", title);
    for (std::size_t row = 0; row < bytes.size(); row += 16) {
        std::fprintf(out, "%04x: ", static_cast<unsigned>(row));
        for (std::size_t column = 0; column < 16; ++column) {
            if (column == 8) {
                std::fprintf(out, "  ");
            }
            // A short last row is padded with three blanks per absent byte, so its text column
            // lines up: 20 bytes give a second row with 4 values and 12 blanks.
            if (row + column < bytes.size()) {
                std::fprintf(out, "%02X ", bytes[row + column]);
            } else {
                std::fprintf(out, "   ");
            }
        }
        for (std::size_t column = 0; column < 16 && row + column < bytes.size(); ++column) {
            const std::uint8_t b = bytes[row + column];
            if (b >= 0x20 && b <= 0x7F) {
                std::fprintf(out, "%c", b);
            } else {
                std::fprintf(out, ".");
            }
        }
        std::fprintf(out, "\n");
    }
    std::fflush(out);
}

}  // namespace ostrel
