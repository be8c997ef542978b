#pragma once

#include <array>
#include <cstdint>

#include "tstrings.h"

class Guid {
public:
    enum StringifyFlags { WithBraces = 0, NoBraces = 1, NoDashes = 2, LowerCaseHex = 4 };

    Guid() = default;

    // Braced, dashed form, with or without braces, with or without dashes.
    explicit Guid(const tstring& text);

    tstring toString(int flags = WithBraces) const;

    bool operator==(const Guid& other) const = default;

    // The layout of the Windows GUID structure.
    struct Value {
        uint32_t data1;
        uint16_t data2;
        uint16_t data3;
        std::array<uint8_t, 8> data4;
        bool operator==(const Value&) const = default;
    };

    const Value& value() const { return value_; }

private:
    // Platform part: parse the 38-character braced form (raises
    // WdError<std::runtime_error> "IIDFromString(<text>) failed"), and print
    // the braced upper-case form.
    static Value parse(const tstring& braced);
    static tstring print(const Value& value);

    Value value_{};
};

inline Guid initGuid(const tstring& text) { return Guid(text); }
