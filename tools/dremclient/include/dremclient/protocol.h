// What the client knows of the debug protocol: the commands it sends and the
// names of the error codes replies carry.  New commands are one more entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dremclient {

struct CommandId {
    std::uint8_t set;
    std::uint8_t command;
    std::string_view setName;
    std::string_view name;
};

// "VirtualMachine.Version"
std::string qualifiedName(const CommandId& id);

namespace cmd {
inline constexpr CommandId version{1, 1, "VirtualMachine", "Version"};
inline constexpr CommandId allClasses{1, 3, "VirtualMachine", "AllClasses"};
inline constexpr CommandId allThreads{1, 4, "VirtualMachine", "GetAllThreads"};
inline constexpr CommandId topLevelThreadGroups{1, 5, "VirtualMachine", "TopLevelThreadGroups"};
inline constexpr CommandId dispose{1, 6, "VirtualMachine", "Dispose"};
inline constexpr CommandId idSizes{1, 7, "VirtualMachine", "IDSizes"};
inline constexpr CommandId exit{1, 10, "VirtualMachine", "DoExit"};
inline constexpr CommandId classPaths{1, 13, "VirtualMachine", "ClassPaths"};
inline constexpr CommandId threadName{11, 1, "ThreadReference", "Name"};
inline constexpr CommandId threadGroupName{12, 1, "ThreadGroupReference", "Name"};
}  // namespace cmd

namespace error {
inline constexpr std::uint16_t none = 0;
inline constexpr std::uint16_t invalidThread = 10;
inline constexpr std::uint16_t invalidThreadGroup = 11;
inline constexpr std::uint16_t invalidObject = 20;
inline constexpr std::uint16_t notImplemented = 99;
inline constexpr std::uint16_t vmDead = 112;
}  // namespace error

// The protocol name of an error code, "DREM_ERROR_unknown" for others.
std::string_view errorName(std::uint16_t code);
// "NOT_IMPLEMENTED (99)"
std::string describeError(std::uint16_t code);

}  // namespace dremclient
