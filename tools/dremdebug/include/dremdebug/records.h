// What the debugger tells its front-ends: places, threads, frames, values,
// stops and the notices that come between commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dremclient/records.h"
#include "dremwire/status.h"

namespace dremdebug {

using dremclient::ClassInfo;
using dremclient::FrameInfo;
using dremclient::LineEntry;
using dremclient::LineTable;
using dremclient::Member;
using dremclient::VariableInfo;
using dremclient::VariableTable;
using dremwire::Expected;
using dremwire::Location;
using dremwire::Outcome;
using dremwire::Status;
using dremwire::Value;
namespace tag = dremproto::tag;

// A code location as the user reads it.
struct Place {
    std::string className;  // "pkg.Outer$Inner"
    std::string method;
    std::string sourceFile;  // "Outer.java", "" when unknown
    std::int32_t line = -1;
    Location location;
    std::string text() const;  // "pkg.Outer.method(Outer.java:12)"
};

struct ThreadInfo {
    std::uint64_t id = 0;
    int number = 0;  // small and stable for the session
    std::string name;
    std::int32_t status = 0;
    bool suspended = false;
};

// A loaded class and the source file it was compiled from.
struct ClassSource {
    std::string className;  // "demo.Shop$1"
    std::string sourceFile;  // "Shop.java"
};

// A method call in a line's code: what a step into may enter.
struct CallSite {
    std::uint64_t index = 0;  // of the invoke instruction
    std::string className;    // as the call names it: "demo.Nest$Op"
    std::string method;
    std::string signature;    // "(II)I"
    std::string text() const;  // "demo.Nest$Op.apply(int, int)"
};

struct FrameView {
    std::uint64_t frameId = 0;
    Place place;
};

struct Local {
    std::string name;
    std::string signature;
    Value value;
    bool argument = false;
};

// The locals of a frame and its this (an object value with id 0 in a
// static method).
struct Locals {
    std::vector<Local> variables;
    Value thisObject;
};

// A value with what is known of it beyond the wire: the text of a string
// that only the debugger holds (a literal or a concatenation).
struct Evaluated {
    Value value;
    std::optional<std::string> text;
};

// A child of a structured value: a field or an array element.
struct Child {
    std::string name;  // field name, or "[i]"
    std::string signature;
    Value value;
};

enum class StopReason { breakpoint, step, exception, watch, pause, entry };

struct Stop {
    StopReason reason = StopReason::pause;
    std::uint64_t thread = 0;
    Place place;
    int breakpoint = 0;  // the user's breakpoint, catch or watch number
    std::string detail;  // what happened, for exceptions and watchpoints
};

// What an exception's stop stopped for: the thrown object and where it
// will be caught (all zero when nothing catches it).
struct Thrown {
    Value exception;
    Location catchLocation;
};

// What the debugger tells its front-end between commands.
struct Notice {
    // skipped: a breakpoint, catch or watch was hit by code that an
    // evaluation called, and passed over (text says where).  returned: a
    // call given up on has returned in the thread (text: what the thread
    // does now).  held: the start of a debuggee attached to before it ran
    // came, and holds it before its main method.
    enum class Kind { resolved, unresolvable, log, threadStarted, threadEnded, skipped, returned, held };
    Kind kind = Kind::resolved;
    int breakpoint = 0;
    std::uint64_t thread = 0;
    std::string text;
};

// Where the parts of the debugger send their notices: the front-end's sink.
class Notices {
public:
    void setSink(std::function<void(const Notice&)> sink) { sink_ = std::move(sink); }
    void operator()(Notice n) const {
        if (sink_) sink_(n);
    }

private:
    std::function<void(const Notice&)> sink_;
};

enum class WaitResult { stopped, ended, timeout, interrupted };

// What a wait came to: the stop, or why the debuggee ended.
struct Waited {
    WaitResult result = WaitResult::timeout;
    Stop stop;
    std::string endMessage;
};

}  // namespace dremdebug
