#include "proxy_lists.h"

#include <new>

namespace proxies {

namespace {

constexpr long long kMaxPort = 65535;

// Splits text at any of the separators, skipping empty tokens; `visit`
// returns false to stop.
template <typename Visit>
void forEachToken(std::wstring_view text, std::wstring_view separators, Visit visit) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find_first_of(separators, pos);
        if (end == std::wstring_view::npos) {
            end = text.size();
        }
        if (end > pos && !visit(text.substr(pos, end - pos))) {
            return;
        }
        pos = end + 1;
    }
}

bool isSpace(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

enum class Port { absent, valid, outOfRange };

// The port as "%d" reads it: white space, a sign, then the digits up to the
// first other character.  No digits at all is no port.  Large numbers are
// out of range instead of overflowing.
Port readPort(std::wstring_view text, int& port) {
    size_t i = 0;
    while (i < text.size() && isSpace(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        negative = text[i] == L'-';
        ++i;
    }
    const size_t firstDigit = i;
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        if (value <= kMaxPort) {
            value = value * 10 + (text[i] - L'0');
        }
    }
    if (i == firstDigit) {
        return Port::absent;
    }
    if (value > kMaxPort || (negative && value != 0)) {
        return Port::outOfRange;
    }
    port = static_cast<int>(value);
    return Port::valid;
}

}  // namespace

bool bypassed(std::wstring_view bypassList, std::wstring_view host) {
    constexpr std::wstring_view local = L"<local>";
    bool direct = false;
    forEachToken(bypassList, L"; ", [&](std::wstring_view token) {
        if (host.starts_with(token) ||
            (local.starts_with(token) && host.find(L'.') == std::wstring_view::npos)) {
            direct = true;
        }
        return !direct;
    });
    return direct;
}

std::vector<ProxyEntry> parseProxyList(std::wstring_view list, std::wstring_view protocol) {
    std::vector<ProxyEntry> entries;
    forEachToken(list, L"\t\r\n ;", [&](std::wstring_view token) {
        size_t equals = token.find(L'=');
        if (equals != std::wstring_view::npos) {
            if (token.substr(0, equals) != protocol) {
                return true;
            }
            token.remove_prefix(equals + 1);
        }
        size_t scheme = token.find(L"://");
        if (scheme != std::wstring_view::npos) {
            token.remove_prefix(scheme + 3);
        }
        // A bracketed IPv6 literal keeps its colons; the port follows the bracket.
        size_t portFrom = token.starts_with(L'[') ? token.find(L']') : 0;
        size_t colon = token.find(L':', portFrom == std::wstring_view::npos ? 0 : portFrom);
        int port = 0;
        if (colon != std::wstring_view::npos) {
            // A port no socket can have names no proxy: Java would refuse
            // the whole list for it.
            if (readPort(token.substr(colon + 1), port) == Port::outOfRange) {
                return true;
            }
            token = token.substr(0, colon);
        }
        try {
            entries.push_back({std::wstring(token), port});
        } catch (const std::bad_alloc&) {
            // An entry that cannot be kept is left out.
        }
        return true;
    });
    return entries;
}

}  // namespace proxies
