// Source files of the debuggee: found from a class's name and source file
// name under the folders of a source path, and the class a file declares.
#pragma once

#include <string>
#include <vector>

namespace dremdebug {

// "pkg/sub/Foo.java" under the first folder that has it, then "Foo.java"
// directly in a folder; "" when none has it.
std::string findSource(const std::vector<std::string>& sourcePath, const std::string& className,
                       const std::string& sourceFile);

// The top-level class a source file declares: its package and file name
// ("tools/sample/Sample.java" with "package a.b;" gives "a.b.Sample").
std::string classOfSource(const std::string& path);

// The file's lines, first line at index 0; empty when it cannot be read.
std::vector<std::string> readLines(const std::string& path);

// Whether the body of a type (an anonymous class, a local or member class,
// interface, enum or record) opens between the start of line from and the
// end of line to (lines count from 1) and is still open there: a line
// after it, up to to, is that type's code, not the code around it.
// Comments, strings and characters are skipped.
bool opensTypeBody(const std::vector<std::string>& lines, int from, int to);

// "a:b:c" split at the separator, empty parts dropped.
std::vector<std::string> splitPath(const std::string& text, char separator = ':');

}  // namespace dremdebug
