/*
 * Finds resources in a loaded module and returns pointers into it without copying. Ids are
 * converted to the form the Windows calls expect, and failures name the resource and its type.
 * String resources need an extra step, because Windows stores them in blocks of sixteen: the code
 * finds the block, then walks to the wanted entry. The text form copies the characters out.
 */
#include "Resources.h"

#include "WinErrorHandling.h"

ResourceId::ResourceId(unsigned id) {
    // An integer id travels in the low 16 bits of a pointer, so a larger one cannot be passed on.
    if (id > 0xFFFF) {
        WD_THROW(std::runtime_error("Invalid resource id " + std::to_string(id)));
    }
    value_ = static_cast<WORD>(id);
}

// For a string id the pointer refers to this object's own text and is valid while that is
// unchanged; an unset id gives null.
LPCWSTR ResourceId::win() const {
    if (isInteger()) {
        return MAKEINTRESOURCEW(integer());
    }
    if (const auto* s = std::get_if<tstring>(&value_)) {
        return s->c_str();
    }
    return nullptr;
}

tstring ResourceId::printable() const {
    if (isInteger()) {
        return L"#" + tstrings::toWide(integer());
    }
    if (const auto* s = std::get_if<tstring>(&value_)) {
        return *s;
    }
    return tstring();
}

Resource::Data Resource::getPtr() const {
    const bool isString = type_.isInteger() && type_.integer() == 6 /* RT_STRING */;
    if (isString && !name_.isInteger()) {
        WD_THROW(std::runtime_error("String resources have integer ids"));
    }
    // Blocks are numbered from 1: string id 1619 lies in block 1619 / 16 + 1 = 102, at index 1619
    // % 16 = 3.
    const ResourceId block = isString ? ResourceId(name_.integer() / 16u + 1) : name_;
    auto failure = [&](const char* what) {
        return std::string(what) + " (name='" + tstrings::toUtf8(name_.printable()) + "', type='"
            + tstrings::toUtf8(type_.printable()) + "')";
    };
    HRSRC found = FindResourceW(module_, block.win(), type_.win());
    if (!found) {
        WD_THROW_SYS(failure("cannot find resource"), &FindResourceW);
    }
    HGLOBAL loaded = LoadResource(module_, found);
    if (!loaded) {
        WD_THROW_SYS(failure("cannot load resource"), &LoadResource);
    }
    const auto* data = static_cast<const BYTE*>(LockResource(loaded));
    const size_t size = SizeofResource(module_, found);
    if (!isString) {
        return Data{data, size};
    }
    // Sixteen counted strings; the block's size bounds every step.
    size_t pos = 0;
    // Reads a little-endian 16-bit character count after checking that both bytes lie in the
    // block.
    auto countAt = [&](size_t at) {
        if (data == nullptr || at + 2 > size) {
            WD_THROW(std::runtime_error(failure("malformed string block")));
        }
        return static_cast<size_t>(data[at] | data[at + 1] << 8);
    };
    for (unsigned i = 0; i < name_.integer() % 16u; ++i) {
        // An entry is its count followed by that many two-byte characters; an absent string has
        // count 0 and still takes two bytes.
        pos += 2 + 2 * countAt(pos);
    }
    const size_t chars = countAt(pos);
    if (pos + 2 + 2 * chars > size) {
        WD_THROW(std::runtime_error(failure("malformed string block")));
    }
    // Points past the count; the size is in bytes and the characters have no terminating null.
    return Data{data + pos + 2, 2 * chars};
}

tstring Resource::asText() const {
    const Data d = getPtr();
    const auto* chars = static_cast<const wchar_t*>(d.ptr);
    // The byte size is halved to get the number of UTF-16 characters.
    return tstring(chars, chars + d.size / 2);
}
