// Reading back the launch record that the stand-in trel.dll writes.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

using Text = std::optional<std::string>;  // nullopt for a null pointer

struct Record {
    std::map<std::string, std::string> fields;  // raw values by name

    bool has(const std::string& name) const { return fields.count(name) != 0; }
    std::string raw(const std::string& name) const;
    long number(const std::string& name) const;
    Text text(const std::string& name) const;
    // nullopt for a null vector.
    std::optional<std::vector<Text>> list(const std::string& name) const;
};

// Fails the calling test when the text is not a well-formed record.
Record parseRecord(const std::string& text);

// Decodes one written text or null; false when malformed.
bool decodeText(const std::string& written, size_t& pos, Text& out);
