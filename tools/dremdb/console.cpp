#include "console.h"

#include <editline/readline.h>

#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace dremdb {
namespace {

// The library's callbacks are plain functions: they reach the completer here.
std::unique_ptr<Console::Completer> activeCompleter;
std::vector<std::string> matches;

// The library calls this with state 0, 1, 2 and so on until it gets null, and frees each string,
// hence the strdup.
char* generate(const char*, int state) {
    if (state < 0 || static_cast<std::size_t>(state) >= matches.size()) return nullptr;
    return ::strdup(matches[static_cast<std::size_t>(state)].c_str());
}

char** complete(const char* text, int start, int) {
    // Keeps the library from falling back to file names, even when null is returned below.
    rl_attempted_completion_over = 1;
    if (!activeCompleter) return nullptr;
    std::string line(rl_line_buffer, static_cast<std::size_t>(start));
    matches = (*activeCompleter)(line, text);
    if (matches.empty()) return nullptr;
    return rl_completion_matches(text, generate);
}

std::string historyFile() {
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.dremdb_history" : "";
}

}  // namespace

Console::Console(Completer completer) {
    activeCompleter = std::make_unique<Completer>(std::move(completer));
    rl_readline_name = const_cast<char*>("dremdb");
    // Class names hold dots and Class:line holds a colon: words end at blanks only.
    rl_completer_word_break_characters = const_cast<char*>(" \t");
    rl_attempted_completion_function = complete;
    using_history();
    std::string file = historyFile();
    if (!file.empty()) read_history(file.c_str());
}

Console::~Console() {
    std::string file = historyFile();
    if (!file.empty()) {
        // Drops the oldest entries first, so the file holds at most the latest 1000.
        stifle_history(1000);
        write_history(file.c_str());
    }
    activeCompleter.reset();
}

std::optional<std::string> Console::read(const std::string& prompt, const Idle& idle) {
    // The library's line handler is a plain function: it hands the line here.
    static std::optional<std::string> got;
    static bool done;
    got.reset();
    done = false;
    static constexpr rl_vcpfunc_t* handler = [](char* line) {
        if (line) {
            got = std::string(line);
            std::free(line);
        }
        done = true;
        rl_callback_handler_remove();
    };
    rl_callback_handler_install(prompt.c_str(), handler);
    while (!done) {
        pollfd fd{0, POLLIN, 0};
        int n = ::poll(&fd, 1, 50);
        if (n > 0) {
            rl_callback_read_char();
            continue;
        }
        if (n < 0 && errno != EINTR) break;
        if (!idle) continue;
        Meanwhile m = idle();
        if (m.discardLine) {
            // As a shell does: the line is left as typed, with ^C after it,
            // and an empty one begins below.
            std::fputs("^C\n", stdout);
            std::fflush(stdout);
            rl_callback_handler_remove();
            rl_callback_handler_install(prompt.c_str(), handler);
        }
        if (!m.lines.empty()) {
            // Above the prompt and what is typed so far, which come back below.
            std::fputs("\r\033[K", stdout);
            for (const std::string& l : m.lines) std::printf("%s\n", l.c_str());
            std::fflush(stdout);
            if (!m.end) rl_forced_update_display();
        }
        if (m.end) break;
    }
    if (!done) {
        rl_callback_handler_remove();
        return std::nullopt;
    }
    if (!got) return std::nullopt;
    std::string text = *got;
    if (text.find_first_not_of(" \t") != std::string::npos) {
        HIST_ENTRY* last = history_length > 0 ? history_get(history_base + history_length - 1) : nullptr;
        if (!last || text != last->line) add_history(text.c_str());
    }
    return text;
}

}  // namespace dremdb
