/*
 * Finds the source file of a Java class, names the class a source file holds, and judges from
 * source text whether a range of lines leaves a type body open. The first two are inverse steps:
 * one turns a package into a directory, the other reads the package declaration back out of the
 * text. The brace check is a small pipeline: comments and literals are stripped into tokens, each
 * opening brace is classified by looking back from it, and a stack holds the braces still open.
 * Nothing is kept between calls.
 */
#include "dremdebug/source.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace dremdebug {

std::string findSource(const std::vector<std::string>& sourcePath, const std::string& className,
                       const std::string& sourceFile) {
    namespace fs = std::filesystem;
    // A nested class lives in the file of its outermost class: "a.b.Outer$Inner" gives
    // "a.b.Outer". Without a '$', find yields npos and substr keeps the whole name.
    std::string outer = className.substr(0, className.find('$'));
    // For "a.b.Outer" the last dot is at 3, so the guess is "Outer.java". Without a dot, npos + 1
    // wraps to 0 and the whole name is used.
    std::string file = sourceFile.empty() ? outer.substr(outer.rfind('.') + 1) + ".java" : sourceFile;
    std::string package;
    if (auto dot = outer.rfind('.'); dot != std::string::npos) {
        package = outer.substr(0, dot);
        for (char& c : package) {
            if (c == '.') c = '/';
        }
    }
    // The error_code overloads keep a missing directory from throwing: the test is just false and
    // the search goes on.
    std::error_code ec;
    for (const std::string& dir : sourcePath) {
        // Within one directory the package path is tried before the bare file name, and earlier
        // directories win over later ones.
        for (const fs::path& p : {fs::path(dir) / package / file, fs::path(dir) / file}) {
            if (fs::is_regular_file(p, ec)) return fs::absolute(p, ec).lexically_normal().string();
        }
    }
    return "";
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    // A file that cannot be opened gives an empty list, the same as an empty file.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // getline removes only the '\n', so a file with CRLF line ends would otherwise leave a
        // '\r' on each line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string classOfSource(const std::string& path) {
    namespace fs = std::filesystem;
    std::string stem = fs::path(path).stem().string();
    // Declared outside the loop because a block comment may run over several lines.
    bool inBlockComment = false;
    for (const std::string& raw : readLines(path)) {
        std::string line = raw;
        // Comments before the package declaration are skipped whole.
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (inBlockComment) {
                // Near the line's end compare() looks at the characters that are left, so a lone
                // '*' is simply unequal and needs no bounds check.
                if (line.compare(i, 2, "*/") == 0) {
                    inBlockComment = false;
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
        // Blank lines and lines of nothing but comment decide nothing; the next line is looked at.
        if (start == std::string::npos) continue;
        text = text.substr(start);
        // The space after the word is required, so a longer word that starts with "package" does
        // not match.
        if (text.starts_with("package") && text.size() > 7 && std::isspace(static_cast<unsigned char>(text[7]))) {
            std::string name;
            // Spaces within the name are dropped: "package a . b;" in Foo.java gives "a.b.Foo".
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

namespace {

// The cast is needed because isalnum is undefined for negative values, which bytes from 0x80 up
// have where char is signed.
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; }

// The tokens of Java source that matter for where type bodies open: names
// and keywords, and single punctuation characters.
std::vector<std::string> tokensOf(const std::vector<std::string>& lines, int from, int to) {
    std::vector<std::string> out;
    bool inComment = false, inTextBlock = false;
    // from and to count lines from 1 and both are included. Values outside the file are clipped to
    // it.
    for (int n = std::max(from, 1); n <= to && n <= static_cast<int>(lines.size()); ++n) {
        const std::string& line = lines[static_cast<std::size_t>(n - 1)];
        for (std::size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (inComment) {
                if (line.compare(i, 2, "*/") == 0) {
                    inComment = false;
                    ++i;
                }
            } else if (inTextBlock) {
                if (line.compare(i, 3, "\"\"\"") == 0) {
                    inTextBlock = false;
                    i += 2;
                } else if (c == '\\') {
                    // Skips the escaped character, so an escaped quote does not count towards the
                    // closing three.
                    ++i;
                }
            } else if (line.compare(i, 2, "//") == 0) {
                break;
            } else if (line.compare(i, 2, "/*") == 0) {
                inComment = true;
                ++i;
            } else if (line.compare(i, 3, "\"\"\"") == 0) {
                // Tested before the single quote; otherwise three quotes would read as an empty
                // string and the start of another.
                inTextBlock = true;
                i += 2;
            } else if (c == '"' || c == '\'') {
                // Literals give no token, so a brace inside quotes is not counted. The scan also
                // stops at the line's end, so an unclosed quote cannot swallow later lines.
                for (++i; i < line.size() && line[i] != c; ++i) {
                    if (line[i] == '\\') ++i;
                }
            } else if (isNameChar(c)) {
                std::size_t start = i;
                while (i + 1 < line.size() && isNameChar(line[i + 1])) ++i;
                out.push_back(line.substr(start, i - start + 1));
            } else if (!std::isspace(static_cast<unsigned char>(c))) {
                out.push_back(std::string(1, c));
            }
        }
    }
    return out;
}

bool isTypeKeyword(const std::string& t) { return t == "class" || t == "interface" || t == "enum" || t == "record"; }

// Whether the "{" at tokens[at] opens a type body: "new Name(...) {", or a
// declaration with a type keyword since the statement began.
bool createsAnonymous(const std::vector<std::string>& tokens, std::size_t at) {
    // "new int[] {" fails here already, while "if (x) {" passes and is sorted out by the walk
    // below.
    if (at == 0 || tokens[at - 1] != ")") return false;
    int depth = 0;
    std::size_t i = at - 1;
    for (;; --i) {
        // Walks back to the matching parenthesis: in "new A(f(x)) {" depth goes 1, 2, 1 and
        // reaches 0 at the one after A.
        if (tokens[i] == ")") ++depth;
        if (tokens[i] == "(" && --depth == 0) break;
        // i is unsigned, so the walk must stop before it would wrap below 0.
        if (i == 0) return false;
    }
    // Name, maybe qualified and with type arguments, then new.
    int angle = 0;
    // Read backwards, ">" opens the type arguments. In "new M<K, V>() {" the comma lies inside
    // them and is passed over; outside them it would end the walk.
    while (i > 0) {
        const std::string& t = tokens[--i];
        if (t == ">") {
            ++angle;
        } else if (t == "<") {
            --angle;
        } else if (angle == 0 && t == "new") {
            return true;
        } else if (angle == 0 && t != "." && !isNameChar(t[0])) {
            return false;
        }
    }
    return false;
}

bool opensType(const std::vector<std::string>& tokens, std::size_t at) {
    if (createsAnonymous(tokens, at)) return true;
    // Looks back no further than the statement's start: "class A extends B {" reaches "class",
    // while "if (x) {" meets a ";" or a brace first.
    for (std::size_t i = at; i > 0;) {
        const std::string& t = tokens[--i];
        if (t == ";" || t == "{" || t == "}") return false;
        // The dot test leaves out class literals, as in "if (t == A.class) {".
        if (isTypeKeyword(t) && (i == 0 || tokens[i - 1] != ".")) return true;
    }
    return false;
}

}  // namespace

bool opensTypeBody(const std::vector<std::string>& lines, int from, int to) {
    std::vector<std::string> tokens = tokensOf(lines, from, to);
    std::vector<bool> open;  // for each brace still open: whether it opened a type body
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // For "class A {", "void f() {", "}" the stack goes [true], [true, false], [true], so the
        // answer is true. A header that began before from is not seen.
        if (tokens[i] == "{") open.push_back(opensType(tokens, i));
        // A brace opened before from closes here: nothing of ours.
        if (tokens[i] == "}" && !open.empty()) open.pop_back();
    }
    // An open type body counts at any depth, not just as the innermost brace.
    return std::find(open.begin(), open.end(), true) != open.end();
}

std::vector<std::string> splitPath(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        // Empty pieces are dropped: "a::b:" split at ':' gives "a" and "b".
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace dremdebug
