/*
 * Brings GUID texts into the braced, dashed form before the platform parser sees them, and derives
 * the other printed forms from the platform's braced one.
 */
#include "Guid.h"

namespace {

constexpr size_t bracedLength = 38;

bool isBraced(const tstring& s) {
    return s.size() == bracedLength && s.front() == L'{' && s.back() == L'}';
}

// Text that cannot be completed to 38 characters is returned as it came, so the parser's error
// shows the caller's input.
tstring normalized(const tstring& text) {
    if (isBraced(text)) {
        return text;
    }
    tstring copy = text;
    if (text.size() >= 32) {
        if (!text.empty() && text.front() != L'{' && text.back() != L'}') {
            copy = L"{" + text + L"}";
        }
        if (text.find(L'-') == tstring::npos) {
            // The positions count the opening brace and the dashes already inserted, so they must
            // ascend: 32 digits and 2 braces make 34 characters, and 4 dashes make 38.
            for (size_t pos : {9, 14, 19, 24}) {
                if (pos <= copy.size()) {
                    copy.insert(pos, 1, L'-');
                }
            }
        }
        if (copy.size() != bracedLength) {
            copy = text;
        }
    }
    return copy;
}

} // namespace

Guid::Guid(const tstring& text) : value_(parse(normalized(text))) {}

tstring Guid::toString(int flags) const {
    tstring s = print(value_);
    if (flags & NoBraces) {
        s = s.size() >= 2 ? s.substr(1, s.size() - 2) : tstring();
    }
    if (flags & NoDashes) {
        std::erase(s, L'-');
    }
    if (flags & LowerCaseHex) {
        s = tstrings::lowerCase(s);
    }
    return s;
}
