// dremdap: a Debug Adapter Protocol server for Java programs under our
// agent.  DAP on standard input and output, or with --port N on a loopback
// TCP port, one session after another.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "channel.h"
#include "server.h"

namespace {

// Printed on standard output for --help, which exits with 0, and on standard error after an
// unknown argument, which exits with 2.
constexpr const char* kUsage =
    "usage: dremdap [--stdio | --port N] [--jvmhost <program>] [--agent <library>]\n"
    "  --stdio (default): DAP on standard input and output, one session\n"
    "  --port N: DAP on 127.0.0.1:N (0: a free port), one session at a time until stopped\n";

}  // namespace

int main(int argc, char** argv) {
    dremdebug::Install install = dremdebug::findInstall();
    int port = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that lacks its value fails the i + 1 < argc test and falls through to the last
        // branch, so "--port" as the final word is reported as unknown.
        if (a == "--port" && i + 1 < argc) {
            char* end = nullptr;
            long v = std::strtol(argv[++i], &end, 10);
            // strtol stops at the first character it cannot use: "80x" leaves end on the x and is
            // refused, not read as 80.
            if (*end != '\0' || v < 0 || v > 65535) {
                std::cerr << "dremdap: --port takes a number from 0 to 65535\n";
                return 2;
            }
            port = static_cast<int>(v);
        } else if (a == "--jvmhost" && i + 1 < argc) {
            install.jvmhost = argv[++i];
        } else if (a == "--agent" && i + 1 < argc) {
            install.agent = argv[++i];
        } else if (a == "--stdio") {
            // The default; named for clients that always pass an argument.
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "dremdap: unknown argument " << a << "\n" << kUsage;
            return 2;
        }
    }
    // Writing to a client that has gone away would otherwise end the process by signal; ignored,
    // the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    // 0 is a port one can ask for, so -1 marks that no --port was given.
    if (port < 0) {
        dremdap::Channel channel(0, 1);
        dremdap::Server server(channel, install);
        server.run();
        return 0;
    }
    auto listening = dremdap::listenLoopback(port);
    if (!listening) {
        std::cerr << "dremdap: cannot listen on 127.0.0.1:" << port << ": " << listening.status().message << "\n";
        return 1;
    }
    int listener = *listening;
    // For port 0 the system picks the number, so it is read back before it is printed.
    port = dremdap::localPort(listener);
    std::cerr << "dremdap: listening on 127.0.0.1:" << port << std::endl;
    for (;;) {
        int fd = dremdap::acceptOne(listener);
        if (fd < 0) {
            std::cerr << "dremdap: accept: " << std::strerror(errno) << "\n";
            break;
        }
        {
            // The inner block destroys the server and then the channel before the descriptor they
            // work on is closed.
            dremdap::Channel channel(fd, fd);
            dremdap::Server server(channel, install);
            server.run();
        }
        dremdap::closeSocket(fd);
    }
    dremdap::closeSocket(listener);
    return 1;
}
