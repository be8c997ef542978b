// The proxy and bypass lists of the user's proxy settings, as WinHTTP hands
// them out.  Portable, so that the parsing is tested and fuzzed on any host;
// wide strings hold UTF-16 units as on Windows.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace proxies {

struct ProxyEntry {
    std::wstring host;
    int port;  // 0 when the entry names none: the protocol's default
};

// True when the host goes direct: a token of the list (split at ";" and " ")
// is a prefix of the host, or a prefix of "<local>" while the host has no ".".
bool bypassed(std::wstring_view bypassList, std::wstring_view host);

// The entries of a proxy list (split at tab, CR, LF, blank and ";") that
// apply to the protocol, in list order.  "protocol=" selects, a scheme and
// "://" are dropped, a decimal port follows the first ":" (after the "]"
// of a bracketed IPv6 literal).  An entry whose port is not 0-65535 names no
// proxy and is left out, as is one that cannot be kept for lack of memory.
std::vector<ProxyEntry> parseProxyList(std::wstring_view list, std::wstring_view protocol);

}  // namespace proxies
