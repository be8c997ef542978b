// Product codes in every form the packager accepts: a text that parses
// prints in each form as a text that parses back to the same GUID.
#include <stdexcept>

#include "Guid.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Guid guid;
    try {
        guid = initGuid(fuzz::widen(fuzz::text(data, size)));
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (int flags = 0; flags < 8; ++flags) {
        const std::wstring printed = guid.toString(flags);
        const std::size_t length = 38 - (flags & Guid::NoBraces ? 2 : 0) - (flags & Guid::NoDashes ? 4 : 0);
        fuzz::check(printed.size() == length, "printed length");
        try {
            fuzz::check(initGuid(printed) == guid, "a printed form reads back as the same GUID");
        } catch (const std::runtime_error&) {
            fuzz::fail("a printed form is refused");
        }
    }
    return 0;
}
