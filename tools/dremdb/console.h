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

    // What happened while the user typed: lines to show above the prompt,
    // and whether the reading is to end (the debuggee has).
    struct Meanwhile {
        std::vector<std::string> lines;
        bool end = false;
        bool discardLine = false;  // Ctrl-C: what is typed so far goes, a new prompt comes
    };
    using Idle = std::function<Meanwhile()>;

    // nullopt at the end of input, or when idle, asked every few
    // milliseconds while nothing is typed, ends the reading.
    std::optional<std::string> read(const std::string& prompt, const Idle& idle = {});
};

}  // namespace dremdb
