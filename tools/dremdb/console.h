// Interactive input: line editing, history kept across sessions, and
// completion of command names and loaded class names.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dremdb {

class Console {
public:
    using Completer = std::function<std::vector<std::string>(const std::string& line, const std::string& word)>;
    explicit Console(Completer completer);
    ~Console();
    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // nullopt at the end of input.
    std::optional<std::string> read(const std::string& prompt);
};

}  // namespace dremdb
