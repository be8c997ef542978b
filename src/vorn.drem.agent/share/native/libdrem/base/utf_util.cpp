/*
 * Converts between the two encodings in two passes: a length function checks the input and gives
 * the size of the result, then the matching conversion fills a buffer of that size plus one byte
 * for a terminator. The encodings differ in two places. A zero byte is C0 80 in the modified form,
 * and a character above U+FFFF is a surrogate pair of two three-byte sequences there but a single
 * four-byte sequence in standard UTF-8.
 */
#include "utf_util.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void utfError(const char* file, int line, const char* message) {
    const char* base = file;
    for (const char* p = file; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    std::fprintf(stderr, "UTF ERROR [\"%s\":%d]: %s\n", base, line, message);
    std::abort();
}

// Active in every build, whatever the agent's assert option says.
#define UTF_ASSERT(x, m)                                 \
    do {                                                 \
        if (!(x)) utfError(__FILE__, __LINE__, (m));     \
    } while (0)

inline unsigned byteAt(const jbyte* s, int i) { return static_cast<unsigned char>(s[i]); }

inline bool isContinuation(unsigned b) { return (b & 0xC0) == 0x80; }

// Bytes in the sequence led by b, or 0 for a byte that cannot lead one.
inline int sequenceLength(unsigned b) {
    // Goes by the leading bits alone; whether the bytes after them fit is left to
    // continuationsPresent.
    if ((b & 0x80) == 0) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    if ((b & 0xF8) == 0xF0) return 4;
    return 0;
}

bool continuationsPresent(const jbyte* s, int length, int i, int count) {
    // A sequence cut off by the end of the input counts as malformed, and the reads below stay in
    // bounds.
    if (i + count > length) return false;
    for (int k = 1; k < count; ++k) {
        if (!isContinuation(byteAt(s, i + k))) return false;
    }
    return true;
}

void putThreeByte(jbyte* out, int* j, unsigned c) {
    out[(*j)++] = static_cast<jbyte>(0xE0 | ((c >> 12) & 0x0F));
    out[(*j)++] = static_cast<jbyte>(0x80 | ((c >> 6) & 0x3F));
    out[(*j)++] = static_cast<jbyte>(0x80 | (c & 0x3F));
}

// A surrogate pair in modified UTF-8: ED A0-AF xx ED B0-BF xx.
bool isSurrogatePair(const jbyte* s, int length, int i) {
    // The length test comes first and keeps the reads after it inside the input.
    return i + 5 < length && byteAt(s, i) == 0xED && (byteAt(s, i + 1) & 0xF0) == 0xA0 &&
           isContinuation(byteAt(s, i + 2)) && byteAt(s, i + 3) == 0xED && (byteAt(s, i + 4) & 0xF0) == 0xB0 &&
           isContinuation(byteAt(s, i + 5));
}

}  // namespace

int utf8sToUtf8mLength(const jbyte* string, int length) {
    int newLength = 0;
    for (int i = 0; i < length;) {
        unsigned b = byteAt(string, i);
        if (b == 0) {
            newLength += 2;
            ++i;
            continue;
        }
        int n = sequenceLength(b);
        if (n == 0 || !continuationsPresent(string, length, i, n)) return length;
        // A four-byte character becomes two three-byte halves. An 'a', a zero byte and one such
        // character take 6 bytes here and 1 + 2 + 6 = 9 in the result.
        newLength += n == 4 ? 6 : n;
        i += n;
    }
    return newLength;
}

// Expects well-formed input and the newLength measured for it; newString needs room for newLength
// + 1 bytes.
void utf8sToUtf8m(const jbyte* string, int length, jbyte* newString, int newLength) {
    int i = 0;
    int j = 0;
    while (i < length) {
        unsigned b = byteAt(string, i);
        if (b == 0) {
            newString[j++] = static_cast<jbyte>(0xC0);
            newString[j++] = static_cast<jbyte>(0x80);
            ++i;
            continue;
        }
        int n = sequenceLength(b);
        if (n == 4) {
            unsigned u = ((b & 0x07) << 18) | ((byteAt(string, i + 1) & 0x3F) << 12) |
                         ((byteAt(string, i + 2) & 0x3F) << 6) | (byteAt(string, i + 3) & 0x3F);
            // Leaves 20 bits, ten for each half: U+1F600 gives 0xF600, whose upper bits 0x3D make
            // D83D and whose lower bits 0x200 make DE00.
            u -= 0x10000;
            putThreeByte(newString, &j, 0xD800 + ((u >> 10) & 0x3FF));
            putThreeByte(newString, &j, 0xDC00 + (u & 0x3FF));
            i += 4;
            continue;
        }
        if (n == 0 || i + n > length || j + n > newLength) break;
        for (int k = 0; k < n; ++k) newString[j++] = string[i++];
    }
    // The loop stops early at bytes it cannot copy, so both that and a newLength that does not
    // match end the process here.
    UTF_ASSERT(i == length, "ASSERT ERROR i==length");
    UTF_ASSERT(j == newLength, "ASSERT ERROR j==newLength");
    newString[j] = 0;
}

int utf8mToUtf8sLength(const jbyte* string, int length) {
    int newLength = 0;
    for (int i = 0; i < length;) {
        unsigned b = byteAt(string, i);
        // Has to precede the general case, which would take C0 as the lead of an ordinary two-byte
        // sequence and copy both bytes.
        if (b == 0xC0 && i + 1 < length && byteAt(string, i + 1) == 0x80) {
            newLength += 1;
            i += 2;
            continue;
        }
        // ED also leads plain three-byte sequences, so the pair is looked for first. A surrogate
        // without its partner falls through and is copied as three bytes.
        if (isSurrogatePair(string, length, i)) {
            newLength += 4;
            i += 6;
            continue;
        }
        int n = sequenceLength(b);
        if (n == 0 || !continuationsPresent(string, length, i, n)) return length;
        newLength += n;
        i += n;
    }
    return newLength;
}

void utf8mToUtf8s(const jbyte* string, int length, jbyte* newString, int newLength) {
    int i = 0;
    int j = 0;
    while (i < length) {
        unsigned b = byteAt(string, i);
        if (b == 0xC0 && i + 1 < length && byteAt(string, i + 1) == 0x80) {
            newString[j++] = 0;
            i += 2;
            continue;
        }
        if (isSurrogatePair(string, length, i)) {
            // Each half carries ten bits: ED A0 BD ED B8 80 gives high 0x3D and low 0x200, so u is
            // 0x1F600, written as F0 9F 98 80.
            unsigned high = ((byteAt(string, i + 1) & 0x0F) << 6) | (byteAt(string, i + 2) & 0x3F);
            unsigned low = ((byteAt(string, i + 4) & 0x0F) << 6) | (byteAt(string, i + 5) & 0x3F);
            unsigned u = 0x10000 + (high << 10) + low;
            newString[j++] = static_cast<jbyte>(0xF0 | (u >> 18));
            newString[j++] = static_cast<jbyte>(0x80 | ((u >> 12) & 0x3F));
            newString[j++] = static_cast<jbyte>(0x80 | ((u >> 6) & 0x3F));
            newString[j++] = static_cast<jbyte>(0x80 | (u & 0x3F));
            i += 6;
            continue;
        }
        int n = sequenceLength(b);
        if (n == 0 || i + n > length || j + n > newLength) break;
        for (int k = 0; k < n; ++k) newString[j++] = string[i++];
    }
    UTF_ASSERT(i == length, "ASSERT ERROR i==length");
    UTF_ASSERT(j == newLength, "ASSERT ERROR j==newLength");
    newString[j] = 0;
}
