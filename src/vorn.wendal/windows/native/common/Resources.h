#pragma once

#include <windows.h>

#include <cstddef>
#include <variant>

#include "tstrings.h"

// A resource name or type: an integer id (up to 0xFFFF) or a string.
class ResourceId {
public:
    ResourceId() = default;
    ResourceId(unsigned id);
    ResourceId(const tstring& name) : value_(name) {}
    ResourceId(const wchar_t* name) : value_(tstring(name)) {}

    bool isInteger() const { return std::holds_alternative<WORD>(value_); }
    WORD integer() const { return std::get<WORD>(value_); }
    LPCWSTR win() const;
    tstring printable() const; // "#<number>" or the string

private:
    std::variant<std::monostate, WORD, tstring> value_;
};

// A resource of a loaded module, read in place.
class Resource {
public:
    Resource(const ResourceId& name, const ResourceId& type, HMODULE module)
        : name_(name), type_(type), module_(module) {}

    struct Data {
        const void* ptr;
        size_t size;
    };

    // For RT_STRING the name is a string id and the data its characters.
    Data getPtr() const;
    tstring asText() const;

private:
    ResourceId name_;
    ResourceId type_;
    HMODULE module_;
};
