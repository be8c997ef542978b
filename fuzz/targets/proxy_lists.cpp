// The proxy and bypass lists of the user's proxy settings: every entry names
// a port a socket can have, and a host always bypasses a list naming it.
#include "fuzz_input.h"
#include "proxy_lists.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parts = fuzz::fields(fuzz::text(data, size), '\n', 4);
    const std::wstring protocol = fuzz::widen(parts[0]);
    const std::wstring list = fuzz::widen(parts[1]);
    const std::wstring bypass = fuzz::widen(parts[2]);
    const std::wstring host = fuzz::widen(parts[3]);

    for (const proxies::ProxyEntry& entry : proxies::parseProxyList(list, protocol)) {
        fuzz::check(entry.port >= 0 && entry.port <= 65535, "a port a socket can have");
        fuzz::check(entry.host.find_first_of(L"\t\r\n ;") == std::wstring::npos, "no separator in a host");
    }
    const bool direct = proxies::bypassed(bypass, host);
    if (!host.empty() && host.find_first_of(L"; ") == std::wstring::npos) {
        fuzz::check(proxies::bypassed(bypass + L";" + host, host), "a list naming the host bypasses it");
        fuzz::check(proxies::bypassed(host + L" " + bypass, host), "wherever it names it");
    }
    fuzz::check(!direct || !bypass.empty(), "an empty list bypasses nothing");
    return 0;
}
