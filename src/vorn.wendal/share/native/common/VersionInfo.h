#pragma once

#include <array>
#include <map>
#include <ostream>
#include <string>

#include "tstrings.h"

class FixedFileVersion {
public:
    // "%d.%d.%d.%d"; anything after the fourth number is ignored.
    explicit FixedFileVersion(const tstring& text);
    const std::array<int, 4>& numbers() const { return numbers_; }

private:
    std::array<int, 4> numbers_{};
};

// Builds the binary RT_VERSION resource from packager properties.  Keys that
// begin with "FIXEDFILEINFO_" feed the fixed part, all others the string table.
class VersionInfo {
public:
    void putProperty(const tstring& key, const tstring& value);

    // Raises WdError<std::runtime_error> on a missing or malformed file
    // version and on a block too long for its 16-bit length.
    void write(std::ostream& out) const;
    std::string resourceBytes() const;

private:
    std::map<tstring, tstring> props_;
};
