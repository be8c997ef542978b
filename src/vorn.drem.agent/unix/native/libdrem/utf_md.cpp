// Text conversion on the Linux host build: the C library's locale codeset
// through iconv.
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "drem_md.h"

namespace {

const std::string& platformCodeset() {
    static std::once_flag once;
    static std::string codeset;
    std::call_once(once, [] {
        // The process locale stays as the host program set it; the codeset
        // of the user's environment is asked for separately.
        locale_t loc = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
        const char* name = loc != static_cast<locale_t>(0) ? nl_langinfo_l(CODESET, loc) : nullptr;
        codeset = (name != nullptr && *name != '\0') ? name : "UTF-8";
        if (loc != static_cast<locale_t>(0)) freelocale(loc);
    });
    return codeset;
}

bool isUtf8(const std::string& codeset) { return codeset == "UTF-8" || codeset == "utf8"; }

// A null codeset means both sides are UTF-8.  Falls back to a plain copy
// where iconv cannot convert.
int convert(const char* from, const char* to, const char* input, int len, char* output, int outputSize) {
    if (len == 0) {
        output[0] = '\0';
        return 0;
    }
    iconv_t cd = (from == nullptr || to == nullptr) ? reinterpret_cast<iconv_t>(-1) : iconv_open(to, from);
    if (cd != reinterpret_cast<iconv_t>(-1)) {
        char* in = const_cast<char*>(input);
        size_t inLeft = static_cast<size_t>(len);
        char* out = output;
        size_t outLeft = static_cast<size_t>(outputSize - 1);
        size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
        iconv_close(cd);
        if (rc != static_cast<size_t>(-1) && inLeft == 0) {
            *out = '\0';
            return static_cast<int>(out - output);
        }
    }
    int n = len < outputSize - 1 ? len : outputSize - 1;
    std::memcpy(output, input, static_cast<size_t>(n));
    output[n] = '\0';
    return n;
}

}  // namespace

int md_utf8ToPlatform(const char* utf8, int len, char* output, int outputSize) {
    const std::string& codeset = platformCodeset();
    return convert("UTF-8", isUtf8(codeset) ? nullptr : codeset.c_str(), utf8, len, output, outputSize);
}

int md_platformToUtf8(const char* str, int len, char* output, int outputSize) {
    const std::string& codeset = platformCodeset();
    return convert(isUtf8(codeset) ? nullptr : codeset.c_str(), "UTF-8", str, len, output, outputSize);
}

// A terminal shows the locale's codeset, as every other stream gets it.
void md_printMessage(std::FILE* stream, const char* prefix, const char* utf8Text, const char* suffix) {
    constexpr int kMessageBufferSize = 1032;
    char platform[kMessageBufferSize];
    md_utf8ToPlatform(utf8Text, static_cast<int>(std::strlen(utf8Text)), platform, kMessageBufferSize);
    std::fprintf(stream, "%s%s%s", prefix, platform, suffix);
}

std::FILE* md_fopen(const char* utf8Name, const char* mode) { return std::fopen(utf8Name, mode); }
