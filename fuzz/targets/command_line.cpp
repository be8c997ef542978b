// The launcher's command line: the launcher library's splitting by the
// Windows rules takes any text, and the arguments the Linux launcher joins
// into one line split back into the same arguments.
#include <string>
#include <vector>

#include "commandline.h"
#include "fuzz_input.h"
#include "state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    const std::string line(input.substr(0, input.find('\0')));
    const std::vector<std::string> split = trel::splitCommandLine(line.c_str());
    for (const std::string& arg : split) {
        fuzz::check(arg.find('\0') == std::string::npos, "no NUL in an argument");
    }

    // The input's NUL-separated pieces as an argument vector.
    std::vector<std::string> args;
    for (std::size_t at = 0; at <= input.size();) {
        const std::size_t end = std::min(input.find('\0', at), input.size());
        args.emplace_back(input.substr(at, end - at));
        at = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    const std::string joined = launcher::platform::quoteCommandLine(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> expected = args;
    // The program name takes no escapes: its quotes cannot be kept.
    std::erase(expected[0], '"');
    fuzz::check(trel::splitCommandLine(joined.c_str()) == expected, "joined arguments split back the same");
    return 0;
}
