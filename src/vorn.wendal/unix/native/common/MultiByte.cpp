/*
 * Converts between UTF-8 bytes and UTF-16 units held in wchar_t, and throws for another code page.
 * Decoding goes through a strict decoder that splits code points above U+FFFF into surrogate
 * pairs; encoding joins the pairs again before writing one to four bytes. Malformed UTF-8 gives an
 * empty string, whereas a lone surrogate is replaced and the rest of the text survives.
 */
#include "tstrings.h"

#include "ErrorHandling.h"

// Only UTF-8 exists here; wide text is UTF-16 in wchar_t units (tstrings.h).
namespace tstrings {

namespace {

void requireUtf8(unsigned codePage) {
    if (codePage != CodePageUtf8) {
        WD_THROW(std::runtime_error("Unsupported code page " + std::to_string(codePage)));
    }
}

// Strict decoding like MB_ERR_INVALID_CHARS: overlong forms, surrogates and
// values above U+10FFFF are invalid.
bool decodeUtf8(const std::string& in, tstring& out) {
    size_t i = 0;
    while (i < in.size()) {
        const unsigned char b = static_cast<unsigned char>(in[i]);
        unsigned cp;
        size_t extra;
        // The lead byte fixes the sequence length. C0 and C1 could start only overlong forms, and
        // F5 and above would exceed U+10FFFF.
        if (b < 0x80) { cp = b; extra = 0; }
        else if (b >= 0xC2 && b <= 0xDF) { cp = b & 0x1F; extra = 1; }
        else if (b >= 0xE0 && b <= 0xEF) { cp = b & 0x0F; extra = 2; }
        else if (b >= 0xF0 && b <= 0xF4) { cp = b & 0x07; extra = 3; }
        else return false;
        // i is below the size here, so the subtraction cannot wrap.
        if (in.size() - i - 1 < extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const unsigned char c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // These ranges cannot be judged from the lead byte alone: E0 80 80, for example, decodes
        // to 0 and is refused as overlong.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))
            || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        // U+1F600 leaves 0xF600 after the subtraction; its upper ten bits give D83D and its lower
        // ten DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += extra + 1;
    }
    return true;
}

// Expects cp to be at most 0x10FFFF and no surrogate, which the caller ensures. U+00E9 becomes C3
// A9.
void appendUtf8(unsigned cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace

tstring fromMultiByte(const std::string& bytes, unsigned codePage) {
    requireUtf8(codePage);
    tstring out;
    // Units decoded before the error are dropped, so callers cannot tell malformed input from
    // empty input.
    if (!decodeUtf8(bytes, out)) {
        return tstring();
    }
    return out;
}

std::string toMultiByte(const tstring& wide, unsigned codePage) {
    requireUtf8(codePage);
    std::string out;
    for (size_t i = 0; i < wide.size(); ++i) {
        // The mask keeps the low 16 bits, as an element may be wider than a UTF-16 unit.
        unsigned cp = static_cast<unsigned>(wide[i]) & 0xFFFF;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < wide.size()
            && (static_cast<unsigned>(wide[i + 1]) & 0xFC00) == 0xDC00) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the extra ++i then steps over
            // the second half.
            cp = 0x10000 + ((cp - 0xD800) << 10) + ((static_cast<unsigned>(wide[i + 1]) & 0xFFFF) - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD; // as WideCharToMultiByte does for a lone surrogate
        }
        appendUtf8(cp, out);
    }
    return out;
}

} // namespace tstrings
