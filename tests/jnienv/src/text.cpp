/*
 * Converts text between UTF-16, standard UTF-8 and the modified UTF-8 that JNI uses. Both decoders
 * loop over decodeOne, which moves the position on by at least one byte whatever it meets, so
 * malformed input yields U+FFFD and the loop still ends. The standard pair turns a lone surrogate
 * into U+FFFD, while the modified pair carries surrogates through unchanged. No state is kept
 * between calls.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "jnienv/jnienv.h"

namespace jnienv {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void appendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // What is left fits in 20 bits, ten for each half: 1F600 becomes F600, which gives D83D and
    // DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

void appendUtf8(std::string& out, char32_t cp) {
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

// One UTF-8 sequence of at most `maxLength` bytes (3 for modified UTF-8);
// overlong forms are refused except C0 80 when `modified`.
char32_t decodeOne(std::string_view in, std::size_t& pos, int maxLength, bool modified) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  unsigned char lead = byte(pos);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (length == 0 || length > maxLength || pos + length > in.size()) {
    ++pos;
    return kReplacement;
  }
  // The shifted mask strips the length marker from the lead byte: for E2 with length 3 it is 0F,
  // leaving 2.
  char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    unsigned char c = byte(pos + k);
    if ((c & 0xC0) != 0x80) {
      // Stops on the byte that broke the sequence, since it may begin a character of its own: C3
      // 41 gives U+FFFD and then 'A'.
      pos += k;
      return kReplacement;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  pos += length;
  static constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // The table is indexed by length. C1 81 decodes to 41, below the 80 that a two-byte form must
  // reach, so it is refused.
  if (cp < kMinimum[length] && !(modified && length == 2 && cp == 0)) return kReplacement;
  if (cp > 0x10FFFF) return kReplacement;
  return cp;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t cp = decodeOne(utf8, pos, 4, false);
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacement;
    appendUtf16(out, cp);
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // The ++i consumes the low half too: D83D DE00 gives 10000 + F400 + 200 = 1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = kReplacement;
    }
    appendUtf8(out, cp);
  }
  return out;
}

std::string toModifiedUtf8(std::u16string_view utf16) {
  std::string out;
  for (char16_t c : utf16) {
    if (c == 0) {
      out += "\xC0\x80";
    } else {
      appendUtf8(out, c);  // surrogates stay separate 3-byte units
    }
  }
  return out;
}

std::u16string fromModifiedUtf8(std::string_view mutf8) {
  std::u16string out;
  for (std::size_t pos = 0; pos < mutf8.size();) {
    // Surrogates arrive as separate 3-byte units and pass through as such;
    // a standard 4-byte sequence is accepted too.
    appendUtf16(out, decodeOne(mutf8, pos, 4, true));
  }
  return out;
}

}  // namespace jnienv
