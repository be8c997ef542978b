/*
 * Converts GUID text to its numeric fields and back without calling Windows. Parsing checks length
 * and punctuation, then reads the digit groups through one hex reader; the first failure stops
 * further reads and ends in a single throw. Printing gives upper-case digits, so lower-case input
 * does not come back unchanged.
 */
#include "Guid.h"

#include "ErrorHandling.h"

namespace {

int hexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

// Reads n hex digits at pos; false on anything else.
bool readHex(const tstring& s, size_t pos, size_t n, uint64_t& out) {
    out = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = hexDigit(s[pos + i]);
        if (d < 0) return false;
        out = out * 16 + static_cast<unsigned>(d);
    }
    return true;
}

} // namespace

// Accepts what IIDFromString accepts: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
Guid::Value Guid::parse(const tstring& s) {
    Value v{};
    // The length test must stay first: it makes the fixed indexes here and in the readHex calls
    // valid.
    bool ok = s.size() == 38 && s[0] == L'{' && s[37] == L'}' && s[9] == L'-' && s[14] == L'-'
        && s[19] == L'-' && s[24] == L'-';
    uint64_t x = 0;
    ok = ok && readHex(s, 1, 8, x);
    v.data1 = static_cast<uint32_t>(x);
    ok = ok && readHex(s, 10, 4, x);
    v.data2 = static_cast<uint16_t>(x);
    ok = ok && readHex(s, 15, 4, x);
    v.data3 = static_cast<uint16_t>(x);
    // Offsets of the two-digit bytes; the step from 22 to 25 skips the hyphen at 24.
    constexpr size_t bytePos[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (size_t i = 0; ok && i < 8; ++i) {
        ok = readHex(s, bytePos[i], 2, x);
        v.data4[i] = static_cast<uint8_t>(x);
    }
    if (!ok) {
        WD_THROW(std::runtime_error("IIDFromString(" + tstrings::toUtf8(s) + ") failed"));
    }
    return v;
}

tstring Guid::print(const Value& v) {
    const auto& d = v.data4;
    return tstrings::formatWide(L"{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                                unsigned(v.data1), unsigned(v.data2), unsigned(v.data3), d[0], d[1],
                                d[2], d[3], d[4], d[5], d[6], d[7]);
}
