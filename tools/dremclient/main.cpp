// dremclient: connects to a debug agent and prints what the VirtualMachine
// command set tells about the debuggee, then disposes of the session.
#include <charconv>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dremclient/report.h"

namespace {

constexpr const char* kUsage =
    "usage: dremclient [--timeout <ms>] [--end-timeout <ms>] <host:port>\n"
    "       dremclient [--timeout <ms>] [--end-timeout <ms>] --launch <program> [<arguments>...]\n"
    "  --timeout      bound of each connect, reply and of the wait for the agent's\n"
    "                 listening line (default 10000)\n"
    "  --end-timeout  with --launch: how long the debuggee may run on after the\n"
    "                 session before it is killed (default 60000)\n"
    "  --launch       starts the program (a JVM with the agent listening), reads the\n"
    "                 agent's address from its output and forwards the rest of it\n";

// Accepts the text only if the number fills it: from_chars stops at the first other character, so
// "10s" leaves end short and fails, as do empty text, 0, negative values and overflow. On failure
// out keeps its value.
bool parseMillis(std::string_view text, std::chrono::milliseconds& out) {
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return false;
    out = std::chrono::milliseconds(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    dremclient::ReportOptions options;
    std::vector<std::string> launch;
    std::string target;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if ((a == "--timeout" || a == "--end-timeout") && i + 1 < argc) {
            if (!parseMillis(argv[++i], a == "--timeout" ? options.timeout : options.endTimeout)) {
                std::cerr << "dremclient: " << a << " takes a positive number of milliseconds\n" << kUsage;
                return 1;
            }
        } else if (a == "--launch" && i + 1 < argc) {
            launch.assign(argv + i + 1, argv + argc);
            break;
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (target.empty() && !a.starts_with("-")) {
            target = a;
        } else {
            std::cerr << kUsage;
            return 1;
        }
    }
    if (launch.empty() == target.empty()) {
        std::cerr << kUsage;
        return 1;
    }

    std::mutex lock;
    dremclient::LineSink out = [&lock](const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        std::cout << line << std::endl;
    };
    dremclient::LineSink err = [&lock](const std::string& line) {
        std::lock_guard<std::mutex> guard(lock);
        std::cout.flush();
        std::cerr << line << std::endl;
    };
    if (!launch.empty()) return dremclient::runLaunch(launch, options, out, err);

    auto address = dremclient::parseAddress(target);
    if (!address) {
        std::cerr << "dremclient: " << address.status().message << "\n";
        return 1;
    }
    return dremclient::runReport(*address, options, out, err);
}
