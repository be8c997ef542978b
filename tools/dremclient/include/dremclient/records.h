// What the agent's replies carry, one record each, as every debugger tool
// and test reads them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dremwire/codec.h"

namespace dremclient {

using dremwire::Location;
using dremwire::Value;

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

// A field or a method.
struct Member {
    std::uint64_t id = 0;
    std::string name;
    std::string signature;
    std::string generic;  // the generic signature of the WithGeneric forms, "" when none
    std::int32_t modifiers = 0;
    bool isStatic() const { return (modifiers & 0x0008) != 0; }
    bool isNative() const { return (modifiers & 0x0100) != 0; }
    bool isAbstract() const { return (modifiers & 0x0400) != 0; }
};

// Code indexes are unsigned, as in a location.
struct LineEntry {
    std::uint64_t index = 0;
    std::int32_t line = 0;
};

struct LineTable {
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::vector<LineEntry> lines;
};

struct VariableInfo {
    std::uint64_t start = 0;  // the first code index where it is live
    std::string name;
    std::string signature;
    std::int32_t length = 0;
    std::int32_t slot = 0;
    std::string generic;  // VariableTableWithGenerics only
    bool liveAt(std::uint64_t index) const {
        return length > 0 && index >= start && index - start < static_cast<std::uint64_t>(length);
    }
};

struct VariableTable {
    std::int32_t argumentSlots = 0;
    std::vector<VariableInfo> variables;
};

struct FrameInfo {
    std::uint64_t id = 0;
    Location location;
};

// A reference type or object with the tag written before it.
struct TaggedId {
    std::uint8_t tag = 0;
    std::uint64_t id = 0;
    bool operator==(const TaggedId&) const = default;
};

// A local to read: its slot and the tag to read it with.
struct SlotTag {
    std::int32_t slot = 0;
    std::uint8_t tag = 0;
};

struct ThreadState {
    std::int32_t status = 0;
    std::int32_t suspendStatus = 0;
};

struct MonitorUsage {
    std::uint64_t owner = 0;
    std::int32_t entryCount = 0;
    std::vector<std::uint64_t> waiters;
};

// What an invocation answered: its value (the new object of NewInstance)
// and the exception it ended with, an object value with id 0 when none.
struct InvokeResult {
    Value value;
    Value exception;
};

}  // namespace dremclient
