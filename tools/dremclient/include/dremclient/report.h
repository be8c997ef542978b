// The client program's work: connect to an agent (or start a debuggee and
// find its agent), print what the VirtualMachine set tells, dispose.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dremclient/debuggee.h"

namespace dremclient {

struct Address {
    std::string host;  // "" means 127.0.0.1
    std::uint16_t port = 0;
    bool operator==(const Address&) const = default;
};

// "host:port", "[v6 address]:port" or "port"; port 0 (any free port) only
// with anyPort, for an address to listen at.
dremwire::Expected<Address> parseAddress(std::string_view text, bool anyPort = false);

inline constexpr std::string_view listeningPrefix = "Listening for transport ";
// "Listening for transport <name> at address: <host>:<port>"; a wildcard
// host ("*", "0.0.0.0", "::") is reached through the loopback address.
std::optional<Address> parseListeningLine(std::string_view line);

struct ReportOptions {
    std::chrono::milliseconds timeout{10000};     // each connect, reply and wait for the listening line
    std::chrono::milliseconds endTimeout{60000};  // a started debuggee's run after the session
};

// Exit status: 0 when every step worked, 1 otherwise.
int runReport(const Address& target, const ReportOptions& options, const LineSink& out, const LineSink& err);

// Starts argv, reads the agent's address from its output, runs the report,
// then waits for the debuggee to end; its other output lines go to out.
// Exit status 1 also when the debuggee does not end with status 0.
int runLaunch(const std::vector<std::string>& argv, const ReportOptions& options, const LineSink& out,
              const LineSink& err);

// Waits for the listening line, handing earlier lines to out.
dremwire::Expected<Address> waitListening(Debuggee& debuggee, std::chrono::milliseconds timeout, const LineSink& out);

}  // namespace dremclient
