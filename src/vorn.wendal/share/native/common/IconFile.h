#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// An .ico file checked against its own size, turned into what the
// executable's resources need: one RT_ICON per image (ids 1, 2, ...) and the
// RT_GROUP_ICON directory that names them.
struct IconSet {
    struct Image {
        uint32_t offset;
        uint32_t size;
    };
    std::string groupDirectory;
    std::vector<Image> images; // spans of the file, in file order
};

// Raises WdError<std::runtime_error> when the directory or an image does not
// lie inside the file.
IconSet parseIconFile(std::string_view file);
