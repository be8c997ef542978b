/*
 * Splits a launch record into name=value lines and decodes the values into numbers, texts and
 * lists. parseRecord stores the raw values, and the accessors of Record fetch one through raw and
 * decode it when asked, so a missing name fails the test at that point. decodeText is the scanner
 * shared by text and list: it moves a position along the string, which lets text insist that the
 * whole value is used up and list read one item after another.
 */
#include "record.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Lower-case digits are refused, so an escape such as \x4a counts as malformed.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool decodeText(const std::string& s, size_t& pos, Text& out) {
    // The bare word is a null pointer; the same four letters in quotes are an ordinary text.
    if (s.compare(pos, 4, "null") == 0) {
        pos += 4;
        out = std::nullopt;
        return true;
    }
    if (pos >= s.size() || s[pos] != '"') return false;
    std::string v;
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            out = v;
            return true;
        }
        if (c != '\\') {
            v += c;
            continue;
        }
        if (++pos >= s.size()) return false;
        if (s[pos] == '\\' || s[pos] == '"') {
            v += s[pos];
        } else if (s[pos] == 'x' && pos + 2 < s.size() && hexDigit(s[pos + 1]) >= 0 &&
                   hexDigit(s[pos + 2]) >= 0) {
            // \x41 gives 4 * 16 + 1 = 65, an 'A'. The position stops on the second digit and the
            // loop steps past it.
            v += static_cast<char>(hexDigit(s[pos + 1]) * 16 + hexDigit(s[pos + 2]));
            pos += 2;
        } else {
            return false;
        }
    }
    return false;
}

std::string Record::raw(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end()) {
        ADD_FAILURE() << "the record has no " << name;
        return {};
    }
    return it->second;
}

long Record::number(const std::string& name) const {
    std::string v = raw(name);
    char* end = nullptr;
    long n = std::strtol(v.c_str(), &end, 10);
    EXPECT_TRUE(!v.empty() && *end == '\0') << name << " is not a number: " << v;
    return n;
}

Text Record::text(const std::string& name) const {
    std::string v = raw(name);
    size_t pos = 0;
    Text out;
    EXPECT_TRUE(decodeText(v, pos, out) && pos == v.size()) << name << " is not a text: " << v;
    return out;
}

std::optional<std::vector<Text>> Record::list(const std::string& name) const {
    std::string v = raw(name);
    if (v == "null") return std::nullopt;
    std::vector<Text> items;
    if (v.size() < 2 || v.front() != '[' || v.back() != ']') {
        ADD_FAILURE() << name << " is not a list: " << v;
        return items;
    }
    size_t pos = 1;
    // Items stand one blank apart. In ["a" null], of 10 characters, the position goes from 1 to 4,
    // over the blank to 5, then to 9, the closing bracket.
    while (pos < v.size() - 1) {
        if (!items.empty()) {
            if (v[pos] != ' ') break;
            ++pos;
        }
        Text t;
        if (!decodeText(v, pos, t)) break;
        items.push_back(t);
    }
    EXPECT_EQ(pos, v.size() - 1) << name << " is not a well-formed list: " << v;
    return items;
}

Record parseRecord(const std::string& text) {
    Record r;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            ADD_FAILURE() << "the record's last line has no end: " << text.substr(start);
            break;
        }
        std::string line = text.substr(start, end - start);
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            ADD_FAILURE() << "not a record line: " << line;
        } else {
            // The first equals sign splits the line, so a value may contain more of them; a
            // repeated name keeps its last value.
            r.fields[line.substr(0, eq)] = line.substr(eq + 1);
        }
        start = end + 1;
    }
    return r;
}
