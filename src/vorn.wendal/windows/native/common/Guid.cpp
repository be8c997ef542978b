/*
 * Parses and prints GUIDs through the COM library, copying bytes between Guid::Value and the
 * Windows GUID.
 */
#include "Guid.h"

#include <objbase.h>

#include <cstring>

#include "ErrorHandling.h"

// Both memcpy calls below rely on the two types having the same size.
static_assert(sizeof(Guid::Value) == sizeof(GUID));

Guid::Value Guid::parse(const tstring& text) {
    GUID g{};
    if (IIDFromString(text.c_str(), &g) != S_OK) {
        WD_THROW(std::runtime_error("IIDFromString(" + tstrings::toUtf8(text) + ") failed"));
    }
    Value v;
    std::memcpy(&v, &g, sizeof g);
    return v;
}

tstring Guid::print(const Value& v) {
    GUID g;
    std::memcpy(&g, &v, sizeof g);
    wchar_t buf[128] = {};
    const int n = StringFromGUID2(g, buf, static_cast<int>(std::size(buf)));
    if (n < 3) {
        WD_THROW(std::runtime_error("StringFromGUID2() failed"));
    }
    // The count from StringFromGUID2 includes the terminating null, which the result leaves out.
    return tstring(buf, static_cast<size_t>(n - 1));
}
