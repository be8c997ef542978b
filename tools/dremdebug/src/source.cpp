/*
 * Links classes to their source files in both directions. findSource goes from a class name to a
 * file on the source path, and classOfSource goes from a file to its class by reading the package
 * declaration through readLines. Nothing is cached, so a changed file is seen at the next call.
 */
#include "dremdebug/source.h"

#include <cctype>
#include <filesystem>
#include <fstream>

namespace dremdebug {

std::string findSource(const std::vector<std::string>& sourcePath, const std::string& className,
                       const std::string& sourceFile) {
    namespace fs = std::filesystem;
    // Nested classes live in the file of their outer class: "com.example.Outer$Inner" leads to
    // Outer.java in com/example.
    std::string outer = className.substr(0, className.find('$'));
    // Without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole name is used.
    std::string file = sourceFile.empty() ? outer.substr(outer.rfind('.') + 1) + ".java" : sourceFile;
    std::string package;
    if (auto dot = outer.rfind('.'); dot != std::string::npos) {
        package = outer.substr(0, dot);
        for (char& c : package) {
            if (c == '.') c = '/';
        }
    }
    std::error_code ec;
    for (const std::string& dir : sourcePath) {
        // The package folder is tried first, then the file directly in the directory; the first
        // directory with a hit wins.
        for (const fs::path& p : {fs::path(dir) / package / file, fs::path(dir) / file}) {
            if (fs::is_regular_file(p, ec)) return fs::absolute(p, ec).lexically_normal().string();
        }
    }
    return "";
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string classOfSource(const std::string& path) {
    namespace fs = std::filesystem;
    std::string stem = fs::path(path).stem().string();
    // Lives outside the line loop because a block comment may span lines.
    bool inBlockComment = false;
    for (const std::string& raw : readLines(path)) {
        std::string line = raw;
        // Comments before the package declaration are skipped whole.
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (inBlockComment) {
                if (line.compare(i, 2, "*/") == 0) {
                    inBlockComment = false;
                    // Steps over the second character too, so that it cannot be read as part of
                    // another marker.
                    ++i;
                }
            } else if (line.compare(i, 2, "/*") == 0) {
                inBlockComment = true;
                ++i;
            } else if (line.compare(i, 2, "//") == 0) {
                break;
            } else {
                text += line[i];
            }
        }
        std::size_t start = text.find_first_not_of(" \t");
        if (start == std::string::npos) continue;
        text = text.substr(start);
        // The blank after the word is required, or a name such as packageInfo would pass for the
        // keyword.
        if (text.starts_with("package") && text.size() > 7 && std::isspace(static_cast<unsigned char>(text[7]))) {
            std::string name;
            for (char c : text.substr(8)) {
                if (c == ';') break;
                if (!std::isspace(static_cast<unsigned char>(c))) name += c;
            }
            return name.empty() ? stem : name + "." + stem;
        }
        break;  // the first declaration is no package: the default package
    }
    return stem;
}

std::vector<std::string> splitPath(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        // Empty entries are dropped: "a::b:" gives a and b.
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace dremdebug
