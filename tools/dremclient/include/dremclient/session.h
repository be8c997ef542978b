// A debugger session over dremwire: one typed call per command, each reply
// checked for an error code, a short or over-long body, and a deadline.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dremclient/protocol.h"
#include "dremwire/codec.h"
#include "dremwire/connection.h"

namespace dremclient {

enum class Failure { none, transport, timeout, closed, errorReply, malformed };

struct Error {
    Failure kind = Failure::none;
    std::uint16_t code = 0;  // for errorReply
    std::string message;

    bool ok() const { return kind == Failure::none; }
    explicit operator bool() const { return !ok(); }
};

struct VersionInfo {
    std::string description;
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::string vmVersion;
    std::string vmName;
};

struct ClassInfo {
    std::uint8_t typeTag = 0;
    std::uint64_t id = 0;
    std::string signature;
    std::int32_t status = 0;
};

struct ClassPathInfo {
    std::string baseDirectory;
    std::vector<std::string> classPath;
    std::vector<std::string> bootClassPath;
};

class Session {
public:
    explicit Session(dremwire::Millis timeout = dremwire::defaultTimeout) : timeout_(timeout) {}

    Error open(const std::string& host, std::uint16_t port);
    void close() { connection_.close(); }
    bool isOpen() const { return connection_.isOpen(); }

    Error version(VersionInfo& out);
    Error idSizes(dremwire::IdSizes& out);
    Error allThreads(std::vector<std::uint64_t>& out);
    Error topLevelThreadGroups(std::vector<std::uint64_t>& out);
    Error allClasses(std::vector<ClassInfo>& out);
    Error classPaths(ClassPathInfo& out);
    Error threadName(std::uint64_t thread, std::string& out);
    Error threadGroupName(std::uint64_t group, std::string& out);
    Error dispose();

    // Sends the command and checks the reply's error code; the body is the caller's.
    Error call(const CommandId& id, std::span<const std::uint8_t> data, dremwire::Packet& reply);
    const dremwire::IdSizes& sizes() const { return sizes_; }
    dremwire::Connection& connection() { return connection_; }
    dremwire::Millis timeout() const { return timeout_; }

private:
    Error nameOf(const CommandId& id, std::uint64_t object, std::string& out);
    Error idList(const CommandId& id, std::vector<std::uint64_t>& out);

    dremwire::Connection connection_;
    dremwire::IdSizes sizes_;
    dremwire::Millis timeout_;
};

// Checks that a reply body was read whole and exactly.
Error finishReading(const CommandId& id, const dremwire::Reader& reader);

// Readers for a count field: a negative count, or one that cannot fit in
// what is left of the body (items of at least minItemSize bytes), is a
// malformed reply, not an allocation.
bool readCount(dremwire::Reader& r, std::size_t minItemSize, std::size_t& count);
// The error of a reply whose count does not match its data.
Error badCount(const CommandId& id);

}  // namespace dremclient
