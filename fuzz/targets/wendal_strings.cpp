// The packaging library's text conversions: UTF-8 that decodes encodes back
// to the same bytes, any UTF-16 encodes to UTF-8 that decodes back (lone
// surrogates as U+FFFD), and case folding keeps lengths and equality.
#include "fuzz_input.h"
#include "tstrings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(fuzz::text(data, size));
    const tstring decoded = tstrings::fromUtf8(bytes);
    if (!decoded.empty()) {
        fuzz::check(tstrings::toUtf8(decoded) == bytes, "decoded UTF-8 encodes back to its bytes");
    }

    const tstring wide = fuzz::units(bytes);
    tstring repaired = wide;
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        const unsigned u = static_cast<unsigned>(repaired[i]);
        const bool high = u >= 0xD800 && u <= 0xDBFF;
        const bool low = u >= 0xDC00 && u <= 0xDFFF;
        if (high && i + 1 < repaired.size() && static_cast<unsigned>(repaired[i + 1]) >= 0xDC00 &&
            static_cast<unsigned>(repaired[i + 1]) <= 0xDFFF) {
            ++i;
        } else if (high || low) {
            repaired[i] = 0xFFFD;
        }
    }
    const std::string encoded = tstrings::toUtf8(wide);
    fuzz::check(tstrings::fromUtf8(encoded) == repaired, "encoded UTF-16 decodes back");

    const tstring lower = tstrings::lowerCase(wide);
    fuzz::check(lower.size() == wide.size(), "case folding keeps the length");
    fuzz::check(tstrings::lowerCase(lower) == lower, "case folding is idempotent");
    fuzz::check(tstrings::equalsIgnoringCase(wide, lower), "a text equals its folded form");
    fuzz::check(tstrings::equalsIgnoringCase(lower, wide), "ignoring case is symmetric");
    return 0;
}
