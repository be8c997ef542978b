// What the client sends of the debug protocol and how it names error codes:
// the protocol's own header, under the names the client uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <dremProtocol.h>

namespace dremclient {

using CommandId = dremproto::Command;

// "VirtualMachine.Version"
std::string qualifiedName(const CommandId& id);

namespace cmd {
inline constexpr const CommandId& version = dremproto::VirtualMachine::Version;
inline constexpr const CommandId& allClasses = dremproto::VirtualMachine::AllClasses;
inline constexpr const CommandId& allThreads = dremproto::VirtualMachine::GetAllThreads;
inline constexpr const CommandId& topLevelThreadGroups = dremproto::VirtualMachine::TopLevelThreadGroups;
inline constexpr const CommandId& dispose = dremproto::VirtualMachine::Dispose;
inline constexpr const CommandId& idSizes = dremproto::VirtualMachine::IDSizes;
inline constexpr const CommandId& exit = dremproto::VirtualMachine::DoExit;
inline constexpr const CommandId& classPaths = dremproto::VirtualMachine::ClassPaths;
inline constexpr const CommandId& threadName = dremproto::ThreadReference::Name;
inline constexpr const CommandId& threadGroupName = dremproto::ThreadGroupReference::Name;
}  // namespace cmd

namespace error {
inline constexpr std::uint16_t none = dremproto::errorValue(dremproto::Error::NONE);
inline constexpr std::uint16_t invalidThread = dremproto::errorValue(dremproto::Error::INVALID_THREAD);
inline constexpr std::uint16_t invalidThreadGroup = dremproto::errorValue(dremproto::Error::INVALID_THREAD_GROUP);
inline constexpr std::uint16_t invalidObject = dremproto::errorValue(dremproto::Error::INVALID_OBJECT);
inline constexpr std::uint16_t notImplemented = dremproto::errorValue(dremproto::Error::NOT_IMPLEMENTED);
inline constexpr std::uint16_t vmDead = dremproto::errorValue(dremproto::Error::VM_DEAD);
}  // namespace error

// The protocol name of an error code, "DREM_ERROR_unknown" for others.
std::string_view errorName(std::uint16_t code);
// "NOT_IMPLEMENTED (99)"
std::string describeError(std::uint16_t code);
// What an answer means for the person at the debugger: "the thread is
// running; suspend it or stop it at a breakpoint first" for
// THREAD_NOT_SUSPENDED; a code without an entry gets a general sentence.
std::string_view errorMeaning(std::uint16_t code);
// "THREAD_NOT_SUSPENDED (13): the thread is running; ..."
std::string explainError(std::uint16_t code);

}  // namespace dremclient
